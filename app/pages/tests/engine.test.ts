// The engine over the program's commands, against a scripted stand-in for the shell's IPC object:
// channels put back in order, the one device watch, and the arguments as the commands read them.
import { expect, test } from "@playwright/test";
import { installFakeIpc, ipcCalls, pageStarted, pageUrl } from "./support";

test.beforeEach(async ({ page }) => {
  await installFakeIpc(page);
  await page.goto(pageUrl());
  await pageStarted(page);
});

type Step = { index: number; message?: string; end?: boolean };

// Each row: the records in the order they arrive, what the handler sees, and whether the channel is
// still registered afterwards.
const arrivals: { name: string; records: Step[]; handed: string[]; open: boolean }[] = [
  {
    name: "2, 0, 1 are handed on as 0, 1, 2",
    records: [{ index: 2, message: "c" }, { index: 0, message: "a" }, { index: 1, message: "b" }],
    handed: ["a", "b", "c"],
    open: true,
  },
  {
    name: "an end marker before the last message waits for it",
    records: [{ index: 0, message: "a" }, { index: 1, message: "b" }, { index: 3, end: true }],
    handed: ["a", "b"],
    open: true,
  },
  {
    name: "the last message after an early end marker is handed on, then the channel closes",
    records: [{ index: 0, message: "a" }, { index: 1, message: "b" }, { index: 3, end: true }, { index: 2, message: "c" }],
    handed: ["a", "b", "c"],
    open: false,
  },
  {
    name: "an end at next closes at once and a late record is not handed on",
    records: [{ index: 0, message: "a" }, { index: 1, end: true }, { index: 1, message: "late" }],
    handed: ["a"],
    open: false,
  },
  {
    name: "a handler that throws stops nothing",
    records: [{ index: 0, message: "throw" }, { index: 1, message: "b" }, { index: 2, end: true }],
    handed: ["throw", "b"],
    open: false,
  },
];

test("channels hand messages on strictly by index", async ({ page }) => {
  for (const row of arrivals) {
    const result = await page.evaluate(async (records) => {
      const { engine } = await import("./engine.js");
      const handed: string[] = [];
      await engine.startReading({}, (p: any) => {
        handed.push(p);
        if (p === "throw") throw new Error("a handler failed");
      });
      const w = window as any;
      const id = Number(String(w.__ipcCalls.at(-1).args.onProgress).split(":")[1]);
      for (const r of records) {
        w.__ipcDeliver(id, r.end ? { end: true, index: r.index } : { index: r.index, message: r.message });
      }
      return { handed, open: w.__ipcReceivers.has(id) };
    }, row.records);
    expect(result, row.name).toEqual({ handed: row.handed, open: row.open });
  }
});

test("one watch_device per page for any number of onDevice, and a new one after it rejected", async ({ page }) => {
  const seen = await page.evaluate(async () => {
    const w = window as any;
    const { engine } = await import("./engine.js");
    const first: string[] = [];
    const a: string[] = [];
    const b: string[] = [];
    w.__ipcAnswers.watch_device = { error: "a step of the session failed" };
    engine.onDevice((s) => first.push(s.state));
    await new Promise((r) => setTimeout(r, 10));
    const afterReject = w.__ipcCalls.filter((c: any) => c.command === "watch_device").length;
    w.__ipcAnswers.watch_device = { ok: null };
    const offA = engine.onDevice((s) => a.push(s.state));
    engine.onDevice((s) => b.push(s.state));
    await new Promise((r) => setTimeout(r, 10));
    const watches = w.__ipcCalls.filter((c: any) => c.command === "watch_device");
    const id = Number(String(watches.at(-1).args.onChange).split(":")[1]);
    w.__ipcDeliver(id, { index: 0, message: { state: "trust-asked" } });
    offA();
    w.__ipcDeliver(id, { index: 1, message: { state: "connected" } });
    engine.onDevice(() => {});
    return { afterReject, calls: w.__ipcCalls.filter((c: any) => c.command === "watch_device").length, first, a, b };
  });
  // The listener added before the rejection stays; a removed one misses what follows.
  expect(seen).toEqual({
    afterReject: 1, calls: 2, first: ["trust-asked", "connected"], a: ["trust-asked"], b: ["trust-asked", "connected"],
  });
});

test("arguments are shaped as the commands read them", async ({ page }) => {
  await page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    const w = window as any;
    w.__ipcCalls.length = 0;
    const calls: Promise<unknown>[] = [
      engine.startReading(undefined as any),
      engine.startReading({ contacts: 1 as any, password: "pw" }),
      engine.listConversations(),
      engine.exportConversation({ id: "4" }),
      engine.exportConversation({ id: "1,2", from: "", to: "2026-01-31", myName: "Me", handles: [] }),
      engine.exportConversation({ id: "1,2", from: "2020-01-01", handles: [1, "2"] }),
      engine.exportConversation({ id: "9", myName: "\u00e9".repeat(1001), theirName: `${"a".repeat(999)}\u{1F600}\u{1F600}` }),
      engine.exportConversation({
        id: "9", myName: `\t\u0085 \n${"b".repeat(1000)}\u3000`, theirName: ` ${"c".repeat(998)}\t\u0001d`,
      }),
      engine.openLink(),
      engine.keepCopy(),
      engine.cleanUp({ files: true } as any),
      engine.checkPassword(undefined as any),
      engine.openKeptCopy("a \"quoted\" <pw>"),
      engine.quit(),
    ];
    await Promise.allSettled(calls);
  });
  const calls = (await ipcCalls(page)).map(({ command, args }) => {
    const wire = { ...args };
    for (const k of ["onProgress", "onStage", "onItem"]) {
      if (k in wire) {
        expect(String(wire[k])).toMatch(/^tarnik-channel:\d+$/);
        wire[k] = "channel";
      }
    }
    return { command, args: wire };
  });
  expect(calls).toEqual([
    { command: "start_reading", args: { opts: { contacts: false, password: "" }, onProgress: "channel" } },
    { command: "start_reading", args: { opts: { contacts: true, password: "pw" }, onProgress: "channel" } },
    { command: "list_conversations", args: { search: "", peopleOnly: false } },
    {
      command: "export_conversation",
      args: {
        request: { id: "4", from: null, to: null, myName: "", theirName: "", timeZone: "", handles: null },
        onStage: "channel",
      },
    },
    {
      command: "export_conversation",
      args: {
        request: { id: "1,2", from: null, to: "2026-01-31", myName: "Me", theirName: "", timeZone: "", handles: [] },
        onStage: "channel",
      },
    },
    {
      command: "export_conversation",
      args: {
        request: { id: "1,2", from: "2020-01-01", to: null, myName: "", theirName: "", timeZone: "", handles: ["1", "2"] },
        onStage: "channel",
      },
    },
    {
      // Names are cut to the 1,000 characters the program takes.
      command: "export_conversation",
      args: {
        request: {
          id: "9", from: null, to: null, myName: "\u00e9".repeat(1000), theirName: `${"a".repeat(999)}\u{1F600}`,
          timeZone: "", handles: null,
        },
        onStage: "channel",
      },
    },
    {
      // Counted as the program stores them: white space off both ends first, none inside.
      command: "export_conversation",
      args: {
        request: {
          id: "9", from: null, to: null, myName: "b".repeat(1000), theirName: `${"c".repeat(998)}\t\u0001`,
          timeZone: "", handles: null,
        },
        onStage: "channel",
      },
    },
    { command: "open_link", args: { name: "" } },
    { command: "keep_copy", args: { request: { password: "", samePassword: false } } },
    {
      command: "clean_up",
      args: { what: { files: true, installer: false, untrust: false, removeCopy: false, theme: false }, onItem: "channel" },
    },
    { command: "check_password", args: { password: "" } },
    { command: "open_kept_copy", args: { password: "a \"quoted\" <pw>" } },
    { command: "quit", args: {} },
  ]);
});

test("a rejection reaches the caller as the program's sentence, unchanged", async ({ page }) => {
  const text = await page.evaluate(async () => {
    (window as any).__ipcAnswers.save_files = { error: "a file made earlier is no longer there" };
    const { engine } = await import("./engine.js");
    return engine.saveFiles().then(() => "resolved", (e) => e);
  });
  expect(text).toBe("a file made earlier is no longer there");
});
