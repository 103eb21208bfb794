#include "handlers/history.h"

#include "handlers/account.h"
#include "handlers/catalogue.h"
#include "handlers/completion.h"
#include "handlers/listing.h"
#include "shell/exchange.h"

namespace tally::handlers {

void getHistory(shell::requestContext& request) {
  // The whole history is read, and its cursor closed, before the first lookup.
  std::vector<newHistoryData> completions;
  if (!readListing("SELECT * FROM history", &completions))
    return shell::answerJson(request, 404, completions);
  historyArray report;
  for (const newHistoryData& completion : completions) {
    const auto account = lookUp<userData>("SELECT * FROM users WHERE uid=?", completion.uid);
    const auto activity = lookUp<task>("SELECT * FROM activities WHERE taskId=?", completion.tid);
    // The catalogue's current points are reported, not the ones stored with the completion.
    report.history.push_back({account.name, activity.name, completion.time, activity.points});
  }
  shell::answerJson(request, 200, report);
}

}  // namespace tally::handlers
