/*
 * Turns SQLite result codes into outcomes and carries a statement from preparation through binding
 * and stepping to its return to the connection's keep. A statement taken by prepareOrReuse belongs
 * to the caller, who binds, steps, resets and then keeps it; runKept does the whole round for text
 * without parameters. Failure text is read from the connection right after the failing call, since
 * a later call on it can replace the message.
 */
#include "store/sqliteCalls.h"

#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/systemError.h"
#include "store/sqlitePool.h"

namespace tally::store {
namespace {

// SQLITE_TRANSIENT spelled without its C cast: SQLite copies the bound text.
const sqlite3_destructor_type kCopyText =
    reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

using clock = std::chrono::steady_clock;

outcome prepareOn(sqlite3* connection, std::string_view sql, statementHandle* into) {
  // The length is passed to SQLite as an int, and a negative one would make it read up to a
  // terminating zero, which a string_view need not have.
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return outcome::failure("sql: statement text too long");
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  statementHandle prepared(raw);
  if (code != SQLITE_OK) return outcome::failure(errorText(connection, code));
  // Empty text or a lone comment prepares with SQLITE_OK but yields a null statement.
  if (!prepared) return outcome::failure("sql: no statement in the text");
  *into = std::move(prepared);
  return outcome::success();
}

}  // namespace

clock::time_point writeDeadline() {
  return clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
}

void limitBusyWait(sqlite3* connection, clock::time_point deadline) {
  // Rounded up so that a remainder of 0.4 ms still waits 1 ms; rounding down would give 0, which
  // turns waiting off. A deadline already past does give 0, and a locked file is then reported at
  // once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  sqlite3_busy_timeout(connection, left > 0 ? static_cast<int>(left) : 0);
}

void restoreBusyWait(sqlite3* connection) { sqlite3_busy_timeout(connection, kBusyTimeoutMs); }

std::string errorText(sqlite3* connection, int code) {
  std::string text = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ, 266, gives 10,
  // SQLITE_IOERR.
  const int primary = code & 0xFF;
  if (connection != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    if (const int number = sqlite3_system_errno(connection); number != 0)
      text.append(": ").append(base::systemReason(number));
  }
  return text;
}

outcome prepareOrReuse(pooledConnection& connection, std::string_view sql, statementHandle* into) {
  if (statementHandle kept = connection.reuse(sql)) {
    *into = std::move(kept);
    return outcome::success();
  }
  return prepareOn(connection.handle.get(), sql, into);
}

outcome bindAll(sqlite3* connection, sqlite3_stmt* statement,
                std::initializer_list<parameter> values) {
  // A reset leaves old bindings in place, so a reused statement still carries its last values
  // until the full set overwrites them.
  if (outcome counted = argumentCount(
          static_cast<std::size_t>(sqlite3_bind_parameter_count(statement)), values.size());
      !counted.ok())
    return counted;
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const parameter& value : values) {
    int code = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      code = sqlite3_bind_int64(statement, index, *number);
    } else {
      const std::string& text = std::get<std::string>(value);
      code =
          sqlite3_bind_text64(statement, index, text.data(), text.size(), kCopyText, SQLITE_UTF8);
    }
    if (code != SQLITE_OK) return outcome::failure(errorText(connection, code));
    ++index;
  }
  return outcome::success();
}

outcome runToEnd(sqlite3* connection, sqlite3_stmt* statement) {
  int code = SQLITE_ROW;
  while (code == SQLITE_ROW) code = sqlite3_step(statement);
  if (code != SQLITE_DONE) return outcome::failure(errorText(connection, code));
  return outcome::success();
}

outcome stepToFirstRow(sqlite3* connection, sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) return outcome::success();
  if (code == SQLITE_DONE) return failedWith(kNoRows);
  return outcome::failure(errorText(connection, code));
}

outcome runKept(pooledConnection& connection, std::string_view sql) {
  statementHandle statement;
  if (outcome prepared = prepareOrReuse(connection, sql, &statement); !prepared.ok())
    return prepared;
  outcome ran = runToEnd(connection.handle.get(), statement.get());
  // The reset repeats the step's error, which `ran` already holds, so its result is ignored.
  sqlite3_reset(statement.get());
  connection.keep(std::move(statement));
  return ran;
}

outcome runPlain(sqlite3* connection, const char* sql) {
  const int code = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return outcome::failure(errorText(connection, code));
  return outcome::success();
}

bool rolledBack(sqlite3* connection) noexcept {
  // Autocommit is on outside a transaction; SQLite may have rolled back by itself after an error,
  // and another ROLLBACK would then fail.
  if (sqlite3_get_autocommit(connection) != 0) return true;
  sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(connection) != 0;
}

}  // namespace tally::store
