/*
 * Answers the admin paths: /metrics from counters kept by the shell and the database, /healthz
 * from a real query. The query runs on a detached thread, and healthProbe's mutex guards the state
 * that thread shares with the callers waiting for it. serveAdmin settles path, method and a
 * requested stop first, so a check starts only for a health request that still needs one.
 */
#include "handlers/admin.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/noDestructor.h"
#include "shell/gracefulStop.h"
#include "shell/metrics.h"
#include "shell/request.h"
#include "store/database.h"

#ifndef TALLY_VERSION
#define TALLY_VERSION "unknown"
#endif

namespace tally::handlers {
namespace {

constexpr auto kHealthLimit = std::chrono::seconds(1);

// One check at a time runs against the database; callers that come while it runs wait for its
// result, so a stuck database never piles up threads.
class healthProbe {
 public:
  // Starts a check or joins the running one, then waits at most kHealthLimit for it. If round 5
  // hangs, its callers get false after a second, and later ones await round 5 too instead of
  // starting round 6.
  bool healthy() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) {
      running_ = true;
      const std::uint64_t round = ++round_;
      std::thread([this, round] {
        store::cursor rows;
        // An empty users table is healthy: next() finds no row, but failure() is still ok.
        const bool ok = store::db.query("SELECT 1 FROM users LIMIT 1", &rows).ok() &&
                        (rows.next() || rows.failure().ok());
        rows.close();
        // Taken only after the database work, so that callers can join and time out while the
        // query runs.
        const std::lock_guard<std::mutex> guard(mutex_);
        running_ = false;
        finished_ = round;
        lastOk_ = ok;
        done_.notify_all();
      }).detach();
    }
    const std::uint64_t awaited = round_;
    // Waiting releases the mutex, which the check needs to publish its result. The test is >=
    // because a newer round may end before this caller wakes; lastOk_ is then that round's.
    if (!done_.wait_for(lock, kHealthLimit, [&] { return finished_ >= awaited; })) return false;
    return lastOk_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::uint64_t round_ = 0;     // checks started
  std::uint64_t finished_ = 0;  // the last check that ended
  bool lastOk_ = false;
};

healthProbe& probe() {
  static base::noDestructor<healthProbe> kept;  // its check threads may outlive main
  return kept.get();
}

void answerText(shell::requestContext& request, int status, std::string_view type,
                std::string_view body) {
  request.setStatus(status);
  request.setHeader("Content-Type", std::string(type));
  (void)request.write(body);
  request.endChain();
}

}  // namespace

std::string metricsText() {
  std::string out;
  shell::renderRequestMetrics(shell::openConnections(), &out);
  const auto gauge = [&](std::string_view name, std::string_view type, std::string_view help,
                         double value) {
    shell::appendMetricHead(name, type, help, &out);
    shell::appendSample(name, "", value, &out);
  };
  const std::uint64_t opened = store::db.connectionsOpened();
  const std::uint64_t closed = store::db.connectionsClosed();
  // The counters are read one after the other, so closed can come out ahead: 3 opened and 4 closed
  // give 0, where the unsigned difference would wrap to a huge number.
  gauge("tally_db_pool_open_connections", "gauge", "SQLite connections open now.",
        static_cast<double>(opened >= closed ? opened - closed : 0));
  gauge("tally_db_pool_idle_connections", "gauge", "SQLite connections waiting in the pool.",
        static_cast<double>(store::db.idleConnections()));
  gauge("tally_db_pool_opened_total", "counter", "SQLite connections opened.",
        static_cast<double>(opened));
  gauge("tally_db_pool_closed_total", "counter", "SQLite connections closed.",
        static_cast<double>(closed));
  gauge("tally_write_queue_waiting", "gauge", "Writers waiting for their turn now.",
        static_cast<double>(store::db.waitingWriters()));
  gauge("tally_write_queue_wait_seconds_total", "counter",
        "Time writers spent waiting for their turn.",
        std::chrono::duration<double>(store::db.writersWaited()).count());
  shell::appendMetricHead("tally_build_info", "gauge", "The build's version.", &out);
  shell::appendSample("tally_build_info", "version=\"" TALLY_VERSION "\"", 1, &out);
  return out;
}

void serveAdmin(shell::requestContext& request) {
  const bool metrics = request.path == "/metrics";
  const bool health = request.path == "/healthz";
  if (!metrics && !health)
    return answerText(request, 404, "text/plain; charset=utf-8", "404 page not found");
  if (request.method != "GET" && request.method != "HEAD") {
    request.setHeader("Allow", "GET, HEAD");
    return answerText(request, 405, "text/plain; charset=utf-8", "405 method not allowed");
  }
  if (metrics)
    return answerText(request, 200, "text/plain; version=0.0.4; charset=utf-8", metricsText());
  // Comes before the probe, so a stopping service reports 503 even while its database still
  // answers.
  if (shell::stopRequested())
    return answerText(request, 503, "application/json", "{\"status\":\"stopping\"}\n");
  if (!probe().healthy())
    return answerText(request, 503, "application/json", "{\"status\":\"unavailable\"}\n");
  answerText(request, 200, "application/json", "{\"status\":\"ok\"}\n");
}

}  // namespace tally::handlers
