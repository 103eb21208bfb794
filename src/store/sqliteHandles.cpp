/*
 * Both calls return a status, which is dropped because a deleter cannot pass it on.
 */
#include "store/sqliteHandles.h"

#include <sqlite3.h>

namespace tally::store {

void connectionCloser::operator()(sqlite3* connection) const noexcept {
  sqlite3_close_v2(connection);
}

void statementFinalizer::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

}  // namespace tally::store
