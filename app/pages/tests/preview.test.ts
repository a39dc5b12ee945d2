// The preview engine: what it sends stays within what the program can send, its controls refuse
// what the program could not do, and its timings follow the scenarios.
import { expect, test } from "@playwright/test";
import { openWithClock, pageUrl } from "./support";

// The lists of the engine interface, written out here rather than read from the preview.
const DEVICE_STATES = ["no-service", "waiting", "several", "trust-asked", "connected", "trust-denied", "not-answering"];
const PHASES = ["waitPasscode", "reading", "checkingPassword", "done", "cableOut", "error"];
const CODES = ["wrong-password", "password-needed", "disk-full", "device", "unknown"];
const RUNTIME = ["the session has ended", "a step of the session failed"];
const REJECTIONS: Record<string, string[]> = {
  preflight: ["no iPhone is connected", "the free space could not be measured", ...RUNTIME],
  startReading: ["no iPhone is connected", ...RUNTIME],
  checkPassword: ["the messages are not ready", "opening the copy failed", "the copy could not be opened", ...RUNTIME],
  listConversations: ["the messages are not ready", "listing failed", "the conversations could not be listed", ...RUNTIME],
  exportConversation: [
    "the messages are not ready", "listing failed", "the conversations could not be listed",
    "that conversation is not in the list", "at least one number or address is needed",
    "that number or address is not in this conversation", "a date could not be read",
    "the output folder could not be made", "the files could not be made", "making the files failed", ...RUNTIME,
  ],
  openLink: ["that link is not offered"],
  saveFiles: ["the window has gone", "the messages are not ready", "a file made earlier is no longer there",
    "the files could not be saved there"],
  showInFolder: ["nothing has been made yet"],
  keepCopy: ["the password is too short", "the copy is already kept", "the messages are not ready",
    "the kept copy's password is not known in this run", "keeping the copy failed", "the copy could not be kept",
    "the copy could not be kept, and could not be opened again", ...RUNTIME],
  unkeepCopy: ["the messages are not ready", "keeping the copy failed", "the kept copy's lock could not be removed", ...RUNTIME],
  openKeptCopy: ["there is no kept copy", "this kept copy cannot be opened by this version", "something else is running",
    "opening the kept copy failed", "the kept copy could not be opened", ...RUNTIME],
  removeKeptCopy: ["something else is running", "the kept copy could not be removed", ...RUNTIME],
};
const PROGRESS_KEYS = ["phase", "percent", "receivedBytes", "keptBytes", "etaMinutes", "found", "code", "message", "waitingSince"];
const DEVICE_KEYS = ["state", "count", "model", "ios", "usedGB", "trustedBefore", "trustMadeByApp", "ownerName", "since", "listed"];

const SCENARIOS = [
  "", "password", "wrongpassword", "passwordneeded", "trusted", "lowspace", "cableout", "diskfull", "deviceerror",
  "unknownerror", "earlystop", "windows", "noservice", "linux", "denied", "twophones", "crashed", "crashedstuck", "crashedpart",
  "reloaded", "reloadedstuck", "kept", "keptother", "keptunreadable", "keptnostart", "keptclockahead", "keptsameday",
  "keptsummer", "keptyearend", "slowanswer", "stillwaiting", "latewaiting", "lockedphone", "longread", "manyhandles",
  "samegroups", "longlist", "kept,password", "earlystop,password",
];

// Drives every method of the preview engine once along the normal road and collects all it sends.
async function driveAll(page: import("@playwright/test").Page) {
  return page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
    const seen = {
      deviceStates: [] as string[], deviceKeys: [] as string[], phases: [] as string[], codes: [] as string[],
      progressKeys: [] as string[], stray: [] as string[], stages: [] as string[], cleanItems: [] as string[],
      errors: {} as Record<string, string[]>,
    };
    const noteDevice = (s: any) => {
      seen.deviceStates.push(s.state);
      seen.deviceKeys.push(...Object.keys(s));
    };
    const call = async (method: string, ...args: unknown[]): Promise<any> => {
      try {
        return await (engine as any)[method](...args);
      } catch (e) {
        (seen.errors[method] ??= []).push(String(e));
        return undefined;
      }
    };
    let device = "";
    engine.onDevice((s) => {
      device = s.state;
      noteDevice(s);
    });
    noteDevice(await call("deviceStatus"));
    await call("recoverLeftovers");
    const until = async (ok: () => boolean, ms: number) => {
      for (let t = 0; t < ms && !ok(); t += 5) await sleep(5);
    };
    await until(() => device === "connected", 400);
    const pre = await call("preflight");
    let end: any = null;
    const read = async () => {
      end = null;
      let started = true;
      await call("startReading", { contacts: true, password: pre?.hasBackupPassword ? "pw" : "" }, (p: any) => {
        seen.phases.push(p.phase);
        if (p.code !== undefined) seen.codes.push(p.code);
        seen.progressKeys.push(...Object.keys(p));
        if (p.waitingSince !== undefined && p.phase !== "waitPasscode") seen.stray.push(`waitingSince on ${p.phase}`);
        if (p.code !== undefined && p.phase !== "error") seen.stray.push(`code on ${p.phase}`);
        if (["done", "cableOut", "error"].includes(p.phase)) end = p;
      }).then((v) => {
        started = !seen.errors.startReading?.length;
        return v;
      });
      if (started) await until(() => end !== null, 1500);
    };
    await read();
    if (end?.phase === "cableOut") {
      await until(() => device === "connected", 200);
      await read();
    }
    if (end?.phase === "error" && ["wrong-password", "password-needed"].includes(end.code)) {
      end = null;
      await call("checkPassword", "pw");
      await until(() => end !== null, 200);
    }
    const list = await call("listConversations", { search: "", peopleOnly: false });
    await call("listConversations", { search: "7700 900", peopleOnly: true });
    const items: any[] = list?.items ?? [];
    const person = items.find((c) => !c.isGroup && (c.handles?.length ?? 0) > 1) ?? items.find((c) => !c.isGroup);
    const group = items.find((c) => c.isGroup);
    const onStage = (s: string) => seen.stages.push(s);
    if (person) {
      await call("exportConversation", { id: person.id, handles: [person.handles[0].id] }, onStage);
      await call("exportConversation", { id: person.id, handles: [] }, onStage);
      await call("exportConversation", { id: person.id, handles: ["999"] }, onStage);
    }
    if (group) await call("exportConversation", { id: group.id, from: "2024-01-01", to: "2024-12-31" }, onStage);
    await call("exportConversation", { id: "no such row" }, onStage);
    await call("saveFiles");
    await call("openLink", "app_store");
    await call("openLink", "site");
    await call("keptCopy");
    await call("keepCopy", { password: "short" });
    await call("keepCopy", { password: "long enough password" });
    await call("keepCopy", { password: "long enough password" });
    await call("unkeepCopy");
    await call("openKeptCopy", "lamb-hill gradient");
    await call("keepCopy", { samePassword: true });
    await call("cleanUpPlan");
    await call("cleanUp", { files: true, installer: true, untrust: true, removeCopy: true, theme: true },
      (item: string) => seen.cleanItems.push(item));
    await call("openKeptCopy", "x");
    await call("removeKeptCopy");
    await call("stopReading");
    await call("preflight");
    return seen;
  });
}

// Two halves, one per worker; the pages of a half run side by side.
for (const [half, scenarios] of [SCENARIOS.filter((_, i) => i % 2 === 0), SCENARIOS.filter((_, i) => i % 2 === 1)].entries()) {
  test(`everything the preview sends lies within the engine interface's lists, in every scenario (${String(half + 1)} of 2)`, async ({ browser }) => {
    const context = await browser.newContext();
    await Promise.all(scenarios.map(async (scenario) => {
      const page = await context.newPage();
      await page.goto(pageUrl(`scenario=${scenario}&speed=100`));
      const seen = await driveAll(page);
      const where = `scenario "${scenario}"`;
      const outside = (values: string[], list: string[]) => [...new Set(values)].filter((v) => !list.includes(v));
      expect(outside(seen.deviceStates, DEVICE_STATES), where).toEqual([]);
      expect(outside(seen.deviceKeys, DEVICE_KEYS), where).toEqual([]);
      expect(outside(seen.phases, PHASES), where).toEqual([]);
      expect(outside(seen.codes, CODES), where).toEqual([]);
      expect(outside(seen.progressKeys, PROGRESS_KEYS), where).toEqual([]);
      expect(seen.stray, where).toEqual([]);
      // Stages come in pairs, in their order; clean-up items in the order of removal.
      expect(seen.stages.join(" "), where).toMatch(/^(transcript fingerprints ?)*$/);
      const order = ["files", "copy", "installer", "untrust", "theme"];
      expect(seen.cleanItems, where).toEqual(order.filter((i) => seen.cleanItems.includes(i)));
      for (const [method, texts] of Object.entries(seen.errors)) {
        expect(outside(texts, REJECTIONS[method] ?? []), `${where}: ${method}`).toEqual([]);
      }
      if (!/waiting/.test(scenario)) expect(seen.phases.some((p) => ["done", "error"].includes(p)), where).toBe(true);
      if (scenario === "") {
        expect(seen.phases.at(-1)).toBe("done");
        expect(seen.stages.length).toBeGreaterThan(0);
        expect(seen.cleanItems).toContain("copy");
      }
      // The preview's own record agrees: nothing off the surface.
      expect(await page.evaluate(() => (window as any).__tarnikMock.offSurface), where).toEqual([]);
      await page.close();
    }));
    await context.close();
  });
}

test("fail refuses a text off the method's surface and changes nothing", async ({ page }) => {
  await page.goto(pageUrl("scenario=trusted&speed=100"));
  const result = await page.evaluate(async () => {
    const mock = (window as any).__tarnikMock;
    const rows: [string, string][] = [
      ["preflight", "listing failed"],
      ["quit", "the session has ended"],
      ["keptCopy", "the messages are not ready"],
      ["noSuchMethod", "IPC failure"],
      ["preflight", "No iPhone is connected"],
    ];
    const thrown = rows.map(([m, t]) => {
      try {
        mock.fail(m, t);
        return false;
      } catch {
        return true;
      }
    });
    const accepted = [
      ["preflight", "the session has ended"], ["keptCopy", "IPC failure"], ["preflight", "no iPhone is connected"],
    ].map(([m, t]) => {
      try {
        mock.fail(m, t, 0);
        return true;
      } catch {
        return false;
      }
    });
    const { engine } = await import("./engine.js");
    const kept = await engine.keptCopy().then(() => "answered", (e) => e);
    return { thrown, accepted, kept };
  });
  expect(result).toEqual({ thrown: [true, true, true, true, true], accepted: [true, true, true], kept: "answered" });
});

test("with no scenario: Trust asked at 0.7 s, connected 3 s later; a reading from 0 % to 100 % in 8 s after 1.5 s", async ({ page }) => {
  await openWithClock(page, pageUrl());
  await page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    const w = window as any;
    w.__states = [];
    w.__progress = [];
    engine.onDevice((s) => w.__states.push([performance.now(), s.state]));
  });
  const statesAt = async (ms: number) => {
    await page.clock.runFor(ms);
    return page.evaluate(() => (window as any).__states.map((s: any) => s[1]));
  };
  expect(await statesAt(690)).toEqual([]);
  expect(await statesAt(20)).toEqual(["trust-asked"]);
  expect(await statesAt(2980)).toEqual(["trust-asked"]);
  expect(await statesAt(20)).toEqual(["trust-asked", "connected"]);

  await page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    const w = window as any;
    await engine.startReading({ contacts: true }, (p) => w.__progress.push(p));
  });
  const progress = async (ms: number) => {
    await page.clock.runFor(ms);
    return page.evaluate(() => (window as any).__progress.map((p: any) => `${p.phase} ${String(p.percent)}`));
  };
  expect(await progress(1490)).toEqual(["waitPasscode 0", "waitPasscode 0"]);
  expect((await progress(20)).at(-1)).toBe("reading 0");
  expect((await progress(7900)).at(-1)).not.toMatch(/^done/);
  expect((await progress(200)).at(-1)).toBe("done 100");
  const last = await page.evaluate(() => (window as any).__progress.at(-1));
  expect(last.found.map((f: any) => f.key)).toEqual(["index", "contacts", "messages"]);
  expect(last.keptBytes).toBe(last.found.reduce((s: number, f: any) => s + f.bytes, 0));
  const list = await page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    const l = await engine.listConversations({});
    return { shown: l.items.length, total: l.total };
  });
  expect(list).toEqual({ shown: 8, total: 137 });
});

test("speed=10 makes the whole reading take under a second", async ({ page }) => {
  await openWithClock(page, pageUrl("scenario=trusted&speed=10"));
  await page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    engine.onDevice(() => {});
  });
  await page.clock.runFor(100);
  await page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    const w = window as any;
    w.__phases = [];
    await engine.startReading({}, (p) => w.__phases.push(p.phase));
  });
  await page.clock.runFor(999);
  expect(await page.evaluate(() => (window as any).__phases.at(-1))).toBe("done");
});

test("the kept copy opens with its password only; a held answer comes after a later one", async ({ page }) => {
  await page.goto(pageUrl("scenario=kept&speed=100"));
  const result = await page.evaluate(async () => {
    const { engine } = await import("./engine.js");
    const mock = (window as any).__tarnikMock;
    const wrong = await engine.openKeptCopy("lamb-hill-gradient");
    const right = await engine.openKeptCopy("lamb-hill gradient");
    const order: string[] = [];
    mock.hold("keptCopy");
    const first = engine.keptCopy().then(() => order.push("first"));
    const second = engine.keptCopy().then(() => order.push("second"));
    await second;
    mock.release("keptCopy");
    await first;
    return { wrong, right, order, log: mock.log.filter((l: any) => l.method === "openKeptCopy").map((l: any) => l.args[0]) };
  });
  expect(result).toEqual({ wrong: false, right: true, order: ["second", "first"], log: ["(given)", "(given)"] });
});
