// Sign-in seen from the browser: a page of another origin of the same site (here another port
// of the same host, which SameSite=Strict does not keep the cookie from) cannot write as the
// signed-in user, and Sign out ends the session cookie. Without TALLY_SESSION_KEY only the
// second half applies: Sign out still clears the page. Ends with "N passed, M failed".
//   node signIn.test.mjs [VARIABLE=VALUE...]   settings passed to tally's environment
//   TALLY_BINARY, TALLY_FRONTEND_DIR, CHROMIUM_PATH as for frontend.test.mjs
import http from "node:http";

import {
  check, expectEqual, runVisits, signedSessions, sleep, startService,
} from "./harness.mjs";

// Another origin of the same site: the same host on another port, serving one blank page.
async function startOtherOrigin() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end("<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>");
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const port = server.address().port;
  return { url: "http://127.0.0.1:" + port + "/", stop: () => server.close() };
}

async function signIn(page, service, name, password) {
  await page.goto(service.url + "/");
  await page.fill("#sign-in-name", name);
  await page.fill("#sign-in-password", password);
  await page.click("#sign-in-submit");
  await page.locator("#task-list li").first().waitFor();
}

// Sends what a page of another origin can send to the service: a no-cors fetch and a plain-text
// form (both carry the cookie), and a JSON fetch, which needs a preflight the service never
// grants. Each names cora's own uid, so that only the origin stands between it and the store.
async function forgeFrom(page, service) {
  const completion = JSON.stringify({ uid: 3, tid: 1, time: "2026-12-20 10:00",
                                      pointsGained: 5 });
  await page.evaluate(async ({ base, body }) => {
    for (const path of ["/completeTask", "/addTask"]) {
      await fetch(base + path, { method: "POST", mode: "no-cors", credentials: "include",
                                 headers: { "Content-Type": "text/plain" }, body });
      try {
        await fetch(base + path, { method: "POST", credentials: "include",
                                   headers: { "Content-Type": "application/json" }, body });
      } catch {
        // refused by the browser: no preflight answer allows it
      }
    }
  }, { base: service.url, body: completion });
  // A text/plain form posts "NAME=VALUE": the name holds the JSON, the value closes a string.
  const answer = page.waitForResponse(service.url + "/completeTask");
  await page.evaluate(({ action, json }) => {
    const form = document.createElement("form");
    form.method = "POST";
    form.enctype = "text/plain";
    form.action = action;
    const field = document.createElement("input");
    field.name = json.slice(0, -1) + ', "padding": "';
    field.value = '"}';
    form.append(field);
    document.body.append(form);
    form.submit();
  }, { action: service.url + "/completeTask", json: completion });
  return (await answer).status();
}

async function visit(browser) {
  const service = await startService();
  const other = await startOtherOrigin();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));

    if (signedSessions) {
      await check("a page on another port of the same host cannot write as the signed-in user",
                  async () => {
        await signIn(page, service, "cora", "cora-pass");
        const cookies = (await context.cookies(service.url)).map((cookie) => cookie.name);
        expectEqual(cookies, ["tally_session"], "cookies after signing in");
        await page.goto(other.url);
        expectEqual(await forgeFrom(page, service), 403, "status of the form's post");
        expectEqual(service.count("SELECT count(*) FROM history"), 0, "completions");
        expectEqual(service.count("SELECT count(*) FROM activities"), 4, "activities");
        // The requests did reach the service with the cookie and were turned away there.
        const refused = service.log().split("\n").filter((line) => / 403 \|.* POST +"\//.test(line));
        expectEqual(refused.length, 3, "writes refused with 403");
      });

      await check("the service's own page still writes", async () => {
        const own = await context.newPage();  // the other tab is still on the form's answer
        own.setDefaultTimeout(5000);
        await signIn(own, service, "cora", "cora-pass");
        await own.locator("#task-list li", { hasText: "Run 5 km" }).locator("button.done").click();
        // The front end sends a Done once its Undo window has passed.
        for (let tries = 0; tries < 100 && service.count("SELECT count(*) FROM history") === 0;
             tries++) {
          await sleep(100);
        }
        expectEqual(service.count("SELECT count(*) FROM history"), 1, "completions");
        await own.close();
      });
    }

    await check("Sign out clears the page" + (signedSessions ? " and ends the session cookie" : ""),
                async () => {
      const visitor = await browser.newContext();
      try {
        const own = await visitor.newPage();
        own.setDefaultTimeout(5000);
        own.on("pageerror", (error) => errors.push(String(error)));
        await signIn(own, service, "ann", "ann-pass");
        await own.click("#sign-out");
        await own.locator("#sign-in-form").waitFor();
        expectEqual(await own.evaluate(() => sessionStorage.getItem("tally.account")), null,
                    "stored account");
        expectEqual((await visitor.cookies(service.url)).map((cookie) => cookie.name), [],
                    "cookies after signing out");
        if (signedSessions) {
          const status = await own.evaluate(async () => (await fetch("/completeTask", {
            method: "POST", headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ uid: 1, tid: 1, time: "2026-12-20 10:00", pointsGained: 5 }),
          })).status);
          expectEqual(status, 401, "a completion after signing out");
        }
        expectEqual(errors, [], "script errors");
      } finally {
        await visitor.close();
      }
    });
  } finally {
    await context.close();
    other.stop();
    service.stop();
  }
}

await runVisits([visit]);
