// What moves on the screens that wait: every animation and transition moves only what the
// compositor moves by itself (opacity or transform) on an element of its own layer, never a part of
// a drawing; and nothing moves while the page is hidden. On the preview engine, the page's clock
// under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, mock, next, openAt, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

/** Every animation running on the page: what it animates, on what, and whether that has a layer. */
const motions = (page: Page) => page.evaluate(() => document.getAnimations().map((a) => {
  const effect = a.effect as KeyframeEffect;
  const target = effect.target as Element;
  const skip = new Set(["offset", "computedOffset", "easing", "composite"]);
  const props = [...new Set(effect.getKeyframes().flatMap((k) => Object.keys(k).filter((p) => !skip.has(p))))];
  const willChange = getComputedStyle(target, effect.pseudoElement).willChange;
  const what = `${target.tagName.toLowerCase()}.${target.getAttribute("class") ?? ""}${effect.pseudoElement ?? ""}`;
  return {
    what, props, state: a.playState,
    layered: props.every((p) => willChange.split(",").map((w) => w.trim()).includes(p)),
    // A part of a drawing (an element inside an svg) is painted with the drawing, never moved alone.
    inDrawing: target instanceof SVGElement && target.ownerSVGElement !== null,
  };
}));

/**
 * Every element (or its ::before or ::after) that moves when its style changes: what its transition
 * moves, and whether that has a layer. Read from the styles, as a transition runs only on a change.
 */
const transitions = (page: Page) => page.evaluate(() => [...document.querySelectorAll("*")].flatMap((el) =>
  [null, "::before", "::after"].flatMap((pseudo) => {
    const style = getComputedStyle(el, pseudo);
    const durations = style.transitionDuration.split(",").map((d) => parseFloat(d));
    if (!durations.some((d) => d > 0)) return [];
    const props = style.transitionProperty.split(",").map((p) => p.trim()).filter((_, i) => durations[i % durations.length] > 0);
    const willChange = style.willChange.split(",").map((w) => w.trim());
    return [{
      what: `${el.tagName.toLowerCase()}.${el.getAttribute("class") ?? ""}${pseudo ?? ""}`, props, state: "",
      layered: props.every((p) => willChange.includes(p)),
      inDrawing: el instanceof SVGElement && el.ownerSVGElement !== null,
    }];
  })));

async function onlyCompositorMoves(page: Page, where: string, least: number) {
  const found = await motions(page);
  expect(found.length, `${where}: ${JSON.stringify(found)}`).toBeGreaterThanOrEqual(least);
  found.push(...await transitions(page));
  expect(found.length, `${where}: ${JSON.stringify(found)}`).toBeGreaterThanOrEqual(least);
  for (const m of found) {
    expect(m.props.every((p) => p === "opacity" || p === "transform"), `${where}: ${m.what} animates ${m.props.join(", ")}`).toBe(true);
    expect(m.layered, `${where}: ${m.what} has no layer of its own for ${m.props.join(", ")}`).toBe(true);
    expect(m.inDrawing, `${where}: ${m.what} is a part of a drawing`).toBe(false);
  }
}

/** Tells the page that its window was hidden (true) or shown again. */
const setHidden = (page: Page, hidden: boolean) => page.evaluate((h) => {
  Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
  Object.defineProperty(document, "hidden", { value: h, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}, hidden);

test("on every screen that waits, only opacity and transform move, each on a layer of its own; hidden, nothing moves", async ({ browser }) => {
  // The screens, each reached on its scenario: how, and how many things move at least there.
  const screens: { name: string; scenario: string; reach: (page: Page) => Promise<void>; least: number }[] = [
    { name: "Connect, no iPhone", scenario: "", least: 1, reach: async (page) => {
      await next(page);
      await next(page);
      await expect(page.locator("#cwBox .dot")).toBeVisible();
    } },
    { name: "Connect, not answering", scenario: "stillwaiting", least: 2, reach: async (page) => {
      await next(page);
      await next(page);
      await run(page, 400);
      await expect(page.locator("#devChip")).toHaveClass(/busy/);
    } },
    { name: "Reading, waiting for the passcode", scenario: "", least: 2, reach: async (page) => {
      await next(page);
      await next(page);
      await run(page, 3800);
      await next(page);
      await mock(page, "stall", "startReading");
      await next(page);
      await expect(page.locator("#waitBox .dot")).toBeVisible();
    } },
    { name: "Reading, the bar growing", scenario: "", least: 1, reach: async (page) => {
      await readOnPreview(page, { done: false });
      await run(page, 2000);
      await expect(page.locator("#rbar")).toBeVisible();
    } },
    { name: "A kept copy opening", scenario: "kept", least: 2, reach: async (page) => {
      await page.click("[data-act=kept-open]");
      await page.fill("#kpw", "lamb-hill gradient");
      await mock(page, "stall", "openKeptCopy");
      await page.click("#keptGo");
      await expect(page.locator("#keptOpening")).toBeVisible();
    } },
    { name: "Making files", scenario: "", least: 1, reach: async (page) => {
      await readOnPreview(page);
      await next(page);
      await expect(page.locator("#convTable")).toBeVisible();
      await next(page);
      await mock(page, "stall", "exportConversation");
      await next(page);
      await expect(page.locator("#wstages")).toBeVisible();
    } },
  ];
  for (const s of screens) {
    const page = await browser.newPage();
    await openAt(page, s.scenario ? `scenario=${s.scenario}` : "", "2026-11-18T12:00:00Z");
    await s.reach(page);
    await onlyCompositorMoves(page, s.name, s.least);
    await setHidden(page, true);
    const hidden = await motions(page);
    expect(hidden.filter((m) => m.state !== "paused"), `${s.name}, hidden`).toEqual([]);
    await setHidden(page, false);
    expect((await motions(page)).filter((m) => m.state === "paused"), `${s.name}, shown again`).toEqual([]);
    await page.close();
  }
});

test("the heart stands where the mark puts it, idle and steady", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  // Where the drawn heart's middle is within the rail's mark, in the mark's own units (250 wide), and
  // how wide it is, once any move has ended.
  const heart = () => page.evaluate(async () => {
    await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished));
    const mark = document.querySelector("#railMark .wm")!.getBoundingClientRect();
    const box = document.querySelector("#railMark use[href='#wm-heart']")!.getBoundingClientRect();
    const unit = mark.width / 250;
    return [Math.round((box.left + box.width / 2 - mark.left) / unit + 13), Math.round((box.top + box.height / 2 - mark.top) / unit + 8),
      Math.round(box.width / unit)];
  });
  // Idle, resting on the word: the mark's heart (200 units wide) at 0.028; steady, above the arms, at
  // 0.095.
  expect(await heart()).toEqual([226, 43, 6]);
  await next(page);
  await next(page);
  await run(page, 3800);
  await expect(content(page)).toHaveAttribute("data-step", "connect");
  await expect(page.locator("body")).toHaveAttribute("data-heart", "steady");
  expect(await heart()).toEqual([39, 42, 19]);
});
