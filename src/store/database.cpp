#include "store/database.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/noDestructor.h"
#include "base/systemError.h"

namespace tally::store {
namespace {

// SQLITE_TRANSIENT spelled without its C cast: SQLite copies the bound text.
const sqlite3_destructor_type kCopyText =
    reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;

// SQLite's message, with the operating system's reason for files that cannot be opened and
// for input/output failures.
std::string errorText(sqlite3* connection, int code) {
  std::string text = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  const int primary = code & 0xFF;
  if (connection != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    if (const int number = sqlite3_system_errno(connection); number != 0)
      text.append(": ").append(base::systemReason(number));
  }
  return text;
}

outcome prepareOn(sqlite3* connection, std::string_view sql, statementHandle* into) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return outcome::failure("sql: statement text too long");
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  statementHandle prepared(raw);
  if (code != SQLITE_OK) return outcome::failure(errorText(connection, code));
  if (!prepared) return outcome::failure("sql: no statement in the text");
  *into = std::move(prepared);
  return outcome::success();
}

outcome bindAll(sqlite3* connection, sqlite3_stmt* statement,
                std::initializer_list<parameter> values) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(expected) != values.size())
    return outcome::failure("sql: expected " + std::to_string(expected) + " arguments, got " +
                            std::to_string(values.size()));
  int index = 1;
  for (const parameter& value : values) {
    int code = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      code = sqlite3_bind_int64(statement, index, *number);
    } else {
      const std::string& text = std::get<std::string>(value);
      code =
          sqlite3_bind_text64(statement, index, text.data(), text.size(), kCopyText, SQLITE_UTF8);
    }
    if (code != SQLITE_OK) return outcome::failure(errorText(connection, code));
    ++index;
  }
  return outcome::success();
}

outcome runToEnd(sqlite3* connection, sqlite3_stmt* statement) {
  int code = SQLITE_ROW;
  while (code == SQLITE_ROW) code = sqlite3_step(statement);
  if (code != SQLITE_DONE) return outcome::failure(errorText(connection, code));
  return outcome::success();
}

outcome runPlain(sqlite3* connection, const char* sql) {
  const int code = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return outcome::failure(errorText(connection, code));
  return outcome::success();
}

constexpr std::string_view kStatementClosed = "sql: statement is closed";
constexpr std::string_view kTransactionDone =
    "sql: transaction has already been committed or rolled back";

base::noDestructor<database> processHandle("./database/data.db");

}  // namespace

database& db = processHandle.get();

// connectionLease

connectionLease::connectionLease(database* pool, sharedConnection connection)
    : pool_(pool), connection_(std::move(connection)) {}

connectionLease::connectionLease(connectionLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}

connectionLease& connectionLease::operator=(connectionLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void connectionLease::release() noexcept {
  if (connection_ && pool_ != nullptr) pool_->handBack(std::move(connection_));
  connection_.reset();
  pool_ = nullptr;
}

// statementRun

statementRun::~statementRun() {
  if (statement_ != nullptr) sqlite3_reset(statement_);
}

outcome statementRun::firstRow() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return outcome::success();
  if (code == SQLITE_DONE) return outcome::failure("sql: no rows in result set");
  return outcome::failure(errorText(lease_.get(), code));
}

// preparedStatement

preparedStatement::preparedStatement(preparedStatement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      sql_(std::move(other.sql_)),
      forms_(std::move(other.forms_)) {
  other.forms_.clear();
}

preparedStatement& preparedStatement::operator=(preparedStatement&& other) noexcept {
  if (this != &other) {
    close();
    owner_ = std::exchange(other.owner_, nullptr);
    sql_ = std::move(other.sql_);
    forms_ = std::move(other.forms_);
    other.forms_.clear();
  }
  return *this;
}

void preparedStatement::close() noexcept {
  // Finalizing is safe while another thread uses the connection: each runs serialized.
  forms_.clear();
  owner_ = nullptr;
  sql_.clear();
}

outcome preparedStatement::start(std::initializer_list<parameter> values, statementRun* run) {
  if (owner_ == nullptr) return outcome::failure(std::string(kStatementClosed));
  connectionLease lease;
  if (outcome taken = owner_->take(&lease); !taken.ok()) return taken;

  // A form whose connection nobody else holds sits on a connection the pool has closed.
  std::erase_if(forms_, [](const preparedForm& form) { return form.connection.use_count() == 1; });
  sqlite3_stmt* statement = nullptr;
  for (const preparedForm& form : forms_) {
    if (form.connection == lease.shared()) statement = form.statement.get();
  }
  if (statement == nullptr) {
    statementHandle prepared;
    if (outcome made = prepareOn(lease.get(), sql_, &prepared); !made.ok()) return made;
    statement = prepared.get();
    forms_.push_back(preparedForm{lease.shared(), std::move(prepared)});
  }
  sqlite3_reset(statement);
  run->lease_ = std::move(lease);
  run->statement_ = statement;
  return bindAll(run->lease_.get(), statement, values);
}

outcome preparedStatement::execute(std::initializer_list<parameter> values) {
  statementRun run;
  if (outcome started = start(values, &run); !started.ok()) return started;
  return runToEnd(run.lease_.get(), run.statement());
}

// cursor

cursor::cursor(cursor&& other) noexcept
    : lease_(std::move(other.lease_)),
      statement_(std::move(other.statement_)),
      onRow_(std::exchange(other.onRow_, false)) {}

cursor& cursor::operator=(cursor&& other) noexcept {
  if (this != &other) {
    close();
    lease_ = std::move(other.lease_);
    statement_ = std::move(other.statement_);
    onRow_ = std::exchange(other.onRow_, false);
  }
  return *this;
}

bool cursor::next() {
  onRow_ = false;
  if (!statement_) return false;
  if (sqlite3_step(statement_.get()) == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  close();
  return false;
}

void cursor::close() noexcept {
  onRow_ = false;
  statement_.reset();
  lease_.release();
}

// transaction

transaction& transaction::operator=(transaction&& other) noexcept {
  if (this != &other) {
    rollback();
    lease_ = std::move(other.lease_);
  }
  return *this;
}

outcome transaction::execute(std::string_view sql, std::initializer_list<parameter> values) {
  if (!lease_) return outcome::failure(std::string(kTransactionDone));
  statementHandle statement;
  if (outcome prepared = prepareOn(lease_.get(), sql, &statement); !prepared.ok()) return prepared;
  if (outcome bound = bindAll(lease_.get(), statement.get(), values); !bound.ok()) return bound;
  return runToEnd(lease_.get(), statement.get());
}

outcome transaction::commit() {
  if (!lease_) return outcome::failure(std::string(kTransactionDone));
  outcome committed = runPlain(lease_.get(), "COMMIT");
  if (committed.ok() || sqlite3_get_autocommit(lease_.get()) != 0) lease_.release();
  return committed;
}

void transaction::rollback() noexcept {
  if (!lease_) return;
  if (sqlite3_get_autocommit(lease_.get()) == 0) {
    sqlite3_exec(lease_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // Still inside a transaction: the connection would carry it to its next user.
    if (sqlite3_get_autocommit(lease_.get()) == 0) lease_.discard();
  }
  lease_.release();
}

// database

database::database(std::string path) : path_(std::move(path)) {
  idle_.reserve(kMaxIdleConnections);  // handing back then never allocates under the lock
}

std::size_t database::idleConnections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return idle_.size();
}

outcome database::open(sharedConnection* connection) const {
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
  *connection = sharedConnection(std::move(opened));
  return outcome::success();
}

outcome database::take(connectionLease* lease) {
  sharedConnection connection;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!connection) {
    if (outcome opened = open(&connection); !opened.ok()) return opened;
  }
  *lease = connectionLease(this, std::move(connection));
  return outcome::success();
}

void database::handBack(sharedConnection connection) noexcept {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (idle_.size() < kMaxIdleConnections) {
      idle_.push_back(std::move(connection));
      return;
    }
  }
  // The pool is full: the connection closes here, outside the lock.
}

outcome database::prepare(std::string_view sql, preparedStatement* statement) {
  statement->close();
  connectionLease lease;
  if (outcome taken = take(&lease); !taken.ok()) return taken;
  statementHandle prepared;
  if (outcome made = prepareOn(lease.get(), sql, &prepared); !made.ok()) return made;
  statement->owner_ = this;
  statement->sql_ = std::string(sql);
  statement->forms_.push_back(preparedStatement::preparedForm{lease.shared(), std::move(prepared)});
  return outcome::success();
}

outcome database::query(std::string_view sql, cursor* rows) {
  rows->close();
  connectionLease lease;
  if (outcome taken = take(&lease); !taken.ok()) return taken;
  statementHandle prepared;
  if (outcome made = prepareOn(lease.get(), sql, &prepared); !made.ok()) return made;
  rows->lease_ = std::move(lease);
  rows->statement_ = std::move(prepared);
  return outcome::success();
}

outcome database::begin(transaction* work) {
  work->rollback();
  connectionLease lease;
  if (outcome taken = take(&lease); !taken.ok()) return taken;
  if (outcome begun = runPlain(lease.get(), "BEGIN IMMEDIATE"); !begun.ok()) return begun;
  work->lease_ = std::move(lease);
  return outcome::success();
}

}  // namespace tally::store
