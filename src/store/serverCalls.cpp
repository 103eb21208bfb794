#include "store/serverCalls.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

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
  const bool answered = connectBefore(url, budgetFromNow(), PQERRORS_VERBOSE, &opened);
  if (answered && opened && PQstatus(opened.get()) == CONNECTION_OK) return {};
  if (!answered) {
    startUpCheck found;
    found.found = startUpCheck::verdict::unreachable;
    found.text = std::string(setting) + ": " + std::string(kNoAnswer);
    return found;
  }
  return classifyConnectionFailure(
      opened ? PQerrorMessage(opened.get()) : "out of memory opening a connection", setting);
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

bool connectBefore(const std::string& url, serverClock::time_point deadline, int verbosity,
                   serverConnectionHandle* opened) {
  opened->reset(PQconnectStart(url.c_str()));
  pg_conn* connection = opened->get();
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
