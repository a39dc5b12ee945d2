// Choosing, making the files and saving copies on the real program: the command harness with the
// simulated phone behind it, whose backup holds a small messages database.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "@playwright/test";
import { Bridge, readWithoutContacts } from "./bridge";

test.use({ timezoneId: "Europe/London" });

// Two people: 30 messages with the first, 10 with the second (the demo phone's messages).
const STORE = join(__dirname, "..", "..", "..", "tools", "phone-sim", "demo.sql");

const sha256 = (path: string) => execFileSync("sha256sum", [path]).toString().split(" ")[0];

test("a real export's Ready figures and fingerprints are the files', and a real save copies them", async ({ page }) => {
  test.setTimeout(90_000);
  const bridge = new Bridge();
  try {
    await bridge.start(["--messages-sql", STORE]);
    const built = await bridge.call("device_status", {}).then(() => true, (e) => e !== "this command is not available in this build");
    test.skip(!built, "the program's commands are not in this build yet");
    await bridge.attach(page);
    await readWithoutContacts(page);
    const next = () => page.click("#nextBtn");
    await next();
    await expect(page.locator("#convTable .r .ct")).toHaveText(["+44 7700 900001", "+44 7700 900002"]);
    await expect(page.locator("#convTable .r.on .n")).toHaveText("30");
    await next();
    await expect(page.locator("#optsSub")).toContainText("+44 7700 900001 · 30 messages");
    await next();
    await expect(page.locator("h1")).toHaveText("+44 7700 900001: 30 messages saved as a transcript", { timeout: 20_000 });

    const downloads = join(bridge.dir, "Downloads");
    const made = readdirSync(downloads).sort();
    expect(made).toHaveLength(3);
    const shown = await page.$$eval("#dlBox .frow .fname", (els) => els.map((e) => e.textContent ?? ""));
    expect([...shown].sort()).toEqual(made);
    for (const name of made) {
      const bytes = statSync(join(downloads, name)).size;
      const size = bytes < 1e6 ? `${String(Math.max(1, Math.round(bytes / 1000)))} KB` : null;
      if (size) await expect(page.locator("#dlBox .frow", { hasText: name }).locator(".d").first()).toHaveText(size);
    }
    const byExt = (ext: string) => join(downloads, made.find((n) => n.endsWith(ext))!);
    await page.click("[data-act=details]");
    const detail = (label: string) => page.locator("#details .pair", { hasText: label }).locator("code");
    await expect(detail("Transcript SHA-256")).toHaveText(sha256(byExt(".txt")));
    await expect(detail("PDF SHA-256")).toHaveText(sha256(byExt(".pdf")));
    await expect(page.locator("#openLine")).toContainText(`pick ${made.find((n) => n.endsWith(".txt"))!}.`);

    // Save the files…: the harness's folder picker answers with a folder of the test's own.
    const saved = join(bridge.dir, "Saved copies");
    mkdirSync(saved);
    bridge.control({ control: "picker", folder: saved });
    await page.click("[data-act=save]");
    await expect(page.locator("#savedWhere")).toHaveText("In the folder Saved copies on this computer", { timeout: 10_000 });
    await expect(page.locator("#savedPath")).toHaveText(saved);
    expect(readdirSync(saved).sort()).toEqual(made);
    for (const name of made) expect(sha256(join(saved, name)), name).toBe(sha256(join(downloads, name)));
  } finally {
    await bridge.stop();
  }
});
