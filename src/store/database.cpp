/*
 * Passes each call on a handle to the engine object behind it, and answers by itself when the
 * handle is empty. The database owns one engine, which fills the smart pointers inside statements,
 * cursors, snapshots and transactions; their methods then go straight to those objects. Calls that
 * refill a handle empty it first, so what it held is given up before the engine is asked for more.
 */
#include "store/database.h"

#include <cstdint>
#include <utility>

#include "base/noDestructor.h"
#include "base/settings.h"
#include "store/errorTexts.h"
#include "store/postgresql.h"
#include "store/sqlite.h"

namespace tally::store {
namespace {

// Largest idle limit that TALLY_POOL_IDLE may set; 0 is the smallest.
constexpr std::size_t kMaxIdleSetting = 65536;

// failure() returns a reference, so a cursor without rows needs a success value that outlives the
// call.
const outcome kEndOfRows = outcome::success();

base::noDestructor<database> processHandle("./database/data.db");

}  // namespace

// Must stay below processHandle: within one file, dynamic initialization follows the order of
// definition.
database& db = processHandle.get();

// preparedStatement

outcome preparedStatement::execute(std::initializer_list<parameter> values) {
  if (!statement_) return failedWith(kStatementClosed);
  return statement_->execute(values);
}

outcome preparedStatement::queryRow(std::initializer_list<parameter> values,
                                    const rowReader& read) {
  if (!statement_) return failedWith(kStatementClosed);
  return statement_->queryRow(values, read);
}

std::size_t preparedStatement::preparedForms() const {
  return statement_ ? statement_->preparedForms() : 0;
}

// cursor

bool cursor::next() { return rows_ && rows_->next(); }

const outcome& cursor::failure() const { return rows_ ? rows_->failure() : kEndOfRows; }

outcome cursor::read(const rowReader& read) {
  if (!rows_) return failedWith(kNoCurrentRow);
  return rows_->read(read);
}

// Keeps the engine's cursor, so failure() still gives that cursor's own answer after closing.
void cursor::close() noexcept {
  if (rows_) rows_->close();
}

bool cursor::isOpen() const { return rows_ && rows_->isOpen(); }

// transaction

transaction::transaction(transaction&& other) noexcept
    : owned_(std::move(other.owned_)), work_(std::exchange(other.work_, nullptr)) {}

transaction& transaction::operator=(transaction&& other) noexcept {
  if (this != &other) {
    // Cleared first because it may point at the transaction that the next line destroys.
    work_ = nullptr;
    owned_ = std::move(other.owned_);  // the one held before rolls back here
    // Moving the owner leaves the engine's transaction at its address, so the pointer stays valid.
    // For a lent transaction it is all there is to move.
    work_ = std::exchange(other.work_, nullptr);
  }
  return *this;
}

outcome transaction::execute(std::string_view sql, std::initializer_list<parameter> values) {
  // Null when default-constructed, moved from or after a failed begin. A commit leaves it set, so
  // later calls are answered by the engine's transaction.
  if (work_ == nullptr) return failedWith(kTransactionDone);
  return work_->execute(sql, values);
}

outcome transaction::queryRow(std::string_view sql, std::initializer_list<parameter> values,
                              const rowReader& read) {
  if (work_ == nullptr) return failedWith(kTransactionDone);
  return work_->queryRow(sql, values, read);
}

outcome transaction::commit() {
  if (work_ == nullptr) return failedWith(kTransactionDone);
  return work_->commit();
}

// database

database::database(std::string path) : engine_(std::make_unique<sqliteEngine>(std::move(path))) {}

database::~database() = default;

void database::usePostgresql(const postgresqlSettings& settings) {
  // Read before the assignment below destroys the old engine, so a limit set earlier, say 5, is
  // handed to the new one.
  const std::size_t idleLimit = engine_->idleLimit();
  engine_ = std::make_unique<postgresqlEngine>(settings);
  engine_->setIdleLimit(idleLimit);
}

outcome database::prepare(std::string_view sql, preparedStatement* statement) {
  // The engine fills the pointer only on success, so closing first is what leaves the statement
  // empty after a failure.
  statement->close();
  return engine_->prepare(sql, &statement->statement_);
}

outcome database::preparePrimary(std::string_view sql, preparedStatement* statement) {
  statement->close();
  return engine_->preparePrimary(sql, &statement->statement_);
}

startUpCheck database::checkAtStartUp() { return engine_->checkAtStartUp(); }

outcome database::query(std::string_view sql, cursor* rows) {
  rows->rows_.reset();
  return engine_->query(sql, &rows->rows_);
}

outcome database::read(snapshot* reading) {
  reading->reads_.reset();
  return engine_->read(&reading->reads_);
}

// snapshot

outcome snapshot::query(std::string_view sql, cursor* rows) {
  // Done before the check, so the cursor is empty even when the snapshot turns out to be closed.
  rows->rows_.reset();
  if (!reads_) return failedWith(kSnapshotClosed);
  return reads_->query(sql, &rows->rows_);
}

std::size_t snapshot::queue(std::string_view sql, std::int64_t id) {
  // The 0 given without a snapshot is no usable lookup: reading it fails with kSnapshotClosed.
  return reads_ ? reads_->queue(sql, id) : 0;
}

outcome snapshot::read(std::size_t lookup, const rowReader& read) {
  if (!reads_) return failedWith(kSnapshotClosed);
  return reads_->read(lookup, read);
}

void snapshot::close() noexcept {
  if (reads_) reads_->close();
}

outcome database::begin(transaction* work) {
  // The transaction held before rolls back first: it may hold the turn this one waits for.
  *work = transaction();
  if (outcome begun = engine_->begin(&work->owned_); !begun.ok()) return begun;
  // Set only after success; a failed begin leaves it null, and isOpen() is false.
  work->work_ = work->owned_.get();
  return outcome::success();
}

outcome database::write(const transactionWork& work) { return engine_->write(work); }

std::size_t database::idleConnections() const { return engine_->idleConnections(); }

std::size_t database::idleLimit() const { return engine_->idleLimit(); }

void database::setIdleLimit(std::size_t limit) { engine_->setIdleLimit(limit); }

std::size_t database::waitingWriters() const { return engine_->waitingWriters(); }
std::uint64_t database::connectionsOpened() const { return engine_->connectionsOpened(); }
std::uint64_t database::connectionsClosed() const { return engine_->connectionsClosed(); }
std::chrono::nanoseconds database::writersWaited() const { return engine_->writersWaited(); }

outcome applyPoolIdleSetting() {
  std::int64_t limit = -1;
  if (outcome read = base::wholeNumberSetting("TALLY_POOL_IDLE", 0, kMaxIdleSetting, &limit);
      !read.ok())
    return read;
  // Still -1 when the setting is absent, which keeps the engine's own limit; 0 is a real choice
  // and is passed on.
  if (limit >= 0) db.setIdleLimit(static_cast<std::size_t>(limit));
  return outcome::success();
}

}  // namespace tally::store
