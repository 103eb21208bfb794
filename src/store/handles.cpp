/*
 * Holds the out-of-line code with which the owning handles give their resources back to SQLite or
 * the system.
 */
#include "store/handles.h"

#include <sqlite3.h>
#include <unistd.h>

namespace tally::store {

void connectionCloser::operator()(sqlite3* connection) const noexcept {
  sqlite3_close_v2(connection);
}

void statementFinalizer::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

void fileDescriptor::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Resetting to the descriptor already held must leave it open, since fd_ still names it.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace tally::store
