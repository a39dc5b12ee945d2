// What moves on the screens that wait. A loop (an endless animation of the style sheet) is taken
// over by the page: it shows the loop's marks itself, a few times a second, and no animation runs
// between them, so the engine's frame clock stands still. What a loop moves is a transform or the
// alpha of a colour (--fade), never the element's opacity, which makes the web view draw the whole
// page again whenever it reaches full; a transition moves opacity or transform on a layer of its
// own; nothing moves a part of a drawing; and nothing moves while the page is hidden. On the preview
// engine, the page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, mock, next, openAt, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

type Motion = { what: string; props: string[]; layered?: boolean; inDrawing: boolean };

/**
 * Every loop the style sheet starts on the page (on an element, its ::before or its ::after): what it
 * moves, from its keyframes, and whether it is a part of a drawing.
 */
const loops = (page: Page) => page.evaluate(() => {
  const moves = new Map<string, string[]>();
  for (const sheet of document.styleSheets)
    for (const rule of sheet.cssRules)
      if (rule instanceof CSSKeyframesRule)
        moves.set(rule.name, [...new Set([...rule.cssRules].flatMap((k) => [...(k as CSSKeyframeRule).style]))]);
  return [...document.querySelectorAll("*")].flatMap((el) => [null, "::before", "::after"].flatMap((pseudo) => {
    const style = getComputedStyle(el, pseudo);
    if (style.animationName === "none" || !style.animationIterationCount.includes("infinite")) return [];
    if (pseudo && style.content === "none") return [];
    return [{
      what: `${el.tagName.toLowerCase()}.${el.getAttribute("class") ?? ""}${pseudo ?? ""}`,
      props: moves.get(style.animationName) ?? [],
      // A part of a drawing (an element inside an svg) is painted with the drawing, never moved alone.
      inDrawing: el instanceof SVGElement && el.ownerSVGElement !== null,
    }];
  }));
});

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
      what: `${el.tagName.toLowerCase()}.${el.getAttribute("class") ?? ""}${pseudo ?? ""}`, props,
      layered: props.every((p) => willChange.includes(p)),
      inDrawing: el instanceof SVGElement && el.ownerSVGElement !== null,
    }];
  })));

/** Whether every move on the page draws its own box alone; at least `least` things move. */
async function onlyTheirOwnBoxesMove(page: Page, where: string, least: number) {
  const looping: Motion[] = await loops(page);
  expect(looping.length, `${where}: ${JSON.stringify(looping)}`).toBeGreaterThanOrEqual(least);
  for (const m of looping) {
    expect(m.props.length > 0 && m.props.every((p) => p === "transform" || p === "--fade"), `${where}: ${m.what} loops ${m.props.join(", ")}`).toBe(true);
    expect(m.inDrawing, `${where}: ${m.what} is a part of a drawing`).toBe(false);
  }
  for (const m of await transitions(page) as Motion[]) {
    expect(m.props.every((p) => p === "opacity" || p === "transform"), `${where}: ${m.what} moves ${m.props.join(", ")}`).toBe(true);
    expect(m.layered, `${where}: ${m.what} has no layer of its own for ${m.props.join(", ")}`).toBe(true);
    expect(m.inDrawing, `${where}: ${m.what} is a part of a drawing`).toBe(false);
  }
}

/** Waits until no endless animation runs: the page has taken every loop over. */
const noLoopRuns = (page: Page) => page.waitForFunction(() => !document.getAnimations()
  .some((a) => a instanceof CSSAnimation && a.playState === "running" && a.effect?.getTiming().iterations === Infinity));

/** Tells the page that its window was hidden (true) or shown again. */
const setHidden = (page: Page, hidden: boolean) => page.evaluate((h) => {
  Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
  Object.defineProperty(document, "hidden", { value: h, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}, hidden);

/** Whether any looping element seen before shows something else since, each followed as itself. */
const loopsMoved = (page: Page) => page.evaluate(() => {
  const w = window as unknown as { seenLooks?: WeakMap<Element, string> };
  const seen = (w.seenLooks ??= new WeakMap());
  let moved = false;
  for (const el of document.querySelectorAll("*")) {
    const looks = [null, "::before", "::after"].map((pseudo) => {
      const style = getComputedStyle(el, pseudo);
      return style.animationName === "none" ? "" : `${style.transform} ${style.getPropertyValue("--fade")}`;
    }).join("|");
    if (looks === "||") continue;
    if (seen.has(el) && seen.get(el) !== looks) moved = true;
    seen.set(el, looks);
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
  test(`${s.name}: each move draws its own box, the loops only at their marks with nothing running between, a few times a second; hidden, nothing moves`, async ({ page }) => {
    await openAt(page, s.query, "2026-11-18T12:00:00Z");
    await s.reach(page);
    await onlyTheirOwnBoxesMove(page, s.name, s.least);
    await noLoopRuns(page);
    expect(await steps(page), `${s.name}: the loops' steps in a second`).toBeGreaterThanOrEqual(2);
    await setHidden(page, true);
    expect(await steps(page), `${s.name}, hidden`).toBe(0);
    await setHidden(page, false);
    expect(await steps(page), `${s.name}, shown again`).toBeGreaterThanOrEqual(2);
  });
}

// A loop that starts while the window is hidden (here the wait passing five minutes draws the box
// anew, with a new dot) stays as it starts, however late the page hears of its start: on a busy
// machine the event may come only after a look. The test holds each start until it has looked once.
test("a loop that starts while hidden is not moved when the page hears of its start late, and is taken over once shown", async ({ page }) => {
  const screen = waitingScreens.find((w) => w.name === "Connect, not answering")!;
  await openAt(page, screen.query, "2026-11-18T12:00:00Z");
  await screen.reach(page);
  await noLoopRuns(page);
  await expect(page.locator("#cwBox")).toHaveAttribute("data-stage", "talk");
  await setHidden(page, true);
  await page.evaluate(() => {
    const w = window as unknown as { heldStarts: number; hold: (e: Event) => void };
    w.heldStarts = 0;
    w.hold = (e) => {
      e.stopImmediatePropagation();
      ++w.heldStarts;
    };
    window.addEventListener("animationstart", w.hold, { capture: true });
  });
  await run(page, 2500);
  await expect(page.locator("#cwBox")).toHaveAttribute("data-stage", "still");
  await page.waitForFunction(() => (window as unknown as { heldStarts: number }).heldStarts > 0);
  await loopsMoved(page);
  await page.evaluate(() => {
    window.removeEventListener("animationstart", (window as unknown as { hold: (e: Event) => void }).hold, { capture: true });
    document.dispatchEvent(new AnimationEvent("animationstart", { animationName: "pulse" }));
  });
  expect(await loopsMoved(page), "hidden, the page told late of a loop's start").toBe(false);
  expect(await steps(page), "hidden").toBe(0);
  await setHidden(page, false);
  await noLoopRuns(page);
  expect(await steps(page), "shown again").toBeGreaterThanOrEqual(2);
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

test("held at their marks, the loops still show what they show: the heart's double beat, on time, and the dot's whole fade", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await toPasscodeWait(page);
  await expect(page.locator("body")).toHaveAttribute("data-heart", "beat");
  await noLoopRuns(page);
  // What the rail's heart and the waiting dot show, and where the heart's turn stands (1.2 s, in step
  // with the page's clock), every 25 ms over two of their turns.
  const scales = new Set<number>(), fades = new Set<number>();
  /** Where in its turn (ms) the heart was first seen at each of its sizes, each time it took one. */
  const took: [number, number][] = [];
  /** When the heart and when the dot were seen to move (the page's clock, ms). */
  const heartMoved = new Set<number>(), dotMoved: number[] = [];
  let last = 0, lastFade = 0;
  for (let i = 0; i < 120; ++i) {
    const [scale, fade, now] = await page.evaluate(() => [
      new DOMMatrix(getComputedStyle(document.querySelector("#railMark .hbeat")!).transform).a,
      Number(getComputedStyle(document.querySelector("#waitBox .dot")!).getPropertyValue("--fade")),
      performance.now(),
    ]);
    const size = Math.round(scale * 100) / 100;
    scales.add(size);
    fades.add(Math.round(fade * 1000) / 1000);
    if (i > 0 && size !== last) {
      took.push([size, now % 1200]);
      heartMoved.add(now);
    }
    if (i > 0 && fade !== lastFade) dotMoved.push(now);
    last = size;
    lastFade = fade;
    await run(page, 25);
  }
  expect([...scales].sort()).toEqual([1, 1.1, 1.18]);
  expect(Math.min(...fades)).toBe(0.25);
  expect(Math.max(...fades)).toBe(1);
  expect(fades.size, [...fades].join(" ")).toBeGreaterThanOrEqual(3);
  // The heart's marks (ms into its 1.2 s turn) and the size it takes at each: the beats at 14 % and
  // 42 %, each back to rest 14 % later. Each size is seen within the 25 ms after its mark.
  const heartMarks: [number, number][] = [[168, 1.18], [336, 1], [504, 1.1], [672, 1]];
  for (const [size, at] of took)
    expect(heartMarks.some(([m, shows]) => shows === size && at - m >= 0 && at - m < 25),
      `the heart at ${String(size)} ${String(at)} ms into its turn`).toBe(true);
  expect(took.length).toBeGreaterThanOrEqual(6);
  // The dot's marks (every 350 ms of its 1.4 s turn) come up to 50 ms early or late, and with the
  // heart's where one of those is that close: one drawing for both.
  expect(dotMoved.length).toBeGreaterThanOrEqual(6);
  let together = 0;
  for (const seen of dotMoved) {
    const due = Math.round(seen / 350) * 350;
    expect(seen - due, `the dot moved at ${String(seen)} for its mark at ${String(due)}`).toBeGreaterThanOrEqual(-50);
    expect(seen - due, `the dot moved at ${String(seen)} for its mark at ${String(due)}`).toBeLessThan(75);
    // How far the nearest of the heart's marks stands from the dot's, either way round the turn.
    const fromBeat = Math.min(...heartMarks.map(([m]) => Math.abs((((due - m) % 1200) + 1800) % 1200 - 600)));
    if (fromBeat <= 50) {
      expect(heartMoved.has(seen), `the dot's mark at ${String(due)} drawn apart from the heart's`).toBe(true);
      ++together;
    }
  }
  expect(together, "a dot's mark drawn with the heart's").toBeGreaterThan(0);
});
