#pragma once
// The account record: a row of users as the login answers it and the sign-in cookie carries it.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/record.h"

namespace tally::handlers {

struct userData {
  std::int64_t uid = 0;
  std::string name;
  std::string password;
  std::string role;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"uid", &userData::uid}, base::field{"name", &userData::name},
                      base::field{"password", &userData::password, base::fieldUse::blankInAnswers},
                      base::field{"role", &userData::role},
                      base::field{"points", &userData::points}};
  }
};

}  // namespace tally::handlers
