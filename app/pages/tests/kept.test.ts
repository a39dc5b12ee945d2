// The kept copy on the preview engine: the Welcome card, the keep sheet and card, and the lines that
// say where the messages come from; the page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { closeRequest, content, installFakeIpc, mock, mockGet, next, openAt, readAgainToDone, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

const PASSWORD = "lamb-hill gradient";

/** Opens the kept copy from Welcome with its password, up to Choose a conversation. */
async function openKept(page: Page) {
  await page.click("[data-act=kept-open]");
  await expect(page.locator("#kpw")).toBeFocused();
  await page.fill("#kpw", PASSWORD);
  await page.press("#kpw", "Enter");
  await run(page, 1000);
  await expect(content(page)).toHaveAttribute("data-step", "conv");
}


const LINE_AFTER = "Messages sent or received after";
const LINE_WHILE = "Messages sent or received while it was being read may not be in it.";
const READ_LINES: [string, string, string][] = [
  ["kept", `From the copy read on 20 Nov 2026, 22:58 to 21 Nov, 04:52. ${LINE_AFTER} 22:58 may not be in it.`, "#keptSame"],
  ["keptother", `From the copy read on 20 Nov 2026, 22:58 to 21 Nov, 04:52. ${LINE_AFTER} 22:58 may not be in it.`, "#keptOther"],
  ["keptsameday", `From the copy read on 21 Nov 2026, 02:10 to 04:52, 2 days ago. ${LINE_AFTER} 02:10 may not be in it.`, "#keptSame"],
  ["keptnostart", `From the copy read on 21 Nov 2026, finished at 04:52, 2 days ago. ${LINE_WHILE}`, "#keptSame"],
  ["keptclockahead", `From the copy read on 21 Nov 2026, finished at 04:52, 2 days ago. ${LINE_WHILE}`, "#keptSame"],
  // Summer time: 22:30 and 23:40 UTC are 23:30 and 00:40 the next day in London.
  ["keptsummer", `From the copy read on 14 Jul 2026, 23:30 to 15 Jul, 00:40. ${LINE_AFTER} 23:30 may not be in it.`, "#keptSame"],
  ["keptyearend", `From the copy read on 31 Dec 2025, 22:58 to 1 Jan 2026, 04:52. ${LINE_AFTER} 22:58 may not be in it.`, "#keptSame"],
];

test("each kept scenario opens with its password and says when it was read and whose iPhone is on the cable", async ({ page }) => {
  for (const [scenario, line, card] of READ_LINES) {
    await openAt(page, `scenario=${scenario}`);
    await expect(page.locator("#keptCard"), scenario).toContainText("A copy of your messages is kept on this computer");
    await openKept(page);
    await expect(page.locator("#keptFromLine"), scenario).toHaveText(line);
    expect(await page.$$eval("#rail li", (lis) => lis.map((li) => li.textContent)), scenario)
      .toEqual(["Welcome", "Open the kept copy", "Choose a conversation", "Dates and options", "Ready for Tarnik", "Clean up"]);
    await run(page, 4000);
    await expect(page.locator(card), scenario).toBeVisible();
    if (scenario === "kept") {
      // Unplugging takes the card away at once, before any new answer.
      await mock(page, "unplug");
      await expect(page.locator("#keptSame")).toHaveCount(0);
      await expect(page.locator("#keptFromLine")).toBeVisible();
    }
  }
});

test("a kept copy from a later version offers only removal, and the question comes first", async ({ page }) => {
  await openAt(page, "scenario=keptunreadable");
  const card = page.locator("#keptCard");
  await expect(card).toContainText("This version of Tarnik Import can't open it. You can remove it.");
  await expect(card).toContainText("Kept on 21 Nov 2026.");
  expect(await card.locator("button").allTextContents()).toEqual(["Remove it…"]);
  await page.click("[data-act=kept-ask]");
  await expect(page.locator("#keptAsk")).toContainText("Remove the kept copy of your messages?");
  await expect(page.locator("#keptKeep")).toBeFocused();
  expect(await mockGet(page, "kept")).not.toBeNull();
  await page.click("#keptRemove");
  await expect(page.locator("#keptAsk")).toHaveCount(0);
  await expect(page.locator("#keptCard")).toHaveCount(0);
  expect(await mockGet(page, "kept")).toBeNull();
});

test("wrong passwords: the warning, the field emptied and focused, a new try clearing it; forgotten; keep it", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await page.click("[data-act=kept-open]");
  await expect(page.locator("#keptGo")).toBeDisabled();
  await page.fill("#kpw", "not it ünïcode <b>");
  await expect(page.locator("#keptGo")).toBeEnabled();
  await page.press("#kpw", "Enter");
  await expect(page.locator("#keptOpening")).toContainText("Opening the kept copy…");
  await expect(page.locator("body")).toHaveAttribute("data-heart", "beat");
  await run(page, 1000);
  await expect(page.locator("#keptWrong")).toHaveText(
    "That password didn't open the kept copy. Try again. There's no limit, and trying doesn't change anything.");
  await expect(page.locator("#kpw")).toHaveValue("");
  await expect(page.locator("#kpw")).toBeFocused();
  expect(await page.evaluate(() => (window as any).__tarnikApp.keptPwHeld)).toBe(false);
  await page.fill("#kpw", "still wrong");
  await page.click("#keptGo");
  await expect(page.locator("#keptWrong")).toHaveCount(0);
  await run(page, 1000);
  await expect(page.locator("#keptWrong")).toBeVisible();
  await page.click("[data-act=kept-forgot]");
  await expect(page.locator("#keptForgot")).toContainText("Without the password nobody can open the copy, including Tarnik.");
  await page.click("#keptForgot [data-act=kept-ask]");
  await page.click("#keptKeep");
  await expect(page.locator("#keptAsk")).toHaveCount(0);
  await expect(page.locator("#kpw")).toBeVisible();
  expect(await mockGet(page, "kept")).not.toBeNull();
  // A rejected opening offers removal instead of the wrong-password warning.
  await mock(page, "fail", "openKeptCopy", "opening the kept copy failed");
  await page.fill("#kpw", PASSWORD);
  await page.press("#kpw", "Enter");
  await run(page, 1000);
  await expect(page.locator("#keptFailed")).toContainText("Your messages couldn't be opened.");
  await expect(page.locator("#keptWrong")).toHaveCount(0);
  await expect(content(page)).toHaveAttribute("data-step", "welcome");
});

test("removal answered false leaves the note and no card; a rejected removal leaves the card", async ({ page }) => {
  const kept = { kept: true, readable: true, unlocked: false, open: false, openKept: false, openEarlier: false, keptOn: "2026-11-21T05:01:00Z" };
  await installFakeIpc(page, { kept_copy: { ok: kept }, remove_kept_copy: { error: "something else is running" } });
  await openAt(page, "");
  await page.click("[data-act=kept-ask]");
  await page.click("#keptRemove");
  await expect(page.locator("#keptCard")).toContainText("Kept on 21 Nov 2026.");
  await expect(page.locator("#keptLeft")).toHaveCount(0);
  await page.evaluate(() => {
    const w = window as any;
    w.__ipcAnswers.remove_kept_copy = { ok: false };
    w.__ipcAnswers.kept_copy = { ok: { ...w.__ipcAnswers.kept_copy.ok, kept: false } };
  });
  await page.click("[data-act=kept-ask]");
  await page.click("#keptRemove");
  await expect(page.locator("#keptLeft")).toHaveText(
    "Part of the copy of your messages is still on this computer. It's encrypted, and Tarnik Import tries again to remove it when it closes.");
  await expect(page.locator("#keptCard")).toHaveCount(0);
});

test("two kept-copy questions answered in reverse order: the older answer is dropped", async ({ page }) => {
  await installFakeIpc(page);
  await openAt(page, "");
  const applied = await page.evaluate(async () => {
    const w = window as any;
    const app = await import("./app.js") as any;
    w.__ipcAnswers.kept_copy = { hold: true };
    const first = app.refreshKept();
    const second = app.refreshKept();
    const held = w.__ipcHeld.filter((h: any) => h.command === "kept_copy");
    held[1].resolve({ kept: true, readable: true, unlocked: false, open: false, openKept: false, openEarlier: false, keptOn: "2026-11-21T05:01:00Z" });
    await second;
    held[0].resolve({ kept: false, readable: true, unlocked: false, open: false, openKept: false, openEarlier: false });
    return (await first).kept;
  });
  expect(applied).toBe(true);
});

test("the keep sheet's checks, keeping, and not keeping any more", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  const card = page.locator("#keepCard");
  await expect(card).toContainText("Keep this copy for next time?");
  await expect(card).toContainText("Reading this iPhone took about 45 minutes. If this computer is safe for you");
  expect(await card.locator("button").allTextContents()).toEqual(["Keep it…"]);
  await page.click("[data-act=keep-open]");
  await expect(page.locator("#keepSheetHead")).toHaveText("Keep the copy of your messages");
  await expect(page.locator("#kp1")).toBeFocused();
  const keep = page.locator("#kpKeep");
  const err = page.locator("#keepErr");
  const cases: [string, string, string][] = [
    ["seven77", "", "Use at least 8 characters."],
    ["", "x", "Use at least 8 characters."],
    ["eight888", "eight889", "The two passwords aren't the same."],
    // Eight characters outside the basic plane: sixteen code units, thirty-two bytes, eight characters.
    ["🔒🔑🌙☀️🐑⛰️", "🔒🔑🌙☀️🐑⛰️", ""],
    ["😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀", ""],
    ["😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀", "Use at least 8 characters."],
  ];
  for (const [one, two, says] of cases) {
    await page.fill("#kp1", one);
    await page.fill("#kp2", two);
    await expect(err, `${one}/${two}`).toHaveText(says);
    if (says) await expect(keep, `${one}/${two}`).toBeDisabled();
    else await expect(keep, `${one}/${two}`).toBeEnabled();
  }
  await page.fill("#kp1", "seven77");
  await page.fill("#kp2", "seven77");
  await expect(page.locator("#kp2")).toBeFocused();
  await page.click("[data-act=kp-cancel]");
  await expect(page.locator("#keepSheet")).toHaveCount(0);
  expect(await page.evaluate(() => (window as any).__tarnikApp.keptPwHeld)).toBe(false);
  // A failed keep keeps the sheet, empties both fields and says so.
  await page.click("[data-act=keep-open]");
  await mock(page, "fail", "keepCopy", "keeping the copy failed");
  await page.fill("#kp1", "a good password");
  await page.fill("#kp2", "a good password");
  await page.click("#kpKeep");
  await run(page, 200);
  await expect(err).toHaveText("The copy couldn't be kept. It's still here until Tarnik Import closes.");
  await expect(page.locator("#kp1")).toHaveValue("");
  await expect(page.locator("#kp2")).toHaveValue("");
  await page.fill("#kp1", "a good password");
  await page.fill("#kp2", "a good password");
  await page.click("#kpKeep");
  await run(page, 1000);
  await expect(page.locator("#keepSheet")).toHaveCount(0);
  await expect(page.locator("#keptNote")).toContainText("The copy stays on this computer after Tarnik Import closes, locked with your password.");
  expect(await mockGet(page, "kept")).not.toBeNull();
  expect(await page.evaluate(() => (window as any).__tarnikShell.closeGuard)).toBe(false);
  await page.click("[data-act=unkeep]");
  await expect(page.locator("#keepCard")).toBeVisible();
  expect(await mockGet(page, "kept")).toBeNull();
  expect(await page.evaluate(() => (window as any).__tarnikShell.closeGuard)).toBe(true);
});

test("a copy opened in this run and read again is kept with the same password in place of the old one", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await openKept(page);
  await run(page, 4000);
  await page.click("#keptSame [data-act=read-again]");
  await expect(content(page)).toHaveAttribute("data-step", "connect");
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "before");
  await expect(content(page)).toContainText("Last time this iPhone took");
  await next(page);
  await run(page, 1600);
  await run(page, 8000);
  const card = page.locator("#keepCard");
  await expect(card).toContainText("Keep this copy in place of the one from 21 Nov?");
  expect(await card.locator("button").allTextContents()).toEqual(["Keep it, with the same password", "Choose another password…"]);
  await page.click("[data-act=keep-open]");
  await expect(page.locator("#keepSheet")).toContainText("It replaces the copy kept on 21 Nov 2026 once this one is kept.");
  await page.click("[data-act=kp-cancel]");
  await page.click("[data-act=keep-same]");
  await run(page, 1000);
  await expect(page.locator("#keptNote")).toBeVisible();
  expect((await mockGet<{ keptOn: string }>(page, "kept")).keptOn).not.toBe("2026-11-21T05:01:00Z");
});

test("a new copy beside one kept earlier: the close question says the kept copy stays; Clean up's Remove it says it goes too", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await openKept(page);
  await run(page, 4000);
  const removeLine = page.locator("[data-choice=copy][value=remove] + span");
  // The open copy is the kept one: there is no other.
  await page.click("[data-act=to-clean]");
  await expect(removeLine).toHaveText("Remove itReading this iPhone again would take about 6 hours.");
  await page.click("#footer [data-act=back]");
  await readAgainToDone(page);
  await closeRequest(page);
  await expect(page.locator("#closeAskText")).toHaveText(
    "Closing removes the copy of your messages. To bring in another conversation later, the iPhone would need reading again, " +
    "which took about 45 minutes. The copy kept on 21 Nov stays as it is.");
  await page.click("#closeStay");
  await page.click("[data-act=to-clean]");
  await expect(removeLine).toHaveText(
    "Remove itReading this iPhone again would take about 45 minutes. The copy kept on 21 Nov is removed too.");
});
