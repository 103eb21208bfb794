/*
 * Runs the store against real SQLite files, each fixture test in a temporary directory of its own.
 * A database handle opens connections on demand and keeps a limited number idle; statements,
 * cursors and transactions borrow one and give it back, so idleConnections() is the usual way to
 * see that nothing was kept. Writers of one handle wait in a queue, which the tests watch through
 * waitingWriters() to fix an order between threads before a holding transaction lets go. Error
 * texts are compared word for word.
 */
#include "store/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "storeRecords.h"

namespace tally::store {
namespace {

// Destination for a query with one integer column. Columns go to fields by position and not by
// name, which is why "count(*)" and "sum(points)" can both land in n.
struct counted {
  std::int64_t n = -1;
  static constexpr auto fields() { return std::tuple{base::field{"n", &counted::n}}; }
};
// Receives typeof() and length() of a stored value, so that a test can tell an empty text from
// NULL.
struct kindAndLength {
  std::string kind;
  std::int64_t length = -1;
  static constexpr auto fields() {
    return std::tuple{base::field{"kind", &kindAndLength::kind},
                      base::field{"length", &kindAndLength::length}};
  }
};

// A database file in a fresh temporary directory, with the users table of the deployment.
class databaseTest : public ::testing::Test {
 protected:
  databaseTest() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tallyStoreXXXXXX";
    directory_ = mkdtemp(pattern);
    store_.emplace(path());
  }
  ~databaseTest() override {
    // Closes the handle, and the connections it keeps, before the files under them are removed.
    store_.reset();
    std::filesystem::remove_all(directory_);
  }

  std::string path() const { return directory_ + "/data.db"; }

  // A failed ASSERT returns from this helper only, not from the test that called it; the failure
  // is still recorded.
  void run(std::string_view sql) {
    preparedStatement statement;
    ASSERT_TRUE(store_->prepare(sql, &statement).ok()) << sql;
    const outcome ran = statement.execute({});
    ASSERT_TRUE(ran.ok()) << sql << ": " << ran.text();
  }
  void makeUsers() {
    run("CREATE TABLE users (uid INTEGER, name TEXT, password TEXT, role TEXT, points INTEGER)");
  }
  // Uses EXPECT because ASSERT needs a function that returns void.
  std::int64_t count(std::string_view sql) {
    preparedStatement statement;
    counted result;
    EXPECT_TRUE(store_->prepare(sql, &statement).ok()) << sql;
    EXPECT_TRUE(statement.queryRow({}, &result).ok()) << sql;
    return result.n;
  }

  std::string directory_;
  // Optional so that the destructor can close it early and a test can put a fresh handle in its
  // place.
  std::optional<database> store_;
};

TEST_F(databaseTest, creatingTheHandleOpensNothing) {
  const std::string missing = directory_ + "/database/data.db";
  database later(missing);
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Connections are made by the first statement, so constructing a handle cannot fail on a bad
  // path.
  EXPECT_EQ(store_->idleConnections(), 0u);
}

TEST_F(databaseTest, aMissingDirectoryFailsEveryStatementUntilItAppears) {
  database later(directory_ + "/database/data.db");
  const std::string cannotOpen = "unable to open database file: no such file or directory";
  preparedStatement statement;
  cursor rows;
  transaction work;
  for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is cached between attempts
    EXPECT_EQ(later.prepare("SELECT 1", &statement).text(), cannotOpen);
    EXPECT_EQ(later.query("SELECT 1", &rows).text(), cannotOpen);
    EXPECT_EQ(later.begin(&work).text(), cannotOpen);
  }
  // A failed call leaves its out parameter closed, which the next statements rely on for their
  // error text.
  EXPECT_FALSE(rows.isOpen());
  EXPECT_FALSE(work.isOpen());
  EXPECT_EQ(statement.execute({}).text(), "sql: statement is closed");
  EXPECT_EQ(later.idleConnections(), 0u);

  // The same handle recovers as soon as the directory exists, because each attempt opens the file
  // anew.
  ASSERT_TRUE(std::filesystem::create_directory(directory_ + "/database"));
  ASSERT_TRUE(later.prepare("CREATE TABLE t (n INTEGER)", &statement).ok());
  EXPECT_TRUE(statement.execute({}).ok());
  EXPECT_TRUE(std::filesystem::exists(directory_ + "/database/data.db"));
}

TEST_F(databaseTest, statementsFailAtPrepareWithSqliteMessages) {
  preparedStatement statement;
  EXPECT_EQ(store_->prepare("SELECT * FROM users WHERE name=?", &statement).text(),
            "no such table: users");
  EXPECT_TRUE(std::filesystem::exists(path()));  // an empty database was created
  makeUsers();
  EXPECT_EQ(store_->prepare("SELECT nope FROM users", &statement).text(), "no such column: nope");
  EXPECT_EQ(store_->prepare("INSERT INTO users (nope) VALUES (?)", &statement).text(),
            "table users has no column named nope");
  cursor rows;
  EXPECT_EQ(store_->query("SELECT * FROM activities", &rows).text(), "no such table: activities");
  EXPECT_FALSE(rows.isOpen());
  // The failures in this test all handed their connection back, and one and the same connection
  // could serve each next statement.
  EXPECT_EQ(store_->idleConnections(), 1u);  // a failed statement leaves the pool usable
}

TEST_F(databaseTest, parametersAreCountedAndBoundByKind) {
  makeUsers();
  preparedStatement insert;
  ASSERT_TRUE(store_->prepare("INSERT INTO users (uid, name) VALUES (?, ?)", &insert).ok());
  // Too few and too many arguments are both refused, with the expected number taken from the
  // question marks in the statement.
  EXPECT_EQ(insert.execute({std::int64_t{1}}).text(), "sql: expected 2 arguments, got 1");
  EXPECT_EQ(insert.execute({std::int64_t{1}, "a", "b"}).text(), "sql: expected 2 arguments, got 3");
  // The smallest 64-bit integer is written as a subtraction because its positive counterpart does
  // not fit the signed type and so cannot be negated. The empty text is the second edge case.
  EXPECT_TRUE(insert.execute({std::int64_t{-9223372036854775807 - 1}, ""}).ok());
  // The explicit length keeps what follows the NUL: 3 + 1 + 6 = 10 bytes.
  EXPECT_TRUE(insert.execute({std::int64_t{2}, std::string("nul\0inside", 10)}).ok());

  preparedStatement lookup;
  // SQLite's length() stops at the first NUL in a text, so the cast to BLOB is needed to count all
  // 10 bytes.
  ASSERT_TRUE(
      store_
          ->prepare("SELECT typeof(name), length(CAST(name AS BLOB)) FROM users WHERE uid=?",
                    &lookup)
          .ok());
  kindAndLength stored;
  ASSERT_TRUE(lookup.queryRow({std::int64_t{-9223372036854775807 - 1}}, &stored).ok());
  EXPECT_EQ(stored.kind, "text");  // the empty text is not NULL
  EXPECT_EQ(stored.length, 0);
  ASSERT_TRUE(lookup.queryRow({std::int64_t{2}}, &stored).ok());
  EXPECT_EQ(stored.length, 10);
  EXPECT_EQ(lookup.queryRow({}, &stored).text(), "sql: expected 1 arguments, got 0");
}

TEST_F(databaseTest, oneRowQueryReadsTheFirstRowOnly) {
  makeUsers();
  // Both rows have uid 1, so the lookup below matches twice and has to settle for the first.
  run("INSERT INTO users VALUES (1, 'ann', 'pw1', 'user', 10), (1, 'bob', 'pw2', 'admin', 20)");
  preparedStatement lookup;
  ASSERT_TRUE(store_->prepare("SELECT * FROM users WHERE uid=?", &lookup).ok());
  userRow account;
  ASSERT_TRUE(lookup.queryRow({std::int64_t{1}}, &account).ok());
  EXPECT_EQ(account.name, "ann");
  EXPECT_EQ(account.password, "pw1");
  EXPECT_EQ(account.points, 10);
  EXPECT_EQ(lookup.queryRow({std::int64_t{3}}, &account).text(), "sql: no rows in result set");
  EXPECT_EQ(store_->idleConnections(), 1u);
  // The connection came back with nothing running, so another connection may write at once.
  run("DELETE FROM users");
}

TEST_F(databaseTest, accountRowsThatCannotBeRead) {
  makeUsers();
  run("INSERT INTO users VALUES (1, 'ann', NULL, 'user', 10), (2, 'bob', 'pw', 'user', NULL)");
  preparedStatement lookup;
  ASSERT_TRUE(store_->prepare("SELECT * FROM users WHERE uid=?", &lookup).ok());
  userRow account;
  // Column indexes count from 0: password is the third column and points the fifth. NULL is
  // reported as an error and not turned into "" or 0.
  EXPECT_EQ(lookup.queryRow({std::int64_t{1}}, &account).text(),
            "sql: Scan error on column index 2, name \"password\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(lookup.queryRow({std::int64_t{2}}, &account).text(),
            "sql: Scan error on column index 4, name \"points\": converting NULL to int is "
            "unsupported");
  // Adding to NULL points succeeds and leaves NULL.
  preparedStatement update;
  ASSERT_TRUE(store_->prepare("UPDATE users SET points = points + ? WHERE uid=?", &update).ok());
  EXPECT_TRUE(update.execute({std::int64_t{5}, std::int64_t{2}}).ok());
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE points IS NULL"), 1);

  // SQLite prepares a statement again when the schema has changed, so the "*" in the existing
  // lookup now yields six columns for the five fields of userRow.
  run("ALTER TABLE users ADD COLUMN extra TEXT");
  EXPECT_EQ(lookup.queryRow({std::int64_t{1}}, &account).text(),
            "sql: expected 6 destination arguments in Scan, not 5");
}

TEST_F(databaseTest, aStatementIsPreparedAgainOnAnotherConnection) {
  makeUsers();
  run("INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10)");
  preparedStatement lookup;
  ASSERT_TRUE(store_->prepare("SELECT * FROM users WHERE uid=?", &lookup).ok());
  // A prepared form belongs to one connection. The statement keeps one for each connection it has
  // run on, and this counts them.
  EXPECT_EQ(lookup.preparedForms(), 1u);

  cursor busy;  // holds the connection the statement was prepared on
  ASSERT_TRUE(store_->query("SELECT uid FROM users", &busy).ok());
  ASSERT_TRUE(busy.next());
  userRow account;
  // The first connection is still taken by the open cursor, so the lookup runs on a second one and
  // prepares itself there.
  ASSERT_TRUE(lookup.queryRow({std::int64_t{1}}, &account).ok());
  EXPECT_EQ(account.name, "ann");
  EXPECT_EQ(lookup.preparedForms(), 2u);
  busy.close();

  // Both connections now have it prepared; whichever comes next is reused.
  ASSERT_TRUE(lookup.queryRow({std::int64_t{1}}, &account).ok());
  EXPECT_EQ(lookup.preparedForms(), 2u);
  EXPECT_EQ(store_->idleConnections(), 2u);

  lookup.close();
  EXPECT_EQ(lookup.preparedForms(), 0u);
  lookup.close();  // twice is harmless
  EXPECT_EQ(lookup.queryRow({std::int64_t{1}}, &account).text(), "sql: statement is closed");
  // A statement moved elsewhere carries its prepared forms along.
  preparedStatement first;
  ASSERT_TRUE(store_->prepare("SELECT count(*) FROM users", &first).ok());
  // The source is left closed and does not share the forms; using it afterwards gives the same
  // error as a closed statement.
  preparedStatement moved = std::move(first);
  counted rows;
  EXPECT_EQ(first.queryRow({}, &rows).text(), "sql: statement is closed");
  ASSERT_TRUE(moved.queryRow({}, &rows).ok());
  EXPECT_EQ(rows.n, 1);
}

TEST_F(databaseTest, thePoolKeepsAtMostTwoIdleConnections) {
  makeUsers();
  run("INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10)");
  // Five cursors open at once need five connections, since each keeps its own until it is closed.
  std::vector<cursor> burst(5);
  for (cursor& rows : burst) {
    ASSERT_TRUE(store_->query("SELECT * FROM users", &rows).ok());  // no limit on open ones
    ASSERT_TRUE(rows.next());
  }
  EXPECT_EQ(store_->idleConnections(), 0u);
  for (cursor& rows : burst) {
    userRow account;
    EXPECT_TRUE(rows.read(&account).ok());
    rows.close();
  }
  // Of the five connections handed back, those beyond the limit are closed and not kept.
  EXPECT_EQ(store_->idleConnections(), kMaxIdleConnections);

  // A deployment may keep more.
  store_->setIdleLimit(4);
  for (cursor& rows : burst) ASSERT_TRUE(store_->query("SELECT * FROM users", &rows).ok());
  for (cursor& rows : burst) rows.close();
  EXPECT_EQ(store_->idleConnections(), 4u);
  // More than the idle set has places: each place keeps several.
  std::vector<cursor> crowd(90);
  store_->setIdleLimit(70);
  for (cursor& rows : crowd) ASSERT_TRUE(store_->query("SELECT * FROM users", &rows).ok());
  for (cursor& rows : crowd) rows.close();
  EXPECT_EQ(store_->idleConnections(), 70u);
  for (int round = 0; round < 2; ++round) {  // all of them are found again
    // Opening 90 cursors takes all 70 idle connections and adds 20 new ones. A connection that
    // could no longer be found would leave the idle count above 0.
    for (cursor& rows : crowd) ASSERT_TRUE(store_->query("SELECT * FROM users", &rows).ok());
    EXPECT_EQ(store_->idleConnections(), 0u);
    for (cursor& rows : crowd) rows.close();
  }
  // Lowering the limit must also get rid of the surplus: 70 connections were idle, and after one
  // more burst only the default number may be left.
  store_->setIdleLimit(kMaxIdleConnections);
  for (cursor& rows : burst) ASSERT_TRUE(store_->query("SELECT * FROM users", &rows).ok());
  for (cursor& rows : burst) rows.close();
  EXPECT_EQ(store_->idleConnections(), kMaxIdleConnections);

  // A statement prepared on a connection that the pool then closes still runs elsewhere, and
  // lets go of the closed one.
  preparedStatement lookup;
  ASSERT_TRUE(store_->prepare("SELECT count(*) FROM users", &lookup).ok());
  std::vector<cursor> more(3);
  for (cursor& rows : more) ASSERT_TRUE(store_->query("SELECT 1", &rows).ok());
  more[1].close();
  more[2].close();
  more[0].close();  // the prepared form's (last handed back, first reused): to a full pool
  counted users;
  ASSERT_TRUE(lookup.queryRow({}, &users).ok());
  EXPECT_EQ(users.n, 1);
  // The form on the closed connection is gone and one new form was made where the query ran, so
  // the count is 1 and not 2.
  EXPECT_EQ(lookup.preparedForms(), 1u);
}

TEST_F(databaseTest, aCursorGivesItsConnectionBackOnEveryPath) {
  makeUsers();
  run("INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10), (2, 'bob', 'pw', 'user', 20)");
  ASSERT_EQ(store_->idleConnections(), 1u);
  {
    cursor rows;
    ASSERT_TRUE(store_->query("SELECT * FROM users", &rows).ok());
    // There is no row before the first next(), and the null destination shows that this is checked
    // before anything is written.
    EXPECT_EQ(rows.read(static_cast<userRow*>(nullptr)).text(), "sql: no current row");
    EXPECT_EQ(store_->idleConnections(), 0u);
    std::vector<std::string> names;
    userRow account;
    while (rows.next()) {
      ASSERT_TRUE(rows.read(&account).ok());
      names.push_back(account.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ann", "bob"}));
    // Running out of rows closes the cursor by itself, so the connection is back before close() is
    // called; the later next() and close() must do nothing.
    EXPECT_FALSE(rows.isOpen());  // exhausted
    EXPECT_EQ(store_->idleConnections(), 1u);
    EXPECT_FALSE(rows.next());
    rows.close();
  }
  {
    cursor rows;
    ASSERT_TRUE(store_->query("SELECT * FROM users", &rows).ok());
    ASSERT_TRUE(rows.next());
    // The new cursor takes over the position and the connection: it goes on to the second row,
    // while the old one behaves as closed.
    cursor movedTo = std::move(rows);
    EXPECT_FALSE(rows.next());
    EXPECT_TRUE(movedTo.next());
    EXPECT_EQ(store_->idleConnections(), 0u);
  }  // left open: destruction hands the connection back
  EXPECT_EQ(store_->idleConnections(), 1u);
  // A row read before the failure does not keep the cursor from closing.
  cursor rows;
  ASSERT_TRUE(store_->query("SELECT name FROM users", &rows).ok());
  ASSERT_TRUE(rows.next());
  userRow tooWide;
  // A failed read leaves the cursor open with its connection, so it still has to be closed; the
  // second close checks that the connection is not handed back twice.
  EXPECT_EQ(rows.read(&tooWide).text(), "sql: expected 1 destination arguments in Scan, not 5");
  rows.close();
  rows.close();
  EXPECT_EQ(store_->idleConnections(), 1u);
}

TEST_F(databaseTest, aFailedStepIsAnErrorNotTheEndOfTheRows) {
  // The smallest 64-bit integer has no positive counterpart, so abs() fails when the row is
  // computed. Preparing the statement still succeeds.
  const std::string_view overflow = "SELECT abs(-9223372036854775807 - 1)";
  cursor rows;
  ASSERT_TRUE(store_->query("SELECT 1 UNION ALL SELECT abs(-9223372036854775807 - 1)", &rows).ok());
  ASSERT_TRUE(rows.next());
  EXPECT_TRUE(rows.failure().ok());
  // next() returns false both for an error and for the end of the rows; only failure() tells them
  // apart, so a loop over next() has to look at it afterwards.
  EXPECT_FALSE(rows.next());
  EXPECT_FALSE(rows.isOpen());
  EXPECT_EQ(rows.failure().text(), "integer overflow");
  ASSERT_TRUE(store_->query("SELECT 1", &rows).ok());  // a new query starts afresh
  EXPECT_TRUE(rows.failure().ok());
  ASSERT_TRUE(rows.next());
  EXPECT_FALSE(rows.next());
  EXPECT_TRUE(rows.failure().ok());  // the end of the rows
  preparedStatement statement;
  ASSERT_TRUE(store_->prepare(overflow, &statement).ok());
  counted value;
  EXPECT_EQ(statement.queryRow({}, &value).text(), "integer overflow");
  EXPECT_EQ(statement.execute({}).text(), "integer overflow");
  EXPECT_EQ(store_->idleConnections(), 1u);
}

TEST_F(databaseTest, aTransactionRollsBackUnlessCommitted) {
  makeUsers();
  const std::string_view insert = "INSERT INTO users (uid, name) VALUES (?, ?)";
  {
    transaction work;
    ASSERT_TRUE(store_->begin(&work).ok());
    EXPECT_TRUE(work.execute(insert, {std::int64_t{1}, "ann"}).ok());
    // An unknown table or a wrong argument count fails that one call. The transaction stays open
    // and keeps its connection, as the idle count of 0 shows.
    EXPECT_EQ(work.execute("INSERT INTO nowhere VALUES (1)", {}).text(), "no such table: nowhere");
    EXPECT_EQ(work.execute(insert, {std::int64_t{1}}).text(), "sql: expected 2 arguments, got 1");
    EXPECT_EQ(store_->idleConnections(), 0u);
  }
  // The first insert had succeeded, but leaving the block without commit() rolled it back.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(store_->idleConnections(), 1u);

  transaction work;
  ASSERT_TRUE(store_->begin(&work).ok());
  EXPECT_TRUE(work.execute(insert, {std::int64_t{1}, "ann"}).ok());
  EXPECT_TRUE(
      work.execute("UPDATE users SET points = ? WHERE uid = ?", {std::int64_t{5}, std::int64_t{1}})
          .ok());
  EXPECT_TRUE(work.commit().ok());
  EXPECT_FALSE(work.isOpen());
  const std::string done = "sql: transaction has already been committed or rolled back";
  // A finished transaction stays finished: a second commit and a further statement get the same
  // error, and "bob" is not inserted outside a transaction.
  EXPECT_EQ(work.commit().text(), done);
  EXPECT_EQ(work.execute(insert, {std::int64_t{2}, "bob"}).text(), done);
  EXPECT_EQ(count("SELECT sum(points) FROM users"), 5);
}

// Waits the whole busy timeout once (about five seconds), in two threads at once: one behind a
// writer of this process (in the writers' queue), one behind a lock held by another handle on
// the file, as another process would hold it (in SQLite's busy wait).
TEST_F(databaseTest, aLockHeldElsewhereMakesAStatementWaitThenFail) {
  makeUsers();
  // A second handle does not share the writers' queue of the first, so it meets the lock in the
  // file itself.
  database otherProcess(path());
  preparedStatement insert;
  // Both inserts are prepared before the lock is taken, which leaves the waiting to execute().
  ASSERT_TRUE(otherProcess.prepare("INSERT INTO users (uid) VALUES (?)", &insert).ok());
  preparedStatement queued;
  ASSERT_TRUE(store_->prepare("INSERT INTO users (uid) VALUES (?)", &queued).ok());
  transaction holder;
  ASSERT_TRUE(store_->begin(&holder).ok());
  transaction behindHolder;
  // begin(), write() and a single statement are the three ways into the queue, and each has to
  // give up with the same message. They wait side by side with the main thread, so the test takes
  // about one timeout and not four.
  std::thread second([&] { EXPECT_EQ(store_->begin(&behindHolder).text(), "database is locked"); });
  std::thread third([&] {
    EXPECT_EQ(store_
                  ->write([](transaction& work) {
                    return work.execute("INSERT INTO users (uid) VALUES (3)", {});
                  })
                  .text(),
              "database is locked");
  });
  std::thread fourth(
      [&] { EXPECT_EQ(queued.execute({std::int64_t{2}}).text(), "database is locked"); });
  EXPECT_EQ(insert.execute({std::int64_t{1}}).text(), "database is locked");
  fourth.join();
  second.join();
  third.join();
  EXPECT_FALSE(behindHolder.isOpen());
  // Writers that gave up must also have left the queue, or a later writer could wait behind them.
  EXPECT_EQ(store_->waitingWriters(), 0u);
  // Assigning an empty transaction drops the open one, which rolls it back and frees the lock.
  holder = transaction();
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_TRUE(queued.execute({std::int64_t{2}}).ok());  // the turn was handed on
}

// Queued writes run one after the other, possibly on another caller's thread, each in a
// transaction of its own: one that fails takes only its own statements back.
TEST_F(databaseTest, writesRunInTheirOrderEachInATransactionOfItsOwn) {
  makeUsers();
  constexpr int kWriters = 6;
  transaction holder;
  // Keeps the write turn, so the writers started below can only queue up until the commit.
  ASSERT_TRUE(store_->begin(&holder).ok());
  // Given its full size before the threads start, so that each thread can set its own element
  // without the vector moving.
  std::vector<outcome> results(kWriters, outcome::success());
  std::vector<std::thread> writers;
  // One writer starts per round, and the loop goes on only when it is counted as waiting: after
  // round n there must be n + 1 in the queue. This fixes the order 0 to 5.
  for (int n = 0; n < kWriters; ++n) {
    writers.emplace_back([this, n, &results] {
      results[n] = store_->write([n](transaction& work) {
        outcome inserted = work.execute("INSERT INTO users (uid) VALUES (?)", {std::int64_t{n}});
        // Refuses after its insert succeeded, so a missing rollback would leave row 2 in the
        // table.
        if (inserted.ok() && n == 2) return outcome::failure("refused");
        return inserted;
      });
    });
    while (store_->waitingWriters() < static_cast<std::size_t>(n) + 1) std::this_thread::yield();
  }
  EXPECT_TRUE(holder.commit().ok());
  for (std::thread& writer : writers) writer.join();
  // A success has an empty text, so one comparison covers both results.
  for (int n = 0; n < kWriters; ++n) EXPECT_EQ(results[n].text(), n == 2 ? "refused" : "") << n;
  cursor rows;
  // New rows get rising rowids here, so this order is the order in which the inserts ran.
  ASSERT_TRUE(store_->query("SELECT uid FROM users ORDER BY rowid", &rows).ok());
  std::vector<std::int64_t> order;
  counted uid;
  while (rows.next() && rows.read(&uid).ok()) order.push_back(uid.n);
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(store_->waitingWriters(), 0u);
}

// A write's work that throws fails its own transaction only, wherever it ran: its caller gets
// the exception back, and the writes queued with it go on.
TEST_F(databaseTest, whatAWritesWorkThrowsReachesItsOwnCaller) {
  makeUsers();
  constexpr int kWriters = 4;
  transaction holder;
  ASSERT_TRUE(store_->begin(&holder).ok());
  std::vector<std::string> answers(kWriters);
  std::vector<std::thread> writers;
  for (int n = 0; n < kWriters; ++n) {
    writers.emplace_back([this, n, &answers] {
      try {
        const outcome written = store_->write([n](transaction& work) {
          outcome inserted = work.execute("INSERT INTO users (uid) VALUES (?)", {std::int64_t{n}});
          // Thrown only after the insert, so that the exception has something to roll back.
          if (n == 1 || n == 2) throw std::runtime_error("thrown by " + std::to_string(n));
          return inserted;
        });
        answers[n] = written.ok() ? "ok" : "failed: " + written.text();
      } catch (const std::runtime_error& thrown) {
        // Each writer must catch the exception with its own number, even if its work ran on the
        // thread of another writer.
        answers[n] = std::string("threw: ") + thrown.what();
      }
    });
    while (store_->waitingWriters() < static_cast<std::size_t>(n) + 1) std::this_thread::yield();
  }
  EXPECT_TRUE(holder.commit().ok());
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(answers,
            (std::vector<std::string>{"ok", "threw: thrown by 1", "threw: thrown by 2", "ok"}));
  EXPECT_EQ(count("SELECT count(*) FROM users"), 2);
  // Writers 1 and 2 leave no row behind, while 0 and 3, queued before and after them, keep theirs.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE uid IN (1, 2)"), 0);
}

// The caller whose write runs the queue gets its answer once the queue has run on for a
// short while, not only once the queue is empty.
TEST_F(databaseTest, theWriterRunningTheQueueReturnsBeforeTheQueueIsDone) {
  makeUsers();
  constexpr int kWriters = 10;
  transaction holder;
  ASSERT_TRUE(store_->begin(&holder).ok());
  std::atomic<int> ran{0};
  std::atomic<int> ranWhenFirstReturned{-1};
  std::vector<std::thread> writers;
  for (int n = 0; n < kWriters; ++n) {
    writers.emplace_back([this, n, &ran, &ranWhenFirstReturned] {
      const outcome written = store_->write([n, &ran](transaction& work) {
        // Makes each write take at least a millisecond, so that ten of them outlast the time for
        // which one caller runs the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
        return work.execute("INSERT INTO users (uid) VALUES (?)", {std::int64_t{n}});
      });
      EXPECT_TRUE(written.ok()) << written.text();
      // Writer 0 is first in the queue. The count is taken right after its own write() returned,
      // while the rest may still be running.
      if (n == 0) ranWhenFirstReturned = ran.load();
    });
    while (store_->waitingWriters() < static_cast<std::size_t>(n) + 1) std::this_thread::yield();
  }
  EXPECT_TRUE(holder.commit().ok());
  for (std::thread& writer : writers) writer.join();
  // A count of 10 would mean that writer 0 had been held until every queued write was done.
  EXPECT_LT(ranWhenFirstReturned.load(), kWriters);
  EXPECT_EQ(count("SELECT count(*) FROM users"), kWriters);
}

// SQLite turns an integer sum beyond 64 bits into a floating-point number; in a transaction
// such an update fails and takes the transaction's other statements back with it.
TEST_F(databaseTest, anUpdateThatTurnsAnIntegerIntoARealFailsItsTransaction) {
  makeUsers();
  // The first value is 7 below the largest 64-bit integer, 9223372036854775807; the second is
  // already a floating-point number.
  run("INSERT INTO users (uid, points) VALUES (1, 9223372036854775800), (2, 5.5)");
  struct testCase {
    std::int64_t uid;
    std::int64_t added;
    const char* result;
  };
  // Adding 100 passes the largest integer and must fail; adding 7 reaches it exactly and is
  // allowed. 5.5 + 1 stays a floating-point number as before, so nothing is lost and the update
  // passes.
  const testCase cases[] = {{1, 100, "integer overflow"}, {1, 7, ""}, {2, 1, ""}};
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.added);
    const outcome written = store_->write([&c](transaction& work) {
      // Comes before the update so that a rollback can be seen: of the three cases two commit,
      // which leaves two rows with uid 3.
      outcome inserted = work.execute("INSERT INTO users (uid) VALUES (3)", {});
      if (!inserted.ok()) return inserted;
      return work.execute("UPDATE users SET points = points + ? WHERE uid = ?", {c.added, c.uid});
    });
    EXPECT_EQ(written.text(), c.result);
  }
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE uid = 3"), 2);
  EXPECT_EQ(count("SELECT points = 9223372036854775807 FROM users WHERE uid = 1"), 1);
  EXPECT_EQ(count("SELECT typeof(points) = 'integer' FROM users WHERE uid = 1"), 1);
}

TEST_F(databaseTest, writersTakeTheirTurnsInTheOrderTheyAsked) {
  makeUsers();
  constexpr int kWriters = 6;
  transaction holder;
  ASSERT_TRUE(store_->begin(&holder).ok());
  std::vector<std::thread> writers;
  for (int n = 0; n < kWriters; ++n) {
    writers.emplace_back([this, n] {
      // Even writers run a single statement and odd ones a transaction of their own, which shows
      // that both kinds wait in one common queue.
      if (n % 2 == 0) {
        preparedStatement insert;
        ASSERT_TRUE(store_->prepare("INSERT INTO users (uid) VALUES (?)", &insert).ok());
        EXPECT_TRUE(insert.execute({std::int64_t{n}}).ok());
      } else {
        transaction work;
        ASSERT_TRUE(store_->begin(&work).ok());
        EXPECT_TRUE(work.execute("INSERT INTO users (uid) VALUES (?)", {std::int64_t{n}}).ok());
        EXPECT_TRUE(work.commit().ok());
      }
    });
    // Each asks only once the one before it is waiting.
    while (store_->waitingWriters() < static_cast<std::size_t>(n) + 1) std::this_thread::yield();
  }
  // Readers are not queued.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_TRUE(holder.commit().ok());
  for (std::thread& writer : writers) writer.join();
  cursor rows;
  ASSERT_TRUE(store_->query("SELECT uid FROM users ORDER BY rowid", &rows).ok());
  std::vector<std::int64_t> order;
  counted uid;
  while (rows.next() && rows.read(&uid).ok()) order.push_back(uid.n);
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(databaseTest, aLockReleasedInTimeLetsTheWaitingStatementThrough) {
  makeUsers();
  preparedStatement insert;
  ASSERT_TRUE(store_->prepare("INSERT INTO users (uid) VALUES (?)", &insert).ok());
  transaction holder;
  ASSERT_TRUE(store_->begin(&holder).ok());
  ASSERT_TRUE(holder.execute("INSERT INTO users (uid) VALUES (?)", {std::int64_t{1}}).ok());
  // Commits from another thread after 200 milliseconds, well within the busy timeout, so the
  // insert on this thread has to wait and then succeed.
  std::thread committer([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(holder.commit().ok());
  });
  const outcome waited = insert.execute({std::int64_t{2}});
  // Joins before the result is checked, since destroying a thread that was not joined would end
  // the process.
  committer.join();
  EXPECT_TRUE(waited.ok()) << waited.text();
  EXPECT_EQ(count("SELECT count(*) FROM users"), 2);
}

TEST_F(databaseTest, concurrentStatementsShareThePool) {
  makeUsers();
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, t] {
      for (int round = 0; round < kRounds; ++round) {
        preparedStatement insert;
        ASSERT_TRUE(
            store_->prepare("INSERT INTO users VALUES (?, ?, 'pw', 'user', 1)", &insert).ok());
        ASSERT_TRUE(insert.execute({std::int64_t{t}, "user" + std::to_string(round)}).ok());
        cursor rows;
        ASSERT_TRUE(store_->query("SELECT name, points FROM users", &rows).ok());
        // Reads to the last row, which also closes the cursor and frees its connection for the
        // other threads.
        while (rows.next()) {
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Eight threads with 25 rounds each leave 200 rows; a lost or failed insert would show here.
  EXPECT_EQ(count("SELECT count(*) FROM users"), kThreads * kRounds);
  EXPECT_LE(store_->idleConnections(), kMaxIdleConnections);
}

TEST_F(databaseTest, aWriteProtectedFileIsReadOnly) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through file permissions";
  makeUsers();
  run("INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10)");
  // Replacing the handle closes its old connections. The new one opens nothing yet, so the
  // permissions set on the next line apply from its first statement on.
  store_.emplace(path());  // fresh connections see the new permissions
  ASSERT_EQ(chmod(path().c_str(), 0444), 0);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
  preparedStatement update;
  // Preparing only reads the file and still works; the error appears when the statement tries to
  // write.
  ASSERT_TRUE(store_->prepare("UPDATE users SET points = 0", &update).ok());
  EXPECT_EQ(update.execute({}).text(), "attempt to write a readonly database");
}

TEST(processHandle, opensTheDatabaseUnderTheWorkingDirectory) {
  char pattern[] = "/tmp/tallyCwdXXXXXX";
  const std::string directory = mkdtemp(pattern);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directory(directory + "/database");
  // db uses a path relative to the working directory, so this has to come before its first
  // statement, which is what opens the file.
  std::filesystem::current_path(directory);
  {
    preparedStatement statement;
    EXPECT_TRUE(db.prepare("CREATE TABLE t (n INTEGER)", &statement).ok());
    EXPECT_TRUE(statement.execute({}).ok());
  }
  // Goes back before the temporary directory is removed, so that later tests do not run in a
  // directory that no longer exists.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::exists(directory + "/database/data.db"));
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace tally::store
