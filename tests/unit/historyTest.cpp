/*
 * Puts known contents into the three tables, runs two handlers on them over a fake connection, and
 * demands equal status, body and failure text. Contents come from a hand-written list and from
 * seeded random draws; both take the same path: recreate the tables, run the case's statements,
 * report through the reference, report through getHistory, compare. All statements go through the
 * process-wide store::db, so tests share its engine and connections and depend on the fixtures to
 * prepare them and clear up. One further SQLite test checks reports while another thread writes.
 */
#include "handlers/history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handlers/catalogue.h"
#include "handlers/completion.h"
#include "handlers/listing.h"
#include "handlers/login.h"
#include "shell/exchange.h"
#include "shell/failure.h"
#include "shell/request.h"
#include "shellFakes.h"
#include "store/database.h"
#include "store/postgresqlSettings.h"

// The history report against the reference below, which builds it row by row with two pooled
// lookups per row, each a statement and a read of its own. Both run on the same database
// contents, and what the client and the failure report would see must be the same bytes.
namespace tally::handlers {
namespace {

// Reads a single row by id into a Record. A failed prepare or read ends the report with that
// step's text, and an id without a row counts as a failed read: the cases expect "sql: no rows in
// result set" for it.
template <class Record>
Record lookUp(std::string_view sql, std::int64_t id) {
  store::preparedStatement lookup;
  if (base::outcome prepared = store::db.prepare(sql, &lookup); !prepared.ok())
    shell::failAbruptly(prepared.text());
  Record found;
  // With duplicate ids the first row found is the answer: a later unreadable duplicate does no
  // harm, while an unreadable first one fails the read.
  if (base::outcome read = lookup.queryRow({id}, &found); !read.ok())
    shell::failAbruptly(read.text());
  return found;
}

// The order of steps here decides which failure a client sees: the whole listing first, then for
// each row the user before the activity. A handler that batches its lookups still has to report
// the failure this order meets first.
void referenceReport(shell::requestContext& request) {
  std::vector<newHistoryData> completions;
  // On false, completions holds the rows read before the bad one, and they become the 404 body. No
  // lookup has run yet, so an unreadable row 2 gives 404 even if row 1 names a missing user.
  if (!readListing("SELECT * FROM history", &completions))
    return shell::answerJson(request, 404, completions);
  historyArray report;
  for (const newHistoryData& completion : completions) {
    const auto account = lookUp<userData>("SELECT * FROM users WHERE uid=?", completion.uid);
    const auto activity = lookUp<task>("SELECT * FROM activities WHERE taskId=?", completion.tid);
    // Points come from the activity, not from the history row: (1, 2, '', 99) with activity 2
    // worth 5 is reported as 5.
    report.history.push_back({account.name, activity.name, completion.time, activity.points});
  }
  shell::answerJson(request, 200, report);
}

// What a report leaves behind: the committed status and body, or the text of the abrupt
// failure that the recovery stage would report (and answer 500 for).
struct answer {
  int status = 0;
  std::string body;
  std::string failure;
  // Compares all three members, so two reports that fail with different texts are unequal even
  // when their status and body agree.
  bool operator==(const answer&) const = default;
};

// Lets a failed expectation print both answers in readable form.
std::ostream& operator<<(std::ostream& out, const answer& a) {
  return out << a.status << " [" << a.body << "] failure [" << a.failure << "]";
}

// Runs one handler on a fresh request and a fresh fake connection, so nothing of the reference's
// run can leak into the next one.
template <class Handler>
answer report(Handler handler) {
  // Declared before the request that is given its address, so it is destroyed after it.
  shell::testing::fakeIo io;
  shell::requestContext request;
  request.reset(&io);
  request.method = "GET";
  request.target = request.path = "/getHistory";
  answer got;
  try {
    handler(request);
    // Inside the try block, as a handler that throws must not have its unfinished answer
    // committed.
    request.commit();
  } catch (const shell::abruptFailure& failure) {
    got.failure = failure.what();
  }
  // Copied after a failure too, so a handler that had already sent something before it threw
  // differs from one that had sent nothing.
  got.status = io.status;
  got.body = io.body;
  return got;
}

// Executes one statement without parameters. The assertions record a fatal failure but return from
// this function alone: the caller carries on with its next statement.
void run(std::string_view sql) {
  store::preparedStatement statement;
  const base::outcome prepared = store::db.prepare(sql, &statement);
  ASSERT_TRUE(prepared.ok()) << sql << ": " << prepared.text();
  const base::outcome ran = statement.execute({});
  ASSERT_TRUE(ran.ok()) << sql << ": " << ran.text();
}

enum class engine { sqlite, postgresql };

// The tables as each case wants them; a table left out is dropped.
struct tables {
  bool users = true;
  bool activities = true;
  bool history = true;
  bool activitiesKeyed = true;  // taskId as the key, as shipped; false admits duplicates
};

// Drops all three tables before creating the wanted ones, so a case starts empty whatever the
// previous one left. It expects tables under these names: both engines refuse DROP TABLE on a
// view, even with IF EXISTS.
void makeTables(engine on, const tables& wanted) {
  for (std::string_view table : {"history", "activities", "users"})
    run("DROP TABLE IF EXISTS " + std::string(table));
  const bool sqlite = on == engine::sqlite;
  // PostgreSQL's INTEGER has 32 bits, too few for the case with id 9223372036854775807; SQLite's
  // INTEGER holds 64.
  const std::string integer = sqlite ? "INTEGER" : "bigint";
  if (wanted.users) {
    run("CREATE TABLE users (uid " + integer + ", name TEXT, password TEXT, role TEXT, points " +
        integer + ")");
    // Not a unique index: the cases with duplicate uids need their inserts to be accepted.
    run("CREATE INDEX usersByUid ON users (uid)");
  }
  if (wanted.activities) {
    run("CREATE TABLE activities (taskId " + integer +
        (wanted.activitiesKeyed ? " PRIMARY KEY" : "") + ", name TEXT, points " + integer + ")");
  }
  if (wanted.history) {
    // Spelt taskid here and taskId in activities; both engines ignore case in unquoted names, so
    // either spelling works in a query.
    run("CREATE TABLE history (uid " + integer + ", taskid " + integer + ", time TEXT, " +
        "pointsGained " + integer + ")");
  }
}

// One set of contents and what the reference must make of it. An empty expectedFailure together
// with status 0 leaves just the comparison of the two answers. An empty shape means all three
// tables, with taskId as the key.
struct contentCase {
  // A view, like expectedFailure, so it has to refer to text that outlives the case; string
  // literals do.
  std::string_view name;
  std::vector<std::string> statements;
  tables shape;
  std::string_view expectedFailure;  // a part of the failure text, when the report fails
  int expectedStatus = 0;            // when it does not
  // For cases that create objects makeTables does not know or cannot drop.
  std::vector<std::string> cleanup = {};
};

// Same (status, body, failure) from the report and from the reference, on `c`'s contents.
void expectSameAsReference(engine on, const contentCase& c) {
  SCOPED_TRACE(c.name);
  makeTables(on, c.shape);
  for (const std::string& statement : c.statements) run(statement);
  // The reference and the handler run one after the other with no write between them, so both read
  // the same contents.
  const answer expected = report(referenceReport);
  const answer got = report(getHistory);
  // Has to happen before the next case, whose makeTables would fail on views named users and
  // activities.
  for (const std::string& statement : c.cleanup) run(statement);
  EXPECT_EQ(got, expected);
  // Checks the reference's answer, which shows that the case reaches the outcome it was written
  // for; the comparison above carries the result over to getHistory.
  if (!c.expectedFailure.empty()) {
    EXPECT_NE(expected.failure.find(c.expectedFailure), std::string::npos) << expected;
  } else if (c.expectedStatus != 0) {
    EXPECT_EQ(expected.status, c.expectedStatus) << expected;
  }
}

// Builds the hand-written cases for one engine. The texts differ where the engines do: in column
// types, in the values a column accepts and in the message of a failed computation.
std::vector<contentCase> awkwardContents(engine on) {
  const bool sqlite = on == engine::sqlite;
  // A value that the integer column holds but no integer field reads.
  const std::string unreadableInteger = sqlite ? "'x'" : "NULL";
  const std::string users =
      "INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', 'pw', 'admin', 0)";
  const std::string activities = "INSERT INTO activities VALUES (2, 'Run', 5), (3, 'Read', 2)";
  // The pair of "first failing row" cases pins the order. Activity 4 has a NULL name and user 3
  // NULL points: with activity 4 in row 2 and user 3 in row 3 the text names "name", and with the
  // rows swapped it names "points". Reading all users before all activities and reporting the
  // first error would get the first of the two wrong.
  std::vector<contentCase> cases = {
      {"empty history", {users, activities}, {}, "", 200},
      {"empty history, no users or activities table", {}, {false, false, true}, "", 200},
      {"rows resolved, catalogue points",
       {users, activities,
        "INSERT INTO history VALUES (1, 2, '2023-05-01 18:30', 5), (1, 2, '', 99), "
        "(2, 3, '<&>\"\\u00e9', -4), (1, 3, 'caf\xc3\xa9', 0)"},
       {},
       "",
       200},
      {"no history table", {users, activities}, {true, true, false}, "history"},
      {"no users table",
       {activities, "INSERT INTO history VALUES (1, 2, 'a', 5)"},
       {false, true, true},
       "users"},
      {"no activities table",
       {users, "INSERT INTO history VALUES (1, 2, 'a', 5)"},
       {true, false, true},
       "activities"},
      {"missing user after a good row",
       {users, activities, "INSERT INTO history VALUES (1, 2, 'a', 5), (9, 2, 'b', 5)"},
       {},
       "sql: no rows in result set"},
      {"missing activity",
       {users, activities, "INSERT INTO history VALUES (1, 7, 'a', 5)"},
       {},
       "sql: no rows in result set"},
      {"the user is looked up before the activity of the same row",
       {users, activities, "INSERT INTO activities VALUES (4, NULL, 1)",
        "INSERT INTO users VALUES (3, 'Cy', '', 'user', NULL)",
        "INSERT INTO history VALUES (3, 4, 'a', 5)"},
       {},
       "index 4, name \"points\""},
      {"the first failing row decides: activity of row 2, user of row 3",
       {users, activities, "INSERT INTO activities VALUES (4, NULL, 1)",
        "INSERT INTO users VALUES (3, 'Cy', '', 'user', NULL)",
        "INSERT INTO history VALUES (1, 2, 'a', 5), (1, 4, 'b', 5), (3, 2, 'c', 5)"},
       {},
       "\"name\""},
      {"the first failing row decides: user of row 2, activity of row 3",
       {users, activities, "INSERT INTO activities VALUES (4, NULL, 1)",
        "INSERT INTO users VALUES (3, 'Cy', '', 'user', NULL)",
        "INSERT INTO history VALUES (1, 2, 'a', 5), (3, 2, 'b', 5), (1, 4, 'c', 5)"},
       {},
       "\"points\""},
      {"a failing id met again later still fails at its first row",
       {users, activities, "INSERT INTO users VALUES (4, 'Di', NULL, 'user', 0)",
        "INSERT INTO history VALUES (1, 2, 'a', 5), (1, 9, 'b', 5), (4, 2, 'c', 5), "
        "(1, 9, 'd', 5)"},
       {},
       "sql: no rows in result set"},
      {"a NULL password or role fails the user's read",
       {users, activities, "INSERT INTO users VALUES (5, 'Ed', '', NULL, 0)",
        "INSERT INTO history VALUES (1, 2, 'a', 5), (5, 2, 'b', 5)"},
       {},
       "\"role\""},
      {"a NULL uid in the users table matches nothing",
       {activities, "INSERT INTO users VALUES (NULL, 'Nul', '', 'user', 0)",
        "INSERT INTO history VALUES (0, 2, 'a', 5)"},
       {},
       "sql: no rows in result set"},
      {"duplicate uids resolve to the first row the lookup finds",
       {"INSERT INTO users VALUES (1, 'First', '', 'user', 1), (2, 'Ben', '', 'user', 0),"
        " (1, 'Second', '', 'user', 2), (1, 'Third', '', 'admin', 3)",
        activities, "INSERT INTO history VALUES (1, 2, 'a', 5), (2, 3, 'b', 5), (1, 3, 'c', 5)"},
       {},
       "",
       200},
      {"duplicate uids where the second row is unreadable",
       {"INSERT INTO users VALUES (1, 'First', '', 'user', 1), (1, 'Bad', '', 'user', NULL)",
        activities, "INSERT INTO history VALUES (1, 2, 'a', 5)"},
       {},
       "",
       200},
      {"duplicate uids where the first row is unreadable",
       {"INSERT INTO users VALUES (1, 'Bad', '', 'user', NULL), (1, 'Second', '', 'user', 1)",
        activities, "INSERT INTO history VALUES (1, 2, 'a', 5)"},
       {},
       "\"points\""},
      {"duplicate taskIds resolve to the first row the lookup finds",
       {users,
        "INSERT INTO activities VALUES (2, 'Run', 5), (2, 'Walk', 1), (3, 'Read', 2),"
        " (2, 'Swim', 8)",
        "INSERT INTO history VALUES (1, 2, 'a', 5), (2, 3, 'b', 5), (2, 2, 'c', 5)"},
       {true, true, true, false},
       "",
       200},
      {"a NULL history value fails the listing: 404 with the rows before it, no lookup",
       {users, activities,
        "INSERT INTO history VALUES (1, 2, 'a', 5), (9, 9, 'b', 5), (1, 2, NULL, 5),"
        " (1, 2, 'd', 5)"},
       {},
       "",
       404},
      {"an unreadable history value after a missing user: the listing decides",
       {users, activities,
        "INSERT INTO history VALUES (9, 2, 'a', 5), (1, 2, 'b', " + unreadableInteger + ")"},
       {},
       "",
       404},
      {"an unreadable first history row",
       {users, activities, "INSERT INTO history VALUES (NULL, 2, 'a', 5), (1, 2, 'b', 5)"},
       {},
       "",
       404},
      {"NULL names and texts in the catalogue and accounts",
       {users, activities, "INSERT INTO users VALUES (6, NULL, '', 'user', 0)",
        "INSERT INTO history VALUES (1, 2, 'a', 5), (6, 2, 'b', 5)"},
       {},
       "\"name\""},
      {"negative and large ids",
       {"INSERT INTO users VALUES (-1, 'Neg', '', 'user', 0),"
        " (9223372036854775807, 'Max', '', 'user', -9223372036854775808)",
        "INSERT INTO activities VALUES (-5, 'Back', -3), (9223372036854775807, 'Top', 7)",
        "INSERT INTO history VALUES (-1, 9223372036854775807, 't', 1),"
        " (9223372036854775807, -5, 'u', 2)"},
       {},
       "",
       200},
  };
  // More distinct ids than PostgreSQL's lookups per trip: the answers of later trips, and a
  // failure in a later trip after good ones.
  std::string many, manyUsers, manyActivities;
  // Row n pairs user n with activity 701 - n, so each of the 700 users and activities is used
  // once, in opposite orders. Row 1 must come out as u1, a700 and 700 points; answers matched to
  // the wrong id would show.
  for (int n = 1; n <= 700; ++n) {
    const std::string id = std::to_string(n);
    manyUsers += (n > 1 ? ", (" : "(") + id + ", 'u" + id + "', '', 'user', " + id + ")";
    manyActivities += (n > 1 ? ", (" : "(") + id + ", 'a" + id + "', " + id + ")";
    many += (n > 1 ? ", (" : "(") + id + ", " + std::to_string(701 - n) + ", 't', 1)";
  }
  cases.push_back(
      {"more distinct ids than one trip takes",
       {"INSERT INTO users VALUES " + manyUsers, "INSERT INTO activities VALUES " + manyActivities,
        "INSERT INTO history VALUES " + many},
       {},
       "",
       200});
  // The first 700 rows resolve; row 701 names user 701, who does not exist, so the good answers
  // before it must not reach the client as a 200.
  cases.push_back(
      {"a missing user after several trips of good lookups",
       {"INSERT INTO users VALUES " + manyUsers, "INSERT INTO activities VALUES " + manyActivities,
        "INSERT INTO history VALUES " + many + ", (701, 5, 't', 1), (1, 702, 't', 1)"},
       {},
       "sql: no rows in result set"});
  // Views whose rows fail as they are computed, for some ids only: on PostgreSQL the server
  // refuses the statement (which ends the transaction it runs in), on SQLite the value reads
  // as NULL. The activity of row 1 fails before the user of row 2.
  const std::string integer = sqlite ? "INTEGER" : "bigint";
  // The real tables are dropped so that the views can take their names. Row 2 asks for activity 3,
  // where 10 / 0 is an error on PostgreSQL and NULL on SQLite. Row 3 asks for user 2, whose role
  // 'many' cannot be cast on PostgreSQL but becomes 0 on SQLite. Column indexes in the failure
  // text count from 0, so points is index 2 here.
  cases.push_back(
      {"computed rows that fail for some ids",
       {"CREATE TABLE people (uid " + integer + ", name TEXT, password TEXT, role TEXT)",
        "INSERT INTO people VALUES (1, 'Ann', '', '10'), (2, 'Ben', '', 'many')",
        "CREATE TABLE catalogue (taskId " + integer + ", name TEXT, points " + integer + ")",
        "INSERT INTO catalogue VALUES (2, 'Run', 5), (3, 'Zero', 0)", "DROP TABLE users",
        "DROP TABLE activities",
        "CREATE VIEW users AS SELECT uid, name, password, role, CAST(role AS " + integer +
            ") AS points FROM people",
        "CREATE VIEW activities AS SELECT taskId, name, 10 / points AS points FROM catalogue",
        "INSERT INTO history VALUES (1, 2, 'a', 5), (1, 3, 'b', 5), (2, 2, 'c', 5)"},
       {},
       sqlite ? "index 2, name \"points\"" : "division by zero",
       0,
       {"DROP VIEW users", "DROP VIEW activities", "DROP TABLE people", "DROP TABLE catalogue"}});
  // SQLite's column types are preferences: '4' put into an INTEGER column is stored as 4 and 42 in
  // a TEXT column as '42', while a blob stays a blob.
  if (sqlite) {
    // Values that SQLite's loose typing lets the columns hold.
    cases.push_back(
        {"stored numbers and blobs read as texts, reals as integers",
         {"INSERT INTO users VALUES (1, 42, x'41', 7, 2.0), (2, 'Ben', '', 'user', 0)",
          "INSERT INTO activities VALUES (2, 1.5, 3.0), (3, x'', '4')",
          "INSERT INTO history VALUES (1, 2, 3, 5), (2, 3, 2.5, '6'), ('1', 2, x'42', 1)"},
         {},
         "",
         0});
    // 2.5 has no exact integer form, so the column keeps the real and the read fails; 3.0 in the
    // case before is stored as 3.
    cases.push_back({"a real that is no whole number fails the activity's read",
                     {users, "INSERT INTO activities VALUES (2, 'Half', 2.5)",
                      "INSERT INTO history VALUES (1, 2, 'a', 5)"},
                     {},
                     "\"points\"",
                     0});
    cases.push_back({"a text id in the history matches by the column's affinity",
                     {users, activities, "INSERT INTO history VALUES ('2', '3', 'a', 5)"},
                     {},
                     "",
                     200});
    // The text '1' is stored as the integer 1, so the lookup's integer parameter finds it.
    cases.push_back({"a text id in the users table",
                     {"INSERT INTO users VALUES ('1', 'Ann', '', 'user', 1)", activities,
                      "INSERT INTO history VALUES (1, 2, 'a', 5)"},
                     {},
                     "",
                     200});
  }
  return cases;
}

// Contents drawn at random from small sets of ids, so that duplicates, misses and unreadable
// values meet in every order. The same seeds every run.
contentCase randomContents(engine on, unsigned seed) {
  std::mt19937 draw(seed);
  // Gives 0 to n - 1, so n must be above zero: a draw of 10 with n = 7 gives 3.
  const auto pick = [&draw](int n) { return static_cast<int>(draw() % static_cast<unsigned>(n)); };
  const bool sqlite = on == engine::sqlite;
  // One draw in 24 is NULL on either engine. Kinds 1 and 2 need SQLite, since PostgreSQL would
  // refuse 'x' and round 1.5 to a whole number; there they fall through to an ordinary number.
  const auto integer = [&](int upTo) -> std::string {
    const int kind = pick(24);
    if (kind == 0) return "NULL";
    if (kind == 1 && sqlite) return "'x'";
    if (kind == 2 && sqlite) return "1.5";
    return std::to_string(pick(upTo));
  };
  // NULL makes a name unreadable; the bare 7 is stored as text and reads normally.
  const auto text = [&]() -> std::string {
    const int kind = pick(20);
    if (kind == 0) return "NULL";
    if (kind == 1 && sqlite) return "7";
    return "'n" + std::to_string(pick(5)) + "'";
  };
  // About half the draws leave taskId without a key, which is what lets duplicate activities in.
  contentCase c{"random", {}, {true, true, true, pick(2) == 0}, "", 0};
  std::string values;
  for (int n = pick(7); n > 0; --n) {
    values += std::string(values.empty() ? "" : ", ") + "(" + integer(5) + ", " + text() + ", " +
              (pick(30) == 0 ? "NULL" : "''") + ", 'user', " + integer(9) + ")";
  }
  // A draw of no rows skips the insert, as VALUES with nothing after it is a syntax error.
  if (!values.empty()) c.statements.push_back("INSERT INTO users VALUES " + values);
  values.clear();
  std::vector<int> keys;
  for (int n = pick(6); n > 0; --n) {
    int id = pick(5);
    // With a key, one repeated id would make the database reject the whole insert. A repeat is
    // skipped and still uses up its turn, so fewer rows than drawn may result.
    if (c.shape.activitiesKeyed) {
      if (std::find(keys.begin(), keys.end(), id) != keys.end()) continue;
      keys.push_back(id);
    }
    values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(id) + ", " + text() +
              ", " + integer(9) + ")";
  }
  if (!values.empty()) c.statements.push_back("INSERT INTO activities VALUES " + values);
  values.clear();
  for (int n = pick(10); n > 0; --n) {
    // Ids run from 0 to 5 here but from 0 to 4 in users and activities, so id 5 always misses. The
    // time contains the countdown n, which tells rows apart when they share user and activity.
    values += std::string(values.empty() ? "" : ", ") + "(" + integer(6) + ", " + integer(6) +
              ", 't" + std::to_string(n) + "', " + (pick(40) == 0 ? "NULL" : "5") + ")";
  }
  if (!values.empty()) c.statements.push_back("INSERT INTO history VALUES " + values);
  return c;
}

// The floors on the outcome counts below depend on this number; far fewer seeds may not reach
// them.
constexpr unsigned kRandomCases = 300;

void expectRandomContentsSameAsReference(engine on) {
  // Each seed adds to one counter: failed if there is a failure text, succeeded for status 200
  // without one, refused for any other status, such as the listing's 404.
  int failed = 0, succeeded = 0, refused = 0;
  for (unsigned seed = 1; seed <= kRandomCases; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    contentCase c = randomContents(on, seed);
    makeTables(on, c.shape);
    for (const std::string& statement : c.statements) run(statement);
    const answer expected = report(referenceReport);
    const answer got = report(getHistory);
    // Stops at the first differing seed, which the trace names; running that seed alone rebuilds
    // its contents.
    ASSERT_EQ(got, expected);
    (expected.failure.empty() ? (expected.status == 200 ? succeeded : refused) : failed) += 1;
  }
  // The draws reach every outcome.
  EXPECT_GT(failed, 10);
  // Comparison alone would also pass if the draws all ended the same way, so a change to the
  // generator must keep each outcome present.
  EXPECT_GT(succeeded, 10);
  EXPECT_GT(refused, 3);
}

// Lowers the idle limit to 0, runs a statement under it, then restores the limit for later tests.
// An SQLite connection left in the pool would go on using the file of a directory that is about to
// be removed.
void closeIdleConnections() {
  store::db.setIdleLimit(0);
  run("SELECT 1");
  store::db.setIdleLimit(store::kMaxIdleConnections);
}

// The process handle works under the working directory: each test gets a fresh one there.
class onSqlite : public ::testing::TestWithParam<std::string_view> {
 protected:
  onSqlite() : before_(std::filesystem::current_path()) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/tallyHistoryXXXXXX";
    directory_ = mkdtemp(pattern);
    std::filesystem::create_directory(directory_ + "/database");
    // Comes before SetUp runs the first statement, so the database is opened in the new directory.
    std::filesystem::current_path(directory_);
  }
  ~onSqlite() override {
    closeIdleConnections();
    // Leaves the directory before deleting it; otherwise the next fixture would ask for a working
    // directory that no longer exists.
    std::filesystem::current_path(before_);
    std::filesystem::remove_all(directory_);
  }
  // Sets the journal mode before any table exists. WAL is recorded in the database file, so
  // connections opened later use it as well.
  void SetUp() override { run(GetParam()); }

  std::filesystem::path before_;
  std::string directory_;
};

TEST_P(onSqlite, awkwardContentsReportAsTheReferenceDoes) {
  for (const contentCase& c : awkwardContents(engine::sqlite))
    expectSameAsReference(engine::sqlite, c);
}

TEST_P(onSqlite, randomContentsReportAsTheReferenceDoes) {
  expectRandomContentsSameAsReference(engine::sqlite);
}

// Both accounts are renamed by each write, in one statement: a report that read one state
// names them alike on every row, where lookups each reading their own state could mix names.
TEST_P(onSqlite, aReportReadsOneStateWhileWritesGoOn) {
  makeTables(engine::sqlite, {});
  run("INSERT INTO users VALUES (1, 'n0', '', 'user', 0), (2, 'n0', '', 'user', 0)");
  run("INSERT INTO activities VALUES (1, 'Run', 5)");
  std::string rows;
  // Rows alternate between users 2 and 1. If a rename landed between two lookups, one body would
  // contain two names, such as n4 and n5.
  for (int n = 0; n < 2000; ++n)
    rows += std::string(n ? ", " : "") + (n % 2 ? "(1" : "(2") + ", 1, 't', 5)";
  run("INSERT INTO history VALUES " + rows);
  std::set<std::string> seen;
  // Collects the distinct user names of one report and expects exactly one; none at all, as when
  // the key is not found, fails too. n serves as a label in the message.
  const auto reportNames = [&seen](int n) {
    const answer got = report(getHistory);
    ASSERT_EQ(got.status, 200) << got;
    std::set<std::string> names;
    for (std::size_t at = got.body.find("\"user\": \""); at != std::string::npos;
         at = got.body.find("\"user\": \"", at + 1)) {
      // The searched text is 9 characters long, so the name starts there and ends at the next
      // quote. The search depends on the single space after the colon in the JSON.
      const std::size_t start = at + 9;
      names.insert(got.body.substr(start, got.body.find('"', start) - start));
    }
    EXPECT_EQ(names.size(), 1u) << n;
    seen.insert(names.begin(), names.end());
  };
  reportNames(-2);  // before the first rename
  // Atomic because the writer thread increments it while the main thread reads it.
  std::atomic<int> renamed{0};
  std::thread writer([&renamed] {
    // The statement drops the leading n, adds one and puts the n back: n4 becomes n5, and 200 runs
    // take n0 to n200.
    store::preparedStatement rename;
    ASSERT_TRUE(
        store::db
            .prepare("UPDATE users SET name = 'n' || (CAST(substr(name, 2) AS INTEGER) + 1)",
                     &rename)
            .ok());
    for (int n = 0; n < 200; ++n) {
      EXPECT_TRUE(rename.execute({}).ok());
      // Counts a failed write as well, so the reporting loop still comes to its end.
      ++renamed;
    }
  });
  // Makes at least five reports and continues until all 200 writes are counted, so reports and
  // writes overlap.
  for (int n = 0; n < 5 || renamed < 200; ++n) reportNames(n);
  // Must precede the last report, which is meant to see the final name, and the end of the test,
  // since destroying a thread that is still joinable terminates the process.
  writer.join();
  reportNames(-1);             // after the last rename
  EXPECT_GT(seen.size(), 1u);  // the reports saw the writes go on
}

// Runs each onSqlite test once per mode, because they treat concurrency differently: with WAL a
// reader keeps its snapshot while a writer commits, with DELETE readers and the writer lock each
// other out.
INSTANTIATE_TEST_SUITE_P(journalModes, onSqlite,
                         ::testing::Values("PRAGMA journal_mode=WAL",
                                           "PRAGMA journal_mode=DELETE"));

// Runs against the cluster that tests/e2e/postgresql.py starts, in a schema of this process's
// own; skips without one. The process handle stays on PostgreSQL afterwards, so these run last.
class onPostgresql : public ::testing::Test {
 protected:
  static const char* clusterUrl() { return std::getenv("TALLY_TEST_POSTGRESQL_URL"); }
  // The process id keeps test processes that run at the same time on one cluster out of each
  // other's tables.
  static std::string schema() { return "history_" + std::to_string(getpid()); }
  static void SetUpTestSuite() {
    if (clusterUrl() == nullptr) return;
    store::postgresqlSettings settings;
    // Appends a query, so the given URL must not have one already. %3D is an encoded equals sign:
    // process 123 gets the option -csearch_path=history_123, which makes unqualified table names
    // resolve in that schema.
    settings.url = std::string(clusterUrl()) + "?options=-csearch_path%3D" + schema();
    store::db.usePostgresql(settings);
    // Runs on a connection whose search path already names this schema; PostgreSQL ignores missing
    // schemas in the path, so connecting first works.
    run("CREATE SCHEMA " + schema());
  }
  static void TearDownTestSuite() {
    // CASCADE takes along the tables the last case left in the schema.
    if (clusterUrl() != nullptr) run("DROP SCHEMA " + schema() + " CASCADE");
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, which would otherwise use store::db without
    // the switch to PostgreSQL.
    if (clusterUrl() == nullptr) GTEST_SKIP() << "no PostgreSQL cluster";
  }
};

TEST_F(onPostgresql, awkwardContentsReportAsTheReferenceDoes) {
  for (const contentCase& c : awkwardContents(engine::postgresql))
    expectSameAsReference(engine::postgresql, c);
}

TEST_F(onPostgresql, randomContentsReportAsTheReferenceDoes) {
  expectRandomContentsSameAsReference(engine::postgresql);
}

}  // namespace
}  // namespace tally::handlers
