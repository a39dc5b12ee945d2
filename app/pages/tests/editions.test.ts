// The three editions where their wording differs, one road each on the preview engine: the version
// line, the feedback details, Connect, the backup-password help, Dates and options with a failed
// write, Ready and Clean up.
import { expect, test, type Page } from "@playwright/test";
import { content, mock, next, openAt, run } from "./support";

test.use({ timezoneId: "Europe/London" });

type Edition = {
  scenario: string;
  version: string;
  details: string;
  devicesApp: boolean;
  accessory: boolean;
  found: boolean;
  talking: string;
  keychain: boolean;
  writeFailedMac: boolean;
  downloadsNote: boolean;
  phone: string;
  cleanAdvice: string;
  installer: string | null;
};

const EDITIONS: Edition[] = [
  {
    scenario: "",
    version: "macOS v1.0.7",
    details: "Tarnik Import Mac v1.0.7\nmacOS",
    devicesApp: false,
    accessory: true,
    found: false,
    talking: "often because your Mac is also syncing it",
    keychain: true,
    writeFailedMac: true,
    downloadsNote: true,
    phone: "To use your phone instead, save the file and AirDrop it.",
    cleanAdvice: "If others use this computer: after clean-up, drag Tarnik Import from Applications to the Bin and empty it. " +
      "Some folders and files named com.tarnik.import may stay in the Library folder. None of them holds your messages.",
    installer: "Tarnik Import 1.0.7.dmg",
  },
  {
    scenario: "windows",
    version: "Windows v1.0.7",
    details: "Tarnik Import Windows v1.0.7\nWindows",
    devicesApp: true,
    accessory: false,
    found: true,
    talking: "often because this computer is also syncing it",
    keychain: false,
    writeFailedMac: false,
    downloadsNote: false,
    phone: "To use your phone instead, save the file somewhere your phone can open it.",
    cleanAdvice: "If others use this computer: after clean-up, uninstall Tarnik Import from Settings, Apps. " +
      "A folder named com.tarnik.import may stay in the AppData folder. It holds none of your messages, and you can delete it. " +
      "If you installed Apple Devices only for this, you can uninstall that too.",
    installer: "Tarnik Import Setup 1.0.7.exe",
  },
  {
    scenario: "linux",
    version: "Linux v1.0.7",
    details: "Tarnik Import Linux v1.0.7\nLinux",
    devicesApp: false,
    accessory: false,
    found: false,
    talking: "often because this computer is also syncing it",
    keychain: false,
    writeFailedMac: false,
    downloadsNote: false,
    phone: "To use your phone instead, save the file somewhere your phone can open it.",
    cleanAdvice: "If others use this computer: after clean-up, remove Tarnik Import the way you installed it. " +
      "A folder named com.tarnik.import may stay in the .local/share folder of your home folder. It holds none of your messages, and you can delete it.",
    installer: null,
  },
];

const count = (page: Page, selector: string) => page.locator(selector).count();
const has = async (page: Page, text: string) => ((await content(page).textContent()) ?? "").includes(text);

for (const e of EDITIONS) {
  test(`the ${e.scenario || "mac"} edition's wording from Welcome to Clean up`, async ({ page }) => {
    test.setTimeout(60_000);
    await openAt(page, `scenario=${["password", e.scenario].filter(Boolean).join(",")}`, "2026-11-18T12:00:00Z");
    await expect(page.locator("#version")).toHaveText(e.version);
    expect(await has(page, "Apple's free Apple Devices app"), "the Apple Devices app needed").toBe(e.devicesApp);
    await page.click("#fbTile");
    await expect(page.locator("#fbDetails")).toHaveText(`${e.details}\nStep 1 of 9: Welcome`);
    await page.click("#panelClose");

    // Connect: waiting for the phone, then connected, then not answering for a while.
    await next(page);
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "connect");
    expect(await count(page, "#accessoryStep"), "the accessory question").toBe(e.accessory ? 1 : 0);
    expect(await has(page, "Tarnik Import needs it to talk to the iPhone on Windows."), "Found").toBe(e.found);
    await run(page, 3800);
    await mock(page, "notAnswering", 1000);
    await expect(page.locator("#cwBox")).toContainText(e.talking);
    await mock(page, "trust", "connected");
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "before");

    // The backup password's help, then the reading.
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "password");
    await page.click("[data-act=pw-help]");
    await expect(page.locator("#pwHelp")).toContainText("Or remove it on the iPhone:");
    expect(await count(page, "#pwKeychain"), "Keychain Access").toBe(e.keychain ? 1 : 0);
    await page.fill("#pwin", "a password");
    await next(page);
    await run(page, 11000);
    await expect(page.locator("#doneBox")).toBeVisible();

    // Dates and options, a write that fails, then Ready.
    await next(page);
    await expect(page.locator("#convTable")).toBeVisible();
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "opts");
    expect(await count(page, "#downloadsNote"), "the Downloads note").toBe(e.downloadsNote ? 1 : 0);
    await mock(page, "fail", "exportConversation", "the files could not be made");
    await next(page);
    await run(page, 200);
    await expect(page.locator("#writeError")).toContainText("The transcript couldn't be made.");
    expect(await has(page, "System Settings"), "the Downloads permission").toBe(e.writeFailedMac);
    await page.click("[data-act=write-again]");
    await run(page, 1600);
    await expect(content(page)).toHaveAttribute("data-step", "ready");
    await expect(page.locator("#openLine")).toContainText(e.phone);

    // Clean up, the copy to be removed.
    await next(page);
    await expect(content(page)).toHaveAttribute("data-step", "clean");
    await page.click("[data-choice=copy][value=remove]");
    const advice = (await page.locator("#cleanAdvice").textContent()) ?? "";
    expect(advice.slice(0, e.cleanAdvice.length + 1)).toBe(`${e.cleanAdvice} `);
    expect(await has(page, e.installer ?? "The installer you downloaded"), "the installer").toBe(e.installer !== null);
  });
}
