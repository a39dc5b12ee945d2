// The page from the keyboard: the focus kept through a redraw, a new screen's heading focused, the
// focus given back as a close question, a panel, the keep sheet, the calendar or the Stop question
// closes, each dialog holding the focus while it is open, the Reading screen's card that says the copy
// is kept (or offers to keep it) focused in view once the card changes, the password fields focused
// when they are asked for, and Enter in them pressing the main button; on the preview engine with the
// page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { closed, closeRequest, content, mock, mockGet, next, openAt, openKeptCopy, readAgainToDone, readOnPreview, run, toPassword } from "./support";

test.use({ timezoneId: "Europe/London" });

/** What has the focus: its data-act and data attributes, its id, or its tag and text. */
const focused = (page: Page) => page.evaluate(() => {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === document.body) return "body";
  const data = Object.entries(el.dataset).map(([k, v]) => `${k}=${v}`).join(" ");
  return data || (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()} ${el.textContent ?? ""}`);
});


test("a new screen's heading takes the focus, and a redraw gives it back to the control that had it", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await expect(page.locator("#content h1")).toBeFocused();
  await page.focus("#nextBtn");
  await page.keyboard.press("Enter");
  await expect(content(page)).toHaveAttribute("data-step", "safe");
  expect(await focused(page)).toBe("h1 Is it safe to do this here?");
  // Tab walks on from the top of the new screen: its first answer.
  await page.keyboard.press("Tab");
  expect(await focused(page)).toBe("act=answer q=0 a=0");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Space");
  await expect(page.locator("[data-act=answer][data-q='0'][data-a='1']")).toHaveAttribute("aria-pressed", "true");
  expect(await focused(page)).toBe("act=answer q=0 a=1");
  await page.keyboard.press("Tab");
  expect(await focused(page)).toBe("act=answer q=0 a=2");
  // Device changes redraw Connect and its footer: the focused Back stays focused through them.
  await page.click("#nextBtn");
  await expect(content(page)).toHaveAttribute("data-step", "connect");
  await page.focus("#footer [data-act=back]");
  await run(page, 710);
  await expect(page.locator("#cwBox")).toContainText("Waiting for you to tap Trust");
  expect(await focused(page)).toBe("act=back");
  await run(page, 3000);
  await expect(page.locator("#cwBox")).toContainText("Your iPhone now trusts this computer.");
  expect(await focused(page)).toBe("act=back");
  await page.focus("#nextBtn");
  await page.keyboard.press("Enter");
  await expect(content(page)).toHaveAttribute("data-step", "before");
  expect(await focused(page)).toBe("h1 Before you start");
  // A tick box ticked from the keyboard keeps the focus through the redraw of its screen.
  const contacts = page.locator("[data-act=opt][data-key=contacts]");
  await contacts.focus();
  await page.keyboard.press("Space");
  await expect(contacts).not.toBeChecked();
  await expect(contacts).toBeFocused();
});

/** From Welcome to Dates and options, the preview's reading done and its first conversation chosen. */
async function toOptions(page: Page) {
  await readOnPreview(page);
  await next(page);
  await expect(page.locator("#convTable .r")).not.toHaveCount(0);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "opts");
}

// Each dialog: where it is, the control it is opened from, how it opens (Enter on that control, or
// the program's close request while the control has the focus), the button that closes it, what of
// the page is live while it is open (the dialog, and for the calendar its field too), and whether one
// Esc closes it.
const OVERLAYS: { name: string, reach: (page: Page) => Promise<void>, from: string, ask?: boolean, shut: string, live: string, esc?: false }[] = [
  { name: "About", reach: async () => {}, from: "#aboutBtn", shut: "#panelClose", live: "#aboutPanel" },
  { name: "Send feedback", reach: async () => {}, from: "#fbTile", shut: "#panelClose", live: "#fbPanel" },
  { name: "What Tarnik can do", reach: async (page) => {
    await toOptions(page);
    await next(page);
    await run(page, 1600);
    await expect(content(page)).toHaveAttribute("data-step", "ready");
  }, from: "#newToBtn", shut: "#panelClose", live: "#newtoPanel" },
  { name: "the reading's close question", reach: (page) => readOnPreview(page, { done: false }), from: "#footer [data-act=stop-ask]", ask: true, shut: "#closeStay", live: "#closeAsk" },
  { name: "the kept copy's close question", reach: (page) => readOnPreview(page), from: "#nextBtn", ask: true, shut: "#closeStay", live: "#closeAsk" },
  { name: "the keep sheet", reach: (page) => readOnPreview(page), from: "[data-act=keep-open]", shut: "[data-act=kp-cancel]", live: "#keepSheet" },
  { name: "the calendar", reach: toOptions, from: "#dFrom", shut: ".calgrid [data-act=cal-day]:not([disabled])", live: ".dfield:has(#cal)" },
  { name: "the Stop question", reach: (page) => readOnPreview(page, { done: false }), from: "#footer [data-act=stop-ask]", shut: "[data-act=stop-no]", live: "#stopConfirm", esc: false },
];

for (const o of OVERLAYS.filter((d) => d.esc !== false)) {
  test(`${o.name} gives the focus back to the control it was opened from, closed by its button or one Esc, and that Esc counts`, async ({ page }) => {
    await openAt(page, "", "2026-11-18T12:00:00Z");
    await o.reach(page);
    const from = page.locator(o.from);
    const open = async () => {
      await from.focus();
      if (o.ask) await closeRequest(page);
      else await page.keyboard.press("Enter");
      await expect(page.locator(o.shut).first()).toBeVisible();
    };
    await open();
    await page.locator(o.shut).first().press("Enter");
    await expect(page.locator(o.shut)).toHaveCount(0);
    await expect(from).toBeFocused();
    await run(page, 700);
    await open();
    await page.keyboard.press("Escape");
    await expect(page.locator(o.shut)).toHaveCount(0);
    await expect(from).toBeFocused();
    expect(await closed(page)).toBe(false);
    // The Esc that closed it was the first of two.
    await page.keyboard.press("Escape");
    expect(await closed(page)).toBe(true);
  });
}

for (const o of OVERLAYS) {
  test(`${o.name} holds the focus: Tab and Shift+Tab go round it and Exit & Wipe, nothing behind it is reached, and Exit & Wipe closes`, async ({ page }) => {
    await openAt(page, "", "2026-11-18T12:00:00Z");
    await o.reach(page);
    const step = await content(page).getAttribute("data-step");
    const main = await page.locator("#nextBtn").boundingBox();
    await page.focus(o.from);
    if (o.ask) await closeRequest(page);
    else await page.keyboard.press("Enter");
    await expect(page.locator(o.shut).first()).toBeVisible();
    /** Where the focus is: in what the dialog leaves live, on Exit & Wipe, or elsewhere (what). */
    const where = () => page.evaluate((live) => {
      const el = document.activeElement;
      if (el?.id === "exitBtn") return "exit";
      return el && document.querySelector(live)?.contains(el) ? `in ${el.outerHTML.slice(0, 120)}` : `out ${el?.outerHTML.slice(0, 120) ?? ""}`;
    }, o.live);
    for (const key of ["Tab", "Shift+Tab"]) {
      const start = await where();
      const seen: string[] = [];
      do {
        await page.keyboard.press(key);
        seen.push(await where());
      } while (seen.at(-1) !== start && seen.length < 60);
      expect(seen.filter((at) => at.startsWith("out")), key).toEqual([]);
      expect(seen, `${key} comes round again`).toContain(start);
      expect(seen, key).toContain("exit");
    }
    // Neither the rail nor the footer is in the accessibility tree; Exit & Wipe is.
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    await cdp.detach();
    const buttons = nodes.filter((n) => !n.ignored && n.role?.value === "button").map((n) => String(n.name?.value ?? ""));
    expect(buttons).toContain("Exit & Wipe");
    expect(buttons).not.toContain("Feedback");
    expect(buttons).not.toContain(await page.locator("#nextBtn").textContent());
    // A click on the footer's main button does nothing.
    await page.mouse.click(main!.x + main!.width / 2, main!.y + main!.height / 2);
    await expect(content(page)).toHaveAttribute("data-step", step!);
    await expect(page.locator(o.shut).first()).toBeVisible();
    await page.click("#exitBtn", { timeout: 5000 });
    expect(await closed(page)).toBe(true);
  });
}

/** Whether what has the focus lies wholly inside the content area's visible part and the window (to a pixel's rounding). */
const focusInView = (page: Page) => page.evaluate(() => {
  const el = document.activeElement!.getBoundingClientRect();
  const area = document.getElementById("content")!.getBoundingClientRect();
  return el.height > 0 && el.top >= Math.max(area.top, 0) - 1 && el.bottom <= Math.min(area.bottom, innerHeight) + 1;
});

test("once the copy is kept from the Reading screen, the focus is on the sentence that says so, in view; Don't keep it puts it on the offer; from Clean up, Cancel gives it back to Remove and close", async ({ page }) => {
  // A short window, so that the Reading screen does not fit in it.
  await page.setViewportSize({ width: 1000, height: 480 });
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await page.focus("[data-act=keep-open]");
  await page.keyboard.press("Enter");
  await page.keyboard.type("a good password");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.type("a good password");
  await page.keyboard.press("Enter");
  await run(page, 1000);
  await expect(page.locator("#keptNote")).toBeFocused();
  expect(await focusInView(page)).toBe(true);
  // Tab walks on from the sentence: to Don't keep it.
  await page.keyboard.press("Tab");
  expect(await focused(page)).toBe("act=unkeep");
  await page.keyboard.press("Enter");
  await expect(page.locator("#keepCard")).toBeFocused();
  expect(await focusInView(page)).toBe(true);
  await next(page);
  await expect(page.locator("#convTable .r")).not.toHaveCount(0);
  await page.click("[data-act=to-clean]");
  await page.check("[data-act=clean-choice][value=keep]");
  await page.focus("#nextBtn");
  await page.keyboard.press("Enter");
  await expect(page.locator("#kp1")).toBeFocused();
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await expect(page.locator("#keepSheet")).toHaveCount(0);
  await expect(page.locator("#nextBtn")).toBeFocused();
});

test("a new copy kept with the kept copy's own password puts the focus on the sentence that says so, in view", async ({ page }) => {
  await page.setViewportSize({ width: 1000, height: 480 });
  await openAt(page, "scenario=kept");
  await openKeptCopy(page);
  await readAgainToDone(page);
  await page.focus("[data-act=keep-same]");
  await page.keyboard.press("Enter");
  await run(page, 1000);
  await expect(page.locator("#keptNote")).toBeFocused();
  expect(await focusInView(page)).toBe(true);
});

test("the Stop question takes the focus on Keep reading, and gives it back to Stop", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page, { done: false });
  await page.focus("#footer [data-act=stop-ask]");
  await page.keyboard.press("Enter");
  await expect(page.locator("#stopConfirm [data-act=stop-no]")).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(page.locator("#stopConfirm")).toHaveCount(0);
  await expect(page.locator("#footer [data-act=stop-ask]")).toBeFocused();
});

test("the close question brought back from the keep sheet gives the focus back to the control it was first opened from", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await page.focus("#nextBtn");
  await closeRequest(page);
  await page.click("#closeKeep");
  await expect(page.locator("#kp1")).toBeFocused();
  await page.click("[data-act=kp-cancel]");
  await page.click("#closeStay");
  await expect(page.locator("#nextBtn")).toBeFocused();
});

test("a close question whose control is gone when it is answered leaves the focus at the screen's heading", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page, { done: false });
  await page.focus("#footer [data-act=stop-ask]");
  await closeRequest(page);
  // The reading ends under the question, and Stop with it.
  await run(page, 8000);
  await expect(page.locator("#doneBox")).toBeVisible();
  await page.click("#closeStay");
  expect(await focused(page)).toBe("h1 Reading your iPhone");
});

test("a reading that ends while Stop has the focus gives it to the screen's heading", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page, { done: false });
  await page.focus("#footer [data-act=stop-ask]");
  await run(page, 8000);
  await expect(page.locator("#doneBox")).toBeVisible();
  expect(await focused(page)).toBe("h1 Reading your iPhone");
});

test("ticking a number from the keyboard keeps the focus on its box, and picking a row on the row", async ({ page }) => {
  await openAt(page, "scenario=manyhandles", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await next(page);
  await expect(page.locator(".xrow input")).toHaveCount(7);
  expect(await focused(page)).toBe("h1 Choose a conversation");
  const box = page.locator(".xrow input[data-act=tick]").nth(2);
  await box.focus();
  await page.keyboard.press("Space");
  await expect(page.locator("#hsum")).toHaveText("6 of 7 included.");
  await expect(page.locator(".xrow input[data-act=tick]").nth(2)).toBeFocused();
  await page.keyboard.press("Tab");
  await expect(page.locator(".xrow input[data-act=tick]").nth(3)).toBeFocused();
});

test("the password fields have the focus when they are asked for", async ({ page }) => {
  // The backup password, on its screen and again after a wrong one.
  await toPassword(page, "wrongpassword");
  await expect(page.locator("#pwin")).toBeFocused();
  await page.keyboard.type("first");
  await next(page);
  await run(page, 11000);
  await expect(page.locator("#pwWrong")).toBeVisible();
  await expect(page.locator("#pwin")).toBeFocused();
  // The keep sheet's first field.
  await page.keyboard.type("swordfish");
  await page.keyboard.press("Enter");
  await run(page, 1300);
  await expect(page.locator("#doneBox")).toBeVisible();
  await page.click("[data-act=keep-open]");
  await expect(page.locator("#kp1")).toBeFocused();
});

test("the kept copy's password field has the focus when Welcome shows it", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await page.click("[data-act=kept-open]");
  await expect(page.locator("#kpw")).toBeFocused();
  await page.keyboard.type("lamb-");
  // Away and back: Welcome shows the password form again, with the focus in it.
  await page.click("#nextBtn");
  await expect(content(page)).toHaveAttribute("data-step", "safe");
  await page.click("#footer [data-act=back]");
  await expect(page.locator("#kpw")).toBeFocused();
  await expect(page.locator("#kpw")).toHaveValue("lamb-");
});

test("Enter in the backup password field and in the keep sheet's fields presses the main button when it can be pressed", async ({ page }) => {
  await toPassword(page, "password");
  await expect(page.locator("#pwin")).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(content(page)).toHaveAttribute("data-step", "password");
  await page.keyboard.type("hunter2");
  await page.keyboard.press("Enter");
  await expect(content(page)).toHaveAttribute("data-step", "reading");
  await run(page, 11000);
  await expect(page.locator("#doneBox")).toBeVisible();
  await page.click("[data-act=keep-open]");
  await page.keyboard.type("short");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.type("short");
  await page.keyboard.press("Enter");
  await run(page, 1000);
  await expect(page.locator("#keepSheet")).toBeVisible();
  expect(await mockGet(page, "kept")).toBeNull();
  await page.fill("#kp1", "a good password");
  await page.fill("#kp2", "a good password");
  await page.press("#kp2", "Enter");
  await run(page, 1000);
  await expect(page.locator("#keepSheet")).toHaveCount(0);
  await expect(page.locator("#keptNote")).toBeVisible();
  expect(await mockGet(page, "kept")).not.toBeNull();
});

test.describe("the close question brought back from its keep sheet", () => {
  for (const road of ["Back", "Esc"]) {
    test(`by ${road}, has the focus on Keep it for next time…, the answer that opened the sheet`, async ({ page }) => {
      await openAt(page, "", "2026-11-18T12:00:00Z");
      await readOnPreview(page);
      await page.focus("#nextBtn");
      await closeRequest(page);
      await expect(page.locator("#closeStay")).toBeFocused();
      await page.keyboard.press("Tab");
      await expect(page.locator("#closeKeep")).toBeFocused();
      await page.keyboard.press("Enter");
      await expect(page.locator("#kp1")).toBeFocused();
      if (road === "Back") await page.locator("[data-act=kp-cancel]").press("Enter");
      else await page.keyboard.press("Escape");
      await expect(page.locator("#keepSheet")).toHaveCount(0);
      await expect(page.locator("#closeKeep")).toBeFocused();
      // Stay still gives the focus back to where the question was first asked from.
      await page.keyboard.press("Shift+Tab");
      await expect(page.locator("#closeStay")).toBeFocused();
      await page.keyboard.press("Enter");
      await expect(page.locator("#closeAsk")).toHaveCount(0);
      await expect(page.locator("#nextBtn")).toBeFocused();
      expect(await closed(page)).toBe(false);
    });
  }
});

test.describe("the kept copy's removal question", () => {
  // Each form of Welcome's card with a "Remove it…": the card, the card of a copy this version cannot
  // open, and the password form after a rejected opening and "Forgotten it?", where two stand together.
  const FORMS: { name: string, scenario: string, reach?: (page: Page) => Promise<void>, from: string[] }[] = [
    { name: "the card", scenario: "kept", from: ["#keptCard"] },
    { name: "the unreadable card", scenario: "keptunreadable", from: ["#keptCard"] },
    { name: "the password form", scenario: "kept", reach: async (page) => {
      await page.click("[data-act=kept-open]");
      await page.click("[data-act=kept-forgot]");
      await mock(page, "fail", "openKeptCopy", "opening the kept copy failed");
      await page.fill("#kpw", "a guess");
      await page.press("#kpw", "Enter");
      await run(page, 1000);
      await expect(page.locator("#keptFailed")).toBeVisible();
      await expect(page.locator("#keptForgot")).toBeVisible();
    }, from: ["#keptFailed", "#keptForgot"] },
  ];
  for (const f of FORMS) {
    test(`answered Keep it gives the focus back to the Remove it… it was asked from, in ${f.name}`, async ({ page }) => {
      await openAt(page, `scenario=${f.scenario}`);
      await f.reach?.(page);
      for (const from of f.from) {
        await page.locator(`${from} [data-act=kept-ask]`).focus();
        await page.keyboard.press("Enter");
        await expect(page.locator("#keptKeep")).toBeFocused();
        await page.keyboard.press("Enter");
        await expect(page.locator("#keptAsk")).toHaveCount(0);
        await expect(page.locator(`${from} [data-act=kept-ask]`), from).toBeFocused();
      }
      expect(await mockGet(page, "kept")).not.toBeNull();
    });
  }
});

test.describe("Tab at either end of a screen", () => {
  /** The live controls of the page in Tab's order, as the id or data-act and text of each. */
  const controls = (page: Page) => page.evaluate(() => [...document.querySelectorAll<HTMLElement>("button, input, a[href], [tabindex]")]
    .filter((el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0)
    .map((el) => el.id || el.dataset.act || el.tagName));
  /** A key press as WebKitGTK sends Shift+Tab: no key name, its code and key code still Tab's. */
  const leftTab = (page: Page, code: string, keyCode: number) => page.evaluate(([c, k]) => {
    document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Unidentified", code: c, keyCode: k, shiftKey: true, bubbles: true, cancelable: true }));
  }, [code, keyCode] as const);
  // Welcome, whose last control is the main button, and the backup password's screen with its field
  // empty, whose main button is disabled: its last live control is Back.
  const SCREENS: { name: string, reach: (page: Page) => Promise<void>, last: string }[] = [
    { name: "Welcome", reach: (page) => openAt(page, "", "2026-11-18T12:00:00Z"), last: "#nextBtn" },
    { name: "the backup password's screen", reach: (page) => toPassword(page, "password"), last: "#footer [data-act=back]" },
  ];
  for (const s of SCREENS) {
    test(`on ${s.name}, Tab from the last control goes round to Exit & Wipe, Shift+Tab back, and other Tabs are the web view's`, async ({ page }) => {
      await s.reach(page);
      const order = await controls(page);
      expect(order[0]).toBe("exitBtn");
      await page.locator(s.last).focus();
      await page.keyboard.press("Tab");
      await expect(page.locator("#exitBtn")).toBeFocused();
      await page.keyboard.press("Shift+Tab");
      await expect(page.locator(s.last)).toBeFocused();
      // In between, Tab is left alone: from Exit & Wipe it goes on to the rail's first tile.
      await page.locator("#exitBtn").focus();
      await page.keyboard.press("Tab");
      await expect(page.locator("#aboutBtn")).toBeFocused();
      await page.keyboard.press("Shift+Tab");
      await expect(page.locator("#exitBtn")).toBeFocused();
      // Shift+Tab as WebKitGTK may send it, named by its code or only by its key code.
      for (const [code, keyCode] of [["Tab", 0], ["", 9]] as const) {
        await page.locator("#exitBtn").focus();
        await leftTab(page, code, keyCode);
        await expect(page.locator(s.last), `code ${code}, key code ${keyCode}`).toBeFocused();
      }
      // Ctrl+Tab is not Tab.
      await page.keyboard.press("Control+Tab");
      await expect(page.locator("#exitBtn")).not.toBeFocused();
    });
  }
});

test.describe("the password fields' focus rings", () => {
  // Every labelled password row: the kept copy's (with "Forgotten it?" under it), the keep sheet's
  // two and the backup password's.
  const FORMS: { name: string, reach: (page: Page) => Promise<void> }[] = [
    { name: "the kept copy's", reach: async (page) => {
      await openAt(page, "scenario=kept");
      await page.click("[data-act=kept-open]");
    } },
    { name: "the keep sheet's", reach: async (page) => {
      await openAt(page, "", "2026-11-18T12:00:00Z");
      await readOnPreview(page);
      await page.click("[data-act=keep-open]");
    } },
    { name: "the backup password's", reach: (page) => toPassword(page, "password") },
  ];
  for (const f of FORMS) {
    test(`cut into nothing beside ${f.name} fields, in both themes`, async ({ page }) => {
      await f.reach(page);
      await expect(page.locator(".lbl + .pwrow").first()).toBeVisible();
      for (const theme of ["light", "dark"]) {
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        // The room between each control of a row and the label above it, and whatever comes next
        // below: at least the focus ring's reach outside a control (2 px, 2 px out).
        const gaps = await page.evaluate(() => {
          const found: { what: string, above: number, below: number | null }[] = [];
          for (const row of document.querySelectorAll<HTMLElement>(".lbl + .pwrow")) {
            const label = row.previousElementSibling as HTMLElement;
            let next = row.nextElementSibling as HTMLElement | null;
            while (next && next.getBoundingClientRect().height === 0) next = next.nextElementSibling as HTMLElement | null;
            for (const control of row.querySelectorAll<HTMLElement>("input, button")) {
              const box = control.getBoundingClientRect();
              found.push({
                what: `${control.id || control.dataset.act} (${label.textContent})`,
                above: box.top - label.getBoundingClientRect().bottom,
                below: next ? next.getBoundingClientRect().top - box.bottom : null,
              });
            }
          }
          return found;
        });
        expect(gaps.length).toBeGreaterThan(0);
        for (const g of gaps) {
          expect(g.above, `${theme}: ${g.what} above`).toBeGreaterThanOrEqual(4);
          if (g.below !== null) expect(g.below, `${theme}: ${g.what} below`).toBeGreaterThanOrEqual(4);
        }
      }
    });
  }
});
