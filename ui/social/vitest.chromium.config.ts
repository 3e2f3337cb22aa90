import { defineConfig } from "vitest/config";

// The console's page functions in headless Chromium (Debian's chromium under
// playwright-core); each file starts its own browser.
export default defineConfig({
  test: {
    name: "chromium",
    root: import.meta.dirname,
    environment: "node",
    include: ["chromium/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
