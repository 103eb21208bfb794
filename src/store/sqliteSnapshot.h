#pragma once
// The SQLite engine's snapshot (store/engine.h): a deferred transaction on one pooled
// connection, whose first read fixes the state that every later read sees. Each lookup runs
// when it is read, on the snapshot's connection, with the statements kept prepared there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "store/engine.h"
#include "store/rows.h"
#include "store/sqliteHandles.h"
#include "store/sqlitePool.h"

struct sqlite3_mutex;

namespace tally::store {

class sqliteSnapshot final : public engineSnapshot {
 public:
  // Takes over a connection on which "BEGIN" has run.
  explicit sqliteSnapshot(connectionLease lent);
  sqliteSnapshot(const sqliteSnapshot&) = delete;
  sqliteSnapshot& operator=(const sqliteSnapshot&) = delete;
  ~sqliteSnapshot() override { close(); }

  outcome query(std::string_view sql, std::unique_ptr<engineCursor>* rows) override;
  std::size_t queue(std::string_view sql, std::int64_t id) override;
  outcome read(std::size_t lookup, const rowReader& read) override;
  // Ends the transaction, which only read, and hands the connection back.
  void close() noexcept override;

 private:
  connectionLease lease_;
  std::vector<queuedLookup> queued_;
  // The connection's own lock, held from start to close (see the constructor).
  sqlite3_mutex* locked_ = nullptr;
};

}  // namespace tally::store
