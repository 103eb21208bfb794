#pragma once
// The database handle: statements prepared and run, rows read back into records, and write
// transactions, on the engine chosen at start-up: the SQLite file by default
// (store/sqlite.h), or PostgreSQL (store/postgresql.h) when TALLY_DATABASE_URL names a server.
// The handle holds one engine (store/engine.h) and passes each call to it. A `database` is
// safe for concurrent use; the statements, cursors and transactions it hands out belong to one
// thread at a time and must not outlive it. Nothing here throws for a failed statement: each
// answers an outcome. docs/store.md draws the whole store.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "store/engine.h"
#include "store/parameter.h"
#include "store/rowSource.h"

namespace tally::store {

struct postgresqlSettings;

// A prepared statement. Empty (closed) when default-constructed, moved from, closed or when
// its prepare failed: it then fails every run with "sql: statement is closed".
class preparedStatement {
 public:
  preparedStatement() = default;
  preparedStatement(preparedStatement&&) noexcept = default;
  preparedStatement& operator=(preparedStatement&&) noexcept = default;
  ~preparedStatement() = default;

  // Binds `values` in order and runs the statement to its end.
  outcome execute(std::initializer_list<parameter> values);

  // Binds `values`, reads the first row into *row and ignores any further rows:
  // "sql: no rows in result set" when there is none. No connection is held once this returns.
  template <class Record>
  outcome queryRow(std::initializer_list<parameter> values, Record* row) {
    return queryRow(values, rowReader(row));
  }
  outcome queryRow(std::initializer_list<parameter> values, const rowReader& read);

  // Releases the prepared form on every connection that has one. Closing twice is harmless.
  void close() noexcept { statement_.reset(); }

  // How many connections hold a prepared form of this statement.
  std::size_t preparedForms() const;

 private:
  friend class database;
  std::unique_ptr<engineStatement> statement_;
};

// The rows of a many-row query. On SQLite it holds its connection until closed, destroyed or
// exhausted.
class cursor {
 public:
  cursor() = default;
  cursor(cursor&&) noexcept = default;
  cursor& operator=(cursor&&) noexcept = default;
  ~cursor() = default;

  // Steps to the next row. False at the end or when stepping failed; the cursor is closed then,
  // and failure() tells the two apart.
  bool next();
  // After next() gave false: the step's error, or ok at the end of the rows.
  const outcome& failure() const;

  // Reads the row that next() made current into *row.
  template <class Record>
  outcome read(Record* row) {
    return read(rowReader(row));
  }
  outcome read(const rowReader& read);

  // Puts the statement away for reuse and hands the connection back. Closing twice is harmless.
  void close() noexcept;
  bool isOpen() const;

 private:
  friend class database;
  friend class snapshot;
  std::unique_ptr<engineCursor> rows_;
};

// Statements that succeed or fail together on one connection, held from database::begin until
// commit() or destruction, with the process's write turn on SQLite. Destroying an uncommitted
// transaction rolls it back.
class transaction {
 public:
  transaction() = default;
  // The engine's transaction, lent to a write's work for the length of the call.
  explicit transaction(engineTransaction& lent) : work_(&lent) {}
  transaction(transaction&& other) noexcept;
  transaction& operator=(transaction&& other) noexcept;
  ~transaction() = default;

  // Runs `sql` with `values` to its end. A statement that would take a stored integer beyond
  // 64 bits fails (store/engine.h).
  outcome execute(std::string_view sql, std::initializer_list<parameter> values);

  // Runs `sql` with `values` and reads its first row into *row: the query's error,
  // "sql: no rows in result set" or a conversion error otherwise.
  template <class Record>
  outcome queryRow(std::string_view sql, std::initializer_list<parameter> values, Record* row) {
    return queryRow(sql, values, rowReader(row));
  }
  outcome queryRow(std::string_view sql, std::initializer_list<parameter> values,
                   const rowReader& read);

  // Ends the transaction and hands the connection back. On failure the transaction stays
  // open when SQLite kept it open (a later destruction rolls it back).
  outcome commit();

  bool isOpen() const { return work_ != nullptr && work_->isOpen(); }

 private:
  friend class database;
  std::unique_ptr<engineTransaction> owned_;  // empty while lent to a write's work
  engineTransaction* work_ = nullptr;
};

// Reads that all see one state of the database, on one connection held from database::read
// until close or destruction: a report built from them can never mix two states, and a lookup
// read twice finds the same row. The listing comes first; lookups are queued, then read in any
// order: on SQLite each runs when it is read, on PostgreSQL the first read sends them all, in
// the order queued, pipelined (store/postgresqlSnapshot.h). The texts given must outlive the
// snapshot.
class snapshot {
 public:
  snapshot() = default;
  snapshot(snapshot&&) noexcept = default;
  snapshot& operator=(snapshot&&) noexcept = default;
  ~snapshot() = default;

  // Runs `sql` without parameters as the snapshot's first statement; *rows reads its rows.
  outcome query(std::string_view sql, cursor* rows);
  // Queues the lookup of `sql`'s first row with `id` as its one parameter; gives its number.
  std::size_t queue(std::string_view sql, std::int64_t id);
  // Reads the first row of queued lookup `lookup` into *row: the statement's error, "sql: no
  // rows in result set" or a conversion error otherwise.
  template <class Record>
  outcome read(std::size_t lookup, Record* row) {
    return read(lookup, rowReader(row));
  }
  outcome read(std::size_t lookup, const rowReader& read);
  // Ends the reads and hands the connection back. Closing twice is harmless.
  void close() noexcept;

 private:
  friend class database;
  std::unique_ptr<engineSnapshot> reads_;
};

class database {
 public:
  // Records the file path; opens nothing and touches no file.
  explicit database(std::string path);
  database(const database&) = delete;
  database& operator=(const database&) = delete;
  ~database();

  // Prepares `sql` on a pooled connection. On failure *statement is empty.
  outcome prepare(std::string_view sql, preparedStatement* statement);

  // As prepare, for a read that must see every committed write (sign-in): never on a replica.
  outcome preparePrimary(std::string_view sql, preparedStatement* statement);

  // Runs `sql` without parameters. On success *rows holds one pooled connection until it is
  // exhausted or destroyed; on failure *rows is empty and nothing is held.
  outcome query(std::string_view sql, cursor* rows);

  // Takes a connection for reads that see one state of the database. On failure *reading is
  // empty and nothing is held.
  outcome read(snapshot* reading);

  // Waits for the write turn, takes a connection and runs "BEGIN IMMEDIATE" on it, all within
  // the busy timeout. On failure *work is empty and holds no turn.
  outcome begin(transaction* work);

  // Runs `work` inside "BEGIN IMMEDIATE" ... "COMMIT" in this process's writers' order, within
  // the busy timeout (`work` does not commit); rolls back when `work` or the commit fails, and
  // gives that failure, or "database is locked" when no turn came in time. `work` may run on
  // the thread of another caller, which runs the transactions queued behind its own one after
  // the other: it must touch nothing but the transaction and what its caller owns. Returns
  // once it has run. What `work` throws rolls its transaction back and is rethrown here, to
  // its own caller.
  using transactionWork = store::transactionWork;
  outcome write(const transactionWork& work);

  // Connections waiting in the pool for reuse (at most idleLimit()).
  std::size_t idleConnections() const;
  std::size_t idleLimit() const;
  // How many idle connections the pool keeps; the idle ones close. Start-up only (and tests):
  // never while other threads use the pool.
  void setIdleLimit(std::size_t limit);
  // Writers of this process waiting for their turn now, write() callers included.
  std::size_t waitingWriters() const;
  // Since the start: connections opened and closed (the SQLite file's; 0 on PostgreSQL), and
  // the time writers spent waiting for their turn or for their queued write() to be run.
  std::uint64_t connectionsOpened() const;
  std::uint64_t connectionsClosed() const;
  std::chrono::nanoseconds writersWaited() const;

  // From now on every statement runs on PostgreSQL. Called at start-up, before any statement
  // and before a second thread exists.
  void usePostgresql(const postgresqlSettings& settings);
  // Start-up: see engine::checkAtStartUp.
  startUpCheck checkAtStartUp();

 private:
  std::unique_ptr<engine> engine_;
};

// Reads TALLY_POOL_IDLE (a whole number; unset: kMaxIdleConnections) into db's idle limit.
// Fails with a text naming the value when it is not a whole number.
outcome applyPoolIdleSetting();

// The process-wide handle for "./database/data.db". Never destroyed: request threads may
// outlive main.
extern database& db;

}  // namespace tally::store
