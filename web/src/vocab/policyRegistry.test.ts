// @vitest-environment node
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import { policyRegistry } from "./policyRegistry";

// The checkout's root: src/vocab is three floors down.
const ROOT = fileURLToPath(new URL("../../../", import.meta.url));

test("every native test a policy names is a file of this checkout", () => {
  const named = Object.values(policyRegistry).flatMap((r) => r.mirrorTests.map((path) => ({ policy: r.name, path })));
  expect(named.length).toBeGreaterThan(0);
  expect(named.filter(({ path }) => !existsSync(ROOT + path))).toEqual([]);
});
