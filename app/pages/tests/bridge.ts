// The page on the real program: the command harness (TARNIK_COMMAND_HARNESS) with the simulated
// phone (TARNIK_PHONE_SIM) behind it, reached through an IPC object installed before any page
// script, with the same contract as the window shell's, forwarded through a Playwright binding.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import type { Page } from "@playwright/test";
import { pageStarted, pageUrl } from "./support";

type Line = Record<string, any>;

function firstLine(child: ChildProcess): Promise<string> {
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`ended with ${String(code)} before its first line`)));
  });
}

/** Ends a tool by the end of its input, or after 10 s by its pid. */
async function ended(child: ChildProcess | undefined) {
  if (!child || child.exitCode !== null) return;
  const exit = new Promise((resolve) => child.once("exit", resolve));
  child.stdin!.end();
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await exit;
  clearTimeout(timer);
}

export class Bridge {
  readonly dir = mkdtempSync(join(tmpdir(), "tarnik-pages-"));
  private phone?: ChildProcess;
  private harness?: ChildProcess;
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private delivery: Promise<unknown> = Promise.resolve();
  private page?: Page;
  readonly lines: Line[] = [];
  readonly calls: { cmd: string; args: unknown }[] = [];
  /** Each answered call's time, from its line written to its answer read, in milliseconds. */
  readonly answerMs: { cmd: string; ms: number }[] = [];
  phoneAddress = "";

  /**
   * Starts a simulated phone and the harness; resolves once the harness is ready. The phone is
   * phone-sim's plain one (with these further arguments, when given), or page-phone's (a backup to
   * read) with `reading`.
   */
  async start(reading: boolean | string[] = false) {
    const extra = Array.isArray(reading) ? reading : [];
    reading = reading === true;
    const sim = reading ? process.env.TARNIK_PAGE_PHONE : process.env.TARNIK_PHONE_SIM;
    const harness = process.env.TARNIK_COMMAND_HARNESS;
    if (!sim || !harness) throw new Error("TARNIK_PHONE_SIM, TARNIK_PAGE_PHONE and TARNIK_COMMAND_HARNESS must name the tools");
    this.phone = spawn(sim, reading ? [] : ["--tcp", "0", ...extra], { stdio: ["pipe", "pipe", "inherit"] });
    const address = (await firstLine(this.phone)).split(" ")[0];  // "tcp:127.0.0.1:PORT"
    this.phoneAddress = address.replace(/^tcp:/, "");
    await this.startHarness(harness);
  }

  /** A later run of the program: the harness ends as the program exits, and starts again on the same folders and phone. */
  async restartHarness() {
    await ended(this.harness);
    await this.startHarness(process.env.TARNIK_COMMAND_HARNESS!);
  }

  private async startHarness(harness: string) {
    this.harness = spawn(harness, [
      "--data-dir", join(this.dir, "data"), "--downloads", join(this.dir, "Downloads"), "--usbmuxd", this.phoneAddress,
    ], { stdio: ["pipe", "pipe", "inherit"] });
    const ready = new Promise<void>((resolve, reject) => {
      this.harness!.once("exit", (code) => reject(new Error(`command-harness ended with ${String(code)}`)));
      createInterface({ input: this.harness!.stdout! }).on("line", (text) => {
        const line = JSON.parse(text) as Line;
        this.lines.push(line);
        if (line.event === "ready") resolve();
        this.take(line);
      });
    });
    await ready;
  }

  private take(line: Line) {
    if (typeof line.id === "number" && this.pending.has(line.id)) {
      const call = this.pending.get(line.id)!;
      this.pending.delete(line.id);
      if ("error" in line) call.reject(line.error);
      else call.resolve(line.ok);
    } else if (typeof line.channel === "number" && this.page) {
      const { channel, ...record } = line;
      const page = this.page;
      // One delivery at a time, in the order the harness wrote them.
      this.delivery = this.delivery.then(() =>
        page.evaluate(([id, r]) => (window as any).__tarnikIpcDeliver(id, r), [channel, record] as const).catch(() => {}));
    }
  }

  /** Calls a command on the harness directly, as the shell would for the page. */
  call(cmd: string, args: unknown): Promise<unknown> {
    const id = this.nextId++;
    this.calls.push({ cmd, args });
    const started = performance.now();
    const done = () => this.answerMs.push({ cmd, ms: performance.now() - started });
    return new Promise((resolve, reject) => {
      this.pending.set(id, {
        resolve: (v) => (done(), resolve(v)),
        reject: (e) => (done(), reject(e)),
      });
      this.harness!.stdin!.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  /** Sends one control line to the harness (the folder picker's next answer, window events). */
  control(line: Record<string, unknown>) {
    this.harness!.stdin!.write(`${JSON.stringify(line)}\n`);
  }

  /** Installs the IPC object on the page before any of its scripts. */
  async attach(page: Page) {
    this.page = page;
    await page.exposeBinding("__tarnikIpcForward", async (_source, cmd: string, argsJson: string) => {
      try {
        return { ok: await this.call(cmd, JSON.parse(argsJson)) };
      } catch (error) {
        return { error };
      }
    });
    await page.addInitScript(() => {
      const w = window as any;
      const receivers = new Map<number, (record: unknown) => void>();
      let nextId = 1;
      w.__tarnikIpcDeliver = (id: number, record: unknown) => receivers.get(id)?.(record);
      w.__tarnikIpcChannels = () => [...receivers.keys()];
      w.__tarnikIpc = {
        channelTag: "tarnik-channel",
        async invoke(command: string, args: Record<string, unknown>) {
          const answer = await w.__tarnikIpcForward(command, JSON.stringify(args ?? {}));
          if ("error" in answer) throw answer.error;
          return answer.ok;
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
    });
  }

  /** Ends the harness (its input's end is the exit event) and the phone, and removes the folder. */
  async stop() {
    for (const child of [this.harness, this.phone]) await ended(child);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/**
 * Opens the page on the program and goes from Welcome through a reading of the phone's backup with
 * contact names off, up to its Done note; `reading` is how long the reading may take.
 */
export async function readWithoutContacts(page: Page, reading = 30_000) {
  await page.goto(pageUrl());
  await pageStarted(page);
  const next = () => page.click("#nextBtn");
  await next();
  await next();
  await page.locator("#nextBtn:enabled").waitFor({ timeout: 30_000 });
  await next();
  await page.locator("#spaceCard").waitFor({ timeout: 30_000 });
  await page.click("[data-act=opt][data-key=contacts]");
  await next();
  await page.locator("#doneBox").waitFor({ timeout: reading });
}
