#pragma once
// The PostgreSQL engine behind the database handle, chosen at start-up by TALLY_DATABASE_URL.
// A bounded pool of server connections: each statement is prepared once per connection and
// kept there; a request that finds every connection lent out waits for one, so a thread that
// holds one (an open transaction) must not ask for another. Connections that the server
// dropped (a restart, a failover) are replaced by new ones as they are found.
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
#include "store/parameter.h"
#include "store/postgresqlHandles.h"
#include "store/postgresqlRows.h"

namespace tally::store {

using base::outcome;

inline constexpr std::size_t kDefaultServerConnections = 16;

struct postgresqlSettings {
  std::string url;                                   // a libpq connection URI or key=value string
  std::string readUrl;                               // read-only statements go here when not empty
  std::size_t poolSize = kDefaultServerConnections;  // per URL
};

// Reads TALLY_DATABASE_URL, TALLY_DATABASE_READ_URL and TALLY_DATABASE_POOL. Unset URL: no
// settings (the SQLite file). A malformed value fails with a text that never quotes a URL,
// since URLs may carry a password.
outcome postgresqlSettingsFromEnvironment(std::optional<postgresqlSettings>* settings);

class serverPool;

// One server connection and the statements prepared on it.
class serverConnection {
 public:
  explicit serverConnection(serverConnectionHandle handle) : handle_(std::move(handle)) {}
  pg_conn* get() const { return handle_.get(); }
  // The name under which `sql` (already numbered) is prepared here, preparing it first.
  outcome preparedName(const std::string& sql, const serverPool& pool, std::string* name);

 private:
  serverConnectionHandle handle_;
  std::vector<std::pair<std::string, std::string>> prepared_;  // text, name; a few dozen at most
};

// One connection lent out of a serverPool; handed back when released or destroyed.
class serverLease {
 public:
  serverLease() = default;
  serverLease(serverPool* pool, std::unique_ptr<serverConnection> connection, bool reused)
      : pool_(pool), connection_(std::move(connection)), reused_(reused) {}
  serverLease(serverLease&& other) noexcept;
  serverLease& operator=(serverLease&& other) noexcept;
  ~serverLease() { release(); }

  explicit operator bool() const { return connection_ != nullptr; }
  serverConnection& connection() const { return *connection_; }
  serverPool& pool() const { return *pool_; }
  // True when the connection served an earlier lease: the server may have dropped it since.
  bool reused() const { return reused_; }
  void release() noexcept;

 private:
  serverPool* pool_ = nullptr;
  std::unique_ptr<serverConnection> connection_;
  bool reused_ = false;
};

// At most `size` connections to one server, opened on demand and kept for reuse.
class serverPool {
 public:
  serverPool(std::string url, std::size_t size);
  serverPool(const serverPool&) = delete;
  serverPool& operator=(const serverPool&) = delete;

  // Hands out an idle connection that is still alive, or opens one while fewer than `size` are
  // open; otherwise waits until one comes back. Fails with the server's text when opening fails.
  outcome take(serverLease* lease);
  // Keeps the connection when it is healthy and idle, else closes it (outside the lock).
  void handBack(std::unique_ptr<serverConnection> connection) noexcept;
  // libpq's text for the connection's last failure, trimmed, or the server's message for a
  // failed result; either with the password (if any) blanked out.
  std::string errorText(pg_conn* connection) const;
  std::string resultText(pg_conn* connection, const pg_result* result) const;

  std::size_t openConnections() const;
  std::size_t idleConnections() const;

 private:
  std::string redacted(std::string text) const;
  const std::string url_;
  const std::size_t size_;
  std::string password_;
  mutable std::mutex mutex_;  // guards idle_ and open_; never held while the server works
  std::condition_variable returned_;
  std::vector<std::unique_ptr<serverConnection>> idle_;
  std::size_t open_ = 0;
};

// A statement prepared through the engine. Each run takes a connection of its pool and uses
// the statement prepared there, preparing it when that connection has not seen it yet.
// Empty when default-constructed, moved from or closed.
class postgresqlStatement {
 public:
  explicit operator bool() const { return pool_ != nullptr; }

  // Binds `values` in order and runs the statement; *result, when given, holds its rows.
  outcome run(std::initializer_list<parameter> values, resultHandle* result = nullptr);

  template <class Record>
  outcome queryRow(std::initializer_list<parameter> values, Record* row) {
    resultHandle result;
    if (outcome ran = run(values, &result); !ran.ok()) return ran;
    if (resultRows(result.get()) == 0) return outcome::failure("sql: no rows in result set");
    return readResultRow(result.get(), 0, row);
  }

  // Prepared forms stay on their connections for the next request to use.
  void close() noexcept {
    pool_ = nullptr;
    sql_.clear();
  }

 private:
  friend class postgresqlEngine;
  serverPool* pool_ = nullptr;
  std::string sql_;  // numbered
  std::size_t placeholders_ = 0;
};

// The rows of a many-row query. The server sends them whole, so the cursor holds no
// connection: it went back to the pool before the first row is read.
class postgresqlCursor {
 public:
  bool isOpen() const { return result_ != nullptr; }
  explicit operator bool() const { return isOpen(); }
  bool next();
  template <class Record>
  outcome read(Record* row) {
    if (!result_ || row_ < 0) return outcome::failure("sql: no current row");
    return readResultRow(result_.get(), row_, row);
  }
  void close() noexcept {
    result_.reset();
    row_ = -1;
  }

 private:
  friend class postgresqlEngine;
  resultHandle result_;
  int row_ = -1;
};

// Statements that succeed or fail together on one connection of the primary server, held from
// begin until commit or destruction. The statements are checked when given but sent with the
// commit (or with the next query), BEGIN to COMMIT in one round trip, so that the rows they
// lock stay locked for the server's work alone: a statement the server refuses fails the
// commit, with its text.
class postgresqlTransaction {
 public:
  postgresqlTransaction() = default;
  postgresqlTransaction(postgresqlTransaction&&) noexcept = default;
  postgresqlTransaction& operator=(postgresqlTransaction&& other) noexcept;
  ~postgresqlTransaction() { rollback(); }

  explicit operator bool() const { return static_cast<bool>(lease_); }
  outcome execute(std::string_view sql, std::initializer_list<parameter> values);

  // Sends what is pending with `sql` and reads the first row of its answer into *row.
  template <class Record>
  outcome queryRow(std::string_view sql, std::initializer_list<parameter> values, Record* row) {
    resultHandle result;
    if (outcome asked = query(sql, values, &result); !asked.ok()) return asked;
    if (resultRows(result.get()) == 0) return outcome::failure("sql: no rows in result set");
    return readResultRow(result.get(), 0, row);
  }

  // Ends the transaction; the connection goes back to the pool whatever the answer.
  outcome commit();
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

  serverLease lease_;
  std::vector<pendingStatement> pending_;
  bool begun_ = false;  // BEGIN has gone to the server
};

class postgresqlEngine {
 public:
  explicit postgresqlEngine(const postgresqlSettings& settings);

  // Prepares `sql` on a connection of the pool it belongs to: the replica's for a SELECT when
  // a replica is named, else the primary's.
  outcome prepare(std::string_view sql, postgresqlStatement* statement);
  outcome query(std::string_view sql, postgresqlCursor* rows);
  outcome begin(postgresqlTransaction* work);

  serverPool& primary() { return primary_; }

 private:
  serverPool& poolFor(std::string_view sql);
  serverPool primary_;
  std::unique_ptr<serverPool> replica_;
};

}  // namespace tally::store
