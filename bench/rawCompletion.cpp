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
#include <string>

#include "rawSqlite.h"

const char* const tally::bench::kProgram = "rawCompletion";

namespace {

using tally::bench::connectionHandle;
using tally::bench::exec;
using tally::bench::fail;
using tally::bench::openAsService;
using tally::bench::prepare;
using tally::bench::statementHandle;

constexpr const char* kInsert =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";
constexpr const char* kUpdate = "UPDATE users SET points = points + ? WHERE uid=?";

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
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // as the service runs it
  const connectionHandle connection = openAsService(argv[1]);
  sqlite3* raw = connection.get();

  statementHandle insert = prepare(raw, kInsert);
  statementHandle update = prepare(raw, kUpdate);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long commits = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (prepareEach) {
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
