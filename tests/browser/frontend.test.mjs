// The shipped front end as a person uses it: headless Chromium against build/tally serving a
// fresh copy of the sample deployment. Ends with "N passed, M failed"; exits 1 on a failure.
//   node frontend.test.mjs [VARIABLE=VALUE...]   settings passed to tally's environment
//   TALLY_BINARY        the service (default build/tally)
//   TALLY_BUILD_DIR     where browser/*.png goes (default build)
//   TALLY_FRONTEND_DIR  the front end to serve (default frontend/)
//   CHROMIUM_PATH       the browser (default: chromium on PATH)
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

import {
  check, expect, expectEqual, root, runVisits, signedSessions, sleep, startService,
} from "./harness.mjs";

const buildDir = path.resolve(process.env.TALLY_BUILD_DIR || path.join(root, "build"));
const shots = path.join(buildDir, "browser");
const axeSource = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const markup = "<img src=x onerror=alert(1)>";
// Half an hour off UTC, so that a UTC time or a lost minute offset shows.
const timeZone = "Asia/Kolkata";
const desktop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };
const narrow = { width: 320, height: 640 };

// The wall-clock time in the browser's zone, to the minute, as "2026-12-20 18:30".
function localMinute(date) {
  return new Intl.DateTimeFormat("sv-SE", {
    timeZone, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit",
    minute: "2-digit", hourCycle: "h23",
  }).format(date);
}

// History entries; "#history-body tr" are those of the front end before the day headings, so
// that each fault's case can be run against it (TALLY_FRONTEND_DIR) and show the fault.
const historyRows = "#history-table tr.entry, #history-body tr";

// The all-time chart, where there is a choice of charts.
async function showRace(page) {
  if (await page.locator("#chart-race").count() > 0) await page.click("#chart-race");
}

const pointsText = (points) => points + (points === 1 || points === -1 ? " pt" : " pts");

// Polls `probe` until it returns `expected`, then checks once more with a message.
async function eventually(probe, expected, what) {
  for (let tries = 0; tries < 50; tries++) {
    if (JSON.stringify(await probe()) === JSON.stringify(expected)) return;
    await sleep(100);
  }
  expectEqual(await probe(), expected, what);
}

async function serverPoints(service, name) {
  const answer = await (await fetch(service.url + "/getUserPoints")).json();
  return answer.userPoints.find((entry) => entry.name === name).points;
}

async function historyLength(service) {
  const answer = await (await fetch(service.url + "/getHistory")).json();
  return (answer.history || []).length;
}

// What a person sees and touches, read off one page.
function visit(page) {
  // A time shown under its day's heading is read whole, from its datetime.
  const rows = (selector) => page.locator(selector).evaluateAll(
    (nodes) => nodes.map((node) => Array.from(node.children, (cell) => {
      const time = cell.querySelector("time");
      return time === null ? cell.textContent.trim() : time.dateTime;
    })));
  return {
    page,
    text: (selector) => page.locator(selector).innerText(),
    leaderboard: () => rows("#leader-list li"),
    history: () => rows(historyRows),
    doneButton: (name) => page.locator(".task-list li", { hasText: name }).locator("button.done"),
    note: (name) => page.locator(".task-list li", { hasText: name }).locator(".task-note"),
    storedAccount: () => page.evaluate(() => sessionStorage.getItem("tally.account")),
    focused: () => page.evaluate(() => {
      const node = document.activeElement;
      return node === document.body || node === null ? "body"
        : node.getAttribute("aria-label") || node.id || node.textContent.trim();
    }),
    // The one message a person would read: every visible alert with text.
    alerts: () => page.getByRole("alert").evaluateAll(
      (nodes) => nodes.map((node) => node.innerText.trim()).filter((text) => text !== "")),
    async signIn(name, password) {
      await page.fill("#sign-in-name", name);
      await page.fill("#sign-in-password", password);
      await page.click("#sign-in-submit");
    },
  };
}

// A browser context in the test's time zone. The Undo window of a Done is cut to 150 ms, so that
// a press is sent at once unless a case asks for the whole window.
async function newContext(browser, viewport) {
  const context = await browser.newContext({ viewport, timezoneId: timeZone });
  await context.addInitScript(() => { window.tallyUndoMs = 150; });
  return context;
}

async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  return page;
}

function watchPage(page) {
  const seen = { dialogs: [], errors: [], badFiles: [] };
  page.on("dialog", (dialog) => { seen.dialogs.push(dialog.message()); dialog.dismiss(); });
  page.on("pageerror", (error) => seen.errors.push(String(error)));
  page.on("response", (response) => {
    if (response.url().includes("/frontend/") && response.status() >= 400) {
      seen.badFiles.push(response.status() + " " + response.url());
    }
  });
  return seen;
}

// Contrast, as WCAG 2 defines it, of colours read from computed styles.

function parseColour(text) {
  let parts = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
  if (parts) return [+parts[1], +parts[2], +parts[3], parts[4] === undefined ? 1 : +parts[4]];
  parts = /^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/.exec(text);
  if (parts) {
    return [+parts[1] * 255, +parts[2] * 255, +parts[3] * 255,
            parts[4] === undefined ? 1 : +parts[4]];
  }
  throw new Error("colour not understood: " + text);
}

function over(top, bottom) {
  const alpha = top[3];
  return [0, 1, 2].map((i) => top[i] * alpha + bottom[i] * (1 - alpha)).concat(1);
}

function luminance(colour) {
  const [r, g, b] = colour.slice(0, 3).map((value) => {
    const v = value / 255;
    return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

// Colours of one element: its text, its own background laid over what is behind it, what is
// behind it, its outline and its border, each composited onto the background it meets.
async function coloursOf(locator) {
  const raw = await locator.evaluate((node) => {
    const behind = [];
    for (let up = node.parentElement; up !== null; up = up.parentElement) {
      behind.push(getComputedStyle(up).backgroundColor);
    }
    behind.push("rgb(255, 255, 255)");
    const style = getComputedStyle(node);
    return { behind, own: style.backgroundColor, text: style.color, outline: style.outlineColor,
             outlineStyle: style.outlineStyle, outlineOffset: parseFloat(style.outlineOffset),
             border: style.borderTopColor };
  });
  let behind = [255, 255, 255, 1];
  for (const layer of raw.behind.reverse()) behind = over(parseColour(layer), behind);
  const background = over(parseColour(raw.own), behind);
  return {
    text: over(parseColour(raw.text), background), background, behind,
    // A ring drawn inside the element meets the element's own background.
    outline: raw.outlineStyle === "none" ? null
      : over(parseColour(raw.outline), raw.outlineOffset < 0 ? background : behind),
    ringBehind: raw.outlineOffset < 0 ? background : behind,
    border: over(parseColour(raw.border), behind),
  };
}

// Adds to `shortfalls` when two colours meet with less than `minimum` contrast.
// Tabs on from `before` and checks the ring of whatever takes the focus against what is behind it.
async function checkFocusRing(page, before, colorScheme, shortfalls) {
  await page.locator(before).focus();
  await page.keyboard.press("Tab");
  const ring = await coloursOf(page.locator(":focus"));
  if (ring.outline === null) shortfalls.push(colorScheme + " focus ring missing");
  else {
    checkContrast(shortfalls, colorScheme + " focus ring on " + before + "'s next", ring.outline,
                  ring.ringBehind, 3);
  }
}

function checkContrast(shortfalls, what, a, b, minimum) {
  const ratio = contrast(a, b);
  if (ratio < minimum) {
    shortfalls.push(what + " " + ratio.toFixed(2) + ":1 (needs " + minimum + ")");
  }
}

// Every state is checked with axe in both schemes, at desktop width and at 320 px, and photographed.
async function audit(page, state) {
  fs.mkdirSync(shots, { recursive: true });
  const size = page.viewportSize();
  const problems = [];
  for (const viewport of [desktop, narrow]) {
    await page.setViewportSize(viewport);
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      if (!(await page.evaluate(() => typeof window.axe === "object"))) {
        await page.addScriptTag({ path: axeSource });
      }
      const violations = await page.evaluate(async () => {
        const found = await window.axe.run(document, { resultTypes: ["violations"] });
        return found.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => v.id + " (" + v.impact + "): " +
               v.nodes.map((n) => n.target.join(" ")).slice(0, 4).join(", "));
      });
      const where = state + " " + viewport.width + " " + colorScheme;
      for (const violation of violations) problems.push(where + ": " + violation);
      await page.screenshot({
        path: path.join(shots, state + "-" + viewport.width + "-" + colorScheme + ".png"),
        fullPage: true,
      });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(size);
  expectEqual(problems, [], "serious or critical accessibility violations");
}

// The sample deployment, where ben has already done something and ann has not.
const sampleSql = `
INSERT INTO history VALUES (2, 3, '2026-12-19 08:00', 3);
UPDATE users SET points = 3 WHERE uid = 2;
`;

async function sampleVisit(browser) {
  const service = await startService(sampleSql);
  const context = await newContext(browser, desktop);
  try {
    const page = await newPage(context);
    const seen = watchPage(page);
    const you = visit(page);
    const { text, leaderboard, history, doneButton, storedAccount, focused, alerts } = you;

    await check("the start page loads its script, style sheet and icon", async () => {
      await page.goto(service.url + "/");
      await page.waitForLoadState("networkidle");
      expectEqual(await page.title(), "tally", "title");
      await page.locator("#sign-in-form").waitFor();
      expectEqual(seen.badFiles, [], "failed front-end files");
      expectEqual(seen.errors, [], "script errors");
      await audit(page, "sign-in");
    });

    await check("fields and focus ring stand out in both colour schemes", async () => {
      const shortfalls = [];
      for (const colorScheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme });
        const field = await coloursOf(page.locator("#sign-in-name"));
        checkContrast(shortfalls, colorScheme + " field border", field.border, field.behind, 3);
        await checkFocusRing(page, "#sign-in-name", colorScheme, shortfalls);
      }
      await page.emulateMedia({ colorScheme: "light" });
      expectEqual(shortfalls, [], "contrast shortfalls");
    });

    await check("a wrong password is refused with a message and signs nobody in", async () => {
      await you.signIn("ann", "not-ann-pass");
      await page.locator("#sign-in-error").waitFor();
      expect(/wrong name or password/i.test(await text("#sign-in-error")), "no refusal message");
      expect(await page.locator("#board").isHidden(), "the board shows without a sign-in");
      expectEqual(await storedAccount(), null, "stored account");
      await audit(page, "sign-in-refused");
    });

    await check("ann signs in: her total, the catalogue, focus on the board", async () => {
      await you.signIn("ann", "ann-pass");
      await page.locator("#board").waitFor();
      expectEqual(await text("#account-name"), "ann", "account name");
      expectEqual(await text("#account-points"), "0", "total");
      await page.locator(".task-list li").nth(3).waitFor();
      expectEqual(await page.locator(".task-name").allTextContents(),
                  ["Run 5 km", "Read a chapter", "Cook dinner", "Tidy the desk"], "catalogue");
      expect(/5 pts/.test(await page.locator(".task-list li").first().innerText()),
             "points missing");
      expect(await page.locator("#add-task").isHidden(), "a user is offered the form for adding");
      const stored = JSON.parse(await storedAccount());
      expectEqual([stored.uid, stored.name, stored.role], [1, "ann", "user"], "stored account");
      expect(await focused() !== "body", "focus fell to the page body after signing in");
      expect(await page.evaluate(() => document.getElementById("board").contains(
        document.activeElement)), "focus is not on the board: " + await focused());
    });

    await check("the leaderboard ranks by points, not in the service's order", async () => {
      await page.locator("#leader-list li").nth(1).waitFor();
      expectEqual(await leaderboard(), [["1", "ben", "3 pts"], ["2", "ann", "0 pts"]],
                  "leaderboard");
      expectEqual(await history(), [["ben", "Cook dinner", "2026-12-19 08:00", "3"]], "history");
      await page.waitForLoadState("networkidle");
      await audit(page, "board");
    });

    await check("a second quick click lands on the activity under the pointer", async () => {
      const next = await doneButton("Read a chapter").boundingBox();
      await doneButton("Run 5 km").click();
      await you.note("Run 5 km").filter({ hasText: "\u2713" }).waitFor();
      const moved = await doneButton("Read a chapter").boundingBox();
      expectEqual(moved.y - next.y, 0, "px the next button moved when the confirmation came");
      await page.mouse.click(next.x + next.width / 2, next.y + next.height / 2);
      await eventually(async () => (await history()).slice(0, 2).map((row) => row[1]),
                       ["Read a chapter", "Run 5 km"], "the two newest completions");
    });

    await check("done posts a completion; total, history and leaderboard follow", async () => {
      await page.waitForLoadState("networkidle");
      await sleep(1000);  // a press of the same Done within a second is the press before
      const rows = await historyLength(service);
      const posted = page.waitForRequest((request) => request.url().endsWith("/completeTask"));
      const before = localMinute(new Date());
      await doneButton("Run 5 km").click();
      const request = await posted;
      const body = JSON.parse(request.postData());
      const after = localMinute(new Date());
      expectEqual([body.uid, body.tid, body.pointsGained], [1, 1, 5], "completion");
      const key = request.headers()["idempotency-key"];
      expect(/^[\x21-\x7e]{1,255}$/.test(key), "Idempotency-Key " + JSON.stringify(key));
      expect(body.time === before || body.time === after,
             "time " + body.time + " is not the local time " + before);
      await eventually(async () => (await history()).length, rows + 1, "history rows");
      expectEqual((await history())[0], ["ann", "Run 5 km", body.time, "5"], "newest history row");
      const total = await serverPoints(service, "ann");
      await eventually(leaderboard, [["1", "ann", pointsText(total)], ["2", "ben", "3 pts"]],
                       "leaderboard");
      expectEqual(await text("#account-points"), String(total), "total");
      expectEqual(await focused(), "Done: Run 5 km", "focus after Done");
      await audit(page, "confirmation");
    });

    await check("hovered and pressed buttons, badges and the focus ring keep AA contrast",
                async () => {
      await page.waitForLoadState("networkidle");
      const shortfalls = [];
      for (const colorScheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme });
        const done = doneButton("Cook dinner");
        await done.hover();
        const hovered = await coloursOf(done);
        checkContrast(shortfalls, colorScheme + " hovered Done", hovered.text, hovered.background,
                      4.5);
        await page.mouse.down();
        const pressed = await coloursOf(done);
        checkContrast(shortfalls, colorScheme + " pressed Done", pressed.text, pressed.background,
                      4.5);
        await page.mouse.move(0, 0);  // and let go elsewhere: no click
        await page.mouse.up();
        const first = await coloursOf(page.locator("#leader-list li").first().locator(".rank"));
        checkContrast(shortfalls, colorScheme + " #1 badge", first.text, first.background, 4.5);
        checkContrast(shortfalls, colorScheme + " #1 badge edge", first.background, first.behind,
                      3);
        await checkFocusRing(page, "#refresh", colorScheme, shortfalls);
        // "Everyone" is the pressed one: its ring once matched its own colour (1.00:1).
        await checkFocusRing(page, "#history-mine", colorScheme, shortfalls);
      }
      await page.emulateMedia({ colorScheme: "light" });
      expectEqual(shortfalls, [], "contrast shortfalls");
      expectEqual(await historyLength(service), 4, "completions (none from pressing and leaving)");
    });

    await check("a change made in another tab: the header agrees with the leaderboard",
                async () => {
      const other = visit(await newPage(context));
      await other.page.goto(service.url + "/");
      await other.signIn("ann", "ann-pass");
      await other.page.locator("#leader-list li").nth(1).waitFor();
      await other.page.waitForLoadState("networkidle");
      const rows = await historyLength(service);
      await doneButton("Tidy the desk").click();
      await eventually(() => historyLength(service), rows + 1, "completions");
      const total = String(await serverPoints(service, "ann"));
      await other.page.click("#refresh");
      await eventually(async () => (await other.leaderboard()).find((row) => row[1] === "ann"),
                       ["1", "ann", total + " pts"], "ann's row in the other tab");
      await other.page.waitForLoadState("networkidle");
      expectEqual(await other.text("#account-points"), total, "the other tab's header total");
      await other.page.close();
    });

    await check("a failed refresh keeps what was shown and says so once, with Retry",
                async () => {
      await page.waitForLoadState("networkidle");
      const counts = async () => [await page.locator(".task-list li").count(),
                                  await page.locator("#leader-list li").count(),
                                  await page.locator(historyRows).count()];
      const shown = await counts();
      await page.route(service.url + "/getHistory", (route) => route.fulfill({ status: 500 }));
      await page.route(service.url + "/getUserPoints",
                       (route) => route.fulfill({ status: 404, body: "null" }));
      await page.click("#refresh");
      await page.getByRole("alert").filter({ hasText: "500" }).first().waitFor();
      await page.waitForLoadState("networkidle");
      const messages = await alerts();
      expectEqual({ rows: await counts(), messages: messages.length },
                  { rows: shown, messages: 1 },
                  "rows of tasks, leaders and history, and messages (" +
                    messages.join(" | ") + ")");
      expect(/500/.test(messages[0]) && /404/.test(messages[0]), "the message: " + messages[0]);
      await audit(page, "refresh-failed");
      await page.unrouteAll();
      await page.getByRole("alert").getByRole("button", { name: "Retry" }).click();
      expect(await focused() !== "body", "focus fell to the page body after Retry");
      await eventually(alerts, [], "messages after Retry");
      expectEqual(await counts(), shown, "rows after Retry");
    });

    await check("slow answers show that they are loading; fast ones do not flash", async () => {
      await page.evaluate(() => {
        window.loadingSeen = 0;
        new MutationObserver(() => {
          const indicator = document.querySelector(".is-loading .loading");
          if (indicator !== null && getComputedStyle(indicator).visibility === "visible") {
            window.loadingSeen++;
          }
        }).observe(document.body, { subtree: true, attributes: true, childList: true });
      });
      await page.click("#refresh");
      await page.waitForLoadState("networkidle");
      await sleep(400);
      expectEqual(await page.evaluate(() => window.loadingSeen), 0,
                  "loading states of a fast refresh");
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route(service.url + "/getHistory", async (route) => {
        await held;
        await route.continue();
      });
      await page.click("#refresh");
      const loading = page.locator("#history-card .loading");
      await loading.waitFor({ state: "visible" });
      expectEqual(await page.locator("#history-card").getAttribute("aria-busy"), "true",
                  "the history card's busy state");
      await audit(page, "loading");
      release();
      await loading.waitFor({ state: "hidden" });
      await page.unrouteAll();
    });

    await check("refused completions and additions show one message each", async () => {
      const fail = (route, answer) => page.route(service.url + route, answer);
      await fail("/completeTask", (route) => route.fulfill({ status: 304 }));
      await doneButton("Run 5 km").click();
      await eventually(async () => (await alerts()).filter((m) => /304/.test(m)).length, 1,
                       "messages for a 304");
      expectEqual(await text("#account-points"), String(await serverPoints(service, "ann")),
                  "total after a refused completion");
      await page.unrouteAll();
      await fail("/completeTask", (route) => route.fulfill({ status: 403 }));
      await doneButton("Read a chapter").click();
      await eventually(async () => (await alerts())
        .filter((m) => /signed in as ann, and that account may not do it \(HTTP 403\)/.test(m))
        .length, 1, "messages for a 403");
      await page.unrouteAll();
      expectEqual(await historyLength(service), 5, "completions");
    });

    await check("a double click or two quick clicks on one Done record it once, on its row",
                async () => {
      // Clicks 60 to 350 ms apart once made two completions: the button was busy only while
      // its request ran.
      for (const [gap, name] of [[0, "Cook dinner"], [60, "Tidy the desk"], [350, "Run 5 km"]]) {
        await page.waitForLoadState("networkidle");
        const rows = await historyLength(service);
        if (gap === 0) {
          await doneButton(name).dblclick();
        } else {
          await doneButton(name).click();
          await sleep(gap);
          await doneButton(name).click();
        }
        await sleep(1000);
        await page.waitForLoadState("networkidle");
        expectEqual(await historyLength(service), rows + 1, "completions of " + name + " after " +
                    "two clicks " + gap + " ms apart");
        const points = name === "Run 5 km" ? 5 : name === "Cook dinner" ? 3 : 1;
        await you.note(name).filter({ hasText: "\u2713 +" + pointsText(points) }).waitFor();
      }
    });

    await check("Undo within the window sends nothing; a page closed in it sends the Done",
                async () => {
      await page.evaluate(() => { window.tallyUndoMs = 2500; });
      const rows = await historyLength(service);
      const posts = [];
      const watch = (request) => {
        if (request.url().endsWith("/completeTask")) posts.push(request.postData());
      };
      page.on("request", watch);
      await sleep(1000);
      await doneButton("Read a chapter").click();
      await you.note("Read a chapter").filter({ hasText: "Recording" }).waitFor();
      await audit(page, "undo");
      await page.getByRole("button", { name: "Undo: Read a chapter" }).click();
      await you.note("Read a chapter").filter({ hasText: "Not recorded" }).waitFor();
      expectEqual(await focused(), "Done: Read a chapter", "focus after Undo");
      await sleep(3000);
      page.off("request", watch);
      expectEqual([posts, await historyLength(service)], [[], rows], "posts and completions");
      await page.evaluate(() => { window.tallyUndoMs = 150; });

      const other = visit(await newPage(context));
      await other.page.goto(service.url + "/");
      await other.signIn("ann", "ann-pass");
      await other.page.locator(".task-list li").nth(3).waitFor();
      await other.page.evaluate(() => { window.tallyUndoMs = 60000; });
      await other.doneButton("Read a chapter").click();
      await other.note("Read a chapter").filter({ hasText: "Recording" }).waitFor();
      await other.page.close({ runBeforeUnload: true });
      await eventually(() => historyLength(service), rows + 1, "completions after closing");
    });

    await check("a lost session or another tab's sign-in names what was not done, and offers it",
                async () => {
      await page.waitForLoadState("networkidle");
      const rows = await historyLength(service);
      const sent = [];
      const watch = (request) => {
        if (request.url().endsWith("/completeTask")) {
          sent.push([request.headers()["idempotency-key"], request.postData()]);
        }
      };
      page.on("request", watch);
      // Once said only "Your session has ended", though the press was lost.
      await page.route(service.url + "/completeTask", (route) => route.fulfill({ status: 401 }),
                       { times: 1 });
      await sleep(1000);
      await doneButton("Cook dinner").click();
      await page.locator("#sign-in-form").waitFor();
      expectEqual(await text("#sign-in-error"), "Your session has ended, so \u201cCook " +
                  "dinner\u201d was not recorded. Please sign in again to do it now.",
                  "the sign-in message");
      await audit(page, "session-ended-lost");
      await you.signIn("ann", "ann-pass");
      const offer = page.getByRole("alert").getByRole("button",
                                                      { name: "Record \u201cCook dinner\u201d" });
      await offer.click();
      await eventually(() => historyLength(service), rows + 1, "completions after the offer");
      await page.waitForLoadState("networkidle");
      expectEqual(await focused(), "activities-title", "focus after the offer");
      page.off("request", watch);
      expectEqual([sent.length, sent[1]], [2, sent[0]], "the offer's key and body");

      // Another tab signs in as ben: this tab says whose it is and why it is refused (once only
      // "not allowed (HTTP 403)").
      const other = visit(await newPage(context));
      await other.page.goto(service.url + "/");
      await other.signIn("ben", "ben-pass");
      await other.page.locator("#board").waitFor();
      await other.page.close();
      await page.route(service.url + "/completeTask", (route) => route.fulfill({ status: 403 }));
      await doneButton("Tidy the desk").click();
      await eventually(async () => (await alerts()).filter((m) =>
        m.includes("this tab is signed in as ann, but ben has signed in since in another tab"))
        .length, 1, "messages naming both accounts");
      await audit(page, "other-tab");
      await page.unrouteAll();
    });

    await check("a reload keeps ann signed in; signing out forgets her", async () => {
      await page.reload();
      await page.locator("#board").waitFor();
      await page.locator("#leader-list li").first().waitFor();
      expectEqual(await text("#account-points"), String(await serverPoints(service, "ann")),
                  "total after reload");
      await page.click("#sign-out");
      await page.locator("#sign-in-form").waitFor();
      expect(await page.locator("#board").isHidden(), "the board stays after signing out");
      expectEqual(await storedAccount(), null, "stored account");
      expectEqual(await focused(), "sign-in-name", "focus after signing out");
      await page.reload();
      await page.locator("#sign-in-form").waitFor();
      expect(await page.locator("#account").isHidden(), "signed in again after a reload");
    });

    await check("a catalogue that fails to load at sign-in: one message, and Retry", async () => {
      await page.route(service.url + "/getTasks", (route) => route.fulfill({ status: 500 }));
      await you.signIn("cora", "cora-pass");
      await page.locator("#add-task").waitFor();
      await eventually(async () => (await alerts()).map((message) => message.split("\n")[0]),
                       ["Could not load the activities: the service failed (HTTP 500)."],
                       "messages");
      expectEqual(await text("#task-empty"), "Not loaded.", "the catalogue's place");
      await page.unrouteAll();
      await page.getByRole("alert").getByRole("button", { name: "Retry" }).click();
      await page.locator(".task-list li").nth(3).waitFor();
      expectEqual(await alerts(), [], "messages after Retry");
      expect(await page.locator("#task-empty").isHidden(), "the placeholder stays");
    });

    await check("an activity named with markup shows as text and runs nothing", async () => {
      await page.fill("#add-name", markup);
      await page.fill("#add-points", "4");
      await page.click("#add-submit");
      const item = page.locator(".task-list li", { hasText: markup });
      await item.waitFor();
      expect((await item.innerText()).includes("4 pts"), "points of the new activity");
      expectEqual(await focused(), "add-name", "focus after adding");
      await item.locator("button.done").click();
      await page.locator(historyRows, { hasText: markup }).waitFor();
      expectEqual((await history())[0].slice(0, 2), ["cora", markup], "history row");
      expectEqual(await page.locator("#board img").count(), 0, "img elements on the board");
      expectEqual(seen.dialogs, [], "dialogs");
      expectEqual(seen.errors, [], "script errors");
      await page.waitForLoadState("networkidle");
      await audit(page, "admin");
    });

    await check("an unreachable service is reported once", async () => {
      await page.route(service.url + "/addTask", (route) => route.abort("connectionrefused"));
      await page.fill("#add-name", "Stretch");
      await page.click("#add-submit");
      await eventually(async () => (await alerts()).filter((m) => /cannot be reached/.test(m))
        .length, 1, "messages for a network failure");
      await page.unrouteAll();
    });

    if (signedSessions) {
      await check("a session the service no longer accepts returns to the sign-in form",
                  async () => {
        const before = await historyLength(service);
        await context.clearCookies();
        await doneButton("Run 5 km").click();
        await page.locator("#sign-in-form").waitFor();
        expect(/session has ended/i.test(await text("#sign-in-error")), "no message");
        expectEqual(await focused(), "sign-in-name", "focus");
        expectEqual(await storedAccount(), null, "stored account");
        expectEqual(await historyLength(service), before, "completions");
        await audit(page, "session-ended");
        await you.signIn("cora", "cora-pass");
        await page.locator(".task-list li").first().waitFor();
        await doneButton("Run 5 km").click();
        await eventually(() => historyLength(service), before + 1, "completions after signing in");
      });
    }
  } finally {
    await context.close();
    service.stop();
  }
}

// A busy deployment: 34 activities, a tie at the top, someone at 0, 3,000 completions.
const crowdSql = `
INSERT INTO users VALUES (4, 'dan', '', 'user', 0);
UPDATE users SET points = 5 WHERE uid IN (1, 2);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
  INSERT INTO activities (name, points) SELECT 'Stretch ' || i, 1 + i % 4 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
  INSERT INTO history SELECT 1 + (i % 3 = 0), 1 + i % 4,
    strftime('%Y-%m-%d %H:%M', '2026-11-01 08:00', '+' || (i * 15) || ' minutes'), 1 FROM n;
`;

async function crowdVisit(browser) {
  const service = await startService(crowdSql);
  const context = await newContext(browser, phone);
  try {
    const page = await newPage(context);
    const you = visit(page);
    await page.goto(service.url + "/");
    await you.signIn("ann", "ann-pass");
    await page.locator(".task-list li").nth(33).waitFor();
    await page.locator(historyRows).first().waitFor();
    await page.waitForLoadState("networkidle");

    await check("ties share a rank and the next rank skips (1, 1, 3)", async () => {
      expectEqual(await you.leaderboard(), [["1", "ann", "5 pts"], ["1", "ben", "5 pts"],
                                            ["3", "dan", "0 pts"]], "leaderboard");
      const badges = await page.locator("#leader-list .rank").evaluateAll(
        (nodes) => nodes.map((node) => getComputedStyle(node).backgroundColor));
      expectEqual(badges[0], badges[1], "the badges of the two leaders");
      expect(badges[2] !== badges[0], "the last place at 0 points shows the leaders' medal");
    });

    await check("nobody at 0 points gets a medal", async () => {
      await page.route(service.url + "/getUserPoints", (route) => route.fulfill({
        status: 200, contentType: "application/json",
        body: JSON.stringify({ userPoints: [{ name: "ann", points: 0 },
                                            { name: "dan", points: 0 }] }),
      }));
      await page.click("#refresh");
      await page.locator("#leader-list li").nth(1).waitFor();
      await eventually(() => page.locator("#leader-list li").count(), 2, "leaders");
      const badges = await page.locator("#leader-list .rank").evaluateAll(
        (nodes) => nodes.map((node) => getComputedStyle(node).backgroundColor));
      const plain = await page.locator("#leader-list .rank").first().evaluate((node) =>
        getComputedStyle(node.parentElement.parentElement.parentElement).backgroundColor);
      expectEqual(await you.leaderboard(), [["1", "ann", "0 pts"], ["1", "dan", "0 pts"]],
                  "leaderboard");
      expectEqual(badges[0], badges[1], "badges of two people at 0");
      expectEqual(badges[0], plain, "a badge at 0 points against its card");
      await page.unrouteAll();
      await page.click("#refresh");
      await eventually(() => page.locator("#leader-list li").count(), 3, "leaders");
    });

    await check("on a phone, a Done's confirmation is on its row and covers no other Done",
                async () => {
      // The lowest Done on the screen is pressed; the other Dones on the screen must still take
      // a tap where they show (a floating confirmation took 4 s of them).
      const last = you.doneButton("Stretch 30");
      await eventually(() => page.locator("[aria-busy]").count(), 0, "cards still loading");
      await last.evaluate((node) => window.scrollBy(0, node.getBoundingClientRect().bottom -
                                                    window.innerHeight + 4));
      const spot = await last.boundingBox();  // tapped where it is, without scrolling it first
      await page.mouse.click(spot.x + spot.width / 2, spot.y + spot.height / 2);
      await page.getByRole("status").filter({ hasText: "Done: Stretch 30 (+3 pts)" }).waitFor();
      const covered = await page.locator("button.done").evaluateAll((nodes) => nodes.filter(
        (node) => {
          const edge = node.getBoundingClientRect();
          const bar = document.querySelector("header").getBoundingClientRect().bottom;
          if (edge.top < bar || edge.bottom > window.innerHeight) return false;
          const hit = document.elementFromPoint(edge.left + edge.width / 2,
                                                edge.top + edge.height / 2);
          return !node.contains(hit);
        }).map((node) => node.getAttribute("aria-label")));
      expectEqual(covered, [], "Done buttons on the screen that a tap cannot reach");
      const note = you.note("Stretch 30").filter({ hasText: "\u2713 +3 pts" });
      await note.waitFor();
      const box = await note.boundingBox();
      expect(box.y >= 0 && box.y + box.height / 2 <= phone.height,
             "the confirmation is at " + Math.round(box.y) + " px, outside the screen");
      expectEqual(await you.focused(), "Done: Stretch 30", "focus after Done");
      await audit(page, "long-list");
    });

    await check("tabbing back up a long list never hides focus under the bar", async () => {
      await you.doneButton("Stretch 30").focus();
      const hidden = [];
      for (let step = 0; step < 12; step++) {
        await page.keyboard.press("Shift+Tab");
        const [bar, target] = await page.evaluate(() => [
          document.querySelector("header").getBoundingClientRect().bottom,
          document.activeElement.getBoundingClientRect().top,
        ]);
        if (target < bar) hidden.push((await you.focused()) + " at " + Math.round(target));
      }
      expectEqual(hidden, [], "focused elements under the sticky bar");
    });

    await check("a long history: newest first, 50 rows, Show more, Mine and Everyone", async () => {
      await page.setViewportSize(desktop);
      await page.waitForLoadState("networkidle");
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      expect(height < 8000, "the page is " + height + " px tall");
      const rows = page.locator(historyRows);
      expectEqual(await rows.count(), 50, "rows shown");
      // The newest is the Stretch 30 done above.
      expectEqual((await you.history()).slice(1, 3),
                  [["ann", "Tidy the desk", "2026-12-02 13:45", "1"],
                   ["ann", "Cook dinner", "2026-12-02 13:30", "3"]], "newest rows");
      await page.getByRole("button", { name: "Show more" }).click();
      expectEqual(await rows.count(), 100, "rows after Show more");
      expect(await you.focused() !== "body", "focus fell to the page body after Show more");
      await page.getByRole("button", { name: "Mine" }).click();
      const users = await page.locator("#history-table tr.entry td:first-child").allTextContents();
      expectEqual([users.length, [...new Set(users)]], [50, ["ann"]], "my rows");
      await audit(page, "long-history-mine");
      await page.getByRole("button", { name: "Everyone" }).click();
      expectEqual(await rows.count(), 50, "rows for everyone");
    });

    await check("the all-time chart: lines from the history, the legend's figures the board's",
                async () => {
      // The history adds up to 5,506 points for ann and 2,750 for ben, the board holds 8 and
      // 5: the lines follow the history, the figures beside the names are the board's.
      await showRace(page);
      const chart = page.locator("#chart svg[role=img]");
      const label = await chart.getAttribute("aria-label");
      expect(/ann 8 pts \(you\)/.test(label) && /ben 5 pts/.test(label),
             "chart label: " + label);
      expectEqual(await page.locator("#chart-legend li").allTextContents(),
                  ["ann (you)8 pts", "ben5 pts"], "legend");
      expect(/leaderboard/.test(await you.text("#chart-note")), "the chart does not say what " +
             "its figures are: " + await you.text("#chart-note"));
      const widths = await page.locator("#chart path.line").evaluateAll(
        (nodes) => nodes.map((node) => parseFloat(getComputedStyle(node).strokeWidth)));
      expect(widths.length === 2 && widths[1] > widths[0], "line widths " + widths);
      await page.setViewportSize(phone);
      await sleep(100);
      const box = await chart.boundingBox();
      const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      expect(box.x >= 0 && box.x + box.width <= phone.width, "the chart overflows a phone");
      expectEqual(overflow, 0, "horizontal overflow in px");
      await audit(page, "chart");
    });
  } finally {
    await context.close();
    service.stop();
  }
}

// A small deployment for the chart's edges: one day of ben's, +5 and then -3.
const edgeSql = `
INSERT INTO activities (name, points) VALUES ('Skip the gym', -3);
INSERT INTO history VALUES (2, 1, '2026-12-19 08:00', 5), (2, 5, '2026-12-19 09:00', -3);
UPDATE users SET points = 2 WHERE uid = 2;
`;

async function edgeVisit(browser) {
  const service = await startService(edgeSql);
  const context = await newContext(browser, desktop);
  try {
    const page = await newPage(context);
    const you = visit(page);
    await page.goto(service.url + "/");
    await you.signIn("ben", "ben-pass");
    await page.locator(".task-list li").nth(4).waitFor();
    await page.locator(historyRows).nth(1).waitFor();

    await check("the all-time chart of one day with a negative activity keeps inside its plot",
                async () => {
      // Once: a vertical line on the axis, the labels "Dec 19Dec 19", and the +5 drawn above
      // the plot; the confirmation read "(+-3 pts)".
      await showRace(page);
      const chart = page.locator("#chart svg[role=img]");
      const drawn = await chart.evaluate((svg) => {
        const height = svg.viewBox.baseVal.height;
        const lines = Array.from(svg.querySelectorAll("path.line"), (path) => {
          const box = path.getBBox();
          return { left: box.x, width: box.width, top: box.y, bottom: box.y + box.height };
        });
        const dates = Array.from(svg.querySelectorAll("text.axis"))
          .filter((text) => Number(text.getAttribute("y")) > height - 20)
          .map((text) => text.textContent);
        return { height, lines, dates };
      });
      expectEqual(drawn.dates.length, 1, "date labels under the chart (" + drawn.dates + ")");
      expectEqual(drawn.lines.length, 1, "lines");
      const [line] = drawn.lines;
      expect(line.width > 100, "the line is " + line.width.toFixed(1) + " px wide");
      expect(line.top >= 0 && line.bottom <= drawn.height, "the line runs from " +
             line.top.toFixed(1) + " to " + line.bottom.toFixed(1) + " px of " + drawn.height);
      await you.doneButton("Skip the gym").click();
      await you.note("Skip the gym").filter({ hasText: "\u2713 \u22123 pts" }).waitFor();
      await page.getByRole("status").filter({ hasText: "Done: Skip the gym (\u22123 pts)" })
        .waitFor();
      await audit(page, "negative");
    });
  } finally {
    await context.close();
    service.stop();
  }
}

// The sample deployment with idempotency keys on: each press of Done is credited once, however
// often it is sent.
async function keyVisit(browser) {
  const service = await startService(
    fs.readFileSync(path.join(root, "database", "idempotency.sql"), "utf8"),
    { TALLY_IDEMPOTENCY: "on" });
  const context = await newContext(browser, desktop);
  const keysKept = () => service.count("SELECT count(*) FROM completionKeys");
  try {
    const page = await newPage(context);
    const you = visit(page);
    const sent = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/completeTask")) {
        sent.push({ key: request.headers()["idempotency-key"], body: request.postData() });
      }
    });
    await page.goto(service.url + "/");
    await you.signIn("ann", "ann-pass");
    await page.locator(".task-list li").nth(3).waitFor();

    await check("each press of Done sends a key of its own", async () => {
      for (const name of ["Run 5 km", "Run 5 km", "Read a chapter"]) {
        await sleep(1000);  // a press of the same Done within a second is the press before
        await you.doneButton(name).click();
        await you.note(name).filter({ hasText: "\u2713" }).waitFor();
      }
      const keys = sent.map((request) => request.key);
      expect(keys.every((key) => /^[\x21-\x7e]{1,255}$/.test(key)),
             "Idempotency-Key not of 1 to 255 visible characters: " + JSON.stringify(keys));
      expectEqual(new Set(keys).size, 3, "distinct keys of three presses");
      expectEqual([await historyLength(service), keysKept()], [3, 3], "completions and keys");
    });

    // The answer lost after the service stored the completion is the case the key is for.
    const faults = [
      ["its answer is lost", async (route) => {
        await route.fetch();
        await route.abort("connectionreset");
      }],
      ["the service does not store it (304)", (route) => route.fulfill({ status: 304 })],
      ["the service fails (500)", (route) => route.fulfill({ status: 500 })],
    ];
    await check("a Done that fails is retried with its key and body, and credited once",
                async () => {
      for (const [index, [fault, answer]] of faults.entries()) {
        await page.waitForLoadState("networkidle");
        await sleep(1000);
        const rows = await historyLength(service);
        const points = await serverPoints(service, "ann");
        const first = sent.length;
        await page.route(service.url + "/completeTask", answer, { times: 1 });
        await you.doneButton("Run 5 km").click();
        const retry = page.getByRole("alert").getByRole("button", { name: "Retry" });
        await retry.waitFor();
        if (index === 0) await audit(page, "retry");
        await retry.click();
        await you.note("Run 5 km").filter({ hasText: "\u2713 +5 pts" }).waitFor();
        await page.waitForLoadState("networkidle");
        const [lost, again] = sent.slice(first);
        expectEqual([sent.length - first, again], [2, lost], "requests when " + fault);
        expectEqual([await historyLength(service), await serverPoints(service, "ann")],
                    [rows + 1, points + 5], "completions and points when " + fault);
        expectEqual(await you.text("#account-points"), String(points + 5), "the header's total");
      }
    });

    await check("a page closed in a Done's Undo window sends its key, made without randomUUID",
                async () => {
      const keys = keysKept();
      const other = visit(await newPage(context));
      // As in a browser without it, or on a page not served from a secure origin.
      await other.page.addInitScript(() => { delete Crypto.prototype.randomUUID; });
      await other.page.goto(service.url + "/");
      await other.signIn("ann", "ann-pass");
      await other.page.locator(".task-list li").nth(3).waitFor();
      await other.page.evaluate(() => { window.tallyUndoMs = 60000; });
      await other.doneButton("Cook dinner").click();
      await other.note("Cook dinner").filter({ hasText: "Recording" }).waitFor();
      await other.page.close({ runBeforeUnload: true });
      await eventually(keysKept, keys + 1, "keys kept after closing");
    });
  } finally {
    await context.close();
    service.stop();
  }
}

// A year-like deployment, made here: 12 people of the role user and cora the admin, 30
// activities, 2,000 completions over the last 60 days (ann's laid out, the rest drawn from a
// fixed seed), written in the browser's zone. ann's account holds 20 points from before the
// history.
function yearData() {
  const people = ["ann", "ben", "dan", "eve", "fay", "gus", "hal", "ivy", "jon", "kim", "lea",
                  "max"];
  const uid = new Map(people.map((name, index) => [name, index < 2 ? index + 1 : index + 2]));
  uid.set("cora", 3);
  const activities = [["Run 5 km", 5], ["Read a chapter", 2], ["Cook dinner", 3],
                      ["Tidy the desk", 1]];
  const more = ["Water the plants", "Walk the dog", "Practise the piano", "Vacuum the stairs",
    "Iron the shirts", "Empty the dishwasher", "Write a letter", "Stretch for ten minutes",
    "Bake bread", "Mow the lawn", "Clean the windows", "Learn ten words", "Meditate",
    "Call grandma",
    "Fix something", "Sort the recycling", "Cycle to work", "Swim", "Yoga", "Plan the week",
    "Mend a sock", "Wash the car", "Photosynthesis homework", "Declutter a drawer",
    "Skip dessert", "Skip a workout"];
  more.forEach((name, index) => activities.push([name, name === "Skip a workout" ? -2
    : 1 + (index * 7) % 6]));
  let seed = 20261;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor(seed / 2147483648 * n);
  };
  const now = Date.now();
  const dayAgo = (back) => localMinute(new Date(now - back * 86400000)).slice(0, 10);
  const clock = () => String(6 + random(16)).padStart(2, "0") + ":" +
    String(random(60)).padStart(2, "0");
  const rows = [];
  const add = (name, back, tid) => rows.push({ name, tid, time: dayAgo(back) + " " + clock() });
  // ann: the last 5 days (a streak of 5), 11 days in a row before, a few days further back.
  for (let back = 0; back < 5; back++) add("ann", back, back % 2 === 0 ? 6 : 2);
  for (let back = 9; back < 20; back++) add("ann", back, back % 3 === 0 ? 3 : 6);
  for (const back of [25, 31, 40, 52]) add("ann", back, 9);
  while (rows.length < 2000) {
    const who = random(6) === 0 ? "cora" : people[1 + random(people.length - 1)];
    add(who, random(60), 1 + random(activities.length));
  }
  rows.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  const totals = new Map([...uid.keys()].map((name) => [name, name === "ann" ? 20 : 0]));
  for (const row of rows) totals.set(row.name, totals.get(row.name) + activities[row.tid - 1][1]);
  const sql = ["DELETE FROM activities; DELETE FROM history;"];
  for (const name of people.slice(2)) {
    sql.push("INSERT INTO users VALUES (" + uid.get(name) + ", '" + name + "', '', 'user', 0);");
  }
  activities.forEach(([name, points], index) => sql.push("INSERT INTO activities VALUES (" +
    (index + 1) + ", '" + name + "', " + points + ");"));
  sql.push("INSERT INTO history VALUES " + rows.map((row) => "(" + uid.get(row.name) + ", " +
    row.tid + ", '" + row.time + "', " + activities[row.tid - 1][1] + ")").join(",\n") + ";");
  for (const [name, points] of totals) {
    sql.push("UPDATE users SET points = " + points + " WHERE uid = " + uid.get(name) + ";");
  }
  const history = rows.map((row) => ({ user: row.name, task: activities[row.tid - 1][0],
                                       time: row.time, points: activities[row.tid - 1][1] }));
  return { sql: sql.join("\n") + "\n", people, activities, history, totals, dayAgo };
}

// The board as a person would rank it: [place, name, points] with ties sharing a place.
function rankedBoard(points) {
  const sorted = [...points.entries()].sort((a, b) => b[1] - a[1]);
  return sorted.map(([name, value]) => [1 + sorted.filter((other) => other[1] > value).length,
                                        name, value]);
}

async function yearVisit(browser) {
  const data = yearData();
  const service = await startService(data.sql);
  const context = await newContext(browser, desktop);
  try {
    const page = await newPage(context);
    const you = visit(page);
    const historyReads = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/getHistory")) historyReads.push(request.url());
    });
    await page.goto(service.url + "/");
    await you.signIn("ann", "ann-pass");
    await page.locator(".task-list li").nth(29).waitFor();
    await page.locator(historyRows).first().waitFor();
    await page.waitForLoadState("networkidle");
    const board = new Map([...data.totals].filter(([name]) => name !== "cora"));
    const mine = data.history.filter((row) => row.user === "ann");

    await check("a year of data: Today's points, place, gap and streaks", async () => {
      await page.locator("#today-facts .fact").nth(2).waitFor();
      const today = data.dayAgo(0);
      const points = mine.filter((row) => row.time.startsWith(today))
        .reduce((sum, row) => sum + row.points, 0);
      const ranks = rankedBoard(board);
      const me = ranks.find((row) => row[1] === "ann");
      const ahead = ranks.filter((row) => row[2] > me[2]);
      const next = ahead[ahead.length - 1];
      expect(next !== undefined, "ann leads the fixture's board; the gap is not shown");
      const place = me[0] + (me[0] % 10 === 1 && me[0] !== 11 ? "st" : me[0] % 10 === 2 &&
        me[0] !== 12 ? "nd" : me[0] % 10 === 3 && me[0] !== 13 ? "rd" : "th") + " of 12, " +
        pointsText(next[2] - me[2]) + " behind " +
        ahead.filter((row) => row[2] === next[2]).map((row) => row[1]).join(" and ");
      expectEqual(await page.locator("#today-facts .fact").allInnerTexts(),
                  ["Today\n" + pointsText(points), "Streak\n5 days (best 11)", "Place\n" + place],
                  "Today");
      const box = async (id) => (await page.locator(id).boundingBox()).y;
      await page.setViewportSize(phone);
      expect(await box("#today-card") < await box("#tasks-card"),
             "Today is not above the catalogue on a phone");
      await page.setViewportSize(desktop);
    });

    await check("ann's usual activities come first, the rest under All activities", async () => {
      const since = data.dayAgo(29);
      const counts = new Map();
      for (const row of mine) {
        if (row.time >= since) counts.set(row.task, (counts.get(row.task) || 0) + 1);
      }
      const usual = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([name]) => name);
      expectEqual(await page.locator("#task-usual .task-name").allTextContents(), usual,
                  "usual activities");
      expectEqual(await page.locator("#task-list .task-name").count(), 30 - usual.length,
                  "the rest");
      expect(await page.locator("#all-title").isVisible(), "no heading over the rest");
    });

    await check("the board by week, the chart by day, the history by day", async () => {
      const [year, month, day] = data.dayAgo(0).split("-").map(Number);
      const weekday = (new Date(Date.UTC(year, month - 1, day)).getUTCDay() + 6) % 7;
      const monday = data.dayAgo(weekday);
      const week = new Map([...board.keys()].map((name) => [name, 0]));
      for (const row of data.history) {
        if (row.time >= monday && week.has(row.user)) {
          week.set(row.user, week.get(row.user) + row.points);
        }
      }
      await page.click("#board-week");
      expectEqual(await you.leaderboard(), rankedBoard(week).map(([place, name, points]) =>
        [String(place), name, pointsText(points)]), "this week's board");
      await page.click("#board-all");
      expectEqual((await you.leaderboard()).map((row) => row[1] + " " + row[2]),
                  rankedBoard(board).map((row) => row[1] + " " + pointsText(row[2])),
                  "the all-time board");

      const bars = await page.locator("#chart .bar").evaluateAll((nodes) =>
        nodes.map((node) => node.getAttribute("aria-label").replace(/^.*: /, "")));
      const perDay = [];
      for (let back = 13; back >= 0; back--) {
        perDay.push(pointsText(mine.filter((row) => row.time.startsWith(data.dayAgo(back)))
          .reduce((sum, row) => sum + row.points, 0)));
      }
      expectEqual(bars, perDay, "ann's points per day, the last 14 days");
      await page.locator("#chart .bar").last().focus();
      expect(await page.locator("#chart .bar").last().locator(".bar-value").isVisible(),
             "a focused bar hides its value");
      expect(/last 14 days/.test(await you.text("#chart-note")), "no text for the bars");

      const days = await page.locator("#history-table tr.day").count();
      const firstDay = await page.locator("#history-table tbody").first().evaluate((body) => [
        body.rows[0].cells[0].scope, body.rows[1].cells[2].textContent]);
      expectEqual(firstDay, ["rowgroup", data.history[data.history.length - 1].time.slice(11)],
                  "the newest day's heading and the time under it");
      expect(days >= 1, "no day headings");
      await page.click("#board-week");
      await audit(page, "year");
      await page.click("#board-all");
    });

    await check("the all-time chart leaves cora the admin off, as the board does", async () => {
      // cora's completions add up to more than anyone's: she once led the chart, never the board.
      await showRace(page);
      const legend = await page.locator("#chart-legend .legend-name").allTextContents();
      expect(!legend.includes("cora"), "cora on the chart: " + legend);
      expectEqual(await page.locator("#chart-legend .legend-points").first().textContent(),
                  pointsText(rankedBoard(board)[0][2]), "the leader's figure");
      expect(data.totals.get("cora") > rankedBoard(board)[0][2], "cora is not ahead");
      await page.click("#chart-days");
    });

    await check("at 320 px nothing is cut off, no word breaks, and the reader's font size holds",
                async () => {
      await page.setViewportSize(narrow);
      await page.waitForTimeout(100);
      const cut = await page.evaluate(() => {
        const found = [];
        const doc = document.documentElement;
        if (doc.scrollWidth > doc.clientWidth) found.push("page " + doc.scrollWidth + " px");
        const wrap = document.getElementById("history-wrap");
        if (wrap.scrollWidth > wrap.clientWidth) {
          found.push("history " + (wrap.scrollWidth - wrap.clientWidth) + " px");
        }
        // A word that takes two lines broke inside.
        const range = document.createRange();
        for (const node of document.querySelectorAll(".task-name, .leader-name, td")) {
          const text = node.firstChild;
          if (text === null || text.nodeType !== Node.TEXT_NODE) continue;
          const pattern = /\S+/g;
          let word;
          while ((word = pattern.exec(text.data)) !== null) {
            range.setStart(text, word.index);
            range.setEnd(text, word.index + word[0].length);
            const tops = new Set(Array.from(range.getClientRects(), (rect) => rect.top));
            if (tops.size > 1) found.push("\u201c" + word[0] + "\u201d broken");
          }
        }
        return found.slice(0, 6);
      });
      expectEqual(cut, [], "cut off or broken at 320 px");
      const cdp = await context.newCDPSession(page);
      await cdp.send("Page.setFontSizes", { fontSizes: { standard: 20, fixed: 16 } });
      const size = await page.evaluate(() => getComputedStyle(document.documentElement).fontSize);
      await cdp.send("Page.setFontSizes", { fontSizes: { standard: 16, fixed: 13 } });
      await cdp.detach();
      expectEqual(size, "20px", "the page's font size with the reader's at 20 px");
      await audit(page, "year-narrow");
      await page.setViewportSize(desktop);
    });

    await check("Dones add to what is shown without reading the report again, as a fresh load " +
                "would show it", async () => {
      const reads = historyReads.length;
      const names = ["Cook dinner", "Skip a workout", "Cook dinner", "Photosynthesis homework"];
      for (const name of names) {
        await sleep(1000);
        await you.doneButton(name).click();
        await you.note(name).filter({ hasText: "\u2713" }).waitFor();
        await page.waitForLoadState("networkidle");
      }
      expectEqual(historyReads.length, reads, "history reports read for four Dones");
      const shown = async (tab) => {
        const facts = await tab.locator("#today-facts .fact").allInnerTexts();
        const board = await visit(tab).leaderboard();
        const rows = await visit(tab).history();
        const days = await tab.locator("#history-table tr.day").allInnerTexts();
        const bars = await tab.locator("#chart .bar").evaluateAll(
          (nodes) => nodes.map((node) => node.getAttribute("aria-label")));
        await tab.click("#chart-race");
        const race = [await tab.locator("#chart svg").getAttribute("aria-label"),
                      await tab.locator("#chart-legend li").allTextContents(),
                      await tab.locator("#chart path.line").evaluateAll(
                        (nodes) => nodes.map((node) => node.getAttribute("d")))];
        await tab.click("#chart-days");
        await tab.click("#board-week");
        const week = await visit(tab).leaderboard();
        await tab.click("#board-all");
        return { facts, board, week, rows, days, bars, race,
                 total: await tab.locator("#account-points").textContent() };
      };
      const fresh = await newPage(context);
      await fresh.goto(service.url + "/");
      await visit(fresh).signIn("ann", "ann-pass");
      await fresh.locator(historyRows).first().waitFor();
      await fresh.locator("#today-facts .fact").nth(2).waitFor();
      await fresh.waitForLoadState("networkidle");
      const after = await shown(page);
      const expected = await shown(fresh);
      await fresh.close();
      for (const key of Object.keys(expected)) {
        expectEqual(after[key], expected[key], key + " after four Dones against a fresh load");
      }
      // Away from the tab for 10 s: nothing is read; for a minute: the report is read again.
      const away = (ms) => page.evaluate((gone) => {
        const seen = (hidden) => {
          Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
          document.dispatchEvent(new Event("visibilitychange"));
        };
        const now = Date.now;
        seen(true);
        Date.now = () => now() + gone;
        seen(false);
        Date.now = now;
        delete document.hidden;
      }, ms);
      await away(10000);
      await page.waitForLoadState("networkidle");
      expectEqual(historyReads.length, reads, "history reports read after 10 s away");
      await away(61000);
      await eventually(() => historyReads.length, reads + 1, "reports read after a minute away");
    });
  } finally {
    await context.close();
    service.stop();
  }
}

await runVisits([sampleVisit, crowdVisit, edgeVisit, keyVisit, yearVisit]);
