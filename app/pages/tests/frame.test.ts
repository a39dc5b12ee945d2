// The page frame and its styles in Chromium: tokens in light and dark, hidden until ready, the
// breakpoints, reduced motion, the policy, the platform from the user agent, the faces, and escaping.
import { execFileSync } from "node:child_process";
import { expect, test } from "@playwright/test";
import { installFakeIpc, pageStarted, pageUrl } from "./support";

const ready = pageStarted;

const token = (page: import("@playwright/test").Page, name: string) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

// System preference, the root's data-theme, and the tokens that must apply.
const themes: { scheme: "light" | "dark"; theme: string | null; bg: string; ink: string; markerInk: string }[] = [
  { scheme: "light", theme: null, bg: "#F7F3EF", ink: "#1A1208", markerInk: "#FFFFFF" },
  { scheme: "dark", theme: null, bg: "#0E0C0A", ink: "#F0E8DC", markerInk: "#0E0C0A" },
  { scheme: "dark", theme: "light", bg: "#F7F3EF", ink: "#1A1208", markerInk: "#FFFFFF" },
  { scheme: "light", theme: "dark", bg: "#0E0C0A", ink: "#F0E8DC", markerInk: "#0E0C0A" },
  { scheme: "dark", theme: "dark", bg: "#0E0C0A", ink: "#F0E8DC", markerInk: "#0E0C0A" },
];

test("the tokens follow the system unless data-theme names light or dark", async ({ browser }) => {
  for (const row of themes) {
    const page = await browser.newPage({ colorScheme: row.scheme });
    await page.goto(pageUrl());
    await ready(page);
    await page.evaluate((t) => {
      if (t) document.documentElement.setAttribute("data-theme", t);
    }, row.theme);
    const where = `system ${row.scheme}, data-theme ${String(row.theme)}`;
    expect([await token(page, "--bg"), await token(page, "--ink"), await token(page, "--markerInk")], where)
      .toEqual([row.bg, row.ink, row.markerInk]);
    const bodyBg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(bodyBg, where).toBe(row.bg === "#0E0C0A" ? "rgb(14, 12, 10)" : "rgb(247, 243, 239)");
    await page.close();
  }
});

test("the body is laid out but not shown until data-ready", async ({ page }) => {
  // Hold the main module so that nothing marks the page ready yet.
  let release = () => {};
  const held = new Promise<void>((r) => (release = r));
  await page.route("**/app.js", async (route) => {
    await held;
    await route.continue();
  });
  // A module script holds DOMContentLoaded back, so wait for the frame's last element instead.
  await page.goto(pageUrl(), { waitUntil: "commit" });
  await page.waitForSelector("#footer", { state: "attached" });
  const before = await page.evaluate(() => ({
    visibility: getComputedStyle(document.body).visibility,
    width: document.getElementById("chrome")!.getBoundingClientRect().width,
    ready: document.documentElement.hasAttribute("data-ready"),
  }));
  expect(before).toEqual({ visibility: "hidden", width: 1000, ready: false });
  release();
  await ready(page);
  expect(await page.evaluate(() => getComputedStyle(document.body).visibility)).toBe("visible");
});

test("window sizes: the offline sentence up to 800 px high, the rail under 760 px wide, the exit button at the right", async ({ browser }) => {
  const rows = [
    { width: 1000, height: 720, sentence: false, rail: true },
    { width: 1000, height: 900, sentence: true, rail: true },
    { width: 700, height: 900, sentence: true, rail: false },
  ];
  for (const row of rows) {
    const page = await browser.newPage({ viewport: { width: row.width, height: row.height } });
    await page.goto(pageUrl());
    await ready(page);
    const where = `${String(row.width)} x ${String(row.height)}`;
    await expect(page.locator("#offlineBadge .nh"), where).toBeVisible({ visible: row.rail });
    await expect(page.locator("#offlineLine"), where).toBeVisible({ visible: row.sentence && row.rail });
    await expect(page.locator("aside.rail"), where).toBeVisible({ visible: row.rail });
    for (const hideTitle of [false, true]) {
      await page.evaluate((h) => document.getElementById("chromeTitle")!.classList.toggle("hidden", h), hideTitle);
      const right = await page.evaluate(() => {
        const bar = document.getElementById("chrome")!.getBoundingClientRect();
        const exit = document.getElementById("exitBtn")!.getBoundingClientRect();
        return Math.round(bar.right - exit.right);
      });
      expect(right, `${where}, title hidden ${String(hideTitle)}`).toBe(14);
    }
    await page.close();
  }
});

test("reduced motion stops the heart", async ({ browser }) => {
  for (const reducedMotion of ["no-preference", "reduce"] as const) {
    const page = await browser.newPage({ reducedMotion });
    await page.goto(pageUrl());
    await ready(page);
    const running = await page.evaluate(() => {
      const mark = document.querySelector("#railMark .wm")!;
      mark.classList.remove("idle");
      mark.classList.add("beat");
      return document.querySelector("#railMark .hbeat")!.getAnimations().length;
    });
    expect(running, reducedMotion).toBe(reducedMotion === "reduce" ? 0 : 1);
    await page.close();
  }
});

test("the policy blocks inline script and handlers, and allows style attributes and data: images", async ({ page }) => {
  await page.goto(pageUrl());
  await ready(page);
  const result = await page.evaluate(async () => {
    const w = window as any;
    const violations: string[] = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.body.append(script);
    const box = document.createElement("div");
    box.innerHTML = `<button id="h" onclick="window.__handlerRan = true">x</button>` +
      `<span id="s" style="color: rgb(1, 2, 3)">x</span>` +
      `<img id="i" src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7">`;
    document.body.append(box);
    (document.getElementById("h") as HTMLButtonElement).click();
    const img = document.getElementById("i") as HTMLImageElement;
    await img.decode().catch(() => {});
    await new Promise((r) => setTimeout(r, 50));
    return {
      inline: w.__inlineRan === true,
      handler: w.__handlerRan === true,
      style: getComputedStyle(document.getElementById("s")!).color,
      image: img.naturalWidth,
      blocked: violations.length >= 2,
    };
  });
  expect(result).toEqual({ inline: false, handler: false, style: "rgb(1, 2, 3)", image: 1, blocked: true });
});

test("platform() from the user agent, and the chrome bar it gives inside the window", async ({ browser }) => {
  // Chromium's own names Linux. The preview plays the Mac unless told otherwise or on Windows.
  const rows = [
    { ua: undefined, ipc: false, want: "mac", chrome: "" },
    { ua: undefined, ipc: true, want: "linux", chrome: "title hidden" },
    { ua: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", ipc: true, want: "linux", chrome: "title hidden" },
    { ua: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", ipc: true, want: "mac", chrome: "mac-overlay" },
    { ua: "Mozilla/5.0 (windows NT 10.0; Win64; x64) AppleWebKit/537.36", ipc: true, want: "windows", chrome: "title hidden" },
    { ua: "Mozilla/5.0 (WINDOWS NT 10.0) AppleWebKit/537.36", ipc: false, want: "windows", chrome: "" },
  ];
  const versions: Record<string, string> = { mac: "macOS v1.0.7", windows: "Windows v1.0.7", linux: "Linux v1.0.7" };
  for (const row of rows) {
    const context = await browser.newContext(row.ua ? { userAgent: row.ua } : {});
    const page = await context.newPage();
    if (row.ipc) await installFakeIpc(page);
    await page.goto(pageUrl());
    await ready(page);
    const got = await page.evaluate(async () => {
      const { engine, inWindow } = await import("./engine.js");
      const chrome = [document.getElementById("chrome")!.classList.contains("mac-overlay") ? "mac-overlay" : "",
        document.getElementById("chromeTitle")!.classList.contains("hidden") ? "title hidden" : ""];
      return { platform: engine.platform(), inWindow, version: document.getElementById("version")!.textContent,
        chrome: chrome.filter(Boolean).join(" ") };
    });
    const where = `${row.ua ?? "Chromium's own"}${row.ipc ? ", in the window" : ""}`;
    expect(got, where).toEqual({ platform: row.want, inWindow: row.ipc, version: versions[row.want], chrome: row.chrome });
    await context.close();
  }
});

test("labels and text are drawn in the faces served with the page where the system lacks Courier New and Georgia", async ({ page }) => {
  await page.goto(pageUrl());
  await ready(page);
  await page.evaluate(() => document.fonts.ready);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument");
  // The faces that drew an element's own text, as the renderer reports them.
  const facesOf = async (selector: string) => {
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((f) => `${f.familyName}${f.isCustomFont ? " (served)" : ""}`);
  };
  // A machine that has the faces themselves (not a look-alike fontconfig offers for them) draws in them.
  const own = (family: string) => execFileSync("fc-list", [`:family=${family}`, "family"], { encoding: "utf8" }).trim() !== "";
  const mono = own("Courier New") ? "Courier New" : "Cousine (served)";
  const serif = own("Georgia") ? "Georgia" : "Gelasio (served)";
  expect(await facesOf("#rail li.cur"), "the current step").toEqual([mono]);
  // A label's capitals are drawn by its ::before in the face of its words, which stand beside it as written.
  expect(await facesOf("#content .lbl .capw"), "a label").toEqual([mono]);
  expect(await facesOf("#discover"), "body text").toEqual([serif]);
  expect(await facesOf("#content h1"), "an italic heading").toEqual([serif]);
});

test("values holding markup or quotes go into markup as text", async ({ page }) => {
  await page.goto(pageUrl());
  await ready(page);
  const values = [
    "<img src=x onerror=alert(1)>",
    "\"><script>window.__x=1</script>",
    "Tom's \"phone\" & <b>bold</b>",
    "a' onmouseover='window.__x=1",
    "&lt;already escaped&gt;",
  ];
  const shown = await page.evaluate(async (list) => {
    const { esc } = await import("./app.js");
    return list.map((v) => {
      const box = document.createElement("div");
      box.innerHTML = `<span title="${esc(v)}" data-v='${esc(v)}'>${esc(v)}</span>`;
      const span = box.firstElementChild as HTMLElement;
      return { count: box.querySelectorAll("*").length, text: span.textContent, title: span.title, data: span.dataset.v };
    });
  }, values);
  expect(shown).toEqual(values.map((v) => ({ count: 1, text: v, title: v, data: v })));
});
