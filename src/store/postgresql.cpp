#include "store/postgresql.h"

#include <libpq-fe.h>

#include <charconv>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/ascii.h"
#include "base/settings.h"
#include "store/database.h"
#include "store/errorTexts.h"
#include "store/placeholders.h"
#include "store/serverCalls.h"

namespace tally::store {
namespace {

constexpr std::size_t kMaxServerConnections = 10000;
// The replica's lag check is small: a replica that cannot answer it at once is passed over.
constexpr std::chrono::milliseconds kReplicaCheckBudget{1000};

// The transaction's id and the server's start, asked for right after BEGIN; and what became
// of a transaction whose COMMIT went unanswered, with what tells whether its id can be trusted.
constexpr const char* kTransactionId =
    "SELECT pg_current_xact_id()::text, pg_postmaster_start_time()::text";
const std::string kTransactionStatus =
    "SELECT pg_xact_status($1::xid8), pg_postmaster_start_time()::text,"
    " (pg_control_checkpoint()).next_xid";
constexpr std::chrono::milliseconds kAskAgainAfter{50};

// The replica's replay lag in milliseconds: 0 once it has replayed all it received (or when it
// is no standby at all), else how long ago the last transaction it replayed was committed.
constexpr const char* kReplicaLag =
    "SELECT CASE WHEN NOT pg_is_in_recovery()"
    " OR pg_last_wal_receive_lsn() <= pg_last_wal_replay_lsn() THEN 0"
    " ELSE coalesce(floor(extract(epoch FROM clock_timestamp()"
    " - pg_last_xact_replay_timestamp()) * 1000), 9223372036854775807)::bigint END";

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

// Runs `work(lease, deadline)` on a connection of `pool`. A reused connection that turns out
// to be dropped by the server is replaced and `work` tried once more within the same deadline,
// but only when running it twice is harmless: a write whose answer was lost may have been done.
// *lost, when given, tells whether the server was lost on the way: no connection came, or the
// one used broke or was abandoned in the middle of a command.
template <class Work>
outcome onConnection(serverPool& pool, bool idempotent, serverClock::time_point deadline, Work work,
                     bool* lost = nullptr) {
  for (int attempt = 0;; ++attempt) {
    serverLease lease;
    if (outcome taken = pool.take(&lease, deadline); !taken.ok()) {
      if (lost != nullptr) *lost = true;
      return taken;
    }
    outcome done = work(lease, deadline);
    pg_conn* connection = lease.connection().get();
    const bool dropped = PQstatus(connection) != CONNECTION_OK;
    if (lost != nullptr)
      *lost = !done.ok() && (dropped || PQtransactionStatus(connection) == PQTRANS_ACTIVE);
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
                    std::initializer_list<parameter> values, resultHandle* into,
                    serverClock::time_point deadline) {
  serverPool& pool = lease.pool();
  pg_conn* connection = lease.connection().get();
  parameterTexts texts;
  if (outcome filled = texts.fill(values); !filled.ok()) return filled;
  std::string name;
  if (outcome prepared = lease.connection().preparedName(sql, pool, deadline, &name);
      !prepared.ok())
    return prepared;
  if (PQsendQueryPrepared(connection, name.c_str(), texts.count(), texts.data(), nullptr, nullptr,
                          0) != 1)
    return outcome::failure(pool.errorText(connection));
  resultHandle result;
  if (!commandResult(connection, deadline, &result)) return failedWith(kNoAnswer);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return outcome::failure(pool.resultText(connection, result.get()));
  if (into != nullptr) *into = std::move(result);
  return outcome::success();
}

// What became of transaction `id` (of the server started at `serverStart`), whose COMMIT went
// out but whose answer never came: asked on another connection of `pool`, again and again
// while the server is away (a restart) or the transaction still in progress, until `deadline`.
// `failed` when it did not commit or nobody could tell in time.
outcome transactionFate(serverPool& pool, const std::string& id, const std::string& serverStart,
                        serverClock::time_point deadline, const outcome& failed) {
  for (;;) {
    resultHandle result;
    const outcome asked =
        onConnection(pool, true, deadline, [&](serverLease& lease, serverClock::time_point until) {
          return runPrepared(lease, kTransactionStatus, {id}, &result, until);
        });
    if (asked.ok() && resultRows(result.get()) == 1 && PQgetisnull(result.get(), 0, 0) == 0) {
      const std::string_view status = PQgetvalue(result.get(), 0, 0);
      if (serverStart != PQgetvalue(result.get(), 0, 1) &&
          !idSurvived(id, PQgetvalue(result.get(), 0, 2)))
        return failed;  // never reached the disk: not committed, and the id may be another's
      if (status == "committed") return outcome::success();
      if (status == "aborted") return failed;
    }
    if (serverClock::now() + kAskAgainAfter >= deadline) return failed;
    std::this_thread::sleep_for(kAskAgainAfter);
  }
}

outcome executePlain(serverLease& lease, const char* sql, serverClock::time_point deadline) {
  pg_conn* connection = lease.connection().get();
  if (PQsendQuery(connection, sql) != 1)
    return outcome::failure(lease.pool().errorText(connection));
  resultHandle result;
  if (!commandResult(connection, deadline, &result)) return failedWith(kNoAnswer);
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

// postgresqlStatement

outcome postgresqlStatement::run(std::initializer_list<parameter> values, resultHandle* result) {
  if (engine_ == nullptr) return failedWith(kStatementClosed);
  if (outcome counted = argumentCount(placeholders_, values.size()); !counted.ok()) return counted;
  const auto work = [&](serverLease& lease, serverClock::time_point deadline) {
    return runPrepared(lease, sql_, values, result, deadline);
  };
  if (!isSelect(sql_)) return onConnection(engine_->primary(), false, budgetFromNow(), work);
  return engine_->read(engine_->poolFor(sql_, primaryOnly_), work);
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
    deadline_ = other.deadline_;
    id_ = std::exchange(other.id_, {});
    serverStart_ = std::exchange(other.serverStart_, {});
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
  if (outcome prepared =
          lease_.connection().preparedName(numbered.text, lease_.pool(), deadline_, &name);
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
  const outcome sent = send(nullptr, &answer);
  // Decided by the server's answer to COMMIT: acknowledged is committed, whatever becomes of
  // the connection after it. A COMMIT of a transaction that failed on the way answers ROLLBACK,
  // and one after a failed statement comes back aborted. Without any answer (the connection
  // ended, the budget ran out) the server is asked below; what it cannot tell in time is
  // answered as a failure, although the transaction may have committed.
  const bool acknowledged = answer && PQresultStatus(answer.get()) == PGRES_COMMAND_OK &&
                            std::string_view(PQcmdStatus(answer.get())) == "COMMIT";
  outcome committed = outcome::success();
  if (!acknowledged)
    committed = sent.ok() ? outcome::failure("sql: the transaction was rolled back") : sent;
  pg_conn* connection = lease_.connection().get();
  const bool unanswered =
      !acknowledged && !id_.empty() &&
      (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) == PQTRANS_ACTIVE);
  serverPool& pool = lease_.pool();
  const std::string id = id_;
  const std::string serverStart = serverStart_;
  rollback();  // a failed statement leaves the transaction open on the server
  // Lost with the connection: the server itself can still tell, once it is back in time.
  if (unanswered) return transactionFate(pool, id, serverStart, deadline_, committed);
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
    return held.preparedName(statement.sql, pool, deadline_, &name).ok() &&
           values.fill(statement.values).ok() &&
           PQsendQueryPrepared(connection, name.c_str(), values.count(), values.data(), nullptr,
                               nullptr, 0) == 1;
  };
  if (PQenterPipelineMode(connection) != 1) return failed(nullptr);
  std::size_t commands = 0;
  // The transaction's id goes out to the client before any statement runs (the flush request),
  // so that a COMMIT whose answer is lost can be asked after.
  const std::size_t idCommand = begun_ ? std::string::npos : 1;
  bool sent = begun_ || (plain("BEGIN") && ++commands > 0 && plain(kTransactionId) &&
                         ++commands > 0 && PQsendFlushRequest(connection) == 1);
  for (std::size_t i = 0; sent && i < pending_.size(); ++i)
    sent = prepared(pending_[i], texts[i]) && ++commands > 0;
  sent = sent && (last != nullptr ? prepared(*last, texts.back()) : plain("COMMIT"));
  sent = sent && ++commands > 0 && PQpipelineSync(connection) == 1;
  pending_.clear();
  begun_ = true;
  outcome answered = sent ? readAnswers(commands, idCommand, lastResult) : failed(nullptr);
  (void)PQexitPipelineMode(connection);  // fails only on a broken connection, closed later
  return answered;
}

outcome postgresqlTransaction::readAnswers(std::size_t commands, std::size_t idCommand,
                                           resultHandle* lastResult) {
  serverPool& pool = lease_.pool();
  pg_conn* connection = lease_.connection().get();
  outcome answered = outcome::success();
  // Each command's answer is followed by a null, and the sync's answer ends the pipeline. The
  // commands after a failure come back as aborted. The last command gets its own first answer,
  // never the failure of a connection that broke after it.
  bool lastAnswered = false;
  for (std::size_t command = 0;;) {
    if (!awaitResult(connection, deadline_)) {
      if (answered.ok()) answered = failedWith(kNoAnswer);
      break;
    }
    resultHandle result(PQgetResult(connection));
    if (!result) {
      if (++command > commands || PQstatus(connection) != CONNECTION_OK) {
        if (answered.ok()) answered = outcome::failure(pool.resultText(connection, nullptr));
        break;
      }
      continue;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) break;
    if (answered.ok() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      answered = outcome::failure(pool.resultText(connection, result.get()));
    if (command == idCommand && status == PGRES_TUPLES_OK && PQntuples(result.get()) == 1) {
      id_ = PQgetvalue(result.get(), 0, 0);
      serverStart_ = PQgetvalue(result.get(), 0, 1);
    }
    if (command == commands - 1 && !lastAnswered) {
      lastAnswered = true;
      *lastResult = std::move(result);
    }
  }
  return answered;
}

void postgresqlTransaction::rollback() noexcept {
  pending_.clear();
  begun_ = false;
  id_.clear();
  serverStart_.clear();
  if (!lease_) return;
  if (PQstatus(lease_.connection().get()) == CONNECTION_OK &&
      PQtransactionStatus(lease_.connection().get()) != PQTRANS_IDLE)
    (void)executePlain(lease_, "ROLLBACK", deadline_);
  lease_.release();  // still inside a transaction, or broken: the pool closes it
}

// postgresqlEngine

postgresqlEngine::postgresqlEngine(const postgresqlSettings& settings)
    : primary_(settings.url, settings.poolSize) {
  if (!settings.readUrl.empty()) {
    replica_ = std::make_unique<serverPool>(settings.readUrl, settings.poolSize);
    health_ = std::make_unique<replicaHealth>(settings.readMaxLagMs);
  }
}

serverPool& postgresqlEngine::poolFor(std::string_view sql, bool primaryOnly) {
  if (!replica_ || primaryOnly || !isSelect(sql)) return primary_;
  return health_->usable([this] { return replicaLag(); }) ? *replica_ : primary_;
}

std::optional<std::int64_t> postgresqlEngine::replicaLag() {
  const std::string sql = kReplicaLag;
  resultHandle result;
  if (!onConnection(*replica_, true, serverClock::now() + kReplicaCheckBudget,
                    [&](serverLease& lease, serverClock::time_point deadline) {
                      return runPrepared(lease, sql, {}, &result, deadline);
                    })
           .ok() ||
      resultRows(result.get()) != 1)
    return std::nullopt;
  const std::string_view text = PQgetvalue(result.get(), 0, 0);
  std::int64_t lag = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), lag).ec != std::errc())
    return std::nullopt;
  return lag;
}

template <class Work>
outcome postgresqlEngine::read(serverPool& pool, Work work) {
  bool lost = false;
  outcome done = onConnection(pool, true, budgetFromNow(), work, &lost);
  if (done.ok() || &pool == &primary_ || !lost) return done;
  health_->failed();
  return onConnection(primary_, true, budgetFromNow(), work);
}

outcome postgresqlEngine::prepare(std::string_view sql, postgresqlStatement* statement,
                                  bool primaryOnly) {
  statement->close();
  numberedStatement numbered = numberPlaceholders(sql);
  const auto work = [&](serverLease& lease, serverClock::time_point deadline) {
    std::string name;
    return lease.connection().preparedName(numbered.text, lease.pool(), deadline, &name);
  };
  if (outcome prepared = read(poolFor(sql, primaryOnly), work); !prepared.ok()) return prepared;
  statement->engine_ = this;
  statement->primaryOnly_ = primaryOnly;
  statement->sql_ = std::move(numbered.text);
  statement->placeholders_ = numbered.placeholders;
  return outcome::success();
}

outcome postgresqlEngine::query(std::string_view sql, postgresqlCursor* rows) {
  rows->close();
  const numberedStatement numbered = numberPlaceholders(sql);
  resultHandle result;
  if (outcome ran = read(poolFor(sql),
                         [&](serverLease& lease, serverClock::time_point deadline) {
                           return runPrepared(lease, numbered.text, {}, &result, deadline);
                         });
      !ran.ok())
    return ran;
  rows->result_ = std::move(result);
  return outcome::success();
}

outcome postgresqlEngine::begin(postgresqlTransaction* work) {
  work->rollback();
  work->deadline_ = budgetFromNow();                     // for the whole transaction
  return primary_.take(&work->lease_, work->deadline_);  // BEGIN goes with the commit
}

outcome postgresqlEngine::prepare(std::string_view sql,
                                  std::unique_ptr<engineStatement>* statement) {
  auto made = std::make_unique<postgresqlStatement>();
  if (outcome prepared = prepare(sql, made.get()); !prepared.ok()) return prepared;
  *statement = std::move(made);
  return outcome::success();
}

outcome postgresqlEngine::preparePrimary(std::string_view sql,
                                         std::unique_ptr<engineStatement>* statement) {
  auto made = std::make_unique<postgresqlStatement>();
  if (outcome prepared = prepare(sql, made.get(), true); !prepared.ok()) return prepared;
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

startUpCheck postgresqlEngine::checkAtStartUp() {
  startUpCheck found = probeServer(primary_.url(), "TALLY_DATABASE_URL");
  if (found.found == startUpCheck::verdict::refused || !replica_) return found;
  startUpCheck replica = probeServer(replica_->url(), "TALLY_DATABASE_READ_URL");
  return replica.found == startUpCheck::verdict::ready ? found : replica;
}

outcome postgresqlEngine::write(const transactionWork& work) {
  postgresqlTransaction held;
  if (outcome begun = begin(&held); !begun.ok()) return begun;
  transaction lent(held);
  if (outcome done = work(lent); !done.ok()) return done;
  return held.commit();
}

}  // namespace tally::store
