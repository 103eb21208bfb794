#pragma once
// The leaderboard: name and points of every account whose role is user.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace tally::shell {
class requestContext;
}

namespace tally::handlers {

struct userPointsData {
  std::string name;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"name", &userPointsData::name},
                      base::field{"points", &userPointsData::points}};
  }
};

struct userPointsArray {
  std::vector<userPointsData> userPoints;
  static constexpr auto fields() {
    return std::tuple{base::field{"userPoints", &userPointsArray::userPoints}};
  }
};

void getUserPoints(shell::requestContext& request);

}  // namespace tally::handlers
