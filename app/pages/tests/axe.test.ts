// Every screen and open dialog of the preview road, in the light and the dark theme, as an
// accessibility engine we did not write (axe-core) finds it: no serious or critical violation.
import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import axe from "axe-core";
import { closeRequest, content, next, openAt, run } from "./support";

test.use({ timezoneId: "Europe/London" });

// axe yields between its rules with setTimeout, which the page's installed clock holds while it is
// paused: axe gets the browser's own timers, saved by an init script added before the clock is
// installed (init scripts run in the order they were added), and the page's time stands still
// while axe looks at it.
const saveTimers = (page: Page) =>
  page.addInitScript(() => {
    (window as any).__nativeTimers = { setTimeout, clearTimeout };
  });
const AXE_SOURCE = `(function (timers) {
  if (!/\\[native code\\]/.test(String(timers?.setTimeout))) throw new Error("the browser's own timers were not saved before the clock was installed");
  const setTimeout = timers.setTimeout.bind(window), clearTimeout = timers.clearTimeout.bind(window);
  ${axe.source}
})(window.__nativeTimers);`;

/** The serious and critical violations axe finds on the page as it stands, one line per element. */
async function violations(page: Page, where: string): Promise<string[]> {
  // Legacy mode runs axe in the page itself, without a blank page of its own under the clock.
  const { violations: found } = await new AxeBuilder({ page, axeSource: AXE_SOURCE }).setLegacyMode(true).analyze();
  return found.filter((v) => v.impact === "serious" || v.impact === "critical").flatMap((v) =>
    v.nodes.map((n) => `${where}: ${v.id} (${v.impact ?? ""}) at ${n.target.join(" ")}: ${n.failureSummary?.replace(/\s+/g, " ") ?? v.help}`));
}

for (const theme of ["light", "dark"] as const) {
  test(`the preview road passes axe in the ${theme} theme, every screen and dialog`, async ({ page }) => {
    const found: string[] = [];
    const check = async (where: string) => found.push(...await violations(page, where));
    /** Opens a dialog with `open`, checks the page with it, and closes it with `shut`. */
    const dialog = async (where: string, open: () => Promise<unknown>, shut: string) => {
      await open();
      await expect(page.locator(shut)).toBeVisible();
      await check(where);
      await page.click(shut);
      await expect(page.locator(shut)).toHaveCount(0);
    };

    await saveTimers(page);
    // The backup password scenario, so that its screen is on the road too.
    await openAt(page, "scenario=password", "2026-11-18T12:00:00Z");
    if (theme === "dark") {
      await page.click("#themeTile");
      await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
    }
    await check("Welcome");
    await dialog("About", () => page.click("#aboutBtn"), "#panelClose");
    await dialog("Send feedback", () => page.click("#fbTile"), "#panelClose");
    await next(page);
    await check("Staying safe");
    await next(page);
    await check("Connect, no iPhone");
    await run(page, 3800);
    await expect(page.locator("#nextBtn")).toBeEnabled();
    await check("Connect, trusted");
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "before");
    await check("Before you start");
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "password");
    await page.fill("#pwin", "hunter2");
    await check("Backup password");
    await next(page);
    await check("Reading, waiting for the iPhone");
    await run(page, 1600);
    await expect(page.locator("#footer")).toContainText("Stop");
    await check("Reading");
    await dialog("Reading, Stop reading?", () => page.click("#footer [data-act=stop-ask]"), "[data-act=stop-no]");
    await dialog("Reading, the close question", () => closeRequest(page), "#closeStay");
    await run(page, 9400);
    await expect(page.locator("#doneBox")).toBeVisible();
    await check("Done");
    await dialog("Done, the keep sheet", () => page.click("[data-act=keep-open]"), "[data-act=kp-cancel]");
    await dialog("Done, the close question", () => closeRequest(page), "#closeStay");
    await next(page);
    await expect(page.locator("#convTable .r")).not.toHaveCount(0);
    await check("Choose a conversation");
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "opts");
    await check("Dates and options");
    await page.click("#dFrom");
    await expect(page.locator("#cal")).toBeVisible();
    await check("Dates and options, the calendar");
    await page.click("#dFrom");
    await expect(page.locator("#cal")).toHaveCount(0);
    await next(page);
    await run(page, 1600);
    await expect(content(page)).toHaveAttribute("data-step", "ready");
    await check("Ready for Tarnik");
    await dialog("Ready, What Tarnik can do", () => page.click("#newToBtn"), "#panelClose");
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "clean");
    await expect(page.locator("#keptCopyRow")).toBeVisible();
    await check("Clean up");
    expect(found, "serious or critical violations").toEqual([]);
  });
}
