#pragma once
// Owners of the SQLite handles: a connection and a prepared statement. Each closes what it
// holds when destroyed and never reports a failure to close.

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace tally::store {

// sqlite3_close_v2: a connection that still has prepared statements closes once the last of
// them is finalized, instead of failing.
struct connectionCloser {
  void operator()(sqlite3* connection) const noexcept;
};
struct statementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept;
};
using connectionHandle = std::unique_ptr<sqlite3, connectionCloser>;
using statementHandle = std::unique_ptr<sqlite3_stmt, statementFinalizer>;

}  // namespace tally::store
