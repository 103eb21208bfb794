#include "store/serverCalls.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace tally::store {
namespace {

// Waits for `events` on the socket until the deadline: true when they came.
bool awaitSocket(int socket, short events, serverClock::time_point deadline) {
  if (socket < 0) return true;  // nothing to wait on: the next libpq call fails at once
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - serverClock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{socket, events, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The SQLSTATE that libpq's verbose form puts after the severity ("FATAL:  28P01: ..."), cut
// from *line so that it reads as the default form does; empty when the line has none (libpq's
// own failures).
std::string takeSqlState(std::string* line) {
  for (const std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
    const std::size_t at = line->find(severity);
    if (at == std::string::npos) continue;
    const std::size_t code = at + severity.size();
    if (line->size() < code + 7 || line->compare(code + 5, 2, ": ") != 0) continue;
    bool valid = true;
    for (std::size_t i = code; i < code + 5; ++i) valid = valid && base::isAlnum((*line)[i]);
    if (!valid) continue;
    std::string state = line->substr(code, 5);
    line->erase(code, 7);
    return state;
  }
  return {};
}

}  // namespace

startUpCheck probeServer(const std::string& url, std::string_view setting) {
  serverConnectionHandle opened;
  const connectionAttempt attempt = connectBefore(url, budgetFromNow(), PQERRORS_VERBOSE, &opened);
  if (attempt.answered && attempt.failure.empty()) return {};
  if (!attempt.answered) {
    startUpCheck found;
    found.found = startUpCheck::verdict::unreachable;
    found.text = std::string(setting) + ": " + std::string(kNoAnswer);
    return found;
  }
  return classifyConnectionFailure(attempt.failure, setting);
}

startUpCheck classifyConnectionFailure(std::string_view message, std::string_view setting) {
  // Hints and the server's source location follow on lines of their own.
  std::string line(message.substr(0, message.find('\n')));
  const std::string state = takeSqlState(&line);
  // Without an SQLSTATE, libpq failed on its own: before trying any server when the URL is
  // unusable, or naming the server (or the host name it could not look up) when it tried.
  const bool triedServer = line.rfind("connection to server", 0) == 0 ||
                           line.rfind("could not translate host name", 0) == 0;
  const bool never =
      state.rfind("28", 0) == 0 || state == "3D000" || (state.empty() && !triedServer);
  startUpCheck found;
  found.found = never ? startUpCheck::verdict::refused : startUpCheck::verdict::unreachable;
  found.text = std::string(setting) + ": " + line;
  return found;
}

bool idSurvived(std::string_view id, std::string_view nextId) {
  const std::size_t colon = nextId.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::uint64_t> mine = wholeNumber(id);
  const std::optional<std::uint64_t> epoch = wholeNumber(nextId.substr(0, colon));
  const std::optional<std::uint64_t> next = wholeNumber(nextId.substr(colon + 1));
  if (!mine || !epoch || !next) return false;
  // An epoch is 32 bits, and so is the id within it.
  constexpr std::uint64_t kLargest = 0xffffffffu;
  return *epoch <= kLargest && *next <= kLargest && *mine < ((*epoch << 32) | *next);
}

namespace {

std::vector<std::string> splitAtCommas(std::string_view list) {
  std::vector<std::string> parts;
  if (list.empty()) return parts;
  for (std::size_t from = 0;;) {
    const std::size_t comma = list.find(',', from);
    parts.emplace_back(list.substr(from, comma - from));
    if (comma == std::string_view::npos) return parts;
    from = comma + 1;
  }
}

// A connection text taken apart for trying its hosts one at a time: the options every host
// shares, the lists libpq takes an entry of for each host in turn (a list of one serves every
// host), and the bound on each host's attempt.
struct hostAttempts {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::vector<std::string> hosts, addresses, ports;
  std::optional<std::chrono::seconds> eachWithin;

  std::size_t count() const { return std::max({hosts.size(), addresses.size(), std::size_t{1}}); }
};

// How `url` is tried host by host, or nothing when it names at most one host and no timeout
// (or when libpq cannot read it, or its lists do not pair up): then libpq is given the URL as
// it is and tells any fault itself.
std::optional<hostAttempts> attemptsOf(const std::string& url) {
  char* rawError = nullptr;
  const connectionOptions options(PQconninfoParse(url.c_str(), &rawError));
  const libpqText error(rawError);
  if (!options) return std::nullopt;
  hostAttempts attempts;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "host") {
      attempts.hosts = splitAtCommas(option->val);
    } else if (keyword == "hostaddr") {
      attempts.addresses = splitAtCommas(option->val);
    } else if (keyword == "port") {
      attempts.ports = splitAtCommas(option->val);
    } else {
      // libpq still reads the setting (and refuses a text it cannot read); a whole number
      // of seconds above zero bounds each host, as in libpq's blocking connect.
      if (keyword == "connect_timeout") {
        const std::optional<std::uint64_t> seconds = wholeNumber(option->val);
        if (seconds && *seconds > 0 && *seconds <= 86400)
          attempts.eachWithin = std::chrono::seconds(*seconds);
      }
      attempts.keywords.emplace_back(keyword);
      attempts.values.emplace_back(option->val);
    }
  }
  const std::size_t count = attempts.count();
  const auto pairs = [count](const std::vector<std::string>& list, bool oneServesAll) {
    return list.empty() || list.size() == count || (oneServesAll && list.size() == 1);
  };
  if (!pairs(attempts.hosts, false) || !pairs(attempts.addresses, false) ||
      !pairs(attempts.ports, true) || (count == 1 && !attempts.eachWithin))
    return std::nullopt;
  return attempts;
}

// The entry of `list` for the `n`th host.
const std::string& entryFor(const std::vector<std::string>& list, std::size_t n) {
  return list.size() == 1 ? list.front() : list[n];
}

// One host of `attempts` (the `n`th), with the options the hosts share.
pg_conn* startAttempt(const hostAttempts& attempts, std::size_t n) {
  std::vector<const char*> keywords, values;
  for (std::size_t i = 0; i < attempts.keywords.size(); ++i) {
    keywords.push_back(attempts.keywords[i].c_str());
    values.push_back(attempts.values[i].c_str());
  }
  const auto add = [&](const char* keyword, const std::vector<std::string>& list) {
    if (list.empty()) return;
    keywords.push_back(keyword);
    values.push_back(entryFor(list, n).c_str());
  };
  add("host", attempts.hosts);
  add("hostaddr", attempts.addresses);
  add("port", attempts.ports);
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectStartParams(keywords.data(), values.data(), 0);
}

// Drives a started connection until it is ready or failed; false when the deadline passed first.
bool pollConnection(pg_conn* connection, serverClock::time_point deadline, int verbosity) {
  if (connection == nullptr || PQstatus(connection) == CONNECTION_BAD) return true;
  // Before the server has said anything: its first answer comes in a later poll.
  PQsetErrorVerbosity(connection, static_cast<PGVerbosity>(verbosity));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (!awaitSocket(PQsocket(connection), state == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                     deadline))
      return false;
    state = PQconnectPoll(connection);
  }
  return true;
}

// libpq's text for a failed connection, never empty: an empty one would read as success.
std::string failureText(pg_conn* connection) {
  std::string text = PQerrorMessage(connection);
  return text.empty() ? "could not connect to the server\n" : text;
}

}  // namespace

// libpq bounds each host's attempt by the URL's connect_timeout only in its blocking connect;
// its polled one ignores the setting, so a host that answers nothing (its machine gone) would
// hold every new connection for the whole budget and the next host would never be tried. So a
// URL with several hosts, or with the setting, is tried here one host at a time, in libpq's
// order, each within connect_timeout and all within the deadline.
connectionAttempt connectBefore(const std::string& url, serverClock::time_point deadline,
                                int verbosity, serverConnectionHandle* opened) {
  const std::optional<hostAttempts> attempts = attemptsOf(url);
  if (!attempts) {
    opened->reset(PQconnectStart(url.c_str()));
    if (!pollConnection(opened->get(), deadline, verbosity)) return {false, {}};
    if (opened->get() == nullptr) return {true, "out of memory opening a connection"};
    if (PQstatus(opened->get()) == CONNECTION_OK) return {true, {}};
    return {true, failureText(opened->get())};
  }
  std::string failures;
  for (std::size_t n = 0; n < attempts->count(); ++n) {
    serverClock::time_point until = deadline;
    if (attempts->eachWithin) until = std::min(until, serverClock::now() + *attempts->eachWithin);
    opened->reset(startAttempt(*attempts, n));
    pg_conn* connection = opened->get();
    if (connection == nullptr) return {true, "out of memory opening a connection"};
    const bool answered = pollConnection(connection, until, verbosity);
    if (answered && PQstatus(connection) == CONNECTION_OK) return {true, {}};
    if (!answered && serverClock::now() >= deadline) return {false, {}};
    if (answered) {
      failures += failureText(connection);
    } else {
      const std::vector<std::string>& names =
          attempts->hosts.empty() ? attempts->addresses : attempts->hosts;
      // As libpq words a host that timed out.
      failures += "connection to server";
      if (!names.empty()) failures += " at \"" + entryFor(names, n) + '"';
      if (!attempts->ports.empty()) failures += ", port " + entryFor(attempts->ports, n);
      failures += " failed: timeout expired\n";
    }
  }
  opened->reset();
  return {true, failures};
}

bool awaitResult(pg_conn* connection, serverClock::time_point deadline) {
  while (PQisBusy(connection) == 1) {
    if (!awaitSocket(PQsocket(connection), POLLIN, deadline)) return false;
    if (PQconsumeInput(connection) == 0) return true;
  }
  return true;
}

bool commandResult(pg_conn* connection, serverClock::time_point deadline, resultHandle* result) {
  result->reset();
  bool failed = false;
  for (;;) {
    if (!awaitResult(connection, deadline)) return false;
    resultHandle next(PQgetResult(connection));
    if (!next) return true;
    const ExecStatusType status = PQresultStatus(next.get());
    if (failed) continue;
    failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    *result = std::move(next);
    // A broken connection answers with a failure again and again, never with the end.
    if (failed && PQstatus(connection) != CONNECTION_OK) return true;
  }
}

}  // namespace tally::store
