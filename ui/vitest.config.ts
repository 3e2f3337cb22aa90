import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    restoreMocks: true,
    // A test that renders a whole page or starts a shell can take over 5 s on a busy machine; the
    // limit is there to end a hung test, not to judge speed (no test here measures time).
    testTimeout: 30_000,
    projects: [
      {
        extends: true,
        test: {
          name: "jsdom",
          environment: "jsdom",
          include: ["src/**/*.test.{ts,tsx}", "social/*.test.ts"],
          setupFiles: ["src/test/setup.ts"],
        },
      },
      "./social/vitest.chromium.config.ts",
    ],
  },
});
