// The ceiling for GET /getHistory: the report's three statements, prepared once, on one
// connection per thread with the service's connection settings, inside one read transaction
// per report; the rows encoded as the answer is, and nothing else (no pool, no HTTP).
//
//   build/rawHistory DATABASE_FILE [SECONDS] [each|memo] [THREADS]
//
// each (the default) runs the two lookups for every history row; memo runs them once per
// distinct uid and taskId of the report. Prints reports per second over all threads, the
// answer's size and the CPU seconds each report took.

#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "handlers/history.h"
#include "rawSqlite.h"
#include "shell/json.h"

const char* const tally::bench::kProgram = "rawHistory";

namespace {

using tally::bench::connectionHandle;
using tally::bench::fail;
using tally::bench::openAsService;
using tally::bench::prepare;
using tally::bench::statementHandle;

std::string text(sqlite3_stmt* statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return bytes == nullptr
             ? std::string()
             : std::string(bytes,
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

struct named {
  std::string name;
  std::int64_t points = 0;
};

// Runs a lookup by id and takes the first row's name and points (columns 1 and `points`).
named lookUp(sqlite3* connection, sqlite3_stmt* statement, std::int64_t id, int points) {
  sqlite3_bind_int64(statement, 1, id);
  if (sqlite3_step(statement) != SQLITE_ROW) fail(connection, "lookup");
  named found{text(statement, 1), sqlite3_column_int64(statement, points)};
  sqlite3_reset(statement);
  return found;
}

struct completion {
  std::int64_t uid;
  std::int64_t tid;
  std::string time;
};

class reporter {
 public:
  reporter(const char* path, bool memo) : memo_(memo) {
    connection_ = openAsService(path);
    sqlite3* raw = connection_.get();
    history_ = prepare(raw, "SELECT * FROM history");
    user_ = prepare(raw, "SELECT * FROM users WHERE uid=?");
    activity_ = prepare(raw, "SELECT * FROM activities WHERE taskId=?");
    begin_ = prepare(raw, "BEGIN");
    commit_ = prepare(raw, "COMMIT");
  }

  // One whole answer's bytes.
  std::string report() {
    sqlite3* raw = connection_.get();
    step(begin_.get());
    std::vector<completion> completions;
    while (sqlite3_step(history_.get()) == SQLITE_ROW) {
      completions.push_back({sqlite3_column_int64(history_.get(), 0),
                             sqlite3_column_int64(history_.get(), 1), text(history_.get(), 2)});
    }
    sqlite3_reset(history_.get());
    tally::handlers::historyArray answer;
    answer.history.reserve(completions.size());
    std::unordered_map<std::int64_t, named> users, activities;
    for (const completion& done : completions) {
      named account, activity;
      if (memo_) {
        auto user = users.find(done.uid);
        if (user == users.end())
          user = users.emplace(done.uid, lookUp(raw, user_.get(), done.uid, 4)).first;
        auto known = activities.find(done.tid);
        if (known == activities.end())
          known = activities.emplace(done.tid, lookUp(raw, activity_.get(), done.tid, 2)).first;
        account = user->second;
        activity = known->second;
      } else {
        account = lookUp(raw, user_.get(), done.uid, 4);
        activity = lookUp(raw, activity_.get(), done.tid, 2);
      }
      answer.history.push_back({account.name, activity.name, done.time, activity.points});
    }
    step(commit_.get());
    return tally::shell::encodeJson(answer);
  }

 private:
  void step(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail(connection_.get(), sqlite3_sql(statement));
    sqlite3_reset(statement);
  }

  bool memo_;
  connectionHandle connection_;
  statementHandle history_, user_, activity_, begin_, commit_;
};

double cpuSeconds() {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_FILE [SECONDS] [each|memo] [THREADS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const bool memo = argc > 3 && std::string(argv[3]) == "memo";
  const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // as the service runs it
  std::atomic<long> reports{0};
  std::atomic<std::size_t> bytes{0};
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> running;
  for (int n = 0; n < threads; ++n) {
    running.emplace_back([&] {
      reporter on(argv[1], memo);
      while (std::chrono::steady_clock::now() < end) {
        bytes = on.report().size();
        ++reports;
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double cpu = cpuSeconds() - cpuBefore;
  std::printf(
      "%s, lookups %s, %d thread(s): %ld reports of %zu bytes in %.2f s, %.1f/s, "
      "%.2f ms CPU each\n",
      argv[1], memo ? "per distinct id" : "per row", threads, reports.load(), bytes.load(),
      took.count(), static_cast<double>(reports.load()) / took.count(),
      1000 * cpu / static_cast<double>(reports.load()));
  return 0;
}
