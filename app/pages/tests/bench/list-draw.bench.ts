// Benchmark, not a test: the page on the real program (command harness and simulated phone) with a
// 5,000-conversation store. Each round types a search, and measures in the page from the listing's
// answer arriving to the table drawn (laid out), beside the answer's own time, measured by the
// bridge from the call's line written to its answer's line read. Rounds alternate between the whole
// list and a search that keeps few rows, so every answer draws a table unlike the last.
// Run by bench/run-pages-list-bench; prints one line per kind of round.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "@playwright/test";
import { Bridge, readWithoutContacts } from "../bridge";

// 5,000 chats (4,500 with one person over 3,500 handles, 500 groups of three) and 50,000 messages.
const STORE = `
  BEGIN;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3500)
    INSERT INTO handle (ROWID, id, service) SELECT i, printf('+4477009%05d', i), 'iMessage' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
    INSERT INTO chat (ROWID, guid, chat_identifier, service_name, style, display_name)
    SELECT i, printf('chat-%d', i), printf('+4477009%05d', (i - 1) % 3500 + 1),
           CASE WHEN i % 3 = 0 THEN 'SMS' ELSE 'iMessage' END,
           CASE WHEN i > 4500 THEN 43 ELSE 45 END, CASE WHEN i > 4500 THEN printf('Group %d', i) END FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500)
    INSERT INTO chat_handle_join SELECT i, (i - 1) % 3500 + 1 FROM n;
  WITH RECURSIVE n(i) AS (SELECT 4501 UNION ALL SELECT i + 1 FROM n WHERE i < 5000), m(k) AS (VALUES (0), (1), (2))
    INSERT INTO chat_handle_join SELECT i, (i * 7 + k * 13) % 3500 + 1 FROM n, m;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
    INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, associated_message_type, item_type)
    SELECT i, printf('m-%d', i), 'hello there', (i - 1) % 3500 + 1, i % 2, 700000000000000000 + i * 1000000000, 0, 0
    FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
    INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT (i - 1) % 5000 + 1, i, 0 FROM n;
  COMMIT;
`;

const ROUNDS = Number(process.env.TARNIK_BENCH_ROUNDS ?? 10);
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

test("list drawn from a listing's answer, 5,000 conversations", async ({ page }) => {
  test.setTimeout(600_000);
  const bridge = new Bridge();
  try {
    const sql = join(bridge.dir, "store.sql");
    writeFileSync(sql, STORE);
    await bridge.start(["--messages-sql", sql]);
    await bridge.attach(page);
    await readWithoutContacts(page, 120_000);
    const next = () => page.click("#nextBtn");
    await next();
    await page.locator("#convTable .r").first().waitFor({ timeout: 60_000 });
    // The moment each listing's answer reaches the page, and the moment its table is laid out.
    await page.evaluate(() => {
      const w = window as any;
      const ipc = w.__tarnikIpc;
      const invoke = ipc.invoke.bind(ipc);
      w.__draws = [];
      ipc.invoke = async (command: string, args: unknown) => {
        const answer = await invoke(command, args);
        if (command === "list_conversations") w.__answerAt = performance.now();
        return answer;
      };
      new MutationObserver(() => {
        const table = document.getElementById("convTable");
        if (!table || w.__answerAt === undefined) return;
        void table.offsetHeight;
        // The list's rows (the grid's count less its headings), and those drawn near the view.
        w.__draws.push({ ms: performance.now() - w.__answerAt, rows: Number(table.getAttribute("aria-rowcount")) - 1,
          drawn: table.querySelectorAll(".r").length });
        w.__answerAt = undefined;
      }).observe(document.getElementById("content")!, { childList: true, subtree: true });
    });
    const whole: number[] = [], few: number[] = [], answerWhole: number[] = [], answerFew: number[] = [];
    let rows = 0, drawn = 0;
    for (let i = 0; i < ROUNDS * 2; i++) {
      const search = i % 2 ? "" : "+44770090001";
      const before = await page.evaluate(() => (window as any).__draws.length);
      const calls = bridge.answerMs.length;
      await page.fill("#search", search);
      await page.waitForFunction((n) => (window as any).__draws.length > n, before, { timeout: 60_000 });
      const draw = await page.evaluate(() => (window as any).__draws.at(-1));
      const answer = bridge.answerMs.slice(calls).find((c) => c.cmd === "list_conversations")!.ms;
      if (search === "") {
        whole.push(draw.ms);
        answerWhole.push(answer);
        rows = draw.rows;
        drawn = draw.drawn;
      } else {
        few.push(draw.ms);
        answerFew.push(answer);
      }
    }
    console.log(`page draw, whole list (${String(rows)} rows, ${String(drawn)} drawn): median ${median(whole).toFixed(1)} ms, ` +
      `best ${Math.min(...whole).toFixed(1)} ms; harness answer: median ${median(answerWhole).toFixed(1)} ms`);
    console.log(`page draw, narrow search: median ${median(few).toFixed(1)} ms; harness answer: median ${median(answerFew).toFixed(1)} ms`);
  } finally {
    await bridge.stop();
  }
});
