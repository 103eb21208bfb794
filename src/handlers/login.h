#pragma once
// Signing in: checks a name and a password and answers with the account; signing out.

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
// Ends the browser's session with sign-in on (routed only then): the cookie expires. The cookie
// itself stays valid until its expiry wherever a copy of it is kept.
void logout(shell::requestContext& request);

}  // namespace tally::handlers
