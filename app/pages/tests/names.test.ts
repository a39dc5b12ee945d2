// What assistive tools are given, read from Chromium's own accessibility tree: the conversation
// rows and the date buttons named as the screen shows them, the Staying safe answers grouped under
// their questions, the calendar's days named by their dates, the chosen day and date choice pressed,
// the kept copy's card heads as headings, the offer to keep the copy and the Kept note as groups
// named by their heading rows, Clean up's choices in radio groups named by their rows' headings, the
// keep sheet's rule line and errors and the calendar's errors tied to their fields and announced, the
// wrong passwords' sentences tied to their fields beside the backup password's hint,
// and words shown in capitals by their style given as written; on the preview engine with the
// page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, mock, next, openAt, openKeptCopy, readAgainToDone, readOnPreview, run, toPassword } from "./support";

test.use({ timezoneId: "Europe/London" });

type AxNode = { role: string; name: string; description: string; props: Record<string, string>; id: string; parent: string };

/**
 * Every node of the accessibility tree that has a role, with its name (for text, the text), its
 * description, its properties (invalid, live...) and its own and its parent's node ids.
 */
async function tree(page: Page): Promise<AxNode[]> {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes.filter((n) => !n.ignored).map((n) => ({
    role: String(n.role?.value ?? ""), name: String(n.name?.value ?? ""), description: String(n.description?.value ?? ""),
    props: Object.fromEntries((n.properties ?? []).map((p) => [p.name, String(p.value.value)])),
    id: n.nodeId, parent: String(n.parentId ?? ""),
  }));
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

test("each Staying safe group of answers is named by its question; the calendar's days by their dates and the date choices, the chosen one pressed", async ({ page }) => {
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
  const choice = (name: string, pressed: boolean) => page.getByRole("button", { name, exact: true, pressed });
  await expect(choice("Whole conversation", true)).toBeVisible();
  await choice("Last 3 months", false).click();
  await expect(choice("Last 3 months", true)).toBeVisible();
  await expect(choice("Whole conversation", false)).toBeVisible();
  await page.click("#dTo");
  const day = (name: string, pressed: boolean) => page.getByRole("button", { name, exact: true, pressed });
  await expect(day("17 Nov 2026", true)).toBeVisible();
  await expect(day("10 Nov 2026", false)).toBeVisible();
  await expect(page.locator(".calgrid [aria-pressed=true]")).toHaveCount(1);
  await day("10 Nov 2026", false).click();
  await page.click("#dTo");
  await expect(day("10 Nov 2026", true)).toBeVisible();
  await expect(day("17 Nov 2026", false)).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(choice("Choose dates", true)).toBeVisible();
  await expect(page.locator("[data-act=quick][aria-pressed=true]")).toHaveCount(1);
});

test("the kept copy's card heads are headings named by their words", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await expect(page.locator("#keptCard > .ch")).toBeFocused();
  expect(has(await tree(page), "heading", "A copy of your messages is kept on this computer")).toBe(true);
  await page.click("[data-act=kept-ask]");
  expect(has(await tree(page), "heading", "Remove the kept copy of your messages?")).toBe(true);
});

test("the offer to keep the copy and the Kept note are groups named by their heading rows, also when they take the focus", async ({ page }) => {
  await openAt(page, "scenario=kept");
  await openKeptCopy(page);
  await readAgainToDone(page);
  /** The focused node; the page's own node is marked focused too, and is passed over. */
  const focusedNode = async () => (await tree(page)).find((n) => n.props.focused === "true" && n.role !== "RootWebArea");
  expect((await tree(page)).filter((n) => n.role === "group").map((n) => n.name)).toContain("Keep this copy in place of the one from 21 Nov?");
  await page.focus("[data-act=keep-same]");
  await page.keyboard.press("Enter");
  await run(page, 1000);
  await expect(page.locator("#keptNote")).toBeFocused();
  expect(await focusedNode()).toMatchObject(
    { role: "group", name: "Kept The copy stays on this computer after Tarnik Import closes, locked with your password." });
  await page.click("[data-act=unkeep]");
  await expect(page.locator("#keepCard")).toBeFocused();
  expect(await focusedNode()).toMatchObject({ role: "group", name: "Keep this copy for next time?" });
});

test("each of Clean up's rows of choices is a radio group named by its heading", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await next(page);
  await expect(page.locator("#convTable .r")).not.toHaveCount(0);
  await next(page);
  await next(page);
  await run(page, 1600);
  await expect(content(page)).toHaveAttribute("data-step", "ready");
  await next(page);
  await expect(page.locator("#filesRow")).toBeVisible();
  const nodes = await tree(page);
  const byId = new Map(nodes.map((n) => [n.id, n]));
  /** The name of the nearest radio group around a node, or null when it is in none. */
  const groupOf = (n: AxNode): string | null => {
    for (let p = byId.get(n.parent); p; p = byId.get(p.parent)) if (p.role === "radiogroup") return p.name;
    return null;
  };
  const files = "The transcript, PDF and record";
  const copy = "The copy of your messages read from the iPhone";
  const starts = (text: string) => expect.stringMatching(new RegExp(`^${text}`));
  expect(nodes.filter((n) => n.role === "radio").map((n) => [groupOf(n), n.name])).toEqual([
    [files, starts("Remove them")], [files, starts("Keep them where they are")],
    [copy, starts("Remove it")], [copy, starts("Keep it for next time, locked with your password")],
  ]);
});

/** The colour and size of the page's other field errors (the calendar's): amber text in a quiet line. */
const fieldErrorLook = (page: Page) => page.evaluate(() => {
  const probe = document.createElement("p");
  probe.className = "d";
  probe.style.color = "var(--amberText)";
  document.body.append(probe);
  const { color, fontSize } = getComputedStyle(probe);
  probe.remove();
  return { color, fontSize };
});

test("the keep sheet's and the calendar's errors are tied to their fields, announced, and drawn alike", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await page.click("[data-act=keep-open]");
  const field = async (name: string) => (await tree(page)).find((n) => n.role === "textbox" && n.name === name)!;
  /** Whether `text` is said by a region that announces what it says at once. */
  const announced = async (text: string) => {
    const nodes = await tree(page);
    return nodes.some((n) => n.name === text && nodes.some((p) => p.id === n.parent && p.props.live === "assertive"));
  };
  const rule = "At least 8 characters. It isn't saved anywhere and can't be recovered: if it's forgotten, nobody can open the copy, and the iPhone would need reading again.";
  /** The two fields' descriptions and whether each is marked invalid: the Password field's first. */
  const fields = async () => Promise.all(["Password", "The same again"].map(async (name) => {
    const f = await field(name);
    return [f.description, f.props.invalid ?? "false"];
  }));
  const short = "Use at least 8 characters.";
  const differ = "The two passwords aren't the same.";
  const failed = "The copy couldn't be kept. It's still here until Tarnik Import closes.";
  expect(await fields(), "nothing typed").toEqual([[rule, "false"], [rule, "false"]]);
  await page.keyboard.type("short");
  expect(await fields(), "short").toEqual([[`${short} ${rule}`, "true"], [rule, "false"]]);
  expect(await announced(short)).toBe(true);
  const look = await page.locator("#keepErr").evaluate((el) => ({ color: getComputedStyle(el).color, fontSize: getComputedStyle(el).fontSize }));
  expect(look).toEqual(await fieldErrorLook(page));
  await page.keyboard.type(" but long");
  expect(await fields(), "two that differ").toEqual([[rule, "false"], [`${differ} ${rule}`, "true"]]);
  // A keeping that failed is said of the Password field, where a new one is typed; it was not refused.
  await mock(page, "fail", "keepCopy", "keeping the copy failed");
  await page.fill("#kp2", "short but long");
  await page.click("#kpKeep");
  await run(page, 200);
  await expect(page.locator("#keepErr")).toHaveText(failed);
  expect(await fields(), "failed").toEqual([[`${failed} ${rule}`, "false"], [rule, "false"]]);
  await page.keyboard.type("x");
  expect(await fields(), "typed again after the failure").toEqual([[`${short} ${rule}`, "true"], [rule, "false"]]);
  await page.click("[data-act=kp-cancel]");

  await next(page);
  await expect(page.locator("#convTable .r")).not.toHaveCount(0);
  await next(page);
  await page.click("#dFrom");
  await page.keyboard.type("31/2/2024");
  await page.keyboard.press("Enter");
  const refusal = "Use a date such as 1 Mar 2024, within the conversation.";
  expect(await field("Type a date, day first")).toMatchObject({ description: refusal, props: { invalid: "true" } });
  expect(await announced(refusal)).toBe(true);
  expect(await page.locator("#calErr").evaluate((el) => ({ color: getComputedStyle(el).color, fontSize: getComputedStyle(el).fontSize })))
    .toEqual(look);
  await page.keyboard.type("1");
  expect(await field("Type a date, day first")).toMatchObject({ description: "" });
  expect((await field("Type a date, day first")).props.invalid ?? "false").toBe("false");
});

test("a wrong password's sentence is tied to its field, the kept copy's and the backup's, until something is typed in it; the backup's keeps its hint", async ({ page }) => {
  const field = async (name: string) => (await tree(page)).find((n) => n.role === "textbox" && n.name === name)!;
  const untied = async (name: string, hint = "") => {
    const f = await field(name);
    expect(f.description, name).toBe(hint);
    expect(f.props.invalid ?? "false", name).toBe("false");
  };
  // Described by the sentence and marked invalid; the content area already says it politely and the
  // focus is back in the field, so it is not an alert.
  const tied = async (name: string, description: string) => {
    expect(await field(name)).toMatchObject({ description, props: { invalid: "true" } });
    expect((await tree(page)).filter((n) => n.role === "alert")).toEqual([]);
  };
  await openAt(page, "scenario=kept");
  await page.click("[data-act=kept-open]");
  await untied("Password for the kept copy");
  await page.keyboard.type("not it");
  await page.keyboard.press("Enter");
  await run(page, 1000);
  await expect(page.locator("#keptWrong")).toBeVisible();
  await expect(page.locator("#kpw")).toBeFocused();
  await tied("Password for the kept copy",
    "That password didn't open the kept copy. Try again. There's no limit, and trying doesn't change anything.");
  await page.keyboard.type("l");
  await untied("Password for the kept copy");
  await expect(page.locator("#keptWrong")).toBeVisible();

  const hint = "Used only on this computer to open the copy of your messages. Never saved, never sent anywhere.";
  const wrong = "That password didn't open the backup. Try again; the iPhone won't be read again.";
  await toPassword(page, "wrongpassword");
  await untied("Backup password",
    `${hint} It's checked when the reading finishes. If it's wrong, you can try others then, without reading the iPhone again.`);
  await page.keyboard.type("first");
  await next(page);
  await run(page, 11000);
  await expect(page.locator("#pwWrong")).toBeVisible();
  await tied("Backup password", `${wrong} ${hint}`);
  await page.keyboard.type("s");
  await untied("Backup password", hint);
  // Emptied again, it is tied again, as it was drawn after the wrong one.
  await page.keyboard.press("Backspace");
  await tied("Backup password", `${wrong} ${hint}`);
});
