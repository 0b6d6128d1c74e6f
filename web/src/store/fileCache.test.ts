import { expect, test } from "vitest";
import { createFileCache } from "./fileCache";
import { deferred } from "../test/scriptedApi";

test("a file is read once, shared by readers meanwhile, and read again only once it fell out", async () => {
  const reads: string[] = [];
  const cache = createFileCache(async (peer, seq) => {
    reads.push(peer + seq);
    return "x".repeat(seq);
  }, 10);
  const [a, b] = await Promise.all([cache.bytes("p", 4), cache.bytes("p", 4)]);
  expect([a, b]).toEqual(["xxxx", "xxxx"]);
  await cache.bytes("p", 4);
  expect(reads).toEqual(["p4"]);
  // 4 + 5 fits; touching 4 makes 5 the least recent, so 3 more pushes 5 out
  await cache.bytes("p", 5);
  await cache.bytes("p", 4);
  cache.put("q", 1, "yyy");
  expect(cache.held()).toBe(7);
  await cache.bytes("p", 4);
  await cache.bytes("p", 5);
  expect(reads).toEqual(["p4", "p5", "p5"]);
  expect(cache.held()).toBeLessThanOrEqual(10);
  // larger than the bound: handed over, not held
  cache.put("q", 2, "z".repeat(11));
  expect(cache.held()).toBeLessThanOrEqual(10);
  cache.forget("p");
  expect(cache.held()).toBe(0);
});

test("a failed read is not held: the next asks again", async () => {
  const first = deferred<string>();
  let calls = 0;
  const cache = createFileCache(() => (++calls === 1 ? first.promise : Promise.resolve("ok")));
  const failed = cache.bytes("p", 1);
  first.reject(new Error("down"));
  await expect(failed).rejects.toThrow("down");
  expect(await cache.bytes("p", 1)).toBe("ok");
  expect(calls).toBe(2);
});
