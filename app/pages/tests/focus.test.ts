// The page from the keyboard: the focus kept through a redraw, a new screen's heading focused, the
// password fields focused when they are asked for, and Enter in them pressing the main button; on
// the preview engine with the page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, mockGet, next, openAt, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

/** What has the focus: its data-act and data attributes, its id, or its tag and text. */
const focused = (page: Page) => page.evaluate(() => {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === document.body) return "body";
  const data = Object.entries(el.dataset).map(([k, v]) => `${k}=${v}`).join(" ");
  return data || (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()} ${el.textContent ?? ""}`);
});

/** From Welcome to the backup password's screen, the phone of `scenario` asking for one. */
async function toPassword(page: Page, scenario: string) {
  await openAt(page, `scenario=${scenario}`, "2026-11-18T12:00:00Z");
  await next(page);
  await next(page);
  await run(page, 3800);
  await next(page);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "password");
}

test("a new screen's heading takes the focus, and a redraw gives it back to the control that had it", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await expect(page.locator("#content h3")).toBeFocused();
  await page.focus("#nextBtn");
  await page.keyboard.press("Enter");
  await expect(content(page)).toHaveAttribute("data-step", "safe");
  expect(await focused(page)).toBe("h3 Is it safe to do this here?");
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
  expect(await focused(page)).toBe("h3 Before you start");
  // A tick box ticked from the keyboard keeps the focus through the redraw of its screen.
  const contacts = page.locator("[data-act=opt][data-key=contacts]");
  await contacts.focus();
  await page.keyboard.press("Space");
  await expect(contacts).not.toBeChecked();
  await expect(contacts).toBeFocused();
});

test("ticking a number from the keyboard keeps the focus on its box, and picking a row on the row", async ({ page }) => {
  await openAt(page, "scenario=manyhandles", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await next(page);
  await expect(page.locator(".xrow input")).toHaveCount(7);
  expect(await focused(page)).toBe("h3 Choose a conversation");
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
