#pragma once
// The SQLite calls that the engine's pool, statements and transactions share: preparing,
// binding, stepping, and the busy wait that a write's deadline bounds. Each answers SQLite's
// own message on failure.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "store/errorTexts.h"
#include "store/parameter.h"
#include "store/sqliteHandles.h"

namespace tally::store {

using base::outcome;
struct pooledConnection;

inline constexpr int kBusyTimeoutMs = 5000;

// SQLite's own texts, for what the engine refuses before SQLite sees it.
inline constexpr std::string_view kLocked = "database is locked";
inline constexpr std::string_view kIntegerOverflow = "integer overflow";

// A write waits for its turn and for the file's lock within one busy timeout.
std::chrono::steady_clock::time_point writeDeadline();
// The file's lock is waited for only as long as the write's budget has left.
void limitBusyWait(sqlite3* connection, std::chrono::steady_clock::time_point deadline);
void restoreBusyWait(sqlite3* connection);

// SQLite's message, with the operating system's reason for files that cannot be opened and
// for input/output failures.
std::string errorText(sqlite3* connection, int code);

// A statement kept on the connection for this text, or a newly prepared one.
outcome prepareOrReuse(pooledConnection& connection, std::string_view sql, statementHandle* into);
// Fails, naming both counts, unless `values` fill the statement's parameters exactly.
outcome bindAll(sqlite3* connection, sqlite3_stmt* statement,
                std::initializer_list<parameter> values);
outcome runToEnd(sqlite3* connection, sqlite3_stmt* statement);
// Steps to the first row: ok when one is ready, else the step's error or kNoRows.
outcome stepToFirstRow(sqlite3* connection, sqlite3_stmt* statement);
// Runs a statement without parameters or rows, keeping it prepared on the connection.
outcome runKept(pooledConnection& connection, std::string_view sql);
outcome runPlain(sqlite3* connection, const char* sql);
// Rolls back what the connection still has open; false when it is still inside a
// transaction afterwards, and would carry it to its next user.
bool rolledBack(sqlite3* connection) noexcept;

}  // namespace tally::store
