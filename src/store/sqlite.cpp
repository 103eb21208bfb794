/*
 * Runs SQL on pooled SQLite connections, as reusable prepared statements, cursors over rows, and
 * transactions. Work that writes takes a turn first and a connection second, with one deadline
 * bounding both the wait for the turn and SQLite's own busy wait. Reads skip the turn and borrow a
 * connection directly. Prepared statements belong to the connection they were made on, so they are
 * reset and put back there for reuse. A connection's shortened busy wait is restored before it
 * goes back to the pool.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "store/database.h"
#include "store/sqliteCalls.h"

namespace tally::store {

using clock = writeClock;

// statementRun

statementRun::~statementRun() {
  if (statement != nullptr) sqlite3_reset(statement);
  if (turn && lent) restoreBusyWait(handleOf(lent));
}

// sqliteStatement

sqliteStatement::~sqliteStatement() {
  // Each form goes back to its connection for reuse; a form is only ever reset when put away,
  // and a connection that only this form still holds closes with it.
  for (preparedForm& form : forms_) {
    // A count of 1 is this form's own share, so nobody is left to reuse the statement; at 2 or
    // more the pool or a lease still holds the connection.
    if (form.connection.use_count() > 1) form.connection->keep(std::move(form.statement));
  }
}

// On failure, whatever was already taken stays in *run, whose destructor gives it back; callers
// need no clean-up of their own.
outcome sqliteStatement::start(std::initializer_list<parameter> values, statementRun* run) {
  clock::time_point deadline{};
  if (writes_) {
    deadline = writeDeadline();
    // Waiting for the turn comes before borrowing, so a queued writer does not keep a connection
    // from readers.
    if (!run->turn.take(owner_->turns_, deadline)) return failedWith(kLocked);
  }
  if (outcome taken = owner_->pool_.take(&run->lent); !taken.ok()) return taken;
  if (writes_) limitBusyWait(handleOf(run->lent), deadline);

  // A form whose connection nobody else holds sits on a connection the pool has closed.
  std::erase_if(forms_, [](const preparedForm& form) { return form.connection.use_count() == 1; });
  // The form for the connection just lent survives this: the form and the lease each hold a share,
  // so its count is at least 2.
  sqlite3_stmt* statement = nullptr;
  for (const preparedForm& form : forms_) {
    // A statement runs only on the connection that prepared it, so one that has been run on two
    // connections has two forms here.
    if (form.connection == run->lent.held()) statement = form.statement.get();
  }
  if (statement == nullptr) {
    statementHandle prepared;
    if (outcome made = prepareOrReuse(run->lent.connection(), sql_, &prepared); !made.ok())
      return made;
    // The raw pointer stays valid after the move below, which changes the owner and not the
    // statement's address.
    statement = prepared.get();
    forms_.push_back(preparedForm{run->lent.held(), std::move(prepared)});
  }
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  sqlite3_reset(statement);
  // Set before binding, so that a failed bind is also followed by the reset in statementRun's
  // destructor.
  run->statement = statement;
  return bindAll(handleOf(run->lent), statement, values);
}

outcome sqliteStatement::execute(std::initializer_list<parameter> values) {
  statementRun run;
  if (outcome started = start(values, &run); !started.ok()) return started;
  return runToEnd(handleOf(run.lent), run.statement);
}

// The reader is called while run still holds the statement on its row; the reset comes when run
// goes out of scope, after read has returned.
outcome sqliteStatement::queryRow(std::initializer_list<parameter> values, const rowReader& read) {
  statementRun run;
  if (outcome started = start(values, &run); !started.ok()) return started;
  if (outcome stepped = stepToFirstRow(handleOf(run.lent), run.statement); !stepped.ok())
    return stepped;
  sqliteRow row(run.statement);
  return read(row);
}

// sqliteCursor

bool sqliteCursor::next() {
  // False means either the end or an error, and failure_ is set only for the error. Both close the
  // cursor, so a further call returns false instead of stepping again, which would restart the
  // query.
  onRow_ = false;
  if (!statement_) return false;
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  // The text is fetched before close(), whose reset and release would let the connection's last
  // error change.
  if (code != SQLITE_DONE) failure_ = outcome::failure(errorText(connection_->handle.get(), code));
  close();
  return false;
}

outcome sqliteCursor::read(const rowReader& read) {
  if (!onRow_ || !statement_) return failedWith(kNoCurrentRow);
  sqliteRow row(statement_.get(), &types_);
  return read(row);
}

// The statement goes back to the connection before the lease is released, while no other borrower
// can be using that connection.
void sqliteCursor::close() noexcept {
  onRow_ = false;
  types_.forget();
  if (statement_) {
    sqlite3_reset(statement_.get());  // ends its read before it waits to be reused
    connection_->keep(std::move(statement_));
    statement_.reset();
  }
  lease_.release();
}

// sqliteTransaction

outcome sqliteTransaction::execute(std::string_view sql, std::initializer_list<parameter> values) {
  if (!lease_) return failedWith(kTransactionDone);
  pooledConnection& connection = lease_.connection();
  statementHandle statement;
  if (outcome prepared = prepareOrReuse(connection, sql, &statement); !prepared.ok())
    return prepared;
  // Cleared first, so that a mark left by an earlier statement is not blamed on this one.
  connection.integerTurnedReal = false;
  outcome ran = bindAll(handleOf(lease_), statement.get(), values);
  if (ran.ok()) ran = runToEnd(handleOf(lease_), statement.get());
  // Looked at only after a successful run, so a failed statement keeps its own error. The overflow
  // is found after the statement ran: its changes stay in the open transaction until that is
  // rolled back.
  if (ran.ok() && std::exchange(connection.integerTurnedReal, false))
    ran = failedWith(kIntegerOverflow);
  putAway(std::move(statement));
  return ran;
}

outcome sqliteTransaction::queryRow(std::string_view sql, std::initializer_list<parameter> values,
                                    const rowReader& read) {
  if (!lease_) return failedWith(kTransactionDone);
  statementHandle statement;
  if (outcome prepared = prepareOrReuse(lease_.connection(), sql, &statement); !prepared.ok())
    return prepared;
  outcome stepped = bindAll(handleOf(lease_), statement.get(), values);
  if (stepped.ok()) stepped = stepToFirstRow(handleOf(lease_), statement.get());
  if (stepped.ok()) {
    sqliteRow row(statement.get());
    stepped = read(row);
  }
  putAway(std::move(statement));
  return stepped;
}

// Serves successful and failed runs alike. Without a lease there is no connection to keep the
// statement, and it is destroyed on return.
void sqliteTransaction::putAway(statementHandle statement) noexcept {
  if (!statement) return;
  sqlite3_reset(statement.get());
  if (lease_) lease_.connection().keep(std::move(statement));
}

outcome sqliteTransaction::commit() {
  if (!lease_) return failedWith(kTransactionDone);
  outcome committed = runKept(lease_.connection(), "COMMIT");
  // Autocommit is on again once SQLite has left the transaction, even through a failed COMMIT. If
  // it is still off, the lease and the turn are kept, so the caller can commit again or roll back.
  if (committed.ok() || sqlite3_get_autocommit(handleOf(lease_)) != 0) finish();
  return committed;
}

void sqliteTransaction::rollback() noexcept {
  if (!lease_) return;
  // A connection still inside its transaction must not reach the next borrower.
  if (!rolledBack(handleOf(lease_))) lease_.discard();
  finish();
}

void sqliteTransaction::finish() noexcept {
  if (lease_) restoreBusyWait(handleOf(lease_));
  lease_.release();  // before the turn ends: the next writer finds the connection idle
  turn_.end();
}

// The runner's turn and connection while it runs the queued writes.
class sqliteWriteSession final : public writeSession {
 public:
  explicit sqliteWriteSession(sqliteEngine& engine) : engine_(engine) {}
  ~sqliteWriteSession() override { end(); }

  // Runs one queued write as a transaction of its own, so a failure undoes that write alone. The
  // turn and the connection taken by the first run are kept for the following ones until end().
  outcome run(const transactionWork& work, clock::time_point deadline,
              std::exception_ptr* thrown) override {
    // A write may have used up its time in the queue; it then fails before its work is called.
    if (clock::now() >= deadline) return failedWith(kLocked);
    if (!turn_ && !turn_.take(engine_.turns_, deadline)) return failedWith(kLocked);
    if (!lease_) {
      if (outcome taken = engine_.pool_.take(&lease_); !taken.ok()) return taken;
    }
    // Set anew on each run, because each write brings its own deadline.
    limitBusyWait(handleOf(lease_), deadline);
    if (outcome begun = runKept(lease_.connection(), "BEGIN IMMEDIATE"); !begun.ok()) return begun;
    sqliteTransaction held(writeTurn(), std::move(lease_));  // the turn stays with the session
    transaction lent(held);
    outcome result = outcome::success();
    try {
      result = work(lent);
    } catch (...) {  // the queue must go on for the others; the caller gets it back
      *thrown = std::current_exception();
      result = outcome::failure("the transaction's work ended abruptly");
    }
    // COMMIT is run directly because held.commit() would release the lease that the next run
    // needs.
    if (result.ok()) result = runKept(held.lent().connection(), "COMMIT");
    // Still inside a transaction: the connection would carry it to the next write.
    if (!rolledBack(handleOf(held.lent()))) held.lent().discard();
    lease_ = std::move(held.lent());
    return result;
  }

  void end() noexcept override {
    if (lease_) restoreBusyWait(handleOf(lease_));
    lease_.release();  // before the turn ends: the next writer finds the connection idle
    turn_.end();
  }

 private:
  sqliteEngine& engine_;
  writeTurn turn_;
  connectionLease lease_;
};

// sqliteEngine

outcome sqliteEngine::prepare(std::string_view sql, std::unique_ptr<engineStatement>* statement) {
  connectionLease lent;
  if (outcome taken = pool_.take(&lent); !taken.ok()) return taken;
  statementHandle prepared;
  if (outcome made = prepareOrReuse(lent.connection(), sql, &prepared); !made.ok()) return made;
  auto made = std::make_unique<sqliteStatement>();
  made->owner_ = this;
  made->sql_ = std::string(sql);
  // Decides whether start() takes a write turn for this statement.
  made->writes_ = sqlite3_stmt_readonly(prepared.get()) == 0;
  // The form prepared here is kept, so the first run on this connection need not prepare again.
  made->forms_.push_back(sqliteStatement::preparedForm{lent.held(), std::move(prepared)});
  *statement = std::move(made);
  return outcome::success();
}

// The lease moves into the cursor, so an open cursor occupies a pooled connection until it reaches
// its end, fails or is closed.
outcome sqliteEngine::query(std::string_view sql, std::unique_ptr<engineCursor>* rows) {
  connectionLease lent;
  if (outcome taken = pool_.take(&lent); !taken.ok()) return taken;
  statementHandle prepared;
  if (outcome made = prepareOrReuse(lent.connection(), sql, &prepared); !made.ok()) return made;
  *rows = std::make_unique<sqliteCursor>(std::move(lent), std::move(prepared));
  return outcome::success();
}

outcome sqliteEngine::begin(std::unique_ptr<engineTransaction>* work) {
  const clock::time_point deadline = writeDeadline();
  writeTurn turn;  // declared first: ended after a failed begin has handed the connection back
  if (!turn.take(turns_, deadline)) return failedWith(kLocked);
  connectionLease lent;
  if (outcome taken = pool_.take(&lent); !taken.ok()) return taken;
  limitBusyWait(handleOf(lent), deadline);
  // IMMEDIATE claims SQLite's write lock at the start, so waiting for another writer happens here
  // and not midway through the work.
  if (outcome begun = runKept(lent.connection(), "BEGIN IMMEDIATE"); !begun.ok()) {
    restoreBusyWait(handleOf(lent));
    return begun;
  }
  *work = std::make_unique<sqliteTransaction>(std::move(turn), std::move(lent));
  return outcome::success();
}

outcome sqliteEngine::write(const transactionWork& work) {
  sqliteWriteSession session(*this);
  return writes_.write(work, writeDeadline(), session);
}

std::size_t sqliteEngine::waitingWriters() const { return turns_.waiting() + writes_.waiting(); }

}  // namespace tally::store
