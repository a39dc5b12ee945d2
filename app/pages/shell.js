// The page's side of the window: the close guard the program is told about, the saved light or dark
// choice, and the close request. Inside the program's window these go through the shell's IPC
// object; in a plain browser the tab keeps them.
import { findIpc } from "./engine-real.js";

/** The tab-storage key that holds the light or dark choice outside the program's window. */
export const BROWSER_THEME_KEY = "tarnik-import-theme";

const ipc = findIpc();

/** @type {boolean | null} what the program was last told; unknown when the page starts */
let guard = null;

/** @returns {Record<string, unknown>} */
function inspection() {
  const w = /** @type {Record<string, any>} */ (/** @type {unknown} */ (globalThis));
  if (!w.__tarnikShell || typeof w.__tarnikShell !== "object") w.__tarnikShell = {};
  return w.__tarnikShell;
}

/**
 * Tells the program whether an ordinary close must be held, only when that changed.
 * @param {unknown} on
 */
export function setCloseGuard(on) {
  const value = !!on;
  if (value === guard) return;
  guard = value;
  if (ipc) ipc.invoke("set_close_guard", { on: value }).catch(() => {});
  else inspection().closeGuard = value;
}

/** @param {() => void} cb */
export function onCloseRequested(cb) {
  window.addEventListener("tarnik-close-requested", () => cb());
}

/** @param {unknown} v */
const themeOf = (v) => (v === "light" || v === "dark" ? v : null);

/** The choice saved by an earlier run, or null; never fails. */
export async function getTheme() {
  try {
    if (ipc) return themeOf(await ipc.invoke("theme", {}));
    return themeOf(localStorage.getItem(BROWSER_THEME_KEY));
  } catch {
    return null;
  }
}

/**
 * Saves the choice; any value but light or dark does nothing; never fails.
 * @param {unknown} mode
 */
export async function setTheme(mode) {
  if (mode !== "light" && mode !== "dark") return;
  if (ipc) {
    await ipc.invoke("set_theme", { mode }).catch(() => {});
    return;
  }
  try {
    localStorage.setItem(BROWSER_THEME_KEY, mode);
  } catch {
    // a tab that cannot store keeps the choice for this run only
  }
  inspection().theme = mode;
}

/** The input types the user types in. */
export const TEXT_INPUTS = new Set(["", "text", "password", "search", "email", "tel", "url", "number", "date"]);

/**
 * Whether a right-click landed in a field the user types in.
 * @param {EventTarget | null} target
 */
export function isEditable(target) {
  const el = target instanceof Element ? target.closest("input, textarea, [contenteditable]") : null;
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return TEXT_INPUTS.has((el.getAttribute("type") ?? "").toLowerCase());
  return /** @type {HTMLElement} */ (el).isContentEditable;
}

/**
 * Whether a key press would load the page again. Alt combinations are never taken: AltGr arrives as
 * Ctrl+Alt and types characters in some layouts.
 * @param {KeyboardEvent} e
 */
export function isReloadKey(e) {
  if (e.key === "F5" || e.key === "BrowserRefresh") return true;
  if (e.altKey || (!e.ctrlKey && !e.metaKey)) return false;
  return e.key.toLowerCase() === "r";
}

window.addEventListener("contextmenu", (e) => {
  if (!isEditable(e.target)) e.preventDefault();
}, true);
window.addEventListener("keydown", (e) => {
  if (isReloadKey(e)) e.preventDefault();
}, true);
