import { configDefaults, defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// A fixed zone east of UTC, so that day and time labels are tested away from UTC midnight.
const zone = "Asia/Tokyo";
process.env.TZ = zone;

export default defineConfig({
  plugins: [react()],
  css: {
    modules: {
      generateScopedName: "[local]_[hash:base64:6]",
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Run by its own configuration (vitest.commands.config.ts): it needs the C++ build's list.
    exclude: [...configDefaults.exclude, "src/api/commandList.test.ts"],
    // Unit tests run as a build that has an update site and key; the unconfigured build is a
    // parameter of the components that care.
    env: { TZ: zone, VITE_VELSORA_UPDATE_SITE: "https://updates.velsora.app", VITE_VELSORA_UPDATE_PUBKEY: "test-release-key" },
    restoreMocks: true,
    setupFiles: ["src/test/setup.ts"],
    // Waits inside tests allow 15 s (setup.ts), so a test as a whole gets more than that.
    testTimeout: 45000,
  },
});
