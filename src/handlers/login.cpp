#include "handlers/login.h"

#include "handlers/passwords.h"
#include "handlers/signIn.h"
#include "shell/exchange.h"
#include "shell/failure.h"
#include "shell/metrics.h"
#include "store/database.h"

namespace tally::handlers {

void login(shell::requestContext& request) {
  loginInput input;
  if (!shell::decodeBody(request, &input)) return shell::answerJson(request, 400, input);
  store::preparedStatement lookup;
  if (base::outcome prepared =
          store::db.preparePrimary("SELECT * FROM users WHERE name=?", &lookup);
      !prepared.ok())
    shell::failAbruptly(prepared.text());  // e.g. no table: recovery answers 500
  userData account;
  if (base::outcome found = lookup.queryRow({input.name}, &account); !found.ok()) {
    (void)passwordMatches(kNoAccountHash, input.password);
    shell::countSignInRefusal(shell::signInRefusal::unknownUser);
    // The client gets this 404; recovery's later 500 is refused because a status is committed.
    shell::answerJson(request, 404, input);
    shell::failAbruptly(found.text());
  }
  if (!passwordMatches(account.password, input.password)) {
    shell::countSignInRefusal(shell::signInRefusal::wrongPassword);
    return shell::answerJson(request, 404, input);
  }
  if (!issueSessionCookie(request, account)) shell::failAbruptly("session cookie: cannot seal");
  shell::answerJson(request, 200, account);
}

}  // namespace tally::handlers
