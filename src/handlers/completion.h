#pragma once
// Recording that a user completed an activity.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/outcome.h"
#include "base/record.h"

namespace tally::shell {
class requestContext;
}

namespace tally::handlers {

struct newHistoryData {
  // When sign-in is required, this must equal the uid in the caller's session.
  std::int64_t uid = 0;
  std::int64_t tid = 0;
  std::string time;
  // Added to the user's points in the same transaction.
  std::int64_t pointsGained = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"uid", &newHistoryData::uid},
                      base::field{"tid", &newHistoryData::tid},
                      base::field{"time", &newHistoryData::time},
                      base::field{"pointsGained", &newHistoryData::pointsGained}};
  }
};

// Reads TALLY_IDEMPOTENCY: "on" records a completion that carries an Idempotency-Key header
// with its key and answer, and answers a second one with the same key from there; unset or
// "off" ignores the header.
base::outcome loadIdempotencySetting();
// With keys on: fails unless the database has the table completionKeys. Start-up only, once
// the database is chosen.
base::outcome checkIdempotencyTable();
void setIdempotency(bool on);  // for tests

void completeTask(shell::requestContext& request);

}  // namespace tally::handlers
