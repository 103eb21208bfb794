#include "handlers/completion.h"

#include <cstdint>
#include <tuple>

#include "shell/json.h"
#include "store/database.h"

namespace tally::handlers {
namespace {

struct matchingAccounts {
  std::int64_t count = 0;
  static constexpr auto fields() {
    return std::tuple{store::field{"count", &matchingAccounts::count}};
  }
};

// SQLite turns an integer sum that leaves the 64-bit range into a floating-point number, which
// no later read of the account accepts; such a credit is refused instead.
bool creditFits(store::transaction& work, const newHistoryData& completion) {
  matchingAccounts overflowing;
  return work
             .queryRow("SELECT count(*) FROM users WHERE uid=? AND typeof(points)='integer' "
                       "AND typeof(points + ?)='real'",
                       {completion.uid, completion.pointsGained}, &overflowing)
             .ok() &&
         overflowing.count == 0;
}

}  // namespace

void completeTask(shell::requestContext& request) {
  newHistoryData completion;
  if (!shell::decodeBody(request, &completion))
    return shell::answerJson(request, 400, completion);
  // One transaction: a 304 leaves neither the history row nor the points behind, so a client
  // that retries after a 304 cannot record the completion twice.
  store::transaction work;
  if (!store::db.begin(&work).ok() ||
      !work.execute("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                    {completion.uid, completion.tid, completion.time, completion.pointsGained})
           .ok() ||
      !creditFits(work, completion) ||
      !work.execute("UPDATE users SET points = points + ? WHERE uid=?",
                    {completion.pointsGained, completion.uid})
           .ok() ||
      !work.commit().ok())
    return shell::answerJson(request, 304, completion);
  shell::answerJson(request, 200, completion);
}

}  // namespace tally::handlers
