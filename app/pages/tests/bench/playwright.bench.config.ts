// The page benchmarks: one at a time, on Debian's Chromium, pages served by page-server.
import { defineConfig } from "@playwright/test";

export default defineConfig({
  testDir: ".",
  testMatch: "*.bench.ts",
  globalSetup: "../global-setup.ts",
  workers: 1,
  reporter: [["list"]],
  outputDir: process.env.TARNIK_PAGES_OUT ?? "/tmp/tarnik-pages-bench",
  use: {
    headless: true,
    viewport: { width: 1000, height: 720 },
    launchOptions: { executablePath: process.env.TARNIK_CHROMIUM ?? "/usr/bin/chromium" },
    trace: "off",
  },
});
