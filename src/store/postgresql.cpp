#include "store/postgresql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ascii.h"
#include "base/settings.h"
#include "store/database.h"
#include "store/errorTexts.h"
#include "store/placeholders.h"

namespace tally::store {
namespace {

constexpr std::size_t kMaxServerConnections = 10000;
constexpr std::string_view kRedacted = "********";

// Lock waits end as the SQLite file's busy timeout does, instead of never. ISO dates in UTC
// are what the row conversions read, whatever the server's own defaults.
constexpr const char* kSessionSettings =
    "SET lock_timeout = 5000; SET DateStyle = ISO; SET TimeZone = 'UTC'";

bool isSelect(std::string_view sql) {
  return base::startsWithIgnoringCase(base::trimStart(sql), "select");
}

// The password a connection text names, left as it is when it names none. Fails on a text
// that libpq cannot read.
outcome passwordOf(const std::string& url, std::string* password) {
  char* rawError = nullptr;
  const connectionOptions options(PQconninfoParse(url.c_str(), &rawError));
  const libpqText error(rawError);
  if (!options) return outcome::failure("not a valid connection URI or key=value string");
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr)
      *password = option->val;
  }
  return outcome::success();
}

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

// Runs `work` on a connection of `pool`. A reused connection that turns out to be dropped by
// the server is replaced and `work` tried once more, but only when running it twice is
// harmless: a write whose answer was lost may have been done.
template <class Work>
outcome onConnection(serverPool& pool, bool idempotent, serverLease* kept, Work work) {
  for (int attempt = 0;; ++attempt) {
    serverLease lease;
    if (outcome taken = pool.take(&lease); !taken.ok()) return taken;
    outcome done = work(lease);
    const bool dropped = PQstatus(lease.connection().get()) != CONNECTION_OK;
    if (done.ok() && kept != nullptr) *kept = std::move(lease);
    if (done.ok() || !idempotent || attempt > 0 || !lease.connection().reused() || !dropped)
      return done;
  }
}

// Parameter values as the server reads them: text, NUL-terminated. Points into `values` and
// into its own storage, so it must not outlive either.
class parameterTexts {
 public:
  template <class Values>
  outcome fill(const Values& values) {
    numbers_.reserve(values.size());  // no reallocation: texts_ points into it
    for (const parameter& value : values) {
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        texts_.push_back(numbers_.emplace_back(std::to_string(*number)).c_str());
      } else {
        const std::string& text = std::get<std::string>(value);
        // Texts travel NUL-terminated, and the server stores no NUL in text anyway.
        if (text.find('\0') != std::string::npos)
          return outcome::failure(
              "sql: a text parameter holds a NUL byte, which PostgreSQL text cannot store");
        texts_.push_back(text.c_str());
      }
    }
    return outcome::success();
  }
  int count() const { return static_cast<int>(texts_.size()); }
  const char* const* data() const { return texts_.data(); }

 private:
  std::vector<std::string> numbers_;
  std::vector<const char*> texts_;
};

outcome runPrepared(serverLease& lease, const std::string& sql,
                    std::initializer_list<parameter> values, resultHandle* into) {
  serverPool& pool = lease.pool();
  pg_conn* connection = lease.connection().get();
  parameterTexts texts;
  if (outcome filled = texts.fill(values); !filled.ok()) return filled;
  std::string name;
  if (outcome prepared = lease.connection().preparedName(sql, pool, &name); !prepared.ok())
    return prepared;
  resultHandle result(
      PQexecPrepared(connection, name.c_str(), texts.count(), texts.data(), nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return outcome::failure(pool.resultText(connection, result.get()));
  if (into != nullptr) *into = std::move(result);
  return outcome::success();
}

outcome executePlain(serverLease& lease, const char* sql) {
  pg_conn* connection = lease.connection().get();
  const resultHandle result(PQexec(connection, sql));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
    return outcome::failure(lease.pool().resultText(connection, result.get()));
  return outcome::success();
}

}  // namespace

outcome postgresqlSettingsFromEnvironment(std::optional<postgresqlSettings>* settings) {
  settings->reset();
  for (const char* dependent : {"TALLY_DATABASE_READ_URL", "TALLY_DATABASE_POOL"})
    if (outcome alone = base::settingNeeds(dependent, "TALLY_DATABASE_URL"); !alone.ok())
      return alone;
  if (outcome alone = base::settingNeeds("TALLY_DATABASE_READ_MAX_LAG", "TALLY_DATABASE_READ_URL");
      !alone.ok())
    return alone;
  const std::optional<std::string_view> url = base::settingText("TALLY_DATABASE_URL");
  if (!url) return outcome::success();
  // Never quoted: a URL may hold a password.
  const auto validUri = [](const std::string& text) {
    std::string ignored;
    return !text.empty() && passwordOf(text, &ignored).ok();
  };
  postgresqlSettings chosen;
  chosen.url = std::string(*url);
  if (!validUri(chosen.url))
    return base::refusedSetting("TALLY_DATABASE_URL", "is not a valid connection URI");
  if (const std::optional<std::string_view> read = base::settingText("TALLY_DATABASE_READ_URL")) {
    chosen.readUrl = std::string(*read);
    if (!validUri(chosen.readUrl))
      return base::refusedSetting("TALLY_DATABASE_READ_URL", "is not a valid connection URI");
  }
  std::int64_t poolSize = static_cast<std::int64_t>(chosen.poolSize);
  if (outcome size =
          base::wholeNumberSetting("TALLY_DATABASE_POOL", 1, kMaxServerConnections, &poolSize);
      !size.ok())
    return size;
  chosen.poolSize = static_cast<std::size_t>(poolSize);
  if (outcome lag = base::wholeNumberSetting("TALLY_DATABASE_READ_MAX_LAG", 0, kLongestReadMaxLagMs,
                                             &chosen.readMaxLagMs);
      !lag.ok())
    return lag;
  *settings = std::move(chosen);
  return outcome::success();
}

// serverConnection

outcome serverConnection::preparedName(const std::string& sql, const serverPool& pool,
                                       std::string* name) {
  for (const auto& [text, known] : prepared_) {
    if (text == sql) {
      *name = known;
      return outcome::success();
    }
  }
  std::string fresh = "tally" + std::to_string(prepared_.size() + 1);
  const resultHandle result(PQprepare(get(), fresh.c_str(), sql.c_str(), 0, nullptr));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
    return outcome::failure(pool.resultText(get(), result.get()));
  prepared_.emplace_back(sql, fresh);
  *name = std::move(fresh);
  return outcome::success();
}

// serverPool

serverPool::serverPool(std::string url, std::size_t size) : url_(std::move(url)), size_(size) {
  (void)passwordOf(url_, &password_);  // checked when the settings were read
  idle_.reserve(size_);                // handing back then never allocates under the lock
}

std::string serverPool::redacted(std::string text) const {
  if (password_.empty()) return text;
  for (std::size_t at = text.find(password_); at != std::string::npos;
       at = text.find(password_, at + kRedacted.size()))
    text.replace(at, password_.size(), kRedacted);
  return text;
}

std::string serverPool::errorText(pg_conn* connection) const {
  return redacted(std::string(base::trimEnd(
      connection != nullptr ? PQerrorMessage(connection) : "out of memory opening a connection")));
}

std::string serverPool::resultText(pg_conn* connection, const pg_result* result) const {
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr || PQstatus(connection) != CONNECTION_OK) return errorText(connection);
  return redacted(primary);
}

std::size_t serverPool::openConnections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return open_;
}

std::size_t serverPool::idleConnections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return idle_.size();
}

outcome serverPool::take(serverLease* lease) {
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
    returned_.wait(lock);
  }
  ++open_;
  lock.unlock();

  serverConnectionHandle opened(PQconnectdb(url_.c_str()));  // owned before the check
  outcome ready = outcome::success();
  if (!opened || PQstatus(opened.get()) != CONNECTION_OK) {
    ready = outcome::failure(errorText(opened.get()));
  } else {
    PQsetNoticeProcessor(opened.get(), ignoreNotice, nullptr);
    const resultHandle set(PQexec(opened.get(), kSessionSettings));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK)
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

// postgresqlStatement

outcome postgresqlStatement::run(std::initializer_list<parameter> values, resultHandle* result) {
  if (pool_ == nullptr) return failedWith(kStatementClosed);
  if (outcome counted = argumentCount(placeholders_, values.size()); !counted.ok()) return counted;
  return onConnection(*pool_, isSelect(sql_), nullptr,
                      [&](serverLease& lease) { return runPrepared(lease, sql_, values, result); });
}

outcome postgresqlStatement::queryRow(std::initializer_list<parameter> values,
                                      const rowReader& read) {
  resultHandle result;
  if (outcome ran = run(values, &result); !ran.ok()) return ran;
  if (resultRows(result.get()) == 0) return failedWith(kNoRows);
  postgresqlRow row(result.get(), 0);
  return read(row);
}

// postgresqlCursor

outcome postgresqlCursor::read(const rowReader& read) {
  if (!result_ || row_ < 0) return failedWith(kNoCurrentRow);
  postgresqlRow row(result_.get(), row_);
  return read(row);
}

bool postgresqlCursor::next() {
  if (!result_) return false;
  if (++row_ < resultRows(result_.get())) return true;
  close();
  return false;
}

// postgresqlTransaction

postgresqlTransaction& postgresqlTransaction::operator=(postgresqlTransaction&& other) noexcept {
  if (this != &other) {
    rollback();
    lease_ = std::move(other.lease_);
    pending_ = std::exchange(other.pending_, {});
    begun_ = std::exchange(other.begun_, false);
  }
  return *this;
}

outcome postgresqlTransaction::execute(std::string_view sql,
                                       std::initializer_list<parameter> values) {
  if (!lease_) return failedWith(kTransactionDone);
  numberedStatement numbered = numberPlaceholders(sql);
  if (outcome counted = argumentCount(numbered.placeholders, values.size()); !counted.ok())
    return counted;
  if (outcome sendable = parameterTexts().fill(values); !sendable.ok()) return sendable;
  std::string name;  // prepared now, outside the round trip that sends it
  if (outcome prepared = lease_.connection().preparedName(numbered.text, lease_.pool(), &name);
      !prepared.ok())
    return prepared;
  pending_.push_back(pendingStatement{std::move(numbered.text), values});
  return outcome::success();
}

outcome postgresqlTransaction::queryRow(std::string_view sql,
                                        std::initializer_list<parameter> values,
                                        const rowReader& read) {
  resultHandle result;
  if (outcome asked = query(sql, values, &result); !asked.ok()) return asked;
  if (resultRows(result.get()) == 0) return failedWith(kNoRows);
  postgresqlRow row(result.get(), 0);
  return read(row);
}

outcome postgresqlTransaction::query(std::string_view sql, std::initializer_list<parameter> values,
                                     resultHandle* result) {
  if (outcome queued = execute(sql, values); !queued.ok()) return queued;
  const pendingStatement last = std::move(pending_.back());
  pending_.pop_back();
  return send(&last, result);
}

outcome postgresqlTransaction::commit() {
  if (!lease_) return failedWith(kTransactionDone);
  resultHandle answer;
  outcome committed = send(nullptr, &answer);
  // COMMIT of a transaction that failed on the way answers ROLLBACK, not an error.
  if (committed.ok() && (!answer || std::string_view(PQcmdStatus(answer.get())) != "COMMIT"))
    committed = outcome::failure("sql: the transaction was rolled back");
  rollback();  // a failed statement leaves the transaction open on the server
  return committed;
}

outcome postgresqlTransaction::send(const pendingStatement* last, resultHandle* lastResult) {
  serverPool& pool = lease_.pool();
  serverConnection& held = lease_.connection();
  pg_conn* connection = held.get();
  const auto failed = [&](const pg_result* result) {
    return outcome::failure(pool.resultText(connection, result));
  };
  const auto plain = [&](const char* sql) {
    return PQsendQueryParams(connection, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  };
  // The texts live until every answer is in: libpq may still be sending them.
  std::vector<parameterTexts> texts(pending_.size() + 1);
  const auto prepared = [&](const pendingStatement& statement, parameterTexts& values) {
    std::string name;
    return held.preparedName(statement.sql, pool, &name).ok() &&
           values.fill(statement.values).ok() &&
           PQsendQueryPrepared(connection, name.c_str(), values.count(), values.data(), nullptr,
                               nullptr, 0) == 1;
  };
  if (PQenterPipelineMode(connection) != 1) return failed(nullptr);
  std::size_t commands = 0;
  bool sent = begun_ || (plain("BEGIN") && ++commands > 0);
  for (std::size_t i = 0; sent && i < pending_.size(); ++i)
    sent = prepared(pending_[i], texts[i]) && ++commands > 0;
  sent = sent && (last != nullptr ? prepared(*last, texts.back()) : plain("COMMIT"));
  sent = sent && ++commands > 0 && PQpipelineSync(connection) == 1;
  pending_.clear();
  begun_ = true;
  outcome answered = sent ? outcome::success() : failed(nullptr);
  // Each command's answer is followed by a null, and the sync's answer ends the pipeline. The
  // commands after a failure come back as aborted.
  for (std::size_t command = 0; sent;) {
    resultHandle result(PQgetResult(connection));
    if (!result) {
      if (++command > commands || PQstatus(connection) != CONNECTION_OK) {
        if (answered.ok()) answered = failed(nullptr);
        break;
      }
      continue;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) break;
    if (answered.ok() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      answered = failed(result.get());
    if (command == commands - 1) *lastResult = std::move(result);
  }
  (void)PQexitPipelineMode(connection);  // fails only on a broken connection, closed later
  return answered;
}

void postgresqlTransaction::rollback() noexcept {
  pending_.clear();
  begun_ = false;
  if (!lease_) return;
  if (PQstatus(lease_.connection().get()) == CONNECTION_OK &&
      PQtransactionStatus(lease_.connection().get()) != PQTRANS_IDLE)
    (void)executePlain(lease_, "ROLLBACK");
  lease_.release();  // still inside a transaction, or broken: the pool closes it
}

// postgresqlEngine

postgresqlEngine::postgresqlEngine(const postgresqlSettings& settings)
    : primary_(settings.url, settings.poolSize) {
  if (!settings.readUrl.empty())
    replica_ = std::make_unique<serverPool>(settings.readUrl, settings.poolSize);
}

serverPool& postgresqlEngine::poolFor(std::string_view sql) {
  return replica_ && isSelect(sql) ? *replica_ : primary_;
}

outcome postgresqlEngine::prepare(std::string_view sql, postgresqlStatement* statement) {
  statement->close();
  numberedStatement numbered = numberPlaceholders(sql);
  serverPool& pool = poolFor(sql);
  if (outcome prepared = onConnection(pool, true, nullptr,
                                      [&](serverLease& lease) {
                                        std::string name;
                                        return lease.connection().preparedName(numbered.text, pool,
                                                                               &name);
                                      });
      !prepared.ok())
    return prepared;
  statement->pool_ = &pool;
  statement->sql_ = std::move(numbered.text);
  statement->placeholders_ = numbered.placeholders;
  return outcome::success();
}

outcome postgresqlEngine::query(std::string_view sql, postgresqlCursor* rows) {
  rows->close();
  const numberedStatement numbered = numberPlaceholders(sql);
  resultHandle result;
  if (outcome ran = onConnection(
          poolFor(sql), true, nullptr,
          [&](serverLease& lease) { return runPrepared(lease, numbered.text, {}, &result); });
      !ran.ok())
    return ran;
  rows->result_ = std::move(result);
  return outcome::success();
}

outcome postgresqlEngine::begin(postgresqlTransaction* work) {
  work->rollback();
  return primary_.take(&work->lease_);  // BEGIN goes with the commit
}

outcome postgresqlEngine::prepare(std::string_view sql,
                                  std::unique_ptr<engineStatement>* statement) {
  auto made = std::make_unique<postgresqlStatement>();
  if (outcome prepared = prepare(sql, made.get()); !prepared.ok()) return prepared;
  *statement = std::move(made);
  return outcome::success();
}

outcome postgresqlEngine::query(std::string_view sql, std::unique_ptr<engineCursor>* rows) {
  auto made = std::make_unique<postgresqlCursor>();
  if (outcome ran = query(sql, made.get()); !ran.ok()) return ran;
  *rows = std::move(made);
  return outcome::success();
}

outcome postgresqlEngine::begin(std::unique_ptr<engineTransaction>* work) {
  auto made = std::make_unique<postgresqlTransaction>();
  if (outcome begun = begin(made.get()); !begun.ok()) return begun;
  *work = std::move(made);
  return outcome::success();
}

outcome postgresqlEngine::write(const transactionWork& work) {
  postgresqlTransaction held;
  if (outcome begun = begin(&held); !begun.ok()) return begun;
  transaction lent(held);
  if (outcome done = work(lent); !done.ok()) return done;
  return held.commit();
}

}  // namespace tally::store
