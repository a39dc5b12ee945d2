// What assistive tools are given, read from Chromium's own accessibility tree: the conversation
// rows and the date buttons named as the screen shows them, the Staying safe answers grouped under
// their questions, the calendar's days named by their dates, and words shown in capitals by their
// style given as written; on the preview engine with the page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, next, openAt, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

type AxNode = { role: string; name: string };

/** Every node of the accessibility tree that has a role, with its name (for text, the text). */
async function tree(page: Page): Promise<AxNode[]> {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes.filter((n) => !n.ignored).map((n) => ({ role: String(n.role?.value ?? ""), name: String(n.name?.value ?? "") }));
}

// Texts the page writes in capitals itself; everything else in capitals is only a style's look.
const WRITTEN_IN_CAPITALS = new Set(["A FREE COMPANION TO TARNIK", "NO FULL BACKUP", "NO INTERNET USED", "NOTHING KEPT UNLESS YOU CHOOSE"]);

/** Each name or text the tree gives in capitals that the page did not write so. */
const shouted = (nodes: AxNode[]) => [...new Set(nodes.map((n) => n.name.trim()).filter((s) =>
  /[A-Z]{2}.*[A-Z]{2}/.test(s) && s === s.toUpperCase() && !WRITTEN_IN_CAPITALS.has(s)))];

/** Whether the tree has a node of this role and name. */
const has = (nodes: AxNode[], role: string, name: string) => nodes.some((n) => n.role === role && n.name === name);

test("words in a capitals style reach assistive tools as written, on every screen", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  let nodes = await tree(page);
  expect(shouted(nodes), "Welcome").toEqual([]);
  for (const [role, name] of [["StaticText", "You'll need"], ["StaticText", "No internet used"], ["StaticText", "Tarnik Import"],
    ["button", "Choose a conversation"], ["button", "Clean up and close"]]) expect(has(nodes, role, name), `Welcome: ${role} ${name}`).toBe(true);
  await next(page);
  await next(page);
  await run(page, 3800);
  nodes = await tree(page);
  expect(shouted(nodes), "Connect").toEqual([]);
  expect(has(nodes, "StaticText", "Connected"), "Connect's pill").toBe(true);
  await next(page);
  await next(page);
  await run(page, 1600);
  await run(page, 8000);
  await expect(page.locator("#doneBox")).toBeVisible();
  nodes = await tree(page);
  expect(shouted(nodes), "Reading").toEqual([]);
  for (const [role, name] of [["StaticText", "Done"], ["StaticText", "Kept on this computer"]]) expect(has(nodes, role, name), `Reading: ${role} ${name}`).toBe(true);
  await page.click("[data-act=keep-open]");
  nodes = await tree(page);
  expect(shouted(nodes), "Reading, the keep sheet open").toEqual([]);
  for (const name of ["Password", "The same again"]) expect(has(nodes, "textbox", name), `the keep sheet: ${name}`).toBe(true);
  await page.click("[data-act=kp-cancel]");
  await next(page);
  await expect(page.locator("#convTable .r")).not.toHaveCount(0);
  nodes = await tree(page);
  expect(shouted(nodes), "Choose a conversation").toEqual([]);
  for (const name of ["Conversation", "Messages", "First and last message"]) expect(has(nodes, "columnheader", name), name).toBe(true);
  await next(page);
  nodes = await tree(page);
  expect(shouted(nodes), "Dates and options").toEqual([]);
  expect(has(nodes, "combobox", "Time zone for the transcript"), "the zone's menu").toBe(true);
  await next(page);
  await run(page, 1600);
  await expect(content(page)).toHaveAttribute("data-step", "ready");
  nodes = await tree(page);
  expect(shouted(nodes), "Ready").toEqual([]);
  for (const name of ["What's in it", "Integrity record", "Saved", "Import this one", "Received from Jamie Carter"]) {
    expect(has(nodes, "StaticText", name), `Ready: ${name}`).toBe(true);
  }
});

test("conversation rows are named by their title and count, in their grid places; the date buttons say From and To", async ({ page }) => {
  await openAt(page, "scenario=samegroups", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await next(page);
  await expect(page.locator("#convTable .r")).not.toHaveCount(0);
  const rows = async () => (await tree(page)).filter((n) => n.role === "row").map((n) => n.name);
  for (const name of ["Jamie Carter, 14,286 messages", "Book club, 6,120 messages", "Group: Priya, Nina and 2 others, 846 messages"]) {
    expect(await rows(), name).toContain(name);
  }
  // The header row, then each row in its place; the open row of numbers under Jamie Carter is the third.
  expect(await page.$$eval("#convTable [role=row]", (els) => els.slice(0, 4).map((e) => e.getAttribute("aria-rowindex"))))
    .toEqual(["1", "2", "3", "4"]);
  await page.selectOption("#sort", "fewest");
  expect(await rows()).toContain("Group: Priya, Nina and 2 others, 1 message");
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "opts");
  const nodes = await tree(page);
  expect(has(nodes, "button", "From 11 Apr 2019")).toBe(true);
  expect(has(nodes, "button", "To 17 Nov 2026")).toBe(true);
  await page.click("#dTo");
  await page.click("[data-act=cal-day][data-day='2026-11-10']");
  expect(has(await tree(page), "button", "To 10 Nov 2026")).toBe(true);
});

test("each Staying safe group of answers is named by its question; the calendar's days by their dates, the chosen one pressed", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "safe");
  const groups = (await tree(page)).filter((n) => n.role === "group").map((n) => n.name);
  const questions = await page.locator(".safeq p").allTextContents();
  expect(questions).toHaveLength(4);
  expect(groups).toEqual(questions);
  await page.getByRole("group", { name: questions[1], exact: true }).getByRole("button", { name: "No", exact: true }).click();
  await expect(page.locator("[data-act=answer][data-q='1'][data-a='1']")).toHaveAttribute("aria-pressed", "true");

  await page.click("#footer [data-act=back]");
  await readOnPreview(page);
  await next(page);
  await expect(page.locator("#convTable .r")).not.toHaveCount(0);
  await next(page);
  await page.click("#dTo");
  const day = (name: string, pressed: boolean) => page.getByRole("button", { name, exact: true, pressed });
  await expect(day("17 Nov 2026", true)).toBeVisible();
  await expect(day("10 Nov 2026", false)).toBeVisible();
  await expect(page.locator(".calgrid [aria-pressed=true]")).toHaveCount(1);
  await day("10 Nov 2026", false).click();
  await page.click("#dTo");
  await expect(day("10 Nov 2026", true)).toBeVisible();
  await expect(day("17 Nov 2026", false)).toBeVisible();
});
