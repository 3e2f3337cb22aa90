import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    restoreMocks: true,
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
