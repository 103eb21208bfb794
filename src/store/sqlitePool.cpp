#include "store/sqlitePool.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "store/sqliteCalls.h"

namespace tally::store {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;

// Statements kept prepared per connection; the ones the service runs fit several times over.
constexpr std::size_t kKeptStatements = 16;

// SQLite turns an integer sum beyond 64 bits into a floating-point number, which no later read
// into an integer field accepts; this notes a row update that did so on the connection.
void noteIntegerTurnedReal(void* context, sqlite3* connection, int operation, const char*,
                           const char*, sqlite3_int64, sqlite3_int64) {
  if (operation != SQLITE_UPDATE) return;
  const int columns = sqlite3_preupdate_count(connection);
  for (int column = 0; column < columns; ++column) {
    sqlite3_value* before = nullptr;
    sqlite3_value* after = nullptr;
    if (sqlite3_preupdate_old(connection, column, &before) != SQLITE_OK ||
        sqlite3_preupdate_new(connection, column, &after) != SQLITE_OK)
      continue;
    if (sqlite3_value_type(before) == SQLITE_INTEGER && sqlite3_value_type(after) == SQLITE_FLOAT)
      static_cast<pooledConnection*>(context)->integerTurnedReal = true;
  }
}

// Where a thread starts looking in the idle set: a connection it handed back is likely found
// there again, and threads start apart.
std::size_t firstPlace(std::size_t places) {
  return std::hash<std::thread::id>()(std::this_thread::get_id()) % places;
}

}  // namespace

// pooledConnection

pooledConnection::~pooledConnection() {
  // Finalized before the connection closes (member order alone would do; this says it).
  kept.clear();
  if (closedCount) closedCount->fetch_add(1, std::memory_order_relaxed);
}

statementHandle pooledConnection::reuse(std::string_view sql) {
  const std::lock_guard<std::mutex> guard(keptMutex);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->sql != sql) continue;
    statementHandle found = std::move(it->statement);
    kept.erase(it);
    return found;
  }
  return statementHandle();
}

void pooledConnection::keep(statementHandle statement) noexcept {
  if (!statement) return;
  statementHandle evicted;
  {
    const std::lock_guard<std::mutex> guard(keptMutex);
    if (kept.size() >= kKeptStatements) {
      evicted = std::move(kept.front().statement);
      kept.erase(kept.begin());
    }
    const std::string_view sql(sqlite3_sql(statement.get()));
    kept.push_back({sql, std::move(statement)});  // reserved: never allocates
  }
}

// connectionPool

connectionPool::connectionPool(std::string path) : path_(std::move(path)) {
  setIdleLimit(kMaxIdleConnections);
}

std::size_t connectionPool::idleConnections() const { return idleCount_.load(); }

std::size_t connectionPool::idleLimit() const { return idleLimit_; }

void connectionPool::setIdleLimit(std::size_t limit) {
  idleLimit_ = limit;
  placeCount_ = std::min(limit, kMaxIdlePlaces);
  places_ = std::make_unique<idlePlace[]>(placeCount_);  // the idle connections close
  for (std::size_t index = 0; index < placeCount_; ++index) {
    idlePlace& place = places_[index];
    place.capacity = limit / placeCount_ + (index < limit % placeCount_ ? 1 : 0);
    place.connections.reserve(place.capacity);  // handing back then never allocates
  }
  idleCount_ = 0;
}

outcome connectionPool::open(sharedConnection* connection) const {
  // Memory statistics put one process-wide mutex on every SQLite allocation; nothing reads them.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (sqlite3_threadsafe() == 0)
    return outcome::failure("sqlite library was not compiled for thread-safe operation");
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path_.c_str(), &raw, kOpenFlags, nullptr);
  connectionHandle opened(raw);  // owned before the check: a failed open still closes
  if (code != SQLITE_OK) return outcome::failure(errorText(raw, code));
  const std::string busyTimeout = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";";
  for (const char* setting :
       {busyTimeout.c_str(), "PRAGMA locking_mode = NORMAL;", "PRAGMA synchronous = NORMAL;"}) {
    if (outcome applied = runPlain(raw, setting); !applied.ok()) return applied;
  }
  // With a WAL file, closing would try for an exclusive lock to checkpoint, and the failed try
  // leaves the file pending in this process, so that every other connection opening meanwhile
  // is refused as busy. The pool never closes its last connection, and commits still
  // checkpoint as they go.
  if (const int refused = sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      refused != SQLITE_OK)
    return outcome::failure(errorText(raw, refused));
  auto made = std::make_shared<pooledConnection>(std::move(opened));
  made->closedCount = closed_;
  opened_.fetch_add(1, std::memory_order_relaxed);
  made->kept.reserve(kKeptStatements);
  sqlite3_preupdate_hook(raw, noteIntegerTurnedReal, made.get());
  *connection = std::move(made);
  return outcome::success();
}

outcome connectionPool::take(connectionLease* lease) {
  sharedConnection connection;
  if (placeCount_ > 0 && idleCount_.load(std::memory_order_relaxed) > 0) {
    const std::size_t home = firstPlace(placeCount_);
    for (std::size_t step = 0; step < placeCount_ && !connection; ++step) {
      idlePlace& place = places_[(home + step) % placeCount_];
      const std::lock_guard<base::spinningMutex> guard(place.mutex);
      if (!place.connections.empty()) {
        connection = std::move(place.connections.back());
        place.connections.pop_back();
        idleCount_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  if (!connection) {
    if (outcome opened = open(&connection); !opened.ok()) return opened;
  }
  *lease = connectionLease(this, std::move(connection));
  return outcome::success();
}

void connectionPool::handBack(sharedConnection connection) noexcept {
  if (placeCount_ == 0) return;  // closes here
  // The count is taken before the connection goes in, so it never passes the limit.
  std::size_t count = idleCount_.load(std::memory_order_relaxed);
  bool counted = false;
  while (!counted && count < idleLimit_)
    counted = idleCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed);
  // It goes to this thread's first place when there is room, where the thread looks first: its
  // statements are warm, and its last user, preparing before running, will ask again at once.
  const std::size_t home = firstPlace(placeCount_);
  if (counted) {
    for (std::size_t step = 0; step < placeCount_; ++step) {
      idlePlace& place = places_[(home + step) % placeCount_];
      const std::lock_guard<base::spinningMutex> guard(place.mutex);
      if (place.connections.size() < place.capacity) {
        place.connections.push_back(std::move(connection));
        return;
      }
    }
    // Places emptied and filled again behind the search: this one closes after all.
    idleCount_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // Full: the longest idle connection of this thread's place closes instead of this one.
  idlePlace& place = places_[home];
  {
    const std::lock_guard<base::spinningMutex> guard(place.mutex);
    if (!place.connections.empty()) {
      std::swap(connection, place.connections.front());
      std::rotate(place.connections.begin(), place.connections.begin() + 1,
                  place.connections.end());
    }
  }
  // One connection closes here, outside the lock.
}

}  // namespace tally::store
