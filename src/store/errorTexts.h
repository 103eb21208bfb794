#pragma once
// The texts both engines answer with where neither engine's own message applies.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace tally::store {

inline constexpr std::string_view kNoRows = "sql: no rows in result set";
inline constexpr std::string_view kNoCurrentRow = "sql: no current row";
inline constexpr std::string_view kStatementClosed = "sql: statement is closed";
inline constexpr std::string_view kSnapshotClosed = "sql: the snapshot is closed";
inline constexpr std::string_view kNoSuchLookup = "sql: no such lookup";
inline constexpr std::string_view kTransactionDone =
    "sql: transaction has already been committed or rolled back";

inline base::outcome failedWith(std::string_view text) {
  return base::outcome::failure(std::string(text));
}

// Fails, naming both counts, unless a statement's `expected` parameters get `given` values.
inline base::outcome argumentCount(std::size_t expected, std::size_t given) {
  if (expected == given) return base::outcome::success();
  return base::outcome::failure("sql: expected " + std::to_string(expected) + " arguments, got " +
                                std::to_string(given));
}

}  // namespace tally::store
