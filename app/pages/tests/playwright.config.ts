// The browser tests of the pages: Debian's Chromium, headless, driven by Playwright; the pages are
// served by tools/page-server (its path in TARNIK_PAGE_SERVER), which global-setup starts.
import { defineConfig } from "@playwright/test";

export default defineConfig({
  testDir: ".",
  testMatch: "*.test.ts",
  globalSetup: "./global-setup.ts",
  fullyParallel: true,
  workers: 2,
  // Deadlines for a loaded two-core machine: a test waits for what it needs, and these only bound
  // how long it waits before failing.
  timeout: 120_000,
  expect: { timeout: 15_000 },
  reporter: [["list"]],
  outputDir: process.env.TARNIK_PAGES_OUT ?? "/tmp/tarnik-pages-results",
  use: {
    headless: true,
    viewport: { width: 1000, height: 720 },
    launchOptions: { executablePath: process.env.TARNIK_CHROMIUM ?? "/usr/bin/chromium" },
    trace: "off",
  },
});
