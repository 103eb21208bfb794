// The tally front end: sign-in, catalogue, completions, history and leaderboard.
// The service keeps no sign-in state, so the signed-in account lives in sessionStorage and its
// uid goes into every completion. Values from the service reach the page only as text.
"use strict";

(() => {
  const accountKey = "tally.account";
  const byId = (id) => document.getElementById(id);

  let account = null;  // { uid, name, role, points } of the signed-in user
  let noticeTimer = 0;

  class apiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  function describeStatus(status) {
    switch (status) {
      case 304: return "the database did not store it (HTTP 304)";
      case 400: return "the service refused the request (HTTP 400)";
      case 404: return "the data could not be read (HTTP 404)";
      case 500: return "the service failed (HTTP 500)";
      default: return "the service answered HTTP " + status;
    }
  }

  // Resolves with the decoded answer of a 200; every other outcome rejects with an apiError.
  async function callApi(method, path, body) {
    const options = { method, cache: "no-store", headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, options);
    } catch {
      throw new apiError("the service cannot be reached; check the connection and try again", 0);
    }
    if (response.status !== 200) {
      throw new apiError(describeStatus(response.status), response.status);
    }
    try {
      return await response.json();
    } catch {
      throw new apiError("the service sent an answer that cannot be read", 200);
    }
  }

  // The service takes the time as text; this is the local wall-clock time to the minute.
  function localTime(now) {
    const pad = (n) => String(n).padStart(2, "0");
    return now.getFullYear() + "-" + pad(now.getMonth() + 1) + "-" + pad(now.getDate()) + " " +
      pad(now.getHours()) + ":" + pad(now.getMinutes());
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function pointsText(points) {
    return (Number(points) === 1 || Number(points) === -1) ? points + " pt" : points + " pts";
  }

  // Notices

  function showNotice(message, kind) {
    const notice = byId("notice");
    byId("notice-text").textContent = message;
    notice.className = "notice " + kind;
    notice.setAttribute("role", kind === "error" ? "alert" : "status");
    notice.hidden = false;
    clearTimeout(noticeTimer);
    // Errors stay until dismissed; confirmations fade on their own.
    if (kind !== "error") noticeTimer = setTimeout(hideNotice, 4000);
  }

  function hideNotice() {
    clearTimeout(noticeTimer);
    byId("notice").hidden = true;
  }

  function showCardError(id, message) {
    const node = byId(id);
    node.textContent = message;
    node.hidden = !message;
  }

  // Account

  function loadStoredAccount() {
    try {
      const stored = JSON.parse(sessionStorage.getItem(accountKey));
      if (stored && Number.isFinite(stored.uid) && typeof stored.name === "string") return stored;
    } catch {
      // A damaged entry counts as signed out.
    }
    sessionStorage.removeItem(accountKey);
    return null;
  }

  function storeAccount() {
    sessionStorage.setItem(accountKey, JSON.stringify(account));
  }

  function renderAccount() {
    const signedIn = account !== null;
    byId("account").hidden = !signedIn;
    byId("sign-in").hidden = signedIn;
    byId("board").hidden = !signedIn;
    byId("add-task").hidden = !signedIn || account.role === "user";
    if (!signedIn) return;
    byId("account-name").textContent = account.name;
    byId("account-role").textContent = account.role === "user" ? "" : account.role;
    byId("account-role").hidden = account.role === "user";
    byId("account-points").textContent = String(account.points);
  }

  async function signIn(event) {
    event.preventDefault();
    const error = byId("sign-in-error");
    const submit = byId("sign-in-submit");
    error.hidden = true;
    submit.disabled = true;
    try {
      const answer = await callApi("POST", "/login", {
        name: byId("sign-in-name").value,
        password: byId("sign-in-password").value,
      });
      account = { uid: answer.uid, name: answer.name, role: answer.role, points: answer.points };
      storeAccount();
      byId("sign-in-form").reset();
      hideNotice();
      renderAccount();
      loadEverything();
    } catch (failure) {
      error.textContent = failure.status === 404
        ? "Wrong name or password."
        : "Signing in failed: " + failure.message + ".";
      error.hidden = false;
      byId("sign-in-password").select();
    } finally {
      submit.disabled = false;
    }
  }

  function signOut() {
    sessionStorage.removeItem(accountKey);
    account = null;
    hideNotice();
    for (const id of ["task-list", "leader-list", "history-body"]) byId(id).replaceChildren();
    renderAccount();
    byId("sign-in-name").focus();
  }

  // Catalogue

  async function loadTasks() {
    const list = byId("task-list");
    try {
      const answer = await callApi("GET", "/getTasks");
      const tasks = answer.tasks || [];
      list.replaceChildren(...tasks.map(taskItem));
      byId("task-empty").hidden = tasks.length > 0;
      showCardError("task-error", "");
    } catch (failure) {
      list.replaceChildren();
      byId("task-empty").hidden = true;
      showCardError("task-error", "The activities cannot be shown: " + failure.message + ".");
    }
  }

  function taskItem(activity) {
    const item = element("li", "task");
    const label = element("div", "task-label");
    label.append(element("span", "task-name", activity.name),
                 element("span", "task-points", pointsText(activity.points)));
    const done = element("button", "done", "Done");
    done.type = "button";
    done.setAttribute("aria-label", "Done: " + activity.name);
    done.addEventListener("click", () => complete(activity, done));
    item.append(label, done);
    return item;
  }

  async function complete(activity, button) {
    if (account === null) return;
    button.disabled = true;
    try {
      const answer = await callApi("POST", "/completeTask", {
        uid: account.uid,
        tid: activity.tid,
        time: localTime(new Date()),
        pointsGained: activity.points,
      });
      account.points += answer.pointsGained;
      storeAccount();
      renderAccount();
      showNotice("Done: " + activity.name + " (+" + pointsText(answer.pointsGained) + ")", "ok");
      await Promise.all([loadHistory(), loadLeaders()]);
    } catch (failure) {
      showNotice("Could not record \u201c" + activity.name + "\u201d: " + failure.message + ".",
                 "error");
    } finally {
      button.disabled = false;
    }
  }

  async function addTask(event) {
    event.preventDefault();
    const name = byId("add-name").value.trim();
    const points = Number(byId("add-points").value);
    if (name === "" || !Number.isSafeInteger(points)) {
      showNotice("An activity needs a name and a whole number of points.", "error");
      return;
    }
    const submit = byId("add-submit");
    submit.disabled = true;
    try {
      await callApi("POST", "/addTask", { tid: 0, name, points });
      byId("add-name").value = "";
      showNotice("Added: " + name + " (" + pointsText(points) + ")", "ok");
      await loadTasks();
    } catch (failure) {
      showNotice("Could not add \u201c" + name + "\u201d: " + failure.message + ".", "error");
    } finally {
      submit.disabled = false;
    }
  }

  // Leaderboard: the service lists accounts in database order; the ranking is made here.

  async function loadLeaders() {
    const list = byId("leader-list");
    try {
      const answer = await callApi("GET", "/getUserPoints");
      const ranked = (answer.userPoints || []).slice().sort((a, b) => b.points - a.points);
      list.replaceChildren(...ranked.map((entry, index) => {
        const item = element("li", "leader");
        if (account !== null && entry.name === account.name) item.classList.add("me");
        item.append(element("span", "rank", index + 1),
                    element("span", "leader-name", entry.name),
                    element("span", "leader-points", pointsText(entry.points)));
        return item;
      }));
      byId("leader-empty").hidden = ranked.length > 0;
      showCardError("leader-error", "");
    } catch (failure) {
      list.replaceChildren();
      byId("leader-empty").hidden = true;
      showCardError("leader-error", "The leaderboard cannot be shown: " + failure.message + ".");
    }
  }

  // History, newest first.

  async function loadHistory() {
    const body = byId("history-body");
    try {
      const answer = await callApi("GET", "/getHistory");
      const entries = (answer.history || []).slice().reverse();
      body.replaceChildren(...entries.map((entry) => {
        const row = element("tr");
        row.append(element("td", "", entry.user), element("td", "", entry.task),
                   timeCell(entry.time), element("td", "num", entry.pointsGained));
        return row;
      }));
      byId("history-table").hidden = entries.length === 0;
      byId("history-empty").hidden = entries.length > 0;
      showCardError("history-error", "");
    } catch (failure) {
      body.replaceChildren();
      byId("history-table").hidden = true;
      byId("history-empty").hidden = true;
      showCardError("history-error", "The history cannot be shown: " + failure.message + ".");
    }
  }

  // Date and clock time may wrap apart on a narrow screen, but neither breaks inside.
  function timeCell(time) {
    const cell = element("td", "time");
    const text = String(time);
    const gap = text.indexOf(" ");
    if (gap < 0) {
      cell.textContent = text;
    } else {
      cell.append(element("span", "", text.slice(0, gap)), " ",
                  element("span", "", text.slice(gap + 1)));
    }
    return cell;
  }

  function loadEverything() {
    return Promise.all([loadTasks(), loadLeaders(), loadHistory()]);
  }

  function start() {
    byId("sign-in-form").addEventListener("submit", signIn);
    byId("sign-out").addEventListener("click", signOut);
    byId("add-task").addEventListener("submit", addTask);
    byId("refresh").addEventListener("click", loadEverything);
    byId("notice-close").addEventListener("click", hideNotice);
    account = loadStoredAccount();
    renderAccount();
    if (account !== null) {
      loadEverything();
    } else {
      byId("sign-in-name").focus();
    }
  }

  start();
})();
