// The tally front end: sign-in, today's standing, catalogue, completions, leaderboard, progress
// chart and history. The signed-in account lives in sessionStorage and its uid goes into every
// completion; where the service signs sessions, its cookie rides along on every request and a
// 401 ends the visit here too. Values from the service reach the page only as text.
// The history report is the one answer that grows with the data: it is read once per visit, on
// Refresh, on coming back to the tab after a while and every few minutes; a recorded completion
// is added to it here, as the report would show it.
"use strict";

(() => {
  const accountKey = "tally.account";
  const historyPage = 50;
  const loadingDelayMs = 300;  // answers faster than this show no loading state at all
  const confirmationMs = 4000;
  const repeatPressMs = 1000;  // a second press of the same Done within this is the same press
  const historyStaleMs = 60 * 1000;  // away from the tab this long: read everything again
  const historyRefreshMs = 5 * 60 * 1000;
  const usualDays = 30;
  const usualCount = 5;
  const lastAccountKey = "tally.lastAccount";  // shared by the tabs, unlike the account itself
  const svgNs = "http://www.w3.org/2000/svg";
  const byId = (id) => document.getElementById(id);
  // About four seconds to take a Done back; a test may shorten it through window.tallyUndoMs.
  const undoMs = () => (Number.isFinite(window.tallyUndoMs) ? window.tallyUndoMs : 4000);

  let account = null;  // { uid, name, role, points } of the signed-in user
  let tasks = null;  // each list stays as last loaded until a newer answer replaces it
  let leaders = null;
  let history = null;
  let historyShown = historyPage;
  let historyMine = false;
  let statusTimer = 0;
  let alertLists = null;
  let boardWeek = false;
  let chartRace = false;
  let usual = null;  // tids of the signed-in user's usual activities, fixed between full reads
  let historyReadAt = 0;
  let renderedTasks = "";
  let hiddenAt = 0;
  let lostWork = null;  // { uid, what, redo } of what a session ending kept from being done
  const pressedAt = new Map();  // tid -> when its Done was last taken as a press
  const pending = new Map();  // tid -> a completion waiting out its Undo window
  const notes = new Map();  // tid -> { text, undo } shown on the activity's row
  const requestSerial = { tasks: 0, leaders: 0, history: 0 };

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
      case 403: return "this account is not allowed to do that (HTTP 403)";
      case 404: return "the data could not be read (HTTP 404)";
      case 500: return "the service failed (HTTP 500)";
      default: return "the service answered HTTP " + status;
    }
  }

  // Resolves with the decoded answer of a 200; every other outcome rejects with an apiError.
  // `keepOn401`: the caller ends the session itself, saying what was not done.
  async function callApi(method, path, body, keepOn401, headers) {
    const options = { method, cache: "no-store", credentials: "same-origin",
                      headers: { ...headers } };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, options);
    } catch {
      throw new apiError("the service cannot be reached; check the connection", 0);
    }
    if (response.status === 401 && account !== null && !keepOn401) sessionEnded();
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

  function svgElement(tag, attributes) {
    const node = document.createElementNS(svgNs, tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      node.setAttribute(name, String(value));
    }
    return node;
  }

  function pointsText(points) {
    return (Number(points) === 1 || Number(points) === -1) ? points + " pt" : points + " pts";
  }

  // "+3 pts", "−3 pts", "0 pts": a gain with its sign.
  function gainText(points) {
    const value = Number(points);
    if (value < 0) return "\u2212" + pointsText(-value);
    return (value > 0 ? "+" : "") + pointsText(value);
  }

  function ordinal(n) {
    const tens = n % 100;
    const suffix = tens >= 11 && tens <= 13 ? "th" : ["th", "st", "nd", "rd"][n % 10] || "th";
    return n + suffix;
  }

  // A button that keeps focus while its request runs: disabling it would drop focus to the body.
  function setBusy(button, busy) {
    if (busy) {
      button.setAttribute("aria-disabled", "true");
    } else {
      button.removeAttribute("aria-disabled");
    }
  }

  const isBusy = (button) => button.getAttribute("aria-disabled") === "true";

  // Messages: confirmations in the status region fade; errors in the alert region stay until
  // dismissed, retried or replaced. Each region holds at most one message.

  // `action`: { label, run, focus } for the message's one button; `focus` is where the focus
  // goes when the button, and the message with it, is gone.
  function notice(kind, message, action) {
    const box = element("div", "notice " + kind);
    box.append(element("span", "notice-text", message));
    if (action) {
      const again = element("button", "notice-action", action.label);
      again.type = "button";
      again.addEventListener("click", () => {
        clearAlert();
        if (action.focus) action.focus.focus();
        action.run();
      });
      box.append(again);
    }
    const close = element("button", "notice-close", "\u00d7");
    close.type = "button";
    close.setAttribute("aria-label", "Dismiss");
    close.addEventListener("click", () => box.remove());
    box.append(close);
    return box;
  }

  function showStatus(message) {
    clearTimeout(statusTimer);
    byId("status").replaceChildren(notice("ok", message));
    statusTimer = setTimeout(() => byId("status").replaceChildren(), confirmationMs);
  }

  // `lists`: the lists that the message says could not be loaded; a later load of all of them
  // takes the message away.
  function showAlert(message, action, lists) {
    clearTimeout(statusTimer);
    byId("status").replaceChildren();
    byId("alert").replaceChildren(notice("error", message, action));
    alertLists = lists || null;
  }

  function clearAlert() {
    byId("alert").replaceChildren();
    alertLists = null;
  }

  function clearMessages() {
    clearTimeout(statusTimer);
    byId("status").replaceChildren();
    clearAlert();
  }

  // Loading: a card is marked busy at once, and shows its indicator only when the answer is slow.
  // It stays busy until the last of its overlapping loads is done.
  const loadsRunning = new Map();

  async function whileLoading(cardId, work) {
    const card = byId(cardId);
    loadsRunning.set(cardId, (loadsRunning.get(cardId) || 0) + 1);
    card.setAttribute("aria-busy", "true");
    const timer = setTimeout(() => card.classList.add("is-loading"), loadingDelayMs);
    try {
      return await work();
    } finally {
      clearTimeout(timer);
      const left = loadsRunning.get(cardId) - 1;
      loadsRunning.set(cardId, left);
      if (left === 0) {
        card.classList.remove("is-loading");
        card.removeAttribute("aria-busy");
      }
    }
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
    if (isBusy(submit)) return;
    error.hidden = true;
    setBusy(submit, true);
    try {
      const answer = await callApi("POST", "/login", {
        name: byId("sign-in-name").value,
        password: byId("sign-in-password").value,
      });
      account = { uid: answer.uid, name: answer.name, role: answer.role, points: answer.points };
      storeAccount();
      try {
        localStorage.setItem(lastAccountKey, account.name);
      } catch {
        // Without local storage a refusal cannot name the other tab's account; nothing else.
      }
      byId("sign-in-form").reset();
      clearMessages();
      renderAccount();
      byId("activities-title").focus();
      loadEverything();
      offerLostWork();
    } catch (failure) {
      error.textContent = failure.status === 404
        ? "Wrong name or password."
        : "Signing in failed: " + failure.message + ".";
      error.hidden = false;
      byId("sign-in-password").select();
    } finally {
      setBusy(submit, false);
    }
  }

  function forgetAccount() {
    sessionStorage.removeItem(accountKey);
    account = null;
    tasks = leaders = history = usual = null;
    renderedTasks = "";
    historyShown = historyPage;
    historyReadAt = 0;
    for (const entry of pending.values()) clearTimeout(entry.timer);
    pending.clear();
    pressedAt.clear();
    notes.clear();
    clearMessages();
    for (const id of ["task-usual", "task-list", "leader-list", "chart", "chart-legend",
                      "today-facts", "done-status"]) {
      byId(id).replaceChildren();
    }
    byId("history-table").querySelectorAll("tbody").forEach((body) => body.remove());
    for (const id of ["task-empty", "leader-empty", "chart-empty", "history-empty", "history-wrap",
                      "history-more", "usual-title", "all-title", "chart-note"]) {
      byId(id).hidden = true;
    }
    renderAccount();
  }

  // Ends the session cookie as well, where the service signs sessions (elsewhere it has no such
  // path); the page is cleared whatever the answer.
  async function signOut() {
    try {
      await fetch("/logout", { method: "POST", cache: "no-store", credentials: "same-origin",
                               headers: { "Content-Type": "application/json" } });
    } catch {
      // unreachable: the page is cleared all the same
    }
    forgetAccount();
    byId("sign-in-error").hidden = true;
    byId("sign-in-name").focus();
  }

  // The service no longer accepts this visit's session: back to the sign-in form. `lost`, when
  // a press or a form was refused for it: { what: "“Run 5 km” was not recorded",
  // label, redo }, offered again once the same account is signed in.
  function sessionEnded(lost) {
    const uid = account === null ? null : account.uid;
    forgetAccount();
    lostWork = lost ? { ...lost, uid } : null;
    const error = byId("sign-in-error");
    error.textContent = "Your session has ended" + (lost ? ", so " + lost.what : "") +
      ". Please sign in again" + (lost ? " to do it now." : ".");
    error.hidden = false;
    byId("sign-in-name").focus();
  }

  function offerLostWork() {
    const lost = lostWork;
    lostWork = null;
    if (lost === null) return;
    if (lost.uid !== account.uid) {
      showAlert("Signed in as another account: " + lost.what + " for the one before.");
      return;
    }
    showAlert("When your session ended, " + lost.what + ".",
              { label: lost.label, run: lost.redo, focus: byId("activities-title") });
  }

  // Which account this browser's session belongs to now, when another tab has signed in.
  function otherTabAccount() {
    try {
      const name = localStorage.getItem(lastAccountKey);
      return name !== null && account !== null && name !== account.name ? name : null;
    } catch {
      return null;
    }
  }

  // The words for a refused request: a 403 that comes from another tab's sign-in says so.
  function refusalText(failure) {
    if (failure.status !== 403 || account === null) return failure.message;
    const other = otherTabAccount();
    if (other === null) {
      return "this tab is signed in as " + account.name + ", and that account may not do it " +
        "(HTTP 403)";
    }
    return "this tab is signed in as " + account.name + ", but " + other + " has signed in " +
      "since in another tab of this browser, and the service now takes this browser for " + other +
      " (HTTP 403). Sign in again here as " + account.name + " to go on";
  }

  // Loading the three lists. Only the newest answer of each kind is shown, and a failed load
  // keeps what was shown before; the caller reports failures, once for all of them.

  async function fetchList(kind, cardId, path, key) {
    const serial = ++requestSerial[kind];
    const answer = await whileLoading(cardId, () => callApi("GET", path));
    if (serial !== requestSerial[kind] || account === null) return null;
    const list = answer === null ? null : answer[key];
    if (list === null) return [];  // the service writes an empty list as null
    if (!Array.isArray(list)) {
      throw new apiError("the service sent an answer that cannot be read", 200);
    }
    return list;
  }

  const loaders = {
    tasks: async () => {
      const answer = await fetchList("tasks", "tasks-card", "/getTasks", "tasks");
      if (answer !== null) {
        tasks = answer;
        renderTasks();
      }
    },
    leaders: async () => {
      const answer = await fetchList("leaders", "leaders-card", "/getUserPoints", "userPoints");
      if (answer !== null) {
        leaders = answer;
        renderLeaders();
        if (history !== null) renderChart();
        renderToday();
      }
    },
    history: async () => {
      const answer = await whileLoading("progress-card",
        () => fetchList("history", "history-card", "/getHistory", "history"));
      if (answer !== null) {
        history = answer.slice().reverse();
        historyReadAt = Date.now();
        if (usual === null) {
          usual = usualActivities();
          if (tasks !== null) renderTasks();
        }
        renderHistory();
        renderChart();
        renderToday();
        if (boardWeek && leaders !== null) renderLeaders();
      }
    },
  };

  const listNames = { tasks: "the activities", leaders: "the leaderboard", history: "the history" };
  const listTitles = { tasks: "activities-title", leaders: "leaders-title",
                       history: "history-title" };

  // Loads the named lists at once; one message names every list that could not be loaded.
  async function load(kinds) {
    const outcomes = await Promise.allSettled(kinds.map((kind) => loaders[kind]()));
    if (account === null) return;  // signed out meanwhile, or the session ended
    const failed = [];
    const reasons = [];
    outcomes.forEach((outcome, index) => {
      if (outcome.status !== "rejected") return;
      failed.push(kinds[index]);
      reasons.push(outcome.reason.message);
    });
    if (failed.length === 0) {
      if (alertLists !== null && alertLists.every((kind) => kinds.includes(kind))) clearAlert();
      return;
    }
    for (const kind of failed) {
      if (shownLists()[kind] !== null) continue;
      for (const id of placeholders[kind]) {
        byId(id).textContent = "Not loaded.";
        byId(id).hidden = false;
      }
    }
    // "the leaderboard (its reason) and the history (its reason)", or one reason for all.
    const sameReason = reasons.every((reason) => reason === reasons[0]);
    const parts = failed.map((kind, index) => listNames[kind] +
      (sameReason ? "" : " (" + reasons[index] + ")"));
    const what = parts.length === 1 ? parts[0]
      : parts.slice(0, -1).join(", ") + " and " + parts[parts.length - 1];
    const stale = failed.some((kind) => shownLists()[kind] !== null);
    showAlert("Could not load " + what + (sameReason ? ": " + reasons[0] : "") + "." +
              (stale ? " What you see may be out of date." : ""),
              { label: "Retry", run: () => load(failed), focus: byId(listTitles[failed[0]]) },
              failed);
  }

  const shownLists = () => ({ tasks, leaders, history });
  const placeholders = {
    tasks: ["task-empty"], leaders: ["leader-empty"], history: ["history-empty", "chart-empty"],
  };

  function loadEverything() {
    return load(["tasks", "leaders", "history"]);
  }

  // Catalogue: the signed-in user's usual activities first, the rest under "All activities".
  // The order changes only with a full read of the history, never under a pointer mid-visit.

  // The tids this user completed most in the last 30 days, most used first.
  function usualActivities() {
    const since = dayKeyOf(addDays(new Date(), -(usualDays - 1)));
    const counts = new Map();
    for (const entry of history) {
      const day = dayKey(entry.time);
      if (entry.user !== account.name || day === null || day < since) continue;
      counts.set(entry.task, (counts.get(entry.task) || 0) + 1);
    }
    return [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, usualCount)
      .map(([name]) => name);
  }

  function renderTasks() {
    const names = usual || [];
    const first = names.map((name) => tasks.find((activity) => activity.name === name))
      .filter((activity) => activity !== undefined);
    const rest = tasks.filter((activity) => !first.includes(activity));
    // The same catalogue again leaves the rows as they are: a row replaced between press and
    // release loses the click.
    const shape = JSON.stringify([first, rest]);
    if (shape === renderedTasks) return;
    renderedTasks = shape;
    byId("task-usual").replaceChildren(...first.map(taskItem));
    byId("task-list").replaceChildren(...rest.map(taskItem));
    byId("usual-title").hidden = first.length === 0;
    byId("all-title").hidden = first.length === 0 || rest.length === 0;
    byId("task-empty").textContent = "No activities yet.";
    byId("task-empty").hidden = tasks.length > 0;
  }

  function taskItem(activity) {
    const item = element("li", "task");
    item.dataset.tid = String(activity.tid);
    const label = element("div", "task-label");
    label.append(element("span", "task-name", activity.name),
                 element("span", "task-points", pointsText(activity.points)));
    const done = element("button", "done", "Done");
    done.type = "button";
    done.setAttribute("aria-label", "Done: " + activity.name);
    done.addEventListener("click", () => pressDone(activity));
    item.append(label, noteOf(activity), done);
    return item;
  }

  // The row's own word on its last press: "Recording… Undo", "Sending…", "✓ +3 pts". It lies
  // over the row's label, so that it never moves a button.
  function noteOf(activity) {
    const note = notes.get(activity.tid);
    const box = element("span", "task-note");
    if (note === undefined) {
      box.hidden = true;
      return box;
    }
    box.append(element("span", "", note.text));
    if (note.undo) {
      const undo = element("button", "undo", "Undo");
      undo.type = "button";
      undo.setAttribute("aria-label", "Undo: " + activity.name);
      undo.addEventListener("click", () => undoPending(activity));
      box.append(undo);
    }
    return box;
  }

  function setNote(activity, text, undo, forMs) {
    const current = notes.get(activity.tid);
    if (current !== undefined) clearTimeout(current.timer);
    if (text === null) {
      notes.delete(activity.tid);
    } else {
      const note = { text, undo, timer: 0 };
      if (forMs) note.timer = setTimeout(() => setNote(activity, null), forMs);
      notes.set(activity.tid, note);
    }
    const row = document.querySelector('.task[data-tid="' + Number(activity.tid) + '"]');
    if (row === null) return;
    const focusOnUndo = row.querySelector(".undo") === document.activeElement;
    row.querySelector(".task-note").replaceWith(noteOf(activity));
    if (focusOnUndo) row.querySelector("button.done").focus();
  }

  function announce(message) {
    byId("done-status").textContent = message;
  }

  // One key per press of Done, sent with every attempt to record that press, so that the service
  // credits a retry after a lost answer only once. Without randomUUID (an older browser, or a
  // page not served from a secure origin) the key is 128 random bits in hex.
  function completionKey() {
    if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  }

  // A press waits out its Undo window before anything is sent. A repeat press of the same
  // activity within a second is the same press (a double click, a bouncing tap).
  function pressDone(activity) {
    if (account === null) return;
    const now = Date.now();
    const last = pressedAt.get(activity.tid);
    if (last !== undefined && now - last < repeatPressMs) return;
    pressedAt.set(activity.tid, now);
    if (pending.has(activity.tid)) sendPending(activity.tid);
    const entry = {
      activity,
      body: { uid: account.uid, tid: activity.tid, time: localTime(new Date()),
              pointsGained: activity.points },
      key: completionKey(),
      timer: 0,
    };
    entry.timer = setTimeout(() => sendPending(activity.tid), undoMs());
    pending.set(activity.tid, entry);
    setNote(activity, "Recording\u2026", true);
    announce("Recording " + activity.name + "\u2026 Undo is beside it.");
  }

  function undoPending(activity) {
    const entry = pending.get(activity.tid);
    if (entry === undefined) return;
    clearTimeout(entry.timer);
    pending.delete(activity.tid);
    setNote(activity, "Not recorded", false, confirmationMs);
    announce("Not recorded: " + activity.name);
  }

  function sendPending(tid) {
    const entry = pending.get(tid);
    if (entry === undefined) return;
    clearTimeout(entry.timer);
    pending.delete(tid);
    sendCompletion(entry.activity, entry.body, entry.key);
  }

  // A page closed within an Undo window still sends what waits; the request outlives the page.
  function sendAllPending() {
    for (const entry of pending.values()) {
      clearTimeout(entry.timer);
      fetch("/completeTask", {
        method: "POST", keepalive: true, credentials: "same-origin",
        headers: { "Content-Type": "application/json", "Idempotency-Key": entry.key },
        body: JSON.stringify(entry.body),
      }).catch(() => {});
    }
    pending.clear();
  }

  // `key`: the press's idempotency key; every retry of the press sends it with the same body.
  async function sendCompletion(activity, body, key) {
    // A newer press of the same activity, still in its Undo window, keeps the row's word.
    const note = (...args) => { if (!pending.has(activity.tid)) setNote(activity, ...args); };
    note("Sending\u2026", false);
    try {
      const answer = await callApi("POST", "/completeTask", body, true,
                                   { "Idempotency-Key": key });
      note("\u2713 " + gainText(answer.pointsGained), false, confirmationMs);
      announce("Done: " + activity.name + " (" + gainText(answer.pointsGained) + ")");
      if (account === null) return;
      // The header follows the leaderboard's answer; only an account that the leaderboard
      // leaves out counts its own completions here.
      if (account.role !== "user") {
        account.points += answer.pointsGained;
        storeAccount();
        renderAccount();
      }
      addToHistory(activity, answer);
      await load(["leaders"]);
    } catch (failure) {
      note(null);
      const what = "\u201c" + activity.name + "\u201d was not recorded";
      // Offered again only to the same account, so the body and its key stay as they were.
      const redo = { what, label: "Record \u201c" + activity.name + "\u201d",
                     redo: () => sendCompletion(activity, body, key) };
      const status = failure.status;
      if (status === 401) {
        sessionEnded(redo);
      } else if (status === 403 && otherTabAccount() !== null) {
        showAlert("Could not record \u201c" + activity.name + "\u201d: " + refusalText(failure) +
                  ".", { label: "Sign in again", run: () => sessionEnded(redo) });
      } else if (status === 0 || status === 304 || status >= 500) {
        // Unreachable, not stored, or failed: the same press again may succeed, and its key
        // keeps it from counting twice where the first one was stored after all.
        showAlert("Could not record \u201c" + activity.name + "\u201d: " + failure.message + ".",
                  { label: "Retry", run: redo.redo, focus: byId("activities-title") });
      } else {
        showAlert("Could not record \u201c" + activity.name + "\u201d: " + refusalText(failure) +
                  ".");
      }
    }
  }

  // What the next history report would add for this completion: the account's name, the
  // activity's name and its current points from the catalogue, the time as sent.
  function addToHistory(activity, answer) {
    if (history === null) return;
    const listed = (tasks || []).find((item) => item.tid === activity.tid) || activity;
    history.unshift({ user: account.name, task: listed.name, time: answer.time,
                      pointsGained: listed.points });
    renderHistory();
    renderChart();
    renderToday();
  }

  async function addTask(event) {
    event.preventDefault();
    const submit = byId("add-submit");
    if (isBusy(submit)) return;
    const name = byId("add-name").value.trim();
    const points = Number(byId("add-points").value);
    if (name === "" || !Number.isSafeInteger(points)) {
      showAlert("An activity needs a name and a whole number of points.");
      return;
    }
    setBusy(submit, true);
    try {
      await sendActivity(name, points);
    } finally {
      setBusy(submit, false);
    }
  }

  async function sendActivity(name, points) {
    try {
      await callApi("POST", "/addTask", { tid: 0, name, points }, true);
      byId("add-name").value = "";
      byId("add-name").focus();
      showStatus("Added: " + name + " (" + pointsText(points) + ")");
      await load(["tasks"]);
    } catch (failure) {
      const what = "\u201c" + name + "\u201d was not added";
      if (failure.status === 401) {
        sessionEnded({ what, label: "Add \u201c" + name + "\u201d",
                       redo: () => sendActivity(name, points) });
      } else {
        showAlert("Could not add \u201c" + name + "\u201d: " + refusalText(failure) + ".");
      }
    }
  }

  // Leaderboard: the service lists accounts in database order; the ranking is made here.
  // Equal points share a rank and the next rank skips (1, 1, 3); no medal without points.
  // "This week" adds up the history since Monday for the same accounts.

  function ranked(entries) {
    const sorted = entries.slice().sort((a, b) => b.points - a.points);
    return sorted.map((entry) => ({
      ...entry,
      rank: 1 + sorted.filter((other) => other.points > entry.points).length,
    }));
  }

  function weekBoard() {
    const since = dayKeyOf(weekStart(new Date()));
    const sums = new Map(leaders.map((entry) => [entry.name, 0]));
    for (const entry of history) {
      const day = dayKey(entry.time);
      if (day === null || day < since || !sums.has(entry.user)) continue;
      sums.set(entry.user, sums.get(entry.user) + (Number(entry.pointsGained) || 0));
    }
    return [...sums.entries()].map(([name, points]) => ({ name, points }));
  }

  function renderLeaders() {
    const week = boardWeek && history !== null;
    const rows = ranked(week ? weekBoard() : leaders);
    byId("leader-list").replaceChildren(...rows.map((entry) => {
      const item = element("li", "leader");
      if (entry.name === account.name) {
        item.classList.add("me");
        item.setAttribute("aria-current", "true");
      }
      const rank = element("span", "rank", entry.rank);
      if (entry.rank <= 3 && entry.points > 0) rank.classList.add("medal-" + entry.rank);
      item.append(rank, element("span", "leader-name", entry.name),
                  element("span", "leader-points", pointsText(entry.points)));
      return item;
    }));
    byId("leader-list").setAttribute("aria-label", week ? "Points this week, since Monday"
      : "Points of all time");
    byId("leader-empty").textContent = "Nobody has points yet.";
    byId("leader-empty").hidden = rows.length > 0;
    // The header total comes from the same answer as the board, so the two always agree.
    const mine = leaders.find((entry) => entry.name === account.name);
    if (mine !== undefined && account.role === "user") {
      account.points = mine.points;
      storeAccount();
      renderAccount();
    }
  }

  function chooseBoard(week) {
    boardWeek = week;
    byId("board-week").setAttribute("aria-pressed", String(week));
    byId("board-all").setAttribute("aria-pressed", String(!week));
    if (leaders !== null) renderLeaders();
  }

  // Days: the history's times read as local days, "2026-12-20".

  function dayKey(text) {
    const parts = /^(\d{4})-(\d{2})-(\d{2})(?:[ T]|$)/.exec(String(text));
    return parts ? parts[1] + "-" + parts[2] + "-" + parts[3] : null;
  }

  const dayKeyOf = (date) => localTime(date).slice(0, 10);

  function addDays(date, days) {
    const moved = new Date(date.getFullYear(), date.getMonth(), date.getDate());
    moved.setDate(moved.getDate() + days);
    return moved;
  }

  const weekStart = (date) => addDays(date, -((date.getDay() + 6) % 7));

  function dayOfKey(key) {
    const [year, month, day] = key.split("-").map(Number);
    return new Date(year, month - 1, day);
  }

  function dayTitle(key) {
    return dayOfKey(key).toLocaleDateString(undefined,
      { weekday: "long", day: "numeric", month: "long", year: "numeric" });
  }

  // Today: points today, the place on the board and the gap to the next, and the streaks of
  // days with at least one completion (today still counts as open until it ends).

  function streaks(days) {
    let best = 0;
    let run = 0;
    let previous = null;
    for (const key of [...days].sort()) {
      run = previous !== null && dayKeyOf(addDays(dayOfKey(previous), 1)) === key ? run + 1 : 1;
      best = Math.max(best, run);
      previous = key;
    }
    let current = 0;
    let day = new Date();
    if (!days.has(dayKeyOf(day))) day = addDays(day, -1);
    while (days.has(dayKeyOf(day))) {
      current++;
      day = addDays(day, -1);
    }
    return { current, best };
  }

  function placeText() {
    if (leaders === null) return null;
    const rows = ranked(leaders);
    const mine = rows.find((entry) => entry.name === account.name);
    if (mine === undefined) return "Not on the board: it lists accounts of the role user only";
    const place = ordinal(mine.rank) + " of " + rows.length;
    const ahead = rows.filter((entry) => entry.points > mine.points);
    if (ahead.length > 0) {
      const next = ahead[ahead.length - 1];
      const gap = next.points - mine.points;
      return place + ", " + pointsText(gap) + " behind " +
        ahead.filter((entry) => entry.points === next.points).map((e) => e.name).join(" and ");
    }
    const tied = rows.filter((entry) => entry.points === mine.points && entry !== mine);
    if (tied.length > 0) return place + ", level with " + tied.map((e) => e.name).join(" and ");
    const behind = rows.filter((entry) => entry.points < mine.points);
    return behind.length === 0 ? place
      : place + ", " + pointsText(mine.points - behind[0].points) + " ahead of " + behind[0].name;
  }

  function renderToday() {
    if (account === null) return;
    const facts = [];
    if (history !== null) {
      const today = dayKeyOf(new Date());
      const days = new Set();
      let points = 0;
      for (const entry of history) {
        if (entry.user !== account.name) continue;
        const day = dayKey(entry.time);
        if (day === null) continue;
        days.add(day);
        if (day === today) points += Number(entry.pointsGained) || 0;
      }
      const { current, best } = streaks(days);
      facts.push(["Today", pointsText(points)]);
      facts.push(["Streak", current + (current === 1 ? " day" : " days") + " (best " + best +
                  ")"]);
    }
    const place = placeText();
    if (place !== null) facts.push(["Place", place]);
    byId("today-facts").replaceChildren(...facts.map(([term, value]) => {
      const item = element("div", term === "Place" ? "fact place" : "fact");
      item.append(element("dt", "", term), element("dd", "", value));
      return item;
    }));
  }

  // History, newest first, a page at a time, under a heading per day with times only; "Mine"
  // shows the signed-in user's rows only. A time that is no date stays whole, under "Other".

  function renderHistory() {
    const rows = historyMine ? history.filter((entry) => entry.user === account.name) : history;
    const shown = rows.slice(0, historyShown);
    const table = byId("history-table");
    table.querySelectorAll("tbody").forEach((body) => body.remove());
    let group = null;
    let groupDay;
    for (const entry of shown) {
      const day = dayKey(entry.time);
      if (group === null || day !== groupDay) {
        groupDay = day;
        group = element("tbody");
        const head = element("tr", "day");
        const title = element("th", "", day === null ? "Other times" : dayTitle(day));
        title.colSpan = 4;
        title.scope = "rowgroup";
        head.append(title);
        group.append(head);
        table.append(group);
      }
      const row = element("tr", "entry");
      row.append(element("td", "", entry.user), element("td", "", entry.task),
                 timeCell(entry.time, day), element("td", "num", entry.pointsGained));
      group.append(row);
    }
    byId("history-wrap").hidden = rows.length === 0;
    byId("history-empty").textContent = historyMine ? "You have not done anything yet."
      : "Nothing done yet.";
    byId("history-empty").hidden = rows.length > 0;
    byId("history-more").hidden = rows.length <= historyPage;
    byId("history-count").textContent = "Showing " + shown.length.toLocaleString() + " of " +
      rows.length.toLocaleString();
    byId("history-show-more").hidden = shown.length >= rows.length;
    markScrolling();
  }

  // A table too wide for the screen (a name of one long word) scrolls sideways; then it takes
  // the focus too, so that a keyboard can scroll it.
  function markScrolling() {
    const wrap = byId("history-wrap");
    if (wrap.scrollWidth > wrap.clientWidth) {
      wrap.tabIndex = 0;
      wrap.setAttribute("role", "region");
      wrap.setAttribute("aria-label", "Completions, scrolling sideways");
    } else {
      for (const name of ["tabindex", "role", "aria-label"]) wrap.removeAttribute(name);
    }
  }

  // The clock time under its day's heading; the whole text when it holds no date.
  function timeCell(time, day) {
    const cell = element("td", "time");
    const text = String(time);
    const clock = day === null ? "" : text.slice(11).trim();
    if (day === null || clock === "") {
      cell.textContent = text;
    } else {
      const node = element("time", "", clock);
      node.dateTime = text;
      cell.append(node);
    }
    return cell;
  }

  function showMoreHistory() {
    const firstNew = historyShown;
    historyShown += historyPage;
    renderHistory();
    // Keep the reader's place: the first row just added is where reading goes on.
    const row = byId("history-table").querySelectorAll("tr.entry")[firstNew];
    if (row) {
      row.tabIndex = -1;
      row.focus();
    }
  }

  function chooseHistory(mine) {
    historyMine = mine;
    historyShown = historyPage;
    byId("history-mine").setAttribute("aria-pressed", String(mine));
    byId("history-all").setAttribute("aria-pressed", String(!mine));
    if (history !== null) renderHistory();
  }

  // Progress: by default the signed-in user's points per day over the last 14 days, as bars;
  // "All time" is the race of the leaders, each person's completions added up over time.
  // Both count a completion at its activity's current points, as the history report gives
  // them; the figure beside each name is the leaderboard's total.

  // "2026-12-20 18:30" and other forms that Date understands; null when the text is no time.
  function timeValue(text) {
    const parts = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(text));
    if (parts) {
      return new Date(+parts[1], +parts[2] - 1, +parts[3], +parts[4], +parts[5],
                      +(parts[6] || 0)).getTime();
    }
    const parsed = Date.parse(String(text));
    return Number.isFinite(parsed) ? parsed : null;
  }

  // Accounts the board lists; the chart leaves out the others, as the board does.
  function onBoard(name) {
    return leaders === null || leaders.some((entry) => entry.name === name);
  }

  function boardPoints(name, fallback) {
    const entry = (leaders || []).find((item) => item.name === name);
    return entry === undefined ? fallback : entry.points;
  }

  function progressSeries() {
    const timed = [];
    for (const entry of history) {
      if (!onBoard(entry.user)) continue;
      const at = timeValue(entry.time);
      const points = Number(entry.pointsGained);
      if (at !== null && Number.isFinite(points)) timed.push({ user: entry.user, at, points });
    }
    timed.sort((a, b) => a.at - b.at);  // stable: equal times keep the history's order
    const byUser = new Map();
    for (const entry of timed) {
      let series = byUser.get(entry.user);
      if (series === undefined) {
        series = { user: entry.user, total: 0, steps: [] };
        byUser.set(entry.user, series);
      }
      series.total += entry.points;
      series.steps.push({ at: entry.at, total: series.total });
    }
    const all = [...byUser.values()].sort((a, b) => b.total - a.total);
    const picked = all.slice(0, 3);
    const me = all.find((series) => series.user === account.name);
    if (me !== undefined && !picked.includes(me)) picked.push(me);
    return { picked, first: timed.length ? timed[0].at : 0,
             last: timed.length ? timed[timed.length - 1].at : 0 };
  }

  function niceStep(range) {
    const rough = range / 4;
    const power = Math.pow(10, Math.floor(Math.log10(Math.max(rough, 1))));
    for (const factor of [1, 2, 5, 10]) {
      if (power * factor >= rough) return power * factor;
    }
    return power * 10;
  }

  function dateLabel(at) {
    return new Date(at).toLocaleDateString(undefined, { month: "short", day: "numeric" });
  }

  // The value axis from `low` to `high`, 0 always on it, in steps of a round size.
  function valueScale(low, high, top, bottom) {
    const least = Math.min(0, low);
    const most = Math.max(0, high, least + 1);
    const step = niceStep(most - least);
    const yMax = Math.ceil(most / step) * step;
    const yMin = Math.floor(least / step) * step;
    const y = (value) => top + (yMax - value) / (yMax - yMin) * (bottom - top);
    return { y, step, yMax, yMin };
  }

  function drawGrid(svg, scale, left, right) {
    for (let value = scale.yMin; value <= scale.yMax; value += scale.step) {
      svg.append(svgElement("line", { class: value === 0 ? "grid zero" : "grid", x1: left,
                                      x2: right, y1: scale.y(value), y2: scale.y(value) }));
      const label = svgElement("text", { class: "axis", x: left - 6, y: scale.y(value) + 4,
                                         "text-anchor": "end" });
      label.textContent = String(value);
      svg.append(label);
    }
  }

  function chooseChart(race) {
    chartRace = race;
    byId("chart-days").setAttribute("aria-pressed", String(!race));
    byId("chart-race").setAttribute("aria-pressed", String(race));
    if (history !== null && account !== null) renderChart();
  }

  function renderChart() {
    if (chartRace) renderRace(); else renderDays();
  }

  function renderDays() {
    const chart = byId("chart");
    const today = new Date();
    const days = [];
    for (let back = 13; back >= 0; back--) {
      const date = addDays(today, -back);
      days.push({ key: dayKeyOf(date), date, points: 0 });
    }
    const index = new Map(days.map((day, at) => [day.key, at]));
    for (const entry of history) {
      if (entry.user !== account.name) continue;
      const at = index.get(dayKey(entry.time));
      if (at !== undefined) days[at].points += Number(entry.pointsGained) || 0;
    }
    byId("chart-empty").hidden = true;
    byId("chart-legend").replaceChildren();
    const width = Math.max(chart.clientWidth, 280);
    const height = 200;
    const pad = { left: 40, right: 8, top: 18, bottom: 26 };
    const scale = valueScale(Math.min(...days.map((day) => day.points)),
                             Math.max(...days.map((day) => day.points)), pad.top,
                             height - pad.bottom);
    const slot = (width - pad.left - pad.right) / days.length;
    const total = days.reduce((sum, day) => sum + day.points, 0);
    const svg = svgElement("svg", { width, height, viewBox: "0 0 " + width + " " + height,
                                    role: "group", "aria-labelledby": "chart-note" });
    drawGrid(svg, scale, pad.left, width - pad.right);
    days.forEach((day, at) => {
      const x = pad.left + at * slot;
      const top = scale.y(Math.max(day.points, 0));
      const bar = svgElement("g", { class: "bar", tabindex: 0, role: "img",
        "aria-label": dayLabelLong(day.date) + ": " + pointsText(day.points) });
      const title = svgElement("title");
      title.textContent = dayLabelLong(day.date) + ": " + pointsText(day.points);
      bar.append(title, svgElement("rect", { x: x + slot * 0.15, y: top, width: slot * 0.7,
        height: Math.max(Math.abs(scale.y(0) - scale.y(day.points)), day.points === 0 ? 0 : 1) }));
      const value = svgElement("text", { class: "bar-value", x: x + slot / 2,
        y: day.points < 0 ? scale.y(day.points) + 14 : top - 4, "text-anchor": "middle" });
      value.textContent = String(day.points);
      bar.append(value);
      svg.append(bar);
      if (at % 7 === 0 || at === days.length - 1) {
        const label = svgElement("text", { class: "axis", x: x + slot / 2, y: height - 8,
                                           "text-anchor": "middle" });
        label.textContent = dateLabel(day.date.getTime());
        svg.append(label);
      }
    });
    chart.replaceChildren(svg);
    const best = days.reduce((top, day) => (day.points > top.points ? day : top), days[0]);
    byId("chart-note").textContent = "Your points per day, the last 14 days: " +
      pointsText(total) + " in all" + (best.points > 0 ? ", most on " +
      dayLabelLong(best.date) + " (" + pointsText(best.points) + ")" : "") +
      ". Each completion counts at its activity's current points.";
    byId("chart-note").hidden = false;
  }

  function dayLabelLong(date) {
    return date.toLocaleDateString(undefined, { weekday: "short", month: "short",
                                                day: "numeric" });
  }

  function renderRace() {
    const chart = byId("chart");
    const legend = byId("chart-legend");
    const { picked, first, last } = progressSeries();
    byId("chart-note").hidden = picked.length === 0;
    if (picked.length === 0) {
      chart.replaceChildren();
      legend.replaceChildren();
      byId("chart-empty").textContent = "Points show here once something is done.";
      byId("chart-empty").hidden = false;
      return;
    }
    byId("chart-empty").hidden = true;

    const width = Math.max(chart.clientWidth, 280);
    const height = 220;
    const pad = { left: 40, right: 16, top: 12, bottom: 28 };
    const totals = picked.flatMap((series) => series.steps.map((point) => point.total));
    const scale = valueScale(Math.min(...totals), Math.max(...totals), pad.top,
                             height - pad.bottom);
    // Completions all at one moment still get a day's width, centred on it.
    const oneDay = 24 * 60 * 60 * 1000;
    const from = last > first ? first : first - oneDay / 2;
    const to = last > first ? last : last + oneDay / 2;
    const x = (at) => pad.left + (at - from) / (to - from) * (width - pad.left - pad.right);
    const y = scale.y;
    const sameDay = dateLabel(first) === dateLabel(last);

    const summary = picked.map((series) => series.user + " " +
      pointsText(boardPoints(series.user, series.total)) +
      (series.user === account.name ? " (you)" : "")).join(", ");
    const svg = svgElement("svg", {
      width, height, viewBox: "0 0 " + width + " " + height, role: "img",
      "aria-label": "Points from the history over time, " + dateLabel(first) +
        (sameDay ? "" : " to " + dateLabel(last)) + "; on the leaderboard: " + summary,
    });
    drawGrid(svg, scale, pad.left, width - pad.right);
    const dates = sameDay ? [[(first + last) / 2, "middle"]]
      : [[first, "start"], [last, "end"]];
    for (const [at, anchor] of dates) {
      const label = svgElement("text", { class: "axis", x: x(at), y: height - 8,
                                         "text-anchor": anchor });
      label.textContent = dateLabel(at);
      svg.append(label);
    }
    // Drawn in reverse, so that the signed-in user and then the leader end up on top.
    const mineLast = (series) => (series.user === account.name ? 1 : 0);
    const ordered = picked.slice().sort((a, b) => mineLast(a) - mineLast(b));
    const styles = new Map(picked.filter((series) => series.user !== account.name)
      .map((series, index) => [series, "series-" + (index + 1)]));
    for (const series of ordered) {
      const style = series.user === account.name ? "series-me" : styles.get(series);
      let path = "M" + x(from).toFixed(1) + " " + y(0).toFixed(1);
      let previous = 0;
      for (const point of series.steps) {
        path += "H" + x(point.at).toFixed(1) + "V" + y(point.total).toFixed(1);
        previous = point.total;
      }
      path += "H" + x(to).toFixed(1) + "V" + y(previous).toFixed(1);
      svg.append(svgElement("path", { class: "line " + style, d: path }));
      svg.append(svgElement("circle", { class: "dot " + style, cx: x(to), cy: y(previous),
                                        r: series.user === account.name ? 4.5 : 3.5 }));
    }
    chart.replaceChildren(svg);
    byId("chart-note").textContent = "Each line adds up a person's completions in the history, " +
      "each at its activity's current points; the figure beside a name is the leaderboard's " +
      "total, which also counts points from before the history.";

    legend.replaceChildren(...picked.map((series) => {
      const style = series.user === account.name ? "series-me" : styles.get(series);
      const item = element("li", "legend-item");
      const key = svgElement("svg", { class: "legend-key", width: 24, height: 10,
                                      "aria-hidden": "true" });
      key.append(svgElement("line", { class: "line " + style, x1: 1, x2: 23, y1: 5, y2: 5 }));
      item.append(key, element("span", "legend-name",
                               series.user + (series.user === account.name ? " (you)" : "")),
                  element("span", "legend-points",
                          pointsText(boardPoints(series.user, series.total))));
      return item;
    }));
  }

  function start() {
    byId("sign-in-form").addEventListener("submit", signIn);
    byId("sign-out").addEventListener("click", () => {
      sendAllPending();  // what was pressed before signing out still counts
      signOut();
    });
    byId("add-task").addEventListener("submit", addTask);
    byId("refresh").addEventListener("click", () => {
      clearAlert();
      usual = null;
      loadEverything();
    });
    byId("history-show-more").addEventListener("click", showMoreHistory);
    byId("history-mine").addEventListener("click", () => chooseHistory(true));
    byId("history-all").addEventListener("click", () => chooseHistory(false));
    byId("board-week").addEventListener("click", () => chooseBoard(true));
    byId("board-all").addEventListener("click", () => chooseBoard(false));
    byId("chart-days").addEventListener("click", () => chooseChart(false));
    byId("chart-race").addEventListener("click", () => chooseChart(true));
    // The whole report again only after a while: back on the tab after a minute or more, or
    // every few minutes while the tab is shown.
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) {
        hiddenAt = Date.now();
      } else if (account !== null && Date.now() - hiddenAt >= historyStaleMs) {
        loadEverything();
      }
    });
    setInterval(() => {
      if (account !== null && !document.hidden &&
          Date.now() - historyReadAt >= historyRefreshMs) {
        load(["leaders", "history"]);
      }
    }, historyStaleMs);
    window.addEventListener("pagehide", sendAllPending);
    let chartWidth = 0;
    new ResizeObserver(() => {
      const width = byId("chart").clientWidth;
      if (width !== chartWidth && history !== null && account !== null) renderChart();
      chartWidth = width;
    }).observe(byId("chart"));
    new ResizeObserver(markScrolling).observe(byId("history-wrap"));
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
