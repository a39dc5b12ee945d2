// The page's main module: one state, the steps and their screens, the rail, the footer, the device
// chip, and the wording and formats every screen shares. Everything about the iPhone goes through
// `engine`; this module touches no device, file or network itself.
import { getTheme, onCloseRequested, setCloseGuard } from "./shell.js";
import { engine, inWindow } from "./engine.js";
import { APP_VERSION } from "./version.js";

/** @typedef {import("./engine.js").DeviceState} DeviceState */
/** @typedef {import("./engine.js").ReadProgress} ReadProgress */
/** @typedef {import("./engine.js").Preflight} Preflight */
/** @typedef {import("./engine.js").KeptCopy} KeptCopy */

// ---------------------------------------------------------------- wording and formats

/** Every set sentence of the page, once. */
export const T = {
  recovered: "Tarnik Import closed unexpectedly last time. The copy it was making has been removed.",
  recoveredCopyLeft: "Part of the copy it was making couldn't be removed yet. It's encrypted with a key that no longer exists, so it can't be read. Tarnik Import tries again when it closes.",
  recoveredPartLeft: "A half-made file it left in your Downloads folder, while it was making the files, couldn't be removed yet, and it may hold some of your messages. Tarnik Import tries again when it closes, and each time it opens.",
  stopped: "Stopped. What had been read so far has been deleted. Your iPhone isn't affected.",
  discover: "Tarnik helps you see the patterns in a relationship's phone message conversations and keep them as evidence.",
  noService: "Tarnik Import needs Apple's free Apple Devices app to talk to an iPhone.",
  plugIn: "Plug your iPhone into this computer with its cable, and unlock it.",
  noneOnCable: "No iPhone on the cable yet. Plug it into this computer and unlock it.",
  accessoryStep: "If your Mac asks <b>Allow accessory to connect?</b>, click <b>Allow</b>. If you clicked Don't Allow, unplug your iPhone and plug it in again.",
  talkingBody: (/** @type {boolean} */ win) => `Your iPhone is plugged in. It can take up to about 5 minutes to answer, often because ${win ? "this computer" : "your Mac"} is also syncing it. Keep it plugged in and unlocked. There's nothing to do on either screen.`,
  stillBody: "It's taking longer than usual, but it usually answers by itself. Keep it plugged in and unlocked, and keep waiting.",
  lateBody: "It still hasn't answered. Unplug it, wait five seconds, plug it back in and give it another 5 minutes. If it still doesn't answer, try another cable or port, or restart the iPhone.",
  several: "More than one iPhone is plugged in.",
  severalDo: "Unplug the ones you don't want to read.",
  trustedAtStart: "This iPhone already trusted this computer when Tarnik Import started, so it didn't ask again. Clean-up will leave that as it was.",
  diskFull: "This computer ran out of space. Nothing was kept.",
  preFailed: "Tarnik Import couldn't check this computer and your iPhone.",
  preFailedDo: "Check that the iPhone is still plugged in and unlocked, then choose Check again.",
  pwNeeded: "Your iPhone's backups have a password.",
  pwNeededDo: "Type it here. The iPhone won't be read again.",
  wrongPw: "That password didn't open the backup.",
  wrongPwDo: "Try again; the iPhone won't be read again.",
  backAsk: "Go back? What was read from your iPhone will be deleted, and it would need reading again.",
  notStarted: "The reading didn't start.",
  notStartedDo: "Check that your iPhone is plugged in and unlocked, then choose Try again.",
  openFailed: "Your messages couldn't be opened.",
  openFailedDo: "You can try again: that reads the iPhone again.",
  tryAgain: "Nothing was kept. You can try again.",
  waitHead: "Enter your passcode on the iPhone if it asks for it.",
  waitBody: "Your iPhone may show <b>Trust This Computer?</b> and ask for its passcode to start a backup, even though it already trusts this computer. Once you've entered it, you can lock your iPhone: press its side button before you leave it. On a full iPhone it then takes 2 or 3 minutes to start sending, with nothing on either screen. That's normal. Keep it plugged in; reading starts by itself.",
  lockHead: "You can lock your iPhone now, if it isn't locked already",
  lockBody: "Reading carries on while it's locked. Press its side button before you leave it, so it isn't left unlocked while you're away. Auto-Lock doesn't need to be set to Never.",
  awake: "Keep the iPhone plugged in, and keep this computer's lid open and its charger plugged in. Tarnik Import stops the computer going to sleep while it reads, and only then. You can continue to use this computer whilst the iPhone Messages import runs.",
  canTryAgain: "You can try again.",
};

export const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** This computer's time zone, or UTC when the web view reports none. */
export const TZ_HERE = (() => {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
})();

/** Rounds halves upward. @param {number} x */
const round = (x) => Math.floor(x + 0.5);

/** @param {number} n */
export const fmtN = (n) => round(n).toLocaleString("en-GB");
/** @param {number} bytes */
export const gb1 = (bytes) => `${(round(bytes / 1e8) / 10).toFixed(1)} GB`;
/** @param {number} bytes */
export const gbWhole = (bytes) => `${(round(bytes / 1e8) / 10).toFixed(1).replace(/\.0$/, "")} GB`;
/** @param {number} bytes */
export function size(bytes) {
  const mb = round(bytes / 1e6);
  return mb < 1000 ? `${String(mb)} MB` : `${(round(bytes / 1e7) / 100).toFixed(2)} GB`;
}
/** @param {number} bytes */
export const sizeSmall = (bytes) => (bytes < 10e6 ? `${(round(bytes / 1e5) / 10).toFixed(1)} MB` : size(bytes));
/** @param {number} bytes */
export const foundSize = (bytes) => (bytes < 0.5e6 ? "under 1 MB" : `${String(round(bytes / 1e6))} MB`);
/** @param {number} bytes */
export const aboutSize = (bytes) =>
  bytes >= 0.5e9 ? `${String(Math.max(1, round(bytes / 1e9)))} GB` : `${String(Math.max(100, round(bytes / 1e8) * 100))} MB`;

/** @param {number} n @param {string} word */
const plural = (n, word) => `${String(n)} ${word}${n === 1 ? "" : "s"}`;
/** @param {number} minutes */
export function hoursMinutes(minutes) {
  const n = Math.max(1, round(minutes));
  if (n < 60) return plural(n, "minute");
  const h = Math.floor(n / 60);
  const m = n % 60;
  return m ? `${plural(h, "hour")} ${plural(m, "minute")}` : plural(h, "hour");
}
/** @param {number} minutes */
export const minutesLeft = (minutes) => `About ${hoursMinutes(minutes)} left`;
/** @param {number} minutes */
export const minutesText = (minutes) => `About ${hoursMinutes(minutes)}`;
/** @param {number | undefined} seconds */
export function aboutTime(seconds) {
  if (!seconds || !(seconds > 0)) return "";
  const minutes = seconds / 60;
  if (minutes < 90) return `about ${String(Math.max(5, round(minutes / 5) * 5))} minutes`;
  return `about ${String(round(minutes / 60))} hours`;
}
/**
 * @param {number | undefined} low
 * @param {number | undefined} high
 */
export function rangeText(low, high) {
  const ok = (/** @type {number | undefined} */ v) => typeof v === "number" && v > 0;
  if (!ok(low) || !ok(high)) return minutesText(ok(high) ? /** @type {number} */ (high) : Number(low) || 0);
  /** @param {number} v @returns {[number, string]} */
  const said = (v) => (v >= 120 ? [round(v / 60), "hours"] : [v, "minutes"]);
  const [l, lu] = said(/** @type {number} */ (low));
  const [h, hu] = said(/** @type {number} */ (high));
  if (l === h && lu === hu) return `About ${String(h)} ${hu}`;
  if (lu === hu) return `About ${String(l)} to ${String(h)} ${hu}`;
  return `About ${String(l)} ${lu} to ${String(h)} ${hu}`;
}

/**
 * The year, month, day, hour, minute and second of a moment in a zone.
 * @param {string} iso
 * @param {string} tz
 */
export function dparts(iso, tz) {
  const parts = new Intl.DateTimeFormat("en-GB", {
    timeZone: tz, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit",
    second: "2-digit", hourCycle: "h23",
  }).formatToParts(new Date(iso));
  /** @param {string} type */
  const get = (type) => parts.find((p) => p.type === type)?.value ?? "";
  return {
    year: Number(get("year")), month: Number(get("month")), day: Number(get("day")),
    hour: get("hour"), minute: get("minute"), second: get("second"),
  };
}
/** @param {string} iso @param {string} tz */
export function fmtDay(iso, tz) {
  const p = dparts(iso, tz);
  return `${String(p.day)} ${MONTHS[p.month - 1]} ${String(p.year)}`;
}
/** @param {string} iso @param {string} tz */
export function fmtDT(iso, tz) {
  const p = dparts(iso, tz);
  return `${fmtDay(iso, tz)} ${p.hour}:${p.minute}`;
}
/** @param {string} iso @param {string} tz */
export const fmtSec = (iso, tz) => `${fmtDT(iso, tz)}:${dparts(iso, tz).second}`;
/** @param {string} iso @param {string} tz */
export function fmtClock(iso, tz) {
  const p = dparts(iso, tz);
  return `${p.hour}:${p.minute}:${p.second}`;
}
/** @param {string} iso @param {string} tz */
export function tzAbbr(iso, tz) {
  try {
    const name = new Intl.DateTimeFormat("en-GB", { timeZone: tz, timeZoneName: "short" })
      .formatToParts(new Date(iso)).find((p) => p.type === "timeZoneName")?.value;
    return name || tz;
  } catch {
    return tz;
  }
}
/** @param {number} n */
const two = (n) => String(n).padStart(2, "0");
/** @param {string} iso @param {string} tz */
export function dayKey(iso, tz) {
  const p = dparts(iso, tz);
  return `${String(p.year).padStart(4, "0")}-${two(p.month)}-${two(p.day)}`;
}
/** @param {string} key */
export function keyDay(key) {
  const [y, m, d] = key.split("-").map(Number);
  return `${String(d)} ${MONTHS[m - 1]} ${String(y)}`;
}
/** @param {string} tz */
export const tzHere = (tz) => (tz === "Europe/London" ? "Europe/London (GMT/BST)" : tz);

/**
 * A typed date as a day key, or null.
 * @param {unknown} text
 */
export function parseDay(text) {
  const t = String(text ?? "").trim();
  let y = 0, m = 0, d = 0, match;
  if ((match = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(t))) {
    [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  } else if ((match = /^(\d{1,2})([/.])(\d{1,2})\2(\d{4})$/.exec(t))) {
    [d, m, y] = [Number(match[1]), Number(match[3]), Number(match[4])];
  } else if ((match = /^(\d{1,2})\s+([A-Za-z]{3,})\.?,?\s+(\d{4})$/.exec(t))) {
    const word = match[2].toLowerCase();
    m = MONTHS.findIndex((name) => word.startsWith(name.toLowerCase())) + 1;
    [d, y] = [Number(match[1]), Number(match[3])];
  } else return null;
  if (m < 1 || m > 12 || d < 1) return null;
  const date = new Date(Date.UTC(y, m - 1, d));
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== m - 1 || date.getUTCDate() !== d) return null;
  return `${String(y)}-${two(m)}-${two(d)}`;
}

/**
 * Makes any value safe to put into markup, as text or inside a quoted attribute.
 * @param {unknown} value
 */
export function esc(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/** @param {string} name @param {string} [style] */
export const ic = (name, style) =>
  `<svg class="ic" aria-hidden="true"${style ? ` style="${style}"` : ""}><use href="#${name}"/></svg>`;
/** @param {string} text */
export const alertHead = (text) => `<div class="ch">${ic("i-alert", "color: var(--amberText)")}<b>${text}</b></div>`;
/** @param {string} name */
export const coralIc = (name) => ic(name, "color: var(--accent)");
/** @param {string} text */
export const greenPill = (text) => `<span class="pill green">${ic("i-check")}${text}</span>`;
/** @param {string} icon @param {string} title @param {string} text */
export const fact = (icon, title, text) =>
  `<div class="fact">${coralIc(icon)}<div><div class="lbl">${title}</div><div class="d">${text}</div></div></div>`;
/**
 * @param {number} pct
 * @param {string} [id]
 * @param {boolean} [done]
 */
export const segBar = (pct, id, done) =>
  `<div class="bar seg${done ? " done" : ""}"><span${id ? ` id="${id}"` : ""} style="width: ${String(Math.max(0, Math.min(100, pct)))}%"></span>` +
  `<i style="left: 25%"></i><i style="left: 50%"></i><i style="left: 75%"></i></div>`;

const APPLE = /\b(iPhone|iMessage|iOS|iPad|iCloud|Mac)('s|s)?\b/g;
/**
 * Keeps Apple's names as Apple writes them inside capital-letter styles.
 * @param {Element | null} region
 */
export function brandCase(region) {
  if (!region) return;
  const walker = document.createTreeWalker(region, NodeFilter.SHOW_TEXT);
  /** @type {Text[]} */
  const found = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = /** @type {Text} */ (n);
    APPLE.lastIndex = 0;
    if (APPLE.test(text.data) && !text.parentElement?.classList.contains("an")) found.push(text);
  }
  for (const text of found) {
    const wrap = document.createElement("span");
    let at = 0;
    APPLE.lastIndex = 0;
    for (let m = APPLE.exec(text.data); m; m = APPLE.exec(text.data)) {
      if (m.index > at) wrap.append(text.data.slice(at, m.index));
      const name = document.createElement("span");
      name.className = "an";
      name.textContent = m[0];
      wrap.append(name);
      at = m.index + m[0].length;
    }
    if (at < text.data.length) wrap.append(text.data.slice(at));
    text.replaceWith(wrap);
  }
}

/**
 * The wordmark at the given width, its heart idle, steady or beating.
 * @param {number} width
 * @param {"idle" | "steady" | "beat"} [state]
 */
export function wordmark(width, state = "idle") {
  const height = Math.round((width * 108) / 250);
  const cls = state === "steady" ? "wm" : `wm ${state}`;
  return `<svg class="${cls}" width="${String(width)}" height="${String(height)}" viewBox="13 8 250 108" role="img" aria-label="Tarnik">` +
    `<use href="#wm-body" x="13" y="8" width="250" height="108"/>` +
    `<g class="hpos"><g class="hbeat"><use href="#wm-heart" x="-100" y="-75" width="200" height="150"/></g></g></svg>`;
}

// ---------------------------------------------------------------- state

const PLAT = engine.platform();
const WIN = PLAT === "windows";

/** @typedef {"welcome"|"kept"|"safe"|"connect"|"before"|"password"|"reading"|"conv"|"opts"|"ready"|"clean"} Step */
/** @type {Record<Step, string>} */
export const NAMES = {
  welcome: "Welcome", kept: "Open the kept copy", safe: "Staying safe", connect: "Connect your iPhone",
  before: "Before you start", password: "Backup password", reading: "Reading your iPhone",
  conv: "Choose a conversation", opts: "Dates and options", ready: "Ready for Tarnik", clean: "Clean up",
};

const STILL_AFTER_S = 300;
const LATE_AFTER_S = 600;

/**
 * @typedef {{ phase: string, code: string, pct: number, received: number, kept: number, eta: number,
 *   found: { key: string, label: string, bytes: number }[], confirmStop: boolean, error: string }} ReadRecord
 * @returns {ReadRecord}
 */
const freshRead = () =>
  ({ phase: "idle", code: "", pct: 0, received: 0, kept: 0, eta: 0, found: [], confirmStop: false, error: "" });

const S = {
  step: /** @type {Step} */ ("welcome"),
  closed: false,
  recovered: false,
  ended: false,
  recoveredLeft: { copy: false, parts: false },
  answers: /** @type {Record<number, number>} */ ({}),
  device: /** @type {DeviceState} */ ({ state: "waiting" }),
  deviceSub: /** @type {(() => void) | null} */ (null),
  trustMadeToday: false,
  pre: /** @type {Preflight | null} */ (null),
  preBusy: false,
  preFailed: false,
  notice: "",
  noticeKind: "info",
  contacts: true,
  pwVal: "",
  pwShow: false,
  pwHelp: false,
  pwWrong: false,
  backAsk: false,
  read: freshRead(),
  waitSince: /** @type {string | null} */ (null),
  waitTimer: /** @type {ReturnType<typeof setInterval> | null} */ (null),
  cwTimer: /** @type {ReturnType<typeof setInterval> | null} */ (null),
  conv: { loaded: false },
  result: null,
  writing: false,
  cleanFrom: /** @type {Step | null} */ (null),
  clean: { state: "list" },
  closeAsk: false,
  panel: null,
  kc: /** @type {KeptCopy | null} */ (null),
  fromKept: false,
  kv: { busy: false, ask: false },
  sheet: null,
  againFrom: /** @type {number | null} */ (null),
};

let keptAsked = 0;
let keptApplied = 0;
// Preflight questions: only the answer to the newest one made since the estimate was last
// forgotten is applied.
let preAsked = 0;
/** @type {ReturnType<typeof setTimeout> | null} */
let chipTimer = null;
let lastChip = "";
let markDrawn = false;

/** @param {string} id */
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- conditions

const readingNow = () => !S.closed && S.read.phase === "reading";
const pwRetry = () => S.read.phase === "error" && (S.read.code === "wrong-password" || S.read.code === "password-needed");
const copyHeld = () =>
  !S.closed && S.clean.state === "list" && (S.read.phase === "done" || S.read.phase === "checkingPassword" || pwRetry());
const copyKeptNow = () => !!S.kc?.openKept;
const guardWanted = () => readingNow() || (copyHeld() && !copyKeptNow());
const finished = () => S.read.phase === "done" || S.read.phase === "checkingPassword";

/** @returns {Step[]} */
export function steps() {
  if (S.fromKept) return ["welcome", "kept", "conv", "opts", "ready", "clean"];
  /** @type {Step[]} */
  const list = ["welcome", "safe", "connect", "before"];
  if (S.pre?.hasBackupPassword || pwRetry()) list.push("password");
  list.push("reading", "conv", "opts", "ready", "clean");
  return list;
}

/** The kept items of this reading and their size. */
function keptItems() {
  const items = (S.pre?.keep ?? []).filter((i) => !i.option || /** @type {Record<string, unknown>} */ (S)[i.option] !== false);
  return { items, bytes: items.reduce((s, i) => s + i.bytes, 0) };
}

function canNext() {
  switch (S.step) {
    case "connect": return S.device.state === "connected";
    case "before": return !!S.pre && !S.preBusy && S.pre.freeBytes >= S.pre.needBytes;
    case "password": return S.pwVal !== "";
    case "reading": return S.read.phase === "done";
    case "conv": return false;
    case "opts": return false;
    case "clean": return false;
    default: return true;
  }
}

// ---------------------------------------------------------------- moving

/** @param {number} d */
function go(d) {
  if (d > 0 && !canNext()) return;
  if (d < 0 && S.step === "password" && S.read.phase === "error") {
    if (!S.backAsk) {
      S.backAsk = true;
      renderContent();
      return;
    }
    S.backAsk = false;
    S.pwWrong = false;
    S.read = freshRead();
    engine.stopReading().catch(() => {});
    S.pwVal = "";
    S.pwShow = false;
    S.pwHelp = false;
    setStep("before");
    return;
  }
  if (d < 0 && S.step === "password") {
    S.pwVal = "";
    S.pwShow = false;
  }
  if (d < 0 && S.step === "clean" && S.cleanFrom) {
    const back = S.cleanFrom;
    S.cleanFrom = null;
    setStep(back);
    return;
  }
  if (d > 0 && S.step !== "clean") S.cleanFrom = null;
  if (d > 0 && S.step === "password" && S.read.phase === "error") {
    retryPassword();
    return;
  }
  const list = steps();
  const at = Math.max(0, list.indexOf(S.step));
  setStep(list[Math.max(0, Math.min(list.length - 1, at + d))]);
}

/** @param {Step} s */
function setStep(s) {
  S.step = s;
  S.backAsk = false;
  if (s !== "before") S.notice = "";
  if (s === "connect") watchDevice();
  if (s === "before" && !S.pre) runPreflight();
  if (s === "reading" && S.read.phase === "idle") beginReading();
  if (s === "reading" || s === "conv" || s === "opts" || s === "ready") {
    refreshKept().then(() => {
      if (!S.closed && S.step === s) {
        renderContent();
        renderFooter();
      }
      renderDevChip();
    });
  }
  if (s !== "welcome") S.kv.ask = false;
  renderAll();
  const content = $("content");
  if (content) content.scrollTop = 0;
}

// ---------------------------------------------------------------- the kept copy's answer

/** Asks what is kept; an answer to an older question never replaces a newer one's. */
async function refreshKept() {
  const asked = ++keptAsked;
  try {
    const answer = await engine.keptCopy();
    if (asked > keptApplied) {
      keptApplied = asked;
      S.kc = answer;
    }
  } catch {
    // the last answer stays
  }
  if (!S.closed) setCloseGuard(guardWanted());
  return S.kc;
}

/** The day the copy was kept, as day and month. */
function keptOnShort() {
  if (!S.kc?.keptOn) return "";
  return fmtDay(S.kc.keptOn, TZ_HERE).split(" ").slice(0, 2).join(" ");
}

// ---------------------------------------------------------------- drawing

function renderAll() {
  if (S.closed) return;
  renderChrome();
  renderRail();
  renderContent();
  renderFooter();
  brandCase($("footer"));
  updateHeart();
  setCloseGuard(guardWanted());
}

function renderChrome() {
  const chrome = $("chrome");
  if (!chrome || !inWindow) return;
  chrome.classList.toggle("mac-overlay", !WIN);
  $("chromeTitle")?.classList.toggle("hidden", WIN);
}

/** @type {Record<Step, () => string>} */
const VIEWS = /** @type {any} */ ({});

function renderContent() {
  if (S.closed) return;
  const content = $("content");
  if (!content) return;
  const view = VIEWS[S.step];
  content.innerHTML = view ? view() : "";
  content.dataset.step = S.step;
  brandCase(content);
  placeNextHint();
  syncConnectTimer();
}

function renderRail() {
  if (S.closed) return;
  const list = steps();
  const cur = list.indexOf(S.step);
  const boundary = list.indexOf(S.fromKept ? "kept" : "reading");
  const rail = $("rail");
  if (rail) {
    rail.innerHTML = list.map((s, i) => {
      const skipped = S.step === "clean" && !!S.cleanFrom && S.result === null && i > boundary && s !== "clean";
      const done = (i < cur && !skipped) || (s === "reading" && S.step === "password" && pwRetry());
      if (i === cur) return `<li class="cur" aria-current="step">${ic("s-active")}<span>${NAMES[s]}</span></li>`;
      if (done) return `<li class="done">${ic("s-done")}<span>${NAMES[s]}</span></li>`;
      return `<li>${ic("s-pending")}<span>${NAMES[s]}</span></li>`;
    }).join("");
  }
  const mark = $("railMark");
  if (mark && !markDrawn) {
    mark.innerHTML = wordmark(179);
    markDrawn = true;
  }
  brandCase(document.querySelector("aside.rail"));
  renderRailAct();
  renderDevChip();
}

function renderRailAct() {
  const box = $("railAct");
  if (!box) return;
  box.classList.toggle("hidden", S.closed);
  const ready = S.read.phase === "done";
  /** @param {Step} on @param {string} onText @param {string} otherwise */
  const tip = (on, onText, otherwise) =>
    !ready ? "Available once your messages are read." : S.writing ? "Available once the transcript is made."
      : S.step === on ? onText : otherwise;
  const anotherOk = ready && !S.writing && S.step !== "conv" && S.clean.state === "list";
  const cleanOk = ready && !S.writing && S.step !== "clean";
  /** @param {string} act @param {string} icon @param {string} label @param {boolean} ok @param {string} why */
  const tile = (act, icon, label, ok, why) =>
    `<button type="button" class="ntile" data-act="${act}" title="${esc(why)}"${ok ? "" : " disabled"}>` +
    `<span class="sq">${ic(icon)}</span><span class="nl">${label}</span></button>`;
  box.innerHTML =
    tile("another", "i-msgplus", "Choose a conversation", anotherOk,
      tip("conv", "You're choosing one now.", "Choose a conversation. Takes seconds; the iPhone isn't read again.")) +
    tile("to-clean", "i-trash", "Clean up and close", cleanOk,
      tip("clean", "You're on Clean up now.", "Go to Clean up. Nothing is removed until you choose Remove and close."));
}

/** Seconds waited since a state's `since`. @param {DeviceState} d */
const waitedSeconds = (d) => (typeof d.since === "number" ? Math.max(0, Math.floor((Date.now() - d.since) / 1000)) : 0);
/** @param {number} s */
const waitStage = (s) => (s >= LATE_AFTER_S ? "late" : s >= STILL_AFTER_S ? "still" : "talk");
/** @param {number} s */
const clock = (s) => `${String(Math.floor(s / 60))}:${two(s % 60)}`;

function renderDevChip() {
  const chip = $("devChip");
  if (!chip) return;
  if (S.closed || !S.deviceSub) {
    chip.classList.add("hidden");
    return;
  }
  const d = S.device;
  let tone = "", busy = false, line = "", second = "";
  switch (d.state) {
    case "no-service": [tone, line, second] = ["warn", "Can't look for an iPhone", "Apple's device service not found"]; break;
    case "several": [tone, line, second] = ["warn", "More than one iPhone", "Unplug the ones not to read"]; break;
    case "trust-denied": [tone, line, second] = ["warn", "iPhone said Don't Trust", "Unplug it and plug it in again"]; break;
    case "trust-asked": [tone, line, second] = ["wait", "Waiting for Trust", "Tap Trust on the iPhone"]; break;
    case "trusted": [tone, line] = ["wait", "Waiting for your passcode"]; break;
    case "not-answering":
      [tone, busy] = ["wait", true];
      line = waitedSeconds(d) < STILL_AFTER_S ? "Talking to your iPhone" : "Still waiting for your iPhone";
      break;
    case "connected":
      if (S.fromKept && S.kc?.iphone !== "same" && S.kc?.iphone !== "other") [tone, busy, line] = ["wait", true, "Checking your iPhone"];
      else {
        tone = "ok";
        line = "iPhone connected";
        second = [d.model ? esc(d.model) : "", d.ios ? `iOS ${esc(d.ios)}` : ""].filter((x) => x).join(" · ");
      }
      break;
    default:
      if (d.listed) [tone, line, second] = ["wait", "iPhone plugged in", "Unlock it to carry on"];
      else [tone, line] = [S.read.phase === "cableOut" ? "warn" : "", "No iPhone plugged in"];
  }
  const cls = ["devchip", tone, busy ? "busy" : ""].filter((x) => x).join(" ");
  const html = `<span class="sq">${ic(tone === "ok" ? "i-check" : "i-phone")}</span>` +
    `<span><span class="l1">${line}</span>${second ? `<span class="l2">${second}</span>` : ""}</span>`;
  const key = `${cls}|${d.state}|${html}`;
  if (key === lastChip && !chip.classList.contains("hidden")) return;
  lastChip = key;
  chip.className = cls;
  chip.dataset.dev = d.state;
  chip.innerHTML = html;
  brandCase(chip);
}

/** @returns {{ label: string, act: string, back: string, backAct: string, backOff: boolean }} */
function footerState() {
  const r = S.read.phase;
  /** @type {Record<Step, string>} */
  const labels = {
    welcome: "Start", safe: "Carry on", connect: "Next",
    before: S.pre?.hasBackupPassword ? "Next" : "Start reading",
    password: S.read.phase === "error" ? "Try this password" : "Start reading",
    reading: "Choose a conversation", conv: "Next", opts: "Make the transcript", ready: "Next: clean up",
    clean: S.clean.state === "left" ? "Close" : "Remove and close", kept: "Next",
  };
  let back = "Back", backAct = "back", backOff = false;
  if (S.step === "welcome") backOff = true;
  if (S.step === "reading") {
    if (r === "done" || r === "checkingPassword") backOff = true;
    else if (r === "reading") [back, backAct] = ["Stop", "stop-ask"];
    else backAct = "back-read";
  }
  if (S.step === "conv" && S.fromKept) backOff = true;
  if (S.step === "opts" && S.writing) backOff = true;
  if (S.step === "clean" && S.clean.state !== "list") backOff = true;
  return { label: labels[S.step], act: "next", back, backAct, backOff };
}

function renderFooter() {
  if (S.closed) return;
  const footer = $("footer");
  if (!footer) return;
  const f = footerState();
  const off = !canNext();
  footer.innerHTML =
    `<button type="button" class="btn ghost" data-act="${f.backAct}"${f.backOff ? " disabled" : ""}>${f.back}</button>` +
    `<button type="button" class="btn primary" id="nextBtn" data-act="next"${off ? " disabled" : ""}>${f.label}</button>`;
  brandCase(footer);
  placeNextHint();
}

function placeNextHint() {
  const content = $("content");
  if (!content) return;
  content.querySelector("#nextHint")?.remove();
  if (!canNext() || S.closed) return;
  const p = document.createElement("p");
  p.id = "nextHint";
  p.className = "d nexthint";
  p.innerHTML = `When you're ready, click <b>${esc(footerState().label)}</b> at the bottom right <span aria-hidden="true">→</span>`;
  content.append(p);
}

/** @returns {"idle" | "steady" | "beat"} */
function heartState() {
  const r = S.read.phase;
  if (S.kv.busy) return "beat";
  if (S.step === "reading" && ["waitPasscode", "reading", "checkingPassword", "idle"].includes(r)) return "beat";
  if (S.step === "opts" && S.writing) return "beat";
  if (S.step === "welcome" || S.step === "safe") return S.fromKept ? "steady" : "idle";
  if (S.step === "connect") return S.device.state === "connected" ? "steady" : "idle";
  if (S.step === "reading" && r === "cableOut") return "idle";
  if ((S.step === "before" || S.step === "password") && S.device.state !== "connected") return "idle";
  return "steady";
}

function updateHeart() {
  const state = heartState();
  for (const mark of document.querySelectorAll(".wm")) {
    mark.classList.toggle("idle", state === "idle");
    mark.classList.toggle("beat", state === "beat");
  }
  document.body.dataset.heart = state;
}

// ---------------------------------------------------------------- Welcome, Staying safe, Connect

const SAFEQ = [
  {
    q: "Is this your own computer, or one only you use?", a: ["Yes", "No, it's shared", "I'm not sure"],
    advice: ["", "Files left on a shared computer may be seen. Clean-up at the end removes everything Tarnik Import made. You could also use a trusted friend's or a support service's computer. <b>On a shared computer, don't keep the copy for next time, and remove the transcript files once they're in Tarnik.</b>",
      "If you're not sure who else uses it, treat it as shared. The clean-up step at the end will help."],
  },
  {
    q: "Can you leave your iPhone plugged in here, somewhere private, for a few hours if needed?", a: ["Yes", "No", "I'm not sure"],
    advice: ["", "Choose another time if you might be interrupted. You can stop at any point with Exit &amp; Wipe, or Esc twice. <b>Nothing is kept unless you choose to keep it,</b> and your iPhone isn't changed apart from trusting this computer, which you can undo.",
      "It depends on how much is on the iPhone: from under an hour to several hours. The next steps tell you how long yours should take, before anything starts."],
  },
  {
    q: "Did someone else set up your iPhone, or Family Sharing or Screen Time on it?", a: ["No", "Yes", "I'm not sure"],
    advice: ["", "Some changes may be visible to them. Connecting your iPhone to a computer isn't one of the usual alerts, but take care. If they set a backup password, Tarnik Import will ask for it and explain your options.",
      "You can check in Settings, at the top under your name. You can also carry on and decide later."],
  },
  {
    q: "Do you think someone may have put tracking or monitoring software on your phone or computer?", a: ["No", "Yes", "I'm not sure"],
    advice: ["", "Before going further, it may help to talk to a specialist. Your local domestic abuse helpline can help, and can put you in touch with tech-safety support.",
      "If something feels wrong, trust that. A helpline can help you check safely."],
  },
];

VIEWS.welcome = () => {
  let html = "";
  if (S.recovered) {
    const left = S.recoveredLeft;
    if (!left.copy && !left.parts) html += `<div class="callout info" id="recovered">${T.recovered}</div>`;
    else {
      html += `<div class="callout warn" id="recovered">Tarnik Import closed unexpectedly last time. ` +
        `${left.copy ? T.recoveredCopyLeft : ""}${left.copy && left.parts ? " " : ""}${left.parts ? T.recoveredPartLeft : ""}</div>`;
    }
  }
  if (S.ended) html += `<div class="callout info" id="ended">${T.stopped}</div>`;
  html += `<div class="hero">${wordmark(250, heartState())}<div class="tl2">For iPhone messages</div>` +
    `<div class="lbl">A FREE COMPANION TO TARNIK</div><p class="sub" id="discover">${T.discover}</p></div>`;
  html += `<h3>Bring your iPhone messages into Tarnik</h3><p class="sub">Tarnik Import reads the messages on your iPhone through its cable and turns one conversation at a time into a file Tarnik can analyse.</p>`;
  html += `<div class="grid3 facts">` +
    fact("i-cable", "NO FULL BACKUP", "It reads the iPhone the way a backup does, but keeps only your messages, so it needs little space.") +
    fact("i-offline", "NO INTERNET USED", "It makes no internet connection while it works. Nothing is sent to Tarnik or anyone else.") +
    fact("i-trash", "NOTHING KEPT UNLESS YOU CHOOSE", "At the end it removes what it made, unless you choose to keep the copy of your messages for next time, locked with a password. It can also stop your iPhone trusting this computer.") +
    `</div>`;
  html += `<div class="lbl">You'll need</div><ul class="need"><li>your iPhone and its cable</li><li>your iPhone passcode</li>` +
    `<li>a few minutes at the start: up to about 5 minutes for your iPhone to answer once it's plugged in, then often 2 or 3 more after you enter its passcode</li>` +
    `<li>time to leave the iPhone plugged in: from under an hour to several hours, depending on how full it is</li>` +
    `${WIN ? "<li>Apple's free Apple Devices app (checked in step 3)</li>" : ""}</ul>`;
  html += `<p class="d">Exit &amp; Wipe, at the top right, or the Esc key pressed twice, closes this window at once and wipes what hasn't been kept.</p>`;
  return html;
};

VIEWS.safe = () => {
  let html = `<h3>Is it safe to do this here?</h3><p class="sub">A few questions to help you decide. There are no wrong answers, and nothing has been changed yet. You can stop at any point.</p>`;
  SAFEQ.forEach((item, qi) => {
    const chosen = S.answers[qi];
    html += `<div class="safeq"><p><b>${item.q}</b></p><div class="btnrow" role="group">` +
      item.a.map((a, ai) => `<button type="button" class="btn${chosen === ai ? " on" : ""}" data-act="answer" data-q="${String(qi)}" data-a="${String(ai)}" aria-pressed="${chosen === ai ? "true" : "false"}">${a}</button>`).join("") +
      `</div>${chosen !== undefined && item.advice[chosen] ? `<div class="callout info advice">${item.advice[chosen]}</div>` : ""}</div>`;
  });
  return `${html}<p class="d">These questions give advice. They never stop you going on.</p>`;
};

/** @param {number} at */
function connectSteps(at) {
  const chips = [at === 0 ? "No iPhone plugged in" : "Plugged in", at === 3 ? "Answered" : "Answering", "Connected"];
  return `<div id="wsteps" class="wsteps">` + chips.map((c, i) => {
    const cls = i < at ? "chip on done" : i === at ? "chip now" : "chip";
    return `<span class="${cls}">${i < at ? ic("i-check") : ""}${c}</span>`;
  }).join(`<span class="arrow" aria-hidden="true">→</span>`) + `</div>`;
}

function connectedLine() {
  const d = S.device;
  return `<div class="ch">${greenPill("Connected")}<span>${esc(d.model ?? "iPhone")} · iOS ${esc(d.ios ?? "")} · ${esc(d.usedGB ?? "")} GB in use</span></div>`;
}

VIEWS.connect = () => {
  const d = S.device;
  let html = `<h3>Connect your iPhone</h3><p class="sub">Plug it into this computer with its cable, and unlock it.</p>`;
  if (d.state === "no-service") {
    return `${html}<div class="callout warn"><div class="ch"><span class="pill amber">Not found</span><span>Apple's device service, from the Apple Devices app</span></div>` +
      `<p>${T.noService}</p><div class="btnrow"><button type="button" class="btn" data-act="store">Open the Microsoft Store page</button></div><p class="d">This screen checks again by itself.</p></div>`;
  }
  if (WIN) {
    html += `<div class="callout ok"><div class="ch">${greenPill("Found")}<span>Apple's device service, from the Apple Devices app</span></div><p>Tarnik Import needs it to talk to the iPhone on Windows.</p></div>`;
  }
  if (d.state === "connected" && d.trustedBefore) {
    return `${html}<div class="callout ok" id="cwBox">${connectedLine()}${connectSteps(3)}<p>${T.trustedAtStart}</p></div>`;
  }
  if (d.state === "connected") {
    return `${html}<ol class="todo"><li>Tap <b>Trust</b> on the iPhone and enter your passcode. <b>Done.</b></li></ol>` +
      `<div class="callout ok" id="cwBox">${connectedLine()}${connectSteps(3)}<p>Your iPhone now trusts this computer. Clean-up at the end can undo that.</p></div>`;
  }
  if (d.state === "not-answering") {
    const waited = waitedSeconds(d);
    const stage = waitStage(waited);
    const body = stage === "talk" ? T.talkingBody(WIN) : stage === "still" ? T.stillBody : T.lateBody;
    return `${html}<div class="callout${stage === "talk" ? " info" : " warn"}" id="cwBox" data-stage="${stage}">` +
      `<div class="ch">${ic("i-phone")}<span class="pill amber"><span class="dot"></span>${stage === "talk" ? "Talking to your iPhone" : "Still waiting for your iPhone"}</span>` +
      `<span role="timer" aria-label="time waited" id="cwtimer">${clock(waited)}</span></div>${connectSteps(1)}<p>${body}</p></div>`;
  }
  if (d.state === "trust-denied") {
    return `${html}<div class="callout warn">${alertHead("Your iPhone said Don't Trust.")}<p>Unplug it and plug it in again to be asked again. Nothing has been read.</p></div>`;
  }
  if (d.state === "several") {
    return `${html}<div class="callout warn" id="several">${alertHead(T.several)}<p>${T.severalDo}</p></div>`;
  }
  html += `<ol class="todo">${WIN ? "" : `<li id="accessoryStep">${T.accessoryStep}</li>`}` +
    `<li>Look at the iPhone. It asks <b>Trust This Computer?</b> Tap <b>Trust</b>.</li><li>Enter your iPhone passcode.</li>` +
    `<li>Keep it unlocked until this screen says Connected.</li></ol>`;
  if (d.state === "trusted") return `${html}<div class="callout" id="cwBox"><span class="pill amber">Waiting</span> Waiting for your passcode on the iPhone.</div>`;
  if (d.state === "trust-asked") return `${html}<div class="callout" id="cwBox"><span class="pill amber">Waiting</span> Found an iPhone. Waiting for you to tap Trust on it.</div>`;
  return `${html}<div class="callout" id="cwBox"><span class="pill amber"><span class="dot"></span>Checking</span> ${d.listed ? T.plugIn : T.noneOnCable}` +
    `${connectSteps(d.listed ? 1 : 0)}</div>`;
};

function syncConnectTimer() {
  const run = !S.closed && S.step === "connect" && S.device.state === "not-answering";
  if (!run) {
    if (S.cwTimer !== null) clearInterval(S.cwTimer);
    S.cwTimer = null;
    return;
  }
  if (S.cwTimer !== null) return;
  S.cwTimer = setInterval(() => {
    if (S.closed || S.step !== "connect" || S.device.state !== "not-answering") {
      syncConnectTimer();
      return;
    }
    const waited = waitedSeconds(S.device);
    const box = $("cwBox");
    if (box?.dataset.stage !== waitStage(waited)) {
      renderContent();
      renderDevChip();
      return;
    }
    const t = $("cwtimer");
    if (t) t.textContent = clock(waited);
  }, 1000);
}

function watchDevice() {
  if (S.deviceSub) return;
  S.deviceSub = engine.onDevice(onDevice);
  engine.deviceStatus().then(onDevice, () => {});
}

/** @param {DeviceState} d */
function onDevice(d) {
  const prev = S.device;
  S.device = d;
  if (d.state === "connected") S.trustMadeToday = !d.trustedBefore;
  if (S.closed) return;
  if ((S.step === "before" || S.step === "password") && S.read.phase === "idle" && d.state !== "connected") {
    forgetEstimate();
    S.pwVal = "";
    S.pwShow = false;
    S.pwHelp = false;
    S.notice = "";
    setStep("connect");
    return;
  }
  if (S.step === "connect") {
    renderContent();
    renderFooter();
  }
  if (S.step === "reading" && S.read.phase === "cableOut" && d.state === "connected" && prev.state !== "connected") {
    beginReading();
  }
  const note = $("unplugNote");
  if (note) note.innerHTML = unplugNote();
  if (d.state !== "connected" && S.kc?.iphone) delete S.kc.iphone;
  setChipTimer(d);
  renderDevChip();
  if (S.kc?.open && ["conv", "opts", "ready", "clean"].includes(S.step)) refreshKept().then(() => renderDevChip());
  updateHeart();
}

/** Forgets the estimate: any answer still on its way is of no use any more. */
function forgetEstimate() {
  S.pre = null;
  S.preBusy = false;
  preAsked += 1;
}

/** @param {DeviceState} d */
function setChipTimer(d) {
  if (chipTimer !== null) clearTimeout(chipTimer);
  chipTimer = null;
  if (d.state !== "not-answering" || typeof d.since !== "number") return;
  const at = d.since + STILL_AFTER_S * 1000 + 50 - Date.now();
  if (at > 0) chipTimer = setTimeout(() => renderDevChip(), at);
}

function unplugNote() {
  if (S.read.phase !== "done" || !S.trustMadeToday || S.device.state === "connected") return "";
  return `<div class="callout info">${ic("i-info")} Your iPhone is unplugged. Clean-up can only undo its trust in this computer while it's plugged in.</div>`;
}

// ---------------------------------------------------------------- Before you start, password, Reading

function runPreflight() {
  const asked = ++preAsked;
  S.preBusy = true;
  renderFooter();
  engine.preflight().then((answer) => {
    if (asked !== preAsked) return;
    S.pre = answer;
    S.preFailed = false;
  }, () => {
    if (asked !== preAsked) return;
    S.preFailed = true;
  }).then(() => {
    if (asked !== preAsked) return;
    S.preBusy = false;
    if (!S.closed) renderAll();
  });
}

VIEWS.before = () => {
  let html = `<h3>Before you start</h3><p class="sub">Tarnik Import reads the whole iPhone through the cable, as a backup does, but keeps only your messages.</p>`;
  if (S.notice) {
    html += S.noticeKind === "warn" ? `<div class="callout warn" id="notice">${alertHead(S.notice)}</div>`
      : `<div class="callout info" id="notice">${S.notice}</div>`;
  }
  if (S.kc?.kept) html += `<div class="callout info" id="keptStays">The copy kept on ${esc(keptOnShort())} stays as it is until you keep a new one in its place.</div>`;
  const pre = S.pre;
  if (!pre) {
    if (S.preFailed && !S.preBusy) {
      html += `<div class="callout warn" id="preFailed">${alertHead(T.preFailed)}<p>${T.preFailedDo}</p>` +
        `<div class="btnrow"><button type="button" class="btn" data-act="recheck">Check again</button></div></div>`;
    }
    return html;
  }
  const kept = keptItems();
  const low = pre.freeBytes < pre.needBytes;
  const short = Math.max(1, Math.ceil((pre.needBytes - pre.freeBytes) / 1e9));
  html += `<div class="grid3 cards">`;
  html += `<div class="card"><div class="lbl">${ic("i-clock")} Time</div><div class="val" id="timeRange">${rangeText(pre.estimateLowMinutes, pre.estimateHighMinutes)}</div>` +
    `<p class="d">For this iPhone, with ${esc(pre.usedGB)} GB in use. Most of the time goes on photos and videos, which pass through and aren't kept. It's an estimate: once reading starts, the time left follows the iPhone's own progress. It must stay plugged in, but you can use the computer.` +
    `${S.againFrom ? ` Last time this iPhone took ${aboutTime(S.againFrom)}.` : ""}</p></div>`;
  html += low
    ? `<div class="card bad" id="spaceCard"><div class="lbl">${ic("i-drive")} Space</div><div class="val">Not enough yet</div>` +
      `<p class="d">Only your messages are kept, about ${aboutSize(kept.bytes)}, but Tarnik Import needs ${gbWhole(pre.needBytes)} free while it works. This computer has ${gb1(pre.freeBytes)} free. Free up about ${String(short)} GB, then choose Check again.</p>` +
      `<button type="button" class="btn" data-act="recheck"${S.preBusy ? " disabled" : ""}>Check again</button></div>`
    : `<div class="card okc" id="spaceCard"><div class="lbl">${ic("i-drive")} Space</div><div class="val">Enough space</div>` +
      `<p class="d">Only your messages are kept, about ${aboutSize(kept.bytes)}, so no room is needed for a full backup of this iPhone. This computer has ${gb1(pre.freeBytes)} free.</p></div>`;
  html += `<div class="card"><div class="lbl">${ic("i-keep")} Kept</div><div class="val">Messages only</div><p class="d">iMessage, SMS and RCS. Everything else passes through and isn't saved.</p></div></div>`;
  html += `<div class="lbl">Also read</div><label class="chk"><input type="checkbox" data-act="opt" data-key="contacts"${S.contacts ? " checked" : ""}>` +
    `<span>Contact names<span class="cs">Shows a name, such as \u201cMum\u201d, instead of a number. Reads Contacts from the iPhone too. Recommended.</span></span></label>`;
  html += `<div class="callout info" id="keepnote"><p><b>Not copied</b> Photos, videos and voice notes. They stay on your iPhone, and the transcript lists each one by name and time.</p>` +
    `<p><b>Kept</b> Your messages, about ${aboutSize(kept.bytes)}, encrypted, on this computer until clean-up.</p></div>`;
  if (pre.hasBackupPassword) {
    html += `<div class="callout info">${coralIc("i-key")} <b>This iPhone has a backup password.</b> You'll be asked for it next, before the reading starts.</div>`;
  }
  return html;
};

VIEWS.password = () => {
  const needed = pwRetry() && S.read.code === "password-needed";
  const retry = pwRetry();
  let html = `<h3>Your iPhone has a backup password</h3><p class="sub">${needed ? "Your iPhone's backups to a computer are protected by a password" : "Your iPhone says its backups to a computer are protected by a password"}, even if you don't remember setting one. It may have been set years ago, on another computer or an earlier iPhone, or by whoever set this iPhone up. Tarnik Import needs it to read your messages.</p>`;
  if (needed) html += `<div class="callout info" id="pwNeeded">${coralIc("i-key")} <b>${T.pwNeeded}</b> ${T.pwNeededDo}</div>`;
  else if (S.pwWrong) html += `<div class="callout warn" id="pwWrong">${alertHead(T.wrongPw)}<p>${T.wrongPwDo}</p></div>`;
  if (S.backAsk) {
    html += `<div class="callout warn ask" id="backAsk"><b>${T.backAsk}</b><div class="btnrow">` +
      `<button type="button" class="btn primary" data-act="back-no">Stay</button><button type="button" class="btn" data-act="back-yes">Go back and delete</button></div></div>`;
  }
  html += `<label class="lbl" for="pwin">Backup password</label><div class="pwrow"><input id="pwin" data-act="pw" type="${S.pwShow ? "text" : "password"}" autocomplete="off" spellcheck="false" value="${esc(S.pwVal)}">` +
    `<button type="button" class="btn" data-act="pw-show">${S.pwShow ? "Hide" : "Show"}</button></div>`;
  html += `<p class="d" id="pwNote">Used only on this computer to open the copy of your messages. Never saved, never sent anywhere.${retry ? "" : " It's checked when the reading finishes. If it's wrong, you can try others then, without reading the iPhone again."}</p>`;
  html += `<button type="button" class="link" data-act="pw-help" aria-expanded="${S.pwHelp ? "true" : "false"}">${S.pwHelp ? "Hide this" : "Not sure what it is?"}</button>`;
  if (S.pwHelp) {
    html += `<div class="callout info" id="pwHelp"><p><b>If you're not sure of the backup password</b></p>` +
      `<p><b>Try the passwords you use most.</b> Many people use the same one as their Apple Account (once called Apple ID), their iPhone passcode or this computer's password. Trying one locks nothing and tells nobody: it's checked only here, on this computer, and you can try as many as you like.</p>` +
      `${WIN ? "" : `<p id="pwKeychain"><b>It may be saved on this Mac.</b> Open Keychain Access, choose the login keychain, search for \u201cbackup\u201d and look for an item called iOS Backup or iPhone Backup.</p>`}` +
      `<p><b>Or remove it on the iPhone:</b> in Settings, General, Transfer or Reset iPhone, Reset, choose Reset All Settings. Your messages, photos and apps stay; settings such as the wallpaper, the Home Screen layout and Wi-Fi networks go back to how they started, and Bluetooth devices, an Apple Watch and Apple Pay cards need setting up again. Someone else may notice. It's your choice.${retry ? " The iPhone would then need reading again." : ""}</p>` +
      `<p><b>Or stop here.</b> ${retry ? "What was read from your iPhone will be deleted." : "Nothing has been read."}</p></div>`;
  }
  return html;
};

function beginReading() {
  S.read = freshRead();
  S.read.phase = "waitPasscode";
  S.waitSince = null;
  stopWaitClock();
  S.conv.loaded = false;
  const password = S.pre?.hasBackupPassword ? S.pwVal : "";
  engine.startReading({ contacts: S.contacts, password }, onProgress).catch(() => {
    if (S.closed || S.read.phase !== "waitPasscode") return;
    S.read.phase = "error";
    S.read.code = "not-started";
    setCloseGuard(guardWanted());
    if (S.step === "reading") renderAll();
  });
  if (S.step === "reading") renderAll();
}

/** @param {ReadProgress} p */
function onProgress(p) {
  if (S.closed) return;
  const prev = S.read.phase;
  Object.assign(S.read, {
    phase: p.phase, code: p.code ?? "", pct: p.percent, received: p.receivedBytes, kept: p.keptBytes,
    eta: p.etaMinutes, found: p.found ?? [],
  });
  if (p.phase === "waitPasscode" && p.waitingSince) {
    S.waitSince = p.waitingSince;
    startWaitClock();
  } else if (p.phase !== "waitPasscode") {
    S.waitSince = null;
    stopWaitClock();
  }
  setCloseGuard(guardWanted());
  if (p.phase === "done") {
    refreshKept().then(() => {
      if (!S.closed && S.step === "reading") renderContent();
    });
    S.pwVal = "";
  }
  if (p.phase === "error" && (p.code === "wrong-password" || p.code === "password-needed")) {
    S.pwWrong = true;
    S.pwVal = "";
    S.pwShow = false;
    setStep("password");
    return;
  }
  if (p.phase === "error" && p.code === "disk-full") {
    S.read = freshRead();
    forgetEstimate();
    S.notice = T.diskFull;
    S.noticeKind = "warn";
    S.step = "before";
    runPreflight();
    renderAll();
    return;
  }
  if (p.phase === "error") {
    S.read.error = p.message ?? "";
    if (p.code === "unknown" && prev === "checkingPassword") S.read.code = "open-failed";
  }
  if (p.phase === "cableOut") S.read.confirmStop = false;
  if (S.step !== "reading") return;
  if (p.phase === "reading" && prev === "reading" && $("rbar")) {
    updateReading();
    return;
  }
  renderContent();
  renderFooter();
  renderRail();
  updateHeart();
}

function startWaitClock() {
  if (S.waitTimer !== null) return;
  S.waitTimer = setInterval(() => {
    const t = $("wtimer");
    if (!t && S.step !== "reading") {
      stopWaitClock();
      return;
    }
    if (t && S.waitSince) t.textContent = clock(Math.max(0, Math.floor((Date.now() - Date.parse(S.waitSince)) / 1000)));
  }, 1000);
}
function stopWaitClock() {
  if (S.waitTimer !== null) clearInterval(S.waitTimer);
  S.waitTimer = null;
}

function updateReading() {
  const r = S.read;
  const p = Math.floor(r.pct);
  const bar = $("rbar");
  if (bar) bar.style.width = `${String(Math.max(0, Math.min(100, r.pct)))}%`;
  const stage = $("rstage");
  if (stage) stage.textContent = `Reading your iPhone · ${String(p)}%`;
  const pct = $("rpct");
  if (pct) pct.textContent = `${String(p)}%`;
  const eta = $("reta");
  if (eta) eta.textContent = minutesLeft(r.eta);
  const recv = $("rrecv");
  if (recv) recv.textContent = gb1(r.received);
  const kept = $("rkept");
  if (kept) kept.textContent = size(r.kept);
  const found = $("rfound");
  if (found) {
    found.innerHTML = foundList();
    brandCase(found);
  }
}

function foundList() {
  const done = finished();
  const arrived = new Map(S.read.found.map((f) => [f.key, f]));
  const items = keptItems().items.filter((i) => !done || arrived.has(i.key));
  return items.map((i) => {
    const got = arrived.get(i.key);
    return `<li${got ? ' class="on"' : ""}>${ic(got ? "i-check" : "i-clock")}<span>${esc(i.label)}</span>` +
      `<span class="sz">${got ? foundSize(got.bytes) : "waiting"}</span></li>`;
  }).join("") +
    `<li>${ic("i-keep")}<span>Everything else: let go as it ${done ? "arrived" : "arrives"}</span><span class="sz">not kept</span></li>`;
}

VIEWS.reading = () => {
  const r = S.read;
  let html = `<h3>Reading your iPhone</h3><p class="sub">Your iPhone sends everything, as it would for a backup. Tarnik Import keeps your messages and lets the rest go as it arrives.</p>`;
  if (r.phase === "waitPasscode" || r.phase === "idle") {
    const waited = S.waitSince ? clock(Math.max(0, Math.floor((Date.now() - Date.parse(S.waitSince)) / 1000))) : "";
    return `${html}<div class="callout" id="waitBox"><div class="ch">${ic("i-phone")}<span class="pill amber"><span class="dot"></span>Waiting for your iPhone to start sending</span>` +
      `<span role="timer" aria-label="time waited" id="wtimer">${waited}</span></div><p><b>${T.waitHead}</b></p><p>${T.waitBody}</p></div>`;
  }
  if (r.phase === "cableOut") {
    return `${html}<div class="callout warn">${alertHead("The cable came out.")}<p>Plug your iPhone back in to start again. What had been read was deleted, and nothing on your iPhone was changed.</p></div>`;
  }
  if (r.phase === "error") {
    const retryBtn = `<div class="btnrow"><button type="button" class="btn" data-act="retry-read">Try again</button></div>`;
    if (r.code === "open-failed") return `${html}<div class="callout warn" id="readError">${alertHead(T.openFailed)}<p>${T.openFailedDo}</p>${retryBtn}</div>`;
    if (r.code === "not-started") return `${html}<div class="callout warn" id="readError">${alertHead(T.notStarted)}<p>${T.notStartedDo}</p>${retryBtn}</div>`;
    return `${html}<div class="callout warn" id="readError">${alertHead(r.error ? esc(r.error) : "The iPhone stopped the backup.")}<p>${T.tryAgain}</p>${retryBtn}</div>`;
  }
  const done = finished();
  const p = done ? 100 : Math.floor(r.pct);
  const pw = !!S.pre?.hasBackupPassword;
  /** @param {string} cls @param {string} text @param {string} [id] */
  const stage = (cls, text, id) =>
    `<li class="${cls}"${id ? "" : ""}>${ic(cls === "done" ? "s-done" : cls === "cur" ? "s-active" : "s-pending")}<span${id ? ` id="${id}"` : ""}>${text}</span></li>`;
  html += `<ol class="rstages" id="rstages">${stage("done", "Passcode entered on the iPhone")}` +
    stage(done ? "done" : "cur", `Reading your iPhone · ${String(p)}%`, "rstage") +
    stage(r.phase === "done" ? "done" : r.phase === "checkingPassword" ? "cur" : "", pw ? "Opening your messages with the backup password" : "Getting your messages ready") +
    `</ol>`;
  html += segBar(p, "rbar", r.phase === "done");
  html += `<div class="rline"><span id="rpct">${String(p)}%</span><span id="reta">${done ? "Finished" : minutesLeft(r.eta)}</span></div>`;
  html += `<div class="grid2 counters"><div><div class="lbl">Received from iPhone</div><div class="val" id="rrecv">${gb1(r.received)}</div><div class="d">Everything the iPhone ${done ? "sent" : "sends"}. Not kept.</div></div>` +
    `<div><div class="lbl">Kept on this computer</div><div class="val" id="rkept">${size(r.kept)}</div><div class="d">${done ? "Your messages only, encrypted." : "Your messages only, encrypted until clean-up."}</div></div></div>`;
  html += `<div class="lbl" id="foundHead">${done ? "What was kept" : "Found so far"}</div><ul class="found" id="rfound">${foundList()}</ul>`;
  if (r.phase === "checkingPassword") html += `<div class="callout info">Opening your messages with the backup password…</div>`;
  if (r.phase === "done") {
    html += `<div class="callout ok" id="doneBox"><div class="ch">${greenPill("Done")}<span>Your messages are ready to choose from.</span></div>` +
      `<p>${pw ? "The backup password worked. " : ""}The rest of the iPhone wasn't kept. You can unplug it now, or leave it plugged in so clean-up can undo the trust.</p></div>` +
      `<div id="unplugNote">${unplugNote()}</div>`;
  }
  if (r.phase === "reading" && !r.confirmStop) {
    html += `<div class="callout info" id="lockNote">${ic("i-phone")} <b>${T.lockHead}</b> ${T.lockBody}</div><p class="d" id="awakeLine">${T.awake}</p>`;
  }
  if (r.phase === "reading" && r.confirmStop) {
    html += `<div class="callout warn" id="stopConfirm"><b>Stop reading?</b> What's been read so far will be deleted. Your iPhone isn't affected.` +
      `${S.kc?.kept ? ` The copy kept on ${esc(keptOnShort())} stays as it is.` : ""}` +
      `<div class="btnrow"><button type="button" class="btn primary" data-act="stop-no">Keep reading</button><button type="button" class="btn" data-act="stop-yes">Stop and delete</button></div></div>`;
  }
  return html;
};

function stopYes() {
  engine.stopReading().then(() => {
    if (S.closed) return;
    S.read = freshRead();
    S.pwVal = "";
    S.pwShow = false;
    S.notice = T.stopped;
    S.noticeKind = "info";
    S.step = "before";
    renderAll();
  }, () => {});
}

function backFromRead() {
  engine.stopReading().then(() => {
    if (S.closed) return;
    S.read = freshRead();
    S.pwVal = "";
    S.pwShow = false;
    go(-1);
  }, () => {});
}

function retryPassword() {
  S.pwWrong = false;
  S.step = "reading";
  S.read.phase = "checkingPassword";
  renderAll();
  const password = S.pwVal;
  engine.checkPassword(password).then((ok) => {
    if (S.closed) return;
    if (!ok) {
      S.pwWrong = true;
      S.pwVal = "";
      S.read.phase = "error";
      S.read.code = "wrong-password";
      setStep("password");
      return;
    }
    S.pwVal = "";
    if (S.read.phase !== "done") {
      S.read.phase = "done";
      S.read.code = "";
      renderAll();
    }
  }, () => {
    if (S.closed) return;
    if (!S.pre?.hasBackupPassword) S.pwVal = "";
    if (S.read.phase === "checkingPassword") {
      S.read.phase = "error";
      S.read.code = "open-failed";
    }
    renderAll();
  });
}

// Screens of later steps: drawn by their own code.
VIEWS.conv = () => `<h3>Choose a conversation</h3>`;
VIEWS.opts = () => `<h3>Dates and options</h3>`;
VIEWS.ready = () => `<h3>Ready for Tarnik</h3>`;
VIEWS.clean = () => `<h3>Clean up</h3>`;

// ---------------------------------------------------------------- closing

function closeNow() {
  if (S.closed) return;
  S.closed = true;
  setCloseGuard(false);
  S.pwVal = "";
  stopWaitClock();
  document.body.innerHTML = "";
  document.body.classList.add("closed");
  document.body.dataset.closed = "1";
  document.title = "Tarnik Import";
  engine.quit().catch(() => {});
}

// ---------------------------------------------------------------- listeners

/** @type {Record<string, (el: HTMLElement) => void>} */
const CLICK = {
  next: () => go(1),
  back: () => go(-1),
  answer: (el) => {
    S.answers[Number(el.dataset.q)] = Number(el.dataset.a);
    renderContent();
  },
  store: () => {
    engine.openAppleDevicesStore().catch(() => {});
  },
  recheck: () => {
    runPreflight();
    renderContent();
  },
  "pw-show": () => {
    S.pwShow = !S.pwShow;
    renderContent();
    /** @type {HTMLInputElement | null} */ ($("pwin"))?.focus();
  },
  "pw-help": () => {
    S.pwHelp = !S.pwHelp;
    renderContent();
  },
  "back-no": () => {
    S.backAsk = false;
    renderContent();
  },
  "back-yes": () => go(-1),
  "back-read": () => backFromRead(),
  "stop-ask": () => {
    S.read.confirmStop = true;
    renderContent();
  },
  "stop-no": () => {
    S.read.confirmStop = false;
    renderContent();
  },
  "stop-yes": () => stopYes(),
  "retry-read": () => beginReading(),
  another: () => {
    if (S.read.phase !== "done" || S.writing || S.step === "conv") return;
    S.conv.loaded = false;
    setStep("conv");
  },
  "to-clean": () => {
    if (S.read.phase !== "done" || S.writing || S.step === "clean") return;
    S.cleanFrom = S.step;
    setStep("clean");
  },
};

document.addEventListener("click", (e) => {
  if (S.closed) return;
  const target = /** @type {Element | null} */ (e.target);
  if (target?.closest("#exitBtn")) {
    closeNow();
    return;
  }
  const el = /** @type {HTMLElement | null} */ (target?.closest("[data-act]") ?? null);
  if (!el || /** @type {HTMLButtonElement} */ (el).disabled) return;
  const arm = CLICK[el.dataset.act ?? ""];
  if (arm) arm(el);
});
document.addEventListener("change", (e) => {
  if (S.closed) return;
  const el = /** @type {HTMLInputElement} */ (e.target);
  if (el?.dataset?.act === "opt" && el.dataset.key === "contacts") {
    S.contacts = el.checked;
    renderContent();
  }
});
document.addEventListener("input", (e) => {
  if (S.closed) return;
  const el = /** @type {HTMLInputElement} */ (e.target);
  if (el?.dataset?.act === "pw") {
    S.pwVal = el.value;
    renderFooter();
  }
});
onCloseRequested(() => {
  if (S.closed) return;
  if (!readingNow() && !(copyHeld() && !copyKeptNow())) closeNow();
});

// ---------------------------------------------------------------- the start

async function start() {
  const version = $("version");
  if (version) version.textContent = `${WIN ? "Windows" : "macOS"} v${APP_VERSION}`;
  brandCase(document.querySelector("aside.rail"));
  const theme = getTheme().then((t) => {
    if (t) document.documentElement.setAttribute("data-theme", t);
    document.documentElement.setAttribute("data-ready", "1");
  });
  const leftovers = engine.recoverLeftovers().then((answer) => answer, () => null);
  const answer = await leftovers;
  if (answer) {
    S.recovered = !!answer.found;
    S.ended = !!answer.ended && !answer.copyLeft;
    S.recoveredLeft = { copy: !!answer.copyLeft, parts: !!answer.partsLeft };
  }
  await refreshKept();
  await theme;
  renderAll();
}

if (!inWindow) {
  Object.defineProperty(window, "__tarnikApp", {
    value: Object.freeze({
      get pwHeld() {
        return S.pwVal !== "";
      },
      get keptPwHeld() {
        return false;
      },
    }),
  });
}

start();
