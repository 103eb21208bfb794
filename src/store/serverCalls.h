#pragma once
// libpq's calls that wait for the server, each given a deadline instead of waiting for as long
// as the server takes: a stalled server, or a network that drops packets, must not hold a
// request longer than the budget every database call has, the SQLite file's busy timeout.

#include <chrono>
#include <string>
#include <string_view>

#include "store/engine.h"
#include "store/postgresqlHandles.h"

namespace tally::store {

using serverClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kServerBudget{5000};
// What a call answers when its deadline passed first.
inline constexpr std::string_view kNoAnswer = "the server did not answer within 5000 ms";

inline serverClock::time_point budgetFromNow() { return serverClock::now() + kServerBudget; }

// What connectBefore found: whether the connection was ready or failed before the deadline,
// and why it failed (libpq's or the server's text, a line or more for each host tried).
struct connectionAttempt {
  bool answered = false;
  std::string failure;
};

// Opens a connection to `url` (its server's errors told at `verbosity`, a libpq PGVerbosity),
// trying a multi-host URL's hosts in turn, each within its connect_timeout. *opened holds the
// connection when it is ready (PQstatus CONNECTION_OK).
connectionAttempt connectBefore(const std::string& url, serverClock::time_point deadline,
                                int verbosity, serverConnectionHandle* opened);

// Waits until PQgetResult can answer without waiting; false when the deadline passed first.
// A connection that breaks meanwhile counts as ready: PQgetResult then tells the failure.
bool awaitResult(pg_conn* connection, serverClock::time_point deadline);

// Reads the results of one command sent with PQsend*: *result gets the first that failed, else
// the last. False when the deadline passed first.
bool commandResult(pg_conn* connection, serverClock::time_point deadline, resultHandle* result);

// Opens one connection to `url` and closes it again. Refused (text "SETTING: reason", the
// reason libpq's or the server's first line) when it can never work: authentication failed, the
// database does not exist, or libpq cannot use the URL; unreachable when the server may yet
// come: refused, timed out, starting up, out of connection slots.
startUpCheck probeServer(const std::string& url, std::string_view setting);

// probeServer's verdict on libpq's message for a connection that failed (in its verbose form,
// which names the server's SQLSTATE), with the text shown: the first line without the SQLSTATE.
startUpCheck classifyConnectionFailure(std::string_view message, std::string_view setting);

// Whether transaction `id` (a decimal xid8) of a server that has restarted since may have
// committed there, by `nextId`, the "EPOCH:ID" the server's latest checkpoint counts from. A
// crash loses the ids handed out after the last WAL that reached the disk, and the recovered
// server hands them out again; but it counts past every id its WAL names, a committed one's
// too. Right after a restart, the latest checkpoint is the shutdown or end-of-recovery one.
bool idSurvived(std::string_view id, std::string_view nextId);

}  // namespace tally::store
