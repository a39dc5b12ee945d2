// The engine over the real program: the page's calls and channels through the command harness, with
// the simulated phone behind it.
import { join } from "node:path";
import { expect, test } from "@playwright/test";
import { Bridge } from "./bridge";
import { pageStarted, pageUrl } from "./support";

test("calls, rejections and channel references pass between the page and the program", async ({ page }) => {
  const bridge = new Bridge();
  try {
    await bridge.start();
    await bridge.attach(page);
    await page.goto(pageUrl());
    await pageStarted(page);
    const result = await page.evaluate(async () => {
      const { engine, inWindow } = await import("./engine.js");
      const w = window as any;
      const settle = (p: Promise<unknown>) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      const refused = await settle(w.__tarnikIpc.invoke("Quit", {}));
      const leftovers = await settle(engine.recoverLeftovers());
      const link = await settle(engine.openLink("no such link"));
      engine.onDevice(() => {});
      return { inWindow, refused, leftovers, link, platform: engine.platform() };
    });
    expect(result.inWindow).toBe(true);
    expect(result.platform).toBe("linux");
    expect(result.refused).toEqual({ error: "the command `Quit` is not allowed for this window" });
    // Each answer is the command's JSON or one plain sentence, never an Error object.
    for (const answer of [result.leftovers, result.link]) {
      if ("error" in answer) expect(typeof answer.error).toBe("string");
    }
    expect(result.link).toEqual({ error: expect.any(String) });
    // The device watch's channel went over as the shell's channel reference.
    const watch = bridge.calls.find((c) => c.cmd === "watch_device");
    expect(watch?.args).toEqual({ onChange: expect.stringMatching(/^tarnik-channel:\d+$/) });
  } finally {
    await bridge.stop();
  }
});

test("a real reading: stopped, then read again, a wrong then the right backup password", async ({ page }) => {
  test.setTimeout(90_000);
  const bridge = new Bridge();
  try {
    await bridge.start(true);
    const built = await bridge.call("device_status", {}).then(() => true, (e) => e !== "this command is not available in this build");
    test.skip(!built, "the program's commands are not in this build yet");
    await bridge.attach(page);
    await page.goto(pageUrl());
    await pageStarted(page);
    const next = () => page.click("#nextBtn");
    const step = (s: string) => expect(page.locator("#content")).toHaveAttribute("data-step", s, { timeout: 20_000 });
    await next();
    await next();
    await step("connect");
    await expect(page.locator("#cwBox")).toContainText("already trusted this computer", { timeout: 20_000 });
    await next();
    await step("before");
    await expect(page.locator("#timeRange")).toBeVisible({ timeout: 20_000 });
    await next();
    await step("reading");
    // The first backup sends everything and then waits: Stop deletes what was read.
    await expect(page.locator("#footer [data-act=stop-ask]")).toBeVisible({ timeout: 20_000 });
    await page.click("[data-act=stop-ask]");
    await page.click("[data-act=stop-yes]");
    await step("before");
    await expect(page.locator("#notice")).toHaveText("Stopped. What had been read so far has been deleted. Your iPhone isn't affected.");
    // The second one finishes; the phone had not said its backups have a password.
    await next();
    await step("password");
    await expect(page.locator("#pwNeeded")).toBeVisible();
    await page.fill("#pwin", "not the password");
    await next();
    await step("password");
    await expect(page.locator("#pwWrong")).toContainText("That password didn't open the backup.", { timeout: 20_000 });
    await expect(page.locator("#pwin")).toHaveValue("");
    await page.fill("#pwin", "swordfish");
    await next();
    await expect(page.locator("#doneBox")).toBeVisible({ timeout: 30_000 });
    // The simulated phone reads in well under a minute, often under a second: a time that is known.
    await expect(page.locator("#keepCard")).toContainText(
      "Keep this copy for next time?Reading this iPhone took about 5 minutes. If this computer is safe for you");
    const commands = bridge.calls.map((c) => c.cmd);
    expect(commands.filter((c) => c === "start_reading").length).toBe(2);
    expect(commands.filter((c) => c === "check_password").length).toBe(2);
    expect(commands).toContain("stop_reading");
  } finally {
    await bridge.stop();
  }
});

test("a trust made by the run that kept the copy: in a later run Connect, the Done note and Clean up all say clean-up can undo it", async ({ page }) => {
  test.setTimeout(120_000);
  const bridge = new Bridge();
  try {
    // A phone that does not trust this computer yet, with two backups of the demo's messages.
    await bridge.start(["--messages-sql", join(__dirname, "..", "..", "..", "tools", "phone-sim", "demo.sql")]);
    await bridge.attach(page);
    const next = () => page.click("#nextBtn");
    const step = (s: string) => expect(page.locator("#content")).toHaveAttribute("data-step", s, { timeout: 20_000 });
    const UNDO = "so clean-up can undo the trust.";
    /** From Connect through a reading of the phone, contact names off, to its Done note. */
    const read = async (connect: string) => {
      await step("connect");
      await expect(page.locator("#cwBox")).toContainText(connect, { timeout: 30_000 });
      await next();
      await page.locator("#spaceCard").waitFor({ timeout: 30_000 });
      await page.click("[data-act=opt][data-key=contacts]");
      await next();
      await expect(page.locator("#doneBox")).toContainText(UNDO, { timeout: 30_000 });
    };
    await page.goto(pageUrl());
    await pageStarted(page);
    await next();
    await next();
    await read("Your iPhone now trusts this computer. Clean-up at the end can undo that.");
    await page.click("[data-act=keep-open]");
    await page.fill("#kp1", "a good password");
    await page.fill("#kp2", "a good password");
    await page.click("#kpKeep");
    await expect(page.locator("#keptNote")).toBeVisible({ timeout: 20_000 });

    // The next run: the phone trusted this computer when it started.
    await bridge.restartHarness();
    await page.goto(pageUrl());
    await pageStarted(page);
    await page.click("[data-act=kept-open]");
    await page.fill("#kpw", "a good password");
    await page.press("#kpw", "Enter");
    await step("conv");
    await page.click("#keptSame [data-act=read-again]", { timeout: 30_000 });
    await read("This iPhone already trusted this computer when Tarnik Import started, so it didn't ask again. Clean-up at the end can undo that.");
    await page.click("[data-act=to-clean]");
    await expect(page.locator("[data-act=clean-opt][data-k=trust]")).toBeChecked({ timeout: 20_000 });
  } finally {
    await bridge.stop();
  }
});
