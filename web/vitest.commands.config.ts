import { defineConfig } from "vitest/config";

// The check of the commands the page sends against the core's own list of them, which the C++
// build writes (velsora-command-list): CTest web.commands runs it with the list's path in
// VELSORA_COMMAND_LIST. `npm test` leaves it out, for it needs that build.
export default defineConfig({
  test: {
    environment: "node",
    include: ["src/api/commandList.test.ts"],
  },
});
