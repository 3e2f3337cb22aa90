import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { sashReleasePlugin } from "./src/lib/sashRelease";

export default defineConfig({
  plugins: [react(), sashReleasePlugin()],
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
          // The split-view library is taken through the bundler's steps, as in the page, so that
          // the tests see it mended (src/lib/sashRelease.ts).
          server: { deps: { inline: [/[\\/]node_modules[\\/]allotment[\\/]/] } },
        },
      },
      "./social/vitest.chromium.config.ts",
    ],
  },
});
