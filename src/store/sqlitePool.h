#pragma once
// The SQLite engine's connections to its one file: each keeps the statements it has prepared
// for reuse (the statement cache), and the pool keeps a bounded set of idle ones to lend out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/spinningMutex.h"
#include "store/engine.h"  // kMaxIdleConnections
#include "store/lease.h"
#include "store/sqliteHandles.h"

namespace tally::store {

using base::outcome;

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
  // Set when a row update turned a stored integer into a floating-point number, which SQLite
  // does to an integer sum beyond 64 bits; a transaction's statement that did so fails.
  bool integerTurnedReal = false;
  // Counts this connection's close; shared with the pool that opened it.
  std::shared_ptr<std::atomic<std::uint64_t>> closedCount;
};
using sharedConnection = std::shared_ptr<pooledConnection>;

class connectionPool;
using connectionLease = lease<connectionPool, sharedConnection>;

// The connection a lease holds, or null.
inline sqlite3* handleOf(const connectionLease& lent) {
  return lent ? lent.connection().handle.get() : nullptr;
}

// Connections to one file, opened on demand; up to idleLimit() wait for reuse when handed
// back, the others close. Never blocks: a request that finds none idle opens one.
class connectionPool {
 public:
  // Records the file path; opens nothing and touches no file.
  explicit connectionPool(std::string path);
  connectionPool(const connectionPool&) = delete;
  connectionPool& operator=(const connectionPool&) = delete;

  outcome take(connectionLease* lease);
  void handBack(sharedConnection connection) noexcept;

  std::size_t idleConnections() const;
  std::size_t idleLimit() const;
  // The idle ones close. Start-up only (and tests): never while other threads use the pool.
  void setIdleLimit(std::size_t limit);
  // Since the start.
  std::uint64_t connectionsOpened() const { return opened_.load(std::memory_order_relaxed); }
  std::uint64_t connectionsClosed() const { return closed_->load(std::memory_order_relaxed); }

 private:
  outcome open(sharedConnection* connection) const;

  const std::string path_;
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
  std::size_t idleLimit_ = kMaxIdleConnections;
  mutable std::atomic<std::uint64_t> opened_{0};
  // Shared with the connections, which may outlive the pool.
  const std::shared_ptr<std::atomic<std::uint64_t>> closed_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tally::store
