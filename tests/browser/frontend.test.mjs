// The shipped front end as a person uses it: headless Chromium against build/tally serving a
// fresh copy of the sample deployment. Ends with "N passed, M failed"; exits 1 on a failure.
//   TALLY_BINARY     the service (default build/tally)
//   TALLY_BUILD_DIR  where browser/frontend.png goes (default build)
//   CHROMIUM_PATH    the browser (default: chromium on PATH)
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const binary = process.env.TALLY_BINARY || path.join(root, "build", "tally");
const buildDir = path.resolve(process.env.TALLY_BUILD_DIR || path.join(root, "build"));
const markup = "<img src=x onerror=alert(1)>";
// Half an hour off UTC, so that a UTC time or a lost minute offset shows.
const timeZone = "Asia/Kolkata";

// The wall-clock time in the browser's zone, to the minute, as "2026-12-20 18:30".
function localMinute(date) {
  return new Intl.DateTimeFormat("sv-SE", {
    timeZone, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit",
    minute: "2-digit", hourCycle: "h23",
  }).format(date);
}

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The sample deployment in a temporary directory, served by the binary in the test run mode.
async function startService() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tally-browser-"));
  fs.cpSync(path.join(root, "frontend"), path.join(dir, "frontend"), { recursive: true });
  fs.mkdirSync(path.join(dir, "database"));
  const sql = "PRAGMA journal_mode=WAL;\n" +
    fs.readFileSync(path.join(root, "database", "schema.sql"), "utf8") +
    fs.readFileSync(path.join(root, "database", "sample.sql"), "utf8");
  execFileSync("sqlite3", [path.join(dir, "database", "data.db")],
               { input: sql, stdio: ["pipe", "ignore", "inherit"] });

  const port = await freePort();
  const log = fs.openSync(path.join(dir, "service.log"), "w");
  const child = spawn(binary, ["-port", "127.0.0.1:" + port], {
    cwd: dir,
    env: { ...process.env, TALLY_MODE: "test" },
    stdio: ["ignore", log, log],
  });
  let exited = null;
  child.on("exit", (code, signal) => { exited = signal || code; });
  const service = {
    dir,
    url: "http://127.0.0.1:" + port,
    log: () => fs.readFileSync(path.join(dir, "service.log"), "utf8"),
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

// A tiny runner: cases run in order and share one page, as one visit does.
const results = { passed: 0, failed: 0 };
const indent = (failure) => String(failure.stack || failure).replace(/^/gm, "     ");

async function check(name, body) {
  try {
    await body();
    results.passed++;
    console.log("ok   " + name);
  } catch (failure) {
    results.failed++;
    console.log("FAIL " + name + "\n" + indent(failure));
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(what + ": expected " + e + ", got " + a);
}

async function postJson(service, route, body) {
  const response = await fetch(service.url + route, { method: "POST", body: JSON.stringify(body) });
  expectEqual(response.status, 200, "POST " + route);
  return response.json();
}

async function run(service, browser) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    timezoneId: timeZone,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const dialogs = [];
  const pageErrors = [];
  const badFiles = [];
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("response", (response) => {
    if (response.url().includes("/frontend/") && response.status() >= 400) {
      badFiles.push(response.status() + " " + response.url());
    }
  });

  const text = (selector) => page.locator(selector).innerText();
  const rows = (selector) => page.locator(selector).evaluateAll(
    (nodes) => nodes.map((node) => Array.from(node.children, (cell) => cell.textContent.trim())));
  const leaderboard = () => rows("#leader-list li");
  const history = () => rows("#history-body tr");
  const storedAccount = () => page.evaluate(() => sessionStorage.getItem("tally.account"));

  async function signIn(name, password) {
    await page.fill("#sign-in-name", name);
    await page.fill("#sign-in-password", password);
    await page.click("#sign-in-submit");
  }

  // Ben has done more than ann so far, while the service lists ann first.
  await postJson(service, "/completeTask",
                 { uid: 2, tid: 3, time: "2026-12-19 08:00", pointsGained: 3 });

  await check("the start page loads its script, style sheet and icon", async () => {
    await page.goto(service.url + "/");
    await page.waitForLoadState("networkidle");
    expectEqual(await page.title(), "tally", "title");
    await page.locator("#sign-in-form").waitFor();
    expectEqual(badFiles, [], "failed front-end files");
    expectEqual(pageErrors, [], "script errors");
  });

  await check("a wrong password is refused with a message and signs nobody in", async () => {
    await signIn("ann", "not-ann-pass");
    await page.locator("#sign-in-error").waitFor();
    expect(/wrong name or password/i.test(await text("#sign-in-error")), "no refusal message");
    expect(await page.locator("#board").isHidden(), "the board shows without a sign-in");
    expectEqual(await storedAccount(), null, "stored account");
  });

  await check("ann signs in: her total, the catalogue, no form for adding", async () => {
    await signIn("ann", "ann-pass");
    await page.locator("#board").waitFor();
    expectEqual(await text("#account-name"), "ann", "account name");
    expectEqual(await text("#account-points"), "0", "total");
    await page.locator("#task-list li").nth(3).waitFor();
    expectEqual(await page.locator(".task-name").allTextContents(),
                ["Run 5 km", "Read a chapter", "Cook dinner", "Tidy the desk"], "catalogue");
    expect(/5 pts/.test(await page.locator("#task-list li").first().innerText()), "points missing");
    expect(await page.locator("#add-task").isHidden(), "a user is offered the form for adding");
    const stored = JSON.parse(await storedAccount());
    expectEqual([stored.uid, stored.name, stored.role], [1, "ann", "user"], "stored account");
  });

  await check("the leaderboard ranks by points, not in the service's order", async () => {
    await page.locator("#leader-list li").nth(1).waitFor();
    expectEqual(await leaderboard(), [["1", "ben", "3 pts"], ["2", "ann", "0 pts"]], "leaderboard");
    expectEqual(await history(), [["ben", "Cook dinner", "2026-12-19 08:00", "3"]], "history");
  });

  await check("done posts a completion; total, history and leaderboard follow", async () => {
    const posted = page.waitForRequest((request) => request.url().endsWith("/completeTask"));
    const before = localMinute(new Date());
    await page.locator("#task-list li", { hasText: "Run 5 km" }).locator("button.done").click();
    const body = JSON.parse((await posted).postData());
    const after = localMinute(new Date());
    expectEqual([body.uid, body.tid, body.pointsGained], [1, 1, 5], "completion");
    expect(body.time === before || body.time === after,
           "time " + body.time + " is not the local time " + before);
    await page.locator("#account-points", { hasText: "5" }).waitFor();
    await page.locator("#history-body tr").nth(1).waitFor();
    expectEqual((await history())[0], ["ann", "Run 5 km", body.time, "5"], "newest history row");
    await page.locator("#leader-list li.me .rank", { hasText: "1" }).waitFor();
    expectEqual(await leaderboard(), [["1", "ann", "5 pts"], ["2", "ben", "3 pts"]], "leaderboard");
  });

  await check("a reload keeps ann signed in; signing out forgets her", async () => {
    await page.reload();
    await page.locator("#board").waitFor();
    expectEqual(await text("#account-points"), "5", "total after reload");
    await page.click("#sign-out");
    await page.locator("#sign-in-form").waitFor();
    expect(await page.locator("#board").isHidden(), "the board stays after signing out");
    expectEqual(await storedAccount(), null, "stored account");
    await page.reload();
    await page.locator("#sign-in-form").waitFor();
    expect(await page.locator("#account").isHidden(), "signed in again after a reload");
  });

  await check("an activity named with markup shows as text and runs nothing", async () => {
    await signIn("cora", "cora-pass");
    await page.locator("#add-task").waitFor();
    await page.fill("#add-name", markup);
    await page.fill("#add-points", "4");
    await page.click("#add-submit");
    const item = page.locator("#task-list li", { hasText: markup });
    await item.waitFor();
    expect((await item.innerText()).includes("4 pts"), "points of the new activity");
    await item.locator("button.done").click();
    await page.locator("#history-body tr", { hasText: markup }).waitFor();
    expectEqual((await history())[0].slice(0, 2), ["cora", markup], "history row");
    expectEqual(await page.locator("#board img").count(), 0, "img elements on the board");
    expectEqual(dialogs, [], "dialogs");
    expectEqual(pageErrors, [], "script errors");
  });

  await check("errors of the service show as messages", async () => {
    const notice = page.locator("#notice.error");
    const fail = (route, answer) => page.route(service.url + route, answer);

    await fail("/completeTask", (route) => route.fulfill({ status: 304 }));
    await page.locator("#task-list li").first().locator("button.done").click();
    await notice.waitFor();
    expect(/304/.test(await notice.innerText()), "no message for a 304");
    expectEqual(await text("#account-points"), "4", "total after a refused completion");
    await page.click("#notice-close");

    await fail("/addTask", (route) => route.abort("connectionrefused"));
    await page.fill("#add-name", "Stretch");
    await page.click("#add-submit");
    await notice.waitFor();
    expect(/cannot be reached/.test(await notice.innerText()), "no message for a network failure");
    await page.click("#notice-close");

    await fail("/getHistory", (route) => route.fulfill({ status: 500, body: "" }));
    await fail("/getUserPoints", (route) => route.fulfill({ status: 404, body: "null" }));
    await page.click("#refresh");
    await page.locator("#history-error", { hasText: "500" }).waitFor();
    await page.locator("#leader-error", { hasText: "404" }).waitFor();
    expectEqual(await page.locator("#history-body tr").count(), 0, "history rows kept");
    await page.unrouteAll();

    await page.click("#refresh");
    await page.locator("#history-error").waitFor({ state: "hidden" });
    expectEqual(await page.locator("#history-body tr").count(), 3, "history after recovery");
  });

  await check("the page fits a phone-sized window", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    expectEqual(overflow, 0, "horizontal overflow in px");
    const shots = path.join(buildDir, "browser");
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "frontend-phone.png"), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: path.join(shots, "frontend.png"), fullPage: true });
  });

  await context.close();
}

async function main() {
  let service = null;
  let browser = null;
  try {
    // Imported here, so that a broken install still ends with the summary line.
    const { chromium } = await import("playwright-core");
    service = await startService();
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
    await run(service, browser);
  } catch (failure) {
    results.failed++;
    console.log("FAIL setup\n" + indent(failure));
    if (service) console.log(service.log());
  } finally {
    if (browser) await browser.close();
    if (service) service.stop();
  }
  console.log(results.passed + " passed, " + results.failed + " failed");
  process.exitCode = results.failed === 0 ? 0 : 1;
}

await main();
