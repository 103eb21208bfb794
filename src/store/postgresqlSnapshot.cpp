#include "store/postgresqlSnapshot.h"

#include <libpq-fe.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "store/errorTexts.h"
#include "store/placeholders.h"

namespace tally::store {
namespace {

constexpr const char* kReadOnlySnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Lookups sent before their answers are read. The server stops reading once the answers it
// has not sent fill the socket's buffers, and a client still sending then waits for ever;
// this many lookups (some 15 KB sent, some 50 KB back) stay well inside them.
constexpr std::size_t kLookupsPerTrip = 256;

bool sendPlain(pg_conn* connection, const char* sql) {
  return PQsendQueryParams(connection, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

}  // namespace

std::string serverConnection::knownName(const std::string& sql) const {
  for (const auto& [text, known] : prepared_) {
    if (text == sql) return known;
  }
  return std::string();
}

void postgresqlSnapshot::collect(std::size_t commands, std::vector<answer>* answers) {
  serverPool& pool = lease_.pool();
  pg_conn* connection = lease_.connection().get();
  answers->resize(commands);
  // Each command's answer is followed by a null, and the sync's answer ends the pipeline.
  std::size_t command = 0;
  for (;;) {
    if (!awaitResult(connection, deadline_)) {
      // Out of time: the connection, still in the middle of the pipeline, is closed later.
      for (answer& given : *answers) {
        if (given.failure.ok() && !given.rows) given.failure = failedWith(kNoAnswer);
      }
      timedOut_ = true;
      return;
    }
    resultHandle result(PQgetResult(connection));
    if (!result) {
      if (++command > commands || PQstatus(connection) != CONNECTION_OK) break;
      continue;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) return;
    if (command >= commands) continue;
    answer& given = (*answers)[command];
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      given.rows = std::move(result);
    } else if (status == PGRES_PIPELINE_ABORTED) {
      given.failure = outcome::failure("sql: not run after an earlier failure");
    } else {
      given.failure = outcome::failure(pool.resultText(connection, result.get()));
    }
  }
  // The connection broke: what has no answer fails with libpq's text.
  for (answer& given : *answers) {
    if (given.failure.ok() && !given.rows)
      given.failure = outcome::failure(pool.errorText(connection));
  }
}

outcome postgresqlSnapshot::listing(const std::string& sql, resultHandle* rows) {
  serverConnection& held = lease_.connection();
  pg_conn* connection = held.get();
  std::string name;  // prepared outside the transaction, as a lone query prepares it
  if (outcome prepared = held.preparedName(sql, lease_.pool(), deadline_, &name); !prepared.ok())
    return prepared;
  if (PQenterPipelineMode(connection) != 1)
    return outcome::failure(lease_.pool().errorText(connection));
  const bool sent =
      sendPlain(connection, kReadOnlySnapshot) &&
      PQsendQueryPrepared(connection, name.c_str(), 0, nullptr, nullptr, nullptr, 0) == 1 &&
      PQpipelineSync(connection) == 1;
  begun_ = true;
  std::vector<answer> answers;
  if (sent) collect(2, &answers);
  (void)PQexitPipelineMode(connection);  // fails only on a broken connection, closed later
  if (!sent) return outcome::failure(lease_.pool().errorText(connection));
  for (answer& given : answers) {
    if (!given.failure.ok()) return given.failure;
  }
  *rows = std::move(answers[1].rows);
  return outcome::success();
}

outcome postgresqlSnapshot::query(std::string_view sql, std::unique_ptr<engineCursor>* rows) {
  if (!lease_ || begun_) return failedWith(kSnapshotClosed);
  const numberedStatement numbered = numberPlaceholders(sql);
  resultHandle result;
  bool onPrimary = &lease_.pool() == &engine_.primary();
  for (int attempt = 0;; ++attempt) {
    outcome ran = listing(numbered.text, &result);
    if (ran.ok()) break;
    pg_conn* connection = lease_.connection().get();
    const bool dropped = PQstatus(connection) != CONNECTION_OK;
    const bool lost = dropped || PQtransactionStatus(connection) == PQTRANS_ACTIVE;
    serverPool* pool = &lease_.pool();
    if (!onPrimary && lost) {
      // The replica is lost: the primary reads it, with a budget of its own, as any read.
      engine_.replicaLost();
      pool = &engine_.primary();
      onPrimary = true;
      deadline_ = budgetFromNow();
    } else if (attempt > 0 || !lease_.connection().reused() || !dropped) {
      return ran;
    }
    // Otherwise a reused connection that the server had dropped: once more on a new one.
    lease_.release();
    begun_ = false;
    if (outcome taken = pool->take(&lease_, deadline_); !taken.ok()) return taken;
  }
  auto made = std::make_unique<postgresqlCursor>();
  made->result_ = std::move(result);
  *rows = std::move(made);
  return outcome::success();
}

std::size_t postgresqlSnapshot::queue(std::string_view sql, std::int64_t id) {
  queued_.push_back(queuedLookup{sql, id});
  return queued_.size() - 1;
}

outcome postgresqlSnapshot::read(std::size_t lookup, const rowReader& read) {
  if (outcome sent = sendLookups(); !sent.ok()) return sent;
  if (lookup >= answers_.size()) return failedWith(kNoSuchLookup);
  const answer& found = answers_[lookup];
  if (!found.failure.ok()) return found.failure;
  if (resultRows(found.rows.get()) == 0) return failedWith(kNoRows);
  postgresqlRow row(found.rows.get(), 0);
  return read(row);
}

// A statement this connection has not prepared is prepared in the pipeline right before its
// first use: a refusal then fails that use, where a lone lookup's preparation would fail.
struct postgresqlSnapshot::lookupForm {
  std::string_view sql;
  std::string numbered;
  std::string name;
  std::size_t prepareCommand = kNone;  // in the trip that prepares it
};

outcome postgresqlSnapshot::sendLookups() {
  if (sent_) return sendFailure_;
  sent_ = true;
  if (!lease_ || !begun_) return sendFailure_ = failedWith(kSnapshotClosed);
  std::vector<lookupForm> forms;
  answers_.resize(queued_.size());
  std::size_t first = 0;
  do {
    const std::size_t end = std::min(queued_.size(), first + kLookupsPerTrip);
    if (!sendTrip(first, end, &forms)) break;
    first = end;
    if (timedOut_) {  // nothing more goes to a connection that stopped answering
      for (std::size_t at = end; at < queued_.size(); ++at)
        answers_[at].failure = failedWith(kNoAnswer);
      break;
    }
  } while (first < queued_.size());
  close();  // the answers stay; the connection goes back
  return sendFailure_;
}

bool postgresqlSnapshot::sendTrip(std::size_t first, std::size_t end,
                                  std::vector<lookupForm>* forms) {
  serverConnection& held = lease_.connection();
  serverPool& pool = lease_.pool();
  pg_conn* connection = held.get();
  const bool last = end == queued_.size();
  std::vector<std::size_t> prepareOf(end - first, kNone);
  std::vector<std::size_t> runOf(end - first, kNone);
  std::vector<std::string> ids;
  ids.reserve(end - first);  // no reallocation: libpq may hold the texts until the sync
  if (PQenterPipelineMode(connection) != 1) {
    sendFailure_ = outcome::failure(pool.errorText(connection));
    return false;
  }
  std::size_t commands = 0;
  bool sent = true;
  for (std::size_t at = first; sent && at < end; ++at) {
    std::size_t which = 0;
    while (which < forms->size() && (*forms)[which].sql != queued_[at].sql) ++which;
    if (which == forms->size()) {
      lookupForm made{queued_[at].sql, numberPlaceholders(queued_[at].sql).text, {}, kNone};
      made.name = held.knownName(made.numbered);
      if (made.name.empty()) {
        made.name = held.freshName();
        sent = PQsendPrepare(connection, made.name.c_str(), made.numbered.c_str(), 0, nullptr) == 1;
        made.prepareCommand = prepareOf[at - first] = commands++;
      }
      forms->push_back(std::move(made));
    }
    const char* value = ids.emplace_back(std::to_string(queued_[at].id)).c_str();
    sent = sent && PQsendQueryPrepared(connection, (*forms)[which].name.c_str(), 1, &value, nullptr,
                                       nullptr, 0) == 1;
    runOf[at - first] = commands++;
  }
  sent = sent && (!last || sendPlain(connection, "COMMIT")) && PQpipelineSync(connection) == 1;
  std::vector<answer> answers;
  if (sent) collect(commands + (last ? 1 : 0), &answers);
  (void)PQexitPipelineMode(connection);  // fails only on a broken connection, closed later
  if (!sent) {
    sendFailure_ = outcome::failure(pool.errorText(connection));
    return false;
  }
  for (lookupForm& made : *forms) {
    if (made.prepareCommand != kNone && answers[made.prepareCommand].failure.ok())
      held.notePrepared(made.numbered, made.name);
    made.prepareCommand = kNone;
  }
  for (std::size_t at = first; at < end; ++at) {
    const std::size_t prepared = prepareOf[at - first];
    if (prepared != kNone && !answers[prepared].failure.ok()) {
      answers_[at].failure = answers[prepared].failure;
    } else {
      answers_[at] = std::move(answers[runOf[at - first]]);
    }
  }
  return true;
}

void postgresqlSnapshot::close() noexcept {
  queued_.clear();
  if (lease_) {
    pg_conn* connection = lease_.connection().get();
    // It only read: nothing to keep. A connection still busy (out of time) is closed instead.
    resultHandle ended;
    if (PQstatus(connection) == CONNECTION_OK &&
        PQtransactionStatus(connection) == PQTRANS_INTRANS &&
        PQsendQueryParams(connection, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1)
      (void)commandResult(connection, deadline_, &ended);
    lease_.release();  // still inside a transaction, or broken: the pool closes it
  }
  begun_ = false;
}

outcome postgresqlEngine::read(std::unique_ptr<engineSnapshot>* reading) {
  serverLease lent;
  serverClock::time_point deadline = budgetFromNow();
  serverPool& pool = poolFor("SELECT");
  if (outcome taken = pool.take(&lent, deadline); !taken.ok()) {
    if (&pool == &primary_) return taken;
    // No replica connection came: the primary reads instead, as any read.
    replicaLost();
    deadline = budgetFromNow();
    if (outcome again = primary_.take(&lent, deadline); !again.ok()) return again;
  }
  *reading = std::make_unique<postgresqlSnapshot>(*this, std::move(lent), deadline);
  return outcome::success();
}

}  // namespace tally::store
