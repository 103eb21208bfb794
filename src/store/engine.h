#pragma once
// What an engine does for the database handle (store/database.h), which holds one and never
// asks which: prepare and run statements, read rows, run the write transactions. SQLite
// (store/sqlite.h) and PostgreSQL (store/postgresql.h) each implement it, and each keeps its
// own rules behind it: an integer sum beyond 64 bits fails the statement that makes it, by
// SQLite's pre-update check or by the server's refusal, so a stored integer stays an integer.
//
// Engines are safe for concurrent use; the statements, cursors and transactions they make
// belong to one thread at a time. Nothing here throws for a failed statement.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "store/parameter.h"
#include "store/rowSource.h"

namespace tally::store {

// Idle connections a pool keeps for reuse unless TALLY_POOL_IDLE says otherwise.
inline constexpr std::size_t kMaxIdleConnections = 2;

class transaction;  // store/database.h: what a write's work is handed

// A write's statements, run inside one transaction; see database::write.
using transactionWork = std::function<outcome(transaction&)>;

class engineStatement {
 public:
  virtual ~engineStatement() = default;
  // Binds `values` in order and runs the statement to its end.
  virtual outcome execute(std::initializer_list<parameter> values) = 0;
  // Binds `values` and hands the first row to `read`: "sql: no rows in result set" when there
  // is none. No connection is held once this returns.
  virtual outcome queryRow(std::initializer_list<parameter> values, const rowReader& read) = 0;
  // How many connections hold a prepared form of this statement, where the engine counts them.
  virtual std::size_t preparedForms() const = 0;
};

class engineCursor {
 public:
  virtual ~engineCursor() = default;
  // Steps to the next row; false at the end or when stepping failed, the cursor closed then.
  virtual bool next() = 0;
  // After next() gave false: the step's error, or ok at the end of the rows.
  virtual const outcome& failure() const = 0;
  // Hands the row that next() made current to `read`, or fails with "sql: no current row".
  virtual outcome read(const rowReader& read) = 0;
  virtual void close() noexcept = 0;
  virtual bool isOpen() const = 0;
};

// Rolled back when destroyed uncommitted.
class engineTransaction {
 public:
  virtual ~engineTransaction() = default;
  virtual outcome execute(std::string_view sql, std::initializer_list<parameter> values) = 0;
  virtual outcome queryRow(std::string_view sql, std::initializer_list<parameter> values,
                           const rowReader& read) = 0;
  virtual outcome commit() = 0;
  virtual bool isOpen() const = 0;
};

// What opening a first connection at start-up found.
struct startUpCheck {
  enum class verdict { ready, unreachable, refused };
  verdict found = verdict::ready;
  std::string text;  // "SETTING: reason", unless ready
};

// A lookup as a snapshot keeps it from queue until the lookup is read.
struct queuedLookup {
  std::string_view sql;
  std::int64_t id;
};

// Reads that all see one state of the database, on one connection held until close or
// destruction (see database::read). The texts given must outlive it.
class engineSnapshot {
 public:
  virtual ~engineSnapshot() = default;
  // The snapshot's first statement: `sql` without parameters, its rows read through *rows.
  virtual outcome query(std::string_view sql, std::unique_ptr<engineCursor>* rows) = 0;
  // Queues the lookup of `sql`'s first row with `id` as its one parameter; gives its number.
  virtual std::size_t queue(std::string_view sql, std::int64_t id) = 0;
  // Hands the first row of queued lookup `lookup` to `read`: the statement's error or
  // "sql: no rows in result set" otherwise.
  virtual outcome read(std::size_t lookup, const rowReader& read) = 0;
  // Ends the reads and hands the connection back.
  virtual void close() noexcept = 0;
};

class engine {
 public:
  virtual ~engine() = default;
  // Each fills its out-parameter only on success.
  virtual outcome prepare(std::string_view sql, std::unique_ptr<engineStatement>* statement) = 0;
  virtual outcome query(std::string_view sql, std::unique_ptr<engineCursor>* rows) = 0;
  virtual outcome begin(std::unique_ptr<engineTransaction>* work) = 0;
  virtual outcome write(const transactionWork& work) = 0;
  // Prepares a read that must see every committed write: where reads may go to a replica, it
  // goes to the primary instead.
  virtual outcome preparePrimary(std::string_view sql,
                                 std::unique_ptr<engineStatement>* statement) {
    return prepare(sql, statement);
  }
  // Where the engine talks to a server: opens one connection to each, so that a configuration
  // that can never work stops start-up. A file is opened by its first statement.
  virtual startUpCheck checkAtStartUp() { return {}; }
  // Takes a connection for reads that see one state; no statement runs yet on PostgreSQL.
  virtual outcome read(std::unique_ptr<engineSnapshot>* reading) = 0;

  // The pool's figures and its one knob, where the engine has them (see database).
  virtual std::size_t idleConnections() const = 0;
  virtual std::size_t idleLimit() const = 0;
  virtual void setIdleLimit(std::size_t limit) = 0;
  virtual std::size_t waitingWriters() const = 0;
  // Since the start: connections opened and closed, and the time writers spent waiting for
  // their turn or for their queued write to be run; 0 where the engine keeps no such count.
  virtual std::uint64_t connectionsOpened() const { return 0; }
  virtual std::uint64_t connectionsClosed() const { return 0; }
  virtual std::chrono::nanoseconds writersWaited() const { return {}; }
};

}  // namespace tally::store
