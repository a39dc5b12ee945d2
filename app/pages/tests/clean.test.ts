// Clean up on the preview engine: the plan's cases, the three questions, what is said when something
// stays, and the close; the page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { closed, content, deliver, installFakeIpc, mock, mockGet, next, openAt, openKeptCopy, pageStarted, pageUrl, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

const cleanCalls = (page: Page) =>
  page.evaluate(() => (window as any).__tarnikMock.log.filter((c: any) => c.method === "cleanUp").map((c: any) => c.args[0]));
const box = (page: Page, k: string) => page.locator(`[data-act=clean-opt][data-k=${k}]`);
const choice = (page: Page, group: string, value: string) => page.locator(`[data-choice=${group}][value=${value}]`);

/** Reads the phone on the normal road and, with `files`, makes one transcript; then Clean up. */
async function toClean(page: Page, scenario = "", files = false) {
  await openAt(page, scenario ? `scenario=${scenario}` : "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  if (files) {
    await next(page);
    await expect(page.locator("#convTable")).toBeVisible();
    await next(page);
    await next(page);
    await run(page, 1600);
    await expect(content(page)).toHaveAttribute("data-step", "ready");
    await next(page);
  } else {
    await page.click("[data-act=to-clean]");
  }
  await expect(content(page)).toHaveAttribute("data-step", "clean");
  await expect(page.locator("#keptCopyRow")).toBeVisible();
}

/** Opens the preview's kept copy with its password, on to Choose a conversation with the phone seen. */
test("a kept copy open: keep is chosen, nothing ticked asks nothing, removes nothing and closes 900 ms later", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await openKeptCopy(page);
  await page.click("[data-act=to-clean]");
  await expect(choice(page, "copy", "keep")).toBeChecked();
  await expect(page.locator("#keptCopyRow")).toContainText("Kept since 21 Nov 2026.");
  await expect(page.locator("#filesRow")).toHaveCount(0);
  await expect(page.locator("#keptAdvice")).toBeVisible();
  for (const k of ["installer", "trust"]) await box(page, k).uncheck();
  await expect(box(page, "theme")).toHaveCount(0);
  await next(page);
  await expect(page.locator("#cleanGuard")).toHaveCount(0);
  expect(await cleanCalls(page)).toEqual([{ files: false, installer: false, untrust: false, removeCopy: false, theme: false }]);
  await run(page, 800);
  expect(await closed(page)).toBe(false);
  await run(page, 200);
  expect(await closed(page)).toBe(true);
  expect(await mockGet(page, "kept")).not.toBeNull();
});

test("the questions: both, Go back, a changed choice; the copy's question; what stayed and Try again for it alone", async ({ page }) => {
  await toClean(page, "", true);
  await expect(page.locator("#filesRow")).toContainText("3 files");
  await expect(choice(page, "files", "keep")).toBeChecked();
  await expect(choice(page, "copy", "remove")).toBeChecked();
  await choice(page, "files", "remove").check();
  await next(page);
  await expect(page.locator("#cleanGuard")).toHaveAttribute("data-guard", "both");
  await expect(page.locator("#cleanGuard")).toContainText("which would take about 45 minutes.");
  await expect(page.locator("#guardBack")).toBeFocused();
  await expect(page.locator("#nextBtn")).toBeDisabled();
  await page.click("#guardBack");
  await expect(page.locator("#cleanGuard")).toHaveCount(0);
  await next(page);
  await choice(page, "files", "keep").check();
  await expect(page.locator("#cleanGuard")).toHaveCount(0);
  await next(page);
  await expect(page.locator("#cleanGuard")).toHaveAttribute("data-guard", "copy");
  await expect(page.locator("#cleanGuard")).toContainText("Remove the copy of your messages?Reading this iPhone again would take about 45 minutes.");
  expect(await cleanCalls(page)).toEqual([]);
  await mock(page, "cleanUpLeaves", ["untrust"]);
  await page.click("#guardGo");
  await expect(content(page)).toContainText("Removing");
  await run(page, 3000);
  await expect(page.locator("#cleanList li[data-item=copy]")).toContainText("removed");
  await expect(page.locator("#cleanList li[data-item=untrust]")).toContainText("not removed");
  expect(await page.locator("#cleanLeft [data-left]").evaluateAll((ps) => ps.map((p) => (p as HTMLElement).dataset.left))).toEqual(["untrust"]);
  await expect(page.locator("#cleanLeft")).toContainText("Reset Location & Privacy");
  await expect(page.locator("#nextBtn")).toHaveText("Close");
  await mock(page, "cleanUpLeaves", []);
  await page.click("[data-act=remove-again]");
  await run(page, 1000);
  const asked = await cleanCalls(page);
  expect(asked[1]).toEqual({ files: false, installer: false, untrust: true, removeCopy: false, theme: false });
  await run(page, 900);
  expect(await closed(page)).toBe(true);
});

test("a cleanUp that rejects names every item asked for as not removed", async ({ page }) => {
  await toClean(page);
  await mock(page, "fail", "cleanUp", "IPC failure");
  await next(page);
  await page.click("#guardGo");
  await run(page, 300);
  await expect(page.locator("#cleanList li")).toHaveText([/not removed/, /not removed/, /not removed/]);
  expect(await page.locator("#cleanLeft [data-left]").evaluateAll((ps) => ps.map((p) => (p as HTMLElement).dataset.left)))
    .toEqual(["copy", "installer", "untrust"]);
});

test("keep chosen for a copy not kept yet opens the sheet first, then removes and closes", async ({ page }) => {
  await toClean(page);
  await choice(page, "copy", "keep").check();
  await next(page);
  await expect(page.locator("#keepSheetHead")).toHaveText("Keep the copy of your messages");
  expect(await cleanCalls(page)).toEqual([]);
  await page.fill("#kp1", "a good password");
  await page.fill("#kp2", "a good password");
  await page.click("#kpKeep");
  await run(page, 1000);
  await expect(content(page)).toContainText("Removing");
  await run(page, 2000);
  expect((await cleanCalls(page))[0].removeCopy).toBe(false);
  expect(await mockGet(page, "kept")).not.toBeNull();
  expect(await closed(page)).toBe(true);
});

test("the trust row: left alone when it was there before; follows the cable when made here", async ({ page }) => {
  await toClean(page, "trusted");
  await expect(page.locator("#trustNote")).toContainText("Your iPhone already trusted this computer when Tarnik Import started");
  await expect(box(page, "trust")).toHaveCount(0);

  await toClean(page);
  await expect(box(page, "trust")).toBeChecked();
  await mock(page, "unplug");
  await expect(box(page, "trust")).toBeDisabled();
  await expect(page.locator("#trustAdvice")).toContainText("Reset Location & Privacy");
  await mock(page, "plug");
  await expect(box(page, "trust")).toBeEnabled();
  await expect(page.locator("#trustAdvice")).toHaveCount(0);
});

test("with no iPhone connected in this run Clean up says nothing of a trust; one plugged in while it is shown brings its row", async ({ page }) => {
  await openAt(page, "scenario=kept,nophone");
  await openKeptCopy(page);
  await page.click("[data-act=to-clean]");
  await expect(page.locator("#keptCopyRow")).toBeVisible();
  await expect(page.locator("#trustNote")).toHaveCount(0);
  await expect(box(page, "trust")).toHaveCount(0);
  await expect(page.locator("#trustAdvice")).toHaveCount(0);
  // The trust was made by the run that kept the copy, on this phone.
  await mock(page, "plug");
  await expect(box(page, "trust")).toBeChecked();
  await expect(box(page, "trust")).toBeEnabled();
  await expect(page.locator("#trustNote")).toHaveCount(0);
  await mock(page, "unplug");
  await expect(box(page, "trust")).toBeDisabled();
  await expect(page.locator("#trustAdvice")).toBeVisible();
});

test("Connect, the Done note, the Kept note and Clean up say the same of the trust, from whether this program made it", async ({ page }) => {
  const AT_START = "This iPhone already trusted this computer when Tarnik Import started, so it didn't ask again.";
  const rows: { scenario: string; connect: string; undo: boolean }[] = [
    { scenario: "", connect: "Your iPhone now trusts this computer. Clean-up at the end can undo that.", undo: true },
    { scenario: "trusted", connect: `${AT_START} Clean-up will leave that as it was.`, undo: false },
    // Trusted before this run, by the run that read and kept the copy opened here.
    { scenario: "kept,trusted", connect: `${AT_START} Clean-up at the end can undo that.`, undo: true },
  ];
  for (const r of rows) {
    const where = `scenario ${r.scenario || "(none)"}`;
    await openAt(page, r.scenario ? `scenario=${r.scenario}` : "");
    if (r.scenario.startsWith("kept")) {
      await openKeptCopy(page);
      await page.click("#keptSame [data-act=read-again]");
    } else {
      await next(page);
      await next(page);
      await run(page, 3800);
    }
    await expect(content(page), where).toHaveAttribute("data-step", "connect");
    await expect(page.locator("#cwBox"), where).toContainText(r.connect);
    await next(page);
    await next(page);
    await run(page, 1600);
    await run(page, 8000);
    await expect(page.locator("#doneBox"), where).toContainText(r.undo
      ? "The rest of the iPhone wasn't kept. You can unplug it now, or leave it plugged in so clean-up can undo the trust."
      : /The rest of the iPhone wasn't kept\. You can unplug it now\.$/);
    await page.click("[data-act=keep-open]");
    await page.fill("#kp1", "a good password");
    await page.fill("#kp2", "a good password");
    await page.click("#kpKeep");
    await run(page, 1000);
    const note = page.locator("#keptNote");
    await expect(note, where).toContainText("The copy stays on this computer after Tarnik Import closes, locked with your password.");
    const undo = "Clean up can still undo your iPhone's trust in this computer.";
    if (r.undo) await expect(note, where).toContainText(undo);
    else await expect(note, where).not.toContainText(undo);
    await page.click("[data-act=to-clean]");
    await expect(page.locator("#keptCopyRow"), where).toBeVisible();
    await expect(box(page, "trust"), where).toHaveCount(r.undo ? 1 : 0);
    if (r.undo) await expect(box(page, "trust"), where).toBeChecked();
    else await expect(page.locator("#trustNote"), where).toContainText("when Tarnik Import started. So that's left as it was.");
  }
});

test("on the program's answers: small files in KB as Ready says them; a reading under a second is timed, an untimed one is hours", async ({ browser }) => {
  const keep = [{ key: "messages", label: "Messages", bytes: 3e5 }];
  // The copy's reading time as the program gives it, and how Clean up and the keep card word it.
  const rows: [number | undefined, string][] = [[0, "about 5 minutes"], [undefined, ""]];
  for (const [seconds, took] of rows) {
    const where = `readingSeconds ${String(seconds)}`;
    const page = await browser.newPage();
    await installFakeIpc(page, {
      preflight: { ok: { estimateMinutes: 1, estimateLowMinutes: 1, estimateHighMinutes: 1, needBytes: 3e9, freeBytes: 2e10,
        hasBackupPassword: false, usedGB: 98, keep } },
      kept_copy: { ok: { kept: false, readable: true, unlocked: false, open: true, openKept: false, openEarlier: false,
        readAt: "2026-11-18T12:00:00Z", ...(seconds === undefined ? {} : { readingSeconds: seconds }) } },
      clean_up_plan: { ok: { files: { count: 3, bytes: 2_400 + 13_100 + 8_900 }, copyBytes: 3e5, installer: null,
        trust: { createdToday: false, madeByApp: false, connected: false }, theme: false, dataFolder: "~/.local/share" } },
    });
    await page.goto(pageUrl());
    await pageStarted(page);
    await next(page);
    await next(page);
    await deliver(page, "watch_device", { index: 0, message: { state: "connected", model: "iPhone", ios: "26.1", usedGB: 98, trustedBefore: true, trustMadeByApp: false, ownerName: "" } });
    await next(page);
    await next(page);
    await deliver(page, "start_reading", { index: 0, message: {
      phase: "done", percent: 100, receivedBytes: 1e9, keptBytes: 3e5, etaMinutes: 0, found: keep } });
    await expect(page.locator("#keepCard"), where).toContainText(took ? `Reading this iPhone took ${took}. If this computer` : "Keep this copy for next time?If this computer");
    await page.click("[data-act=to-clean]");
    await expect(page.locator("#filesRow"), where).toContainText("3 files · 24 KB · in your Downloads folder");
    await expect(page.locator("[data-choice=copy][value=remove] + span"), where).toHaveText(took ? `Remove itReading this iPhone again would take ${took}.` : "Remove it");
    await next(page);
    await expect(page.locator("#cleanGuard"), where).toContainText(`Reading this iPhone again would take ${took || "hours"}.`);
    await page.close();
  }
});

test("no plan yet: only the heading and the main button off; a failed plan offers Try again", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await mock(page, "fail", "cleanUpPlan", "IPC failure");
  await page.click("[data-act=to-clean]");
  await expect(page.locator("#content h1")).toHaveText("Clean up this computer");
  await expect(page.locator("#keptCopyRow")).toHaveCount(0);
  await expect(page.locator("#nextBtn")).toBeDisabled();
  await run(page, 200);
  await expect(page.locator("#planFailed")).toContainText("Tarnik Import couldn't check what to remove.");
  await page.click("[data-act=plan-again]");
  await expect(page.locator("#keptCopyRow")).toBeVisible();
  await expect(page.locator("#nextBtn")).toBeEnabled();
});

test("on Linux the advice names the folder the program's own folder stands in, where the system puts it", async ({ page }) => {
  await toClean(page, "linux,datahome");
  await expect(page.locator("#cleanAdvice")).toContainText("A folder named com.tarnik.import may stay in the folder /srv/data. ");
});
