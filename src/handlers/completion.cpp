#include "handlers/completion.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/outcome.h"
#include "handlers/signIn.h"
#include "shell/exchange.h"
#include "shell/request.h"
#include "store/database.h"

namespace tally::handlers {
namespace {

struct storedId {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{base::field{"id", &storedId::id}}; }
};

// One transaction: a failure leaves neither the history row nor the points behind, so a client
// that retries after a 304 cannot record the completion twice. It may run on the thread of
// another completion (the store runs queued writes in one go), so it reads only its captures.
// A credit beyond the 64-bit range fails in the store, so the account keeps its integer.
// `known`: the account and the activity must exist, since a history row naming either when it
// does not fails the history report for every client.
base::outcome recordCompletion(const newHistoryData& completion, bool known) {
  return store::db.write([&completion, known](store::transaction& work) -> base::outcome {
    storedId found;
    if (known) {
      if (base::outcome account =
              work.queryRow("SELECT uid FROM users WHERE uid=?", {completion.uid}, &found);
          !account.ok())
        return account;
      if (base::outcome activity = work.queryRow("SELECT taskId FROM activities WHERE taskId=?",
                                                 {completion.tid}, &found);
          !activity.ok())
        return activity;
    }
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
  std::vector<session> callers;
  if (const int refused = refuseWrite(request, &callers)) return refuse(request, refused);
  newHistoryData completion;
  if (!shell::decodeBody(request, &completion)) return shell::answerJson(request, 400, completion);
  const bool signedIn = signInRequired();
  if (signedIn && std::none_of(callers.begin(), callers.end(),
                               [&](const session& caller) { return caller.uid == completion.uid; }))
    return refuse(request, 403);
  if (!recordCompletion(completion, signedIn).ok())
    return shell::answerJson(request, 304, completion);
  shell::answerJson(request, 200, completion);
}

}  // namespace tally::handlers
