/*
 * Checks the PostgreSQL engine against a live server: how column values turn into record fields,
 * how parameters bind, how the pool limits and replaces connections, and how transactions and
 * cursors end. A test first calls engine(), which builds the engine from the settings SetUp filled
 * from the environment, then uses one() to read a single row or run() for a statement without
 * rows. Table names carry the process id, and a test that creates a table drops it as its last
 * step. Failures are compared by their exact text, so changing a message in the engine means
 * changing it here too.
 */
#include "store/postgresql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/record.h"
#include "store/database.h"
#include "storeRecords.h"

// Runs against the cluster that tests/e2e/postgresql.py starts; skips without one.
namespace tally::store {
namespace {

class postgresqlTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so engine() is not reached with an empty
  // url.
  void SetUp() override {
    const char* url = std::getenv("TALLY_TEST_POSTGRESQL_URL");
    if (url == nullptr) GTEST_SKIP() << "no PostgreSQL cluster";
    settings_.url = url;
  }
  // Call it once per test: emplace destroys the engine built before, and a reference from an
  // earlier call would dangle. The pool size stays in settings_, so whatever is built from
  // settings_ later in the test gets it too.
  postgresqlEngine& engine(std::size_t poolSize = 4) {
    settings_.poolSize = poolSize;
    engine_.emplace(settings_);
    return *engine_;
  }
  // A failed prepare comes back through the same outcome as a failed read, so the caller compares
  // one text whichever step went wrong.
  template <class Record>
  outcome one(postgresqlEngine& on, std::string_view sql, Record* row,
              std::initializer_list<parameter> values = {}) {
    postgresqlStatement statement;
    if (outcome prepared = on.prepare(sql, &statement); !prepared.ok()) return prepared;
    return statement.queryRow(values, row);
  }
  // ASSERT_TRUE returns from this helper only. A test whose run() failed is marked as failed but
  // goes on with its next line.
  void run(postgresqlEngine& on, std::string_view sql) {
    postgresqlStatement statement;
    ASSERT_TRUE(on.prepare(sql, &statement).ok()) << sql;
    const outcome ran = statement.run({});
    ASSERT_TRUE(ran.ok()) << sql << ": " << ran.text();
  }
  // A table name of this process, dropped with the test's own schema afterwards.
  std::string table(std::string_view name) {
    return std::string(name) + "_" + std::to_string(getpid());
  }

  postgresqlSettings settings_;
  // Optional because the engine can be built only once SetUp has read the URL and the test has
  // chosen its pool size.
  std::optional<postgresqlEngine> engine_;
};

TEST_F(postgresqlTest, serverTypesReadAsSqliteValuesWould) {
  postgresqlEngine& on = engine();
  struct textCase {
    std::string_view expression;
    std::string_view read;
  };
  // A timestamptz is moved to UTC, so 10:00 at +02 reads as 08:00Z, while a plain timestamp or
  // date keeps its digits and just gains the Z. The bytea case gives its length, 4, because a view
  // made from the literal alone would end at the NUL byte.
  const textCase texts[] = {
      {"SELECT 42::bigint", "42"},
      {"SELECT 5.0::float8", "5"},
      {"SELECT 1.5e6::float8", "1.5e+06"},
      {"SELECT 2.50::numeric", "2.5"},
      {"SELECT true", "true"},
      {"SELECT ''::text", ""},
      {"SELECT 'caf\xc3\xa9'::varchar", "caf\xc3\xa9"},
      {"SELECT '\\x41420043'::bytea", std::string_view("AB\0C", 4)},
      {"SELECT '2023-05-01'::date", "2023-05-01T00:00:00Z"},
      {"SELECT '2023-05-01 10:00:00.5'::timestamp", "2023-05-01T10:00:00.5Z"},
      {"SELECT '2023-05-01 10:00:00+02'::timestamptz", "2023-05-01T08:00:00Z"},
  };
  for (const textCase& c : texts) {
    SCOPED_TRACE(c.expression);
    // A fresh row for each case, so a failed read cannot pass on the text left by the case before
    // it.
    oneText row;
    const outcome read = one(on, c.expression, &row);
    EXPECT_TRUE(read.ok()) << read.text();
    EXPECT_EQ(row.v, c.read);
  }
  struct integerCase {
    std::string_view expression;
    std::string_view failure;  // empty: reads as `read`
    std::int64_t read;
  };
  // A real is accepted when its text is a whole number: 5.0 becomes "5" and reads as 5, while 5.5
  // stays "5.5" and is refused. The -7 of the failing cases is what a fresh oneInteger holds, so
  // it shows that a refused value leaves the field alone. The last two cases fail over the shape
  // of the result, before any value is converted.
  const integerCase integers[] = {
      {"SELECT 42::int4 AS v", "", 42},
      {"SELECT '42'::text AS v", "", 42},
      {"SELECT 5.0::float8 AS v", "", 5},
      {"SELECT '-9223372036854775808'::int8 AS v", "", INT64_MIN},
      {"SELECT '42x'::text AS v",
       "sql: Scan error on column index 0, name \"v\": converting text \"42x\" to int: invalid "
       "syntax",
       -7},
      {"SELECT 5.5::float8 AS v",
       "sql: Scan error on column index 0, name \"v\": converting real \"5.5\" to int: invalid "
       "syntax",
       -7},
      {"SELECT NULL::bigint AS v",
       "sql: Scan error on column index 0, name \"v\": converting NULL to int is unsupported", -7},
      {"SELECT true AS v",
       "sql: Scan error on column index 0, name \"v\": converting boolean to int is unsupported",
       -7},
      {"SELECT now() AS v",
       "sql: Scan error on column index 0, name \"v\": converting time to int is unsupported", -7},
      {"SELECT 1 AS v, 2 AS w", "sql: expected 2 destination arguments in Scan, not 1", -7},
      {"SELECT 1 AS v WHERE false", "sql: no rows in result set", -7},
  };
  for (const integerCase& c : integers) {
    SCOPED_TRACE(c.expression);
    oneInteger row;
    const outcome read = one(on, c.expression, &row);
    // A successful outcome has an empty text, so this one comparison covers both the successes and
    // the failures.
    EXPECT_EQ(read.text(), c.failure);
    EXPECT_EQ(row.v, c.read);
  }
}

TEST_F(postgresqlTest, parametersAreCountedAndBoundByKind) {
  postgresqlEngine& on = engine();
  postgresqlStatement echo;
  // The result shows both parameters at once: an empty text, the bar, then -2 + 1 = -1, which
  // gives "|-1".
  ASSERT_TRUE(on.prepare("SELECT ?::text || '|' || (?::bigint + 1)::text", &echo).ok());
  oneText row;
  ASSERT_TRUE(echo.queryRow({"", std::int64_t{-2}}, &row).ok());
  EXPECT_EQ(row.v, "|-1");
  EXPECT_EQ(echo.queryRow({std::int64_t{1}}, &row).text(), "sql: expected 2 arguments, got 1");
  // The explicit length 3 carries the NUL byte into the string; from the bare literal it would end
  // after "a". The statement stays usable after a refusal: this call gets its own reason, not one
  // left from the call above.
  EXPECT_EQ(echo.queryRow({std::string("a\0b", 3), std::int64_t{1}}, &row).text(),
            "sql: a text parameter holds a NUL byte, which PostgreSQL text cannot store");
  postgresqlStatement empty;
  ASSERT_TRUE(on.prepare("SELECT ?::text IS NULL", &empty).ok());
  ASSERT_TRUE(empty.queryRow({""}, &row).ok());
  EXPECT_EQ(row.v, "false");  // the empty text is not NULL
  echo.close();
  // The values are valid ones, so being closed is the only reason left to refuse them.
  EXPECT_EQ(echo.queryRow({"", std::int64_t{1}}, &row).text(), "sql: statement is closed");
}

TEST_F(postgresqlTest, eachStatementIsPreparedOncePerConnection) {
  postgresqlEngine& on = engine(1);  // one connection: every statement meets the same one
  for (int request = 0; request < 5; ++request) {
    postgresqlStatement lookup;  // prepared afresh by each request, as the handlers do
    // The text is the same in each pass and only the value changes, so the results 1 to 5 show
    // that a reused statement is still bound afresh.
    ASSERT_TRUE(on.prepare("SELECT ? + 1", &lookup).ok());
    oneInteger row;
    ASSERT_TRUE(lookup.queryRow({std::int64_t{request}}, &row).ok());
    EXPECT_EQ(row.v, request + 1);
  }
  // The view pg_prepared_statements lists only the statements of the session that asks, so the
  // count means something only with a pool of one. Had each of the five requests prepared its own,
  // it would be 6.
  oneInteger prepared;
  ASSERT_TRUE(one(on, "SELECT count(*) FROM pg_prepared_statements", &prepared).ok());
  EXPECT_EQ(prepared.v, 2);  // "SELECT $1 + 1" and this count
  EXPECT_EQ(on.primary().openConnections(), 1u);
}

TEST_F(postgresqlTest, aFullPoolMakesTheNextRequestWait) {
  postgresqlEngine& on = engine(2);
  postgresqlTransaction first;
  postgresqlTransaction second;
  ASSERT_TRUE(on.begin(&first).ok());
  ASSERT_TRUE(on.begin(&second).ok());
  // Atomic because the other thread writes it while this one reads it.
  std::atomic<bool> begun = false;
  std::thread waiting([&] {
    postgresqlTransaction third;
    EXPECT_TRUE(on.begin(&third).ok());
    begun = true;
  });
  // Gives the third begin time to succeed wrongly. A slow thread can only hide such a mistake; it
  // cannot make a correct pool fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(begun);
  EXPECT_EQ(on.primary().openConnections(), 2u);
  // Must come before the join: the thread ends once its begin has a connection, and this rollback
  // is what gives one back.
  first.rollback();
  waiting.join();
  EXPECT_TRUE(begun);
  // Still 2, so the waiting request took over the connection given back instead of opening a
  // third.
  EXPECT_EQ(on.primary().openConnections(), 2u);
}

TEST_F(postgresqlTest, aTransactionCommitsWholeOrNotAtAll) {
  postgresqlEngine& on = engine();
  const std::string points = table("points");
  run(on, "CREATE TABLE " + points + " (uid bigint PRIMARY KEY, points bigint)");
  run(on, "INSERT INTO " + points + " VALUES (1, 10)");
  // The row starts at 10 and the blocks below build on each other: +5 is rolled back (10), +1 with
  // an overflow is refused as a whole (10), +2 is committed (12), and +100 and +1000 are seen
  // inside their transaction (112, 1112) but rolled back (12).
  const std::string add = "UPDATE " + points + " SET points = points + ? WHERE uid=?";
  {
    postgresqlTransaction work;
    ASSERT_TRUE(on.begin(&work).ok());
    ASSERT_TRUE(work.execute(add, {std::int64_t{5}, std::int64_t{1}}).ok());
  }  // destroyed uncommitted: rolled back
  {
    postgresqlTransaction work;
    ASSERT_TRUE(on.begin(&work).ok());
    // Sent with the commit: the server's refusal fails the commit, and nothing is kept.
    ASSERT_TRUE(work.execute(add, {std::int64_t{1}, std::int64_t{1}}).ok());
    // Adding the largest bigint to 11 overflows, yet execute reports success, because the server
    // has not yet been asked to run it. Code that writes this way must check the outcome of
    // commit.
    ASSERT_TRUE(work.execute(add, {std::int64_t{INT64_MAX}, std::int64_t{1}}).ok());
    // A wrong argument count and an unknown table are reported by execute itself, and neither
    // replaces the overflow as the reason that commit gives.
    EXPECT_EQ(work.execute(add, {std::int64_t{1}}).text(), "sql: expected 2 arguments, got 1");
    EXPECT_EQ(work.execute("UPDATE nowhere SET n = 1", {}).text(),
              "relation \"nowhere\" does not exist");
    EXPECT_EQ(work.commit().text(), "bigint out of range");
    // A refused commit ends the transaction as well, so a second one has nothing left to work on.
    EXPECT_EQ(work.commit().text(), "sql: transaction has already been committed or rolled back");
  }
  {
    postgresqlTransaction work;
    ASSERT_TRUE(on.begin(&work).ok());
    ASSERT_TRUE(work.execute(add, {std::int64_t{2}, std::int64_t{1}}).ok());
    ASSERT_TRUE(work.commit().ok());
  }
  {
    // A query inside the transaction sees what went before it, sent with it in one go.
    postgresqlTransaction work;
    ASSERT_TRUE(on.begin(&work).ok());
    ASSERT_TRUE(work.execute(add, {std::int64_t{100}, std::int64_t{1}}).ok());
    oneInteger seen;
    const std::string read = "SELECT points FROM " + points + " WHERE uid=?";
    // 12 + 100 = 112: the update held back until now goes to the server ahead of this query.
    ASSERT_TRUE(work.queryRow(read, {std::int64_t{1}}, &seen).ok());
    EXPECT_EQ(seen.v, 112);
    // Finding no row is an ordinary answer and does not spoil the transaction: the next update and
    // query still work.
    EXPECT_EQ(work.queryRow(read, {std::int64_t{2}}, &seen).text(), "sql: no rows in result set");
    ASSERT_TRUE(work.execute(add, {std::int64_t{1000}, std::int64_t{1}}).ok());
    ASSERT_TRUE(work.queryRow(read, {std::int64_t{1}}, &seen).ok());
    EXPECT_EQ(seen.v, 1112);
  }  // rolled back, the queries' rows with it
  oneInteger total;
  ASSERT_TRUE(one(on, "SELECT points FROM " + points, &total).ok());
  EXPECT_EQ(total.v, 12);
  // Nothing is still held, whether a transaction ended by commit, by a refused commit or by its
  // destructor.
  EXPECT_EQ(on.primary().idleConnections(), on.primary().openConnections());
  run(on, "DROP TABLE " + points);
}

// As on the SQLite file: what a write's work throws reaches its caller, with nothing kept.
TEST_F(postgresqlTest, whatAWritesWorkThrowsReachesItsCaller) {
  postgresqlEngine& on = engine();
  const std::string points = table("thrown");
  run(on, "CREATE TABLE " + points + " (uid bigint)");
  // The directory does not exist, so the write below can succeed only if usePostgresql has sent it
  // to the server.
  database store("/nonexistent/data.db");
  store.usePostgresql(settings_);
  const std::string insert = "INSERT INTO " + points + " (uid) VALUES (?)";
  // The insert succeeds before the throw, so there is something to undo. The lambda uses EXPECT
  // because ASSERT's bare return does not compile in a function that returns an outcome.
  EXPECT_THROW((void)store.write([&insert](transaction& work) -> outcome {
    EXPECT_TRUE(work.execute(insert, {std::int64_t{1}}).ok());
    throw std::runtime_error("thrown");
  }),
               std::runtime_error);
  EXPECT_TRUE(
      store.write([&insert](transaction& work) { return work.execute(insert, {std::int64_t{2}}); })
          .ok());
  oneInteger total;
  ASSERT_TRUE(one(on, "SELECT sum(uid) FROM " + points, &total).ok());
  // Only the second write counts; had the first been kept, the sum would be 1 + 2 = 3. The total
  // is read through the test's own engine, so it is what the server really stored.
  EXPECT_EQ(total.v, 2);
  run(on, "DROP TABLE " + points);
}

TEST_F(postgresqlTest, cursorsReadEveryRowThenClose) {
  postgresqlEngine& on = engine(1);
  postgresqlCursor rows;
  ASSERT_TRUE(on.query("SELECT g FROM generate_series(1, 3) g", &rows).ok());
  EXPECT_EQ(on.primary().idleConnections(), 1u);  // the rows came whole: nothing is held
  oneInteger row;
  // A cursor starts before its first row, so next() has to come before the first read().
  EXPECT_EQ(rows.read(&row).text(), "sql: no current row");
  std::int64_t sum = 0;
  while (rows.next()) {
    ASSERT_TRUE(rows.read(&row).ok());
    sum += row.v;
  }
  // 1 + 2 + 3. The next() that finds no further row is also what closes the cursor.
  EXPECT_EQ(sum, 6);
  EXPECT_FALSE(rows.isOpen());
  // The same cursor object is used again after closing, and a failed query leaves it closed.
  EXPECT_EQ(on.query("SELECT * FROM nowhere", &rows).text(), "relation \"nowhere\" does not exist");
  EXPECT_FALSE(rows.isOpen());
}

TEST_F(postgresqlTest, aDroppedConnectionIsReplacedBeforeTheNextStatement) {
  postgresqlEngine& on = engine(1);
  const std::string notes = table("notes");
  run(on, "CREATE TABLE " + notes + " (n bigint)");
  postgresqlStatement insert;  // prepared on the one pooled connection
  ASSERT_TRUE(on.prepare("INSERT INTO " + notes + " VALUES (?)", &insert).ok());
  oneInteger pid;
  ASSERT_TRUE(one(on, "SELECT pg_backend_pid()", &pid).ok());
  // Another session ends the pooled one, as a server restart would.
  postgresqlEngine killer(settings_);
  oneText ended;
  ASSERT_TRUE(one(killer, "SELECT pg_terminate_backend(?::int)", &ended, {pid.v}).ok());
  EXPECT_EQ(ended.v, "true");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the farewell arrives
  // A write is never tried twice, so this shows the dead connection was not handed out.
  const outcome inserted = insert.run({std::int64_t{1}});
  EXPECT_TRUE(inserted.ok()) << inserted.text();
  oneInteger next;
  ASSERT_TRUE(one(on, "SELECT pg_backend_pid()", &next).ok());
  EXPECT_NE(next.v, pid.v);
  // The dead connection has left the count; otherwise it would be 2, in a pool meant for 1.
  EXPECT_EQ(on.primary().openConnections(), 1u);
  run(on, "DROP TABLE " + notes);
}

}  // namespace
}  // namespace tally::store
