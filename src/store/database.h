#pragma once
// The database handle: a pool of SQLite connections to one file, on which statements are
// prepared and run and rows read back into records. A `database` is safe for concurrent use;
// the statements, cursors and transactions it hands out belong to one thread at a time and
// must not outlive it. Nothing here throws for a failed statement: each answers an outcome.
//
// When start-up chose PostgreSQL (store/postgresql.h), every statement runs there instead:
// each handle type carries its PostgreSQL form beside the SQLite one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/outcome.h"
#include "base/spinningMutex.h"
#include "store/parameter.h"
#include "store/postgresql.h"
#include "store/rows.h"
#include "store/sqliteHandles.h"
#include "store/writerQueue.h"

namespace tally::store {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kMaxIdleConnections = 2;  // unless TALLY_POOL_IDLE says otherwise

class database;

// One open connection and the statements kept prepared on it for reuse. Shared by the pool, the
// lease that lends it out and the prepared statements that hold a form on it: it closes when
// the last of them lets go. Only the holder of its lease touches the connection; the keep is
// also filled by statements closing on other threads, hence its lock.
struct pooledConnection {
  explicit pooledConnection(connectionHandle opened) : handle(std::move(opened)) {}
  ~pooledConnection();
  // Takes out a statement kept for `sql`, or gives an empty handle.
  statementHandle reuse(std::string_view sql);
  // Keeps a statement that has been reset, to be found by reuse().
  void keep(statementHandle statement) noexcept;

  connectionHandle handle;  // declared first: closed after the kept statements are finalized
  struct keptStatement {
    std::string_view sql;  // the statement's own text, which lives as long as it does
    statementHandle statement;
  };
  std::mutex keptMutex;
  std::vector<keptStatement> kept;
  // Counts this connection's close; shared with the pool that opened it.
  std::shared_ptr<std::atomic<std::uint64_t>> closedCount;
  // Set when a row update turned a stored integer into a floating-point number, which SQLite
  // does to an integer sum beyond 64 bits; a transaction's statement that did so fails.
  bool integerTurnedReal = false;
};
using sharedConnection = std::shared_ptr<pooledConnection>;

// One pooled connection lent out; handed back to the pool when released or destroyed.
class connectionLease {
 public:
  connectionLease() = default;
  connectionLease(database* pool, sharedConnection connection);
  connectionLease(connectionLease&& other) noexcept;
  connectionLease& operator=(connectionLease&& other) noexcept;
  ~connectionLease() { release(); }

  explicit operator bool() const { return connection_ != nullptr; }
  sqlite3* get() const { return connection_ ? connection_->handle.get() : nullptr; }
  const sharedConnection& shared() const { return connection_; }
  // Hands the connection back; afterwards the lease is empty.
  void release() noexcept;
  // Lets the connection close instead of pooling it: its state is not to be trusted.
  void discard() noexcept { connection_.reset(); }

 private:
  database* pool_ = nullptr;
  sharedConnection connection_;
};

// One run of a prepared statement on a leased connection. Destroying it resets the statement,
// hands the connection back and then, for a statement that writes, ends the write turn.
class statementRun {
 public:
  statementRun() = default;
  statementRun(const statementRun&) = delete;
  statementRun& operator=(const statementRun&) = delete;
  ~statementRun();

  // Steps to the first row: ok when one is ready, else the step's error or
  // "sql: no rows in result set".
  outcome firstRow();
  sqlite3_stmt* statement() const { return statement_; }

 private:
  friend class preparedStatement;
  writeTurn turn_;         // declared first: ended after the connection is handed back
  connectionLease lease_;  // handed back after the reset
  sqlite3_stmt* statement_ = nullptr;
};

// A statement prepared through database::prepare. Each run takes whichever connection the pool
// hands out and prepares the statement there first when it has not been prepared there yet.
// Empty (closed) when default-constructed, moved from or closed.
class preparedStatement {
 public:
  preparedStatement() = default;
  preparedStatement(preparedStatement&& other) noexcept;
  preparedStatement& operator=(preparedStatement&& other) noexcept;
  ~preparedStatement() { close(); }

  // Binds `values` in order and runs the statement to its end.
  outcome execute(std::initializer_list<parameter> values);

  // Binds `values`, reads the first row into *row and ignores any further rows. The connection
  // goes back to the pool before this returns.
  template <class Record>
  outcome queryRow(std::initializer_list<parameter> values, Record* row) {
    if (remote_) return remote_.queryRow(values, row);
    statementRun run;
    if (outcome started = start(values, &run); !started.ok()) return started;
    if (outcome stepped = run.firstRow(); !stepped.ok()) return stepped;
    return readRow(run.statement(), row);
  }

  // Releases the prepared form on every connection that has one. Closing twice is harmless.
  void close() noexcept;

  // How many connections hold a prepared form of this statement.
  std::size_t preparedForms() const { return forms_.size(); }

 private:
  friend class database;
  struct preparedForm {
    sharedConnection connection;  // declared first: kept open until the form is finalized
    statementHandle statement;
  };
  outcome start(std::initializer_list<parameter> values, statementRun* run);

  database* owner_ = nullptr;
  std::string sql_;
  bool writes_ = false;  // runs wait for their turn among the process's writers
  std::vector<preparedForm> forms_;
  postgresqlStatement remote_;
};

// The rows of a many-row query. Holds its connection until closed, destroyed or exhausted.
class cursor {
 public:
  cursor() = default;
  cursor(cursor&& other) noexcept;
  cursor& operator=(cursor&& other) noexcept;
  ~cursor() { close(); }

  // Steps to the next row. False at the end or when stepping failed; the cursor is closed then,
  // and failure() tells the two apart.
  bool next();
  // After next() gave false: the step's error, or ok at the end of the rows.
  const outcome& failure() const { return failure_; }

  // Reads the row that next() made current into *row.
  template <class Record>
  outcome read(Record* row) {
    if (remote_) return remote_.read(row);
    if (!onRow_ || !statement_) return outcome::failure(std::string(kNoCurrentRow));
    return readRow(statement_.get(), row, &types_);
  }

  // Puts the statement away on its connection for reuse and hands the connection back. Closing
  // twice is harmless.
  void close() noexcept;
  bool isOpen() const { return statement_ != nullptr || remote_.isOpen(); }

 private:
  friend class database;
  static constexpr std::string_view kNoCurrentRow = "sql: no current row";
  connectionLease lease_;  // declared first: handed back after the statement is put away
  statementHandle statement_;
  bool onRow_ = false;
  outcome failure_ = outcome::success();
  declaredTypes types_;  // of statement_
  postgresqlCursor remote_;
};

// Statements that succeed or fail together on one connection, held from database::begin until
// commit() or destruction, with the process's write turn. Destroying an uncommitted transaction
// rolls it back.
class transaction {
 public:
  transaction() = default;
  transaction(transaction&& other) noexcept = default;
  transaction& operator=(transaction&& other) noexcept;
  ~transaction() { rollback(); }

  // Prepares `sql` on the transaction's connection (or reuses the statement kept there), binds
  // `values`, runs it to its end and keeps it prepared on the connection. A statement that turns
  // a stored integer into a floating-point number, as SQLite does with an integer sum beyond 64
  // bits, fails with "integer overflow" (PostgreSQL refuses such a sum itself).
  outcome execute(std::string_view sql, std::initializer_list<parameter> values);

  // Runs `sql` with `values` and reads its first row into *row: the query's error,
  // "sql: no rows in result set" or a conversion error otherwise.
  template <class Record>
  outcome queryRow(std::string_view sql, std::initializer_list<parameter> values, Record* row) {
    if (remote_) return remote_.queryRow(sql, values, row);
    statementHandle statement;
    outcome stepped = firstRow(sql, values, &statement);
    if (stepped.ok()) stepped = readRow(statement.get(), row);
    putAway(std::move(statement));
    return stepped;
  }

  // Ends the transaction and hands the connection back. On failure the transaction stays
  // open when SQLite kept it open (a later destruction rolls it back).
  outcome commit();

  bool isOpen() const { return static_cast<bool>(lease_) || static_cast<bool>(remote_); }

 private:
  friend class database;
  outcome firstRow(std::string_view sql, std::initializer_list<parameter> values,
                   statementHandle* statement);
  void putAway(statementHandle statement) noexcept;
  void rollback() noexcept;
  void finish() noexcept;
  writeTurn turn_;  // declared first: ended after the connection is handed back
  connectionLease lease_;
  postgresqlTransaction remote_;
};

class database {
 public:
  // Records the file path; opens nothing and touches no file.
  explicit database(std::string path);
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  // Prepares `sql` on a pooled connection. On failure *statement is empty.
  outcome prepare(std::string_view sql, preparedStatement* statement);

  // Runs `sql` without parameters. On success *rows holds one pooled connection until it is
  // exhausted or destroyed; on failure *rows is empty and nothing is held.
  outcome query(std::string_view sql, cursor* rows);

  // Waits for the write turn, takes a connection and runs "BEGIN IMMEDIATE" on it, all within
  // the busy timeout. On failure *work is empty and holds no turn.
  outcome begin(transaction* work);

  // Runs `work` inside "BEGIN IMMEDIATE" ... "COMMIT" in this process's writers' order, within
  // the busy timeout (`work` does not commit); rolls back when `work` or the commit fails, and
  // gives that failure, or
  // "database is locked" when no turn came in time. `work` may run on the thread of another
  // caller, which runs the transactions queued behind its own one after the other: it must
  // touch nothing but the transaction and what its caller owns. Returns once it has run.
  // What `work` throws rolls its transaction back and is rethrown here, to its own caller.
  using transactionWork = std::function<outcome(transaction&)>;
  outcome write(const transactionWork& work);

  // Connections waiting in the pool for reuse (at most idleLimit()).
  std::size_t idleConnections() const;
  std::size_t idleLimit() const;
  // How many idle connections the pool keeps; the idle ones close. Start-up only (and tests):
  // never while other threads use the pool.
  void setIdleLimit(std::size_t limit);
  // Writers of this process waiting for their turn now, write() callers included.
  std::size_t waitingWriters() const;
  // Since the start: SQLite connections opened and closed, and the time writers spent waiting,
  // for their turn or for their queued write() to be run.
  std::uint64_t connectionsOpened() const { return opened_.load(std::memory_order_relaxed); }
  std::uint64_t connectionsClosed() const { return closed_->load(std::memory_order_relaxed); }
  std::chrono::nanoseconds writersWaited() const;

  // From now on every statement runs on PostgreSQL. Called at start-up, before any statement
  // and before a second thread exists.
  void usePostgresql(const postgresqlSettings& settings);

 private:
  friend class connectionLease;
  friend class preparedStatement;
  outcome take(connectionLease* lease);
  void handBack(sharedConnection connection) noexcept;
  outcome open(sharedConnection* connection) const;

  // A write() waiting to be run; lives on its caller's stack until it is signalled. The flags
  // and the links are guarded by writesMutex_, `signalled` by the write's own mutex.
  struct queuedWrite {
    const transactionWork* work = nullptr;
    writerQueue::clock::time_point deadline;
    bool claimed = false;                 // a runner has taken it: its caller waits for the signal
    bool leads = false;                   // signalled to run the queue from here on
    outcome result = outcome::success();  // or signalled with this
    std::exception_ptr thrown;            // what the work threw, rethrown to its own caller
    std::mutex mutex;
    std::condition_variable wake;
    bool signalled = false;
    queuedWrite* next = nullptr;        // in the queue
    queuedWrite* nextToWake = nullptr;  // among the done writes whose callers still sleep
  };
  void runWrites(queuedWrite* own);
  outcome runOne(queuedWrite& write, writeTurn* turn, connectionLease* lease);
  // After a write has run: its caller is woken here or by a caller woken before it.
  void finishWrite(queuedWrite* write);
  // Wakes the callers of the done writes that still sleep, after a woken caller took over.
  void wakeDoneWrites();

  const std::string path_;
  mutable std::atomic<std::uint64_t> opened_{0};
  const std::shared_ptr<std::atomic<std::uint64_t>> closed_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::int64_t> queueWaitNanos_{0};  // of write() callers that did not run the queue
  // The idle set: a row of places, each with a lock of its own, so that threads taking and
  // handing back connections at once mostly meet different locks. Each thread starts at a
  // place of its own. No lock is held while SQLite works.
  static constexpr std::size_t kMaxIdlePlaces = 64;
  struct alignas(64) idlePlace {
    base::spinningMutex mutex;
    std::vector<sharedConnection> connections;  // the longest idle first
    std::size_t capacity = 0;                   // the places' capacities add up to the limit
  };
  std::unique_ptr<idlePlace[]> places_;
  std::size_t placeCount_ = 0;
  std::atomic<std::size_t> idleCount_{0};  // counted before a connection goes in, after it leaves
  std::unique_ptr<postgresqlEngine> remote_;
  std::size_t idleLimit_ = kMaxIdleConnections;
  writerQueue writers_;                      // this process's writers, in the order they asked
  mutable base::spinningMutex writesMutex_;  // guards the queued writes below
  queuedWrite* firstWrite_ = nullptr;
  queuedWrite* lastWrite_ = nullptr;
  bool running_ = false;  // a caller is running the queued writes
  // Done writes whose callers still sleep. While `waking_`, some woken caller is yet to look
  // here, so the runner leaves the wake-ups (a system call each) to the callers it woke.
  queuedWrite* firstToWake_ = nullptr;
  queuedWrite* lastToWake_ = nullptr;
  bool waking_ = false;
};

// Reads TALLY_POOL_IDLE (a whole number; unset: kMaxIdleConnections) into db's idle limit.
// Fails with a text naming the value when it is not a whole number.
outcome applyPoolIdleSetting();

// The process-wide handle for "./database/data.db". Never destroyed: request threads may
// outlive main.
extern database& db;

}  // namespace tally::store
