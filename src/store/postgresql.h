#pragma once
// The PostgreSQL engine behind the database handle, chosen at start-up by TALLY_DATABASE_URL.
// A bounded pool of server connections: each statement is prepared once per connection and
// kept there; a request that finds every connection lent out waits for one, so a thread that
// holds one (an open transaction) must not ask for another. Connections that the server
// dropped (a restart, a failover) are replaced by new ones as they are found. Every call has
// the budget of store/serverCalls.h: the wait for a connection and the statement, or a
// transaction from begin to the answer to COMMIT. A call that ran out of it closes its
// connection, which the server may still be working on.
// The engine is safe for concurrent use; its statements, cursors and transactions belong to
// one thread at a time. Nothing here throws for a failed statement: each answers an outcome.

#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "store/engine.h"
#include "store/lease.h"
#include "store/parameter.h"
#include "store/postgresqlHandles.h"
#include "store/postgresqlRows.h"
#include "store/postgresqlSettings.h"
#include "store/replicaHealth.h"
#include "store/serverCalls.h"

namespace tally::store {

using base::outcome;

class serverPool;

// One server connection and the statements prepared on it.
class serverConnection {
 public:
  explicit serverConnection(serverConnectionHandle handle) : handle_(std::move(handle)) {}
  pg_conn* get() const { return handle_.get(); }
  // The name under which `sql` (already numbered) is prepared here, preparing it first.
  outcome preparedName(const std::string& sql, const serverPool& pool,
                       serverClock::time_point deadline, std::string* name);
  // True when the connection served an earlier lease: the server may have dropped it since.
  bool reused() const { return reused_; }
  void markReused() { reused_ = true; }
  // The name `sql` (numbered) is prepared under here, or empty when it is not yet; and a name
  // for preparing a statement in a pipeline, to be noted once the server has it.
  std::string knownName(const std::string& sql) const;
  std::string freshName() { return "tallyRead" + std::to_string(++readNames_); }
  void notePrepared(const std::string& sql, const std::string& name) {
    prepared_.emplace_back(sql, name);
  }

 private:
  serverConnectionHandle handle_;
  bool reused_ = false;
  std::vector<std::pair<std::string, std::string>> prepared_;  // text, name; a few dozen at most
  std::size_t readNames_ = 0;  // freshName's: never given twice, as a refused one is not noted
};

using serverLease = lease<serverPool, std::unique_ptr<serverConnection>>;

// At most `size` connections to one server, opened on demand and kept for reuse.
class serverPool {
 public:
  serverPool(std::string url, std::size_t size);
  serverPool(const serverPool&) = delete;
  serverPool& operator=(const serverPool&) = delete;

  // Hands out an idle connection that is still alive, or opens one while fewer than `size` are
  // open; otherwise waits until one comes back. Fails with the server's text when opening fails,
  // or with kNoAnswer when the deadline passed first.
  outcome take(serverLease* lease, serverClock::time_point deadline);
  // Keeps the connection when it is healthy and idle, else closes it (outside the lock).
  void handBack(std::unique_ptr<serverConnection> connection) noexcept;
  // libpq's text for the connection's last failure, trimmed, or the server's message for a
  // failed result. Neither ever holds the password.
  std::string errorText(pg_conn* connection) const;
  std::string resultText(pg_conn* connection, const pg_result* result) const;

  std::size_t openConnections() const;
  std::size_t idleConnections() const;
  const std::string& url() const { return url_; }

 private:
  const std::string url_;
  const std::size_t size_;
  mutable std::mutex mutex_;  // guards idle_ and open_; never held while the server works
  std::condition_variable returned_;
  std::vector<std::unique_ptr<serverConnection>> idle_;
  std::size_t open_ = 0;
};

// A statement prepared through the engine. Each run takes a connection of its pool and uses
// the statement prepared there, preparing it when that connection has not seen it yet.
// Empty when default-constructed, moved from or closed.
class postgresqlEngine;
class postgresqlStatement final : public engineStatement {
 public:
  explicit operator bool() const { return engine_ != nullptr; }

  // Binds `values` in order and runs the statement; *result, when given, holds its rows.
  outcome run(std::initializer_list<parameter> values, resultHandle* result = nullptr);

  outcome execute(std::initializer_list<parameter> values) override { return run(values); }
  outcome queryRow(std::initializer_list<parameter> values, const rowReader& read) override;
  template <class Record>
  outcome queryRow(std::initializer_list<parameter> values, Record* row) {
    return queryRow(values, rowReader(row));
  }
  // The server keeps the prepared forms; none is counted here.
  std::size_t preparedForms() const override { return 0; }

  // Prepared forms stay on their connections for the next request to use.
  void close() noexcept {
    engine_ = nullptr;
    sql_.clear();
  }

 private:
  friend class postgresqlEngine;
  postgresqlEngine* engine_ = nullptr;
  bool primaryOnly_ = false;  // else a SELECT goes to the replica while it is usable
  std::string sql_;           // numbered
  std::size_t placeholders_ = 0;
};

// The rows of a many-row query. The server sends them whole, so the cursor holds no
// connection: it went back to the pool before the first row is read.
class postgresqlCursor final : public engineCursor {
 public:
  bool isOpen() const override { return result_ != nullptr; }
  explicit operator bool() const { return isOpen(); }
  bool next() override;
  // Reading ends with the rows: no step can fail.
  const outcome& failure() const override { return failure_; }
  outcome read(const rowReader& read) override;
  template <class Record>
  outcome read(Record* row) {
    return read(rowReader(row));
  }
  void close() noexcept override {
    result_.reset();
    row_ = -1;
  }

 private:
  friend class postgresqlEngine;
  friend class postgresqlSnapshot;
  resultHandle result_;
  int row_ = -1;
  outcome failure_ = outcome::success();
};

// Statements that succeed or fail together on one connection of the primary server, held from
// begin until commit or destruction. The statements are checked when given but sent with the
// commit (or with the next query), BEGIN to COMMIT in one round trip, so that the rows they
// lock stay locked for the server's work alone: a statement the server refuses fails the
// commit, with its text. The server's answer to COMMIT decides; when the connection is lost
// before that answer, the server is asked what became of the transaction, within the budget.
class postgresqlTransaction final : public engineTransaction {
 public:
  postgresqlTransaction() = default;
  postgresqlTransaction(postgresqlTransaction&&) noexcept = default;
  postgresqlTransaction& operator=(postgresqlTransaction&& other) noexcept;
  ~postgresqlTransaction() override { rollback(); }

  explicit operator bool() const { return static_cast<bool>(lease_); }
  bool isOpen() const override { return static_cast<bool>(lease_); }
  outcome execute(std::string_view sql, std::initializer_list<parameter> values) override;

  // Sends what is pending with `sql` and hands the first row of its answer to `read`.
  outcome queryRow(std::string_view sql, std::initializer_list<parameter> values,
                   const rowReader& read) override;
  template <class Record>
  outcome queryRow(std::string_view sql, std::initializer_list<parameter> values, Record* row) {
    return queryRow(sql, values, rowReader(row));
  }

  // Ends the transaction; the connection goes back to the pool whatever the answer.
  outcome commit() override;
  void rollback() noexcept;

 private:
  friend class postgresqlEngine;
  struct pendingStatement {
    std::string sql;  // numbered
    std::vector<parameter> values;
  };
  outcome query(std::string_view sql, std::initializer_list<parameter> values,
                resultHandle* result);
  // Sends BEGIN unless sent, the pending statements and then `last` (a statement, or COMMIT
  // when null) in one pipeline; *lastResult gets the answer to `last`. The first failure counts.
  outcome send(const pendingStatement* last, resultHandle* lastResult);
  // Reads the answers to the `commands` commands of the pipeline `send` sent, and the sync's
  // after them; the id comes with the answer to command `idCommand`.
  outcome readAnswers(std::size_t commands, std::size_t idCommand, resultHandle* lastResult);

  serverLease lease_;
  serverClock::time_point deadline_;
  std::string id_;           // the server's id of the transaction, once it answered with it
  std::string serverStart_;  // when the server that gave the id started
  std::vector<pendingStatement> pending_;
  bool begun_ = false;  // BEGIN has gone to the server
};

class postgresqlEngine final : public engine {
 public:
  explicit postgresqlEngine(const postgresqlSettings& settings);

  // Prepares `sql` on a connection of the pool it belongs to: the replica's for a SELECT while
  // a replica is named and usable, else the primary's; each run chooses again.
  outcome prepare(std::string_view sql, postgresqlStatement* statement, bool primaryOnly = false);
  outcome query(std::string_view sql, postgresqlCursor* rows);
  outcome begin(postgresqlTransaction* work);

  outcome prepare(std::string_view sql, std::unique_ptr<engineStatement>* statement) override;
  outcome query(std::string_view sql, std::unique_ptr<engineCursor>* rows) override;
  outcome begin(std::unique_ptr<engineTransaction>* work) override;
  // The server orders its writers itself: the work runs on this thread, in a transaction of
  // its own.
  outcome write(const transactionWork& work) override;
  outcome preparePrimary(std::string_view sql,
                         std::unique_ptr<engineStatement>* statement) override;
  startUpCheck checkAtStartUp() override;
  // On a connection of the pool that SELECTs go to (store/postgresqlSnapshot.h).
  outcome read(std::unique_ptr<engineSnapshot>* reading) override;

  // The server pools have their own bound (TALLY_DATABASE_POOL): the idle limit is kept only
  // to be read back, and no writer waits in this process.
  std::size_t idleConnections() const override { return primary_.idleConnections(); }
  std::size_t idleLimit() const override { return idleLimit_; }
  void setIdleLimit(std::size_t limit) override { idleLimit_ = limit; }
  std::size_t waitingWriters() const override { return 0; }

  serverPool& primary() { return primary_; }
  // The replica answered nothing, or broke: it is passed over until its next check.
  void replicaLost() {
    if (health_) health_->failed();
  }
  // The pool a statement goes to now: the replica's for a SELECT while it is usable.
  serverPool& poolFor(std::string_view sql, bool primaryOnly = false);
  // Runs the read `work` on `pool`; when that is the replica's and the replica is lost, passes
  // it over and runs `work` on the primary instead, with a budget of its own.
  template <class Work>
  outcome read(serverPool& pool, Work work);

 private:
  std::optional<std::int64_t> replicaLag();
  serverPool primary_;
  std::unique_ptr<serverPool> replica_;
  std::unique_ptr<replicaHealth> health_;
  std::size_t idleLimit_ = kMaxIdleConnections;
};

}  // namespace tally::store
