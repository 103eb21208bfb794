#pragma once
// What the raw benchmarks share: SQLite's handles in owners, and a connection opened as the
// service opens its file. Each benchmark defines kProgram, which starts its failure lines; a
// failure prints "kProgram: what: SQLite's text" and exits with status 1.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tally::bench {

extern const char* const kProgram;

struct connectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
struct statementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using connectionHandle = std::unique_ptr<sqlite3, connectionCloser>;
using statementHandle = std::unique_ptr<sqlite3_stmt, statementFinalizer>;

[[noreturn]] inline void fail(sqlite3* connection, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what,
               connection != nullptr ? sqlite3_errmsg(connection) : "out of memory");
  std::exit(1);
}

inline statementHandle prepare(sqlite3* connection, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(connection, sql, -1, &raw, nullptr);
  statementHandle prepared(raw);
  if (code != SQLITE_OK) fail(connection, sql);
  return prepared;
}

inline void exec(sqlite3* connection, const char* sql) {
  if (sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(connection, sql);
}

// The service's connection settings, on the file at `path`.
inline connectionHandle openAsService(const char* path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(
      path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI, nullptr);
  connectionHandle connection(raw);
  if (opened != SQLITE_OK) fail(raw, "open");
  exec(raw, "PRAGMA busy_timeout = 5000;");
  exec(raw, "PRAGMA locking_mode = NORMAL;");
  exec(raw, "PRAGMA synchronous = NORMAL;");
  return connection;
}

}  // namespace tally::bench
