// What moves on the screens that wait: every animation and transition moves only what the
// compositor moves by itself (opacity or transform) on an element of its own layer, never a part of
// a drawing; the endless loops are held and moved on a few times a second, never at the screen's
// rate; and nothing moves while the page is hidden. On the preview engine, the page's clock under
// the test's control.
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

/** The endless loops on the page now. */
const loopCount = (page: Page) => page.evaluate(() => document.getAnimations()
  .filter((a) => a instanceof CSSAnimation && a.effect?.getTiming().iterations === Infinity).length);

/** Whether any endless loop seen before has moved since, each loop followed as itself. */
const loopsMoved = (page: Page) => page.evaluate(() => {
  const w = window as unknown as { seenLoops?: WeakMap<Animation, number | null> };
  const seen = (w.seenLoops ??= new WeakMap());
  let moved = false;
  for (const a of document.getAnimations()) {
    if (!(a instanceof CSSAnimation) || a.effect?.getTiming().iterations !== Infinity) continue;
    const at = a.currentTime === null ? null : Number(a.currentTime);
    if (seen.has(a) && seen.get(a) !== at) moved = true;
    seen.set(a, at);
  }
  return moved;
});

/**
 * How often the loops moved in a second of the page's clock, looked at every 25 ms: at their marks, a
 * few times (each move a drawing of the window), never at the screen's rate; none while they stand
 * still.
 */
async function steps(page: Page) {
  await loopsMoved(page);
  let moves = 0;
  for (let i = 0; i < 40; ++i) {
    await run(page, 25);
    if (await loopsMoved(page)) ++moves;
  }
  expect(moves, "the loops move at most 8 times a second").toBeLessThanOrEqual(8);
  return moves;
}

/** From Welcome to a reading that waits for the iPhone to start sending (its passcode). */
async function toPasscodeWait(page: Page) {
  await next(page);
  await next(page);
  await run(page, 3800);
  await next(page);
  await mock(page, "stall", "startReading");
  await next(page);
  await expect(page.locator("#waitBox .dot")).toBeVisible();
}

// The screens that wait, each reached on its preview's query: how, and how many things move at least
// there. Without an iPhone, the preview runs slowly, so that its phone is not plugged in while the
// test looks.
const waitingScreens: { name: string; query: string; reach: (page: Page) => Promise<void>; least: number }[] = [
  { name: "Connect, no iPhone", query: "speed=0.1", least: 1, reach: async (page) => {
    await next(page);
    await next(page);
    await expect(page.locator("#cwBox .dot")).toBeVisible();
  } },
  { name: "Connect, not answering", query: "scenario=stillwaiting", least: 2, reach: async (page) => {
    await next(page);
    await next(page);
    await run(page, 400);
    await expect(page.locator("#devChip")).toHaveClass(/busy/);
  } },
  { name: "Reading, waiting for the passcode", query: "", least: 2, reach: toPasscodeWait },
  { name: "Reading, the bar growing", query: "", least: 1, reach: async (page) => {
    await readOnPreview(page, { done: false });
    await run(page, 2000);
    await expect(page.locator("#rbar")).toBeVisible();
  } },
  { name: "A kept copy opening", query: "scenario=kept", least: 2, reach: async (page) => {
    await page.click("[data-act=kept-open]");
    await page.fill("#kpw", "lamb-hill gradient");
    await mock(page, "stall", "openKeptCopy");
    await page.click("#keptGo");
    await expect(page.locator("#keptOpening")).toBeVisible();
  } },
  { name: "Making files", query: "", least: 1, reach: async (page) => {
    await readOnPreview(page);
    await next(page);
    await expect(page.locator("#convTable")).toBeVisible();
    await next(page);
    await mock(page, "stall", "exportConversation");
    await next(page);
    await expect(page.locator("#wstages")).toBeVisible();
  } },
];
for (const s of waitingScreens) {
  test(`${s.name}: only opacity and transform move, each on a layer of its own, a few times a second; hidden, nothing moves`, async ({ page }) => {
    await openAt(page, s.query, "2026-11-18T12:00:00Z");
    await s.reach(page);
    await onlyCompositorMoves(page, s.name, s.least);
    expect(await loopCount(page), `${s.name}: something loops`).toBeGreaterThan(0);
    expect(await steps(page), `${s.name}: the loops' steps in a second`).toBeGreaterThanOrEqual(2);
    await setHidden(page, true);
    expect((await motions(page)).filter((m) => m.state !== "paused"), `${s.name}, hidden`).toEqual([]);
    expect(await steps(page), `${s.name}, hidden`).toBe(0);
    await setHidden(page, false);
    expect(await steps(page), `${s.name}, shown again`).toBeGreaterThanOrEqual(2);
  });
}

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

test("held at their marks, the loops still show what they show: the heart's double beat and the dot's whole fade", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await toPasscodeWait(page);
  await expect(page.locator("body")).toHaveAttribute("data-heart", "beat");
  // What the rail's heart and the waiting dot show, every 25 ms over two of their turns.
  const scales = new Set<number>(), opacities = new Set<number>();
  for (let i = 0; i < 120; ++i) {
    const [scale, opacity] = await page.evaluate(() => [
      new DOMMatrix(getComputedStyle(document.querySelector("#railMark .hbeat")!).transform).a,
      Number(getComputedStyle(document.querySelector("#waitBox .dot")!).opacity),
    ]);
    scales.add(Math.round(scale * 100) / 100);
    opacities.add(Math.round(opacity * 100) / 100);
    await run(page, 25);
  }
  expect([...scales].sort()).toEqual([1, 1.1, 1.18]);
  expect(Math.min(...opacities)).toBe(0.25);
  expect(Math.max(...opacities)).toBe(1);
  expect(opacities.size, [...opacities].join(" ")).toBeGreaterThanOrEqual(3);
});
