#pragma once
// Records for the store's tests: one-column ones, each starting from a value no column gives,
// and a row of the deployment's users table.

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

struct userRow {
  std::int64_t uid = 0;
  std::string name;
  std::string password;
  std::string role;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"uid", &userRow::uid}, base::field{"name", &userRow::name},
                      base::field{"password", &userRow::password},
                      base::field{"role", &userRow::role}, base::field{"points", &userRow::points}};
  }
};

}  // namespace tally::store
