/*
 * Runs the completeTask handler against a real SQLite database in a temporary directory, and
 * checks that the history rows and the users' points agree with the answers given. Each request
 * passes through a small in-memory connection that supplies the body and records the status. The
 * fixture changes the working directory of the process and uses the shared store::db, so these
 * tests cannot run side by side in one process. The whole suite runs once per journal mode.
 */
#include "handlers/completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/request.h"
#include "store/database.h"

namespace tally::handlers {
namespace {

// Hands the handler one body and keeps the status it answers.
class bodyIo : public shell::connectionIo {
 public:
  explicit bodyIo(std::string body) : body_(std::move(body)) {}
  // Copies at most what is left of the body. Once the offset reaches the end this returns 0, which
  // tells the reader that the body is over.
  std::size_t readBody(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, body_.size() - offset_);
    body_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  void commitHead(int code, const std::vector<shell::headerField>&) override { status = code; }
  base::outcome writeBody(std::string_view) override { return base::outcome::success(); }
  int status = 0;

 private:
  std::string body_;
  std::size_t offset_ = 0;
};

// Answers one request from start to finish and returns its status. The final commit sends the head
// even when the handler wrote no body; without it the status could stay at its initial 0.
int complete(std::string body) {
  bodyIo io(std::move(body));
  shell::requestContext request;
  request.reset(&io);
  request.method = "POST";
  request.target = request.path = "/completeTask";
  completeTask(request);
  request.commit();
  return io.status;
}

struct total {
  std::int64_t value = 0;
  static constexpr auto fields() { return std::tuple{base::field{"value", &total::value}}; }
};

// Returns the number in a one-column row. A failure is reported through EXPECT, since ASSERT
// cannot be used in a function that returns a value, and the caller then gets 0 if nothing was
// stored.
std::int64_t single(std::string_view sql) {
  store::preparedStatement statement;
  total result;
  EXPECT_TRUE(store::db.prepare(sql, &statement).ok()) << sql;
  EXPECT_TRUE(statement.queryRow({}, &result).ok()) << sql;
  return result.value;
}

// The ASSERTs leave just this function, so a test goes on after a failed statement, though it is
// already marked as failed.
void run(std::string_view sql) {
  store::preparedStatement statement;
  ASSERT_TRUE(store::db.prepare(sql, &statement).ok()) << sql;
  ASSERT_TRUE(statement.execute({}).ok()) << sql;
}

// The process handle works under the working directory: each test gets a fresh one there.
class completionTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  // The old directory is saved before the change, so that the destructor can go back. mkdtemp
  // writes the final name over the X characters, which is why the pattern is a writable array.
  completionTest() : before_(std::filesystem::current_path()) {
    char pattern[] = "/tmp/tallyCompletionXXXXXX";
    directory_ = mkdtemp(pattern);
    std::filesystem::create_directory(directory_ + "/database");
    std::filesystem::current_path(directory_);
  }
  ~completionTest() override {
    // Idle connections stay on this directory's file: let the pool close them.
    store::db.setIdleLimit(0);
    while (store::db.idleConnections() > 0) single("SELECT 1");
    // The handle outlives this test, so the limit is put back for the next one. The working
    // directory is restored before the temporary one is deleted.
    store::db.setIdleLimit(store::kMaxIdleConnections);
    std::filesystem::current_path(before_);
    std::filesystem::remove_all(directory_);
  }
  void SetUp() override {
    run(GetParam());
    run("CREATE TABLE users (uid INTEGER, name TEXT, password TEXT, role TEXT, points INTEGER)");
    run("CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER)");
    run("INSERT INTO users VALUES (1, 'ann', '', 'user', 10), (2, 'bob', '', 'user', 0)");
  }

  std::filesystem::path before_;
  std::string directory_;
};

// Every answer is 200 or 304, and the books hold exactly the completions answered 200.
TEST_P(completionTest, concurrentCompletionsKeepExactBooks) {
  constexpr int kCompletions = 2000;
  std::vector<int> statuses(kCompletions);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  clients.reserve(kCompletions);
  for (int n = 0; n < kCompletions; ++n) {
    // n is captured by value because the loop goes on changing it. Each thread writes its own
    // element of statuses, and the elements are read after the joins, so no lock is needed.
    clients.emplace_back([&, n] {
      ready.fetch_add(1);
      while (ready.load() < kCompletions) std::this_thread::yield();  // all start together
      statuses[n] =
          complete(R"({"uid": )" + std::to_string(n % 2 + 1) + R"(, "tid": 3, "time": ")" +
                   std::to_string(n) + R"(", "pointsGained": )" + std::to_string(n % 7 + 1) + "}");
    });
  }
  for (std::thread& client : clients) client.join();
  std::int64_t credited[2] = {0, 0};
  int recorded = 0;
  for (int n = 0; n < kCompletions; ++n) {
    // A refusal under load has to come back as 304; any other status, such as a server error,
    // fails the test.
    ASSERT_TRUE(statuses[n] == 200 || statuses[n] == 304) << n << ": " << statuses[n];
    if (statuses[n] != 200) continue;
    ++recorded;
    // Repeats the values the request was built from: n = 9 belongs to uid 2 and is worth 9 % 7 + 1
    // = 3 points, so 3 is added to credited[1].
    credited[n % 2] += n % 7 + 1;
  }
  // Without this check, a handler that refused everything would pass the comparisons below.
  EXPECT_GT(recorded, 0);
  EXPECT_EQ(single("SELECT count(*) FROM history"), recorded);
  EXPECT_EQ(single("SELECT points FROM users WHERE uid=1"), 10 + credited[0]);
  EXPECT_EQ(single("SELECT points FROM users WHERE uid=2"), credited[1]);
  EXPECT_EQ(single("SELECT sum(pointsGained) FROM history"), credited[0] + credited[1]);
}

// A sum past either end of the 64-bit range would turn the account's points into a
// floating-point number: such a completion is refused and leaves nothing behind.
TEST_P(completionTest, aCreditPastTheIntegerRangeIsRefused) {
  struct testCase {
    std::string_view stored;
    std::int64_t gained;
    int status;
  };
  // The largest 64-bit value ends in 5807, so 5800 + 7 just fits and 5800 + 100 does not. The
  // smallest ends in 5808, so -5800 - 8 fits as well.
  const testCase cases[] = {
      {"9223372036854775800", 100, 304},   {"9223372036854775800", 7, 200},
      {"-9223372036854775800", -100, 304}, {"-9223372036854775800", -8, 200},
      {"9223372036854775807", -1, 200},    {"5.5", 1, 200},  // already not an integer
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " + " + std::to_string(c.gained));
    run("UPDATE users SET points = " + std::string(c.stored) + " WHERE uid = 1");
    run("DELETE FROM history");
    const std::string typeBefore = "SELECT typeof(points) = 'integer' FROM users WHERE uid = 1";
    const std::int64_t wasInteger = single(typeBefore);
    EXPECT_EQ(complete(R"({"uid": 1, "tid": 3, "time": "t", "pointsGained": )" +
                       std::to_string(c.gained) + "}"),
              c.status);
    EXPECT_EQ(single("SELECT count(*) FROM history"), c.status == 200 ? 1 : 0);
    // Compares with the type before the request instead of demanding an integer, because the 5.5
    // row is a floating-point number from the start and is still accepted.
    EXPECT_EQ(single(typeBefore), wasInteger);
    if (c.status == 304) {
      // The comparison is done in SQL against the same literal, so a refused credit has to leave
      // the exact stored value.
      EXPECT_EQ(single("SELECT points = " + std::string(c.stored) + " FROM users WHERE uid = 1"),
                1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(journalModes, completionTest,
                         ::testing::Values("PRAGMA journal_mode = WAL",
                                           "PRAGMA journal_mode = DELETE"),
                         [](const ::testing::TestParamInfo<std::string_view>& mode) {
                           return std::string(mode.param.ends_with("WAL") ? "wal" : "rollback");
                         });

}  // namespace
}  // namespace tally::handlers
