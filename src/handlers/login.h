/*
 * Holds the submitted credentials and the account row they are checked against. Both records go
 * through answerJson, so both mark their password as blank in answers.
 */
#pragma once
// Signing in: checks a name and a password and answers with the account.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/record.h"

namespace tally::shell {
class requestContext;
}

namespace tally::handlers {

struct loginInput {
  std::string name;
  std::string password;
  static constexpr auto fields() {
    return std::tuple{
        base::field{"name", &loginInput::name},
        base::field{"password", &loginInput::password, base::fieldUse::blankInAnswers}};
  }
};

// Read from SELECT * rows of users, by login and by the history report. The stored password has to
// stay in the field table for login to read it from the row.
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

void login(shell::requestContext& request);

}  // namespace tally::handlers
