#include "handlers/completion.h"

#include <optional>

#include "base/outcome.h"
#include "handlers/signIn.h"
#include "shell/exchange.h"
#include "shell/request.h"
#include "store/database.h"

namespace tally::handlers {
namespace {

// One transaction: a failure leaves neither the history row nor the points behind, so a client
// that retries after a 304 cannot record the completion twice. It may run on the thread of
// another completion (the store runs queued writes in one go), so it reads only `completion`.
// A credit beyond the 64-bit range fails in the store, so the account keeps its integer.
base::outcome recordCompletion(const newHistoryData& completion) {
  return store::db.write([&completion](store::transaction& work) -> base::outcome {
    if (base::outcome added = work.execute(
            "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
            {completion.uid, completion.tid, completion.time, completion.pointsGained});
        !added.ok())
      return added;
    return work.execute("UPDATE users SET points = points + ? WHERE uid=?",
                        {completion.pointsGained, completion.uid});
  });
}

}  // namespace

void completeTask(shell::requestContext& request) {
  // Without a valid cookie the body is never read; with one, it must name the caller's own uid.
  std::optional<session> caller;
  if (signInRequired() && !(caller = requestSession(request))) return refuse(request, 401);
  newHistoryData completion;
  if (!shell::decodeBody(request, &completion)) return shell::answerJson(request, 400, completion);
  if (caller && caller->uid != completion.uid) return refuse(request, 403);
  if (!recordCompletion(completion).ok()) return shell::answerJson(request, 304, completion);
  shell::answerJson(request, 200, completion);
}

}  // namespace tally::handlers
