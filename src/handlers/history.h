/*
 * Shapes the history answer: one flat entry per completion, wrapped in an object under a single
 * key. Names stand in place of the ids that the stored rows hold.
 */
#pragma once
// The history report: every completion with its user and activity named.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace tally::shell {
class requestContext;
}

namespace tally::handlers {

// getHistory fills this by position, and the first three members are all strings, so reordering
// them would compile and silently swap values.
struct historyData {
  std::string user;
  std::string task;
  std::string time;
  std::int64_t pointsGained = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"user", &historyData::user},
                      base::field{"task", &historyData::task},
                      base::field{"time", &historyData::time},
                      base::field{"pointsGained", &historyData::pointsGained}};
  }
};

struct historyArray {
  std::vector<historyData> history;
  static constexpr auto fields() {
    return std::tuple{base::field{"history", &historyArray::history}};
  }
};

void getHistory(shell::requestContext& request);

}  // namespace tally::handlers
