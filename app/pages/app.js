// The page's main module: one state, the steps and their screens, the rail, the footer, the device
// chip, and the wording and formats every screen shares. Everything about the iPhone goes through
// `engine`; this module touches no device, file or network itself.
import { getTheme, onCloseRequested, setCloseGuard, setTheme } from "./shell.js";
import { engine, inWindow } from "./engine.js";
import { APP_VERSION } from "./version.js";

/** @typedef {import("./engine.js").DeviceState} DeviceState */
/** @typedef {import("./engine.js").ReadProgress} ReadProgress */
/** @typedef {import("./engine.js").Preflight} Preflight */
/** @typedef {import("./engine.js").KeptCopy} KeptCopy */
/** @typedef {import("./engine.js").CleanUpPlan} CleanUpPlan */
/** @typedef {import("./engine.js").CleanUpWhat} CleanUpWhat */

// ---------------------------------------------------------------- wording and formats

/** Said of a trust this program made, which Clean up can undo. */
const TRUST_UNDO = "Clean-up at the end can undo that.";

/** Every set sentence of the page, once. */
export const T = {
  planFailed: "Tarnik Import couldn't check what to remove.",
  leftHead: "Not everything could be removed.",
  earlierFiles: "Files you kept from earlier sessions stay where you saved them. Delete them as you would any other file.",
  trustedAtStartClean: "Your iPhone already trusted this computer when Tarnik Import started",
  keptHead: "A copy of your messages is kept on this computer",
  keptBody: "It's locked with the password you chose. Open it to bring in another conversation without reading the iPhone again, or remove it.",
  keptWrong: "That password didn't open the kept copy.",
  keptWrongDo: "Try again. There's no limit, and trying doesn't change anything.",
  keptForgot: "Without the password nobody can open the copy, including Tarnik. You can remove it and read the iPhone again.",
  keptLeft: "Part of the copy of your messages is still on this computer. It's encrypted, and Tarnik Import tries again to remove it when it closes.",
  keepPwRule: "At least 8 characters. It isn't saved anywhere and can't be recovered: if it's forgotten, nobody can open the copy, and the iPhone would need reading again.",
  keepShort: "Use at least 8 characters.",
  keepDiffer: "The two passwords aren't the same.",
  keepFailed: "The copy couldn't be kept. It's still here until Tarnik Import closes.",
  keptNote: "The copy stays on this computer after Tarnik Import closes, locked with your password.",
  keptNoteTrust: "Clean up can still undo your iPhone's trust in this computer.",
  closeReading: "Stop reading and close? What's been read so far will be deleted, and you'd have to start again.",
  closeAsk: "Closing removes the copy of your messages. To bring in another conversation later, the iPhone would need reading again",
  aboutLead: "Tarnik helps you see the patterns in a relationship's phone message conversations and keep them as evidence. Tarnik Import is its free companion: it brings your iPhone messages to it.",
  recovered: "Tarnik Import closed unexpectedly last time. The copy it was making has been removed.",
  recoveredCopyLeft: "Part of the copy it was making couldn't be removed yet. It's encrypted with a key that no longer exists, so it can't be read. Tarnik Import tries again when it closes.",
  recoveredPartLeft: "A half-made file it left in your Downloads folder, while it was making the files, couldn't be removed yet, and it may hold some of your messages. Tarnik Import tries again when it closes, and each time it opens.",
  stopped: "Stopped. What had been read so far has been deleted. Your iPhone isn't affected.",
  discover: "Tarnik helps you see the patterns in a relationship's phone message conversations and keep them as evidence.",
  noService: "Tarnik Import needs Apple's free Apple Devices app to talk to an iPhone.",
  plugIn: "Plug your iPhone into this computer with its cable, and unlock it.",
  noneOnCable: "No iPhone on the cable yet. Plug it into this computer and unlock it.",
  accessoryStep: "If your Mac asks <b>Allow accessory to connect?</b>, click <b>Allow</b>. If you clicked Don't Allow, unplug your iPhone and plug it in again.",
  talkingBody: (/** @type {boolean} */ mac) => `Your iPhone is plugged in. It can take up to about 5 minutes to answer, often because ${mac ? "your Mac" : "this computer"} is also syncing it. Keep it plugged in and unlocked. There's nothing to do on either screen.`,
  stillBody: "It's taking longer than usual, but it usually answers by itself. Keep it plugged in and unlocked, and keep waiting.",
  lateBody: "It still hasn't answered. Unplug it, wait five seconds, plug it back in and give it another 5 minutes. If it still doesn't answer, try another cable or port, or restart the iPhone.",
  several: "More than one iPhone is plugged in.",
  severalDo: "Unplug the ones you don't want to read.",
  trustedAtStart: (/** @type {boolean} */ ours) => `This iPhone already trusted this computer when Tarnik Import started, so it didn't ask again. ${ours ? TRUST_UNDO : "Clean-up will leave that as it was."}`,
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
  listFailed: "The conversations couldn't be listed.",
  writeFailed: "The transcript couldn't be made.",
  writeFailedDo: "The copy of your messages is still here, so you can try again without reading the iPhone again.",
  writeFailedMac: "If your Mac asked whether Tarnik Import can use your Downloads folder and you chose Don't Allow, you can allow it in System Settings, under Privacy &amp; Security, then Files and Folders.",
  downloadsMac: "The three files go to your Downloads folder. The first time, your Mac may ask whether Tarnik Import can use it: choose Allow.",
  tarnikFailed: (/** @type {string} */ address) => `Your browser didn't open. You can type ${address} into it yourself.`,
  folderFailed: "The folder couldn't be shown. The files are in your Downloads folder.",
  canDo: [
    "Tarnik reads the conversation against the framework that police and prosecutors in England and Wales use for coercive and controlling behaviour.",
    "Every finding points to the messages it rests on, and a reply made under pressure is shown beside what came before it.",
    "It makes a PDF report you can give to the police, an IDVA or a solicitor.",
  ],
  accountLine: "Your full Tarnik account comes from the Tarnik phone app, on the App Store or Google Play. You need it to buy analyses and for one of its paid features, and you can sign in to it in your browser too.",
  linksNote: "The transcript and PDF are yours either way: you can read, keep and share them without Tarnik. Each link opens in your browser, which may keep it in its history. Tarnik Import itself stays offline.",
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

const NUMBERS = new Intl.NumberFormat("en-GB");
/** Rounds halves upward. @param {number} x */
const round = (x) => Math.floor(x + 0.5);

/** @param {number} n */
export const fmtN = (n) => NUMBERS.format(round(n));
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
/** The size of made files: below 1 MB in kilobytes, never 0; otherwise as `sizeSmall`. @param {number} bytes */
export const fileSize = (bytes) => (bytes < 1e6 ? `${String(Math.max(1, round(bytes / 1000)))} KB` : sizeSmall(bytes));
/** @param {number} bytes */
export const foundSize = (bytes) => (bytes < 0.5e6 ? "under 1 MB" : `${String(round(bytes / 1e6))} MB`);
/**
 * What is kept so far: as `size`, but above nothing and under 1 MB as each kept item says it, never
 * 0 MB beside items that are there.
 * @param {number} bytes
 */
export const keptSize = (bytes) => (bytes > 0 && bytes < 1e6 ? foundSize(bytes) : size(bytes));
/** @param {number} bytes */
export const aboutSize = (bytes) =>
  bytes >= 0.5e9 ? `${String(Math.max(1, round(bytes / 1e9)))} GB` : `${String(Math.max(100, round(bytes / 1e8) * 100))} MB`;

/** A count and its word, the word singular for exactly one. @param {number} n @param {string} word */
const plural = (n, word) => `${fmtN(n)} ${word}${n === 1 ? "" : "s"}`;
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
 * How long a reading took, in words; empty when that is not known. A reading of under a second is
 * known too, and words as the shortest time.
 * @param {number | null | undefined} seconds
 */
function readingTook(seconds) {
  return typeof seconds === "number" ? aboutTime(Math.max(1, seconds)) : "";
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

/** One formatter per zone: making one is far dearer than using it. @type {Map<string, Intl.DateTimeFormat>} */
const zoneFormats = new Map();
/** A zone's offset from UTC in milliseconds, per quarter hour of UTC. @type {Map<string, number>} */
const zoneOffsets = new Map();
const QUARTER_HOUR = 900_000;

/**
 * A zone's offset at a moment. Zones change their offset only on a quarter hour of UTC, so one
 * look-up serves every moment of that quarter hour (a list shows thousands of times).
 * @param {number} ms
 * @param {string} tz
 */
function zoneOffset(ms, tz) {
  const start = Math.floor(ms / QUARTER_HOUR) * QUARTER_HOUR;
  const key = `${tz} ${String(start)}`;
  const known = zoneOffsets.get(key);
  if (known !== undefined) return known;
  let format = zoneFormats.get(tz);
  if (!format) {
    format = new Intl.DateTimeFormat("en-GB", {
      timeZone: tz, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit",
      second: "2-digit", hourCycle: "h23",
    });
    zoneFormats.set(tz, format);
  }
  const parts = format.formatToParts(new Date(start));
  /** @param {string} type */
  const get = (type) => Number(parts.find((p) => p.type === type)?.value ?? 0);
  const local = Date.UTC(get("year"), get("month") - 1, get("day"), get("hour"), get("minute"), get("second"));
  const offset = local - start;
  if (zoneOffsets.size > 20_000) zoneOffsets.clear();
  zoneOffsets.set(key, offset);
  return offset;
}

/**
 * The year, month, day, hour, minute and second of a moment in a zone.
 * @param {string} iso
 * @param {string} tz
 */
export function dparts(iso, tz) {
  const ms = Date.parse(iso);
  const at = new Date(ms + zoneOffset(ms, tz));
  return {
    year: at.getUTCFullYear(), month: at.getUTCMonth() + 1, day: at.getUTCDate(),
    hour: two(at.getUTCHours()), minute: two(at.getUTCMinutes()), second: two(at.getUTCSeconds()),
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
/**
 * The attributes that tie a field to the sentence (by its id) saying that what was tried in it
 * failed, while `on`, and always to its hint (by its id) when it has one. The sentence is read
 * first, as it stands above the field and the hint below.
 * @param {string} sentence @param {boolean} on @param {string} [hint]
 */
const wrongTie = (sentence, on, hint) => {
  const ids = [...(on ? [sentence] : []), ...(hint ? [hint] : [])].join(" ");
  return `${on ? ` aria-invalid="true"` : ""}${ids ? ` aria-describedby="${ids}"` : ""}`;
};
/**
 * The same tie to the sentence, set or cleared on a field as the user types; whatever else
 * describes the field (its hint) stays.
 * @param {Element} el @param {string} sentence @param {boolean} on
 */
function tieField(el, sentence, on) {
  const others = (el.getAttribute("aria-describedby") ?? "").split(/\s+/).filter((id) => id !== "" && id !== sentence);
  const ids = on ? [sentence, ...others] : others;
  if (on) el.setAttribute("aria-invalid", "true");
  else el.removeAttribute("aria-invalid");
  if (ids.length > 0) el.setAttribute("aria-describedby", ids.join(" "));
  else el.removeAttribute("aria-describedby");
}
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
  `<div class="bar seg${done ? " done" : ""}"><span${id ? ` id="${id}"` : ""} style="transform: ${fillTo(pct)}"></span>` +
  `<i style="left: 25%"></i><i style="left: 50%"></i><i style="left: 75%"></i></div>`;
/** A bar's fill at a percentage: the whole fill narrowed, so that it grows without being drawn again. @param {number} pct */
const fillTo = (pct) => `scaleX(${String(Math.max(0, Math.min(100, pct)) / 100)})`;

const APPLE = /\b(iPhone|iMessage|iOS|iPad|iCloud|Mac)('s|s)?\b/g;

/** A text in capitals, Apple's names kept as Apple writes them. @param {string} text */
export function capitals(text) {
  let out = "", at = 0;
  APPLE.lastIndex = 0;
  for (let m = APPLE.exec(text); m; m = APPLE.exec(text)) {
    out += text.slice(at, m.index).toUpperCase() + m[0];
    at = m.index + m[0].length;
  }
  return out + text.slice(at).toUpperCase();
}

/**
 * Keeps Apple's names as Apple writes them inside capital-letter styles, and the words of those
 * styles as written for assistive tools. A style's capitals are only its look: a text shown in
 * capitals becomes a span that draws it in capitals from its data-caps (Apple's names kept, the
 * drawing hidden from assistive tools) and holds the words as written, unseen, for them to read.
 * Any other text holding an Apple name has each name in a span of class `an`.
 * @param {Element | null} region
 */
export function brandCase(region) {
  if (!region) return;
  const walker = document.createTreeWalker(region, NodeFilter.SHOW_TEXT);
  /** @type {Text[]} */
  const caps = [];
  /** @type {Text[]} */
  const named = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = /** @type {Text} */ (n);
    const parent = text.parentElement;
    if (!parent || !text.data.trim() || parent.closest(".cap, .an")) continue;
    if (getComputedStyle(parent).textTransform === "uppercase") caps.push(text);
    else {
      APPLE.lastIndex = 0;
      if (APPLE.test(text.data)) named.push(text);
    }
  }
  for (const text of caps) {
    const cap = document.createElement("span");
    cap.className = "cap";
    cap.dataset.caps = capitals(text.data);
    const words = document.createElement("span");
    words.className = "capw";
    words.textContent = text.data;
    cap.append(words);
    text.replaceWith(cap);
  }
  for (const text of named) {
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
  // The heart is an element of its own over the drawing, so that its moves and its beat are done by
  // moving that element alone, never by drawing the mark again.
  return `<span class="${cls}" style="width: ${String(width)}px; height: ${String(height)}px; --s: ${String(width / 250)}" role="img" aria-label="Tarnik">` +
    `<svg width="${String(width)}" height="${String(height)}" viewBox="13 8 250 108" aria-hidden="true"><use href="#wm-body" x="13" y="8" width="250" height="108"/></svg>` +
    `<span class="hpos"><svg class="hbeat" viewBox="-100 -75 200 150" aria-hidden="true"><use href="#wm-heart" x="-100" y="-75" width="200" height="150"/></svg></span></span>`;
}

// ---------------------------------------------------------------- state

const PLAT = engine.platform();
const WIN = PLAT === "windows";
const MAC = PLAT === "mac";
/** How the version line and the feedback details name this edition and its system. */
const EDITION = { mac: ["Mac", "macOS"], windows: ["Windows", "Windows"], linux: ["Linux", "Linux"] }[PLAT];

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

/**
 * The Clean up screen's state, made fresh each time the step is entered.
 * @param {boolean} keptNow
 */
const freshClean = (keptNow) => ({
  filesChoice: /** @type {"keep" | "remove"} */ ("keep"),
  copyChoice: /** @type {"remove" | "keep" | "keep-gone"} */ (keptNow ? "keep" : "remove"),
  installer: true, trust: true, theme: true,
  guard: /** @type {null | "copy" | "files" | "both"} */ (null),
  state: /** @type {"list" | "removing" | "left"} */ ("list"),
  plan: /** @type {CleanUpPlan | null} */ (null),
  trustKnown: false,
  removing: /** @type {[CleanKey, string][]} */ ([]),
  done: /** @type {Set<string>} */ (new Set()),
  left: /** @type {CleanKey[]} */ ([]),
});

/** The Welcome card's state, always made fresh. */
const freshKv = () => ({
  mode: /** @type {"card" | "open"} */ ("card"), pw: "", show: false, wrong: false, busy: false,
  forgot: false, ask: false, left: false, failed: false,
});

const S = {
  step: /** @type {Step} */ ("welcome"),
  closed: false,
  recovered: false,
  ended: false,
  recoveredLeft: { copy: false, parts: false },
  answers: /** @type {Record<number, number>} */ ({}),
  device: /** @type {DeviceState} */ ({ state: "waiting" }),
  deviceSub: /** @type {(() => void) | null} */ (null),
  // The trust is this program's, made in this run or by the reading of the copy open or kept: the
  // engine's word, the same that Clean up's plan goes by.
  trustMadeToday: false,
  // An iPhone has been connected in this run: until one has, the engine knows of no trust at all.
  phoneSeen: false,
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
  conv: {
    items: /** @type {Conversation[]} */ ([]), total: 0, search: "", peopleOnly: false, loaded: false,
    show: /** @type {"all" | "people" | "groups"} */ ("all"), sort: /** @type {SortKey} */ ("most"),
    all: /** @type {Conversation[] | undefined} */ (undefined),
  },
  convId: /** @type {string | null} */ (null),
  contactNames: true,
  ticks: /** @type {Record<string, Set<string>>} */ ({}),
  gfilter: /** @type {{ ids: string[], who: string } | null} */ (null),
  listFailed: false,
  tz: TZ_HERE,
  quick: "whole",
  fromVal: /** @type {string | null} */ (null),
  toVal: /** @type {string | null} */ (null),
  fromFor: /** @type {string | null} */ (null),
  cal: /** @type {{ which: "from" | "to", y: number, m: number, typed: string, typedBad: boolean } | null} */ (null),
  writing: false,
  writeStage: "transcript",
  writeFailed: false,
  result: /** @type {ExportResult | null} */ (null),
  resultConv: /** @type {Conversation | null} */ (null),
  showDet: false,
  saved: /** @type {{ ok: true, name: string, files: string[] | null, where: string, path: string } | { ok: false, gone: boolean } | null} */ (null),
  savedTo: /** @type {string | null} */ (null),
  tarnikFailed: false,
  // Where the last Show in folder failed (its button's place), or nothing.
  folderFailed: "",
  cleanFrom: /** @type {Step | null} */ (null),
  clean: freshClean(false),
  planFailed: false,
  closeAsk: /** @type {false | "reading" | "kept"} */ (false),
  panel: /** @type {null | "about" | "newto" | "feedback"} */ (null),
  kc: /** @type {KeptCopy | null} */ (null),
  fromKept: false,
  kv: freshKv(),
  sheet: /** @type {Sheet | null} */ (null),
  keepFailed: false,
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
    case "conv": {
      const id = S.convId;
      if (id === null || !convList().some((c) => c.id === id)) return false;
      const ticked = tickedIds(id);
      return ticked === null || ticked.length > 0;
    }
    case "opts": return !S.writing && !!currentConv();
    case "clean": return S.clean.state === "left" || (S.clean.state === "list" && !!S.clean.plan && !S.clean.guard);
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
  if (d > 0 && S.step === "clean") {
    if (S.clean.state === "left") closeNow();
    else removeAndClose();
    return;
  }
  if (d > 0 && S.step !== "clean") S.cleanFrom = null;
  if (d > 0 && S.step === "opts") {
    startWriting();
    return;
  }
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
  if (s !== "opts") S.writeFailed = false;
  S.folderFailed = "";
  if (s === "connect") watchDevice();
  if (s === "before" && !S.pre) runPreflight();
  if (s === "reading" && S.read.phase === "idle") beginReading();
  if (s === "conv" && !S.conv.loaded) loadConversations();
  if (s === "opts") prepareOptions();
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
  if (s === "clean") {
    S.clean = freshClean(copyKeptNow());
    loadPlan();
  }
  S.cal = null;
  renderAll();
  const content = $("content");
  if (content) content.scrollTop = 0;
}

// ---------------------------------------------------------------- the kept copy's answer

/** Asks what is kept; an answer to an older question never replaces a newer one's. */
export async function refreshKept() {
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

/** " The copy kept on {day} stays as it is." while a copy is kept on this computer; else nothing. */
const keptStays = () => (S.kc?.kept ? ` The copy kept on ${esc(keptOnShort())} stays as it is.` : "");

// ---------------------------------------------------------------- the kept copy's screens

/**
 * @typedef {{ where: "reading" | "clean" | "close", pw1: string, pw2: string, show: boolean, err: string,
 *   busy: boolean, then: (() => void) | null }} Sheet
 */

/** The day the copy was kept; empty when unknown. */
function keptOnDay() {
  return S.kc?.keptOn ? fmtDay(S.kc.keptOn, TZ_HERE) : "";
}

const keptHeadHtml = () => `<div class="ch" role="heading" aria-level="2">${ic("i-lock")}<span>${T.keptHead}</span></div>`;
const keptOnLine = () => `<p class="d">Kept on ${esc(keptOnDay())}.</p>`;
/** "Remove it…" under the card, the failed opening or the forgotten password: each its own key. @param {string} key */
const removeAskBtn = (key) => `<button type="button" class="btn" data-act="kept-ask" data-key="${key}">Remove it…</button>`;

/** The kept copy's field is tied to the wrong-password sentence until something is typed in it. */
const kpwTied = () => S.kv.wrong && S.kv.pw === "";

function keptCard() {
  const kv = S.kv;
  if (kv.left) return `<div class="callout warn" id="keptLeft">${T.keptLeft}</div>`;
  if (!S.kc?.kept) return "";
  if (kv.ask) {
    return `<div class="callout guard" id="keptAsk"><div class="ch" role="heading" aria-level="2">${ic("i-alert")}<b>Remove the kept copy of your messages?</b></div>` +
      `<p>Reading the iPhone again could take hours.</p><div class="btnrow">` +
      `<button type="button" class="btn" data-act="kept-keep" id="keptKeep">Keep it</button>` +
      `<button type="button" class="btn" data-act="kept-remove" id="keptRemove">Remove it</button></div></div>`;
  }
  if (!S.kc.readable) {
    return `<div class="callout kc" id="keptCard">${keptHeadHtml()}<p>This version of Tarnik Import can't open it. You can remove it.</p>` +
      `${keptOnLine()}<div class="btnrow">${removeAskBtn("card")}</div></div>`;
  }
  if (kv.mode === "card") {
    return `<div class="callout kc" id="keptCard">${keptHeadHtml()}<p>${T.keptBody}</p>${keptOnLine()}` +
      `<div class="btnrow"><button type="button" class="btn primary" data-act="kept-open">Open it</button>${removeAskBtn("card")}</div></div>`;
  }
  let html = `<div class="callout kc" id="keptCard">${keptHeadHtml()}<p>Type the password you chose when you kept it.</p>` +
    `<label class="lbl" for="kpw">Password for the kept copy</label><div class="pwrow" style="max-width:420px">` +
    `<input id="kpw" data-act="kpw" type="${kv.show ? "text" : "password"}" autocomplete="off" spellcheck="false" value="${esc(kv.pw)}"${kv.busy ? " disabled" : ""}${wrongTie("keptWrong", kpwTied())}>` +
    `<button type="button" class="btn" data-act="kpw-show">${kv.show ? "Hide" : "Show"}</button>` +
    `<button type="button" class="btn primary" data-act="kept-go" id="keptGo"${kv.busy || kv.pw === "" ? " disabled" : ""}>Open</button></div>` +
    `<button type="button" class="link" data-act="kept-forgot">Forgotten it?</button></div>`;
  if (kv.busy) html += `<div class="callout info" id="keptOpening"><span class="pill amber">Opening</span> Opening the kept copy…</div>`;
  if (kv.wrong) html += `<div class="callout warn" id="keptWrong"><b>${T.keptWrong}</b> ${T.keptWrongDo}</div>`;
  if (kv.failed) html += `<div class="callout warn" id="keptFailed"><b>${T.openFailed}</b> You can remove it and read the iPhone again.<div class="btnrow">${removeAskBtn("failed")}</div></div>`;
  if (kv.forgot) html += `<div class="callout info" id="keptForgot">${T.keptForgot}<div class="btnrow">${removeAskBtn("forgot")}</div></div>`;
  return html;
}

async function openKept() {
  const kv = S.kv;
  if (kv.busy || kv.pw === "") return;
  kv.busy = true;
  kv.wrong = false;
  kv.failed = false;
  renderContent();
  updateHeart();
  let opened = false;
  let rejected = false;
  try {
    opened = await engine.openKeptCopy(kv.pw);
  } catch {
    rejected = true;
  }
  kv.busy = false;
  if (S.closed) return;
  if (!opened) {
    kv.wrong = !rejected;
    kv.failed = rejected;
    kv.pw = "";
    renderContent();
    updateHeart();
    /** @type {HTMLInputElement | null} */ ($("kpw"))?.focus();
    return;
  }
  S.kv = freshKv();
  S.fromKept = true;
  watchDevice();
  S.read = { ...freshRead(), phase: "done" };
  forgetConversations();
  await refreshKept();
  if (!S.closed) setStep("conv");
}

/** The conversation list is loaded anew, with no row chosen, no ticks and no groups filter. */
function forgetConversations() {
  stopSearchWait();
  S.gfilter = null;
  S.ticks = {};
  S.convId = null;
  S.conv.search = "";
  Object.assign(S.conv, { loaded: false, show: "all", sort: "most", peopleOnly: false });
}

async function removeKept() {
  /** @type {boolean | null} */
  let answer = null;
  try {
    answer = await engine.removeKeptCopy();
  } catch {
    answer = null;
  }
  if (S.closed) return;
  S.kv = { ...freshKv(), left: answer === false, failed: answer === null };
  await refreshKept();
  renderAll();
}

function readAgain() {
  S.againFrom = S.kc?.readingSeconds ?? null;
  S.fromKept = false;
  S.read = freshRead();
  forgetEstimate();
  forgetConversations();
  S.result = null;
  S.resultConv = null;
  S.saved = null;
  S.savedTo = null;
  setStep("connect");
}

/** The "Remove it…" the removal question was asked from. @type {Opener | null} */
let removeOpener = null;

/** Where the keep sheet was opened from, unless from the close question. @type {Opener | null} */
let sheetOpener = null;

/** @param {Sheet["where"]} where @param {(() => void) | null} then */
function sheetOpen(where, then) {
  // Opened from the close question, the sheet hands the focus back through the question.
  sheetOpener = where === "close" ? null : openerNow();
  S.sheet = { where, pw1: "", pw2: "", show: false, err: "", busy: false, then };
  renderSheet();
}

function sheetClose() {
  const from = S.sheet?.where;
  S.sheet = null;
  renderSheet();
  if (from !== "close") focusBack(sheetOpener);
  sheetOpener = null;
}

/** Counted in characters, not bytes or code units. */
function sheetCheck() {
  const s = S.sheet;
  if (!s) return "";
  if ([...s.pw1].length < 8) return T.keepShort;
  if (s.pw1 !== s.pw2) return T.keepDiffer;
  return "";
}

/** The field a sentence of the error line is about: the first for a short one, the second for a mismatch. @param {string} err */
const sheetFault = (err) => (err === T.keepShort ? "kp1" : err === T.keepDiffer ? "kp2" : "");
/** The field the error line's sentence describes: the one at fault, or the first for a keeping that failed. @param {string} err */
const sheetTold = (err) => (err === T.keepFailed ? "kp1" : sheetFault(err));

function sheetErrText() {
  const s = S.sheet;
  if (!s) return "";
  if (s.err) return s.err;
  return s.pw1 !== "" || s.pw2 !== "" ? sheetCheck() : "";
}

function renderSheet() {
  let modal = $("keepSheet");
  const s = S.sheet;
  if (!s || S.closed) {
    modal?.remove();
    holdFocus();
    return;
  }
  const focused = document.activeElement?.id === "kp2" ? "kp2" : "kp1";
  if (!modal) {
    modal = document.createElement("div");
    modal.id = "keepSheet";
    modal.className = "modal";
    modal.setAttribute("role", "dialog");
    modal.setAttribute("aria-modal", "true");
    modal.setAttribute("aria-labelledby", "keepSheetHead");
    document.body.append(modal);
  }
  const closing = s.where === "close";
  const replacing = !!S.kc?.kept && !S.kc.openKept;
  const type = s.show ? "text" : "password";
  let html = `<div class="sheet"><h4 id="keepSheetHead">${closing ? "Keep the copy, then close" : "Keep the copy of your messages"}</h4>` +
    `<p>${closing ? "Choose a password only you know. Tarnik Import asks for it next time." : "Choose a password only you know. Tarnik Import asks for it next time, before it opens the copy."}</p>`;
  if (replacing) html += `<p class="d">It replaces the copy kept on ${esc(keptOnDay())} once this one is kept.</p>`;
  const err = sheetErrText();
  // Both fields are described by the rule line; the one the error line is about by its sentence first.
  const field = (/** @type {"kp1" | "kp2"} */ id) => `<input id="${id}" data-act="${id}" type="${type}" autocomplete="off" spellcheck="false" value="${esc(id === "kp1" ? s.pw1 : s.pw2)}"` +
    ` aria-describedby="${sheetTold(err) === id ? "keepErr " : ""}keepRule"${sheetFault(err) === id ? ` aria-invalid="true"` : ""}>`;
  html += `<label class="lbl" for="kp1">Password</label><div class="pwrow">${field("kp1")}` +
    `<button type="button" class="btn" data-act="kp-show">${s.show ? "Hide" : "Show"}</button></div>` +
    `<label class="lbl" for="kp2">The same again</label><div class="pwrow">${field("kp2")}</div>` +
    // Said at once as an assertive live line, not as an alert: the desktop's web view takes no
    // field's description from an alert.
    `<p class="d warn" id="keepErr" aria-live="assertive">${esc(err)}</p>`;
  html += closing
    ? `<p class="d" id="keepRule">At least 8 characters. It can't be recovered: if it's forgotten, nobody can open the copy, and the iPhone would need reading again.</p>`
    : `<p class="d" id="keepRule">${T.keepPwRule}</p><p class="d">Exit and Esc twice still close Tarnik Import at once. They leave a kept copy as it is, locked.</p>`;
  html += `<div class="btnrow"><button type="button" class="btn ghost" data-act="kp-cancel">${closing ? "Back" : "Cancel"}</button>` +
    `<button type="button" class="btn primary" data-act="kp-keep" id="kpKeep"${s.busy || sheetCheck() ? " disabled" : ""}>${closing ? "Keep it and close" : "Keep it"}</button></div></div>`;
  modal.innerHTML = html;
  brandCase(modal);
  holdFocus();
  if (!s.busy) {
    const field = /** @type {HTMLInputElement | null} */ ($(focused));
    if (field) {
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }
  }
}

async function keepFromSheet() {
  const s = S.sheet;
  if (!s || s.busy) return;
  const bad = sheetCheck();
  if (bad) {
    s.err = bad;
    renderSheet();
    return;
  }
  s.busy = true;
  s.err = "";
  renderSheet();
  const password = s.pw1;
  let ok = true;
  try {
    await engine.keepCopy({ password });
  } catch {
    ok = false;
  }
  s.pw1 = "";
  s.pw2 = "";
  if (!ok) {
    s.busy = false;
    s.err = T.keepFailed;
    S.keepFailed = true;
    await refreshKept();
    if (S.sheet === s) renderSheet();
    return;
  }
  S.keepFailed = false;
  const then = s.then;
  sheetClose();
  await refreshKept();
  if (S.closed) return;
  if (then) then();
  else keepCardRedrawn();
}

function keepCardHtml() {
  const kc = S.kc;
  if (!kc?.open) return "";
  if (kc.openKept) {
    // Only a trust this program made is Clean up's to undo; one that was there before stays as it was.
    const trust = S.trustMadeToday ? `<p>${T.keptNoteTrust}</p>` : "";
    return `<div class="callout ok" id="keptNote" tabindex="-1" role="group" aria-labelledby="keptNotePill keptNoteText"><div class="ch"><span class="pill green" id="keptNotePill">${ic("i-lock")}Kept</span><span id="keptNoteText">${T.keptNote}</span></div>` +
      `${trust}<button type="button" class="link" data-act="unkeep">Don't keep it</button></div>`;
  }
  const head = kc.kept ? `Keep this copy in place of the one from ${esc(keptOnShort())}?` : "Keep this copy for next time?";
  const took = readingTook(kc.readingSeconds) ? `Reading this iPhone took ${readingTook(kc.readingSeconds)}. ` : "";
  const buttons = kc.kept && kc.unlocked
    ? `<button type="button" class="btn" data-act="keep-same">Keep it, with the same password</button><button type="button" class="btn" data-act="keep-open">Choose another password…</button>`
    : `<button type="button" class="btn" data-act="keep-open">Keep it…</button>`;
  let html = `<div class="callout kc" id="keepCard" tabindex="-1" role="group" aria-labelledby="keepCardHead"><div class="ch">${ic("i-lock")}<span id="keepCardHead">${head}</span></div>` +
    `<p>${took}If this computer is safe for you, Tarnik Import can keep the copy of your messages after it closes, locked with a password you choose, so you can bring in more conversations without reading the iPhone again.</p>` +
    `<p class="d">Anyone using this computer could see that Tarnik Import kept something, but not open it without the password. If others use this computer, it's safer not to keep it.</p>` +
    `<div class="btnrow">${buttons}<span class="d">If you don't, the copy is removed when Tarnik Import closes.</span></div>`;
  if (S.keepFailed) html += `<div class="callout warn" id="keepFailed"><b>${T.keepFailed}</b></div>`;
  return `${html}</div>`;
}

async function keepSame() {
  try {
    await engine.keepCopy({ samePassword: true });
    S.keepFailed = false;
  } catch {
    S.keepFailed = true;
  }
  await refreshKept();
  keepCardRedrawn();
}

async function unkeep() {
  await engine.unkeepCopy().catch(() => {});
  await refreshKept();
  keepCardRedrawn();
}

/**
 * Draws everything once the copy is kept or not kept any more. When the focus was in the Reading
 * screen's card and went with it, it goes to the card drawn in its place, in view, so that what
 * happened is read out and seen: the sentence that the copy is kept, or the offer to keep it.
 */
function keepCardRedrawn() {
  if (S.closed) return;
  const inCard = () => !!document.activeElement?.closest("#keptNote, #keepCard");
  const was = inCard();
  renderAll();
  if (was && !inCard()) /** @type {HTMLElement | null} */ ($("keptNote") ?? $("keepCard"))?.focus();
}

/** Whole days from one day to another, each taken in the zone. @param {string} from @param {string} to @param {string} tz */
function daysBetween(from, to, tz) {
  const a = dparts(from, tz);
  const b = dparts(to, tz);
  return Math.round((Date.UTC(b.year, b.month - 1, b.day) - Date.UTC(a.year, a.month - 1, a.day)) / 86_400_000);
}

/** @param {string} iso @param {string} tz */
const hhmm = (iso, tz) => {
  const p = dparts(iso, tz);
  return `${p.hour}:${p.minute}`;
};

function readLine() {
  const kc = S.kc;
  if (!kc?.readAt) return "";
  const tz = S.tz;
  const end = kc.readAt;
  const n = daysBetween(end, new Date(Date.now()).toISOString(), tz);
  const ago = n <= 0 ? "today" : n === 1 ? "yesterday" : `${String(n)} days ago`;
  const start = kc.readStarted;
  if (start && Date.parse(start) < Date.parse(end)) {
    if (fmtDay(start, tz) === fmtDay(end, tz)) {
      return `From the copy read on <b>${esc(fmtDay(end, tz))}, ${hhmm(start, tz)} to ${hhmm(end, tz)}</b>, ${ago}. ` +
        `Messages sent or received after ${hhmm(start, tz)} may not be in it.`;
    }
    const sameYear = dparts(start, tz).year === dparts(end, tz).year;
    const endDay = sameYear ? fmtDay(end, tz).split(" ").slice(0, 2).join(" ") : fmtDay(end, tz);
    return `From the copy read on <b>${esc(fmtDay(start, tz))}, ${hhmm(start, tz)} to ${esc(endDay)}, ${hhmm(end, tz)}</b>. ` +
      `Messages sent or received after ${hhmm(start, tz)} may not be in it.`;
  }
  return `From the copy read on <b>${esc(fmtDay(end, tz))}, finished at ${hhmm(end, tz)}</b>, ${ago}. ` +
    `Messages sent or received while it was being read may not be in it.`;
}

function keptFromHtml() {
  const kc = S.kc;
  if (!kc?.open || !kc.openEarlier || !kc.readAt) return `<div id="keptFrom"></div>`;
  let html = `<div class="callout info" id="keptFromLine">${readLine()}</div>`;
  if (kc.iphone === "same") {
    html += `<div class="callout kc" id="keptSame"><div class="ch">${ic("i-phone")}<span>This is the iPhone it was read from.</span></div>` +
      `<p>Read it again to bring in newer messages.</p><div class="btnrow"><button type="button" class="btn" data-act="read-again">Read the iPhone again</button></div></div>`;
  } else if (kc.iphone === "other") {
    html += `<div class="callout kc" id="keptOther"><div class="ch">${ic("i-phone")}<span>The iPhone plugged in now isn't the one this copy was read from.</span></div>` +
      `<div class="btnrow"><button type="button" class="btn" data-act="read-again">Read this iPhone</button></div></div>`;
  }
  return `<div id="keptFrom">${html}</div>`;
}

function redrawKeptFrom() {
  const el = $("keptFrom");
  if (!el) return;
  keepViewWhile(el, () => {
    el.outerHTML = keptFromHtml();
    brandCase($("keptFrom"));
  });
}

/** The click arms of the kept copy. @type {Record<string, (el: HTMLElement) => void>} */
const KEPT_CLICK = {
  "kept-open": () => {
    S.kv.mode = "open";
    renderContent();
    $("kpw")?.focus();
  },
  "kpw-show": () => {
    S.kv.show = !S.kv.show;
    renderContent();
    $("kpw")?.focus();
  },
  "kept-go": () => {
    openKept();
  },
  "kept-forgot": () => {
    S.kv.forgot = true;
    renderContent();
  },
  "kept-ask": (el) => {
    removeOpener = { el, key: controlKey(el) };
    S.kv.ask = true;
    renderContent();
    $("keptKeep")?.focus();
  },
  "kept-keep": () => {
    S.kv.ask = false;
    // The question's buttons go with it: the focus goes back to the "Remove it…" it was asked from.
    /** @type {HTMLElement | null} */ (document.activeElement)?.blur();
    renderContent();
    focusBack(removeOpener);
    removeOpener = null;
  },
  "kept-remove": () => {
    removeKept();
  },
  "keep-open": () => {
    S.keepFailed = false;
    sheetOpen("reading", null);
  },
  "keep-same": () => {
    keepSame();
  },
  unkeep: () => {
    unkeep();
  },
  "read-again": () => readAgain(),
  "kp-show": () => {
    if (!S.sheet) return;
    S.sheet.show = !S.sheet.show;
    renderSheet();
  },
  "kp-cancel": () => {
    const from = S.sheet?.where;
    sheetClose();
    if (from === "close") closeAskShow("kept", true);
  },
  "kp-keep": () => {
    keepFromSheet();
  },
};

/** The sheet's input arms: no redraw, so the caret stays. @param {HTMLInputElement} el */
function sheetInput(el) {
  const s = S.sheet;
  if (!s) return;
  if (el.id === "kp1") s.pw1 = el.value;
  else s.pw2 = el.value;
  s.err = "";
  const text = sheetErrText();
  const err = $("keepErr");
  // Written only when it changes, so that an announced line is said once, not at every key. The tie is
  // let go before the new sentence is written and made again after it, so that the field's description
  // is taken anew from the sentence it now holds.
  if (err && err.textContent !== text) {
    const fields = ["kp1", "kp2"].map((id) => $(id)).filter((f) => f !== null);
    for (const f of fields) tieField(f, "keepErr", false);
    err.textContent = text;
    for (const f of fields) tieField(f, "keepErr", sheetFault(text) === f.id);
  }
  const keep = /** @type {HTMLButtonElement | null} */ ($("kpKeep"));
  if (keep) keep.disabled = s.busy || sheetCheck() !== "";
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
  chrome.classList.toggle("mac-overlay", MAC);
  $("chromeTitle")?.classList.toggle("hidden", !MAC);
}

/** @type {Record<Step, () => string>} */
const VIEWS = /** @type {any} */ ({});

function renderContent() {
  if (S.closed) return;
  const content = $("content");
  if (!content) return;
  const view = VIEWS[S.step];
  const arriving = content.dataset.step !== S.step;
  const focus = keepFocus(content, () => {
    content.innerHTML = view ? view() : "";
    content.dataset.step = S.step;
    if ($("convTable")) fillConvTable();
    brandCase(content);
    placeNextHint();
    holdFocus();
  });
  const head = screenHead(content);
  if (head) head.tabIndex = -1;
  // A new screen takes the focus to where it begins, so that Tab walks on from there and a screen
  // reader says where the user is; a control redrawn away leaves it at the screen's heading.
  if ((arriving && !document.querySelector(".modal")) || focus === "lost") arrivalFocus(head);
  watchConvHead();
  syncConnectTimer();
}

/** The screen's first heading: the kept copy's card above Welcome's own, else the heading. @param {Element} content */
const screenHead = (content) => /** @type {HTMLElement | null} */ (content.querySelector("#keptCard > .ch, #keptAsk > .ch, h1"));

/**
 * Focuses a screen on arrival: the field it asks for (the backup password, the kept copy's
 * password), else its heading.
 * @param {HTMLElement | null} head
 */
function arrivalFocus(head) {
  const field = S.step === "password" ? $("pwin") : S.step === "welcome" ? $("kpw") : null;
  if (field instanceof HTMLInputElement && !field.disabled) {
    field.focus({ preventScroll: true });
    field.setSelectionRange(field.value.length, field.value.length);
  } else head?.focus({ preventScroll: true });
}

/**
 * What names a control from one drawing to the next: its action and the item it acts on (its data
 * attributes, and a choice's value), or its id; the screen's heading is itself.
 * @param {Element} el
 */
function controlKey(el) {
  if (!(el instanceof HTMLElement)) return "";
  if (el.tabIndex === -1 && el.matches("h1, .ch")) return "head";
  const act = el.dataset.act;
  if (!act) return el.id ? `#${el.id}` : "";
  const item = Object.entries(el.dataset).map(([k, v]) => `${k}=${String(v)}`).sort().join(" ");
  return el instanceof HTMLInputElement && el.type === "radio" ? `${item} value=${el.value}` : item;
}

/**
 * Redraws a region and gives the focus back to the control that had it when the region still holds
 * it (a typed field keeps its caret). Answers `none` when the focus was elsewhere, `kept` when it
 * stays where it was or was given back, and `lost` when its control is gone or disabled.
 * @param {Element | null} region
 * @param {() => void} draw
 * @returns {"none" | "kept" | "lost"}
 */
function keepFocus(region, draw) {
  const had = document.activeElement;
  if (!region || !(had instanceof HTMLElement) || !region.contains(had)) {
    draw();
    return "none";
  }
  const key = controlKey(had);
  const caret = had instanceof HTMLInputElement ? [had.selectionStart, had.selectionEnd] : null;
  draw();
  if (had.isConnected && document.activeElement === had) return "kept";
  const again = controlNow(region, key);
  if (!again) return "lost";
  again.focus({ preventScroll: true });
  if (caret && again instanceof HTMLInputElement && caret[0] !== null) {
    try {
      again.setSelectionRange(caret[0], caret[1]);
    } catch {
      // a field without a caret
    }
  }
  return document.activeElement === again ? "kept" : "lost";
}

/**
 * The control a region holds now under `key` (controlKey's), when it can take the focus.
 * @param {Element} region @param {string} key
 * @returns {HTMLElement | null}
 */
function controlNow(region, key) {
  if (!key) return null;
  const el = key === "head" ? screenHead(region)
    : [...region.querySelectorAll(key.startsWith("#") ? key : "[data-act]")].find((e) => controlKey(e) === key);
  if (!(el instanceof HTMLElement) || /** @type {HTMLButtonElement} */ (el).disabled) return null;
  if (key === "head") el.tabIndex = -1;
  return el;
}

/** @typedef {{ el: Element | null, key: string }} Opener */

/** What has the focus as a question or a panel opens over it. @returns {Opener} */
function openerNow() {
  const el = document.activeElement;
  return { el, key: el ? controlKey(el) : "" };
}

/**
 * Gives the focus back as an overlay goes: to the control it was opened from, or that control as
 * its screen has drawn it since; when it is gone, to where the screen begins, unless another overlay
 * is still open.
 * @param {Opener | null} opener
 */
function focusBack(opener) {
  if (S.closed) return;
  const el = opener?.el;
  const content = $("content");
  let to = el instanceof HTMLElement && el !== document.body && el.isConnected && !(/** @type {HTMLButtonElement} */ (el).disabled) ? el : null;
  for (const region of [content, $("footer"), $("railAct")]) {
    if (!to && region && opener) to = controlNow(region, opener.key);
  }
  if (to) {
    to.focus({ preventScroll: true });
    if (document.activeElement === to) return;
  }
  if (content && !document.querySelector(".modal")) arrivalFocus(screenHead(content));
}

/** What the page made inert for the dialog open now. @type {HTMLElement[]} */
let heldOut = [];

/** The dialog open now, when one is: the newest overlay, else the calendar or the Stop question. */
function dialogNow() {
  const overlays = document.querySelectorAll("body > .modal");
  return overlays.length ? overlays[overlays.length - 1] : $("cal") ?? $("stopConfirm");
}

/**
 * While a dialog is open, everything beside it is inert: no key, click or assistive tool reaches what
 * lies behind it. The chrome bar stays live, so that Exit & Wipe can always be pressed, and so does the
 * calendar's own field, which closes it. Called after every drawing that opens or closes a dialog.
 */
function holdFocus() {
  for (const el of heldOut) el.inert = false;
  heldOut = [];
  const dialog = S.closed ? null : dialogNow();
  if (!dialog) return;
  const live = [$("chrome"), dialog.id === "cal" ? dialog.parentElement?.querySelector("[data-act=cal-open]") : null];
  for (let el = dialog; el.parentElement && el !== document.body; el = el.parentElement) {
    for (const other of el.parentElement.children) {
      if (other === el || live.includes(/** @type {HTMLElement} */ (other)) || !(other instanceof HTMLElement) || other.inert) continue;
      other.inert = true;
      heldOut.push(other);
    }
  }
}

/**
 * Tab and Shift+Tab go round the window's controls rather than out of the page: from the last live
 * control to the first (Exit & Wipe) and back. While a dialog is open they go round what it leaves
 * live (the dialog and Exit & Wipe), from wherever the focus is. Every other Tab is the web view's.
 * @param {KeyboardEvent} e
 */
function onTab(e) {
  // WebKitGTK names Shift+Tab (the left-tab key) "Unidentified"; its code and key code are still Tab's.
  if ((e.key !== "Tab" && e.code !== "Tab" && e.keyCode !== 9) || S.closed) return;
  const held = heldOut.length > 0;
  if (!held && (e.ctrlKey || e.altKey || e.metaKey)) return;
  const live = /** @type {HTMLElement[]} */ ([...document.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")])
    .filter((el) => el.tabIndex >= 0 && !(/** @type {HTMLButtonElement} */ (el).disabled) && !el.closest("[inert]") && el.getClientRects().length > 0);
  if (!live.length) return;
  const at = live.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  const first = held ? at <= 0 : at === 0;
  const last = held ? at === -1 || at === live.length - 1 : at === live.length - 1;
  const to = e.shiftKey ? (first ? live[live.length - 1] : null) : (last ? live[0] : null);
  if (!to) return;
  e.preventDefault();
  to.focus();
}
document.addEventListener("keydown", onTab);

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
  keepFocus(box, () => {
    box.innerHTML =
      tile("another", "i-msgplus", "Choose a conversation", anotherOk,
        tip("conv", "You're choosing one now.", "Choose a conversation. Takes seconds; the iPhone isn't read again.")) +
      tile("to-clean", "i-trash", "Clean up and close", cleanOk,
        tip("clean", "You're on Clean up now.", "Go to Clean up. Nothing is removed until you choose Remove and close."));
    brandCase(box);
  });
}

/** Seconds waited since a state's `since`. @param {DeviceState} d */
const waitedSeconds = (d) => (typeof d.since === "number" ? Math.max(0, Math.floor((Date.now() - d.since) / 1000)) : 0);
/** @param {number} s */
const waitStage = (s) => (s >= LATE_AFTER_S ? "late" : s >= STILL_AFTER_S ? "still" : "talk");
/** @param {number} s */
const clock = (s) => `${String(Math.floor(s / 60))}:${two(s % 60)}`;

/** The shape of a clock's figures: every digit a 0, so that the room kept for them changes only when they grow. @param {string} text */
const clockShape = (text) => text.replace(/[0-9]/g, "0");
/**
 * A waiting clock. Its figures stand over a room kept for them (as many figures, hidden), out of the
 * row's layout, so that a second passing redraws the figures alone and not the row they stand in.
 * @param {string} id
 * @param {string} text
 */
const clockMarkup = (id, text) =>
  `<span class="clk" role="timer" aria-label="time waited"><span class="room" aria-hidden="true">${clockShape(text)}</span><span id="${id}">${text}</span></span>`;
/**
 * Shows `text` on a clock made by clockMarkup.
 * @param {HTMLElement} el
 * @param {string} text
 */
function showClock(el, text) {
  if (el.textContent === text) return;
  el.textContent = text;
  const room = el.previousElementSibling, shape = clockShape(text);
  if (room && room.textContent !== shape) room.textContent = shape;
}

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
  const focus = keepFocus(footer, () => {
    footer.innerHTML =
      `<button type="button" class="btn ghost" data-act="${f.backAct}"${f.backOff ? " disabled" : ""}>${f.back}</button>` +
      `<button type="button" class="btn primary" id="nextBtn" data-act="next"${off ? " disabled" : ""}>${f.label}</button>`;
  });
  // A button redrawn away (Stop, as the reading ends) leaves the focus where the screen begins.
  const content = $("content");
  if (focus === "lost" && content) arrivalFocus(screenHead(content));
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
  if (S.step === "clean" && S.clean.state === "removing") return "beat";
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
  html += keptCard();
  html += `<div class="hero">${wordmark(250, heartState())}<div class="tl2">For iPhone messages</div>` +
    `<div class="lbl">A FREE COMPANION TO TARNIK</div><p class="sub" id="discover">${T.discover}</p></div>`;
  html += `<h1>Bring your iPhone messages into Tarnik</h1><p class="sub">Tarnik Import reads the messages on your iPhone through its cable and turns one conversation at a time into a file Tarnik can analyse.</p>`;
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
  let html = `<h1>Is it safe to do this here?</h1><p class="sub">A few questions to help you decide. There are no wrong answers, and nothing has been changed yet. You can stop at any point.</p>`;
  SAFEQ.forEach((item, qi) => {
    const chosen = S.answers[qi];
    html += `<div class="safeq"><p id="safeq${String(qi)}"><b>${item.q}</b></p><div class="btnrow" role="group" aria-labelledby="safeq${String(qi)}">` +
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
  let html = `<h1>Connect your iPhone</h1><p class="sub">Plug it into this computer with its cable, and unlock it.</p>`;
  if (d.state === "no-service") {
    return `${html}<div class="callout warn"><div class="ch"><span class="pill amber">Not found</span><span>Apple's device service, from the Apple Devices app</span></div>` +
      `<p>${T.noService}</p><div class="btnrow"><button type="button" class="btn" data-act="store">Open the Microsoft Store page</button></div><p class="d">This screen checks again by itself.</p></div>`;
  }
  if (WIN) {
    html += `<div class="callout ok"><div class="ch">${greenPill("Found")}<span>Apple's device service, from the Apple Devices app</span></div><p>Tarnik Import needs it to talk to the iPhone on Windows.</p></div>`;
  }
  if (d.state === "connected" && d.trustedBefore) {
    return `${html}<div class="callout ok" id="cwBox">${connectedLine()}${connectSteps(3)}<p>${T.trustedAtStart(!!d.trustMadeByApp)}</p></div>`;
  }
  if (d.state === "connected") {
    return `${html}<ol class="todo"><li>Tap <b>Trust</b> on the iPhone and enter your passcode. <b>Done.</b></li></ol>` +
      `<div class="callout ok" id="cwBox">${connectedLine()}${connectSteps(3)}<p>Your iPhone now trusts this computer. ${TRUST_UNDO}</p></div>`;
  }
  if (d.state === "not-answering") {
    const waited = waitedSeconds(d);
    const stage = waitStage(waited);
    const body = stage === "talk" ? T.talkingBody(MAC) : stage === "still" ? T.stillBody : T.lateBody;
    return `${html}<div class="callout${stage === "talk" ? " info" : " warn"}" id="cwBox" data-stage="${stage}">` +
      `<div class="ch">${ic("i-phone")}<span class="pill amber"><span class="dot"></span>${stage === "talk" ? "Talking to your iPhone" : "Still waiting for your iPhone"}</span>` +
      `${clockMarkup("cwtimer", clock(waited))}</div>${connectSteps(1)}<p>${body}</p></div>`;
  }
  if (d.state === "trust-denied") {
    return `${html}<div class="callout warn">${alertHead("Your iPhone said Don't Trust.")}<p>Unplug it and plug it in again to be asked again. Nothing has been read.</p></div>`;
  }
  if (d.state === "several") {
    return `${html}<div class="callout warn" id="several">${alertHead(T.several)}<p>${T.severalDo}</p></div>`;
  }
  html += `<ol class="todo">${MAC ? `<li id="accessoryStep">${T.accessoryStep}</li>` : ""}` +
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
    if (t) showClock(t, clock(waited));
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
  if (d.state === "connected") {
    S.trustMadeToday = !!d.trustMadeByApp;
    S.phoneSeen = true;
  }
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
  if (d.state !== "connected" && S.kc?.iphone) {
    delete S.kc.iphone;
    redrawKeptFrom();
  }
  if (S.step === "clean" && S.clean.state === "list") {
    if (S.clean.plan) {
      S.clean.plan.trust.connected = d.state === "connected";
      renderContent();
    }
    // The plan may know nothing of the phone connected now (none had been, in this run): its trust
    // is asked for again.
    if (d.state === "connected" && prev.state !== "connected") loadPlan();
  }
  setChipTimer(d);
  renderDevChip();
  if (S.kc?.open && ["conv", "opts", "ready", "clean"].includes(S.step)) {
    refreshKept().then(() => {
      renderDevChip();
      redrawKeptFrom();
    });
  }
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
  let html = `<h1>Before you start</h1><p class="sub">Tarnik Import reads the whole iPhone through the cable, as a backup does, but keeps only your messages.</p>`;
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
    `${readingTook(S.againFrom) ? ` Last time this iPhone took ${readingTook(S.againFrom)}.` : ""}</p></div>`;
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

/** The backup password is asked for again because the copy needs one, not after a wrong one. */
const pwNeededNow = () => pwRetry() && S.read.code === "password-needed";
/** The backup password's field is tied to the wrong-password sentence until something is typed in it. */
const pwTied = () => S.pwWrong && !pwNeededNow() && S.pwVal === "";

VIEWS.password = () => {
  const needed = pwNeededNow();
  const retry = pwRetry();
  let html = `<h1>Your iPhone has a backup password</h1><p class="sub">${needed ? "Your iPhone's backups to a computer are protected by a password" : "Your iPhone says its backups to a computer are protected by a password"}, even if you don't remember setting one. It may have been set years ago, on another computer or an earlier iPhone, or by whoever set this iPhone up. Tarnik Import needs it to read your messages.</p>`;
  if (needed) html += `<div class="callout info" id="pwNeeded">${coralIc("i-key")} <b>${T.pwNeeded}</b> ${T.pwNeededDo}</div>`;
  else if (S.pwWrong) html += `<div class="callout warn" id="pwWrong">${alertHead(T.wrongPw)}<p>${T.wrongPwDo}</p></div>`;
  if (S.backAsk) {
    html += `<div class="callout warn ask" id="backAsk"><b>${T.backAsk}</b><div class="btnrow">` +
      `<button type="button" class="btn primary" data-act="back-no">Stay</button><button type="button" class="btn" data-act="back-yes">Go back and delete</button></div></div>`;
  }
  html += `<label class="lbl" for="pwin">Backup password</label><div class="pwrow"><input id="pwin" data-act="pw" type="${S.pwShow ? "text" : "password"}" autocomplete="off" spellcheck="false" value="${esc(S.pwVal)}"${wrongTie("pwWrong", pwTied(), "pwNote")}>` +
    `<button type="button" class="btn" data-act="pw-show">${S.pwShow ? "Hide" : "Show"}</button></div>`;
  html += `<p class="d" id="pwNote">Used only on this computer to open the copy of your messages. Never saved, never sent anywhere.${retry ? "" : " It's checked when the reading finishes. If it's wrong, you can try others then, without reading the iPhone again."}</p>`;
  html += `<button type="button" class="link" data-act="pw-help" aria-expanded="${S.pwHelp ? "true" : "false"}">${S.pwHelp ? "Hide this" : "Not sure what it is?"}</button>`;
  if (S.pwHelp) {
    html += `<div class="callout info" id="pwHelp"><p><b>If you're not sure of the backup password</b></p>` +
      `<p><b>Try the passwords you use most.</b> Many people use the same one as their Apple Account (once called Apple ID), their iPhone passcode or this computer's password. Trying one locks nothing and tells nobody: it's checked only here, on this computer, and you can try as many as you like.</p>` +
      `${MAC ? `<p id="pwKeychain"><b>It may be saved on this Mac.</b> Open Keychain Access, choose the login keychain, search for \u201cbackup\u201d and look for an item called iOS Backup or iPhone Backup.</p>` : ""}` +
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

/** How long the reading has waited for the iPhone to start sending, as its clock shows it ("" before the wait). */
const passcodeWaited = () => (S.waitSince ? clock(Math.max(0, Math.floor((Date.now() - Date.parse(S.waitSince)) / 1000))) : "");

function startWaitClock() {
  if (S.waitTimer !== null) return;
  S.waitTimer = setInterval(() => {
    const t = $("wtimer");
    if (!t && S.step !== "reading") {
      stopWaitClock();
      return;
    }
    if (t && S.waitSince) showClock(t, passcodeWaited());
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
  if (bar) bar.style.transform = fillTo(r.pct);
  const stage = $("rstage");
  if (stage) stage.textContent = `Reading your iPhone · ${String(p)}%`;
  const pct = $("rpct");
  if (pct) pct.textContent = `${String(p)}%`;
  const eta = $("reta");
  if (eta) eta.textContent = minutesLeft(r.eta);
  const recv = $("rrecv");
  if (recv) recv.textContent = gb1(r.received);
  const kept = $("rkept");
  if (kept) kept.textContent = keptSize(r.kept);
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
  let html = `<h1>Reading your iPhone</h1><p class="sub">Your iPhone sends everything, as it would for a backup. Tarnik Import keeps your messages and lets the rest go as it arrives.</p>`;
  if (r.phase === "waitPasscode" || r.phase === "idle") {
    return `${html}<div class="callout" id="waitBox"><div class="ch">${ic("i-phone")}<span class="pill amber"><span class="dot"></span>Waiting for your iPhone to start sending</span>` +
      `${clockMarkup("wtimer", passcodeWaited())}</div><p><b>${T.waitHead}</b></p><p>${T.waitBody}</p></div>`;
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
    `<div><div class="lbl">Kept on this computer</div><div class="val" id="rkept">${keptSize(r.kept)}</div><div class="d">${done ? "Your messages only, encrypted." : "Your messages only, encrypted until clean-up."}</div></div></div>`;
  html += `<div class="lbl" id="foundHead">${done ? "What was kept" : "Found so far"}</div><ul class="found" id="rfound">${foundList()}</ul>`;
  if (r.phase === "checkingPassword") html += `<div class="callout info">Opening your messages with the backup password…</div>`;
  if (r.phase === "done") {
    html += `<div class="callout ok" id="doneBox"><div class="ch">${greenPill("Done")}<span>Your messages are ready to choose from.</span></div>` +
      `<p>${pw ? "The backup password worked. " : ""}The rest of the iPhone wasn't kept. You can unplug it now${S.trustMadeToday ? ", or leave it plugged in so clean-up can undo the trust" : ""}.</p></div>` +
      `<div id="unplugNote">${unplugNote()}</div>${keepCardHtml()}`;
  }
  if (r.phase === "reading" && !r.confirmStop) {
    html += `<div class="callout info" id="lockNote">${ic("i-phone")} <b>${T.lockHead}</b> ${T.lockBody}</div><p class="d" id="awakeLine">${T.awake}</p>`;
  }
  if (r.phase === "reading" && r.confirmStop) {
    html += `<div class="callout warn" id="stopConfirm" role="alertdialog" aria-labelledby="stopHead"><b id="stopHead">Stop reading?</b> What's been read so far will be deleted. Your iPhone isn't affected.` +
      `${keptStays()}` +
      `<div class="btnrow"><button type="button" class="btn primary" data-act="stop-no">Keep reading</button><button type="button" class="btn" data-act="stop-yes">Stop and delete</button></div></div>`;
  }
  return html;
};

/** Where the Stop question was asked from. @type {Opener | null} */
let stopOpener = null;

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

// ---------------------------------------------------------------- Choose a conversation

/** @typedef {import("./engine.js").Conversation} Conversation */
/** @typedef {import("./engine.js").HandleRow} HandleRow */
/** @typedef {import("./engine.js").Participant} Participant */
/** @typedef {import("./engine.js").ExportResult} ExportResult */

/** The sort orders: the menu's label and the count line's phrase. */
export const SORTS = /** @type {const} */ ({
  most: ["Most messages", "most messages first"],
  fewest: ["Fewest messages", "fewest messages first"],
  az: ["Name, A to Z", "by name, A to Z"],
  za: ["Name, Z to A", "by name, Z to A"],
  newest: ["Newest last message", "newest last message first"],
  oldest: ["Oldest last message", "oldest last message first"],
});
/** @typedef {keyof typeof SORTS} SortKey */

// Listing requests (the list and the groups filter's fetch) are numbered: an answer is applied only
// when it belongs to the newest, so a slow answer for an older search never replaces a newer one.
let listAsked = 0;
/** @type {ReturnType<typeof setTimeout> | null} */
let searchTimer = null;
/** @type {ResizeObserver | null} */
let headWatch = null;

/** @param {Participant} p */
const shortName = (p) => (p.name ? p.name.trim().split(/\s+/)[0] : p.handle);

/**
 * The made name of a group without a name of its own.
 * @param {Participant[]} people
 */
export function groupName(people) {
  const s = people.map(shortName);
  if (s.length <= 1) return `Group: ${s[0] ?? ""}`;
  if (s.length === 2) return `Group: ${s[0]} and ${s[1]}`;
  if (s.length === 3) return `Group: ${s[0]}, ${s[1]} and ${s[2]}`;
  return `Group: ${s[0]}, ${s[1]} and ${String(s.length - 2)} others`;
}

/** @param {Conversation} c */
export const convTitle = (c) => (c.isGroup ? c.name || groupName(c.participants ?? []) : c.name || c.handle);

/** The line under a title. @param {Conversation} c */
export function convSub(c) {
  const people = c.participants ?? [];
  if (c.isGroup) {
    if (c.name && !S.contacts && people.length) return `Group · ${people[0].handle} and ${String(people.length - 1)} others`;
    return `Group · ${String(people.length + 1)} people`;
  }
  if (c.name) return c.handle;
  if (S.contacts && c.inContacts === false) return "Not in your contacts";
  return "";
}

/** @param {Conversation} c @returns {HandleRow[]} */
const handlesOf = (c) => (c.isGroup ? [] : c.handles ?? []);

/** A row by its id: in the list, the groups filter's list, or the conversation of the last files made. @param {string} id */
function rowById(id) {
  return S.conv.items.find((c) => c.id === id) ?? S.conv.all?.find((c) => c.id === id) ??
    (S.resultConv?.id === id ? S.resultConv : undefined);
}

/**
 * The ids of a row's ticked numbers and addresses, or null when it has nothing to choose.
 * @param {string} id
 */
export function tickedIds(id) {
  const row = rowById(id);
  return row ? tickedOf(row) : null;
}
/** @param {Conversation} row */
function tickedOf(row) {
  const hs = handlesOf(row);
  if (hs.length < 2) return null;
  const set = S.ticks[row.id];
  return set ? hs.filter((h) => set.has(h.id)).map((h) => h.id) : hs.map((h) => h.id);
}

/** A row's count and dates, following its ticks. @param {Conversation} c */
function figures(c) {
  const ids = tickedOf(c);
  if (!ids) return { count: c.messageCount, first: c.first, last: c.last };
  const hs = handlesOf(c).filter((h) => ids.includes(h.id));
  return {
    count: hs.reduce((s, h) => s + h.messageCount, 0),
    first: hs.map((h) => h.first).filter((t) => t).sort()[0] ?? c.first,
    last: hs.map((h) => h.last).filter((t) => t).sort().reverse()[0] ?? c.last,
  };
}

/** The group chats of a person's ticked numbers, each once. @param {Conversation} c */
function groupsOf(c) {
  const ids = tickedOf(c);
  /** @type {string[]} */
  const out = [];
  for (const h of handlesOf(c)) {
    if (ids && !ids.includes(h.id)) continue;
    for (const g of h.groups ?? []) if (!out.includes(g)) out.push(g);
  }
  return out;
}

/**
 * Ticks or unticks one number of a row; the last one ticked stays.
 * @param {string} id @param {string} handle @param {boolean} on
 */
function toggleTick(id, handle, on) {
  const row = rowById(id);
  if (!row) return;
  const set = new Set(S.ticks[id] ?? handlesOf(row).map((h) => h.id));
  if (on) set.add(handle);
  else if (set.size > 1) set.delete(handle);
  S.ticks[id] = set;
}

/** The locale's order of titles. */
const TITLES = new Intl.Collator();
/** @param {Conversation} c */
const sortTitle = (c) => convTitle(c).replace(/^Group: /, "").toLowerCase();

/** The last list as shown, and the state it was made from. */
let shownList = { from: /** @type {unknown[]} */ ([]), list: /** @type {Conversation[]} */ ([]) };

/** The list as shown: the groups filter, or the show filter and the sort; made once for each state. */
export function convList() {
  const from = [S.gfilter, S.conv.all, S.conv.items, S.conv.show, S.conv.sort];
  if (!from.every((v, i) => v === shownList.from[i])) shownList = { from, list: makeConvList() };
  return shownList.list;
}

function makeConvList() {
  if (S.gfilter) {
    const ids = S.gfilter.ids;
    return (S.conv.all ?? []).filter((c) => ids.includes(c.id));
  }
  let list = S.conv.items;
  if (S.conv.show === "groups") list = list.filter((c) => c.isGroup);
  else if (S.conv.show === "people") list = list.filter((c) => !c.isGroup);
  const named = (/** @type {Conversation} */ c) => (c.name ? 0 : 1);
  /** @type {Record<SortKey, ((a: Conversation, b: Conversation) => number) | null>} */
  const by = {
    most: null,
    fewest: (a, b) => a.messageCount - b.messageCount,
    az: (a, b) => named(a) - named(b) || TITLES.compare(sortTitle(a), sortTitle(b)),
    za: (a, b) => named(a) - named(b) || TITLES.compare(sortTitle(b), sortTitle(a)),
    newest: (a, b) => (a.last < b.last ? 1 : a.last > b.last ? -1 : 0),
    oldest: (a, b) => (a.last < b.last ? -1 : a.last > b.last ? 1 : 0),
  };
  const cmp = by[S.conv.sort];
  return cmp ? [...list].sort(cmp) : list;
}

/** The chosen conversation: in the list as shown, in the list, or the one of the last files made. */
export function currentConv() {
  const id = S.convId;
  return (id !== null ? convList().find((c) => c.id === id) ?? S.conv.items.find((c) => c.id === id) : undefined) ??
    S.resultConv ?? undefined;
}

function loadConversations() {
  const asked = ++listAsked;
  engine.listConversations({ search: S.conv.search, peopleOnly: S.conv.peopleOnly }).then((answer) => {
    if (S.closed || asked !== listAsked) return;
    S.listFailed = false;
    S.conv.items = answer.items;
    S.conv.total = answer.total;
    S.conv.loaded = true;
    S.contactNames = answer.contactNames !== false;
    const shown = convList();
    if (S.convId === null || !shown.some((c) => c.id === S.convId)) S.convId = shown[0]?.id ?? null;
    if (S.step !== "conv") return;
    if ($("convTable") && !$("listFailed")) renderConvTable();
    else renderContent();
    renderFooter();
  }, () => {
    if (S.closed || asked !== listAsked) return;
    S.listFailed = true;
    if (S.step !== "conv") return;
    renderContent();
    renderFooter();
  });
}

function stopSearchWait() {
  if (searchTimer !== null) clearTimeout(searchTimer);
  searchTimer = null;
}

/**
 * Shows only the given group chats, those of one person.
 * @param {string[]} ids @param {string} who
 */
function showGroups(ids, who) {
  S.gfilter = { ids: [...ids], who };
  S.conv.search = "";
  stopSearchWait();
  const asked = ++listAsked;
  engine.listConversations({ search: "", peopleOnly: false }).then((answer) => {
    if (S.closed || asked !== listAsked) return;
    S.listFailed = false;
    S.conv.all = answer.items;
    S.convId = answer.items.find((c) => ids.includes(c.id))?.id ?? null;
    if (S.step !== "conv") setStep("conv");
    else {
      renderContent();
      renderFooter();
    }
  }, () => {
    if (S.closed || asked !== listAsked) return;
    S.listFailed = true;
    renderContent();
  });
}

function clearGroups() {
  S.gfilter = null;
  S.convId = null;
  loadConversations();
  renderContent();
  renderFooter();
}

/** The drawn row of a conversation. @param {string} id */
function rowEl(id) {
  for (const el of document.querySelectorAll("#convTable .r")) {
    if (/** @type {HTMLElement} */ (el).dataset.id === id) return /** @type {HTMLElement} */ (el);
  }
  return null;
}

/**
 * Chooses a row and keeps it where it was under the pointer, though the row that closes may be above.
 * @param {string} id
 */
function pickRow(id) {
  const area = $("content");
  const before = rowEl(id)?.getBoundingClientRect().top;
  S.convId = id;
  renderConvTable(before === undefined ? null : { id, top: before });
  renderFooter();
  const after = rowEl(id)?.getBoundingClientRect().top;
  if (area && before !== undefined && after !== undefined && after !== before) area.scrollTop += after - before;
}

/**
 * Makes a change above the list without moving what the user is looking at: the element at the
 * content area's middle stays where it was, unless the area is at its very top.
 * @param {Element | null} changing
 * @param {() => void} change
 */
export function keepViewWhile(changing, change) {
  const area = $("content");
  if (!area || area.scrollTop <= 0) {
    change();
    return;
  }
  const box = area.getBoundingClientRect();
  const x = box.left + Math.min(40, box.width / 2);
  let y = box.top + box.height / 2;
  const ch = changing?.getBoundingClientRect();
  if (ch && y >= ch.top && y <= ch.bottom) y = ch.bottom + 8;
  let anchor = document.elementFromPoint(x, y);
  // The head block and the table's headings stay at the top as the area scrolls, and may cover its
  // middle: what stays there cannot show a move, so look just below them.
  for (let stuck = anchor?.closest("#convHead, .thead"); anchor && stuck; stuck = anchor?.closest("#convHead, .thead")) {
    const below = stuck.getBoundingClientRect().bottom + 8;
    if (below <= y || below >= box.bottom) break;
    y = below;
    anchor = document.elementFromPoint(x, y);
  }
  if (anchor && (!area.contains(anchor) || changing?.contains(anchor))) anchor = null;
  const top = anchor?.getBoundingClientRect().top;
  change();
  if (!anchor || !anchor.isConnected || top === undefined) return;
  const moved = anchor.getBoundingClientRect().top - top;
  if (Math.abs(moved) >= 1) area.scrollTop += moved;
}

/** Keeps the table's sticky headings just under the head block, whatever its height. */
function watchConvHead() {
  headWatch?.disconnect();
  headWatch = null;
  const head = $("convHead");
  const area = $("content");
  if (!head || !area) return;
  const measure = () => {
    const pad = parseFloat(getComputedStyle(area).paddingTop) || 0;
    area.style.setProperty("--hh", `${String(Math.max(0, head.offsetHeight - pad))}px`);
  };
  measure();
  headWatch = new ResizeObserver(measure);
  headWatch.observe(head);
}

/** @param {string[]} words */
const andList = (words) => (words.length < 2 ? words.join("") : `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]}`);

function countLine() {
  const zone = esc(tzHere(S.tz));
  if (S.gfilter) return `<p class="d" id="convCount">Each group chat is made into its own transcript. Times are this computer's: ${zone}.</p>`;
  const n = convList().length;
  const of = S.conv.show === "all" ? ` of ${fmtN(S.conv.total)}` : "";
  const what = S.conv.show === "people" ? "one-to-one conversations" : S.conv.show === "groups" ? "group chats" : "conversations";
  const names = S.contactNames ? "" : " Contact names are off, so each number and email address is listed on its own.";
  return `<p class="d" id="convCount">Showing <b>${fmtN(n)}</b>${of} ${what}, ${SORTS[S.conv.sort][1]}. Times are this computer's: ${zone}.${names}</p>`;
}

function groupsNote() {
  const c = S.gfilter ? undefined : currentConv();
  if (!c || c.isGroup || S.convId !== c.id) return "";
  const groups = groupsOf(c);
  if (!groups.length) return "";
  const title = esc(convTitle(c));
  const n = groups.length;
  return `<div class="callout info" id="convGroups">${title} is also in ${String(n)} group chat${n === 1 ? "" : "s"}. ` +
    `Each is exported on its own, never mixed into ${title}'s transcript. ` +
    `<button type="button" class="link" data-act="show-groups">Show the ${n === 1 ? "group chat" : `${String(n)} group chats`}</button></div>`;
}

/** A time to the second, as fmtSec writes it, from one look-up of the zone. @param {string} iso */
function sec(iso) {
  if (!iso) return "";
  const p = dparts(iso, S.tz);
  return `${String(p.day)} ${MONTHS[p.month - 1]} ${String(p.year)} ${p.hour}:${p.minute}:${p.second}`;
}

/**
 * A row of the table: a conversation, or the open row of numbers and addresses under the chosen
 * person. `same` holds the group chats of the list with this group's title.
 * @typedef {{ c: Conversation, open: boolean, same: Conversation[] | null }} ListRow
 */

/** The table's rows in the order shown; their markup is made only for the rows drawn. @returns {ListRow[]} */
function convTableRows() {
  const list = convList();
  /** @type {Map<string, Conversation[]>} */
  const sameTitle = new Map();
  for (const c of list) {
    if (!c.isGroup) continue;
    const t = convTitle(c);
    const same = sameTitle.get(t);
    if (same) same.push(c);
    else sameTitle.set(t, [c]);
  }
  /** @type {ListRow[]} */
  const rows = [];
  for (const c of list) {
    rows.push({ c, open: false, same: c.isGroup ? sameTitle.get(convTitle(c)) ?? null : null });
    if (c.id === S.convId && handlesOf(c).length >= 2) rows.push({ c, open: true, same: null });
  }
  return rows;
}

/** A row's markup. @param {ListRow} row */
function rowHtml(row) {
  const c = row.c;
  const hs = handlesOf(c);
  if (row.open) {
    const ids = tickedOf(c) ?? [];
    let html = `<div class="on xrow" role="row"><div role="gridcell">`;
    for (const h of hs) {
      const ticked = ids.includes(h.id);
      const only = ticked && ids.length === 1;
      html += `<label class="hrow${ticked ? "" : " off"}"><input type="checkbox" data-act="tick" data-row="${esc(c.id)}" data-h="${esc(h.id)}"` +
        ` aria-label="${esc(h.handle)}"${ticked ? " checked" : ""}${only ? " disabled" : ""}>` +
        `<span class="hh">${esc(h.handle)}</span><span class="hs">${esc(andList(h.services ?? []))}</span>` +
        `<span class="n">${fmtN(h.messageCount)}</span><span class="t"><span class="nw">${sec(h.first)}</span> – <span class="nw">${sec(h.last)}</span></span></label>`;
    }
    const n = hs.length, k = ids.length;
    return html + `<p class="d" id="hsum">${k === n ? `All ${String(n)} are included. Untick any you want left out; at least one is needed.`
      : `${String(k)} of ${String(n)} included.${k === 1 ? " At least one is needed." : ""}`}</p></div></div>`;
  }
  const on = c.id === S.convId;
  const f = figures(c);
  let under = "";
  if (c.isGroup) {
    const who = S.gfilter ? [S.gfilter.who] : c.matchedMembers ?? [];
    under = `<div class="cs">${esc(convSub(c))}${who.length ? `, including ${esc(who.join(", "))}` : ""}</div>`;
    const same = row.same ?? [];
    if (same.length > 1) {
      under += `<div class="cs"><span class="pill">${String(same.indexOf(c) + 1)} of ${String(same.length)}</span>` +
        ` group chats with this name · started ${c.first ? esc(fmtDay(c.first, S.tz)) : ""}</div>`;
    }
  } else if (c.name && hs.length) {
    under = `<div class="cs">${hs.slice(0, 3).map((h) => (h.matched ? `<b>${esc(h.handle)}</b>` : esc(h.handle))).join(" · ")}` +
      `${hs.length > 3 ? ` · ${String(hs.length - 3)} more` : ""}</div>`;
  } else {
    const sub = convSub(c);
    if (sub) under = `<div class="cs">${esc(sub)}</div>`;
  }
  return `<div class="r${on ? " on" : ""}" role="row" tabindex="0" data-act="pick" data-id="${esc(c.id)}" aria-selected="${on ? "true" : "false"}"` +
    ` aria-label="${esc(convTitle(c))}, ${plural(f.count, "message")}">` +
    `<div role="gridcell"><b class="ct">${esc(convTitle(c))}</b>${under}</div><div class="n" role="gridcell">${fmtN(f.count)}</div>` +
    `<div class="t" role="gridcell">${sec(f.first)} –<br>${sec(f.last)}</div></div>`;
}

// The table draws only the rows in and near the content area's view; two spacers stand for the rows
// above and below, at the heights those rows were last drawn at (or a guess for rows never drawn).
// Scrolling draws the rows coming near, holding the rows on screen where they are.
/** The rows of the list as shown. @type {ListRow[]} */
let listRows = [];
/** The drawn rows, in order, each with its element and the markup it was drawn from. @type {{ key: string, row: ListRow, el: HTMLElement, html: string }[]} */
let drawnRows = [];
/** The first row drawn, or -1 when the rows drawn are not those of `listRows`. */
let drawnFrom = -1;
/**
 * Rows' heights as last drawn, with the markup and the area's width they were drawn at, by the
 * conversation's id: its own row's, and its open row's.
 * @typedef {Map<string, { h: number, html: string, w: number }>} Heights
 * @type {Heights}
 */
const rowHeights = new Map();
/** @type {Heights} */
const openHeights = new Map();
/** The height taken for a conversation's row never drawn: the mean of the first rows drawn. */
let rowGuess = 0;

/** @param {ListRow} row */
const heightsOf = (row) => (row.open ? openHeights : rowHeights);
/** @param {ListRow} row */
const rowHeight = (row) => heightsOf(row).get(row.c.id)?.h ??
  (row.open ? 40 + 26 * handlesOf(row.c).length : rowGuess || 54);
/** @param {ListRow} row */
const rowKey = (row) => `${row.open ? "x" : "r"} ${row.c.id}`;

function convTableHtml() {
  drawnRows = [];
  drawnFrom = -1;
  return `<div class="ctable" id="convTable" role="grid" aria-label="Conversations" aria-rowcount="1">` +
    `<div class="thead" role="row" aria-rowindex="1"><span role="columnheader">Conversation</span><span role="columnheader">Messages</span>` +
    `<span role="columnheader">First and last message</span></div><div class="vpad" aria-hidden="true"></div><div class="vpad" aria-hidden="true"></div></div>`;
}

/**
 * Where the list is on screen: the content area's view, how far it is scrolled, and the top of the
 * first row. `margin` is how far beyond the view rows are drawn.
 * @returns {{ top: number, bottom: number, scrolled: number, origin: number, width: number, margin: number } | null}
 */
function listView() {
  const area = $("content");
  const pad = document.querySelector("#convTable > .vpad");
  if (!area || !pad) return null;
  const box = area.getBoundingClientRect();
  return { top: box.top, bottom: box.bottom, scrolled: area.scrollTop, origin: pad.getBoundingClientRect().top,
    width: area.clientWidth, margin: 200 };
}

/**
 * Draws the rows in and near the view. With `keep`, that conversation's row ends where `keep.top`
 * says on screen (the area scrolls to hold it); without, the area's scroll stays as it is, unless
 * the list has become too short for it. `fresh` redraws every row for a changed state; without it,
 * rows are drawn only when others come into view.
 * @param {NonNullable<ReturnType<typeof listView>>} view
 * @param {{ id: string, top: number } | null} keep
 * @param {boolean} fresh
 */
function placeRows(view, keep, fresh) {
  const table = $("convTable");
  const area = $("content");
  const [padTop, padEnd] = /** @type {HTMLElement[]} */ ([...(table?.querySelectorAll(":scope > .vpad") ?? [])]);
  if (!table || !area || !padTop || !padEnd) return;
  table.setAttribute("aria-rowcount", String(listRows.length + 1));
  const at = keep ? listRows.findIndex((r) => !r.open && r.c.id === keep.id) : -1;
  let first = view.origin;
  for (let pass = 0; pass < 4; pass++) {
    const hs = listRows.map(rowHeight);
    // Where the first row starts on screen: as it is, or as it will be once the kept row is held.
    let origin = first;
    if (keep && at >= 0) {
      origin = keep.top;
      for (let k = 0; k < at; k++) origin -= hs[k];
    } else if (!keep && pass === 0 && view.scrolled > 0) {
      const total = hs.reduce((sum, h) => sum + h, 0);
      if (origin + total < view.bottom) {
        // The list now ends above the view's bottom, and the area scrolls back as it shrinks: find
        // where its rows then begin.
        for (const d of drawnRows) d.el.remove();
        drawnRows = [];
        drawnFrom = -1;
        padTop.style.height = `${String(total)}px`;
        padEnd.style.height = "0px";
        origin = first = padTop.getBoundingClientRect().top;
      }
    }
    const from = view.top - origin - view.margin, to = view.bottom - origin + view.margin;
    let start = 0, y = 0;
    for (; start < hs.length && y + hs[start] <= from; start++) y += hs[start];
    const above = y;
    let end = start;
    for (; end < hs.length && y < to; end++) y += hs[end];
    if (!fresh && start === drawnFrom && end === drawnFrom + drawnRows.length) break;
    fresh = false;
    drawRange(padTop, start, end);
    let below = 0;
    for (let k = end; k < hs.length; k++) below += hs[k];
    padTop.style.height = `${String(above)}px`;
    padEnd.style.height = `${String(below)}px`;
    // The real heights of rows drawn for the first time, or drawn differently: the next pass draws
    // more when they are smaller than guessed.
    const unknown = drawnRows.filter((d) => {
      const known = heightsOf(d.row).get(d.row.c.id);
      return !known || known.html !== d.html || known.w !== view.width;
    });
    if (!unknown.length) break;
    /** @type {number[]} */
    const convRows = [];
    for (const d of unknown) {
      const h = d.el.getBoundingClientRect().height;
      heightsOf(d.row).set(d.row.c.id, { h, html: d.html, w: view.width });
      if (!d.row.open) convRows.push(h);
    }
    if (!rowGuess && convRows.length >= 5) rowGuess = convRows.reduce((s, h) => s + h, 0) / convRows.length;
    if (rowHeights.size > 50_000) rowHeights.clear();
  }
  if (!keep) return;
  const held = drawnRows.find((d) => !d.row.open && d.row.c.id === keep.id)?.el;
  if (!held) return;
  const moved = held.getBoundingClientRect().top - keep.top;
  if (Math.abs(moved) >= 0.5) area.scrollTop += moved;
}

/**
 * Makes the drawn rows those from `start` to before `end`, keeping every row whose markup is the same.
 * @param {Element} padTop @param {number} start @param {number} end
 */
function drawRange(padTop, start, end) {
  const range = listRows.slice(start, end);
  const keys = range.map(rowKey);
  const html = range.map(rowHtml);
  const wanted = new Map(keys.map((key, k) => [key, html[k]]));
  /** @type {Map<string, HTMLElement>} */
  const kept = new Map();
  for (const d of drawnRows) {
    if (wanted.get(d.key) === d.html) kept.set(d.key, d.el);
    else d.el.remove();
  }
  const made = document.createElement("template");
  const markup = html.filter((_, k) => !kept.has(keys[k])).join("");
  made.innerHTML = markup;
  const fresh = /** @type {HTMLElement[]} */ ([...made.content.children]);
  APPLE.lastIndex = 0;
  if (APPLE.test(markup) || markup.includes('class="pill')) for (const el of fresh) brandCase(el);
  let prev = padTop, f = 0;
  drawnRows = range.map((row, k) => {
    const el = kept.get(keys[k]) ?? fresh[f++];
    const index = String(start + k + 2);
    if (el.getAttribute("aria-rowindex") !== index) el.setAttribute("aria-rowindex", index);
    if (prev.nextElementSibling !== el) prev.after(el);
    prev = el;
    return { key: keys[k], row, el, html: html[k] };
  });
  drawnFrom = start;
}

/** The first drawn conversation's row on screen in the content area, and where it is. */
function rowOnScreen() {
  const top = $("content")?.getBoundingClientRect().top;
  if (top === undefined) return null;
  for (const { row, el } of drawnRows) {
    const box = el.getBoundingClientRect();
    if (!row.open && box.bottom > top && box.height > 0) return { id: row.c.id, top: box.top };
  }
  return null;
}

/**
 * Redraws the table, the groups note and the count line, leaving the search field alone.
 * @param {{ id: string, top: number } | null} [keep] a row to hold where it is on screen
 */
function renderConvTable(keep = null) {
  // Where the list is, read before anything changes, while the layout is still the last one drawn.
  const view = listView();
  const info = $("convInfo");
  const focus = keepFocus($("content"), () => {
    if (info) info.innerHTML = (S.conv.loaded || S.gfilter ? countLine() : "") + groupsNote();
    listRows = convTableRows();
    if (view) placeRows(view, keep, true);
    brandCase(info);
    placeNextHint();
  });
  if (focus === "lost") arrivalFocus(screenHead(/** @type {HTMLElement} */ ($("content"))));
}

/** Draws the rows of a table just made. */
function fillConvTable() {
  listRows = convTableRows();
  const view = listView();
  if (view) placeRows(view, null, true);
}

// Scrolling the list draws the rows coming into view; so does a change of the window's size.
/** @param {boolean} resized */
function followView(resized) {
  if (S.closed || S.step !== "conv" || !$("convTable")) return;
  const view = listView();
  if (view) placeRows(view, rowOnScreen(), resized);
}
document.addEventListener("scroll", (e) => {
  if (e.target === $("content")) followView(false);
}, true);
window.addEventListener("resize", () => followView(true));

VIEWS.conv = () => {
  let html = `<div id="convHead" class="convhead"><div id="unplugNote">${unplugNote()}</div><h1>Choose a conversation</h1>${keptFromHtml()}` +
    `<p class="sub">One person or group at a time. You can bring in another afterwards without reading the iPhone again.</p>`;
  if (S.gfilter) {
    html += `<button type="button" class="chip gchip" id="groupChip" data-act="groups-clear">Group chats ${esc(S.gfilter.who)} is in · ${String(S.gfilter.ids.length)} <b aria-hidden="true">×</b></button>`;
  } else {
    const show = S.conv.show;
    const why = show === "people" ? "One-to-one, without short codes and named senders such as delivery firms and banks."
      : show === "groups" ? "Each group chat is its own transcript." : "Everything, including short codes and named senders.";
    html += `<input id="search" type="search" data-act="search" placeholder="Search by name, number or email" aria-label="Search conversations"` +
      ` autocomplete="off" spellcheck="false" value="${esc(S.conv.search)}">` +
      `<div class="ctrlrow"><div role="radiogroup" aria-label="Show" class="seg">` +
      [["all", "All"], ["people", "People"], ["groups", "Group chats"]].map(([v, label]) =>
        `<button type="button" role="radio" class="btn${show === v ? " on" : ""}" data-act="show" data-v="${v}" aria-checked="${show === v ? "true" : "false"}">${label}</button>`).join("") +
      `</div><span class="d">${why}</span><label class="sortl">Sort <select data-act="sort" id="sort">` +
      Object.entries(SORTS).map(([k, [label]]) => `<option value="${k}"${k === S.conv.sort ? " selected" : ""}>${label}</option>`).join("") +
      `</select></label></div>`;
  }
  html += `<div id="convInfo">${S.conv.loaded || S.gfilter ? countLine() : ""}${groupsNote()}</div></div>`;
  if (S.conv.loaded || S.gfilter) html += convTableHtml();
  if (S.listFailed) {
    html += `<div class="callout warn" id="listFailed">${alertHead(T.listFailed)}<p>${T.canTryAgain}</p>` +
      `<div class="btnrow"><button type="button" class="btn" data-act="list-again">Try again</button></div></div>`;
  }
  return html;
};

// ---------------------------------------------------------------- Dates and options

const WRITE_STAGES = ["Writing the transcript", "Making the PDF", "Recording fingerprints"];
const FULL_MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
  "October", "November", "December"];

/** @param {string} stage */
const stageIndex = (stage) => (stage === "fingerprints" ? 2 : stage === "done" ? 3 : 0);

/** The chosen conversation's first and last day and today, in the transcript's zone. @param {Conversation} c */
function convDays(c) {
  const f = figures(c);
  return { first: dayKey(f.first, S.tz), last: dayKey(f.last, S.tz), today: dayKey(new Date().toISOString(), S.tz) };
}

/**
 * The day some months before a day, spilling into the next month when that month is shorter.
 * @param {string} key @param {number} months
 */
export function monthsBefore(key, months) {
  const [y, m, d] = key.split("-").map(Number);
  const at = new Date(Date.UTC(y, m - 1 - months, 1));
  at.setUTCDate(d);
  return at.toISOString().slice(0, 10);
}

/**
 * A quick choice's dates, or that it is not available for this conversation.
 * @param {string} q @param {Conversation} c
 * @returns {{ ok: boolean, from: string | null, to: string | null }}
 */
function quickRange(q, c) {
  if (q !== "12m" && q !== "3m") return { ok: true, from: null, to: null };
  const days = convDays(c);
  const start = monthsBefore(days.today, q === "12m" ? 12 : 3);
  if (start > days.last) return { ok: false, from: null, to: null };
  return { ok: true, from: start <= days.first ? null : start, to: null };
}

function prepareOptions() {
  const c = currentConv();
  const id = c?.id ?? null;
  if (id === S.fromFor) return;
  S.fromFor = id;
  S.quick = "whole";
  S.fromVal = null;
  S.toVal = null;
  S.cal = null;
}

/** @param {string} q */
function setQuick(q) {
  const c = currentConv();
  S.quick = q;
  S.cal = null;
  if (c && q !== "choose") {
    const r = quickRange(q, c);
    if (r.ok) {
      S.fromVal = r.from;
      S.toVal = r.to;
    }
  }
  renderContent();
  renderFooter();
}

/** @param {"from" | "to"} which @param {string} key */
function pickDay(which, key) {
  const c = currentConv();
  if (!c) return;
  const days = convDays(c);
  if (which === "from") S.fromVal = key <= days.first ? null : key;
  else S.toVal = key >= days.last ? null : key;
  S.quick = "choose";
  calClose();
  renderFooter();
}

/** @param {"from" | "to"} which */
function calOpen(which) {
  const c = currentConv();
  if (!c) return;
  if (S.cal?.which === which) {
    S.cal = null;
    renderContent();
    return;
  }
  const days = convDays(c);
  const day = which === "from" ? S.fromVal ?? days.first : S.toVal ?? days.last;
  const [y, m] = day.split("-").map(Number);
  S.cal = { which, y, m, typed: "", typedBad: false };
  renderContent();
  focusTyped();
}

/** Closes the calendar; the focus, when it was in it, goes back to its field's button. */
function calClose() {
  if (!S.cal) return;
  const field = $(S.cal.which === "from" ? "dFrom" : "dTo");
  // Moved before the redraw, the focus is then kept on the button drawn anew.
  if (field && $("cal")?.contains(document.activeElement)) field.focus({ preventScroll: true });
  S.cal = null;
  renderContent();
}

function focusTyped() {
  const field = /** @type {HTMLInputElement | null} */ ($("calType"));
  if (!field) return;
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
}

/** @param {number} by */
function calMove(by) {
  if (!S.cal) return;
  const at = S.cal.y * 12 + (S.cal.m - 1) + by;
  S.cal.y = Math.floor(at / 12);
  S.cal.m = (at % 12) + 1;
  renderContent();
}

/** Enter in the typed-date field: a date within the conversation is picked, anything else refused. */
function calEnter() {
  const c = currentConv();
  if (!S.cal || !c) return;
  const days = convDays(c);
  const key = parseDay(S.cal.typed);
  if (key && key >= days.first && key <= days.last) {
    pickDay(S.cal.which, key);
    return;
  }
  S.cal.typedBad = true;
  renderContent();
  focusTyped();
}

/** @param {Conversation} c */
function calHtml(c) {
  const cal = S.cal;
  if (!cal) return "";
  const days = convDays(c);
  const which = cal.which;
  const chosen = which === "from" ? S.fromVal ?? days.first : S.toVal ?? days.last;
  const low = which === "from" ? days.first : S.fromVal ?? days.first;
  const high = which === "from" ? S.toVal ?? days.last : days.last;
  const [fy, fm] = days.first.split("-").map(Number);
  const [ly, lm] = days.last.split("-").map(Number);
  const shown = cal.y * 12 + cal.m;
  let html = `<div class="cal" id="cal" role="dialog" aria-labelledby="${which === "from" ? "dFrom" : "dTo"}"><div class="caltype">` +
    `<input id="calType" data-act="cal-type" aria-label="Type a date, day first" autocomplete="off" spellcheck="false" value="${esc(cal.typed)}"` +
    `${cal.typedBad ? ` aria-describedby="calErr" aria-invalid="true"` : ""}><span class="d">day / month / year</span></div>`;
  if (cal.typedBad) html += `<p class="d warn" id="calErr" role="alert">Use a date such as 1 Mar 2024, within the conversation.</p>`;
  html += `<div class="calnav"><button type="button" class="btn ghost" data-act="cal-prev" aria-label="Previous month"${shown > fy * 12 + fm ? "" : " disabled"}>${ic("i-left")}</button>` +
    `<select data-act="cal-month" aria-label="Month">${FULL_MONTHS.map((name, i) => `<option value="${String(i + 1)}"${i + 1 === cal.m ? " selected" : ""}>${name}</option>`).join("")}</select>` +
    `<select data-act="cal-year" aria-label="Year">`;
  for (let y = fy; y <= ly; y++) html += `<option value="${String(y)}"${y === cal.y ? " selected" : ""}>${String(y)}</option>`;
  html += `</select><button type="button" class="btn ghost" data-act="cal-next" aria-label="Next month"${shown < ly * 12 + lm ? "" : " disabled"}>${ic("i-right")}</button></div>`;
  html += `<div class="calgrid">${["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"].map((d) => `<span class="wd">${d}</span>`).join("")}`;
  const lead = (new Date(Date.UTC(cal.y, cal.m - 1, 1)).getUTCDay() + 6) % 7;
  html += `<span></span>`.repeat(lead);
  const inMonth = new Date(Date.UTC(cal.y, cal.m, 0)).getUTCDate();
  for (let d = 1; d <= inMonth; d++) {
    const key = `${String(cal.y).padStart(4, "0")}-${two(cal.m)}-${two(d)}`;
    const off = key < low || key > high;
    html += `<button type="button" class="cday${key === chosen ? " on" : ""}" data-act="cal-day" data-day="${key}" aria-label="${keyDay(key)}"` +
      ` aria-pressed="${key === chosen ? "true" : "false"}"${off ? " disabled" : ""}>${String(d)}</button>`;
  }
  const end = which === "from" ? days.first : days.last;
  html += `</div><div class="calfoot"><button type="button" class="link" data-act="cal-day" data-day="${end}">${which === "from" ? "First" : "Last"} message: ${keyDay(end)}</button>` +
    `<span class="d">Greyed: outside the conversation</span></div></div>`;
  return html;
}

function stagesHtml() {
  const cur = stageIndex(S.writeStage);
  const done = cur >= WRITE_STAGES.length;
  const items = WRITE_STAGES.map((label, i) => {
    const cls = i < cur ? "done" : i === cur ? "cur" : "";
    return `<li class="${cls}">${ic(cls === "done" ? "s-done" : cls === "cur" ? "s-active" : "s-pending")}<span>${label}</span></li>`;
  }).join("");
  const pct = done ? 100 : Math.round(((cur + 0.5) / WRITE_STAGES.length) * 100);
  return `<div id="wstages"><ol class="rstages">${items}</ol>${segBar(pct, "wbar", done)}</div>`;
}

function redrawStages() {
  const box = $("wstages");
  if (box) box.outerHTML = stagesHtml();
}

function startWriting() {
  const c = currentConv();
  if (!c) return;
  S.writing = true;
  S.writeStage = "transcript";
  S.writeFailed = false;
  S.cal = null;
  renderAll();
  const ticked = tickedIds(c.id);
  const handles = ticked && ticked.length < handlesOf(c).length ? ticked : null;
  engine.exportConversation({
    id: c.id, from: S.fromVal, to: S.toVal, myName: "this iPhone", theirName: convTitle(c), timeZone: S.tz, handles,
  }, (stage) => {
    if (S.closed || !S.writing) return;
    S.writeStage = stage;
    redrawStages();
  }).then((result) => result, () => null).then((result) => {
    S.writing = false;
    if (result) S.writeStage = "done";
    else S.writeFailed = true;
    redrawStages();
    if (S.closed) return;
    if (!result) {
      renderAll();
      return;
    }
    S.result = result;
    S.resultConv = c;
    S.showDet = false;
    S.saved = null;
    S.step = "ready";
    renderAll();
    const area = $("content");
    if (area) area.scrollTop = 0;
  });
}

/** Left-out numbers as "handle (n messages)", joined. @param {{ handle: string, messageCount: number }[]} list */
const leftOutText = (list) => list.map((h) => `${esc(h.handle)} (${plural(h.messageCount, "message")})`).join(", ");

/** The zone menu's choices: this computer's zone, and UTC. */
function tzOptions() {
  const here = `<option value="${esc(TZ_HERE)}"${S.tz === TZ_HERE ? " selected" : ""}>This computer: ${esc(tzHere(TZ_HERE))}</option>`;
  return TZ_HERE === "UTC" ? here : `${here}<option value="UTC"${S.tz === "UTC" ? " selected" : ""}>UTC</option>`;
}

VIEWS.opts = () => {
  const c = currentConv();
  if (!c) return `<div id="unplugNote">${unplugNote()}</div><h1>Dates and options</h1>${keptFromHtml()}`;
  const f = figures(c);
  const title = esc(convTitle(c));
  if (S.writing) {
    return `<h1>Making the transcript</h1><p class="sub">${title} · ${plural(f.count, "message")}. This takes seconds.</p>${stagesHtml()}`;
  }
  const hs = handlesOf(c);
  const ids = tickedIds(c.id);
  let sub = title;
  if (ids) sub += ` · ${ids.length < hs.length ? `${String(ids.length)} of ${String(hs.length)}` : String(hs.length)} numbers and addresses`;
  sub += ` · ${plural(f.count, "message")} · ${sec(f.first)} – ${sec(f.last)}`;
  let html = `<div id="unplugNote">${unplugNote()}</div><h1>Dates and options</h1><p class="sub" id="optsSub">${sub}</p>`;
  if (ids && ids.length < hs.length) {
    const left = hs.filter((h) => !ids.includes(h.id));
    html += `<div class="callout info" id="leftOutNote">Left out, as you chose: ${leftOutText(left)}. ` +
      `<button type="button" class="link" data-act="change-ticks">Change</button></div>`;
  }
  if (S.writeFailed) {
    html += `<div class="callout warn" id="writeError">${alertHead(T.writeFailed)}<p>${T.writeFailedDo}</p>` +
      `${MAC ? `<p class="d">${T.writeFailedMac}</p>` : ""}<div class="btnrow"><button type="button" class="btn" data-act="write-again">Try again</button></div></div>`;
  }
  html += `<div class="lbl">Dates</div><div class="btnrow" id="quick">` +
    [["whole", "Whole conversation"], ["12m", "Last 12 months"], ["3m", "Last 3 months"], ["choose", "Choose dates"]].map(([q, label]) =>
      `<button type="button" class="btn chip${S.quick === q ? " on" : ""}" data-act="quick" data-q="${q}" aria-pressed="${S.quick === q ? "true" : "false"}"${quickRange(q, c).ok ? "" : " disabled"}>${label}</button>`).join("") +
    `</div>`;
  const days = convDays(c);
  /** @param {"from" | "to"} which */
  const field = (which) => {
    const val = which === "from" ? S.fromVal : S.toVal;
    const day = val ?? (which === "from" ? days.first : days.last);
    const at = which === "from" ? f.first : f.last;
    const note = val === null
      ? `<span class="d">${which === "from" ? "first" : "last"} message, ${esc(fmtClock(at, S.tz))} ${esc(tzAbbr(at, S.tz))}</span>` : "";
    return `<div class="dfield"><div class="lbl">${which === "from" ? "From" : "To"}</div>` +
      `<button type="button" class="btn datebtn" id="${which === "from" ? "dFrom" : "dTo"}" data-act="cal-open" data-which="${which}"` +
      ` aria-label="${which === "from" ? "From" : "To"} ${keyDay(day)}" aria-expanded="${S.cal?.which === which ? "true" : "false"}">${ic("i-cal")}${keyDay(day)}</button>${note}` +
      `${S.cal?.which === which ? calHtml(c) : ""}</div>`;
  };
  html += `<div class="grid2 dates">${field("from")}${field("to")}</div>`;
  html += `<div class="dfield"><label class="lbl" for="tz">Time zone for the transcript</label><select id="tz" data-act="tz">${tzOptions()}</select></div>`;
  html += `<div class="callout info"><p><b>Photos, videos and voice notes</b></p><p>Listed in the transcript by name and time. The files themselves stay on your iPhone.</p></div>`;
  html += `<p class="d" id="peopleNote">${S.contactNames ? "People are shown exactly as the iPhone holds them: always the number or email, with the contact name as saved."
    : "People are shown as the iPhone holds them: by number or email."} Edited and unsent messages are always marked in the transcript, never left out.</p>`;
  if (MAC) html += `<p class="d" id="downloadsNote">${T.downloadsMac}</p>`;
  return html;
};

// ---------------------------------------------------------------- Ready for Tarnik

// Display copies of the program's own link addresses; the program opens them, the page never does.
const SITE_ADDRESS = "https://tarnik.app/";
const WEB_ADDRESS = "https://app.tarnik.app/";
const STORE_LINKS_LIVE = false;
/** @type {{ name: string, label: string, address: string }[]} */
const LINKS = [
  { name: "site", label: "How it works", address: SITE_ADDRESS },
  { name: "web", label: "Use it in your browser", address: WEB_ADDRESS },
  ...(STORE_LINKS_LIVE ? [{ name: "app_store", label: "App Store", address: "" }, { name: "google_play", label: "Google Play", address: "" }] : []),
];

/** What each file is, by its extension. */
const FILE_ROLES = /** @type {Record<string, [string, string]>} */ ({
  txt: ["The transcript", "This is the one to import into Tarnik."],
  pdf: ["The same messages, to read or print", "For you, the police, an IDVA or a solicitor. Not for importing."],
  json: ["The integrity record", "Fingerprints of the messages and of each file. Keep it with the other two."],
});

/** @param {string} name */
const extOf = (name) => (/\.([^.]+)$/.exec(name)?.[1] ?? "").toLowerCase();

/**
 * The read span of the details: when the reading started and finished, in a zone.
 * @param {string | undefined} start @param {string} finish @param {string} tz
 */
export function readSpanDetail(start, finish, tz) {
  if (!start) return `finished ${fmtDT(finish, tz)} (the iPhone didn't record when it started)`;
  if (!(Date.parse(start) < Date.parse(finish))) return `finished ${fmtDT(finish, tz)}`;
  if (dayKey(start, tz) === dayKey(finish, tz)) {
    const p = dparts(finish, tz);
    return `${fmtDT(start, tz)} to ${p.hour}:${p.minute}`;
  }
  return `${fmtDT(start, tz)} to ${fmtDT(finish, tz)}`;
}

/**
 * Where a saved folder is: its name and the disk it is on.
 * @param {string} path
 */
export function savedPlace(path) {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  const name = parts[parts.length - 1] ?? path;
  const volume = /^\/Volumes\/([^/]+)/.exec(path);
  const where = volume ? volume[1] : /^[A-Za-z]:[/\\]/.test(path) ? `drive ${path[0].toUpperCase()}:` : "this computer";
  return { name, where };
}

/** The links block: what the web product does, the account line and one button per link. */
export function linksHtml() {
  return `<ul class="cando">${T.canDo.map((s) => `<li>${s}</li>`).join("")}</ul><p class="d">${T.accountLine}</p>` +
    `<div class="btnrow links">${LINKS.map((l) =>
      `<button type="button" class="btn${l.name === "web" ? " primary" : " coral"}" data-act="link" data-link="${l.name}">${ic("i-extlink")}${l.label} · ${esc(l.address)}</button>`).join("")}</div>` +
    `<p class="d">${T.linksNote}</p>`;
}

async function saveFiles() {
  /** @type {import("./engine.js").Saved | string | null} */
  let answer;
  try {
    answer = /** @type {any} */ (await engine.saveFiles());
  } catch (error) {
    if (S.closed) return;
    S.saved = { ok: false, gone: error === "a file made earlier is no longer there" };
    if (S.step === "ready") renderContent();
    return;
  }
  if (S.closed || answer === null || answer === undefined) return;
  const path = typeof answer === "string" ? answer : String(answer.folder ?? "");
  const files = typeof answer === "object" && Array.isArray(answer.files) && answer.files.length ? answer.files.map(String) : null;
  const { name, where } = savedPlace(path);
  S.saved = { ok: true, name, files, where, path };
  S.savedTo = name;
  if (S.step === "ready") renderContent();
}

function savedHtml() {
  const s = S.saved;
  if (!s) return "";
  if (s.ok) {
    const files = s.files ?? (S.result?.files ?? []).map((f) => f.name);
    return `<div class="callout ok" id="savedNote"><div class="ch">${greenPill("Saved")}<span id="savedWhere">In the folder <b>${esc(s.name)}</b> on <b>${esc(s.where)}</b></span></div>` +
      `<p class="d mono" id="savedPath">${esc(s.path)}</p><p id="savedFiles">${files.map(esc).join(" · ")}</p><p>These copies stay there after clean-up.</p></div>`;
  }
  if (s.gone) {
    return `<div class="callout warn" id="saveFailed">${alertHead("The files weren't saved.")}<p>One of them is no longer in your Downloads folder. ` +
      `To make them again, choose Bring in another conversation and pick ${esc(S.resultConv ? convTitle(S.resultConv) : "")}.</p></div>`;
  }
  return `<div class="callout warn" id="saveFailed">${alertHead("The files weren't saved.")}<p>Nothing was left half-saved there. The files are still on this computer, in your Downloads folder, until clean-up.</p>` +
    `<div class="btnrow"><button type="button" class="btn" data-act="save">Try another folder</button><button type="button" class="btn ghost" data-act="show-folder" data-at="save">Show in folder</button></div></div>` +
    folderWarn("save");
}

/** @param {string} label @param {string} value @param {string} [id] */
const pair = (label, value, id) => `<div class="pair"${id ? ` id="${id}"` : ""}><span class="lbl">${label}</span><span>${value}</span></div>`;

VIEWS.ready = () => {
  const r = S.result;
  const c = S.resultConv;
  if (!r || !c) return `<div id="unplugNote">${unplugNote()}</div><h1>Ready for Tarnik</h1>${keptFromHtml()}`;
  const tz = S.tz;
  const title = esc(convTitle(c));
  let html = `<div id="unplugNote">${unplugNote()}</div><h1>${title}: ${plural(r.counts.total, "message")} saved as a transcript</h1>` +
    `<p class="sub">Check it looks right, then hand it to Tarnik.</p>`;
  html += `<div class="callout ok dlbox" id="dlBox"><div class="ch">${greenPill("Saved")}<span>In your <b>Downloads</b> folder, as ${String(r.files.length)} files</span>` +
    `<button type="button" class="link right" data-act="show-folder" data-at="dl">${ic("i-folder")}Show in folder</button></div>${folderWarn("dl")}`;
  for (const file of r.files) {
    const ext = extOf(file.name);
    const role = FILE_ROLES[ext];
    html += `<div class="frow${ext === "txt" ? " imp" : ""}">${ic("i-doc")}<div><div><b class="fname">${esc(file.name)}</b> <span class="d">${fileSize(file.bytes)}</span>` +
      `${ext === "txt" ? ` <span class="pill coralpill">${ic("i-tarnik")}Import this one</span>` : ""}</div>` +
      `${role ? `<div class="d"><b>${role[0]}.</b> ${role[1]}</div>` : ""}</div></div>`;
  }
  html += `<p class="d">They stay there unless you choose Remove them in Clean up.</p><div class="lbl">What's in it</div><div class="pairs">`;
  html += pair("Dates", `${r.first ? esc(fmtDT(r.first, tz)) : ""} – ${r.last ? esc(fmtDT(r.last, tz)) : ""} (${esc(tz)})`);
  const included = r.included ?? [];
  const leftOut = r.leftOut ?? [];
  if (!c.isGroup && (included.length > 1 || leftOut.length)) {
    html += pair("Numbers and addresses", included.map((h) => esc(h.handle)).join(" and ") +
      (leftOut.length ? `<br><span class="d">Left out, as you chose: ${leftOutText(leftOut)}</span>` : ""));
  }
  html += pair("Sent from this iPhone", fmtN(r.counts.fromMe));
  html += pair(`Received from ${title}`, fmtN(r.counts.fromThem) + (included.length === 1 ? ` <span class="faint">${esc(included[0].handle)}</span>` : ""));
  html += pair("Edited · unsent", `${fmtN(r.counts.edited)} edited · ${fmtN(r.counts.unsent)} unsent (an unsent message's text is no longer on the iPhone)`);
  html += pair("In Recently Deleted", `${fmtN(r.counts.recentlyDeleted ?? 0)} included, each marked \u201c(in Recently Deleted on the iPhone)\u201d`, "recentlyDeleted");
  html += pair("Photos, videos, voice notes", `${fmtN(r.counts.attachments)} listed by name; the files stay on the iPhone`);
  html += `</div><div class="lbl">Integrity record</div><div class="ch">${greenPill("Recorded")}<span>Fingerprints of the messages read from the iPhone and of every file, and Apple's own ID on each message.</span>` +
    `<button type="button" class="link" data-act="details" aria-expanded="${S.showDet ? "true" : "false"}">${S.showDet ? "Hide details" : "Show details"}</button></div>`;
  if (S.showDet) {
    html += `<div class="pairs details" id="details">${pair("Read from", esc(r.readFrom))}` +
      pair("Read", esc(r.readAt ? readSpanDetail(r.readStarted || undefined, r.readAt, tz) : ""), "detRead") +
      pair("Messages copy SHA-256", `<code>${esc(r.hashes.source)}</code>`) + pair("Transcript SHA-256", `<code>${esc(r.hashes.transcript)}</code>`) +
      pair("PDF SHA-256", `<code>${esc(r.hashes.pdf)}</code>`) +
      pair("Message IDs", "Each message carries Apple's own ID, so it can be matched to the iPhone.") + `</div>`;
  }
  html += `<p class="d" id="checkLine">To check a copy later, work out its SHA-256 and compare it with the transcript's fingerprint in the details. ` +
    `Tarnik's analysis report shows the same figure as \u201cSource SHA-256 (as imported)\u201d when it was made from this whole .txt file, unchanged. The PDF's first page says how to check.</p>` +
    `<div class="callout info">This record shows the transcript hasn't changed since it was made. It isn't a forensic extraction and doesn't recover deleted messages.</div></div>`;
  html += `<div class="grid2 handoff"><div><div class="lbl">New to Tarnik?</div><button type="button" class="btn coral" id="newToBtn" data-act="newto">${ic("i-tarnik")}What Tarnik can do with this transcript</button></div>` +
    `<div><div class="lbl">Hand it to Tarnik</div><div class="btnrow"><button type="button" class="btn primary" data-act="open-tarnik">Open Tarnik on this computer</button>` +
    `<button type="button" class="btn" data-act="save">Save the files…</button><button type="button" class="btn" disabled>Send to my Tarnik · later</button></div></div></div>`;
  if (S.tarnikFailed) html += `<div class="callout warn" id="tarnikFailed">${alertHead(T.tarnikFailed(esc(WEB_ADDRESS)))}</div>`;
  html += savedHtml();
  const txt = r.files.find((f) => extOf(f.name) === "txt") ?? r.files[0];
  html += `<p class="d" id="openLine">\u201cOpen Tarnik\u201d opens ${esc(WEB_ADDRESS)} in your browser; in Analyse, choose <b>Import</b> and pick <b>${esc(txt?.name ?? "")}</b>.` +
    `${MAC ? " To use your phone instead, save the file and AirDrop it." : " To use your phone instead, save the file somewhere your phone can open it."}</p>`;
  html += `<p><button type="button" class="link" data-act="another">Bring in another conversation</button> <span class="d">Takes seconds; the iPhone isn't read again.</span></p>`;
  const groups = r.groups ?? [];
  if (!c.isGroup && groups.length) {
    html += `<div class="callout info" id="readyGroups">${title} is also in ${String(groups.length)} group chat${groups.length === 1 ? "" : "s"}. Each can be brought in on its own. ` +
      `<button type="button" class="link" data-act="ready-groups">Show them</button></div>`;
  }
  return html;
};

/**
 * The warning that the folder couldn't be shown, beside the Show in folder button at `at` that was
 * pressed, and said as it appears.
 * @param {string} at
 */
const folderWarn = (at) =>
  S.folderFailed === at ? `<div class="callout warn" id="folderFailed" role="alert">${alertHead(T.folderFailed)}</div>` : "";

/** Show in folder, from the button at `at`; a failure is shown beside it, on the screen it was pressed on. @param {string} at */
function showInFolder(at) {
  const step = S.step;
  S.folderFailed = "";
  engine.showInFolder().catch(() => {
    if (S.closed || S.step !== step) return;
    S.folderFailed = at;
    renderContent();
    $("folderFailed")?.scrollIntoView({ block: "nearest" });
  });
}

/** The click arms of Choose a conversation, Dates and options and Ready. */
const CONV_CLICK = /** @type {Record<string, (el: HTMLElement) => void>} */ ({
  pick: (el) => pickRow(el.dataset.id ?? ""),
  tick: () => {},
  show: (el) => {
    const v = el.dataset.v === "people" || el.dataset.v === "groups" ? el.dataset.v : "all";
    S.conv.show = v;
    S.conv.peopleOnly = v === "people";
    S.conv.loaded = false;
    loadConversations();
    renderContent();
    renderFooter();
  },
  "show-groups": () => {
    const c = currentConv();
    if (c) showGroups(groupsOf(c), convTitle(c));
  },
  "groups-clear": () => clearGroups(),
  "list-again": () => {
    S.listFailed = false;
    renderContent();
    loadConversations();
  },
  "change-ticks": () => {
    S.gfilter = null;
    setStep("conv");
  },
  quick: (el) => setQuick(el.dataset.q ?? "whole"),
  "cal-open": (el) => calOpen(el.dataset.which === "to" ? "to" : "from"),
  "cal-day": (el) => {
    if (S.cal && el.dataset.day) pickDay(S.cal.which, el.dataset.day);
  },
  "cal-prev": () => calMove(-1),
  "cal-next": () => calMove(1),
  "write-again": () => go(1),
  details: () => {
    S.showDet = !S.showDet;
    renderContent();
  },
  "ready-groups": () => {
    const c = S.resultConv;
    if (c && S.result) showGroups(S.result.groups ?? [], convTitle(c));
  },
  "open-tarnik": () => {
    S.tarnikFailed = false;
    engine.openTarnik().catch(() => {
      if (S.closed) return;
      S.tarnikFailed = true;
      if (S.step === "ready") renderContent();
    });
  },
  link: (el) => {
    engine.openLink(el.dataset.link ?? "").catch(() => {});
  },
  save: () => {
    saveFiles();
  },
  "show-folder": (el) => showInFolder(el.dataset.at ?? ""),
});

/** The change arms of the same screens. @type {Record<string, (el: HTMLInputElement) => void>} */
const CONV_CHANGE = {
  sort: (el) => {
    if (el.value in SORTS) S.conv.sort = /** @type {SortKey} */ (el.value);
    renderConvTable();
  },
  tick: (el) => {
    toggleTick(el.dataset.row ?? "", el.dataset.h ?? "", el.checked);
    renderConvTable();
    renderFooter();
  },
  tz: (el) => {
    S.tz = el.value;
  },
  "cal-month": (el) => {
    if (!S.cal) return;
    S.cal.m = Number(el.value);
    renderContent();
  },
  "cal-year": (el) => {
    if (!S.cal) return;
    S.cal.y = Number(el.value);
    renderContent();
  },
};

/** The input arms of the same screens. @type {Record<string, (el: HTMLInputElement) => void>} */
const CONV_INPUT = {
  search: (el) => {
    S.conv.search = el.value;
    stopSearchWait();
    searchTimer = setTimeout(() => {
      searchTimer = null;
      if (!S.closed) loadConversations();
    }, 150);
  },
  "cal-type": (el) => {
    const cal = S.cal;
    const c = currentConv();
    if (!cal || !c) return;
    cal.typed = el.value;
    cal.typedBad = false;
    $("calErr")?.remove();
    tieField(el, "calErr", false);
    const key = parseDay(el.value);
    const days = convDays(c);
    if (key && key >= days.first && key <= days.last) {
      const [y, m] = key.split("-").map(Number);
      if (y !== cal.y || m !== cal.m) [cal.y, cal.m] = [y, m];
    }
  },
};

// ---------------------------------------------------------------- Clean up

const APP_IDENTIFIER = "com.tarnik.import";
const RESET_WORDS = "<b>Reset Location &amp; Privacy</b>";
const RESET_TAIL = ". That removes every computer's trust, and apps will ask again for things like your location, which someone else may notice. It's your choice.";

/** @typedef {"files" | "copy" | "installer" | "untrust" | "theme"} CleanKey */
/** @type {[CleanKey, string][]} */
const CLEAN_ITEMS = [
  ["files", "The transcript, PDF and record"], ["copy", "The copy of your messages"],
  ["installer", "The installer in Downloads"], ["untrust", "Your iPhone's trust in this computer"],
  ["theme", "Your light or dark choice"],
];

/** What is said about each item still there. @type {Record<CleanKey, string>} */
const LEFT = {
  untrust: `Your iPhone still trusts this computer. Plug it in, unlock it and choose Try again. Or do it on the iPhone: Settings, General, Transfer or Reset iPhone, Reset, then ${RESET_WORDS}${RESET_TAIL}`,
  files: `Some of the transcript files are still on this computer. Choose Try again, or delete them yourself: <button type="button" class="link" data-act="show-folder" data-at="left">Show in folder</button>.`,
  installer: "The installer is still in your Downloads folder. Choose Try again, or delete it yourself.",
  copy: "Part of the copy of your messages is still on this computer. It's encrypted, and Tarnik Import tries again to remove it when it closes.",
  theme: "Your light or dark choice is still on this computer. Choose Try again.",
};

/** @param {CleanUpPlan} plan */
const trustOffered = (plan) => plan.trust.madeByApp && plan.trust.connected;

/** The removal items asked for now, in order. */
function cleanTargets() {
  const c = S.clean;
  const plan = c.plan;
  if (!plan) return [];
  /** @type {Record<CleanKey, boolean>} */
  const asked = {
    files: c.filesChoice === "remove" && plan.files.count > 0,
    copy: c.copyChoice === "remove",
    installer: c.installer && !!plan.installer,
    untrust: c.trustKnown && trustOffered(plan) && c.trust,
    theme: plan.theme && c.theme,
  };
  return CLEAN_ITEMS.filter(([key]) => asked[key]);
}

/** The plans asked for: only the newest answer is drawn. */
let plansAsked = 0;

function loadPlan() {
  const asked = ++plansAsked;
  const seen = S.phoneSeen;
  engine.cleanUpPlan().then((plan) => {
    if (asked !== plansAsked) return;
    S.clean.plan = plan;
    S.clean.trustKnown = seen;
    S.planFailed = false;
  }, () => {
    if (asked !== plansAsked) return;
    S.planFailed = true;
  }).then(() => {
    if (asked !== plansAsked || S.closed || S.step !== "clean") return;
    renderContent();
    renderFooter();
  });
}

function removeAndClose() {
  const c = S.clean;
  if (!c.plan || c.state !== "list") return;
  if (c.copyChoice === "keep" && !copyKeptNow()) {
    sheetOpen("clean", () => {
      if (!S.closed) removeAndClose();
    });
    return;
  }
  const files = c.filesChoice === "remove" && c.plan.files.count > 0;
  const copy = c.copyChoice === "remove";
  c.guard = files && copy ? "both" : copy ? "copy" : files ? "files" : null;
  if (c.guard) {
    renderContent();
    renderFooter();
    const guard = $("cleanGuard");
    guard?.scrollIntoView({ block: "nearest" });
    $("guardBack")?.focus();
    return;
  }
  startRemoving();
}

async function startRemoving() {
  const c = S.clean;
  const items = cleanTargets();
  c.removing = items;
  c.state = "removing";
  c.done = new Set();
  c.guard = null;
  renderAll();
  const keys = new Set(items.map(([key]) => key));
  /** @type {CleanUpWhat} */
  const what = {
    files: keys.has("files"), installer: keys.has("installer"), untrust: keys.has("untrust"), theme: keys.has("theme"),
    removeCopy: c.copyChoice === "remove",
  };
  try {
    await engine.cleanUp(what, (item) => {
      c.done.add(item);
      if (!S.closed && S.step === "clean") renderContent();
    });
  } catch {
    // nothing more was heard to be gone
  }
  if (S.closed) return;
  c.left = items.map(([key]) => key).filter((key) => !c.done.has(key));
  if (c.left.length > 0) {
    c.state = "left";
    renderAll();
    return;
  }
  setTimeout(() => closeNow(), 900);
}

function removeAgain() {
  const c = S.clean;
  const left = new Set(c.left);
  c.filesChoice = left.has("files") ? "remove" : "keep";
  c.installer = left.has("installer");
  c.trust = left.has("untrust");
  c.theme = left.has("theme");
  if (c.removing.some(([key]) => key === "copy") && !left.has("copy")) c.copyChoice = "keep-gone";
  c.state = "list";
  startRemoving();
}

/** @param {"installer" | "trust" | "theme"} key @param {string} text @param {string} line @param {boolean} [off] */
const chk = (key, text, line, off = false) =>
  `<label class="chk${off ? " off" : ""}"><input type="checkbox" data-act="clean-opt" data-k="${key}"${S.clean[key] && !off ? " checked" : ""}${off ? " disabled" : ""}>` +
  `<span>${text}<span class="cs">${line}</span></span></label>`;

/** @param {"files" | "copy"} group @param {string} value @param {boolean} on @param {string} text @param {string} [line] */
const radio = (group, value, on, text, line) =>
  `<label class="radio"><input type="radio" name="${group}" value="${value}" data-act="clean-choice" data-choice="${group}"${on ? " checked" : ""}>` +
  `<span>${text}${line ? `<span class="cs">${line}</span>` : ""}</span></label>`;

function guardHtml() {
  const kind = S.clean.guard;
  if (!kind) return "";
  const took = readingTook(S.kc?.readingSeconds) || "hours";
  const [head, text, go] = {
    copy: ["Remove the copy of your messages?", `Reading this iPhone again would take ${took}.`, "Remove it"],
    files: ["Remove the transcript, PDF and record?", "If they aren't in Tarnik or saved somewhere else yet, you'd need to make them again.", "Remove them"],
    both: ["Remove the copy of your messages, and the transcript, PDF and record?",
      `If the transcript, PDF and record aren't in Tarnik or saved somewhere else yet, making them again would mean reading this iPhone again, which would take ${took}.`, "Remove them"],
  }[kind];
  return `<div class="callout guard" id="cleanGuard" data-guard="${kind}">${alertHead(head)}<p>${text}</p><div class="btnrow">` +
    `<button type="button" class="btn primary" data-act="guard-back" id="guardBack">Go back</button>` +
    `<button type="button" class="btn" data-act="guard-go" id="guardGo">${go}</button></div></div>`;
}

/** The items asked for, each with how it went. */
function removingList() {
  const c = S.clean;
  return `<ul class="found" id="cleanList">${c.removing.map(([key, label]) => {
    const done = c.done.has(key);
    const mark = done ? ic("i-check") : c.state === "left" ? ic("i-alert") : ic("i-clock");
    const word = done ? "removed" : c.state === "left" ? "not removed" : "";
    return `<li data-item="${key}">${mark}<span>${label}</span><span class="sz">${word}</span></li>`;
  }).join("")}</ul>`;
}

function cleanAdvice() {
  const c = S.clean;
  const kept = c.copyChoice !== "remove";
  const filesKept = c.filesChoice === "keep" && (c.plan?.files.count ?? 0) > 0;
  let html = `If others use this computer: after clean-up, `;
  if (WIN) {
    html += `uninstall Tarnik Import from <b>Settings, Apps</b>. A folder named ${APP_IDENTIFIER} may stay in the AppData folder. ` +
      `${kept ? "Apart from the kept copy, it holds none of your messages." : "It holds none of your messages, and you can delete it."} ` +
      `If you installed Apple Devices only for this, you can uninstall that too.`;
  } else if (PLAT === "linux") {
    // The folder the app's own stands in, "~/" and the rest inside the home folder.
    const where = c.plan?.dataFolder ?? "~/.local/share";
    const folder = where.startsWith("~/") ? `the ${esc(where.slice(2))} folder of your home folder` : `the folder ${esc(where)}`;
    html += `remove Tarnik Import the way you installed it. A folder named ${APP_IDENTIFIER} may stay in ${folder}. ` +
      `${kept ? "Apart from the kept copy, it holds none of your messages." : "It holds none of your messages, and you can delete it."}`;
  } else {
    html += `drag Tarnik Import from <b>Applications</b> to the Bin and empty it. Some folders and files named ${APP_IDENTIFIER} may stay in the Library folder. ` +
      `${kept ? "Apart from the kept copy, none of them holds your messages." : "None of them holds your messages."}`;
  }
  if (filesKept) html += " The transcript, PDF and record you kept are in your Downloads folder.";
  html += " Your browser may still list a visit to the Tarnik site in its history.";
  return `<div class="callout info" id="cleanAdvice">${html}</div>`;
}

function vClean() {
  const c = S.clean;
  if (c.state === "removing") return `<h1>Removing</h1><p class="sub">This takes a moment.</p>${removingList()}`;
  if (c.state === "left") {
    return `<h1>Clean up this computer</h1><p class="sub">${T.leftHead}</p>${removingList()}` +
      `<div class="callout warn" id="cleanLeft">${c.left.map((key) => `<p data-left="${key}" style="margin:6px 0">${LEFT[key]}</p>`).join("")}` +
      `<div class="btnrow"><button type="button" class="btn" data-act="remove-again">Try again</button></div></div>${folderWarn("left")}`;
  }
  let html = `<h1>Clean up this computer</h1><p class="sub">Once the transcript is in Tarnik, remove what Tarnik Import made here.</p>`;
  const plan = c.plan;
  if (!plan) {
    if (S.planFailed) {
      html += `<div class="callout warn" id="planFailed"><b>${T.planFailed}</b> ${T.canTryAgain}` +
        `<div class="btnrow"><button type="button" class="btn" data-act="plan-again">Try again</button></div></div>`;
    }
    return html;
  }
  if (plan.files.count > 0) {
    html += `<div class="keeprow" id="filesRow"><div class="kh">${ic("i-doc")}<div><b id="filesHead">The transcript, PDF and record</b><div class="cs">${String(plan.files.count)} files · ${fileSize(plan.files.bytes)} · in your Downloads folder · ` +
      `<button type="button" class="link" data-act="show-folder" data-at="files">Show in folder</button></div></div></div>${folderWarn("files")}` +
      `<div role="radiogroup" aria-labelledby="filesHead">` +
      radio("files", "remove", c.filesChoice === "remove", "Remove them",
        `Only once they're in Tarnik.${S.savedTo ? ` The copies you saved in ${esc(S.savedTo)} aren't removed.` : ""}`) +
      radio("files", "keep", c.filesChoice === "keep", "Keep them where they are", "Not encrypted: anyone who uses this computer could open them.") +
      `</div></div>`;
  }
  html += `<p class="d indent" id="earlierFiles">${T.earlierFiles}</p>`;
  const took = readingTook(S.kc?.readingSeconds);
  // Removing the copy removes every kept copy, so also one kept earlier than the copy open.
  const older = S.kc?.kept && !S.kc.openKept ? `The copy kept on ${esc(keptOnShort())} is removed too.` : "";
  html += `<div class="keeprow" id="keptCopyRow"><div class="kh">${ic("i-lock")}<div><b id="copyHead">The copy of your messages read from the iPhone</b><div class="cs">${keptSize(plan.copyBytes)}, encrypted.</div></div></div>` +
    `<div role="radiogroup" aria-labelledby="copyHead">` +
    radio("copy", "remove", c.copyChoice === "remove", "Remove it",
      [took ? `Reading this iPhone again would take ${took}.` : "", older].filter(Boolean).join(" ")) +
    radio("copy", "keep", c.copyChoice !== "remove", "Keep it for next time, locked with your password",
      copyKeptNow() && keptOnDay() ? `Kept since ${esc(keptOnDay())}.` : "") +
    `</div></div>`;
  if (plan.installer) {
    html += chk("installer", "The installer you downloaded",
      `${esc(plan.installer.name)} · ${String(round(plan.installer.bytes / 1e6))} MB · in your Downloads folder`);
  }
  // A plan asked for before any iPhone was connected in this run knows nothing of a trust.
  const trust = c.trustKnown ? plan.trust : null;
  if (trust && !trust.madeByApp) {
    html += `<div class="callout info" id="trustNote">${coralIc("i-info")} <b>${T.trustedAtStartClean}.</b> So that's left as it was.</div>`;
  } else if (trust?.connected) {
    html += chk("trust", "Stop your iPhone trusting this computer",
      "Needs the iPhone plugged in and unlocked. Nothing changes on its screen; next time it's plugged in here, it asks Trust This Computer? again.");
  } else if (trust) {
    html += chk("trust", "Stop your iPhone trusting this computer",
      "Can't do this here now: your iPhone isn't plugged in. You can plug it back in, or do it on the iPhone instead.", true) +
      `<p class="d indent" id="trustAdvice">On the iPhone: Settings, General, Transfer or Reset iPhone, Reset, then ${RESET_WORDS}${RESET_TAIL}</p>`;
  }
  if (plan.theme) html += chk("theme", "Your light or dark choice", "only says light or dark");
  html += `<p id="staysInstalled">Tarnik Import stays installed, so you can use it again.</p>`;
  if (c.copyChoice !== "remove") {
    html += `<div class="callout info" id="keptAdvice">You've chosen to keep the copy of your messages. It stays in Tarnik Import's own folder, locked, even if you remove Tarnik Import. To remove it later, open Tarnik Import and choose Remove it.</div>`;
  }
  html += cleanAdvice() + guardHtml();
  return html;
}
VIEWS.clean = vClean;

/** The arms of Clean up. @type {Record<string, (el: HTMLElement) => void>} */
const CLEAN_CLICK = {
  "plan-again": () => {
    S.planFailed = false;
    renderContent();
    loadPlan();
  },
  "remove-again": () => removeAgain(),
  "guard-back": () => {
    S.clean.guard = null;
    renderContent();
    renderFooter();
  },
  "guard-go": () => {
    startRemoving();
  },
};

/** @param {HTMLInputElement} el */
function cleanChange(el) {
  const c = S.clean;
  if (el.dataset.act === "clean-opt") {
    const k = el.dataset.k;
    if (k === "installer" || k === "trust" || k === "theme") c[k] = el.checked;
    return;
  }
  if (el.dataset.choice === "files") c.filesChoice = el.value === "remove" ? "remove" : "keep";
  else c.copyChoice = el.value === "remove" ? "remove" : "keep";
  c.guard = null;
  renderContent();
  renderFooter();
}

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

// ---------------------------------------------------------------- the close questions, Esc, panels, theme

const FEEDBACK_ADDRESS = "feedback@tarnik.app";
const ESC_GAP = 600;
const ESC_FULL_SCREEN_MAX = 2000;
let escCount = 0;
/** @type {ReturnType<typeof setTimeout> | null} */
let escTimer = null;
let escFirst = 0;
/**
 * Where the close question was opened from; remembered while the keep sheet stands in for it.
 * @type {Opener | null}
 */
let askOpener = null;
/** Where the panel shown was opened from. @type {Opener | null} */
let panelOpener = null;

/** @param {"reading" | "kept"} kind */
function askText(kind) {
  if (kind === "kept") {
    const took = readingTook(S.kc?.readingSeconds);
    return `${T.closeAsk}${took ? `, which took ${took}` : ""}.${keptStays()}`;
  }
  return `${T.closeReading}${keptStays()}`;
}

/**
 * @param {"reading" | "kept"} kind
 * @param {boolean} [fromSheet] shown again as the keep sheet it opened goes back: the focus returns
 *   to the answer that opened the sheet, not the safe one
 */
function closeAskShow(kind, fromSheet = false) {
  if (S.closeAsk || S.closed) return;
  S.closeAsk = kind;
  askOpener ??= openerNow();
  const modal = document.createElement("div");
  modal.className = "modal";
  modal.id = "closeAsk";
  modal.dataset.kind = kind;
  modal.setAttribute("role", "alertdialog");
  modal.setAttribute("aria-modal", "true");
  modal.setAttribute("aria-labelledby", "closeAskText");
  const reading = kind === "reading";
  modal.innerHTML = `<div class="mpanel ask"><p id="closeAskText">${askText(kind)}</p><div class="btnrow">` +
    `<button type="button" class="btn primary" id="closeStay" data-act="close-stay">${reading ? "Keep reading" : "Stay"}</button>` +
    `${reading ? "" : `<button type="button" class="btn" id="closeKeep" data-act="close-keep">Keep it for next time…</button>`}` +
    `<button type="button" class="btn" id="closeGo" data-act="${reading ? "close-stop" : "close-go"}">${reading ? "Stop and close" : "Close and remove"}</button></div></div>`;
  document.body.append(modal);
  brandCase(modal);
  holdFocus();
  $(fromSheet ? "closeKeep" : "closeStay")?.focus();
}

/** @param {boolean} [toSheet] the keep sheet takes the question's place, and may give it back */
function closeAskHide(toSheet = false) {
  S.closeAsk = false;
  $("closeAsk")?.remove();
  holdFocus();
  if (toSheet) return;
  focusBack(askOpener);
  askOpener = null;
}

/** @param {"about" | "newto" | "feedback"} kind */
function panelShow(kind) {
  if (S.panel) panelHide(true);
  else panelOpener = openerNow();
  S.panel = kind;
  const modal = document.createElement("div");
  modal.className = "modal";
  modal.id = kind === "about" ? "aboutPanel" : kind === "newto" ? "newtoPanel" : "fbPanel";
  modal.setAttribute("role", "dialog");
  modal.setAttribute("aria-modal", "true");
  modal.setAttribute("aria-labelledby", "panelHead");
  const close = (/** @type {boolean} */ filled) => `<button type="button" class="btn${filled ? " primary" : " ghost"}" id="panelClose" data-act="panel-close">Close</button>`;
  if (kind === "feedback") {
    modal.innerHTML = `<div class="fpanel"><h4 id="panelHead">Send feedback</h4><p>Tarnik Import doesn't use the internet, so it can't send feedback itself. Email us from any device:</p>` +
      `<div class="addr" id="fbAddr">${esc(FEEDBACK_ADDRESS)}</div><div class="btnrow"><button type="button" class="btn" data-act="copy-addr">${ic("i-copy")}Copy address</button></div>` +
      `<p><b>Copy details</b> copies what helps us find a problem: this app's version, this computer's system and the step you're on. Never your messages, names or numbers. You can paste them into your email.</p>` +
      `<div class="details" id="fbDetails">${esc(detailsText())}</div>` +
      `<p class="d">If someone else can read your email, you could send it from another account, or ask a support worker to send it for you.</p>` +
      `<div class="mrow">${close(false)}<button type="button" class="btn primary" data-act="copy-details">Copy details</button></div></div>`;
  } else {
    const about = kind === "about";
    modal.innerHTML = `<div class="mpanel" style="max-width:${about ? 560 : 680}px;border-color:var(--border2)">` +
      `<p id="panelHead"><b>${about ? "About Tarnik" : "What Tarnik can do with this transcript"}</b></p>` +
      `${about ? `<p>${T.aboutLead}</p>` : ""}${linksHtml()}<div class="btnrow">${close(true)}</div></div>`;
  }
  document.body.append(modal);
  brandCase(modal);
  holdFocus();
  $("panelClose")?.focus();
}

/** @param {boolean} [replaced] another panel takes its place */
function panelHide(replaced = false) {
  S.panel = null;
  for (const id of ["aboutPanel", "newtoPanel", "fbPanel"]) $(id)?.remove();
  holdFocus();
  if (replaced) return;
  focusBack(panelOpener);
  panelOpener = null;
}

function detailsText() {
  const list = steps();
  return [`Tarnik Import ${EDITION[0]} v${APP_VERSION}`, EDITION[1],
    `Step ${String(list.indexOf(S.step) + 1)} of ${String(list.length)}: ${NAMES[S.step]}`].join("\n");
}

/** @param {string} t */
function copyText(t) {
  navigator.clipboard?.writeText(t).catch(() => {});
}

const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");
function themeNow() {
  const t = document.documentElement.getAttribute("data-theme");
  if (t === "light" || t === "dark") return t;
  return darkQuery.matches ? "dark" : "light";
}

function renderThemeTile() {
  const tile = $("themeTile");
  if (!tile) return;
  const dark = themeNow() === "dark";
  const label = dark ? "Switch to light theme" : "Switch to dark theme";
  tile.title = label;
  tile.setAttribute("aria-label", label);
  tile.innerHTML = `<svg class="ic" aria-hidden="true"><use href="#${dark ? "i-sun" : "i-moon"}"/></svg>`;
}

function toggleTheme() {
  const mode = themeNow() === "dark" ? "light" : "dark";
  document.documentElement.setAttribute("data-theme", mode);
  renderThemeTile();
  setTheme(mode);
}
darkQuery.addEventListener("change", () => renderThemeTile());

/** The first thing open is dismissed by one Esc. */
function escDismiss() {
  if (S.closeAsk) closeAskHide();
  else if (S.panel) panelHide();
  else if (S.sheet) {
    const from = S.sheet.where;
    sheetClose();
    if (from === "close") closeAskShow("kept", true);
  } else if (S.cal) calClose();
}

/** @param {KeyboardEvent} e */
function onEsc(e) {
  if (e.key !== "Escape" || e.repeat || S.closed) return;
  escCount += 1;
  if (escTimer) clearTimeout(escTimer);
  if (escCount === 1) escFirst = Date.now();
  escTimer = setTimeout(() => {
    escCount = 0;
    escTimer = null;
  }, ESC_GAP);
  if (escCount >= 2) {
    escCount = 0;
    closeNow();
    return;
  }
  escDismiss();
}

/** A full-screen change after the first press holds the press a little longer. */
function onResize() {
  if (escCount !== 1 || S.closed) return;
  const remain = Math.min(ESC_GAP, escFirst + ESC_FULL_SCREEN_MAX - Date.now());
  if (remain <= 0) return;
  if (escTimer) clearTimeout(escTimer);
  escTimer = setTimeout(() => {
    escCount = 0;
    escTimer = null;
  }, remain);
}
document.addEventListener("keydown", onEsc);
window.addEventListener("resize", onResize);

/** The click arms of the window's own questions and panels. @type {Record<string, (el: HTMLElement) => void>} */
const WINDOW_CLICK = {
  "close-stay": () => closeAskHide(),
  "close-go": () => closeNow(),
  "close-stop": () => closeNow(),
  "close-keep": () => {
    closeAskHide(true);
    sheetOpen("close", closeNow);
  },
  about: () => panelShow("about"),
  feedback: () => panelShow("feedback"),
  newto: () => panelShow("newto"),
  "panel-close": () => panelHide(),
  "copy-addr": () => copyText(FEEDBACK_ADDRESS),
  "copy-details": () => copyText(detailsText()),
  theme: () => toggleTheme(),
};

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
    stopOpener = openerNow();
    S.read.confirmStop = true;
    renderContent();
    /** @type {HTMLElement | null} */ (document.querySelector("#stopConfirm [data-act=stop-no]"))?.focus();
  },
  "stop-no": () => {
    S.read.confirmStop = false;
    renderContent();
    focusBack(stopOpener);
    stopOpener = null;
  },
  "stop-yes": () => stopYes(),
  "retry-read": () => beginReading(),
  another: () => {
    if (S.read.phase !== "done" || S.writing || S.step === "conv") return;
    S.showDet = false;
    S.gfilter = null;
    S.ticks = {};
    stopSearchWait();
    S.conv.search = "";
    S.convId = null;
    Object.assign(S.conv, { loaded: false, show: "all", sort: "most", peopleOnly: false });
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
  const act = el.dataset.act ?? "";
  // The rail's tiles wait while a question, the keep sheet or a panel is open.
  if ((act === "another" || act === "to-clean") && (S.closeAsk || S.sheet || S.panel)) return;
  const arm = CLICK[act] ?? CONV_CLICK[act] ?? KEPT_CLICK[act] ?? WINDOW_CLICK[act] ?? CLEAN_CLICK[act];
  if (arm) arm(el);
});
document.addEventListener("keydown", (e) => {
  if (S.closed) return;
  const el = /** @type {HTMLElement} */ (e.target);
  if (el?.matches?.("#convTable .r") && (e.key === "Enter" || e.key === " ")) {
    e.preventDefault();
    const id = el.dataset.id ?? "";
    pickRow(id);
    rowEl(id)?.focus();
  } else if (el?.id === "calType" && e.key === "Enter") {
    e.preventDefault();
    calEnter();
  } else if (el?.id === "kpw" && e.key === "Enter") {
    e.preventDefault();
    openKept();
  } else if ((el?.id === "pwin" || el?.id === "kp1" || el?.id === "kp2") && e.key === "Enter" && !e.isComposing) {
    // As in a form: Enter presses the screen's or the sheet's main button, when it can be pressed.
    e.preventDefault();
    const main = /** @type {HTMLButtonElement | null} */ ($(el.id === "pwin" ? "nextBtn" : "kpKeep"));
    if (main && !main.disabled) main.click();
  }
});
document.addEventListener("change", (e) => {
  if (S.closed) return;
  const el = /** @type {HTMLInputElement} */ (e.target);
  if (el?.dataset?.act === "opt" && el.dataset.key === "contacts") {
    S.contacts = el.checked;
    renderContent();
  } else if (el?.dataset?.act === "clean-opt" || el?.dataset?.act === "clean-choice") cleanChange(el);
  else CONV_CHANGE[el?.dataset?.act ?? ""]?.(el);
});
document.addEventListener("input", (e) => {
  if (S.closed) return;
  const el = /** @type {HTMLInputElement} */ (e.target);
  const act = el?.dataset?.act;
  if (act === "pw") {
    S.pwVal = el.value;
    tieField(el, "pwWrong", pwTied());
    renderFooter();
  } else if (act === "kpw") {
    S.kv.pw = el.value;
    tieField(el, "keptWrong", kpwTied());
    const go = /** @type {HTMLButtonElement | null} */ ($("keptGo"));
    if (go) go.disabled = S.kv.pw === "" || S.kv.busy;
  } else if (act === "kp1" || act === "kp2") sheetInput(el);
  else CONV_INPUT[el?.dataset?.act ?? ""]?.(el);
});
onCloseRequested(() => {
  if (S.closed) return;
  if (readingNow()) closeAskShow("reading");
  else if (copyHeld() && !copyKeptNow()) closeAskShow("kept");
  else closeNow();
});

// ---------------------------------------------------------------- the start

// What loops on the page (the waiting dot, the busy ring, the beating heart) is drawn only at its
// marks, not at the screen's rate: every drawing costs the window a few milliseconds of processor
// time, and the page may wait like this for hours. A loop's marks are its keyframes that change what
// it shows and, where two that differ stand a quarter of its turn or more apart, the point halfway
// between; every loop turns in step with the page's clock.
//
// The style sheet says how each loop moves; the page shows it. When a loop starts, the page learns
// what it shows at each mark (its animation held there, once each), stops the animation and, from
// then on, writes what the mark shows into the element's own style when the mark comes, from one
// timer. So nothing runs between marks: a running or merely moved animation keeps the engine's frame
// clock ticking at the screen's rate. A loop on a ::before or ::after moves custom properties only,
// written on its element, which the pseudo-element inherits. The timer runs only while something
// loops and the window is shown; while it is hidden or minimised nothing moves: the style sheet pauses
// every animation under data-hidden, and a loop that starts then is left paused where it starts, to be
// taken over once the window is shown again (taking it over would change what it shows).
//
// A loop whose style sets --give (a duration) may show each mark that much early or late, so that it
// is drawn with another loop's mark when one comes that close: one drawing for both. Waking for a
// loop that gives, the page shows its mark at the latest moment it may.
//
// A fade is the fading colour's alpha (the custom property --fade), never the element's opacity:
// without the GL compositor, an element whose opacity reaches full leaves its own layer, and the
// whole page is drawn again.
let loopTimer = 0;

/**
 * A loop the page moves itself: its element (the one whose style is written), the pseudo-element the
 * style sheet animates, the animation's name, its turn and its give in milliseconds, its marks as
 * shares of the turn, what each mark shows (property: value), and the mark shown last.
 * @typedef {{ el: HTMLElement | SVGElement, pseudo: string | null, name: string, turn: number, give: number, marks: number[], shows: Record<string, string>[], shown: number }} Loop
 */
/** @type {Loop[]} */
let driven = [];

/** The keyframes rule of that name in the page's style sheets. @param {string} name */
function keyframesRule(name) {
  for (const sheet of document.styleSheets)
    for (const rule of sheet.cssRules)
      if (rule instanceof CSSKeyframesRule && rule.name === name) return rule;
  return null;
}

/**
 * A loop's marks, as shares of its turn, and the properties its keyframes set, from its rule.
 * @param {string} name
 */
function marksOf(name) {
  const rule = keyframesRule(name);
  /** @type {{ at: number, look: string }[]} */
  const frames = [];
  /** @type {Set<string>} */
  const props = new Set();
  for (const k of rule ? [...rule.cssRules] : []) {
    if (!(k instanceof CSSKeyframeRule)) continue;
    for (let i = 0; i < k.style.length; ++i) props.add(k.style.item(i));
    for (const key of k.keyText.split(",").map((t) => t.trim()))
      frames.push({ at: key === "from" ? 0 : key === "to" ? 1 : parseFloat(key) / 100, look: k.style.cssText });
  }
  frames.sort((x, y) => x.at - y.at);
  /** @type {number[]} */
  const marks = [];
  frames.forEach((k, i) => {
    const next = frames[i + 1];
    // A keyframe that shows what the one before it (the last, for the first) showed changes nothing.
    if (k.look !== frames[(i || frames.length) - 1].look) marks.push(k.at);
    if (next && next.at - k.at >= 0.25 && next.look !== k.look) marks.push((k.at + next.at) / 2);
  });
  return { marks: [...new Set(marks.map((m) => m % 1))].sort((x, y) => x - y), props: [...props] };
}

/** Takes over a loop the style sheet has just started. @param {CSSAnimation} a */
function adopt(a) {
  const effect = a.effect;
  const target = effect instanceof KeyframeEffect ? effect.target : null;
  const turn = Number(effect?.getComputedTiming().duration) || 0;
  if (!effect || !(target instanceof HTMLElement || target instanceof SVGElement) || turn <= 0) return;
  const pseudo = /** @type {KeyframeEffect} */ (effect).pseudoElement;
  const { marks, props } = marksOf(a.animationName);
  const style = getComputedStyle(target, pseudo);
  const give = parseFloat(style.getPropertyValue("--give")) || 0;
  const shows = marks.map((m) => {
    a.currentTime = m * turn;
    return Object.fromEntries(props.map((p) => [p, style.getPropertyValue(p)]));
  });
  a.cancel();
  driven = driven.filter((l) => l.el !== target || l.pseudo !== pseudo);
  if (marks.length) driven.push({ el: target, pseudo, name: a.animationName, turn, give, marks, shows, shown: -1 });
}

/** Whether the style sheet still has that loop run on its element. @param {Loop} l */
function stillLoops(l) {
  if (!l.el.isConnected) return false;
  if (getComputedStyle(l.el, l.pseudo).animationName.split(",").some((n) => n.trim() === l.name)) return true;
  for (const p of Object.keys(l.shows[0] ?? {})) l.el.style.removeProperty(p);
  return false;
}

/** Moves every loop to the mark it stands at now and waits for the next one. */
function loopStep() {
  clearTimeout(loopTimer);
  loopTimer = 0;
  if (document.visibilityState === "hidden") return;
  for (const a of document.getAnimations())
    if (a instanceof CSSAnimation && a.effect?.getTiming().iterations === Infinity) adopt(a);
  driven = driven.filter(stillLoops);
  if (!driven.length) return;
  const t = performance.now();
  let wake = Infinity;
  for (const l of driven) {
    // A loop that gives shows the marks due within its give from now.
    const at = t + l.give;
    const start = Math.floor(at / l.turn) * l.turn;
    const phase = (at - start) / l.turn;
    // The last mark passed; before this turn's first, that is the last turn's last.
    let k = l.marks.length - 1;
    while (k >= 0 && l.marks[k] > phase) --k;
    const next = k + 1 < l.marks.length ? start + l.marks[k + 1] * l.turn : start + l.turn + l.marks[0] * l.turn;
    if (k < 0) k = l.marks.length - 1;
    if (l.shown !== k) {
      for (const [p, v] of Object.entries(l.shows[k])) l.el.style.setProperty(p, v);
      l.shown = k;
    }
    wake = Math.min(wake, next + l.give);
  }
  if (wake < Infinity) loopTimer = window.setTimeout(loopStep, Math.max(1, wake - t));
}

// A loop that has just begun is taken over at once.
document.addEventListener("animationstart", loopStep);

function followVisibility() {
  document.documentElement.toggleAttribute("data-hidden", document.visibilityState === "hidden");
  loopStep();
}
document.addEventListener("visibilitychange", followVisibility);
followVisibility();

async function start() {
  const version = $("version");
  if (version) version.textContent = `${EDITION[1]} v${APP_VERSION}`;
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
  renderThemeTile();
  renderAll();
}

if (!inWindow) {
  Object.defineProperty(window, "__tarnikApp", {
    value: Object.freeze({
      get pwHeld() {
        return S.pwVal !== "";
      },
      get keptPwHeld() {
        return S.kv.pw !== "" || !!S.sheet?.pw1 || !!S.sheet?.pw2;
      },
    }),
  });
}

start();
