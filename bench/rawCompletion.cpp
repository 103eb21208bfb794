// The ceiling for POST /completeTask: the completion's transaction in a tight loop on one
// thread, on the service's file with the service's connection settings, and nothing else.
//
//   build/rawCompletion DATABASE_FILE [SECONDS] [once|each]
//
// once (the default) prepares the two statements once and reuses them; each prepares them
// for every transaction, as the service's transaction does. Prints commits per second.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// sqlite3_close_v2 does nothing for null and, while statements are still open, puts off the real
// close until the last of them is finalized.
struct connectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
struct statementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using connectionHandle = std::unique_ptr<sqlite3, connectionCloser>;
using statementHandle = std::unique_ptr<sqlite3_stmt, statementFinalizer>;

constexpr const char* kInsert =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";
constexpr const char* kUpdate = "UPDATE users SET points = points + ? WHERE uid=?";

// Exits without running the destructors of main's locals, so a transaction still open is never
// committed. A null connection means sqlite3_open_v2 could not allocate one, which leaves no
// handle to ask for a message.
[[noreturn]] void fail(sqlite3* connection, const char* what) {
  std::fprintf(stderr, "rawCompletion: %s: %s\n", what,
               connection != nullptr ? sqlite3_errmsg(connection) : "out of memory");
  std::exit(1);
}

statementHandle prepare(sqlite3* connection, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(connection, sql, -1, &raw, nullptr);
  // On an error SQLite leaves raw null, so the handle is empty.
  statementHandle prepared(raw);
  if (code != SQLITE_OK) fail(connection, sql);
  return prepared;
}

void exec(sqlite3* connection, const char* sql) {
  if (sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(connection, sql);
}

// The result of sqlite3_step is not looked at: sqlite3_reset returns the error of the last step,
// so one check covers both. The reset also readies the statement for its next run.
void runToEnd(sqlite3* connection, sqlite3_stmt* statement) {
  while (sqlite3_step(statement) == SQLITE_ROW) {
  }
  if (sqlite3_reset(statement) != SQLITE_OK) fail(connection, "step");
}

// One call adds a history row worth 5 points and 5 points to user 1, so 1000 commits leave 1000
// more rows and 5000 more points in the file.
void complete(sqlite3* connection, sqlite3_stmt* insert, sqlite3_stmt* update) {
  static const std::string kTime = "2024-05-01 18:30:00";
  // IMMEDIATE takes the write lock here, so any wait for another writer happens before the first
  // statement and not halfway through.
  exec(connection, "BEGIN IMMEDIATE");
  sqlite3_bind_int64(insert, 1, 1);
  sqlite3_bind_int64(insert, 2, 2);
  sqlite3_bind_text(insert, 3, kTime.data(), static_cast<int>(kTime.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 4, 5);
  runToEnd(connection, insert);
  sqlite3_bind_int64(update, 1, 5);
  sqlite3_bind_int64(update, 2, 1);
  runToEnd(connection, update);
  exec(connection, "COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_FILE [SECONDS] [once|each]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const bool prepareEach = argc > 3 && std::string(argv[3]) == "each";
  // Must come before the first connection is opened, because SQLite refuses this setting once it
  // is initialized.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // as the service runs it
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  const int opened = sqlite3_open_v2(
      argv[1], &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI, nullptr);
  // Owned before the check, since a failed open can still hand back a connection, which fail reads
  // the message from.
  const connectionHandle connection(raw);
  if (opened != SQLITE_OK) fail(raw, "open");
  exec(raw, "PRAGMA busy_timeout = 5000;");
  exec(raw, "PRAGMA locking_mode = NORMAL;");
  exec(raw, "PRAGMA synchronous = NORMAL;");

  // Declared after the connection, so both statements are finalized before it closes. This first
  // preparation is outside the measured time in either mode.
  statementHandle insert = prepare(raw, kInsert);
  statementHandle update = prepare(raw, kUpdate);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long commits = 0;
  // The clock is read only between transactions, so the last one may run past the end; the rate
  // therefore divides by the time taken, not by the seconds asked for.
  while (std::chrono::steady_clock::now() < end) {
    if (prepareEach) {
      // The assignment finalizes the statement of the previous round.
      insert = prepare(raw, kInsert);
      update = prepare(raw, kUpdate);
    }
    complete(raw, insert.get(), update.get());
    ++commits;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%s prepared %s: %ld commits in %.2f s, %.0f/s\n", sqlite3_db_filename(raw, "main"),
              prepareEach ? "each time" : "once", commits, took.count(),
              static_cast<double>(commits) / took.count());
  return 0;
}
