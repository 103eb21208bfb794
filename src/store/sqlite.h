#pragma once
// The SQLite engine: statements on a pool of connections to one file (store/sqlitePool.h),
// the writes of this process in line for the file's one write lock (store/writeQueue.h).
// Its own rule: a transaction's statement that turns a stored integer into a floating-point
// number, as SQLite does with an integer sum beyond 64 bits, fails with "integer overflow".

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "store/engine.h"
#include "store/parameter.h"
#include "store/rows.h"
#include "store/sqliteHandles.h"
#include "store/sqlitePool.h"
#include "store/writeQueue.h"

namespace tally::store {

class sqliteEngine;

// One run of a prepared statement on a leased connection. Destroying it resets the statement,
// hands the connection back and then, for a statement that writes, ends the write turn.
class statementRun {
 public:
  statementRun() = default;
  statementRun(const statementRun&) = delete;
  statementRun& operator=(const statementRun&) = delete;
  ~statementRun();

  writeTurn turn;        // declared first: ended after the connection is handed back
  connectionLease lent;  // handed back after the reset
  sqlite3_stmt* statement = nullptr;
};

// Each run takes whichever connection the pool hands out and prepares the statement there
// first when it has not been prepared there yet.
class sqliteStatement final : public engineStatement {
 public:
  sqliteStatement() = default;
  sqliteStatement(const sqliteStatement&) = delete;
  sqliteStatement& operator=(const sqliteStatement&) = delete;
  // Releases the prepared form on every connection that has one.
  ~sqliteStatement() override;

  outcome execute(std::initializer_list<parameter> values) override;
  outcome queryRow(std::initializer_list<parameter> values, const rowReader& read) override;
  std::size_t preparedForms() const override { return forms_.size(); }

 private:
  friend class sqliteEngine;
  struct preparedForm {
    sharedConnection connection;  // declared first: kept open until the form is finalized
    statementHandle statement;
  };
  outcome start(std::initializer_list<parameter> values, statementRun* run);

  sqliteEngine* owner_ = nullptr;
  std::string sql_;
  bool writes_ = false;  // runs wait for their turn among the process's writers
  std::vector<preparedForm> forms_;
};

// Holds its connection until closed, destroyed or exhausted.
class sqliteCursor final : public engineCursor {
 public:
  sqliteCursor(connectionLease lent, statementHandle statement)
      : lease_(std::move(lent)),
        connection_(&lease_.connection()),
        statement_(std::move(statement)) {}
  // Steps on a connection it borrows (a snapshot's): it must not outlive the lender.
  sqliteCursor(pooledConnection& borrowed, statementHandle statement)
      : connection_(&borrowed), statement_(std::move(statement)) {}
  sqliteCursor(const sqliteCursor&) = delete;
  sqliteCursor& operator=(const sqliteCursor&) = delete;
  ~sqliteCursor() override { close(); }

  bool next() override;
  const outcome& failure() const override { return failure_; }
  outcome read(const rowReader& read) override;
  // Puts the statement away on its connection for reuse and hands a leased connection back.
  void close() noexcept override;
  bool isOpen() const override { return statement_ != nullptr; }

 private:
  connectionLease lease_;         // declared first: handed back after the statement is put away
  pooledConnection* connection_;  // the leased one, or the borrowed one
  statementHandle statement_;
  bool onRow_ = false;
  outcome failure_ = outcome::success();
  declaredTypes types_;  // of statement_
};

// Held from sqliteEngine::begin, or lent to a queued write's work, with the write turn.
class sqliteTransaction final : public engineTransaction {
 public:
  sqliteTransaction() = default;
  sqliteTransaction(writeTurn turn, connectionLease lent)
      : turn_(std::move(turn)), lease_(std::move(lent)) {}
  sqliteTransaction(const sqliteTransaction&) = delete;
  sqliteTransaction& operator=(const sqliteTransaction&) = delete;
  ~sqliteTransaction() override { rollback(); }

  // Prepares `sql` on the transaction's connection (or reuses the statement kept there), binds
  // `values`, runs it to its end and keeps it prepared on the connection.
  outcome execute(std::string_view sql, std::initializer_list<parameter> values) override;
  outcome queryRow(std::string_view sql, std::initializer_list<parameter> values,
                   const rowReader& read) override;
  // On failure the transaction stays open when SQLite kept it open.
  outcome commit() override;
  bool isOpen() const override { return static_cast<bool>(lease_); }

  // The connection, taken back by the runner of the queued writes.
  connectionLease& lent() { return lease_; }

 private:
  void rollback() noexcept;
  void finish() noexcept;
  void putAway(statementHandle statement) noexcept;
  writeTurn turn_;  // declared first: ended after the connection is handed back
  connectionLease lease_;
};

class sqliteEngine final : public engine {
 public:
  // Records the file path; opens nothing and touches no file.
  explicit sqliteEngine(std::string path) : pool_(std::move(path)) {}

  outcome prepare(std::string_view sql, std::unique_ptr<engineStatement>* statement) override;
  outcome query(std::string_view sql, std::unique_ptr<engineCursor>* rows) override;
  // Waits for the write turn, takes a connection and runs "BEGIN IMMEDIATE" on it, all within
  // the busy timeout.
  outcome begin(std::unique_ptr<engineTransaction>* work) override;
  outcome write(const transactionWork& work) override;
  // A deferred transaction on a pooled connection (store/sqliteSnapshot.h).
  outcome read(std::unique_ptr<engineSnapshot>* reading) override;

  std::size_t idleConnections() const override { return pool_.idleConnections(); }
  std::size_t idleLimit() const override { return pool_.idleLimit(); }
  void setIdleLimit(std::size_t limit) override { pool_.setIdleLimit(limit); }
  std::size_t waitingWriters() const override;
  std::uint64_t connectionsOpened() const override { return pool_.connectionsOpened(); }
  std::uint64_t connectionsClosed() const override { return pool_.connectionsClosed(); }
  std::chrono::nanoseconds writersWaited() const override {
    return turns_.waited() + writes_.waited();
  }

 private:
  friend class sqliteStatement;
  friend class sqliteWriteSession;
  connectionPool pool_;
  writerQueue turns_;  // this process's writers, in the order they asked
  writeQueue writes_;  // database::write's transactions, run one after the other
};

}  // namespace tally::store
