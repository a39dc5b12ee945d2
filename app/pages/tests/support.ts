// Helpers shared by the browser tests of the pages.
import { expect, type Page } from "@playwright/test";

/** The page's address on the page server, with an optional query. */
export function pageUrl(query = ""): string {
  const base = process.env.TARNIK_PAGES_URL;
  if (!base) throw new Error("TARNIK_PAGES_URL is not set: run through playwright.config.ts");
  return `${base}index.html${query ? `?${query}` : ""}`;
}

export type IpcCall = { command: string; args: Record<string, unknown> };

/**
 * A scripted stand-in for the window shell's IPC object, installed before any page script: it
 * records every call in its wire form, answers from `__ipcAnswers` (a command's {ok} or {error};
 * {hold: true} keeps the call pending in `__ipcHeld`), and hands channel records to the page's
 * receivers through `__ipcDeliver(id, record)`.
 */
export async function installFakeIpc(page: Page, answers: Record<string, unknown> = {}) {
  await page.addInitScript((initial) => {
    const w = window as any;
    const receivers = new Map<number, (record: unknown) => void>();
    let nextId = 1;
    w.__ipcCalls = [];
    w.__ipcHeld = [];
    w.__ipcAnswers = {
      recover_leftovers: { ok: { found: false, copyLeft: false, partsLeft: false, ended: false } },
      kept_copy: { ok: { kept: false, readable: true, unlocked: false, open: false, openKept: false, openEarlier: false } },
      device_status: { ok: { state: "waiting" } },
      theme: { ok: null },
      ...initial,
    };
    w.__ipcReceivers = receivers;
    w.__ipcDeliver = (id: number, record: unknown) => {
      const receiver = receivers.get(id);
      if (receiver) receiver(record);
      return !!receiver;
    };
    w.__tarnikIpc = {
      channelTag: "tarnik-channel",
      invoke(command: string, args: Record<string, unknown>) {
        w.__ipcCalls.push({ command, args: JSON.parse(JSON.stringify(args)) });
        const answer = w.__ipcAnswers[command] ?? { ok: null };
        if (answer.hold) return new Promise((resolve, reject) => w.__ipcHeld.push({ command, resolve, reject }));
        return "error" in answer ? Promise.reject(answer.error) : Promise.resolve(answer.ok);
      },
      registerChannel(receiver: (record: unknown) => void) {
        const id = nextId++;
        receivers.set(id, receiver);
        return id;
      },
      unregisterChannel(id: number) {
        receivers.delete(id);
      },
    };
  }, answers);
}

export async function ipcCalls(page: Page): Promise<IpcCall[]> {
  return page.evaluate(() => (window as any).__ipcCalls);
}

/** Hands a record to the page on the channel of its last call of `command` (through the fake IPC). */
export const deliver = (page: Page, command: string, record: unknown) =>
  page.evaluate(([c, r]) => {
    const w = window as any;
    const call = w.__ipcCalls.filter((x: any) => x.command === c).at(-1);
    const id = Number(String(call.args.onChange ?? call.args.onProgress).split(":")[1]);
    w.__ipcDeliver(id, r);
  }, [command, record] as const);

/**
 * Opens `url` at `start` with the page's clock paused: the page starts at `start` however long it
 * takes to load, then its first `ms` run, and from there time moves only by runFor.
 */
async function openPaused(page: Page, url: string, start: number, ms: number) {
  // Installed a minute early, the clock is paused at `start` before the page exists, so a slow load
  // on a busy machine moves no time on; the minute is what a loaded machine may take between the
  // two calls, while the clock runs.
  await page.clock.install({ time: start - 60_000 });
  await page.clock.pauseAt(start);
  await page.goto(url);
  await page.clock.runFor(ms);
}

/** Opens `url` with the page's clock under the test's control: time moves only by runFor. */
export async function openWithClock(page: Page, url: string, at = "2026-11-18T12:00:00Z") {
  await openPaused(page, url, new Date(at).getTime(), 1000);
}

/**
 * Waits until the page has started: shown, its footer drawn, and every face it declares loaded. A
 * face is fetched on the real clock when a layout first needs it, and until it comes the text is
 * laid out in another face's sizes.
 */
export async function pageStarted(page: Page) {
  await page.waitForFunction(() => document.documentElement.hasAttribute("data-ready") && !!document.getElementById("nextBtn"));
  await page.evaluate(() => Promise.allSettled([...document.fonts].map((face) => face.load())));
}

/** Opens the preview with `query` at `at`, its clock paused 5 s later, and waits until it has started. */
export async function openAt(page: Page, query: string, at = "2026-11-23T12:00:00Z") {
  await openPaused(page, pageUrl(query), new Date(at).getTime(), 5000);
  await pageStarted(page);
}

/** Moves the page's controlled clock on by `ms`. */
export const run = (page: Page, ms: number) => page.clock.runFor(ms);
/** Presses the footer's main button. */
export const next = (page: Page) => page.click("#nextBtn");
export const content = (page: Page) => page.locator("#content");
/** Calls a control of the preview engine's `__tarnikMock`. */
export const mock = <T = unknown>(page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(([f, a]) => (window as any).__tarnikMock[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;
/** Reads a field of the preview engine's `__tarnikMock`. */
export const mockGet = <T = unknown>(page: Page, field: string) =>
  page.evaluate((f) => (window as any).__tarnikMock[f], field) as Promise<T>;
/** The program's word that the user closes the window the ordinary way. */
export const closeRequest = (page: Page) => page.evaluate(() => window.dispatchEvent(new CustomEvent("tarnik-close-requested")));
/** From Welcome to the backup password's screen, the phone of `scenario` asking for one. */
export async function toPassword(page: Page, scenario: string) {
  await openAt(page, `scenario=${scenario}`, "2026-11-18T12:00:00Z");
  await next(page);
  await next(page);
  await run(page, 3800);
  await next(page);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "password");
}

/** From Welcome with the preview's kept copy to that copy open, by its password. */
export async function openKeptCopy(page: Page) {
  await page.click("[data-act=kept-open]");
  await page.fill("#kpw", "lamb-hill gradient");
  await page.press("#kpw", "Enter");
  await run(page, 1000);
  await run(page, 4000);
}

/** From an open kept copy, the iPhone read again up to the Done note. */
export async function readAgainToDone(page: Page) {
  await page.click("#keptSame [data-act=read-again]");
  await next(page);
  await next(page);
  await run(page, 1600);
  await run(page, 8000);
  await expect(page.locator("#doneBox")).toBeVisible();
}

/** Whether the page has closed itself. */
export const closed = (page: Page) => page.evaluate(() => document.body.dataset.closed === "1");

/**
 * From Welcome on the preview's normal road to a reading under way (its Stop offered) and, unless
 * `done` is false, on to its Done note. `before` runs on Before you start.
 */
export async function readOnPreview(page: Page, o: { done?: boolean; before?: () => Promise<void> } = {}) {
  await next(page);
  await next(page);
  await run(page, 3800);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "before");
  if (o.before) await o.before();
  await next(page);
  await run(page, 1600);
  await expect(page.locator("#footer")).toContainText("Stop");
  if (o.done === false) return;
  await run(page, 8000);
  await expect(page.locator("#doneBox")).toBeVisible();
}
