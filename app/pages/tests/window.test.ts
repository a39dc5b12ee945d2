// The page's window behaviours: the close questions, Esc twice, reload keys and the context menu,
// the close guard sent only on change, the theme tile and the panels; the page's clock controlled.
import { expect, test, type Page } from "@playwright/test";
import { closed, closeRequest, content, installFakeIpc, ipcCalls, mockGet, openAt, pageUrl, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

const quits = (page: Page) =>
  page.evaluate(() => (window as any).__tarnikMock.log.filter((c: any) => c.method === "quit").length);

test("a close during a reading asks; Keep reading and one Esc go on reading; Stop and close quits", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  expect(await page.evaluate(() => (window as any).__tarnikShell.closeGuard)).toBe(false);
  await readOnPreview(page, { done: false });
  expect(await page.evaluate(() => (window as any).__tarnikShell.closeGuard)).toBe(true);
  await closeRequest(page);
  const ask = page.locator("#closeAsk");
  await expect(ask).toHaveAttribute("data-kind", "reading");
  await expect(page.locator("#closeAskText")).toHaveText(
    "Stop reading and close? What's been read so far will be deleted, and you'd have to start again.");
  await expect(page.locator("#closeStay")).toBeFocused();
  await expect(page.locator("#closeStay")).toHaveText("Keep reading");
  await closeRequest(page);
  await expect(ask).toHaveCount(1);
  await page.click("#closeStay");
  await expect(ask).toHaveCount(0);
  await closeRequest(page);
  await page.keyboard.press("Escape");
  await expect(ask).toHaveCount(0);
  expect(await mockGet(page, "reading")).toBe(true);
  await run(page, 700);
  await closeRequest(page);
  await page.click("#closeGo");
  expect(await closed(page)).toBe(true);
  expect(await quits(page)).toBe(1);
  expect(await page.evaluate(() => (window as any).__tarnikShell.closeGuard)).toBe(false);
});

test("a close with an unkept copy asks; keeping it for next time closes; Back and one Esc bring the question back", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await closeRequest(page);
  await expect(page.locator("#closeAsk")).toHaveAttribute("data-kind", "kept");
  await expect(page.locator("#closeAskText")).toHaveText(
    "Closing removes the copy of your messages. To bring in another conversation later, the iPhone would need reading again, which took about 45 minutes.");
  await expect(page.locator("#closeStay")).toBeFocused();
  await page.click("#closeKeep");
  await expect(page.locator("#keepSheetHead")).toHaveText("Keep the copy, then close");
  await page.click("[data-act=kp-cancel]");
  await expect(page.locator("#closeAsk")).toHaveAttribute("data-kind", "kept");
  await page.click("#closeKeep");
  await page.keyboard.press("Escape");
  await expect(page.locator("#keepSheet")).toHaveCount(0);
  await expect(page.locator("#closeAsk")).toBeVisible();
  await run(page, 700);
  await page.click("#closeKeep");
  await page.fill("#kp1", "a good password");
  await page.fill("#kp2", "a good password");
  await expect(page.locator("#kpKeep")).toHaveText("Keep it and close");
  await page.click("#kpKeep");
  await run(page, 1000);
  await expect.poll(() => closed(page)).toBe(true);
  expect(await mockGet(page, "kept")).not.toBeNull();
  expect(await quits(page)).toBe(1);
});

test("with the open copy kept and no reading, a close request closes at once", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await page.click("[data-act=kept-open]");
  await page.fill("#kpw", "lamb-hill gradient");
  await page.press("#kpw", "Enter");
  await run(page, 1000);
  await expect(content(page)).toHaveAttribute("data-step", "conv");
  await closeRequest(page);
  expect(await closed(page)).toBe(true);
});

test("Esc twice: 500 ms apart closes, 700 ms does not, key repeat never, a resize holds the first press", async ({ page }) => {
  const esc = (repeat = false) =>
    page.evaluate((r) => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", repeat: r, bubbles: true })), repeat);
  // The browser fires resize at its own next frame, not on the page's controlled clock: wait for the
  // page to have seen it before the clock moves on.
  const resize = async (p: Page, width: number) => {
    await p.evaluate(() => {
      (window as any).__resized = new Promise<void>((done) => window.addEventListener("resize", () => done(), { once: true }));
    });
    await p.setViewportSize({ width, height: 720 });
    await p.evaluate(() => (window as any).__resized);
  };
  const cases: [string, (p: Page) => Promise<void>, boolean][] = [
    ["500 ms", async (p) => { await esc(); await run(p, 500); await esc(); }, true],
    ["700 ms", async (p) => { await esc(); await run(p, 700); await esc(); }, false],
    ["held down", async () => { await esc(); await esc(true); await esc(true); }, false],
    ["resize 300 ms after, second at 800 ms", async (p) => {
      await esc();
      await run(p, 300);
      await resize(p, 1100);
      await run(p, 500);
      await esc();
    }, true],
    ["resizes keep coming, second at 2100 ms", async (p) => {
      await esc();
      for (let t = 300; t < 2100; t += 300) {
        await run(p, 300);
        await resize(p, 900 + t / 10);
      }
      await run(p, 300);
      await esc();
    }, false],
  ];
  for (const [name, act, closes] of cases) {
    await page.setViewportSize({ width: 1000, height: 720 });
    await openAt(page, "");
    await act(page);
    expect(await closed(page), name).toBe(closes);
    expect(await quits(page), name).toBe(closes ? 1 : 0);
  }
});

test("reload keys are refused and the context menu shows only in typing fields", async ({ page }) => {
  await openAt(page, "");
  const keys: [Partial<KeyboardEventInit>, boolean][] = [
    [{ key: "r", ctrlKey: true }, true], [{ key: "R", ctrlKey: true, shiftKey: true }, true],
    [{ key: "r", metaKey: true }, true], [{ key: "R", metaKey: true, shiftKey: true }, true],
    [{ key: "F5" }, true], [{ key: "F5", shiftKey: true }, true], [{ key: "BrowserRefresh" }, true],
    [{ key: "r", ctrlKey: true, altKey: true }, false], [{ key: "r" }, false], [{ key: "c", ctrlKey: true }, false],
    [{ key: "Enter" }, false], [{ key: "Escape" }, false],
  ];
  const refused = await page.evaluate((list) => list.map(([init]) => {
    const e = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  }), keys);
  expect(refused).toEqual(keys.map(([, r]) => r));
  const menus = await page.evaluate(() => {
    const fields = ["password", "search", "", "checkbox", "radio"].map((type) => {
      const input = document.createElement("input");
      if (type) input.setAttribute("type", type);
      return input;
    });
    const area = document.createElement("textarea");
    const holder = document.getElementById("content")!;
    holder.append(...fields, area);
    return [...fields, area, holder].map((el) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      el.dispatchEvent(e);
      return !e.defaultPrevented;
    });
  });
  expect(menus).toEqual([true, true, true, false, false, true, false]);
});

test("the close guard is sent only when it changes, and again first after a page load", async ({ page }) => {
  await installFakeIpc(page);
  await page.goto(pageUrl());
  await page.waitForFunction(() => document.documentElement.hasAttribute("data-ready") && !!document.getElementById("nextBtn"));
  const guards = async () => (await ipcCalls(page)).filter((c) => c.command === "set_close_guard").map((c) => c.args.on);
  await page.click("#nextBtn");
  await page.click("[data-act=back]");
  expect(await guards()).toEqual([false]);
  await page.evaluate(async () => {
    const shell = await import("./shell.js");
    shell.setCloseGuard(true);
    shell.setCloseGuard(1);
    shell.setCloseGuard(false);
  });
  expect(await guards()).toEqual([false, true, false]);
  await page.reload();
  await page.waitForFunction(() => !!document.getElementById("nextBtn"));
  expect(await guards()).toEqual([false]);
});

test("the theme tile follows the system until pressed, then saves the choice; the panels and their details", async ({ page }) => {
  await page.emulateMedia({ colorScheme: "light" });
  await openAt(page, "");
  const tile = page.locator("#themeTile");
  await expect(tile).toHaveAttribute("title", "Switch to dark theme");
  await page.emulateMedia({ colorScheme: "dark" });
  await expect(tile).toHaveAttribute("title", "Switch to light theme");
  expect(await page.evaluate(() => localStorage.getItem("tarnik-import-theme"))).toBeNull();
  await tile.click();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "light");
  await expect(tile).toHaveAttribute("aria-label", "Switch to dark theme");
  expect(await page.evaluate(() => localStorage.getItem("tarnik-import-theme"))).toBe("light");

  await page.click("#aboutBtn");
  await expect(page.locator("#aboutPanel")).toContainText("About Tarnik");
  await expect(page.locator("#panelClose")).toBeFocused();
  await page.keyboard.press("Escape");
  await expect(page.locator("#aboutPanel")).toHaveCount(0);
  expect(await closed(page)).toBe(false);
  await run(page, 700);
  await page.click("#fbTile");
  await expect(page.locator("#fbDetails")).toHaveText(/\nmacOS\nStep 1 of 9: Welcome$/);
  await page.click("#panelClose");
  await expect(page.locator("#fbPanel")).toHaveCount(0);
});
