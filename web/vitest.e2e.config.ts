import { defineConfig } from "vitest/config";

// When this run began: each file's harness clears only the screenshots of earlier runs, so the
// shots of every file of this run stay side by side.
process.env.VELSORA_E2E_RUN_START ??= String(Date.now());

// The browser suite: real processes and a real browser, one file after another, in node.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 60_000,
    teardownTimeout: 30_000,
  },
});
