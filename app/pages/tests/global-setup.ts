// Starts the page server once for the whole run; the tests find it in TARNIK_PAGES_URL.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export default async function globalSetup() {
  const path = process.env.TARNIK_PAGE_SERVER;
  if (!path) throw new Error("TARNIK_PAGE_SERVER must name the page-server program");
  const server = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: server.stdout! });
    lines.once("line", (line) => resolve(line.trim()));
    server.once("error", reject);
    server.once("exit", (code) => reject(new Error(`page-server ended with ${String(code)}`)));
  });
  process.env.TARNIK_PAGES_URL = url;
  return async () => {
    server.stdin!.end();  // the server ends with its input
    if (server.exitCode === null) await new Promise((resolve) => server.once("exit", resolve));
  };
}
