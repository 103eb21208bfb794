#pragma once
// The database handle: a pool of SQLite connections to one file, on which statements are
// prepared and run and rows read back into records. A `database` is safe for concurrent use;
// the statements, cursors and transactions it hands out belong to one thread at a time and
// must not outlive it. Nothing here throws for a failed statement: each answers an outcome.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/outcome.h"
#include "store/rows.h"
#include "store/sqliteHandles.h"

namespace tally::store {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kMaxIdleConnections = 2;

// A positional `?` value: bound as a 64-bit integer, or as text (copied; "" is text, not NULL).
using parameter = std::variant<std::int64_t, std::string>;

class database;

// One pooled connection lent out; handed back to the pool when released or destroyed.
class connectionLease {
 public:
  connectionLease() = default;
  connectionLease(database* pool, sharedConnection connection);
  connectionLease(connectionLease&& other) noexcept;
  connectionLease& operator=(connectionLease&& other) noexcept;
  ~connectionLease() { release(); }

  explicit operator bool() const { return connection_ != nullptr; }
  sqlite3* get() const { return connection_.get(); }
  const sharedConnection& shared() const { return connection_; }
  // Hands the connection back; afterwards the lease is empty.
  void release() noexcept;
  // Lets the connection close instead of pooling it: its state is not to be trusted.
  void discard() noexcept { connection_.reset(); }

 private:
  database* pool_ = nullptr;
  sharedConnection connection_;
};

// One run of a prepared statement on a leased connection. Destroying it resets the statement
// and then hands the connection back.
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
  connectionLease lease_;  // declared first: handed back after the reset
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
  std::vector<preparedForm> forms_;
};

// The rows of a many-row query. Holds its connection until closed, destroyed or exhausted.
class cursor {
 public:
  cursor() = default;
  cursor(cursor&& other) noexcept;
  cursor& operator=(cursor&& other) noexcept;
  ~cursor() { close(); }

  // Steps to the next row. False at the end or when stepping failed (not told apart); the
  // cursor is closed then.
  bool next();

  // Reads the row that next() made current into *row.
  template <class Record>
  outcome read(Record* row) {
    if (!onRow_ || !statement_) return outcome::failure(std::string(kNoCurrentRow));
    return readRow(statement_.get(), row);
  }

  // Finalizes the statement and hands the connection back. Closing twice is harmless.
  void close() noexcept;
  bool isOpen() const { return statement_ != nullptr; }

 private:
  friend class database;
  static constexpr std::string_view kNoCurrentRow = "sql: no current row";
  connectionLease lease_;  // declared first: handed back after the statement is finalized
  statementHandle statement_;
  bool onRow_ = false;
};

// Statements that succeed or fail together on one connection, held from database::begin until
// commit() or destruction. Destroying an uncommitted transaction rolls it back.
class transaction {
 public:
  transaction() = default;
  transaction(transaction&& other) noexcept = default;
  transaction& operator=(transaction&& other) noexcept;
  ~transaction() { rollback(); }

  // Prepares `sql` on the transaction's connection, binds `values`, runs it to its end and
  // finalizes it.
  outcome execute(std::string_view sql, std::initializer_list<parameter> values);

  // Ends the transaction and hands the connection back. On failure the transaction stays
  // open when SQLite kept it open (a later destruction rolls it back).
  outcome commit();

  bool isOpen() const { return static_cast<bool>(lease_); }

 private:
  friend class database;
  void rollback() noexcept;
  connectionLease lease_;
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

  // Takes a connection and runs "BEGIN IMMEDIATE" on it. On failure *work is empty.
  outcome begin(transaction* work);

  // Connections waiting in the pool for reuse (at most kMaxIdleConnections).
  std::size_t idleConnections() const;

 private:
  friend class connectionLease;
  friend class preparedStatement;
  outcome take(connectionLease* lease);
  void handBack(sharedConnection connection) noexcept;
  outcome open(sharedConnection* connection) const;

  const std::string path_;
  mutable std::mutex mutex_;  // guards idle_ only: never held while SQLite works
  std::vector<sharedConnection> idle_;
};

// The process-wide handle for "./database/data.db". Never destroyed: request threads may
// outlive main.
extern database& db;

}  // namespace tally::store
