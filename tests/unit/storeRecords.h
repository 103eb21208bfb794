#pragma once
// One-column records for the store's tests, each starting from a value no column gives.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/record.h"

namespace tally::store {

struct oneInteger {
  std::int64_t v = -7;
  static constexpr auto fields() { return std::tuple{base::field{"v", &oneInteger::v}}; }
};
struct oneText {
  std::string v = "untouched";
  static constexpr auto fields() { return std::tuple{base::field{"v", &oneText::v}}; }
};

}  // namespace tally::store
