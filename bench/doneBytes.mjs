// Bytes a Done costs the front end in the browser: a sample deployment with N history rows,
// headless Chromium signed in as ann, then the transfer (request and answer, headers and
// bodies) of everything the page sends from one press of Done until the network is quiet.
//   node bench/doneBytes.mjs [ROWS]         default 20000; uses tests/browser's packages
//   TALLY_BINARY, TALLY_FRONTEND_DIR, CHROMIUM_PATH as for the browser test
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "tests", "browser", "package.json"));
const { chromium } = require("playwright-core");
const rows = Number(process.argv[2] || 20000);
const binary = process.env.TALLY_BINARY || path.join(root, "build", "tally");
const frontend = path.resolve(process.env.TALLY_FRONTEND_DIR || path.join(root, "frontend"));
const browserPath = process.env.CHROMIUM_PATH ||
  execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tally-done-bytes-"));
fs.cpSync(frontend, path.join(dir, "frontend"), { recursive: true });
fs.mkdirSync(path.join(dir, "database"));
const sql = "PRAGMA journal_mode=WAL;\n" +
  fs.readFileSync(path.join(root, "database", "schema.sql"), "utf8") +
  fs.readFileSync(path.join(root, "database", "sample.sql"), "utf8") +
  `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows - 1})
     INSERT INTO history SELECT 1 + i % 2, 1 + i % 4,
       strftime('%Y-%m-%d %H:%M', 'now', '-60 days', '+' || (i * 4) || ' minutes'), 1 FROM n;\n`;
execFileSync("sqlite3", [path.join(dir, "database", "data.db")], { input: sql });

const port = await new Promise((resolve) => {
  const probe = net.createServer().listen(0, "127.0.0.1", () => {
    const { port: free } = probe.address();
    probe.close(() => resolve(free));
  });
});
const service = spawn(binary, ["-port", "127.0.0.1:" + port], {
  cwd: dir, env: { ...process.env, TALLY_MODE: "release" }, stdio: "ignore",
});
const browser = await chromium.launch({ executablePath: browserPath, headless: true,
                                        args: ["--headless", "--no-sandbox"] });
try {
  const page = await browser.newPage();
  for (let tries = 0; ; tries++) {
    try {
      await page.goto("http://127.0.0.1:" + port + "/");
      break;
    } catch (failure) {
      if (tries > 100) throw failure;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  await page.fill("#sign-in-name", "ann");
  await page.fill("#sign-in-password", "ann-pass");
  await page.click("#sign-in-submit");
  await page.locator("#history-table tr, #history-body tr").first().waitFor({ timeout: 60000 });
  await page.waitForLoadState("networkidle");
  const seen = [];
  page.on("requestfinished", (request) => seen.push(request));
  await page.locator(".task-list li, #task-list li").first().locator("button.done").click();
  await page.waitForTimeout(4500);  // the Undo window, where there is one
  await page.waitForLoadState("networkidle");
  let total = 0;
  for (const request of seen) {
    const sizes = await request.sizes();
    const bytes = sizes.requestHeadersSize + sizes.requestBodySize + sizes.responseHeadersSize +
      sizes.responseBodySize;
    total += bytes;
    console.log(request.method() + " " + new URL(request.url()).pathname + " " + bytes + " B");
  }
  console.log(rows + " history rows: " + total + " B for one Done (" + seen.length +
              " requests)");
} finally {
  await browser.close();
  service.kill("SIGKILL");
  fs.rmSync(dir, { recursive: true, force: true });
}
