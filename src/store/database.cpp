#include "store/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "base/noDestructor.h"
#include "base/settings.h"
#include "base/systemError.h"
#include "base/text.h"

namespace tally::store {
namespace {

// SQLITE_TRANSIENT spelled without its C cast: SQLite copies the bound text.
const sqlite3_destructor_type kCopyText =
    reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;

// Statements kept prepared per connection; the ones the service runs fit several times over.
constexpr std::size_t kKeptStatements = 16;
constexpr std::size_t kMaxIdleSetting = 65536;
constexpr std::string_view kLocked = "database is locked";
constexpr std::string_view kIntegerOverflow = "integer overflow";

using clock = writerQueue::clock;

// A write waits for its turn and for the file's lock within one busy timeout.
clock::time_point writeDeadline() {
  return clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
}

// The file's lock is waited for only as long as the write's budget has left.
void limitBusyWait(sqlite3* connection, clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  sqlite3_busy_timeout(connection, left > 0 ? static_cast<int>(left) : 0);
}

void restoreBusyWait(sqlite3* connection) { sqlite3_busy_timeout(connection, kBusyTimeoutMs); }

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

// A statement kept on the connection for this text, or a newly prepared one.
outcome prepareOrReuse(pooledConnection& connection, std::string_view sql, statementHandle* into) {
  if (statementHandle kept = connection.reuse(sql)) {
    *into = std::move(kept);
    return outcome::success();
  }
  return prepareOn(connection.handle.get(), sql, into);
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

// Runs a statement without parameters or rows, keeping it prepared on the connection.
outcome runKept(pooledConnection& connection, std::string_view sql) {
  statementHandle statement;
  if (outcome prepared = prepareOrReuse(connection, sql, &statement); !prepared.ok())
    return prepared;
  outcome ran = runToEnd(connection.handle.get(), statement.get());
  sqlite3_reset(statement.get());
  connection.keep(std::move(statement));
  return ran;
}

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
  if (turn_ && lease_) restoreBusyWait(lease_.get());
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
      writes_(other.writes_),
      forms_(std::move(other.forms_)),
      remote_(std::exchange(other.remote_, {})) {
  other.forms_.clear();
}

preparedStatement& preparedStatement::operator=(preparedStatement&& other) noexcept {
  if (this != &other) {
    close();
    owner_ = std::exchange(other.owner_, nullptr);
    sql_ = std::move(other.sql_);
    writes_ = other.writes_;
    forms_ = std::move(other.forms_);
    other.forms_.clear();
    remote_ = std::exchange(other.remote_, {});
  }
  return *this;
}

void preparedStatement::close() noexcept {
  // Each form goes back to its connection for reuse; a form is only ever reset when put away,
  // and a connection that only this form still holds closes with it.
  for (preparedForm& form : forms_) {
    if (form.connection.use_count() > 1) form.connection->keep(std::move(form.statement));
  }
  forms_.clear();
  owner_ = nullptr;
  sql_.clear();
  remote_.close();
  writes_ = false;
}

outcome preparedStatement::start(std::initializer_list<parameter> values, statementRun* run) {
  if (owner_ == nullptr) return outcome::failure(std::string(kStatementClosed));
  clock::time_point deadline{};
  if (writes_) {
    deadline = writeDeadline();
    if (!run->turn_.take(owner_->writers_, deadline)) return outcome::failure(std::string(kLocked));
  }
  if (outcome taken = owner_->take(&run->lease_); !taken.ok()) return taken;
  if (writes_) limitBusyWait(run->lease_.get(), deadline);

  // A form whose connection nobody else holds sits on a connection the pool has closed.
  std::erase_if(forms_, [](const preparedForm& form) { return form.connection.use_count() == 1; });
  sqlite3_stmt* statement = nullptr;
  for (const preparedForm& form : forms_) {
    if (form.connection == run->lease_.shared()) statement = form.statement.get();
  }
  if (statement == nullptr) {
    statementHandle prepared;
    if (outcome made = prepareOrReuse(*run->lease_.shared(), sql_, &prepared); !made.ok())
      return made;
    statement = prepared.get();
    forms_.push_back(preparedForm{run->lease_.shared(), std::move(prepared)});
  }
  sqlite3_reset(statement);
  run->statement_ = statement;
  return bindAll(run->lease_.get(), statement, values);
}

outcome preparedStatement::execute(std::initializer_list<parameter> values) {
  if (remote_) return remote_.run(values);
  statementRun run;
  if (outcome started = start(values, &run); !started.ok()) return started;
  return runToEnd(run.lease_.get(), run.statement());
}

// cursor

cursor::cursor(cursor&& other) noexcept
    : lease_(std::move(other.lease_)),
      statement_(std::move(other.statement_)),
      onRow_(std::exchange(other.onRow_, false)),
      failure_(std::exchange(other.failure_, outcome::success())),
      types_(std::exchange(other.types_, declaredTypes())),
      remote_(std::move(other.remote_)) {}

cursor& cursor::operator=(cursor&& other) noexcept {
  if (this != &other) {
    close();
    lease_ = std::move(other.lease_);
    statement_ = std::move(other.statement_);
    onRow_ = std::exchange(other.onRow_, false);
    remote_ = std::move(other.remote_);
    failure_ = std::exchange(other.failure_, outcome::success());
    types_ = std::exchange(other.types_, declaredTypes());
  }
  return *this;
}

bool cursor::next() {
  if (remote_) return remote_.next();
  onRow_ = false;
  if (!statement_) return false;
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  if (code != SQLITE_DONE) failure_ = outcome::failure(errorText(lease_.get(), code));
  close();
  return false;
}

void cursor::close() noexcept {
  remote_.close();
  onRow_ = false;
  types_.forget();
  if (statement_) {
    sqlite3_reset(statement_.get());  // ends its read before it waits to be reused
    if (lease_) lease_.shared()->keep(std::move(statement_));
    statement_.reset();
  }
  lease_.release();
}

// transaction

transaction& transaction::operator=(transaction&& other) noexcept {
  if (this != &other) {
    rollback();
    turn_ = std::move(other.turn_);
    lease_ = std::move(other.lease_);
    remote_ = std::move(other.remote_);
  }
  return *this;
}

outcome transaction::execute(std::string_view sql, std::initializer_list<parameter> values) {
  if (remote_) return remote_.execute(sql, values);
  if (!lease_) return outcome::failure(std::string(kTransactionDone));
  statementHandle statement;
  if (outcome prepared = prepareOrReuse(*lease_.shared(), sql, &statement); !prepared.ok())
    return prepared;
  pooledConnection& connection = *lease_.shared();
  connection.integerTurnedReal = false;
  outcome ran = bindAll(lease_.get(), statement.get(), values);
  if (ran.ok()) ran = runToEnd(lease_.get(), statement.get());
  if (ran.ok() && std::exchange(connection.integerTurnedReal, false))
    ran = outcome::failure(std::string(kIntegerOverflow));
  putAway(std::move(statement));
  return ran;
}

outcome transaction::firstRow(std::string_view sql, std::initializer_list<parameter> values,
                              statementHandle* statement) {
  if (!lease_) return outcome::failure(std::string(kTransactionDone));
  if (outcome prepared = prepareOrReuse(*lease_.shared(), sql, statement); !prepared.ok())
    return prepared;
  if (outcome bound = bindAll(lease_.get(), statement->get(), values); !bound.ok()) return bound;
  const int code = sqlite3_step(statement->get());
  if (code == SQLITE_ROW) return outcome::success();
  if (code == SQLITE_DONE) return outcome::failure("sql: no rows in result set");
  return outcome::failure(errorText(lease_.get(), code));
}

void transaction::putAway(statementHandle statement) noexcept {
  if (!statement) return;
  sqlite3_reset(statement.get());
  if (lease_) lease_.shared()->keep(std::move(statement));
}

outcome transaction::commit() {
  if (remote_) return remote_.commit();
  if (!lease_) return outcome::failure(std::string(kTransactionDone));
  outcome committed = runKept(*lease_.shared(), "COMMIT");
  if (committed.ok() || sqlite3_get_autocommit(lease_.get()) != 0) finish();
  return committed;
}

void transaction::rollback() noexcept {
  remote_.rollback();
  if (!lease_) return;
  if (sqlite3_get_autocommit(lease_.get()) == 0) {
    sqlite3_exec(lease_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // Still inside a transaction: the connection would carry it to its next user.
    if (sqlite3_get_autocommit(lease_.get()) == 0) lease_.discard();
  }
  finish();
}

void transaction::finish() noexcept {
  if (lease_) restoreBusyWait(lease_.get());
  lease_.release();  // before the turn ends: the next writer finds the connection idle
  turn_.end();
}

// database

database::database(std::string path) : path_(std::move(path)) { setIdleLimit(kMaxIdleConnections); }

std::size_t database::idleConnections() const { return idleCount_.load(); }

std::size_t database::idleLimit() const { return idleLimit_; }

void database::setIdleLimit(std::size_t limit) {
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

namespace {

// Where a thread starts looking in the idle set: a connection it handed back is likely found
// there again, and threads start apart.
std::size_t firstPlace(std::size_t places) {
  return std::hash<std::thread::id>()(std::this_thread::get_id()) % places;
}

}  // namespace

outcome database::take(connectionLease* lease) {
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

void database::handBack(sharedConnection connection) noexcept {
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

void database::usePostgresql(const postgresqlSettings& settings) {
  remote_ = std::make_unique<postgresqlEngine>(settings);
}

outcome database::prepare(std::string_view sql, preparedStatement* statement) {
  statement->close();
  if (remote_) return remote_->prepare(sql, &statement->remote_);
  connectionLease lease;
  if (outcome taken = take(&lease); !taken.ok()) return taken;
  statementHandle prepared;
  if (outcome made = prepareOrReuse(*lease.shared(), sql, &prepared); !made.ok()) return made;
  statement->owner_ = this;
  statement->sql_ = std::string(sql);
  statement->writes_ = sqlite3_stmt_readonly(prepared.get()) == 0;
  statement->forms_.push_back(preparedStatement::preparedForm{lease.shared(), std::move(prepared)});
  return outcome::success();
}

outcome database::query(std::string_view sql, cursor* rows) {
  rows->close();
  if (remote_) return remote_->query(sql, &rows->remote_);
  rows->failure_ = outcome::success();
  connectionLease lease;
  if (outcome taken = take(&lease); !taken.ok()) return taken;
  statementHandle prepared;
  if (outcome made = prepareOrReuse(*lease.shared(), sql, &prepared); !made.ok()) return made;
  rows->lease_ = std::move(lease);
  rows->statement_ = std::move(prepared);
  return outcome::success();
}

outcome database::begin(transaction* work) {
  work->rollback();
  if (remote_) return remote_->begin(&work->remote_);
  const clock::time_point deadline = writeDeadline();
  writeTurn turn;  // declared first: ended after a failed begin has handed the connection back
  if (!turn.take(writers_, deadline)) return outcome::failure(std::string(kLocked));
  connectionLease lease;
  if (outcome taken = take(&lease); !taken.ok()) return taken;
  limitBusyWait(lease.get(), deadline);
  if (outcome begun = runKept(*lease.shared(), "BEGIN IMMEDIATE"); !begun.ok()) {
    restoreBusyWait(lease.get());
    return begun;
  }
  work->turn_ = std::move(turn);
  work->lease_ = std::move(lease);
  return outcome::success();
}

std::chrono::nanoseconds database::writersWaited() const {
  return writers_.waited() +
         std::chrono::nanoseconds(queueWaitNanos_.load(std::memory_order_relaxed));
}

std::size_t database::waitingWriters() const {
  std::size_t count = writers_.waiting();
  const std::lock_guard<base::spinningMutex> guard(writesMutex_);
  for (const queuedWrite* queued = firstWrite_; queued != nullptr; queued = queued->next) ++count;
  return count;
}

namespace {

// Wakes the caller of `write`, which returns as soon as it sees the signal: the signal is given
// under the write's own lock, so it cannot return while it is being given.
template <class Write>
void signal(Write* write) {
  const std::lock_guard<std::mutex> guard(write->mutex);
  write->signalled = true;
  write->wake.notify_one();
}

}  // namespace

outcome database::write(const transactionWork& work) {
  if (remote_) {  // the server orders its writers itself
    transaction held;
    if (outcome begun = begin(&held); !begun.ok()) return begun;
    if (outcome done = work(held); !done.ok()) return done;
    return held.commit();
  }
  queuedWrite own;
  own.work = &work;
  own.deadline = writeDeadline();
  bool runs = false;
  {
    const std::lock_guard<base::spinningMutex> guard(writesMutex_);
    (lastWrite_ != nullptr ? lastWrite_->next : firstWrite_) = &own;
    lastWrite_ = &own;
    if (!running_) {
      running_ = true;
      own.leads = true;
      runs = true;
    }
  }
  if (!runs) {
    const auto queued = writerQueue::clock::now();
    struct waitCounter {  // counts the wait on every way out, the timeout's included
      std::atomic<std::int64_t>& total;
      writerQueue::clock::time_point since;
      ~waitCounter() {
        total.fetch_add((writerQueue::clock::now() - since).count(), std::memory_order_relaxed);
      }
    } counted{queueWaitNanos_, queued};
    bool claimed = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(own.mutex);
        const auto signalled = [&own] { return own.signalled; };
        if (claimed) {
          own.wake.wait(lock, signalled);
          break;
        }
        if (own.wake.wait_until(lock, own.deadline, signalled)) break;
      }
      const std::lock_guard<base::spinningMutex> guard(writesMutex_);
      if (!own.claimed) {  // still queued when its time ran out: it leaves the queue
        queuedWrite** link = &firstWrite_;
        queuedWrite* previous = nullptr;
        while (*link != &own) {
          previous = *link;
          link = &(*link)->next;
        }
        *link = own.next;
        if (lastWrite_ == &own) lastWrite_ = previous;
        return outcome::failure(std::string(kLocked));
      }
      claimed = true;  // its signal is on the way
    }
  }
  // A signalled caller reads `leads` and `result` without the queue's lock: both were set
  // before the signal, which the write's own lock orders before this.
  if (runs || own.leads) {
    runWrites(&own);
  } else {
    wakeDoneWrites();
  }
  if (own.thrown) std::rethrow_exception(own.thrown);
  return own.result;
}

void database::finishWrite(queuedWrite* write) {
  {
    const std::lock_guard<base::spinningMutex> guard(writesMutex_);
    if (waking_) {
      (lastToWake_ != nullptr ? lastToWake_->nextToWake : firstToWake_) = write;
      lastToWake_ = write;
      return;
    }
    waking_ = true;
  }
  signal(write);
}

void database::wakeDoneWrites() {
  queuedWrite* first = nullptr;
  {
    const std::lock_guard<base::spinningMutex> guard(writesMutex_);
    first = std::exchange(firstToWake_, nullptr);
    lastToWake_ = nullptr;
    if (first == nullptr) waking_ = false;
  }
  while (first != nullptr) {
    // Read before the signal: once signalled, the write may be gone.
    queuedWrite* const next = first->nextToWake;
    signal(first);
    first = next;
  }
}

// Runs queued writes in their order, one transaction each, on one connection and one turn,
// until the queue is empty or this caller's own write has waited long enough for its answer;
// then hands the running on to the next caller in the queue. No turn waits for a thread to
// wake up, and the runner wakes a caller only when no caller it woke is left to do it.
void database::runWrites(queuedWrite* own) {
  // How long a runner goes on for others once its own write is done: its own client waits
  // meanwhile, and each hand-over costs the next runner's wake-up.
  constexpr auto kRunOn = std::chrono::milliseconds(2);
  writeTurn turn;
  connectionLease lease;  // declared after the turn: handed back before it ends
  std::optional<clock::time_point> ownDone;
  for (;;) {
    queuedWrite* next = nullptr;
    bool handOver = false;
    {
      const std::lock_guard<base::spinningMutex> guard(writesMutex_);
      next = firstWrite_;
      if (next == nullptr) {
        running_ = false;
        break;
      }
      if (ownDone && clock::now() - *ownDone >= kRunOn) {
        next->claimed = true;  // so that it no longer leaves the queue on its own
        next->leads = true;
        handOver = true;
      } else {
        firstWrite_ = next->next;
        if (firstWrite_ == nullptr) lastWrite_ = nullptr;
        next->claimed = true;
      }
    }
    if (handOver) {
      // Hand the connection and the turn back first: the next runner takes them.
      if (lease) restoreBusyWait(lease.get());
      lease.release();
      turn.end();
      signal(next);
      return;
    }
    outcome result = runOne(*next, &turn, &lease);
    if (next == own) {
      own->result = std::move(result);
      ownDone = clock::now();
      continue;
    }
    next->result = std::move(result);
    finishWrite(next);
  }
  if (lease) restoreBusyWait(lease.get());
}

outcome database::runOne(queuedWrite& write, writeTurn* turn, connectionLease* lease) {
  if (writerQueue::clock::now() >= write.deadline) return outcome::failure(std::string(kLocked));
  if (!*turn && !turn->take(writers_, write.deadline))
    return outcome::failure(std::string(kLocked));
  if (!*lease) {
    if (outcome taken = take(lease); !taken.ok()) return taken;
  }
  limitBusyWait(lease->get(), write.deadline);
  if (outcome begun = runKept(*lease->shared(), "BEGIN IMMEDIATE"); !begun.ok()) return begun;
  transaction work;
  work.lease_ = std::move(*lease);
  outcome result = outcome::success();
  try {
    result = (*write.work)(work);
  } catch (...) {  // the queue must go on for the others; the caller gets it back
    write.thrown = std::current_exception();
    result = outcome::failure("the transaction's work ended abruptly");
  }
  if (result.ok()) result = runKept(*work.lease_.shared(), "COMMIT");
  if (sqlite3_get_autocommit(work.lease_.get()) == 0) {
    sqlite3_exec(work.lease_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // Still inside a transaction: the connection would carry it to the next write.
    if (sqlite3_get_autocommit(work.lease_.get()) == 0) work.lease_.discard();
  }
  *lease = std::move(work.lease_);
  return result;
}

outcome applyPoolIdleSetting() {
  std::int64_t limit = -1;
  if (outcome read = base::wholeNumberSetting("TALLY_POOL_IDLE", 0, kMaxIdleSetting, &limit);
      !read.ok())
    return read;
  if (limit >= 0) db.setIdleLimit(static_cast<std::size_t>(limit));
  return outcome::success();
}

}  // namespace tally::store
