#include "store/sqliteSnapshot.h"

#include <sqlite3.h>

#include <utility>

#include "store/errorTexts.h"
#include "store/sqlite.h"
#include "store/sqliteCalls.h"

namespace tally::store {

sqliteSnapshot::sqliteSnapshot(connectionLease lent) : lease_(std::move(lent)) {
  // Every call on a connection takes its lock, a pair of atomic operations each, and a long
  // listing makes several calls a column. Held here, each call only counts itself in. The
  // lease lends the connection to this thread alone; a statement of it finalized elsewhere
  // (one evicted from its keep) waits for the close.
  locked_ = sqlite3_db_mutex(handleOf(lease_));
  if (locked_ != nullptr) sqlite3_mutex_enter(locked_);
}

outcome sqliteSnapshot::query(std::string_view sql, std::unique_ptr<engineCursor>* rows) {
  if (!lease_) return failedWith(kSnapshotClosed);
  statementHandle prepared;
  if (outcome made = prepareOrReuse(lease_.connection(), sql, &prepared); !made.ok()) return made;
  *rows = std::make_unique<sqliteCursor>(lease_.connection(), std::move(prepared));
  return outcome::success();
}

std::size_t sqliteSnapshot::queue(std::string_view sql, std::int64_t id) {
  queued_.push_back(queuedLookup{sql, id});
  return queued_.size() - 1;
}

outcome sqliteSnapshot::read(std::size_t lookup, const rowReader& read) {
  if (!lease_) return failedWith(kSnapshotClosed);
  if (lookup >= queued_.size()) return failedWith(kNoSuchLookup);
  sqlite3* connection = handleOf(lease_);
  statementHandle statement;
  if (outcome made = prepareOrReuse(lease_.connection(), queued_[lookup].sql, &statement);
      !made.ok())
    return made;
  outcome found = bindAll(connection, statement.get(), {queued_[lookup].id});
  if (found.ok()) found = stepToFirstRow(connection, statement.get());
  if (found.ok()) {
    sqliteRow row(statement.get());
    found = read(row);
  }
  sqlite3_reset(statement.get());
  lease_.connection().keep(std::move(statement));
  return found;
}

void sqliteSnapshot::close() noexcept {
  queued_.clear();
  if (!lease_) return;
  // It only read: committing and rolling back both just end it.
  const bool ended = sqlite3_get_autocommit(handleOf(lease_)) != 0 ||
                     runKept(lease_.connection(), "COMMIT").ok() || rolledBack(handleOf(lease_));
  if (locked_ != nullptr) sqlite3_mutex_leave(std::exchange(locked_, nullptr));
  if (!ended) lease_.discard();  // still inside a transaction: it would carry it to its next user
  lease_.release();
}

}  // namespace tally::store

namespace tally::store {

outcome sqliteEngine::read(std::unique_ptr<engineSnapshot>* reading) {
  connectionLease lent;
  if (outcome taken = pool_.take(&lent); !taken.ok()) return taken;
  // Deferred: the first read fixes the state that every later read of the snapshot sees.
  if (outcome begun = runKept(lent.connection(), "BEGIN"); !begun.ok()) return begun;
  *reading = std::make_unique<sqliteSnapshot>(std::move(lent));
  return outcome::success();
}

}  // namespace tally::store
