#pragma once
// The start-up settings that choose PostgreSQL over the SQLite file (database::usePostgresql).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/outcome.h"

namespace tally::store {

using base::outcome;

inline constexpr std::size_t kDefaultServerConnections = 16;
inline constexpr std::int64_t kDefaultReadMaxLagMs = 1000;
inline constexpr std::int64_t kLongestReadMaxLagMs = 24 * 60 * 60 * 1000;

struct postgresqlSettings {
  std::string url;                                   // a libpq connection URI or key=value string
  std::string readUrl;                               // read-only statements go here when not empty
  std::size_t poolSize = kDefaultServerConnections;  // per URL
  // Reads go to the replica only while its replay lag is at most this many milliseconds.
  std::int64_t readMaxLagMs = kDefaultReadMaxLagMs;
};

// Reads TALLY_DATABASE_URL, TALLY_DATABASE_READ_URL, TALLY_DATABASE_READ_MAX_LAG and
// TALLY_DATABASE_POOL. Unset URL: no settings (the SQLite file). A malformed value fails with a
// text that never quotes a URL, since URLs may carry a password.
outcome postgresqlSettingsFromEnvironment(std::optional<postgresqlSettings>* settings);

}  // namespace tally::store
