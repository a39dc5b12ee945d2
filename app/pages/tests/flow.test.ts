// The screens from Welcome to Reading your iPhone on the preview engine, the page's clock under the
// test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, deliver, installFakeIpc, mock, next, openWithClock, pageStarted, pageUrl, run } from "./support";

async function open(page: Page, scenario = "") {
  await openWithClock(page, pageUrl(scenario ? `scenario=${scenario}` : ""));
  await pageStarted(page);
}
const railSteps = (page: Page) =>
  page.$$eval("#rail li", (lis) => lis.map((li) => `${li.className || "-"} ${li.textContent}`));
const footer = (page: Page) =>
  page.$$eval("#footer button", (bs) => bs.map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? " (off)" : ""}`));
/** The next hint names the footer's main button, and stands only while that button is on. */
async function expectHint(page: Page, label: string | null, step: string) {
  const hint = page.locator("#nextHint b");
  if (label === null) await expect(hint, step).toHaveCount(0);
  else await expect(hint, step).toHaveText(label);
}

/** Welcome, Staying safe, Connect, and on once the phone is connected. */
async function toConnect(page: Page) {
  await next(page);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "connect");
}
async function toBefore(page: Page, wait = 3800) {
  await toConnect(page);
  await run(page, wait);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "before");
}
/** On the scenario `wrongpassword`, through a reading to a first password that does not open it. */
async function toWrongPassword(page: Page) {
  await open(page, "wrongpassword");
  await toBefore(page);
  await next(page);
  await page.fill("#pwin", "first");
  await next(page);
  await run(page, 11000);
}

test("the normal road: rail, footer and next hint at every step, nine steps without a backup password", async ({ page }) => {
  await open(page);
  const nine = ["Welcome", "Staying safe", "Connect your iPhone", "Before you start", "Reading your iPhone",
    "Choose a conversation", "Dates and options", "Ready for Tarnik", "Clean up"];
  const at = async (step: string, buttons: string[]) => {
    await expect(content(page)).toHaveAttribute("data-step", step);
    const rail = await railSteps(page);
    const cur = nine.indexOf((await page.locator("#rail li.cur").textContent()) ?? "");
    expect(rail.map((r) => r.replace(/^\S+ /, "")), step).toEqual(nine);
    expect(rail.map((r) => r.split(" ")[0]), step).toEqual(nine.map((_, i) => (i < cur ? "done" : i === cur ? "cur" : "-")));
    expect(await footer(page), step).toEqual(buttons);
    const label = buttons[1];
    await expectHint(page, label.endsWith("(off)") ? null : label, step);
  };
  await at("welcome", ["Back (off)", "Start"]);
  await expect(page.locator("body")).toHaveAttribute("data-heart", "idle");
  await next(page);
  await at("safe", ["Back", "Carry on"]);
  await page.click("[data-act=answer][data-q='0'][data-a='1']");
  await expect(page.locator("[data-act=answer][data-q='0'][data-a='1']")).toHaveAttribute("aria-pressed", "true");
  await expect(content(page)).toContainText("Files left on a shared computer may be seen.");
  await next(page);
  await at("connect", ["Back", "Next (off)"]);
  await expect(page.locator("#devChip")).toContainText("No iPhone plugged in");
  await run(page, 710);
  await expect(page.locator("#cwBox")).toContainText("Found an iPhone. Waiting for you to tap Trust on it.");
  await expect(page.locator("#devChip")).toContainText("Waiting for Trust");
  await run(page, 3000);
  await at("connect", ["Back", "Next"]);
  await expect(page.locator("#cwBox")).toContainText("Your iPhone now trusts this computer.");
  await expect(page.locator("#wsteps .done")).toHaveCount(3);
  await next(page);
  await at("before", ["Back", "Start reading"]);
  await expect(page.locator("#timeRange")).toHaveText("About 30 to 45 minutes");
  await next(page);
  await at("reading", ["Back", "Choose a conversation (off)"]);
  await expect(page.locator("#waitBox")).toBeVisible();
  await expect(page.locator("body")).toHaveAttribute("data-heart", "beat");
  await run(page, 1600);
  await at("reading", ["Stop", "Choose a conversation (off)"]);
  await run(page, 8000);
  await at("reading", ["Back (off)", "Choose a conversation"]);
  await expect(page.locator("#doneBox")).toContainText("Your messages are ready to choose from.");
  await expect(page.locator("#railAct [data-act=another]")).toBeEnabled();
  await next(page);
  // The list's top row is chosen as soon as the list comes.
  await at("conv", ["Back", "Next"]);
});

test("a backup password: ten steps, Next on Before you start, the password sent only then", async ({ page }) => {
  await open(page, "password");
  await toBefore(page);
  expect((await railSteps(page)).length).toBe(10);
  expect(await footer(page)).toEqual(["Back", "Next"]);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "password");
  expect(await footer(page)).toEqual(["Back", "Start reading (off)"]);
  await page.fill("#pwin", "hunter2 <b>");
  expect(await footer(page)).toEqual(["Back", "Start reading"]);
  expect(await page.evaluate(() => (window as any).__tarnikApp.pwHeld)).toBe(true);
  await next(page);
  await run(page, 11000);
  await expect(page.locator("#doneBox")).toContainText("The backup password worked.");
  expect(await page.evaluate(() => (window as any).__tarnikApp.pwHeld)).toBe(false);
  const start = await page.evaluate(() => (window as any).__tarnikMock.log.find((l: any) => l.method === "startReading").args[0]);
  expect(start).toEqual({ contacts: true, password: "(given)" });
});

test("Connect by the phone's state", async ({ browser }) => {
  const rows: { scenario: string; wait: number; box: string; row: string[]; chip: string }[] = [
    { scenario: "trusted", wait: 800, box: "already trusted this computer", row: ["done", "done", "done"], chip: "iPhone connected" },
    { scenario: "lockedphone", wait: 400, box: "Plug your iPhone into this computer with its cable, and unlock it.", row: ["done", "now", "-"], chip: "iPhone plugged in" },
    { scenario: "", wait: 0, box: "No iPhone on the cable yet.", row: ["now", "-", "-"], chip: "No iPhone plugged in" },
    { scenario: "twophones", wait: 600, box: "More than one iPhone is plugged in.", row: [], chip: "More than one iPhone" },
    { scenario: "denied", wait: 2300, box: "Your iPhone said Don't Trust.", row: [], chip: "iPhone said Don't Trust" },
    { scenario: "slowanswer", wait: 800, box: "It can take up to about 5 minutes to answer, often because your Mac is also syncing it.", row: ["done", "now", "-"], chip: "Talking to your iPhone" },
  ];
  for (const r of rows) {
    const page = await browser.newPage();
    await open(page, r.scenario);
    await toConnect(page);
    await run(page, r.wait);
    const where = `scenario ${r.scenario || "(none)"}`;
    await expect(content(page), where).toContainText(r.box);
    const row = await page.$$eval("#wsteps .chip", (cs) => cs.map((c) => (c.classList.contains("done") ? "done" : c.classList.contains("now") ? "now" : "-")));
    expect(row, where).toEqual(r.row);
    await expect(page.locator("#devChip"), where).toContainText(r.chip);
    await expect(page.locator("#accessoryStep"), where).toHaveCount(["", "lockedphone"].includes(r.scenario) ? 1 : 0);
    await page.close();
  }
});

test("still and late waiting: the chip and Connect turn at 5:00 and 10:00 without another event", async ({ page }) => {
  await open(page, "stillwaiting");
  await toConnect(page);
  await run(page, 400);
  await expect(page.locator("#cwBox")).toHaveAttribute("data-stage", "talk");
  await expect(page.locator("#cwtimer")).toHaveText(/^4:5[89]$/);
  await expect(page.locator("#devChip")).toContainText("Talking to your iPhone");
  await run(page, 2000);
  await expect(page.locator("#cwBox")).toHaveAttribute("data-stage", "still");
  await expect(page.locator("#cwBox")).toContainText("Still waiting for your iPhone");
  await expect(page.locator("#cwBox")).toContainText("It's taking longer than usual");
  await expect(page.locator("#devChip")).toContainText("Still waiting for your iPhone");
  await run(page, 300_000);
  await expect(page.locator("#cwBox")).toHaveAttribute("data-stage", "late");
  await expect(page.locator("#cwBox")).toContainText("Unplug it, wait five seconds");
  const states = await page.evaluate(() => (window as any).__tarnikMock.sent.deviceStates);
  expect(states.filter((s: string) => s === "not-answering").length).toBe(1);
});

test("latewaiting starts at the unplug advice two seconds before 10:00", async ({ page }) => {
  await open(page, "latewaiting");
  await toConnect(page);
  await run(page, 400);
  await expect(page.locator("#cwBox")).toHaveAttribute("data-stage", "still");
  await run(page, 2000);
  await expect(page.locator("#cwBox")).toHaveAttribute("data-stage", "late");
});

test("the Windows edition: Found above Connect, no accessory step, this computer's wording; no service", async ({ browser }) => {
  for (const scenario of ["windows", "noservice"]) {
    const page = await browser.newPage();
    await open(page, scenario);
    await expect(page.locator("#version")).toHaveText("Windows v1.0.7");
    await toConnect(page);
    if (scenario === "noservice") {
      await expect(content(page)).toContainText("Tarnik Import needs Apple's free Apple Devices app to talk to an iPhone.");
      await expect(page.locator("[data-act=store]")).toBeVisible();
      await page.click("[data-act=store]");
      await run(page, 3100);
    }
    await expect(content(page)).toContainText("Tarnik Import needs it to talk to the iPhone on Windows.");
    await expect(page.locator("#accessoryStep")).toHaveCount(0);
    await mock(page, "notAnswering", 1000);
    await expect(content(page)).toContainText("often because this computer is also syncing it");
    await page.close();
  }
});

test("Before you start: low space keeps Next off until Check again finds room; the option changes the kept size", async ({ page }) => {
  await open(page, "lowspace");
  await toBefore(page);
  await expect(page.locator("#spaceCard")).toContainText("Not enough yet");
  await expect(page.locator("#spaceCard")).toContainText("This computer has 1.1 GB free. Free up about 2 GB, then choose Check again.");
  await expect(page.locator("#nextBtn")).toBeDisabled();
  await expect(page.locator("#nextHint")).toHaveCount(0);
  await page.click("#spaceCard [data-act=recheck]");
  await expect(page.locator("#spaceCard")).toContainText("Enough space");
  await expect(page.locator("#nextBtn")).toBeEnabled();
  await expect(page.locator("#keepnote")).toContainText("Your messages, about 1 GB");
  await page.uncheck("[data-act=opt][data-key=contacts]");
  await expect(page.locator("#keepnote")).toContainText("Your messages, about 1 GB");
  await next(page);
  await run(page, 2000);
  await expect(page.locator("#rfound li")).toHaveText([/index files/, /Messages/, /Everything else/]);
});

test("reading outcomes", async ({ browser }) => {
  const rows: { scenario: string; ms: number; step: string; sees: string; id?: string }[] = [
    { scenario: "deviceerror", ms: 4500, step: "reading", sees: "The iPhone stopped the backup. Apple's description: \u201cCould not read the next file from the device (error 104).\u201d", id: "#readError" },
    { scenario: "unknownerror", ms: 4500, step: "reading", sees: "The iPhone stopped the backup.Nothing was kept. You can try again.", id: "#readError" },
    { scenario: "diskfull", ms: 6000, step: "before", sees: "This computer ran out of space. Nothing was kept.", id: "#notice" },
    { scenario: "earlystop", ms: 7000, step: "reading", sees: "Your messages are ready to choose from.", id: "#doneBox" },
    { scenario: "passwordneeded", ms: 11000, step: "password", sees: "Your iPhone's backups have a password. Type it here. The iPhone won't be read again.", id: "#pwNeeded" },
  ];
  for (const r of rows) {
    const page = await browser.newPage();
    await open(page, r.scenario);
    await toBefore(page);
    await next(page);
    await run(page, r.ms);
    await expect(content(page), r.scenario).toHaveAttribute("data-step", r.step);
    await expect(page.locator(r.id!), r.scenario).toContainText(r.sees);
    if (r.scenario === "diskfull") await expect(page.locator("#spaceCard")).toContainText("Not enough yet");
    if (r.scenario === "passwordneeded") {
      expect((await railSteps(page)).filter((s) => s.startsWith("done")).map((s) => s.slice(5))).toContain("Reading your iPhone");
      expect(await footer(page)).toEqual(["Back", "Try this password (off)"]);
      await page.fill("#pwin", "pw");
      await next(page);
      await run(page, 900);
      await expect(page.locator("#doneBox")).toBeVisible();
    }
    if (r.id === "#readError") {
      await page.click("[data-act=retry-read]");
      await expect(page.locator("#waitBox")).toBeVisible();
    }
    await page.close();
  }
});

test("wrong passwords return to Backup password with an empty field; the phone is never read again", async ({ page }) => {
  await toWrongPassword(page);
  await expect(page.locator("#pwWrong")).toContainText("That password didn't open the backup.");
  await mock(page, "wrongPasswordChecks", 2);
  for (let i = 0; i < 2; i++) {
    await expect(page.locator("#pwin")).toHaveValue("");
    await page.fill("#pwin", `try ${String(i)}`);
    await next(page);
    await expect(page.locator("#rstages")).toContainText("Opening your messages with the backup password");
    await run(page, 900);
    await expect(page.locator("#pwWrong")).toBeVisible();
  }
  await page.fill("#pwin", "right");
  await next(page);
  await run(page, 900);
  await expect(page.locator("#doneBox")).toBeVisible();
  const starts = await page.evaluate(() => (window as any).__tarnikMock.log.filter((l: any) => l.method === "startReading").length);
  expect(starts).toBe(1);
});

test("Back on Backup password after a wrong password asks first; only Go back and delete stops", async ({ page }) => {
  await toWrongPassword(page);
  await page.click("#footer [data-act=back]");
  await expect(page.locator("#backAsk")).toBeVisible();
  const stops = () => page.evaluate(() => (window as any).__tarnikMock.log.filter((l: any) => l.method === "stopReading").length);
  expect(await stops()).toBe(0);
  await page.click("[data-act=back-no]");
  await expect(page.locator("#backAsk")).toHaveCount(0);
  await page.click("#footer [data-act=back]");
  await page.click("[data-act=back-yes]");
  await expect(content(page)).toHaveAttribute("data-step", "before");
  expect(await stops()).toBe(1);
});

test("Stop during a reading: the question stays through progress; Stop and delete returns to Before you start", async ({ page }) => {
  await open(page);
  await toBefore(page);
  await next(page);
  await run(page, 1600);
  await page.click("[data-act=stop-ask]");
  await expect(page.locator("#stopConfirm")).toContainText("Stop reading? What's been read so far will be deleted.");
  await run(page, 500);
  await expect(page.locator("#stopConfirm")).toBeVisible();
  await page.click("[data-act=stop-yes]");
  await expect(content(page)).toHaveAttribute("data-step", "before");
  await expect(page.locator("#notice")).toHaveText("Stopped. What had been read so far has been deleted. Your iPhone isn't affected.");
  expect(await page.evaluate(() => (window as any).__tarnikMock.reading)).toBe(false);
});

test("the cable coming out restarts the reading by itself when the phone is back", async ({ page }) => {
  await open(page, "cableout");
  await toBefore(page);
  await next(page);
  await run(page, 4800);
  await expect(content(page)).toContainText("The cable came out.");
  await expect(page.locator("#devChip")).toHaveClass(/warn/);
  await run(page, 1600);
  await expect(page.locator("#waitBox")).toBeVisible();
  await run(page, 10000);
  await expect(page.locator("#doneBox")).toBeVisible();
});

test("unplugging on Before you start returns to Connect and forgets the estimate and the typed password", async ({ page }) => {
  await open(page, "password");
  await toBefore(page);
  await next(page);
  await page.fill("#pwin", "typed");
  await mock(page, "unplug");
  await expect(content(page)).toHaveAttribute("data-step", "connect");
  expect(await page.evaluate(() => (window as any).__tarnikApp.pwHeld)).toBe(false);
});

// The first phone's estimate (1.1 GB free, from `lowspace`) is held back and let go either while
// Connect waits or after the second phone's estimate (23.4 GB) is shown; neither may be shown.
test("an estimate asked before an unplug is never shown for the phone plugged in after it", async ({ browser }) => {
  for (const releaseOn of ["connect", "before"]) {
    const page = await browser.newPage();
    await open(page, "trusted,lowspace");
    await mock(page, "hold", "preflight");
    await toBefore(page, 800);
    await expect(page.locator("#nextBtn"), releaseOn).toBeDisabled();
    await mock(page, "unplug");
    await expect(content(page)).toHaveAttribute("data-step", "connect");
    if (releaseOn === "connect") await mock(page, "release", "preflight");
    await run(page, 50);
    await mock(page, "plug");
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "before");
    await expect(page.locator("#spaceCard"), releaseOn).toContainText("Enough space");
    if (releaseOn === "before") await mock(page, "release", "preflight");
    await run(page, 50);
    await expect(page.locator("#spaceCard"), releaseOn).toContainText("Enough space");
    await expect(page.locator("#nextBtn"), releaseOn).toBeEnabled();
    const asked = await page.evaluate(() => (window as any).__tarnikMock.log.filter((l: any) => l.method === "preflight").length);
    expect(asked, releaseOn).toBe(2);
    await page.close();
  }
});

test("leftovers of a crash or a reload are said on Welcome; a rejected recoverLeftovers counts as none", async ({ browser }) => {
  const rows: { scenario: string; id: string; text: string | null; warn?: boolean }[] = [
    { scenario: "crashed", id: "#recovered", text: "Tarnik Import closed unexpectedly last time. The copy it was making has been removed." },
    { scenario: "crashedstuck", id: "#recovered", text: "Part of the copy it was making couldn't be removed yet.", warn: true },
    { scenario: "crashedpart", id: "#recovered", text: "A half-made file it left in your Downloads folder", warn: true },
    { scenario: "reloaded", id: "#ended", text: "Stopped. What had been read so far has been deleted. Your iPhone isn't affected." },
    { scenario: "reloadedstuck", id: "#ended", text: null },
  ];
  for (const r of rows) {
    const page = await browser.newPage();
    await open(page, r.scenario);
    if (r.text === null) await expect(page.locator(r.id), r.scenario).toHaveCount(0);
    else {
      await expect(page.locator(r.id), r.scenario).toContainText(r.text);
      await expect(page.locator(r.id), r.scenario).toHaveClass(r.warn ? /warn/ : /info/);
    }
    await page.close();
  }
  const page = await browser.newPage();
  await page.addInitScript(() => {
    (window as any).__tarnikInitialFaults = [{ method: "recoverLeftovers", mode: "reject", error: "IPC failure" }];
  });
  await openWithClock(page, pageUrl("scenario=crashed"));
  await run(page, 200);
  await pageStarted(page);
  await expect(page.locator("#recovered")).toHaveCount(0);
  await expect(content(page)).not.toContainText("IPC failure");
  await page.close();
});

test("rejected calls show the screen's own sentence, never the text received", async ({ page }) => {
  await open(page, "trusted");
  await mock(page, "fail", "preflight", "the free space could not be measured");
  await toBefore(page, 800);
  await run(page, 200);
  await expect(page.locator("#preFailed")).toContainText("Tarnik Import couldn't check this computer and your iPhone.");
  await page.click("#preFailed [data-act=recheck]");
  await expect(page.locator("#timeRange")).toBeVisible();
  await mock(page, "fail", "startReading", "a step of the session failed");
  await next(page);
  await run(page, 200);
  await expect(page.locator("#readError")).toContainText("The reading didn't start.");
  await page.click("[data-act=retry-read]");
  await run(page, 11000);
  await expect(page.locator("#doneBox")).toBeVisible();
  await expect(content(page)).not.toContainText("the free space could not be measured");
  await expect(content(page)).not.toContainText("a step of the session failed");
});

test("a rejected password check shows that the messages couldn't be opened", async ({ page }) => {
  await open(page, "trusted,wrongpassword");
  await toBefore(page, 800);
  await next(page);
  await page.fill("#pwin", "pw");
  await next(page);
  await run(page, 11000);
  await mock(page, "fail", "checkPassword", "the copy could not be opened");
  await page.fill("#pwin", "pw2");
  await next(page);
  await run(page, 300);
  await expect(page.locator("#readError")).toContainText("Your messages couldn't be opened.You can try again: that reads the iPhone again.");
  await expect(content(page)).not.toContainText("the copy could not be opened");
});

test("what is kept so far reads as its items do: never 0 MB beside items that are there", async ({ page }) => {
  const keep = [["index", "The backup's own index files"], ["contacts", "Contacts, for names"], ["messages", "Messages"]];
  await installFakeIpc(page, {
    preflight: {
      ok: {
        estimateMinutes: 45, estimateLowMinutes: 30, estimateHighMinutes: 45, needBytes: 3e9, freeBytes: 2e10,
        hasBackupPassword: false, usedGB: 98, keep: keep.map(([key, label]) => ({ key, label, bytes: 3e5 })),
      },
    },
  });
  await page.goto(pageUrl());
  await pageStarted(page);
  await toConnect(page);
  await deliver(page, "watch_device", { index: 0, message: { state: "connected", model: "iPhone 13", ios: "26.1", usedGB: 98, trustedBefore: true, ownerName: "" } });
  await next(page);
  await next(page);
  // Kept bytes, the items found, and what the total and each item read; the first by a full redraw,
  // the others by the in-place update, the last once the reading is done.
  const steps: [string, number, number[], string, string[]][] = [
    ["reading", 0, [], "0 MB", []],
    ["reading", 150_000, [150_000], "under 1 MB", ["under 1 MB"]],
    ["reading", 700_000, [150_000, 550_000], "1 MB", ["under 1 MB", "1 MB"]],
    ["reading", 2_400_000, [150_000, 550_000, 1_700_000], "2 MB", ["under 1 MB", "1 MB", "2 MB"]],
    ["done", 450_000, [150_000, 150_000, 150_000], "under 1 MB", ["under 1 MB", "under 1 MB", "under 1 MB"]],
  ];
  for (const [i, [phase, kept, found, total, items]] of steps.entries()) {
    await deliver(page, "start_reading", { index: i, message: {
      phase, percent: phase === "done" ? 100 : 10 + i, receivedBytes: 1e9, keptBytes: kept, etaMinutes: 20,
      found: found.map((bytes, k) => ({ key: keep[k][0], label: keep[k][1], bytes })) } });
    await expect(page.locator("#rkept"), `${String(kept)} bytes kept`).toHaveText(total);
    await expect(page.locator("#rfound li.on .sz"), `${String(kept)} bytes kept`).toHaveText(items);
  }
});

test("an engine's error message and device facts holding markup show as text", async ({ page }) => {
  const evil = "<img src=x id=evil onerror=\"window.__x=1\">\"quoted\" & 'single'";
  await installFakeIpc(page, {
    preflight: {
      ok: {
        estimateMinutes: 45, estimateLowMinutes: 30, estimateHighMinutes: 45, needBytes: 3e9, freeBytes: 2e10,
        hasBackupPassword: false, usedGB: 98, keep: [{ key: "messages", label: evil, bytes: 3e8 }],
      },
    },
  });
  await page.goto(pageUrl());
  await pageStarted(page);
  await toConnect(page);
  await deliver(page, "watch_device", { index: 0, message: { state: "connected", model: evil, ios: "<b>26</b>", usedGB: 98, trustedBefore: true, ownerName: "" } });
  await expect(page.locator("#devChip .l2")).toHaveText(`${evil} · iOS <b>26</b>`);
  await next(page);
  await next(page);
  await deliver(page, "start_reading", { index: 0, message: { phase: "error", code: "device", percent: 3, receivedBytes: 0, keptBytes: 0, etaMinutes: 1, found: [], message: evil } });
  await expect(page.locator("#readError .ch b")).toHaveText(evil);
  expect(await page.evaluate(() => [document.getElementById("evil"), (window as any).__x ?? null])).toEqual([null, null]);
});
