#include "handlers/login.h"

#include "handlers/passwords.h"
#include "handlers/signIn.h"
#include "shell/exchange.h"
#include "shell/failure.h"
#include "shell/metrics.h"
#include "shell/request.h"
#include "store/database.h"

namespace tally::handlers {

void login(shell::requestContext& request) {
  loginInput input;
  if (!shell::decodeBody(request, &input)) return shell::answerJson(request, 400, input);
  // A flood of logins waits here instead of running every hash at once; past the wait, the
  // answer says the service is busy rather than that the sign-in failed.
  passwordGate::turn checking = passwordChecks().enter();
  if (!checking) {
    request.setHeader("Retry-After", "1");
    return request.answerStatus(503);
  }
  store::preparedStatement lookup;
  if (base::outcome prepared =
          store::db.preparePrimary("SELECT * FROM users WHERE name=?", &lookup);
      !prepared.ok())
    shell::failAbruptly(prepared.text());  // e.g. no table: recovery answers 500
  userData account;
  if (base::outcome found = lookup.queryRow({input.name}, &account); !found.ok()) {
    (void)passwordMatches(kNoAccountHash, input.password);
    checking.release();
    shell::countSignInRefusal(shell::signInRefusal::unknownUser);
    // The client gets this 404 before the failure report is written, so that the report's
    // cost does not tell an unknown name; recovery's later 500 is refused.
    shell::answerJson(request, 404, input);
    request.sendNow();
    shell::failAbruptly(found.text());
  }
  const bool matches = passwordMatches(account.password, input.password);
  checking.release();
  if (!matches) {
    shell::countSignInRefusal(shell::signInRefusal::wrongPassword);
    return shell::answerJson(request, 404, input);
  }
  if (!issueSessionCookie(request, account)) shell::failAbruptly("session cookie: cannot seal");
  shell::answerJson(request, 200, account);
}

void logout(shell::requestContext& request) {
  if (!fromOwnOrigin(request)) return refuse(request, 403);
  expireSessionCookie(request);
  request.answerStatus(204);
}

}  // namespace tally::handlers
