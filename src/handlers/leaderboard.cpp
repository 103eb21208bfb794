/*
 * Answers with the ranked accounts wrapped in one object, or with 404 and the rows read so far
 * when a row is unreadable.
 */
#include "handlers/leaderboard.h"

#include <utility>

#include "handlers/listing.h"
#include "shell/exchange.h"

namespace tally::handlers {

void getUserPoints(shell::requestContext& request) {
  std::vector<userPointsData> ranked;  // in database order: the front end sorts
  if (!readListing("SELECT name, points FROM users WHERE role='user'", &ranked))
    return shell::answerJson(request, 404, ranked);
  shell::answerJson(request, 200, userPointsArray{std::move(ranked)});
}

}  // namespace tally::handlers
