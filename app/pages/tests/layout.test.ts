// The page in small and wide windows: what the rail and the footer hold fits the smallest window,
// Welcome's last line is not under the footer, and rows, labels, icons and buttons line up; on the
// preview engine with the page's clock under the test's control.
import { expect, test, type Page } from "@playwright/test";
import { content, next, openAt, readOnPreview, run } from "./support";

test.use({ timezoneId: "Europe/London" });

/** The parts of a region that stick out of it (below, or to the right), with by how much. */
const outside = (page: Page, region: string, parts: string[]) => page.evaluate(([r, ps]) => {
  const box = document.querySelector(r as string)!.getBoundingClientRect();
  const out: string[] = [];
  for (const p of ps as string[]) {
    for (const el of document.querySelectorAll(p)) {
      const b = el.getBoundingClientRect();
      if (b.height === 0) out.push(`${p} not shown`);
      else if (b.bottom > box.bottom + 0.5 || b.right > box.right + 0.5) out.push(`${p} by ${Math.round(Math.max(b.bottom - box.bottom, b.right - box.right))} px`);
    }
  }
  return out;
}, [region, parts] as const);

test("at 900 x 640 the rail and the footer hold everything they show, without scrolling", async ({ browser }) => {
  const page = await browser.newPage({ viewport: { width: 900, height: 640 } });
  // The most the rail holds: ten steps (a backup password), the device chip with its second line, the
  // two tiles and the "No internet used" heading.
  await openAt(page, "scenario=trusted,password", "2026-11-18T12:00:00Z");
  await next(page);
  await next(page);
  await run(page, 800);
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "before");
  await expect(page.locator("#rail li")).toHaveCount(10);
  await expect(page.locator("#devChip .l2")).toBeVisible();
  expect(await outside(page, "aside.rail", [".hdr .wm", "#tagline", "#version", ".tilerow .ftile", "#rail li", "#railAct .ntile",
    "#devChip", "#offlineBadge .nh"])).toEqual([]);
  expect(await page.evaluate(() => {
    const rail = document.querySelector("aside.rail")!;
    return rail.scrollHeight - rail.clientHeight;
  })).toBe(0);
  expect(await outside(page, "#footer", ["#footer button"])).toEqual([]);
  await page.close();
});

test("in the window's own size, 1000 x 720, Welcome's last line stands clear of the footer", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  const gap = await page.evaluate(() =>
    document.getElementById("footer")!.getBoundingClientRect().top - document.getElementById("nextHint")!.getBoundingClientRect().bottom);
  expect(gap).toBeGreaterThanOrEqual(0);
});

test("labels stand above their fields, icons on their line, and a heading row's link on one line", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await readOnPreview(page);
  await next(page);
  await expect(page.locator("#convTable")).toBeVisible();
  await next(page);
  await expect(content(page)).toHaveAttribute("data-step", "opts");
  const above = await page.evaluate(() => {
    const label = document.querySelector("label[for=tz]")!.getBoundingClientRect();
    const field = document.getElementById("tz")!.getBoundingClientRect();
    const from = document.querySelector("#dFrom")!.getBoundingClientRect();
    return { below: field.top - label.bottom >= 0, left: Math.round(field.left - label.left), fromLeft: Math.round(from.left - label.left) };
  });
  expect(above).toEqual({ below: true, left: 0, fromLeft: 0 });
  await next(page);
  await run(page, 1600);
  await expect(content(page)).toHaveAttribute("data-step", "ready");
  // The folder icon's middle on the middle of the link's words; each link in a heading row one line.
  const lined = await page.evaluate(() => {
    const link = document.querySelector("#dlBox [data-act=show-folder]")!;
    const icon = link.querySelector("svg")!.getBoundingClientRect();
    const words = document.createRange();
    words.selectNodeContents(link.lastChild!);
    const text = words.getBoundingClientRect();
    const lines = (el: Element) => {
      const r = document.createRange();
      r.selectNodeContents(el);
      return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;
    };
    return {
      off: Math.abs((icon.top + icon.bottom) / 2 - (text.top + text.bottom) / 2) <= 1,
      folder: lines(link), details: lines(document.querySelector("[data-act=details]")!),
    };
  });
  expect(lined).toEqual({ off: true, folder: 1, details: 1 });
});

test("an open row's figures stand under the table's Messages and First and last message columns at every width", async ({ browser }) => {
  for (const width of [1000, 1400, 1920]) {
    const page = await browser.newPage({ viewport: { width, height: 900 } });
    await openAt(page, "", "2026-11-18T12:00:00Z");
    await readOnPreview(page);
    await next(page);
    await expect(page.locator(".xrow .hrow")).toHaveCount(2);
    const offsets = await page.evaluate(() => {
      const heads = [...document.querySelectorAll("#convTable .thead > span")].map((s) => s.getBoundingClientRect());
      return [...document.querySelectorAll(".xrow .hrow")].map((row) => {
        const n = row.querySelector(".n")!.getBoundingClientRect();
        const t = row.querySelector(".t")!.getBoundingClientRect();
        return [Math.round(n.right - heads[1].right) || 0, Math.round(t.left - heads[2].left) || 0];
      });
    });
    expect(offsets, `${String(width)} wide`).toEqual([[0, 0], [0, 0]]);
    await page.close();
  }
});

test("the feedback panel's buttons stand at its right", async ({ page }) => {
  await openAt(page, "", "2026-11-18T12:00:00Z");
  await page.click("#fbTile");
  const gap = await page.evaluate(() => {
    const panel = document.querySelector("#fbPanel .fpanel")!;
    const inner = panel.getBoundingClientRect().right - parseFloat(getComputedStyle(panel).paddingRight) -
      parseFloat(getComputedStyle(panel).borderRightWidth);
    return Math.round(inner - document.querySelector("#fbPanel [data-act=copy-details]")!.getBoundingClientRect().right);
  });
  expect(gap).toBe(0);
  await expect(page.locator("#fbPanel .mrow button")).toHaveText(["Close", "Copy details"]);
});
