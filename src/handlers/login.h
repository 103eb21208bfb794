#pragma once
// Signing in: checks a name and a password and answers with the account.

#include <string>
#include <tuple>

#include "base/record.h"
#include "handlers/account.h"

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

void login(shell::requestContext& request);

}  // namespace tally::handlers
