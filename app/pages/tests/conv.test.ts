// Choosing a conversation, dates and options, making files and Ready, on the preview engine with the
// page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, mock, next, openAt, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

const calls = (page: Page, method: string) =>
  page.evaluate((m) => (window as any).__tarnikMock.log.filter((c: any) => c.method === m).map((c: any) => c.args[0]), method);
const row = (page: Page, title: string) => page.locator("#convTable .r", { has: page.locator(".ct", { hasText: title }) });

/**
 * Scrolls the content area to a position, its end, or by some pixels, and waits until the page has
 * had the scroll event (the list draws the rows coming into view on it). Answers where it ended.
 */
const scrollList = (page: Page, to: number | "end" | { by: number }) => page.evaluate(async (t) => {
  const area = document.getElementById("content")!;
  for (let i = 0; i < 20; i++) {
    const was = area.scrollTop;
    const y = t === "end" ? area.scrollHeight : typeof t === "number" ? t : was + t.by;
    const seen = new Promise((resolve) => area.addEventListener("scroll", resolve, { once: true }));
    area.scrollTop = y;
    if (area.scrollTop !== was) await seen;
    // The end moves while rows near it are drawn for the first time: follow it there.
    if (t !== "end" || area.scrollTop + area.clientHeight >= area.scrollHeight - 1) break;
  }
  return area.scrollTop;
}, to);

/**
 * Every row's title in order. Only the rows near the view are drawn, so the list is read by
 * scrolling from its top to its end, and then back to where it was.
 */
const titles = async (page: Page) => {
  const start = await scrollList(page, 0);
  const seen = new Map<number, string>();
  for (let top = 0; ; ) {
    for (const [at, title] of await page.$$eval("#convTable .r", (els) =>
      els.map((e) => [Number(e.getAttribute("aria-rowindex")), e.querySelector(".ct")!.textContent!] as const))) seen.set(at, title);
    const next = await scrollList(page, { by: 250 });
    if (next === top) break;
    top = next;
  }
  await scrollList(page, start);
  return [...seen].sort((a, b) => a[0] - b[0]).map(([, title]) => title);
};

/**
 * Scrolls from the list's top down (or from its end up) until the row with this title is drawn,
 * then brings it to the middle of the view below the head block, and answers it.
 */
async function reveal(page: Page, title: string, fromEnd = false) {
  const found = row(page, title);
  for (let top = await scrollList(page, fromEnd ? "end" : 0); !(await found.count()); ) {
    const next = await scrollList(page, { by: fromEnd ? -250 : 250 });
    if (next === top) break;
    top = next;
  }
  const by = await found.evaluate((el) => {
    const area = document.getElementById("content")!.getBoundingClientRect();
    const head = document.getElementById("convHead")!.getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return Math.round(box.top + box.height / 2 - (head.bottom + area.bottom) / 2);
  });
  await scrollList(page, { by });
  return found;
}
/** Calls one of the page module's exported functions (the module is loaded once; this is that instance). */
const app = <T = unknown>(page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(async ([f, a]) => (await import("./app.js") as any)[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;

/** Opens the preview and reads the phone, up to Choose a conversation with its list drawn. */
async function toConv(page: Page, scenario = "", o: { at?: string; contacts?: boolean } = {}) {
  await openAt(page, scenario ? `scenario=${scenario}` : "", o.at ?? "2026-11-18T12:00:00Z");
  const before = o.contacts === false ? async () => page.click("[data-act=opt][data-key=contacts]") : undefined;
  await readOnPreview(page, { before });
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "conv");
  await expect(page.locator("#convTable")).toBeVisible();
}

/** From the list, the chosen row through Dates and options to Ready. */
async function makeFiles(page: Page) {
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "opts");
  await next(page);
  await run(page, 1600);
  await expect(content(page)).toHaveAttribute("data-step", "ready");
}

test("ticks: the last cannot be unticked, counts and dates follow, the place in each sort does not", async ({ page }) => {
  await toConv(page);
  const jamie = row(page, "Jamie Carter");
  await expect(jamie).toHaveClass(/\bon\b/);
  const boxes = page.locator(".xrow input[data-act=tick]");
  await expect(boxes).toHaveCount(2);
  await expect(page.locator("#hsum")).toHaveText("All 2 are included. Untick any you want left out; at least one is needed.");
  await expect(jamie.locator(".n")).toHaveText("14,286");
  const places = async () => {
    const at: number[] = [];
    for (const sort of ["most", "fewest", "az", "za", "newest", "oldest"]) {
      await page.selectOption("#sort", sort);
      at.push((await titles(page)).indexOf("Jamie Carter"));
    }
    await page.selectOption("#sort", "most");
    return at;
  };
  const before = await places();
  await page.click(".xrow input[aria-label='+44 7700 900123']");
  await expect(page.locator("#hsum")).toHaveText("1 of 2 included. At least one is needed.");
  await expect(page.locator(".xrow input[aria-label='jamie.carter@example.com']")).toBeDisabled();
  await expect(page.locator(".xrow label.off")).toHaveCount(1);
  await expect(jamie.locator(".n")).toHaveText("2,382");
  await expect(jamie.locator(".t")).toHaveText("6 Jan 2020 12:00:03 –30 Sep 2026 09:15:00");
  expect(await places()).toEqual(before);
  // A change event on the last ticked box (as a script or an assistive tool could send) leaves it ticked.
  await page.evaluate(() => {
    const box = document.querySelector<HTMLInputElement>(".xrow input[aria-label='jamie.carter@example.com']")!;
    box.disabled = false;
    box.checked = false;
    box.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await expect(page.locator("#hsum")).toHaveText("1 of 2 included. At least one is needed.");
  await expect(page.locator("#nextBtn")).toBeEnabled();
  // Dates and options name the numbers left out and offer to change them.
  await next(page);
  await expect(page.locator("#optsSub")).toHaveText(
    "Jamie Carter · 1 of 2 numbers and addresses · 2,382 messages · 6 Jan 2020 12:00:03 – 30 Sep 2026 09:15:00");
  await expect(page.locator("#leftOutNote")).toContainText("Left out, as you chose: +44 7700 900123 (11,904 messages).");
  await page.click("[data-act=change-ticks]");
  await expect(content(page)).toHaveAttribute("data-step", "conv");
  await expect(page.locator("#hsum")).toHaveText("1 of 2 included. At least one is needed.");
});

test("the six sorts", async ({ page }) => {
  await toConv(page);
  const group = "Group: Priya, Nina and 2 others";
  const orders: [string, string[]][] = [
    ["most", ["Jamie Carter", "Book club", "Priya Shah", "Tom Ellis", group, "ParcelPost", "61234", "+44 7700 900456"]],
    ["fewest", ["+44 7700 900456", "61234", "ParcelPost", group, "Tom Ellis", "Priya Shah", "Book club", "Jamie Carter"]],
    ["az", ["Book club", "Jamie Carter", "Priya Shah", "Tom Ellis", "+44 7700 900456", "61234", "ParcelPost", group]],
    ["za", ["Tom Ellis", "Priya Shah", "Jamie Carter", "Book club", group, "ParcelPost", "61234", "+44 7700 900456"]],
    ["newest", ["Jamie Carter", "ParcelPost", "Book club", "Priya Shah", "61234", group, "Tom Ellis", "+44 7700 900456"]],
    ["oldest", ["+44 7700 900456", "Tom Ellis", group, "61234", "Priya Shah", "Book club", "ParcelPost", "Jamie Carter"]],
  ];
  const labels: Record<string, string> = {
    most: "most messages first", fewest: "fewest messages first", az: "by name, A to Z", za: "by name, Z to A",
    newest: "newest last message first", oldest: "oldest last message first",
  };
  for (const [sort, order] of orders) {
    await page.selectOption("#sort", sort);
    expect(await titles(page), sort).toEqual(order);
    await expect(page.locator("#convCount"), sort).toHaveText(
      `Showing 8 of 137 conversations, ${labels[sort]}. Times are this computer's: Europe/London (GMT/BST).`);
  }
  // The show filter asks the engine again; People leaves groups out (and the preview's short codes).
  await page.click("[data-act=show][data-v=groups]");
  await expect(page.locator("#convCount")).toHaveText(
    "Showing 2 group chats, oldest last message first. Times are this computer's: Europe/London (GMT/BST).");
  await page.click("[data-act=show][data-v=people]");
  await expect(page.locator("#convCount")).toContainText("one-to-one conversations");
  expect((await calls(page, "listConversations")).at(-1)).toEqual({ search: "", peopleOnly: true });
});

test("names of groups: made from the people, and groups with one name counted", async ({ page }) => {
  await toConv(page, "samegroups");
  const made: [{ name: string | null; handle: string }[], string][] = [
    [[], "Group: "],
    [[{ name: "Ann Lee", handle: "a" }], "Group: Ann"],
    [[{ name: "Ann Lee", handle: "a" }, { name: null, handle: "+44 7700 900456" }], "Group: Ann and +44 7700 900456"],
    [[{ name: "Ann Lee", handle: "a" }, { name: null, handle: "+44 7700 900456" }, { name: "Bo", handle: "b" }],
      "Group: Ann, +44 7700 900456 and Bo"],
    [[{ name: "Ann Lee", handle: "a" }, { name: null, handle: "+44 7700 900456" }, { name: "Bo", handle: "b" },
      { name: "Cy", handle: "c" }], "Group: Ann, +44 7700 900456 and 2 others"],
  ];
  for (const [people, title] of made) expect(await app(page, "groupName", people)).toBe(title);
  const same = page.locator("#convTable .r", { hasText: "Group: Priya, Nina and 2 others" });
  await scrollList(page, "end");
  await expect(same).toHaveCount(2);
  await expect(same.nth(0)).toContainText("1 of 2 group chats with this name · started 3 Jun 2023");
  await expect(same.nth(1)).toContainText("2 of 2 group chats with this name · started 9 May 2017");
  await expect(same.nth(0).locator(".cs").first()).toHaveText("Group · 5 people");
});

test("the groups filter, from the note and from Ready", async ({ page }) => {
  await toConv(page);
  await row(page, "Priya Shah").click();
  await expect(page.locator("#convGroups")).toHaveText(
    "Priya Shah is also in 2 group chats. Each is exported on its own, never mixed into Priya Shah's transcript. Show the 2 group chats");
  await page.click("[data-act=show-groups]");
  await expect(page.locator("#groupChip")).toHaveText("Group chats Priya Shah is in · 2 ×");
  await expect(page.locator("#convCount")).toHaveText(
    "Each group chat is made into its own transcript. Times are this computer's: Europe/London (GMT/BST).");
  expect(await titles(page)).toEqual(["Book club", "Group: Priya, Nina and 2 others"]);
  await expect(row(page, "Book club")).toHaveClass(/\bon\b/);
  await expect(row(page, "Book club").locator(".cs")).toHaveText("Group · 5 people, including Priya Shah");
  await expect(page.locator("#search")).toHaveCount(0);
  await page.click("#groupChip");
  await expect(page.locator("#search")).toBeVisible();
  expect(await titles(page)).toHaveLength(8);
  // From Ready: the person's files name the groups, and Show them opens the same filter.
  await row(page, "Priya Shah").click();
  await makeFiles(page);
  await expect(page.locator("#readyGroups")).toHaveText(
    "Priya Shah is also in 2 group chats. Each can be brought in on its own. Show them");
  await page.click("[data-act=ready-groups]");
  await expect(content(page)).toHaveAttribute("data-step", "conv");
  await expect(page.locator("#groupChip")).toHaveText("Group chats Priya Shah is in · 2 ×");
});

test("with contact names off: each number is its own row, and a search finds by the address", async ({ page }) => {
  await toConv(page, "", { contacts: false });
  await expect(page.locator("#convCount")).toHaveText(
    "Showing 9 of 137 conversations, most messages first. Times are this computer's: Europe/London (GMT/BST). " +
    "Contact names are off, so each number and email address is listed on its own.");
  await page.fill("#search", "jamie");
  await run(page, 150);
  await expect.poll(() => titles(page)).toEqual(["jamie.carter@example.com"]);
  expect((await calls(page, "listConversations")).at(-1)).toEqual({ search: "jamie", peopleOnly: false });
  await next(page);
  await expect(page.locator("#peopleNote")).toHaveText(
    "People are shown as the iPhone holds them: by number or email. Edited and unsent messages are always marked in the transcript, never left out.");
});

test("four quick keystrokes send one listing, 150 ms after the last", async ({ page }) => {
  await toConv(page);
  const before = (await calls(page, "listConversations")).length;
  for (const key of "priy") {
    await page.press("#search", key);
    await run(page, 60);
  }
  await run(page, 89);
  expect((await calls(page, "listConversations")).length).toBe(before);
  await run(page, 2);
  expect((await calls(page, "listConversations")).slice(before)).toEqual([{ search: "priy", peopleOnly: false }]);
  await expect.poll(() => titles(page)).toEqual(["Book club", "Priya Shah", "Group: Priya, Nina and 2 others"]);
});

test("an older listing answering after a newer one is dropped", async ({ page }) => {
  await toConv(page);
  await mock(page, "hold", "listConversations");
  await page.fill("#search", "t");
  await run(page, 150);
  await page.fill("#search", "tom");
  await run(page, 150);
  const tom = ["Book club", "Tom Ellis", "Group: Priya, Nina and 2 others"];
  await expect.poll(() => titles(page)).toEqual(tom);
  const chosen = await page.locator("#convTable .r.on .ct").textContent();
  await mock(page, "release", "listConversations");
  await run(page, 10);
  // The answer for "t" (more rows) came last; the table and the choice still belong to "tom".
  expect((await calls(page, "listConversations")).slice(-2)).toEqual([
    { search: "t", peopleOnly: false }, { search: "tom", peopleOnly: false }]);
  expect(await titles(page)).toEqual(tom);
  await expect(page.locator("#convTable .r.on .ct")).toHaveText(chosen!);
  await expect(page.locator("#convCount")).toContainText("Showing 3 of 137");
});

test("a failed listing keeps the last list with Try again; markup in a title stays text", async ({ page }) => {
  await toConv(page);
  await mock(page, "fail", "listConversations", "listing failed");
  await page.fill("#search", "p");
  await run(page, 150);
  await run(page, 200);
  await expect(page.locator("#listFailed")).toContainText("The conversations couldn't be listed.You can try again.");
  await expect(content(page)).not.toContainText("listing failed");
  expect(await titles(page)).toHaveLength(8);
  // The next answer carries a title and a handle with markup in them.
  const bad = `<img src=x id=inj>"'&`;
  await page.evaluate(async (text) => {
    const { engine } = await import("./engine.js");
    const list = engine.listConversations.bind(engine);
    (engine as any).listConversations = async (o: any) => {
      const answer = await list(o);
      answer.items.unshift({ id: `"x" onclick=1`, name: text, handle: `${text}@h`, isGroup: false, messageCount: 1e6,
        first: "2024-01-01T00:00:00Z", last: "2024-02-01T00:00:00Z", inContacts: true, handles: [] });
      return answer;
    };
  }, bad);
  await page.click("[data-act=list-again]");
  await expect(page.locator("#listFailed")).toHaveCount(0);
  await page.locator("#convTable .r").first().click();
  await expect(page.locator("#convTable .r.on .ct")).toHaveText(bad);
  await expect(page.locator("#convTable .r.on .cs")).toHaveText(`${bad}@h`);
  expect(await page.locator("#convTable .r.on").getAttribute("data-id")).toBe(`"x" onclick=1`);
  await expect(page.locator("#inj")).toHaveCount(0);
  await next(page);
  await expect(page.locator("#optsSub")).toContainText(`${bad} · 1,000,000 messages`);
  await expect(page.locator("#inj")).toHaveCount(0);
});

test("choosing a row below an open one keeps it under the pointer; Enter keeps the focus", async ({ page }) => {
  await toConv(page, "manyhandles");
  const open = page.locator(".xrow");
  await expect(open.locator("input")).toHaveCount(7);
  expect((await open.boundingBox())!.height).toBeGreaterThan(100);
  const target = await reveal(page, "Contact 3");
  const before = (await target.boundingBox())!.y;
  await target.click();
  await expect(target).toHaveClass(/\bon\b/);
  await expect(open).toHaveCount(0);
  expect(Math.abs((await target.boundingBox())!.y - before)).toBeLessThan(1);
  const other = await reveal(page, "Contact 5");
  await other.focus();
  await page.keyboard.press("Enter");
  await expect(other).toHaveClass(/\bon\b/);
  await expect(other).toBeFocused();
});

/**
 * Scrolls the list to `scroll`, puts a line 120 px high above it through keepViewWhile, and answers
 * how far the row in the middle of the view below the headings moved, once the page has had the
 * scroll that holds it.
 */
const insertLine = async (page: Page, scroll: number) => {
  await scrollList(page, scroll);
  return page.evaluate(async () => {
    const { keepViewWhile } = await import("./app.js") as any;
    const area = document.getElementById("content")!;
    const box = area.getBoundingClientRect();
    const heads = document.querySelector("#convTable .thead")!.getBoundingClientRect();
    const el = document.elementFromPoint(box.left + 40, (Math.max(box.top, heads.bottom) + box.bottom) / 2)!.closest("[role=row]")!;
    const top = el.getBoundingClientRect().top;
    const line = document.createElement("div");
    line.style.height = "120px";
    line.textContent = "a line above the list";
    const was = area.scrollTop;
    const seen = new Promise((resolve) => area.addEventListener("scroll", resolve, { once: true }));
    keepViewWhile(line, () => document.getElementById("convTable")!.before(line));
    if (area.scrollTop !== was) await seen;
    const moved = el.getBoundingClientRect().top - top;
    line.remove();
    return Math.round(moved);
  });
};

test("a line coming above the list holds the view, except at the very top", async ({ page }) => {
  await toConv(page, "manyhandles");
  expect(await insertLine(page, 400)).toBe(0);
  expect(await insertLine(page, 0)).toBeGreaterThanOrEqual(120);
});

test("a long list: the grid's count, picking far down held under the pointer, Tab walking past the drawn rows", async ({ page }) => {
  await toConv(page, "longlist");
  // 2,008 conversations, Jamie Carter's open row, and the headings.
  await expect(page.locator("#convTable")).toHaveAttribute("aria-rowcount", "2010");
  expect(await page.locator("#convTable .r").count()).toBeLessThan(60);
  await scrollList(page, "end");
  const last = page.locator("#convTable .r").last();
  await expect(last).toHaveAttribute("aria-rowindex", "2010");
  await expect(last.locator(".ct")).toHaveText("Person 2000");
  await expect(last).toBeInViewport();
  // A person with two numbers far down: the open row far above closes, and the row stays put.
  const target = await reveal(page, "Person 1998", true);
  const before = (await target.boundingBox())!.y;
  await target.click();
  await expect(target).toHaveClass(/\bon\b/);
  await expect(page.locator(".xrow")).toHaveCount(1);
  await expect(page.locator(".xrow input")).toHaveCount(2);
  expect(Math.abs((await target.boundingBox())!.y - before)).toBeLessThan(1);
  await expect(page.locator("#convTable")).toHaveAttribute("aria-rowcount", "2010");
  // Dates and options follow the chosen row, drawn or not.
  await scrollList(page, 0);
  await expect(target).toHaveCount(0);
  await next(page);
  await expect(page.locator("#optsSub")).toContainText("Person 1998 · ");
});

test("a long list: Tab walks on past the rows first drawn, and Enter keeps the focus", async ({ page }) => {
  await toConv(page, "longlist");
  const drawn = await page.locator("#convTable .r").count();
  const first = row(page, "Book club");
  await first.focus();
  let at = Number(await first.getAttribute("aria-rowindex"));
  for (let i = 0; i < drawn + 10; i++) {
    await page.keyboard.press("Tab");
    await expect(page.locator(":focus")).toHaveAttribute("aria-rowindex", String(++at));
  }
  const focused = page.locator("#convTable .r:focus");
  const id = await focused.getAttribute("data-id");
  await page.keyboard.press("Enter");
  const picked = page.locator(`#convTable .r[data-id="${id!}"]`);
  await expect(picked).toHaveClass(/\bon\b/);
  await expect(picked).toBeFocused();
  await expect(picked).toBeInViewport();
});

test("a long list: scrolling back up holds the rows on screen; the list shrinking while scrolled far down", async ({ page }) => {
  await toConv(page, "longlist");
  await scrollList(page, "end");
  // On the way up, rows never drawn before (some of two lines) come in above: what is on screen
  // moves by the scroll alone.
  for (let i = 0; i < 12; i++) {
    const seen = await page.evaluate(() => {
      const box = document.getElementById("content")!.getBoundingClientRect();
      const el = document.elementFromPoint(box.left + 40, box.top + box.height * 0.75)!.closest<HTMLElement>(".r")!;
      return { id: el.dataset.id!, top: el.getBoundingClientRect().top };
    });
    await scrollList(page, { by: -180 });
    const top = await page.locator(`#convTable .r[data-id="${seen.id}"]`).evaluate((el) => el.getBoundingClientRect().top);
    expect(Math.abs(top - (seen.top + 180)), `step ${String(i)}`).toBeLessThan(1);
  }
  expect(await insertLine(page, 60_000)).toBe(0);
  // A search leaving a few rows, typed while far down: they are drawn in view with the answer,
  // before the area has scrolled back.
  await page.evaluate(() => {
    const area = document.getElementById("content")!;
    new MutationObserver((_, seen) => {
      const box = area.getBoundingClientRect();
      (window as any).__inView = [...document.querySelectorAll("#convTable .r")].map((r) => r.getBoundingClientRect())
        .filter((r) => r.bottom > box.top && r.top < box.bottom).length;
      seen.disconnect();
    }).observe(document.getElementById("convInfo")!, { childList: true, subtree: true });
  });
  await page.fill("#search", "person 000");
  await run(page, 150);
  await expect(page.locator("#convCount")).toContainText("Showing 6 of 2,137 conversations");
  expect(await page.evaluate(() => (window as any).__inView)).toBe(6);
  await expect(row(page, "Person 0003")).toBeInViewport();
  const long = (name: string) => `${name} Alexandra Catherine Montgomery-Fitzwilliam of the Northern Isles and the Western Approaches, called Sandy by everyone who knows her well`;
  expect(await titles(page)).toEqual(["Person 0003", "Person 0006", long("Person 0009"), long("Person 0002"), "Person 0005", "Person 0008"]);
  await page.fill("#search", "");
  await run(page, 150);
  await expect(page.locator("#convCount")).toContainText("Showing 2,008 of 2,137 conversations");
  await expect(page.locator("#convTable .r").first()).toBeInViewport();
});

test("dates: the quick choices at their edges, the first day stored as none, typed dates", async ({ page }) => {
  await toConv(page);
  const spill: [string, number, string][] = [
    ["2026-05-31", 3, "2026-03-03"], ["2024-05-31", 3, "2024-03-02"], ["2026-01-15", 12, "2025-01-15"], ["2026-12-31", 1, "2026-12-01"],
  ];
  for (const [day, months, want] of spill) expect(await app(page, "monthsBefore", day, months), `${day} less ${months}`).toBe(want);
  // +44 7700 900456 runs from 24 Dec 2025 to 8 Mar 2026.
  await row(page, "+44 7700 900456").click();
  await next(page);
  const chips = async (today: string) => {
    await page.clock.setSystemTime(new Date(`${today}T12:00:00Z`));
    await page.click("[data-act=quick][data-q=whole]");
    return page.$$eval("[data-act=quick]", (bs) => bs.map((b) => (b as HTMLButtonElement).disabled ? "off" : "on"));
  };
  const edges: [string, string[]][] = [
    ["2026-06-08", ["on", "on", "on", "on"]],
    ["2026-06-09", ["on", "on", "off", "on"]],
    ["2027-03-08", ["on", "on", "off", "on"]],
    ["2027-03-09", ["on", "off", "off", "on"]],
  ];
  for (const [today, want] of edges) expect(await chips(today), today).toEqual(want);
  await chips("2026-06-08");
  await page.click("[data-act=quick][data-q='3m']");
  await expect(page.locator("#dFrom")).toHaveText("8 Mar 2026");
  await chips("2026-03-24");
  await page.click("[data-act=quick][data-q='3m']");
  await expect(page.locator("#dFrom")).toHaveText("24 Dec 2025");
  await expect(page.locator(".dfield").first()).toContainText("first message, 15:00:00 GMT");
  // A day in the middle is kept; the first day picked is stored as none.
  await page.click("#dFrom");
  await expect(page.locator("#calType")).toBeFocused();
  await page.click("[data-act=cal-day][data-day='2025-12-28']");
  await expect(page.locator("#dFrom")).toHaveText("28 Dec 2025");
  await expect(page.locator("[data-act=quick].on")).toHaveText("Choose dates");
  await page.click("#dFrom");
  await page.click(".calfoot [data-act=cal-day]");
  await expect(page.locator(".dfield").first()).toContainText("first message, 15:00:00 GMT");
  // Typed: 31/2/2024 is refused and stays; a date of another month moves the calendar at the next redraw.
  await page.click("#dTo");
  await expect(page.locator("[data-act=cal-month]")).toHaveValue("3");
  await page.keyboard.type("31/2/2024");
  await page.keyboard.press("Enter");
  await expect(page.locator("#calErr")).toHaveText("Use a date such as 1 Mar 2024, within the conversation.");
  await expect(page.locator("#calType")).toHaveValue("31/2/2024");
  await expect(page.locator("#calType")).toBeFocused();
  await page.fill("#calType", "");
  await page.keyboard.type("15/1/2026");
  await expect(page.locator("#calErr")).toHaveCount(0);
  await page.keyboard.type("x");
  await page.keyboard.press("Enter");
  await expect(page.locator("[data-act=cal-month]")).toHaveValue("1");
  await expect(page.locator("#calErr")).toBeVisible();
  await page.fill("#calType", "15 Jan 2026");
  await page.keyboard.press("Enter");
  await expect(page.locator("#dTo")).toHaveText("15 Jan 2026");
  await page.clock.setSystemTime(new Date("2026-11-18T12:00:00Z"));
  await next(page);
  await run(page, 1600);
  expect((await calls(page, "exportConversation")).at(-1)).toMatchObject({ from: null, to: "2026-01-15", handles: null });
});

test("making files: the stages, the handles sent, and a failure returning the screen as it was", async ({ page }) => {
  await toConv(page);
  await next(page);
  await page.click("[data-act=quick][data-q='12m']");
  await mock(page, "fail", "exportConversation", "making the files failed");
  await next(page);
  await expect(page.locator("h1")).toHaveText("Making the transcript");
  await expect(page.locator("#footer #nextBtn")).toBeDisabled();
  await run(page, 200);
  await expect(page.locator("#writeError")).toContainText("The transcript couldn't be made.");
  await expect(content(page)).not.toContainText("making the files failed");
  await expect(page.locator("[data-act=quick].on")).toHaveText("Last 12 months");
  await expect(page.locator("#dFrom")).toHaveText("18 Nov 2025");
  // Watch every state of the bar on the way to Ready.
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as any).__bars = seen;
    // Every stages block drawn, read from the records: the last one is replaced by Ready at once.
    new MutationObserver((records) => {
      for (const added of records.flatMap((r) => [...r.addedNodes])) {
        if (!(added instanceof Element)) continue;
        const block = added.id === "wstages" ? added : added.querySelector("#wstages");
        const bar = block?.querySelector<HTMLElement>("#wbar");
        if (!block || !bar) continue;
        const cur = block.querySelector("li.cur")?.textContent ?? "-";
        const done = block.querySelectorAll("li.done").length;
        seen.push(`${bar.style.transform} ${cur} ${String(done)}${bar.parentElement!.classList.contains("done") ? " green" : ""}`);
      }
    }).observe(document.getElementById("content")!, { childList: true, subtree: true });
  });
  await page.click("[data-act=write-again]");
  await expect(page.locator("#wbar")).toHaveAttribute("style", /scaleX\(0\.17\)/);
  await run(page, 780);
  await run(page, 780);
  await expect(content(page)).toHaveAttribute("data-step", "ready");
  expect([...new Set(await page.evaluate(() => (window as any).__bars))]).toEqual([
    "scaleX(0.17) Writing the transcript 0", "scaleX(0.83) Recording fingerprints 2", "scaleX(1) - 3 green"]);
  // The same conversation again, with one of two numbers unticked: its id alone is sent, and the
  // date choice made for this conversation is kept.
  await page.click("[data-act=another]");
  await page.click(".xrow input[aria-label='jamie.carter@example.com']");
  await makeFiles(page);
  const sent = await calls(page, "exportConversation");
  expect(sent.slice(-2)).toEqual([
    { id: "1,2", from: "2025-11-18", to: null, myName: "this iPhone", theirName: "Jamie Carter", timeZone: "Europe/London", handles: null },
    { id: "1,2", from: "2025-11-18", to: null, myName: "this iPhone", theirName: "Jamie Carter", timeZone: "Europe/London", handles: ["1"] },
  ]);
});

test("Ready: what was made, the details, and a reading without a start", async ({ page }) => {
  await toConv(page, "earlystop");
  await makeFiles(page);
  await expect(page.locator("h1")).toHaveText("Jamie Carter: 14,286 messages saved as a transcript");
  await expect(page.locator("#dlBox .frow")).toHaveText([
    "Jamie Carter.txt 2.6 MB Import this oneThe transcript. This is the one to import into Tarnik.",
    "Jamie Carter transcript.pdf 1.5 MBThe same messages, to read or print. For you, the police, an IDVA or a solicitor. Not for importing.",
    "Jamie Carter manifest.json 178 KBThe integrity record. Fingerprints of the messages and of each file. Keep it with the other two.",
  ]);
  await expect(page.locator("#recentlyDeleted")).toContainText("3 included, each marked");
  await expect(page.locator("#openLine")).toContainText("opens https://app.tarnik.app/ in your browser; in Analyse, choose Import and pick Jamie Carter.txt.");
  await page.click("[data-act=details]");
  await expect(page.locator("#detRead")).toHaveText("Readfinished 18 Nov 2026 14:32 (the iPhone didn't record when it started)");
  const spans: [string | undefined, string, string, string][] = [
    ["2026-11-20T22:58:00Z", "2026-11-21T04:52:00Z", "Europe/London", "20 Nov 2026 22:58 to 21 Nov 2026 04:52"],
    ["2026-11-21T02:10:00Z", "2026-11-21T04:52:00Z", "Europe/London", "21 Nov 2026 02:10 to 04:52"],
    ["2026-07-14T22:30:00Z", "2026-07-14T23:40:00Z", "Europe/London", "14 Jul 2026 23:30 to 15 Jul 2026 00:40"],
    ["2026-11-21T04:55:00Z", "2026-11-21T04:52:00Z", "Europe/London", "finished 21 Nov 2026 04:52"],
    [undefined, "2026-01-01T04:52:00Z", "UTC", "finished 1 Jan 2026 04:52 (the iPhone didn't record when it started)"],
  ];
  for (const [start, finish, tz, want] of spans) expect(await app(page, "readSpanDetail", start, finish, tz)).toBe(want);
  // The links block: both addresses shown, each button asks the program to open its link by name.
  const links = await page.evaluate(async () => {
    const { linksHtml } = await import("./app.js") as any;
    const box = document.createElement("div");
    box.innerHTML = linksHtml();
    document.getElementById("content")!.append(box);
    return [...box.querySelectorAll("[data-act=link]")].map((b) => b.textContent);
  });
  expect(links).toEqual(["How it works · https://tarnik.app/", "Use it in your browser · https://app.tarnik.app/"]);
  await page.click("[data-act=link][data-link=web]");
  expect((await calls(page, "openLink")).at(-1)).toBe("web");
});

test("counts of one are said in the singular wherever the page writes one", async ({ browser }) => {
  // A group chat of one message, chosen first by the fewest-first sort, through to Ready.
  let page = await browser.newPage();
  await toConv(page, "samegroups");
  await page.selectOption("#sort", "fewest");
  await page.locator("#convTable .r").first().click();
  await next(page);
  await expect(page.locator("#optsSub")).toContainText("Group: Priya, Nina and 2 others · 1 message · 9 May 2017 13:00:00");
  await next(page);
  await expect(content(page)).toContainText("Group: Priya, Nina and 2 others · 1 message. This takes seconds.");
  await run(page, 1600);
  await expect(page.locator("h1")).toHaveText("Group: Priya, Nina and 2 others: 1 message saved as a transcript");
  await page.close();
  // A number of one message left out of a person's transcript.
  page = await browser.newPage();
  await toConv(page, "longlist");
  await page.fill("#search", "Person 0003");
  await run(page, 200);
  await expect(page.locator(".xrow input[data-act=tick]")).toHaveCount(2);
  await page.click(".xrow input[aria-label='person.0003@example.org']");
  await next(page);
  await expect(page.locator("#leftOutNote")).toContainText("Left out, as you chose: person.0003@example.org (1 message).");
  await next(page);
  await run(page, 1600);
  await expect(page.locator("#dlBox")).toContainText("Left out, as you chose: person.0003@example.org (1 message)");
  await page.close();
});

test("Ready: saving copies, and the browser and the folder failing", async ({ page }) => {
  await toConv(page);
  await makeFiles(page);
  const folders: [string, string][] = [
    ["/Volumes/Stick/Transcripts", "In the folder Transcripts on Stick"],
    ["D:\\Transcripts", "In the folder Transcripts on drive D:"],
    ["/home/sam/Transcripts/", "In the folder Transcripts on this computer"],
  ];
  for (const [folder, where] of folders) {
    await mock(page, "saveAnswer", folder);
    await page.click("[data-act=save]");
    await expect(page.locator("#savedWhere"), folder).toHaveText(where);
    await expect(page.locator("#savedPath"), folder).toHaveText(folder);
  }
  await expect(page.locator("#savedFiles")).toHaveText("Jamie Carter.txt · Jamie Carter transcript.pdf · Jamie Carter manifest.json");
  await mock(page, "fail", "saveFiles", "a file made earlier is no longer there");
  await page.click("[data-act=save]");
  await run(page, 200);
  await expect(page.locator("#saveFailed")).toHaveText(
    "The files weren't saved.One of them is no longer in your Downloads folder. To make them again, choose Bring in another conversation and pick Jamie Carter.");
  await mock(page, "fail", "saveFiles", "the files could not be saved there");
  await page.click("[data-act=save]");
  await run(page, 200);
  await expect(page.locator("#saveFailed")).toContainText("Nothing was left half-saved there.");
  await expect(page.locator("#saveFailed button")).toHaveText(["Try another folder", "Show in folder"]);
  await mock(page, "fail", "showInFolder", "(the system: the file manager did not start)");
  await page.click("#saveFailed [data-act=show-folder]");
  await run(page, 200);
  await expect(page.locator("#folderFailed")).toHaveText(
    "The folder couldn't be shown. The files are in your Downloads folder.");
  await page.click("#dlBox [data-act=show-folder]");
  await page.click("[data-act=details]");
  await expect(page.locator("#folderFailed")).toHaveCount(0);
  await mock(page, "fail", "openTarnik", "(the system: no browser opened the address)");
  await page.click("[data-act=open-tarnik]");
  await run(page, 200);
  await expect(page.locator("#tarnikFailed")).toHaveText(
    "Your browser didn't open. You can type https://app.tarnik.app/ into it yourself.");
});

test("Show in folder failing is said beside the button pressed, in view and at once, on that screen only", async ({ page }) => {
  await toConv(page);
  await makeFiles(page);
  await mock(page, "fail", "saveFiles", "the files could not be saved there");
  await page.click("[data-act=save]");
  await run(page, 200);
  const warning = page.locator("#folderFailed");
  // The button, and the box the warning is said in beside it.
  const places: [string, string, string][] = [
    ["ready", "#dlBox [data-act=show-folder]", "#dlBox"],
    ["ready", "#saveFailed [data-act=show-folder]", "#saveFailed + #folderFailed"],
    ["clean", "#filesRow [data-act=show-folder]", "#filesRow"],
  ];
  for (const [step, button, beside] of places) {
    if (step === "clean" && (await content(page).getAttribute("data-step")) !== "clean") {
      await next(page);
      await expect(content(page)).toHaveAttribute("data-step", "clean");
      await expect(page.locator("#filesRow")).toBeVisible();
      // The warning of Ready is not carried on.
      await expect(warning).toHaveCount(0);
    }
    await page.locator(button).scrollIntoViewIfNeeded();
    await mock(page, "fail", "showInFolder", "(the system: the file manager did not start)");
    await page.locator(button).focus();
    await page.keyboard.press("Enter");
    await run(page, 200);
    await expect(page.locator(beside).locator("xpath=descendant-or-self::*[@id='folderFailed']"), button).toHaveCount(1);
    await expect(warning, button).toHaveText("The folder couldn't be shown. The files are in your Downloads folder.");
    await expect(warning, button).toHaveRole("alert");
    await expect(warning, button).toBeInViewport();
    await expect(page.locator(button), button).toBeFocused();
  }
});
