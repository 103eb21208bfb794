// The tally front end: sign-in, catalogue, completions, leaderboard, progress chart and history.
// The signed-in account lives in sessionStorage and its uid goes into every completion; where
// the service signs sessions, its cookie rides along on every request and a 401 ends the visit
// here too. Values from the service reach the page only as text.
"use strict";

(() => {
  const accountKey = "tally.account";
  const historyPage = 50;
  const loadingDelayMs = 300;  // answers faster than this show no loading state at all
  const confirmationMs = 4000;
  const svgNs = "http://www.w3.org/2000/svg";
  const byId = (id) => document.getElementById(id);

  let account = null;  // { uid, name, role, points } of the signed-in user
  let tasks = null;  // each list stays as last loaded until a newer answer replaces it
  let leaders = null;
  let history = null;
  let historyShown = historyPage;
  let historyMine = false;
  let statusTimer = 0;
  let alertLists = null;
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
  async function callApi(method, path, body) {
    const options = { method, cache: "no-store", credentials: "same-origin", headers: {} };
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
    if (response.status === 401 && account !== null) sessionEnded();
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

  function notice(kind, message, retry) {
    const box = element("div", "notice " + kind);
    box.append(element("span", "notice-text", message));
    if (retry) {
      const again = element("button", "notice-action", "Retry");
      again.type = "button";
      again.addEventListener("click", () => {
        clearAlert();
        retry();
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
  function showAlert(message, retry, lists) {
    clearTimeout(statusTimer);
    byId("status").replaceChildren();
    byId("alert").replaceChildren(notice("error", message, retry));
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
      byId("sign-in-form").reset();
      clearMessages();
      renderAccount();
      byId("activities-title").focus();
      loadEverything();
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
    tasks = leaders = history = null;
    historyShown = historyPage;
    clearMessages();
    for (const id of ["task-list", "leader-list", "history-body", "chart", "chart-legend"]) {
      byId(id).replaceChildren();
    }
    for (const id of ["task-empty", "leader-empty", "chart-empty", "history-empty", "history-wrap",
                      "history-more"]) {
      byId(id).hidden = true;
    }
    renderAccount();
  }

  function signOut() {
    forgetAccount();
    byId("sign-in-error").hidden = true;
    byId("sign-in-name").focus();
  }

  // The service no longer accepts this visit's session: back to the sign-in form.
  function sessionEnded() {
    forgetAccount();
    const error = byId("sign-in-error");
    error.textContent = "Your session has ended. Please sign in again.";
    error.hidden = false;
    byId("sign-in-name").focus();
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
      }
    },
    history: async () => {
      const answer = await whileLoading("progress-card",
        () => fetchList("history", "history-card", "/getHistory", "history"));
      if (answer !== null) {
        history = answer.slice().reverse();
        renderHistory();
        renderChart();
      }
    },
  };

  const listNames = { tasks: "the activities", leaders: "the leaderboard", history: "the history" };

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
              (stale ? " What you see may be out of date." : ""), () => load(failed), failed);
  }

  const shownLists = () => ({ tasks, leaders, history });
  const placeholders = {
    tasks: ["task-empty"], leaders: ["leader-empty"], history: ["history-empty", "chart-empty"],
  };

  function loadEverything() {
    return load(["tasks", "leaders", "history"]);
  }

  // Catalogue

  function renderTasks() {
    byId("task-list").replaceChildren(...tasks.map(taskItem));
    byId("task-empty").textContent = "No activities yet.";
    byId("task-empty").hidden = tasks.length > 0;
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
    if (account === null || isBusy(button)) return;
    setBusy(button, true);
    try {
      const answer = await callApi("POST", "/completeTask", {
        uid: account.uid,
        tid: activity.tid,
        time: localTime(new Date()),
        pointsGained: activity.points,
      });
      // The header follows the leaderboard's answer; only an account that the leaderboard
      // leaves out counts its own completions here.
      if (account.role !== "user") {
        account.points += answer.pointsGained;
        storeAccount();
        renderAccount();
      }
      showStatus("Done: " + activity.name + " (+" + pointsText(answer.pointsGained) + ")");
      await load(["leaders", "history"]);
    } catch (failure) {
      if (failure.status !== 401) {
        showAlert("Could not record \u201c" + activity.name + "\u201d: " + failure.message + ".");
      }
    } finally {
      setBusy(button, false);
    }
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
      await callApi("POST", "/addTask", { tid: 0, name, points });
      byId("add-name").value = "";
      byId("add-name").focus();
      showStatus("Added: " + name + " (" + pointsText(points) + ")");
      await load(["tasks"]);
    } catch (failure) {
      if (failure.status !== 401) {
        showAlert("Could not add \u201c" + name + "\u201d: " + failure.message + ".");
      }
    } finally {
      setBusy(submit, false);
    }
  }

  // Leaderboard: the service lists accounts in database order; the ranking is made here.
  // Equal points share a rank and the next rank skips (1, 1, 3); no medal without points.

  function ranked(entries) {
    const sorted = entries.slice().sort((a, b) => b.points - a.points);
    return sorted.map((entry) => ({
      ...entry,
      rank: 1 + sorted.filter((other) => other.points > entry.points).length,
    }));
  }

  function renderLeaders() {
    const rows = ranked(leaders);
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

  // History, newest first, a page at a time; "Mine" shows the signed-in user's rows only.

  function renderHistory() {
    const rows = historyMine ? history.filter((entry) => entry.user === account.name) : history;
    const shown = rows.slice(0, historyShown);
    byId("history-body").replaceChildren(...shown.map((entry) => {
      const row = element("tr");
      row.append(element("td", "", entry.user), element("td", "", entry.task),
                 timeCell(entry.time), element("td", "num", entry.pointsGained));
      return row;
    }));
    byId("history-wrap").hidden = rows.length === 0;
    byId("history-empty").textContent = historyMine ? "You have not done anything yet."
      : "Nothing done yet.";
    byId("history-empty").hidden = rows.length > 0;
    byId("history-more").hidden = rows.length <= historyPage;
    byId("history-count").textContent = "Showing " + shown.length.toLocaleString() + " of " +
      rows.length.toLocaleString();
    byId("history-show-more").hidden = shown.length >= rows.length;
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

  function showMoreHistory() {
    const firstNew = historyShown;
    historyShown += historyPage;
    renderHistory();
    // Keep the reader's place: the first row just added is where reading goes on.
    const row = byId("history-body").rows[firstNew];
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

  // Progress chart: each person's points added up over time, from the history. The signed-in
  // user is drawn strongest; the leaders beside, each with its own dash. The legend below is
  // the chart in words.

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

  function progressSeries() {
    const timed = [];
    for (const entry of history) {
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

  function renderChart() {
    const chart = byId("chart");
    const legend = byId("chart-legend");
    const { picked, first, last } = progressSeries();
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
    const top = Math.max(...picked.map((series) => series.total), 1);
    const lowest = (series) => Math.min(...series.steps.map((point) => point.total));
    const bottom = Math.min(0, ...picked.map(lowest));
    const step = niceStep(top - bottom);
    const yMax = Math.ceil(top / step) * step;
    const yMin = Math.floor(bottom / step) * step;
    const span = Math.max(last - first, 1);
    const x = (at) => pad.left + (at - first) / span * (width - pad.left - pad.right);
    const y = (total) => pad.top + (yMax - total) / (yMax - yMin) * (height - pad.top - pad.bottom);

    const summary = picked.map((series) => series.user + " " + pointsText(series.total) +
      (series.user === account.name ? " (you)" : "")).join(", ");
    const svg = svgElement("svg", {
      width, height, viewBox: "0 0 " + width + " " + height, role: "img",
      "aria-label": "Points over time, " + dateLabel(first) + " to " + dateLabel(last) + ": " +
        summary,
    });
    for (let value = yMin; value <= yMax; value += step) {
      svg.append(svgElement("line", { class: "grid", x1: pad.left, x2: width - pad.right,
                                      y1: y(value), y2: y(value) }));
      const label = svgElement("text", { class: "axis", x: pad.left - 6, y: y(value) + 4,
                                         "text-anchor": "end" });
      label.textContent = String(value);
      svg.append(label);
    }
    for (const [at, anchor] of [[first, "start"], [last, "end"]]) {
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
      let path = "M" + x(first).toFixed(1) + " " + y(0).toFixed(1);
      let previous = 0;
      for (const point of series.steps) {
        path += "H" + x(point.at).toFixed(1) + "V" + y(point.total).toFixed(1);
        previous = point.total;
      }
      path += "H" + x(last).toFixed(1) + "V" + y(previous).toFixed(1);
      svg.append(svgElement("path", { class: "line " + style, d: path }));
      svg.append(svgElement("circle", { class: "dot " + style, cx: x(last), cy: y(previous),
                                        r: series.user === account.name ? 4.5 : 3.5 }));
    }
    chart.replaceChildren(svg);

    legend.replaceChildren(...picked.map((series) => {
      const style = series.user === account.name ? "series-me" : styles.get(series);
      const item = element("li", "legend-item");
      const key = svgElement("svg", { class: "legend-key", width: 24, height: 10,
                                      "aria-hidden": "true" });
      key.append(svgElement("line", { class: "line " + style, x1: 1, x2: 23, y1: 5, y2: 5 }));
      item.append(key, element("span", "legend-name",
                               series.user + (series.user === account.name ? " (you)" : "")),
                  element("span", "legend-points", pointsText(series.total)));
      return item;
    }));
  }

  function start() {
    byId("sign-in-form").addEventListener("submit", signIn);
    byId("sign-out").addEventListener("click", signOut);
    byId("add-task").addEventListener("submit", addTask);
    byId("refresh").addEventListener("click", () => {
      clearAlert();
      loadEverything();
    });
    byId("history-show-more").addEventListener("click", showMoreHistory);
    byId("history-mine").addEventListener("click", () => chooseHistory(true));
    byId("history-all").addEventListener("click", () => chooseHistory(false));
    let chartWidth = 0;
    new ResizeObserver(() => {
      const width = byId("chart").clientWidth;
      if (width !== chartWidth && history !== null && account !== null) renderChart();
      chartWidth = width;
    }).observe(byId("chart"));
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
