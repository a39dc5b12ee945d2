// The engine over the real program: the page's calls and channels through the command harness, with
// the simulated phone behind it.
import { expect, test } from "@playwright/test";
import { Bridge } from "./bridge";
import { pageUrl } from "./support";

test("calls, rejections and channel ends pass between the page and the program", async ({ page }) => {
  const bridge = new Bridge();
  try {
    await bridge.start();
    await bridge.attach(page);
    await page.goto(pageUrl());
    await page.waitForFunction(() => document.documentElement.hasAttribute("data-ready"));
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
    expect(result.platform).toBe("mac");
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
