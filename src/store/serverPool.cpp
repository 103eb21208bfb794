#include <libpq-fe.h>
#include <poll.h>

#include <string>
#include <string_view>

#include "base/ascii.h"
#include "store/errorTexts.h"
#include "store/postgresql.h"
#include "store/serverCalls.h"

namespace tally::store {
namespace {

constexpr std::string_view kNoConnection = "no pooled server connection came free within 5000 ms";
// Statements and lock waits end as the SQLite file's busy timeout does, instead of never: the
// server's half of the budget (store/serverCalls.h). ISO dates in UTC are what the row
// conversions read, whatever the server's own defaults.
constexpr const char* kSessionSettings =
    "SET statement_timeout = 5000; SET lock_timeout = 5000; SET DateStyle = ISO;"
    " SET TimeZone = 'UTC'";

// libpq prints the server's notices and warnings on standard error by default, where only
// failure reports belong; none of them changes an answer.
void ignoreNotice(void*, const char*) {}

// A connection lent out earlier may have been dropped by the server since: then the socket
// reads as ready (the server's farewell, the end of the stream) although nothing was asked.
// Whatever else an idle connection may hear (a changed server setting) is rare enough that
// such a connection is replaced too.
bool stillAlive(pg_conn* connection) {
  if (PQstatus(connection) != CONNECTION_OK) return false;
  pollfd waiting{PQsocket(connection), POLLIN, 0};
  return waiting.fd >= 0 && poll(&waiting, 1, 0) == 0;
}

}  // namespace

// serverConnection

outcome serverConnection::preparedName(const std::string& sql, const serverPool& pool,
                                       serverClock::time_point deadline, std::string* name) {
  for (const auto& [text, known] : prepared_) {
    if (text == sql) {
      *name = known;
      return outcome::success();
    }
  }
  std::string fresh = "tally" + std::to_string(prepared_.size() + 1);
  if (PQsendPrepare(get(), fresh.c_str(), sql.c_str(), 0, nullptr) != 1)
    return outcome::failure(pool.errorText(get()));
  resultHandle result;
  if (!commandResult(get(), deadline, &result)) return failedWith(kNoAnswer);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
    return outcome::failure(pool.resultText(get(), result.get()));
  prepared_.emplace_back(sql, fresh);
  *name = std::move(fresh);
  return outcome::success();
}

// serverPool

serverPool::serverPool(std::string url, std::size_t size) : url_(std::move(url)), size_(size) {
  idle_.reserve(size_);  // handing back then never allocates under the lock
}

// libpq's and the server's texts never quote the password, so none is searched for: a search
// for its text would also blank out every other place where that text occurs.
std::string serverPool::errorText(pg_conn* connection) const {
  return std::string(base::trimEnd(connection != nullptr ? PQerrorMessage(connection)
                                                         : "out of memory opening a connection"));
}

std::string serverPool::resultText(pg_conn* connection, const pg_result* result) const {
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr || PQstatus(connection) != CONNECTION_OK) return errorText(connection);
  return primary;
}

std::size_t serverPool::openConnections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return open_;
}

std::size_t serverPool::idleConnections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return idle_.size();
}

outcome serverPool::take(serverLease* lease, serverClock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<serverConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (stillAlive(connection->get())) {
        connection->markReused();
        *lease = serverLease(this, std::move(connection));
        return outcome::success();
      }
      connection.reset();  // closed outside the lock; its place is free again
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < size_) break;
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= size_)
      return failedWith(kNoConnection);
  }
  ++open_;
  lock.unlock();

  serverConnectionHandle opened;
  outcome ready = outcome::success();
  const connectionAttempt attempt = connectBefore(url_, deadline, PQERRORS_DEFAULT, &opened);
  if (!attempt.answered) {
    ready = failedWith(kNoAnswer);
  } else if (!attempt.failure.empty()) {
    ready = outcome::failure(std::string(base::trimEnd(attempt.failure)));
  } else {
    PQsetNoticeProcessor(opened.get(), ignoreNotice, nullptr);
    resultHandle set;
    if (PQsendQuery(opened.get(), kSessionSettings) != 1)
      ready = outcome::failure(errorText(opened.get()));
    else if (!commandResult(opened.get(), deadline, &set))
      ready = failedWith(kNoAnswer);
    else if (PQresultStatus(set.get()) != PGRES_COMMAND_OK)
      ready = outcome::failure(resultText(opened.get(), set.get()));
  }
  if (!ready.ok()) {
    opened.reset();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --open_;
    }
    returned_.notify_one();
    return ready;
  }
  *lease = serverLease(this, std::make_unique<serverConnection>(std::move(opened)));
  return outcome::success();
}

void serverPool::handBack(std::unique_ptr<serverConnection> connection) noexcept {
  const bool healthy = PQstatus(connection->get()) == CONNECTION_OK &&
                       PQtransactionStatus(connection->get()) == PQTRANS_IDLE;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (healthy) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
  }
  returned_.notify_one();
  // An unhealthy connection closes here, outside the lock.
}

}  // namespace tally::store
