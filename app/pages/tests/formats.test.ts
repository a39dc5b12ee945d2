// The page's formats as one table, day and time forms against the `date` command, and brandCase.
import { execFileSync } from "node:child_process";
import { expect, test } from "@playwright/test";
import { pageStarted, pageUrl } from "./support";

// [function, arguments, expected]
const TABLE: [string, unknown[], string | null][] = [
  ["fmtN", [14286], "14,286"],
  ["gb1", [61.3e9], "61.3 GB"],
  ["gbWhole", [3e9], "3 GB"],
  ["gbWhole", [2.5e9], "2.5 GB"],
  ["size", [999_400_000], "999 MB"],
  ["size", [999_600_000], "1.00 GB"],
  ["size", [855_000_000], "855 MB"],
  ["sizeSmall", [2.6e6], "2.6 MB"],
  ["sizeSmall", [12e6], "12 MB"],
  ["foundSize", [400_000], "under 1 MB"],
  ["foundSize", [6e6], "6 MB"],
  ["aboutSize", [855_000_000], "1 GB"],
  ["aboutSize", [300_000_000], "300 MB"],
  ["aboutSize", [40_000_000], "100 MB"],
  ["hoursMinutes", [475], "7 hours 55 minutes"],
  ["hoursMinutes", [60], "1 hour"],
  ["hoursMinutes", [61], "1 hour 1 minute"],
  ["hoursMinutes", [0], "1 minute"],
  ["hoursMinutes", [0.4], "1 minute"],
  ["hoursMinutes", [119], "1 hour 59 minutes"],
  ["hoursMinutes", [120], "2 hours"],
  ["minutesLeft", [45], "About 45 minutes left"],
  ["minutesText", [1], "About 1 minute"],
  ["aboutTime", [0], ""],
  ["aboutTime", [60], "about 5 minutes"],
  ["aboutTime", [3600], "about 60 minutes"],
  ["aboutTime", [5340], "about 90 minutes"],
  ["aboutTime", [5400], "about 2 hours"],
  ["aboutTime", [21240], "about 6 hours"],
  ["rangeText", [300, 420], "About 5 to 7 hours"],
  ["rangeText", [30, 45], "About 30 to 45 minutes"],
  ["rangeText", [105, 120], "About 105 minutes to 2 hours"],
  ["rangeText", [0, 45], "About 45 minutes"],
  ["rangeText", [120, 120], "About 2 hours"],
  ["parseDay", ["1 Sept 2024"], "2024-09-01"],
  ["parseDay", ["2024-3-1"], "2024-03-01"],
  ["parseDay", [" 1/3/2024 "], "2024-03-01"],
  ["parseDay", ["1.3.2024"], "2024-03-01"],
  ["parseDay", ["1 March, 2024"], "2024-03-01"],
  ["parseDay", ["29 Feb 2024"], "2024-02-29"],
  ["parseDay", ["31/2/2024"], null],
  ["parseDay", ["1 Ma 2024"], null],
  ["parseDay", ["29 Feb 2023"], null],
  ["parseDay", ["2024/03/01"], null],
  ["keyDay", ["2020-01-04"], "4 Jan 2020"],
  ["tzHere", ["Europe/London"], "Europe/London (GMT/BST)"],
  ["tzHere", ["America/New_York"], "America/New_York"],
  ["esc", [null], ""],
  ["esc", ["<a href=\"x\">Tom's & co</a>"], "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; co&lt;/a&gt;"],
];

test("sizes, lengths of time, ranges, typed dates and escaping", async ({ page }) => {
  await page.goto(pageUrl());
  await pageStarted(page);
  const got = await page.evaluate(async (rows) => {
    const app: any = await import("./app.js");
    return rows.map(([fn, args]) => app[fn as string](...(args as unknown[])));
  }, TABLE);
  expect(got.map((value, i) => [TABLE[i][0], TABLE[i][1], value])).toEqual(TABLE);
});

// Moments and zones; the `date` command with TZ set says what each should read.
const MOMENTS: [string, string][] = [
  ["2026-07-14T23:30:00Z", "Europe/London"],
  ["2026-01-04T09:05:07Z", "Europe/London"],
  ["2025-12-31T23:59:59Z", "UTC"],
  ["2026-03-29T00:59:59Z", "Europe/London"],
  ["2026-03-29T01:00:00Z", "Europe/London"],
  ["2026-11-21T04:52:00Z", "America/New_York"],
  ["2026-06-30T15:00:00Z", "Pacific/Kiritimati"],
  ["2026-01-01T04:52:00Z", "Asia/Kolkata"],
];

test("day and time forms agree with the date command in each zone", async ({ page }) => {
  await page.goto(pageUrl());
  await pageStarted(page);
  const shown = await page.evaluate(async (rows) => {
    const app: any = await import("./app.js");
    return rows.map(([iso, tz]) => ({
      day: app.fmtDay(iso, tz), dt: app.fmtDT(iso, tz), sec: app.fmtSec(iso, tz), clock: app.fmtClock(iso, tz),
      key: app.dayKey(iso, tz), abbr: app.tzAbbr(iso, tz),
    }));
  }, MOMENTS);
  MOMENTS.forEach(([iso, tz], i) => {
    const date = (format: string) =>
      execFileSync("date", ["-d", iso, format], { env: { ...process.env, TZ: tz, LC_ALL: "C" } }).toString().trim();
    const want = {
      day: date("+%-d %b %Y"), dt: date("+%-d %b %Y %H:%M"), sec: date("+%-d %b %Y %H:%M:%S"), clock: date("+%H:%M:%S"),
      key: date("+%Y-%m-%d"),
    };
    const { abbr, ...rest } = shown[i];
    expect(rest, `${iso} in ${tz}`).toEqual(want);
    // Where the zone has letters of its own in British use, they are the ones `date` gives.
    if (tz === "Europe/London" || tz === "UTC") {
      expect(abbr, `${iso} in ${tz}`).toBe(tz === "UTC" ? "UTC" : date("+%Z"));
    }
  });
  // The example of the wording: 23:30 UTC on 14 July in London is 15 July 00:30 BST.
  expect(shown[0]).toMatchObject({ dt: "15 Jul 2026 00:30", key: "2026-07-15", abbr: "BST" });
});

test("brandCase: a capitals style's words drawn in capitals with Apple's names in their own case, and kept as written", async ({ page }) => {
  await page.goto(pageUrl());
  await pageStarted(page);
  const result = await page.evaluate(async () => {
    const { brandCase } = await import("./app.js");
    const box = document.createElement("div");
    box.innerHTML = `<div style="text-transform: uppercase"><span>Your iPhone's backup on a Mac, macOS and Machine; two iPads</span></div>` +
      `<p>Plug your iPhone in</p>`;
    document.body.append(box);
    brandCase(box);
    const first = box.innerHTML;
    brandCase(box);
    const cap = box.querySelector<HTMLElement>(".cap")!;
    const result = {
      drawn: cap.dataset.caps,
      drawnBox: Math.round(cap.getBoundingClientRect().width) > 0,
      words: box.textContent,
      names: [...box.querySelectorAll(".an")].map((e) => e.textContent),
      same: first === box.innerHTML,
    };
    box.remove();
    return result;
  });
  expect(result).toEqual({
    drawn: "YOUR iPhone's BACKUP ON A Mac, MACOS AND MACHINE; TWO iPads",
    drawnBox: true,
    words: "Your iPhone's backup on a Mac, macOS and Machine; two iPadsPlug your iPhone in",
    names: ["iPhone"],
    same: true,
  });
});
