#include "handlers/completion.h"

#include <optional>

#include "handlers/signIn.h"
#include "shell/json.h"
#include "shell/request.h"
#include "store/database.h"

namespace tally::handlers {

void completeTask(shell::requestContext& request) {
  std::optional<session> caller;
  if (signInRequired() && !(caller = requestSession(request))) return request.answerStatus(401);
  newHistoryData completion;
  if (!shell::decodeBody(request, &completion))
    return shell::answerJson(request, 400, completion);
  if (caller && caller->uid != completion.uid) return request.answerStatus(403);
  // One transaction: a 304 leaves neither the history row nor the points behind, so a client
  // that retries after a 304 cannot record the completion twice.
  store::transaction work;
  if (!store::db.begin(&work).ok() ||
      !work.execute("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                    {completion.uid, completion.tid, completion.time, completion.pointsGained})
           .ok() ||
      !work.execute("UPDATE users SET points = points + ? WHERE uid=?",
                    {completion.pointsGained, completion.uid})
           .ok() ||
      !work.commit().ok())
    return shell::answerJson(request, 304, completion);
  shell::answerJson(request, 200, completion);
}

}  // namespace tally::handlers
