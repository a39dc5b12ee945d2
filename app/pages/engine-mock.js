// The preview engine: the same methods as the engine over the program's commands, with synthetic
// data, for the page opened in a plain browser. It touches no device, disk or network, and sends
// back nothing the program itself cannot send: every value leaves through a surface list below.
// Scenarios come from the address (`scenario`, `speed`); `__tarnikMock` on `window` drives faults,
// the cable and the timing from a script.
import { BROWSER_THEME_KEY } from "./shell.js";

/** @typedef {import("./engine.js").Engine} Engine */
/** @typedef {import("./engine.js").DeviceState} DeviceState */
/** @typedef {import("./engine.js").ReadProgress} ReadProgress */
/** @typedef {import("./engine.js").Conversation} Conversation */
/** @typedef {import("./engine.js").HandleRow} HandleRow */
/** @typedef {import("./engine.js").KeptCopy} KeptCopy */

const NOT_CONNECTED = "no iPhone is connected";
const NOT_READY = "the messages are not ready";
const SYSTEM = "(the system: ";

/** Everything the program can send back, kind by kind. */
export const SURFACE = Object.freeze({
  deviceStates: ["no-service", "waiting", "several", "trust-asked", "connected", "trust-denied", "not-answering"],
  phases: ["waitPasscode", "reading", "checkingPassword", "done", "cableOut", "error"],
  codes: ["wrong-password", "password-needed", "disk-full", "device", "unknown"],
  stages: ["transcript", "fingerprints"],
  cleanItems: ["files", "copy", "installer", "untrust", "theme"],
  /** @type {Record<string, string[]>} */
  errors: {
    recoverLeftovers: [],
    deviceStatus: [],
    openAppleDevicesStore: [SYSTEM + "neither the Store nor the browser opened)"],
    preflight: [NOT_CONNECTED, "the free space could not be measured"],
    startReading: [NOT_CONNECTED],
    checkPassword: [NOT_READY, "opening the copy failed", "the copy could not be opened"],
    stopReading: [],
    listConversations: [NOT_READY, "listing failed", "the conversations could not be listed"],
    exportConversation: [
      NOT_READY, "listing failed", "the conversations could not be listed",
      "that conversation is not in the list", "at least one number or address is needed",
      "that number or address is not in this conversation", "a date could not be read",
      "the output folder could not be made", "the files could not be made", "making the files failed",
    ],
    openTarnik: [SYSTEM + "no browser opened the address)"],
    openLink: ["that link is not offered", SYSTEM + "no browser opened the address)"],
    saveFiles: [
      "the window has gone", NOT_READY, "a file made earlier is no longer there",
      "the files could not be saved there", SYSTEM + "the folder picker failed)",
    ],
    showInFolder: ["nothing has been made yet", SYSTEM + "the file manager did not start)"],
    cleanUpPlan: [],
    cleanUp: [],
    keptCopy: [],
    keepCopy: [
      "the password is too short", "the copy is already kept", NOT_READY,
      "the kept copy's password is not known in this run", "keeping the copy failed",
      "the copy could not be kept", "the copy could not be kept, and could not be opened again",
    ],
    unkeepCopy: [NOT_READY, "keeping the copy failed", "the kept copy's lock could not be removed"],
    openKeptCopy: [
      "there is no kept copy", "this kept copy cannot be opened by this version", "something else is running",
      "opening the kept copy failed", "the kept copy could not be opened",
    ],
    removeKeptCopy: ["something else is running", "the kept copy could not be removed"],
    quit: [],
  },
  runtimeErrors: ["the session has ended", "a step of the session failed"],
  runtimeMethods: [
    "preflight", "startReading", "checkPassword", "listConversations", "exportConversation",
    "keepCopy", "unkeepCopy", "openKeptCopy", "removeKeptCopy",
  ],
  systemPrefix: SYSTEM,
});

const IPC_FAILURE = "IPC failure";
const GB = 1e9;
const MB = 1e6;

/** @param {number} ms */
const iso = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
/** @param {string} text */
const msOf = (text) => Date.parse(text);

/**
 * The scenarios and speed of an address's query.
 * @param {string} search
 */
export function readQuery(search) {
  const q = new URLSearchParams(search);
  const scenarios = (q.get("scenario") ?? "")
    .split(",")
    .map((s) => s.trim().toLowerCase())
    .filter((s) => s !== "");
  const raw = q.get("speed");
  let speed = raw === null || raw.trim() === "" ? NaN : Number(raw);
  if (!Number.isFinite(speed)) speed = 1;
  speed = Math.min(100, Math.max(0.1, speed));
  return { scenarios, speed };
}

/**
 * @typedef {{ name: string | null, handle: string }} Person
 * @typedef {{ total: number, fromMe: number, fromThem: number, edited: number, unsent: number,
 *   attachments: number, recentlyDeleted: number }} Counts
 * @typedef {{ id: string, handle: string, services: string[], counts: Counts, first: string,
 *   last: string }} Chat
 * @typedef {{ kind: "person", name: string | null, inContacts: boolean, bulk: boolean, chats: Chat[] }
 *   | { kind: "group", id: string, name: string | null, people: Person[], counts: Counts,
 *   first: string, last: string }} Entry
 */

/**
 * @param {number} total
 * @param {number} [deleted]
 * @returns {Counts}
 */
function counts(total, deleted = 0) {
  const fromMe = Math.round(total * 0.46);
  return {
    total, fromMe, fromThem: total - fromMe, edited: Math.round(total * 0.004),
    unsent: Math.round(total * 0.001), attachments: Math.round(total * 0.03), recentlyDeleted: deleted,
  };
}

/**
 * @param {string} id
 * @param {string} handle
 * @param {string[]} services
 * @param {number} total
 * @param {string} first
 * @param {string} last
 * @param {number} [deleted]
 * @returns {Chat}
 */
const chat = (id, handle, services, total, first, last, deleted = 0) =>
  ({ id, handle, services, counts: counts(total, deleted), first, last });

/**
 * The synthetic conversations, most messages first.
 * @param {Set<string>} sc
 * @returns {Entry[]}
 */
function buildData(sc) {
  /** @type {Entry[]} */
  const list = [];
  if (sc.has("manyhandles")) {
    const chats = [];
    for (let i = 0; i < 7; i++) {
      const handle = i < 4 ? `+44 7700 9001${String(40 + i)}` : `rowan.${i}@example.org`;
      chats.push(chat(String(200 + i), handle, i < 4 ? ["iMessage", "SMS"] : ["iMessage"], 9000 - i * 1100,
        "2019-03-02T09:14:00Z", `2026-10-${String(10 + i)}T18:00:00Z`));
    }
    list.push({ kind: "person", name: "Rowan Hale", inContacts: true, bulk: false, chats });
  }
  list.push(
    {
      kind: "person", name: "Jamie Carter", inContacts: true, bulk: false,
      chats: [
        chat("1", "+44 7700 900123", ["iMessage", "SMS"], 11904, "2019-04-11T07:32:10Z", "2026-11-17T22:05:41Z", 3),
        chat("2", "jamie.carter@example.com", ["iMessage"], 2382, "2020-01-06T12:00:03Z", "2026-09-30T08:15:00Z"),
      ],
    },
    {
      kind: "group", id: "3", name: "Book club", counts: counts(6120), first: "2021-02-14T19:00:00Z",
      last: "2026-11-12T20:41:09Z",
      people: [
        { name: "Jamie Carter", handle: "+44 7700 900123" }, { name: "Priya Shah", handle: "+44 7700 900234" },
        { name: "Tom Ellis", handle: "tom.ellis@example.net" }, { name: "Nina Ford", handle: "+44 7700 900345" },
      ],
    },
    {
      kind: "person", name: "Priya Shah", inContacts: true, bulk: false,
      chats: [chat("4", "+44 7700 900234", ["iMessage"], 2874, "2019-08-20T10:11:12Z", "2026-11-02T16:20:00Z")],
    },
    {
      kind: "person", name: "Tom Ellis", inContacts: true, bulk: false,
      chats: [chat("5", "tom.ellis@example.net", ["iMessage"], 1210, "2022-05-01T08:00:00Z", "2026-07-19T21:13:00Z")],
    },
    {
      kind: "group", id: "6", name: null, counts: counts(846), first: "2023-06-03T11:45:00Z",
      last: "2026-08-28T13:02:00Z",
      people: [
        { name: "Priya Shah", handle: "+44 7700 900234" }, { name: "Nina Ford", handle: "+44 7700 900345" },
        { name: "Tom Ellis", handle: "tom.ellis@example.net" }, { name: null, handle: "+44 7700 900567" },
      ],
    },
    {
      kind: "person", name: null, inContacts: false, bulk: true,
      chats: [chat("7", "ParcelPost", ["SMS"], 212, "2020-10-02T09:00:00Z", "2026-11-15T07:45:00Z")],
    },
    {
      kind: "person", name: null, inContacts: false, bulk: true,
      chats: [chat("8", "61234", ["SMS"], 96, "2021-01-20T06:30:00Z", "2026-10-01T06:30:00Z")],
    },
    {
      kind: "person", name: null, inContacts: false, bulk: false,
      chats: [chat("9", "+44 7700 900456", ["SMS", "RCS"], 41, "2025-12-24T15:00:00Z", "2026-03-08T10:10:00Z")],
    },
  );
  if (sc.has("samegroups")) {
    const unnamed = /** @type {Extract<Entry, {kind: "group"}>} */ (list.find((e) => e.kind === "group" && !e.name));
    list.push({
      kind: "group", id: "10", name: null, counts: counts(1), first: "2017-05-09T12:00:00Z",
      last: "2017-05-09T12:00:00Z", people: unnamed.people.map((p) => ({ ...p })),
    });
  }
  if (sc.has("longlist")) {
    // A long list: people and numbers, some with names long enough to take two lines.
    for (let i = 0; i < LONG_LIST; i++) {
      const n = String(i + 1).padStart(4, "0");
      const named = i % 3 !== 0;
      const name = !named ? null : i % 7 === 1
        ? `Person ${n} Alexandra Catherine Montgomery-Fitzwilliam of the Northern Isles and the Western Approaches, called Sandy by everyone who knows her well`
        : `Person ${n}`;
      const chats = [chat(String(1000 + i), `+44 7700 8${n}`, ["SMS"], 40 - Math.floor(i / 60), "2024-03-01T10:00:00Z",
        "2026-03-01T10:00:00Z")];
      if (i % 3 === 2) chats.push(chat(String(5000 + i), `person.${n}@example.org`, ["iMessage"], 1, "2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z"));
      list.push({ kind: "person", name, inContacts: named, bulk: false, chats });
    }
  }
  if (sc.has("manyhandles")) {
    for (let i = 0; i < 24; i++) {
      list.push({
        kind: "person", name: `Contact ${String(i + 1)}`, inContacts: true, bulk: false,
        chats: [chat(String(300 + i), `+44 7700 90${String(6000 + i)}`, ["SMS"], 30 - i, "2024-02-01T10:00:00Z",
          "2026-02-01T10:00:00Z")],
      });
    }
  }
  return list;
}

/** The conversations added by the scenario `longlist`. */
const LONG_LIST = 2000;

/** @param {string} name */
const shortName = (name) => name.split(" ")[0];

/**
 * An unnamed group's title from its people: the first two short names, and how many others.
 * @param {Person[]} people
 */
function groupTitle(people) {
  const two = people.slice(0, 2).map((p) => (p.name ? shortName(p.name) : p.handle)).join(", ");
  return people.length > 2 ? `${two} and ${String(people.length - 2)} others` : two;
}

/**
 * Whether a handle matches a search (already trimmed and lower-cased).
 * @param {string} handle
 * @param {string} search
 */
function handleMatches(handle, search) {
  if (handle.toLowerCase().includes(search)) return true;
  const digits = search.replace(/\D/g, "");
  const nonSpace = search.replace(/\s/g, "").length;
  if (digits.length < 4 || digits.length * 2 < nonSpace) return false;
  const wanted = digits.replace(/^0+/, "");
  return wanted !== "" && handle.replace(/\D/g, "").includes(wanted);
}

/**
 * Whether `text` would name the user-facing title of something (lower case contains).
 * @param {string | null | undefined} text
 * @param {string} search
 */
const has = (text, search) => !!text && text.toLowerCase().includes(search);

/**
 * Makes the preview engine.
 * @param {{ search?: string }} [options]
 * @returns {Engine}
 */
export function createMockEngine(options = {}) {
  const w = /** @type {Record<string, any>} */ (/** @type {unknown} */ (globalThis));
  const { scenarios, speed } = readQuery(options.search ?? (typeof location === "undefined" ? "" : location.search));
  const sc = new Set(scenarios);
  /** @param {number} ms */
  const d = (ms) => Math.round(ms / speed);
  const WIN = sc.has("windows") || sc.has("noservice") ||
    (typeof navigator !== "undefined" && /windows/i.test(navigator.userAgent));
  /** @type {import("./engine.js").Platform} */
  const plat = WIN ? "windows" : sc.has("linux") ? "linux" : "mac";

  // ---- record of what is sent and what is called
  /** @type {Record<string, unknown[]>} */
  const sent = { deviceStates: [], phases: [], codes: [], stages: [], cleanItems: [] };
  /** @type {{ kind: string, value: unknown }[]} */
  const offSurface = [];
  /**
   * @param {"deviceStates" | "phases" | "codes" | "stages" | "cleanItems"} kind
   * @param {unknown} value
   */
  const record = (kind, value) => {
    sent[kind].push(value);
    if (!/** @type {readonly unknown[]} */ (SURFACE[kind]).includes(value)) offSurface.push({ kind, value });
  };
  /** @type {{ method: string, args: unknown[] }[]} */
  const log = [];

  // ---- faults
  /** @typedef {{ mode: "reject" | "stall" | "hold", error?: string }} Fault */
  /** @type {Map<string, Fault[]>} */
  const faults = new Map();
  /** @type {Map<string, (() => void)[]>} */
  const releases = new Map();
  /**
   * @param {string} method
   * @param {Fault} fault
   */
  const addFault = (method, fault) => {
    const list = faults.get(method) ?? [];
    list.push(fault);
    faults.set(method, list);
  };
  /** @param {string} method */
  const waitRelease = (method) =>
    new Promise((resolve) => {
      const list = releases.get(method) ?? [];
      list.push(() => resolve(undefined));
      releases.set(method, list);
    });
  /**
   * The texts `method` may reject with.
   * @param {string} method
   */
  const allowedErrors = (method) => {
    const own = SURFACE.errors[method];
    if (!own) return null;
    return [...own, IPC_FAILURE, ...(SURFACE.runtimeMethods.includes(method) ? SURFACE.runtimeErrors : [])];
  };

  // ---- the phone
  const trustedBefore = sc.has("trusted");
  /** @type {DeviceState} */
  let device = { state: sc.has("noservice") ? "no-service" : "waiting" };
  /** @type {Set<(s: DeviceState) => void>} */
  const listeners = new Set();
  /** @type {Set<ReturnType<typeof setTimeout>>} */
  const deviceTimers = new Set();
  let sequenceStarted = false;
  let stopped = false;
  // As the program's watch: until a phone has been connected it knows no phone's facts.
  let phoneSeen = false;
  /** @type {Set<string>} */
  const usedOnce = new Set();
  /** @param {string} name */
  const once = (name) => {
    if (!sc.has(name) || usedOnce.has(name)) return false;
    usedOnce.add(name);
    return true;
  };
  /**
   * @param {() => void} fn
   * @param {number} ms
   */
  const later = (fn, ms) => {
    const t = setTimeout(() => {
      deviceTimers.delete(t);
      if (!stopped) fn();
    }, d(ms));
    deviceTimers.add(t);
  };
  /** @returns {DeviceState} */
  const connectedState = () => ({
    state: "connected", model: "iPhone", ios: "26.1", usedGB: 98, trustedBefore, trustMadeByApp: trustByApp(), ownerName: "Sam",
  });

  /** @param {DeviceState} next */
  const setDevice = (next) => {
    const wasConnected = device.state === "connected";
    device = next;
    if (next.state === "connected") phoneSeen = true;
    record("deviceStates", next.state);
    for (const cb of [...listeners]) {
      try {
        cb({ ...next });
      } catch (error) {
        console.error(error);
      }
    }
    if (wasConnected && next.state !== "connected" && reading && !reading.ended) {
      const r = reading;
      r.unpluggedAt = Date.now();
      if (!r.noticeScheduled) {
        r.noticeScheduled = true;
        setTimeout(() => cableOut(r, true), d(300));
      }
    }
  };

  const plugInSequence = () => {
    // No phone is ever plugged in, unless a script plugs one.
    if (sc.has("nophone")) return;
    if (once("twophones")) {
      later(() => setDevice({ state: "several", count: 2 }), 500);
      later(plugInSequence, 3000);
      return;
    }
    if (sc.has("stillwaiting") || sc.has("latewaiting")) {
      const ago = sc.has("latewaiting") ? 598000 : 298000;
      later(() => setDevice({ state: "not-answering", since: Date.now() - ago }), 300);
      return;
    }
    if (once("lockedphone")) {
      later(() => setDevice({ state: "waiting", listed: true }), 300);
      later(plugInSequence, 8300);
      return;
    }
    if (sc.has("slowanswer")) {
      later(() => setDevice({ state: "not-answering", since: Date.now() - 2000 }), 700);
      if (trustedBefore) later(() => setDevice(connectedState()), 6700);
      else {
        later(() => setDevice({ state: "trust-asked" }), 6700);
        later(() => setDevice(connectedState()), 9700);
      }
      return;
    }
    if (trustedBefore) {
      later(() => setDevice(connectedState()), 700);
      return;
    }
    later(() => setDevice({ state: "trust-asked" }), 700);
    if (once("denied")) {
      later(() => setDevice({ state: "trust-denied" }), 2200);
      later(plugInSequence, 4700);
    } else {
      later(() => setDevice(connectedState()), 3700);
    }
  };
  const startSequence = () => {
    if (sequenceStarted) return;
    sequenceStarted = true;
    if (device.state === "no-service") {
      later(() => {
        setDevice({ state: "waiting" });
        plugInSequence();
      }, 3000);
    } else plugInSequence();
  };

  // ---- the reading and the copy
  const hasPassword = sc.has("password") || sc.has("wrongpassword");
  /**
   * @typedef {{ contacts: boolean, handler?: (p: ReadProgress) => void, pct: number,
   *   phase: string, ended: boolean, timers: Set<ReturnType<typeof setTimeout>>,
   *   tick?: ReturnType<typeof setInterval>, unpluggedAt?: number, noticeScheduled?: boolean,
   *   awaitingPassword: boolean, noStart: boolean }} Reading
   * @typedef {{ kept: boolean, earlier: boolean, contacts: boolean, readAt: string,
   *   readStarted?: string, readingSeconds: number, trustByApp: boolean, phone: string }} Copy
   * @typedef {{ password: string, keptOn: string, readable: boolean, copy: Copy }} Kept
   */
  /** @type {Reading | null} */
  let reading = null;
  /** @type {Copy | null} */
  let open = null;
  let openedFromReading = false;
  /** @type {Kept | null} */
  let kept = null;
  let unlocked = false;
  let opening = false;
  let lowSpaceNext = sc.has("lowspace");
  let wrongChecks = 0;
  /** @type {string | null} */
  let saveAnswerValue = null;
  /** @type {string[]} */
  let lastFiles = [];
  let exportsMade = 0;
  let cleanedUp = false;
  /** @type {string[]} */
  const removed = [];
  /** @type {Set<string>} */
  let cleanLeaves = new Set();
  let trustNoted = !trustedBefore;
  /**
   * The phone's trust is this program's: made in this run, or by the reading of the copy open, or of
   * the kept copy whose password is known in this run, on this phone.
   */
  const trustByApp = () => !trustedBefore ||
    [open, kept && unlocked ? kept.copy : null].some((c) => !!c && c.trustByApp && c.phone === "this");
  /** Says the phone's state again once whose trust it is has changed, as the program's watch does. */
  const noteTrust = () => {
    if (device.state === "connected" && device.trustMadeByApp !== trustByApp()) setDevice(connectedState());
  };
  let lastContacts = true;

  if (sc.has("kept") || sc.has("keptother") || sc.has("keptunreadable") || sc.has("keptnostart") ||
      sc.has("keptclockahead") || sc.has("keptsameday") || sc.has("keptsummer") || sc.has("keptyearend")) {
    let readStarted = /** @type {string | undefined} */ ("2026-11-20T22:58:00Z");
    let readAt = "2026-11-21T04:52:00Z";
    let keptOn = "2026-11-21T05:01:00Z";
    if (sc.has("keptnostart")) readStarted = undefined;
    if (sc.has("keptclockahead")) readStarted = "2026-11-21T04:55:00Z";
    if (sc.has("keptsameday")) readStarted = "2026-11-21T02:10:00Z";
    if (sc.has("keptsummer")) {
      readStarted = "2026-07-14T22:30:00Z";
      readAt = "2026-07-14T23:40:00Z";
      keptOn = "2026-07-14T23:49:00Z";
    }
    if (sc.has("keptyearend")) {
      readStarted = "2025-12-31T22:58:00Z";
      readAt = "2026-01-01T04:52:00Z";
      keptOn = "2026-01-01T05:01:00Z";
    }
    kept = {
      password: "lamb-hill gradient", keptOn, readable: !sc.has("keptunreadable"),
      copy: {
        kept: true, earlier: true, contacts: true, readAt, readingSeconds: 21240, trustByApp: true,
        phone: sc.has("keptother") ? "other" : "this",
        ...(readStarted ? { readStarted } : {}),
      },
    };
  }

  /** @param {boolean} contacts */
  const keepItems = (contacts) => {
    const late = hasPassword || sc.has("earlystop");
    const items = [
      { key: "index", label: "The backup's own index files", bytes: 480 * MB, at: late ? 99 : 2 },
      { key: "contacts", label: "Contacts, for names", bytes: 6 * MB, at: 14, option: "contacts" },
      { key: "messages", label: "Messages: iMessage, SMS and RCS", bytes: 369 * MB, at: 63 },
    ];
    return items.filter((i) => contacts || !i.option);
  };

  /**
   * @param {Reading} r
   * @param {Partial<ReadProgress> & { phase: ReadProgress["phase"] }} p
   */
  const send = (r, p) => {
    if (r !== reading) return;
    record("phases", p.phase);
    if (p.code !== undefined) record("codes", p.code);
    /** @type {ReadProgress} */
    const message = {
      percent: 0, receivedBytes: 0, keptBytes: 0, etaMinutes: 0, found: [], ...p,
    };
    r.phase = p.phase;
    if (r.handler) {
      try {
        r.handler(message);
      } catch (error) {
        console.error(error);
      }
    }
  };
  /**
   * @param {Reading} r
   * @param {ReadProgress["phase"]} phase
   */
  const snapshot = (r, phase) => {
    const p = Math.min(100, r.pct);
    const found = keepItems(r.contacts).filter((i) => i.at <= p).map(({ key, label, bytes }) => ({ key, label, bytes }));
    const eta = Math.max(1, Math.ceil((sc.has("longread") ? 475 : 45) * (1 - p / 100)));
    send(r, {
      phase, percent: p, receivedBytes: Math.round((61.3 * GB * p) / 100),
      keptBytes: found.reduce((s, i) => s + i.bytes, 0), etaMinutes: eta, found,
    });
  };
  /** @param {Reading} r */
  const stopTimers = (r) => {
    if (r.tick !== undefined) clearInterval(r.tick);
    for (const t of r.timers) clearTimeout(t);
    r.timers.clear();
  };
  /**
   * @param {Reading} r
   * @param {() => void} fn
   * @param {number} ms
   */
  const readLater = (r, fn, ms) => {
    const t = setTimeout(() => {
      r.timers.delete(t);
      if (r === reading && !stopped) fn();
    }, d(ms));
    r.timers.add(t);
  };
  const clearReading = () => {
    if (reading) {
      stopTimers(reading);
      reading.ended = true;
    }
    reading = null;
  };
  /**
   * @param {Reading} r
   * @param {ReadProgress["code"]} code
   * @param {string} [message]
   */
  const fail = (r, code, message) => {
    stopTimers(r);
    send(r, { phase: "error", code, percent: Math.min(100, r.pct), ...(message ? { message } : {}) });
    if (code === "wrong-password" || code === "password-needed") r.awaitingPassword = true;
    else {
      r.ended = true;
      reading = null;
    }
  };
  /**
   * The cable came out while `r` ran.
   * @param {Reading} r
   * @param {boolean} changedFirst
   */
  const cableOut = (r, changedFirst) => {
    if (r !== reading || r.ended) return;
    stopTimers(r);
    send(r, { phase: "cableOut" });
    r.ended = true;
    reading = null;
    // The phone came back before the reading noticed: both changes are said again.
    if (changedFirst && device.state === "connected") {
      setDevice({ state: "waiting" });
      setDevice(connectedState());
    }
  };
  /** @param {Reading} r */
  const openCopy = (r) => {
    const now = Date.now();
    open = {
      kept: false, earlier: false, contacts: r.contacts, readAt: iso(now), readingSeconds: 2700,
      trustByApp: !trustedBefore, phone: "this",
      ...(r.noStart ? {} : { readStarted: iso(now - 2700000) }),
    };
    openedFromReading = true;
    lastContacts = r.contacts;
  };
  /** @param {Reading} r */
  const done = (r) => {
    stopTimers(r);
    openCopy(r);
    const found = keepItems(r.contacts).filter((i) => i.at <= r.pct).map(({ key, label, bytes }) => ({ key, label, bytes }));
    send(r, {
      phase: "done", percent: Math.min(100, r.pct), receivedBytes: Math.round((61.3 * GB * Math.min(100, r.pct)) / 100),
      keptBytes: found.reduce((s, i) => s + i.bytes, 0), etaMinutes: 0, found,
    });
    r.ended = true;
    r.awaitingPassword = false;
  };
  let passwordNeededDue = sc.has("passwordneeded");
  let wrongPasswordDue = sc.has("wrongpassword");
  /** @param {Reading} r */
  const finish = (r) => {
    stopTimers(r);
    if (hasPassword || passwordNeededDue) {
      if (hasPassword) {
        const found = keepItems(r.contacts).filter((i) => i.at <= r.pct).map(({ key, label, bytes }) => ({ key, label, bytes }));
        send(r, {
          phase: "checkingPassword", percent: Math.min(100, r.pct),
          receivedBytes: Math.round((61.3 * GB * Math.min(100, r.pct)) / 100),
          keptBytes: found.reduce((s, i) => s + i.bytes, 0), etaMinutes: 0, found,
        });
      }
      readLater(r, () => {
        if (passwordNeededDue) {
          passwordNeededDue = false;
          fail(r, "password-needed");
        } else if (wrongPasswordDue) {
          wrongPasswordDue = false;
          fail(r, "wrong-password");
        } else done(r);
      }, 1200);
      return;
    }
    done(r);
  };
  /** @param {Reading} r */
  const tick = (r) => {
    if (r !== reading || r.ended) return;
    r.pct = Math.round((r.pct + 1.25) * 100) / 100;
    if (sc.has("cableout") && r.pct >= 40 && once("cableout")) {
      stopTimers(r);
      setDevice({ state: "waiting" });
      if (r === reading) cableOut(r, false);
      later(() => setDevice(connectedState()), 1500);
      return;
    }
    if (sc.has("diskfull") && r.pct >= 50 && once("diskfull")) {
      lowSpaceNext = true;
      fail(r, "disk-full");
      return;
    }
    if (sc.has("deviceerror") && r.pct >= 30 && once("deviceerror")) {
      fail(r, "device",
        "The iPhone stopped the backup. Apple's description: \u201cCould not read the next file from the device (error 104).\u201d");
      return;
    }
    if (sc.has("unknownerror") && r.pct >= 30 && once("unknownerror")) {
      fail(r, "unknown");
      return;
    }
    if (sc.has("earlystop") && !hasPassword &&
        keepItems(r.contacts).every((i) => i.key === "index" || i.at <= r.pct)) {
      finish(r);
      return;
    }
    if (r.pct >= 100) {
      r.pct = 100;
      finish(r);
      return;
    }
    snapshot(r, "reading");
  };

  // ---- the conversations
  const data = buildData(sc);
  /** @type {Map<string, string[]>} */
  const groupsSeen = new Map();
  /** @param {string} handle */
  const groupsOf = (handle) => {
    let ids = groupsSeen.get(handle);
    if (!ids) {
      ids = data.filter((e) => e.kind === "group" && e.people.some((p) => p.handle === handle))
        .map((e) => /** @type {{ id: string }} */ (e).id);
      groupsSeen.set(handle, ids);
    }
    return [...ids];
  };
  const namesRead = () => (open ? open.contacts : lastContacts);

  /**
   * The list rows, before filtering.
   * @param {string} search
   * @returns {Conversation[]}
   */
  const rows = (search) => {
    const names = namesRead();
    /** @type {Conversation[]} */
    const out = [];
    for (const e of data) {
      if (e.kind === "group") {
        const people = e.people.map((p) => ({ name: names ? p.name : null, handle: p.handle }));
        const title = e.name ?? groupTitle(people);
        const matchedMembers = search && !has(title, search)
          ? people.filter((p) => has(p.name, search) || handleMatches(p.handle, search)).map((p) => p.name ?? p.handle)
          : [];
        out.push({
          id: e.id, name: e.name, handle: people[0].handle, isGroup: true, participants: people,
          messageCount: e.counts.total, first: e.first, last: e.last, matchedMembers,
        });
        continue;
      }
      /** @param {Chat} c */
      const handleRow = (c) => ({
        id: c.id, handle: c.handle, services: [...c.services], messageCount: c.counts.total, first: c.first,
        last: c.last, groups: groupsOf(c.handle), matched: !!search && handleMatches(c.handle, search),
      });
      const name = names ? e.name : null;
      const person = (/** @type {Chat[]} */ chats) => {
        const sorted = [...chats].sort((a, b) => b.counts.total - a.counts.total);
        out.push({
          id: sorted.map((c) => c.id).join(","), name, handle: sorted[0].handle, isGroup: false,
          ...(names && !e.bulk ? { inContacts: e.inContacts } : {}),
          messageCount: sorted.reduce((s, c) => s + c.counts.total, 0),
          first: sorted.map((c) => c.first).sort()[0], last: sorted.map((c) => c.last).sort().reverse()[0],
          handles: sorted.map(handleRow),
        });
      };
      if (names || e.chats.length === 1) person(e.chats);
      else for (const c of e.chats) person([c]);
    }
    return out.sort((a, b) => b.messageCount - a.messageCount);
  };
  /**
   * @param {Conversation} row
   * @param {string} search
   */
  const rowMatches = (row, search) => {
    if (!search) return true;
    if (has(row.name, search) || handleMatches(row.handle, search)) return true;
    if (row.participants?.some((p) => has(p.name, search) || handleMatches(p.handle, search))) return true;
    if (row.handles?.some((h) => h.matched)) return true;
    if (row.isGroup && !row.name && has(groupTitle(row.participants ?? []), search)) return true;
    return (row.matchedMembers ?? []).length > 0;
  };
  /** @param {string} id */
  const findEntry = (id) => {
    for (const e of data) {
      if (e.kind === "group" && e.id === id) return { entry: e, chats: /** @type {Chat[]} */ ([]) };
      if (e.kind === "person") {
        const ids = e.chats.map((c) => c.id);
        const sorted = [...e.chats].sort((a, b) => b.counts.total - a.counts.total);
        if (sorted.map((c) => c.id).join(",") === id) return { entry: e, chats: sorted };
        const one = e.chats.find((c) => c.id === id);
        if (one && ids.length > 1 && !namesRead()) return { entry: e, chats: [one] };
      }
    }
    return null;
  };

  /** @param {string} text */
  const safeTitle = (text) => text.replace(/[:/\\?*"<>|]/g, "").replace(/\s+/g, " ").trim();

  // ---- the methods
  /**
   * Runs one method through the log and the fault table.
   * @template T
   * @param {string} method
   * @param {unknown[]} args
   * @param {() => Promise<T>} run
   * @returns {Promise<T>}
   */
  const through = async (method, args, run) => {
    log.push({ method, args });
    const list = faults.get(method);
    const fault = list?.shift();
    if (!fault) return run();
    if (fault.mode === "reject") {
      if (method === "checkPassword" && fault.error === "the copy could not be opened") {
        const r = reading;
        setTimeout(() => {
          if (r && r === reading) fail(r, "unknown");
        }, d(100));
      }
      await new Promise((resolve) => setTimeout(resolve, d(150)));
      throw fault.error;
    }
    if (fault.mode === "stall") {
      await waitRelease(method);
      return run();
    }
    /** @type {{ ok: boolean, value?: T, error?: unknown }} */
    const settled = await run().then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    await waitRelease(method);
    if (!settled.ok) throw settled.error;
    return /** @type {T} */ (settled.value);
  };
  /** @param {number} ms */
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, d(ms)));
  const connected = () => device.state === "connected";
  const savedTheme = () => {
    try {
      const v = localStorage.getItem(BROWSER_THEME_KEY);
      return v === "light" || v === "dark";
    } catch {
      return false;
    }
  };

  /** @type {Engine} */
  const engine = {
    platform: () => plat,
    recoverLeftovers: () =>
      through("recoverLeftovers", [], async () => ({
        found: sc.has("crashed") || sc.has("crashedstuck") || sc.has("crashedpart"),
        copyLeft: sc.has("crashedstuck") || sc.has("reloadedstuck"),
        partsLeft: sc.has("crashedpart"),
        ended: sc.has("reloaded") || sc.has("reloadedstuck"),
      })),
    deviceStatus: () =>
      through("deviceStatus", [], async () => {
        startSequence();
        record("deviceStates", device.state);
        return { ...device };
      }),
    onDevice(cb) {
      listeners.add(cb);
      startSequence();
      return () => {
        listeners.delete(cb);
      };
    },
    openAppleDevicesStore: () => through("openAppleDevicesStore", [], async () => undefined),
    preflight: () =>
      through("preflight", [], async () => {
        if (!connected()) throw NOT_CONNECTED;
        const low = lowSpaceNext;
        lowSpaceNext = false;
        return {
          estimateMinutes: 45, estimateLowMinutes: 30, estimateHighMinutes: 45, needBytes: 3 * GB,
          freeBytes: low ? 1.1 * GB : 23.4 * GB, hasBackupPassword: hasPassword, usedGB: 98,
          keep: keepItems(true).map(({ key, label, bytes, option }) => ({ key, label, bytes, ...(option ? { option } : {}) })),
        };
      }),
    startReading: (o, onProgress) =>
      through("startReading", [{ contacts: !!o?.contacts, password: o?.password ? "(given)" : "" }], async () => {
        clearReading();
        if (!connected()) throw NOT_CONNECTED;
        if (open) open = null;
        /** @type {Reading} */
        const r = {
          contacts: !!o?.contacts, handler: onProgress, pct: 0, phase: "waitPasscode", ended: false,
          timers: new Set(), awaitingPassword: false, noStart: sc.has("earlystop") && !hasPassword,
        };
        reading = r;
        lastContacts = r.contacts;
        send(r, { phase: "waitPasscode" });
        readLater(r, () => {
          if (r.phase === "waitPasscode") send(r, { phase: "waitPasscode", waitingSince: iso(Date.now()) });
        }, 300);
        readLater(r, () => {
          snapshot(r, "reading");
          r.tick = setInterval(() => tick(r), Math.max(1, d(100)));
        }, 1500);
      }),
    checkPassword: (password) =>
      through("checkPassword", [password ? "(given)" : ""], async () => {
        await sleep(800);
        const r = reading;
        if (!r || !r.awaitingPassword) throw NOT_READY;
        if (wrongChecks > 0) {
          wrongChecks -= 1;
          return false;
        }
        r.pct = 100;
        done(r);
        return true;
      }),
    stopReading: () =>
      through("stopReading", [], async () => {
        clearReading();
        open = null;
      }),
    listConversations: (o) =>
      through("listConversations", [{ search: o?.search ?? "", peopleOnly: !!o?.peopleOnly }], async () => {
        if (!open) throw NOT_READY;
        const search = String(o?.search ?? "").trim().toLowerCase();
        const all = rows(search);
        const people = o?.peopleOnly
          ? all.filter((row) => row.isGroup || !data.some((e) => e.kind === "person" && e.bulk &&
              e.chats.some((c) => c.handle === row.handle)))
          : all;
        return {
          items: people.filter((row) => rowMatches(row, search)),
          total: (o?.peopleOnly ? 115 : 137) + (sc.has("longlist") ? LONG_LIST : 0),
          contactNames: namesRead(),
        };
      }),
    exportConversation: (o, onStage) =>
      through("exportConversation", [o], async () => {
        if (!open) throw NOT_READY;
        const found = findEntry(String(o?.id ?? ""));
        if (!found) throw "that conversation is not in the list";
        const { entry } = found;
        /** @type {Chat[]} */
        let included = found.chats;
        if (Array.isArray(o.handles)) {
          if (o.handles.length === 0) throw "at least one number or address is needed";
          const ids = o.handles.map(String);
          if (ids.some((id) => !found.chats.some((c) => c.id === id))) throw "that number or address is not in this conversation";
          included = found.chats.filter((c) => ids.includes(c.id));
        }
        const names = namesRead();
        let title;
        if (entry.kind === "group") {
          title = entry.name ??
            "Group " + entry.people.slice(0, 2).map((p) => (names && p.name ? p.name : p.handle)).join(", ");
        } else title = (names ? entry.name : null) ?? found.chats[0].handle;
        title = safeTitle(title);
        for (const stage of SURFACE.stages) {
          record("stages", stage);
          if (onStage) {
            try {
              onStage(stage);
            } catch (error) {
              console.error(error);
            }
          }
          await sleep(780);
        }
        const whole = entry.kind === "group" ? entry.counts
          : found.chats.reduce((s, c) => {
            for (const k of /** @type {(keyof Counts)[]} */ (Object.keys(s))) s[k] += c.counts[k];
            return s;
          }, counts(0));
        const total = entry.kind === "group" ? entry.counts.total : included.reduce((s, c) => s + c.counts.total, 0);
        const part = whole.total ? total / whole.total : 0;
        const scaled = /** @type {Counts} */ ({ ...whole });
        for (const k of /** @type {(keyof Counts)[]} */ (Object.keys(scaled))) scaled[k] = Math.round(whole[k] * part);
        scaled.total = total;
        scaled.fromThem = total - scaled.fromMe;
        const firstAll = entry.kind === "group" ? entry.first : included.map((c) => c.first).sort()[0];
        const lastAll = entry.kind === "group" ? entry.last : included.map((c) => c.last).sort().reverse()[0];
        const from = o.from ? `${o.from}T00:00:00Z` : null;
        const to = o.to ? `${o.to}T23:59:59Z` : null;
        if ((from && Number.isNaN(msOf(from))) || (to && Number.isNaN(msOf(to)))) throw "a date could not be read";
        const first = from && from > firstAll ? from : firstAll;
        const last = to && to < lastAll ? to : lastAll;
        const files = [
          { name: `${title}.txt`, bytes: 2.6 * MB },
          { name: `${title} transcript.pdf`, bytes: 1.5 * MB },
          { name: `${title} manifest.json`, bytes: 178176 },
        ];
        lastFiles = files.map((f) => f.name);
        exportsMade += 1;
        const fromEarlier = open?.earlier ?? false;
        const readAt = fromEarlier && open ? open.readAt : "2026-11-18T14:32:00Z";
        const readStarted = fromEarlier && open ? open.readStarted
          : sc.has("earlystop") && !hasPassword ? undefined : "2026-11-18T13:47:00Z";
        const isPerson = entry.kind === "person";
        return {
          files,
          counts: scaled,
          hashes: {
            source: "3f1c9b0e5a7d2c4f8e6b1a0d9c7e5f3a2b4d6c8e0f1a3b5c7d9e2f4a6b8c0d1e",
            transcript: "a94e2d7c1b0f3e5a8c6d4b2f0e9a7c5b3d1f8e6a4c2b0d9f7e5c3a1b8d6f4e2c",
            pdf: "5d7f9b1e3c5a7092e4f6a8c0b2d4e6f8a1c3e5b7d9f0a2c4e6b8d1f3a5c7e9b0",
          },
          first, last, readAt, ...(readStarted ? { readStarted } : {}),
          readFrom: "iPhone, by cable \u00b7 iOS 26.1",
          included: isPerson ? included.map((c) => ({ handle: c.handle, messageCount: c.counts.total })) : [],
          leftOut: isPerson ? found.chats.filter((c) => !included.includes(c))
            .map((c) => ({ handle: c.handle, messageCount: c.counts.total })) : [],
          groups: isPerson ? [...new Set(included.flatMap((c) => groupsOf(c.handle)))] : [],
        };
      }),
    openTarnik: () => through("openTarnik", [], async () => undefined),
    openLink: (name) =>
      through("openLink", [name], async () => {
        const n = name === undefined || name === null ? "" : String(name);
        if (n !== "site" && n !== "web") throw "that link is not offered";
      }),
    saveFiles: () =>
      through("saveFiles", [], async () => {
        if (typeof saveAnswerValue === "string" && saveAnswerValue !== "") {
          return { folder: saveAnswerValue, files: [...lastFiles] };
        }
        return null;
      }),
    showInFolder: () => through("showInFolder", [], async () => undefined),
    cleanUpPlan: () =>
      through("cleanUpPlan", [], async () => {
        const copyBytes = keepItems(true).reduce((s, i) => s + i.bytes, 0);
        const createdToday = !trustedBefore;
        const madeByApp = trustByApp();
        return {
          files: { count: exportsMade * 3, bytes: exportsMade * 4.1 * MB },
          copyBytes,
          installer: plat === "windows" ? { name: "Tarnik Import Setup 1.0.7.exe", bytes: 19 * MB }
            : plat === "mac" ? { name: "Tarnik Import 1.0.7.dmg", bytes: 24 * MB } : null,
          trust: phoneSeen ? { createdToday, madeByApp, connected: connected() && madeByApp }
            : { createdToday: false, madeByApp: false, connected: false },
          theme: savedTheme(),
          dataFolder: plat !== "linux" ? null : sc.has("datahome") ? "/srv/data" : "~/.local/share",
        };
      }),
    cleanUp: (what, onItem) =>
      through("cleanUp", [what], async () => {
        clearReading();
        trustNoted = trustByApp();
        open = null;
        unlocked = false;
        cleanedUp = true;
        noteTrust();
        /** @type {string[]} */
        const left = [];
        const report = (/** @type {string} */ item) => {
          removed.push(item);
          record("cleanItems", item);
          if (onItem) {
            try {
              onItem(item);
            } catch (error) {
              console.error(error);
            }
          }
        };
        const asked = {
          files: !!what?.files, copy: !kept || !!what?.removeCopy, installer: !!what?.installer,
          untrust: !!what?.untrust, theme: !!what?.theme,
        };
        for (const item of SURFACE.cleanItems) {
          if (!asked[/** @type {keyof typeof asked} */ (item)]) continue;
          if (item === "untrust" && !trustNoted) continue;
          await sleep(420);
          if (cleanLeaves.has(item) || (item === "untrust" && !connected())) {
            left.push(item === "copy" ? "copy" : item);
            continue;
          }
          if (item === "copy") kept = null;
          if (item === "files") exportsMade = 0;
          if (item === "theme") {
            const had = savedTheme();
            try {
              localStorage.removeItem(BROWSER_THEME_KEY);
            } catch {
              // a storage that cannot be written keeps nothing to remove
            }
            if (!had) continue;
          }
          report(item);
        }
        return left;
      }),
    keptCopy: () =>
      through("keptCopy", [], async () => {
        /** @type {KeptCopy} */
        const answer = {
          kept: !!kept, readable: kept ? kept.readable : true, unlocked: !!kept && unlocked,
          open: !!open, openKept: !!open && open.kept, openEarlier: !!open && open.earlier,
          ...(kept ? { keptOn: kept.keptOn } : {}),
        };
        if (open) {
          answer.readAt = open.readAt;
          answer.readingSeconds = open.readingSeconds;
          if (open.readStarted) answer.readStarted = open.readStarted;
          if (connected()) answer.iphone = open.phone === "this" ? "same" : "other";
        }
        return answer;
      }),
    keepCopy: (o) =>
      through("keepCopy", [{ password: o?.password ? "(given)" : "", samePassword: !!o?.samePassword }], async () => {
        const password = o?.password === undefined || o?.password === null ? "" : String(o.password);
        if (!o?.samePassword && [...password].length < 8) throw "the password is too short";
        if (open?.kept) throw "the copy is already kept";
        if (!open) throw NOT_READY;
        if (o?.samePassword && !(kept && unlocked)) throw "the kept copy's password is not known in this run";
        await sleep(1000);
        if (!open) throw NOT_READY;
        const keptPassword = o?.samePassword && kept ? kept.password : password;
        // A copy read while a trust made earlier still stands takes that trust over.
        if (kept && unlocked && kept.copy.trustByApp && kept.copy.phone === "this" && open.phone === "this") open.trustByApp = true;
        open.kept = true;
        kept = { password: keptPassword, keptOn: iso(Date.now()), readable: true, copy: open };
        unlocked = true;
      }),
    unkeepCopy: () =>
      through("unkeepCopy", [], async () => {
        if (!open || !open.kept) throw NOT_READY;
        open.kept = false;
        kept = null;
        unlocked = false;
      }),
    openKeptCopy: (password) =>
      through("openKeptCopy", [password ? "(given)" : ""], async () => {
        if (!kept) throw "there is no kept copy";
        if (!kept.readable) throw "this kept copy cannot be opened by this version";
        if (open && open.kept && open === kept.copy) return true;
        if (opening || (reading && !reading.ended) || open) throw "something else is running";
        opening = true;
        try {
          await sleep(1000);
        } finally {
          opening = false;
        }
        if (String(password ?? "") !== kept.password) return false;
        open = kept.copy;
        openedFromReading = false;
        unlocked = true;
        noteTrust();
        return true;
      }),
    removeKeptCopy: () =>
      through("removeKeptCopy", [], async () => {
        if (opening) throw "something else is running";
        if (open && open.kept) open = null;
        kept = null;
        unlocked = false;
        noteTrust();
        return true;
      }),
    quit: () =>
      through("quit", [], async () => {
        clearReading();
        open = null;
        unlocked = false;
        listeners.clear();
        stopped = true;
        for (const t of deviceTimers) clearTimeout(t);
        deviceTimers.clear();
        try {
          window.close();
        } catch {
          // a tab the script did not open stays
        }
      }),
  };

  // Faults listed before the page loaded apply once each, for calls made at start-up.
  const initial = w.__tarnikInitialFaults;
  if (Array.isArray(initial)) {
    for (const f of initial) {
      if (f && typeof f.method === "string" && ["reject", "stall", "hold"].includes(f.mode)) {
        addFault(f.method, { mode: f.mode, error: f.error });
      }
    }
  }

  w.__tarnikMock = {
    log,
    scenarios: [...scenarios],
    speed,
    surface: SURFACE,
    sent,
    offSurface,
    /** @param {{ readFirst?: boolean }} [o] */
    unplug(o = {}) {
      const r = reading;
      if (r && !r.ended && o.readFirst) {
        cableOut(r, false);
        setDevice({ state: "waiting" });
        return;
      }
      if (device.state !== "waiting" || device.listed) setDevice({ state: "waiting" });
    },
    plug() {
      setDevice(connectedState());
    },
    notAnswering(ago = 2000) {
      setDevice({ state: "not-answering", since: Date.now() - ago });
    },
    locked() {
      setDevice({ state: "waiting", listed: true });
    },
    /** @param {string} kind */
    trust(kind) {
      if (kind === "asked") setDevice({ state: "trust-asked" });
      else if (kind === "deny") setDevice({ state: "trust-denied" });
      else setDevice(connectedState());
    },
    /**
     * @param {string} method
     * @param {string} error
     * @param {number} [count]
     */
    fail(method, error, count = 1) {
      const allowed = allowedErrors(method);
      if (!allowed) throw new Error(`unknown method ${method}`);
      if (!allowed.includes(error)) throw new Error(`${method} cannot reject with ${JSON.stringify(error)}`);
      for (let i = 0; i < count; i++) addFault(method, { mode: "reject", error });
    },
    /** @param {string} method */
    stall(method) {
      if (!allowedErrors(method)) throw new Error(`unknown method ${method}`);
      addFault(method, { mode: "stall" });
    },
    /** @param {string} method */
    hold(method) {
      if (!allowedErrors(method)) throw new Error(`unknown method ${method}`);
      addFault(method, { mode: "hold" });
    },
    /** @param {string} method */
    release(method) {
      const list = releases.get(method) ?? [];
      releases.delete(method);
      for (const go of list) go();
    },
    /** @param {number} n */
    wrongPasswordChecks(n) {
      wrongChecks = n;
    },
    /** @param {string | null} folder */
    saveAnswer(folder) {
      saveAnswerValue = folder;
    },
    /** @param {string[]} items */
    cleanUpLeaves(items) {
      cleanLeaves = new Set(items);
    },
    get kept() {
      return kept ? { keptOn: kept.keptOn, readable: kept.readable, password: "(set)" } : null;
    },
    get unlocked() {
      return !!kept && unlocked;
    },
    get reading() {
      return !!reading && !reading.ended;
    },
    get cleanedUp() {
      return cleanedUp;
    },
    get removed() {
      return [...removed];
    },
    get device() {
      return { ...device };
    },
    get openedFromReading() {
      return openedFromReading;
    },
  };
  return engine;
}
