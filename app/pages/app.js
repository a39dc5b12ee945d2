// The page's main module. So far it draws the frame's own parts (the wordmark, the version line)
// and shows the page; the screens come later.
import "./shell.js";
import { engine } from "./engine.js";
import { APP_VERSION } from "./version.js";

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

const PLAT = engine.platform();

/** @param {string} id */
const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

$("version").textContent = `${PLAT === "windows" ? "Windows" : "macOS"} v${APP_VERSION}`;
$("railMark").innerHTML = wordmark(179);
document.documentElement.setAttribute("data-ready", "1");
