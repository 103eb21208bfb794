/*
 * Describes the completion a client posts, which also serves as the row type when the history is
 * read back.
 */
#pragma once
// Recording that a user completed an activity.

#include <cstdint>
#include <string>
#include <tuple>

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

void completeTask(shell::requestContext& request);

}  // namespace tally::handlers
