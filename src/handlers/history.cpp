#include "handlers/history.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "handlers/account.h"
#include "handlers/catalogue.h"
#include "handlers/completion.h"
#include "handlers/listing.h"
#include "shell/exchange.h"
#include "shell/failure.h"
#include "store/database.h"

namespace tally::handlers {
namespace {

constexpr std::string_view kListing = "SELECT * FROM history";
constexpr std::string_view kUser = "SELECT * FROM users WHERE uid=?";
constexpr std::string_view kActivity = "SELECT * FROM activities WHERE taskId=?";

// One distinct id's lookup, read at the first row that needs it and kept for the others.
template <class Record>
struct memo {
  std::size_t lookup = 0;
  bool read = false;
  Record row;
};

template <class Record>
const Record& lookedUp(store::snapshot& reading, memo<Record>& kept) {
  if (!kept.read) {
    if (base::outcome found = reading.read(kept.lookup, &kept.row); !found.ok())
      shell::failAbruptly(found.text());
    kept.read = true;
  }
  return kept.row;
}

}  // namespace

// The report is what reading the whole history and then, row by row, looking up its user and
// then its activity, each its own statement, would give: each lookup the first row its
// statement finds, stopping at the first failure. This builds exactly that, with one lookup
// per distinct id, all in one snapshot:
// - every read sees the one state the listing read, so a lookup's statement run again with
//   the same id finds the same first row or fails the same way: reading it once and keeping
//   it for the id's later rows changes only the work;
// - lookups are read in the rows' order, user before activity, and the first failure ends the
//   report, so the failure reported is the first in that order, with the statement's own text;
// - the statement texts, the rows' conversions and the 404 for an unreadable history row
//   (before any lookup) are a lone lookup's and listing's.
// On PostgreSQL the lookups go out pipelined, in the order of the rows that first need them;
// one the server refuses ends the transaction for those after it, which are never read before
// it, so the first failure read is still that lookup's own.
void getHistory(shell::requestContext& request) {
  store::snapshot reading;
  if (base::outcome begun = store::db.read(&reading); !begun.ok())
    shell::failAbruptly(begun.text());
  std::vector<newHistoryData> completions;
  {
    store::cursor listed;  // on the snapshot's connection: closed before the snapshot
    if (base::outcome opened = reading.query(kListing, &listed); !opened.ok())
      shell::failAbruptly(opened.text());
    if (!readRows(listed, &completions)) return shell::answerJson(request, 404, completions);
  }
  std::unordered_map<std::int64_t, memo<userData>> accounts;
  std::unordered_map<std::int64_t, memo<task>> activities;
  for (const newHistoryData& completion : completions) {
    if (auto [kept, added] = accounts.try_emplace(completion.uid); added)
      kept->second.lookup = reading.queue(kUser, completion.uid);
    if (auto [kept, added] = activities.try_emplace(completion.tid); added)
      kept->second.lookup = reading.queue(kActivity, completion.tid);
  }
  historyArray report;
  report.history.reserve(completions.size());
  for (newHistoryData& completion : completions) {
    const userData& account = lookedUp(reading, accounts.find(completion.uid)->second);
    const task& activity = lookedUp(reading, activities.find(completion.tid)->second);
    // The catalogue's current points are reported, not the ones stored with the completion.
    report.history.push_back(
        {account.name, activity.name, std::move(completion.time), activity.points});
  }
  reading.close();  // the connection goes back before the answer is encoded and sent
  shell::answerJson(request, 200, report);
}

}  // namespace tally::handlers
