// What the browser suites share: the settings from the command line, the service in a
// temporary deployment, a tiny runner and the browser's launch.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
const binary = process.env.TALLY_BINARY || path.join(root, "build", "tally");
const frontendDir = path.resolve(process.env.TALLY_FRONTEND_DIR || path.join(root, "frontend"));
// VARIABLE=VALUE arguments, for tally's environment.
export const serviceEnv = Object.fromEntries(process.argv.slice(2).map((setting) => {
  const equals = setting.indexOf("=");
  if (equals <= 0) throw new Error("not VARIABLE=VALUE: " + setting);
  return [setting.slice(0, equals), setting.slice(equals + 1)];
}));
export const signedSessions = Boolean(serviceEnv.TALLY_SESSION_KEY);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", "command -v " + name], { encoding: "utf8" }).trim();
    } catch {
      // not on PATH under this name
    }
  }
  throw new Error("chromium is not on PATH");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

// The sample deployment plus `extraSql` in a temporary directory, served in the test run mode;
// `settings` go into the service's environment after those of the command line.
export async function startService(extraSql = "", settings = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tally-browser-"));
  fs.cpSync(frontendDir, path.join(dir, "frontend"), { recursive: true });
  fs.mkdirSync(path.join(dir, "database"));
  const db = path.join(dir, "database", "data.db");
  const sql = "PRAGMA journal_mode=WAL;\n" +
    fs.readFileSync(path.join(root, "database", "schema.sql"), "utf8") +
    fs.readFileSync(path.join(root, "database", "sample.sql"), "utf8") + extraSql;
  execFileSync("sqlite3", [db], { input: sql, stdio: ["pipe", "ignore", "inherit"] });

  const port = await freePort();
  const log = fs.openSync(path.join(dir, "service.log"), "w");
  const child = spawn(binary, ["-port", "127.0.0.1:" + port], {
    cwd: dir,
    env: { ...process.env, ...serviceEnv, ...settings, TALLY_MODE: "test" },
    stdio: ["ignore", log, log],
  });
  let exited = null;
  child.on("exit", (code, signal) => { exited = signal || code; });
  const service = {
    url: "http://127.0.0.1:" + port,
    log: () => fs.readFileSync(path.join(dir, "service.log"), "utf8"),
    count: (query) => Number(execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim()),
    stop() {
      if (exited === null) child.kill("SIGKILL");
      fs.closeSync(log);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  for (let tries = 0; tries < 200; tries++) {
    if (exited !== null) {
      const output = service.log();
      service.stop();
      throw new Error("tally exited (" + exited + ") before listening:\n" + output);
    }
    if (await canConnect(port)) return service;
    await sleep(50);
  }
  service.stop();
  throw new Error("tally did not listen on port " + port);
}

// A tiny runner: cases run in order and may share one page, as one visit does.
const results = { passed: 0, failed: 0 };
const indent = (failure) => String(failure.stack || failure).replace(/^/gm, "     ");

export async function check(name, body) {
  try {
    await body();
    results.passed++;
    console.log("ok   " + name);
  } catch (failure) {
    results.failed++;
    console.log("FAIL " + name + "\n" + indent(failure));
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(what + ": expected " + e + ", got " + a);
}

// Runs `visits` in one headless Chromium, then prints the summary line and sets the exit
// status. A failure outside the cases (the browser's launch, say) counts as one.
export async function runVisits(visits) {
  let browser = null;
  try {
    // Imported here, so that a broken install still ends with the summary line.
    const { chromium } = await import("playwright-core");
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
    for (const visit of visits) await visit(browser);
  } catch (failure) {
    results.failed++;
    console.log("FAIL setup\n" + indent(failure));
  } finally {
    if (browser) await browser.close();
  }
  console.log(results.passed + " passed, " + results.failed + " failed");
  process.exitCode = results.failed === 0 ? 0 : 1;
}
