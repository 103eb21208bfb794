#pragma once
// Signing in: checks a name and a password and answers with the account.

#include <cstdint>
#include <string>
#include <tuple>

#include "store/record.h"

namespace tally::shell {
class requestContext;
}

namespace tally::handlers {

struct loginInput {
  std::string name;
  std::string password;
  static constexpr auto fields() {
    return std::tuple{
        store::field{"name", &loginInput::name},
        store::field{"password", &loginInput::password, store::fieldUse::blankInAnswers}};
  }
};

struct userData {
  std::int64_t uid = 0;
  std::string name;
  std::string password;
  std::string role;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{store::field{"uid", &userData::uid}, store::field{"name", &userData::name},
                      store::field{"password", &userData::password,
                                   store::fieldUse::blankInAnswers},
                      store::field{"role", &userData::role},
                      store::field{"points", &userData::points}};
  }
};

void login(shell::requestContext& request);

}  // namespace tally::handlers
