/*
 * Lists the activities and adds new ones. addTask goes through its steps in a fixed order, first
 * the caller, then the body, then the insert, and the first that fails decides the status.
 */
#include "handlers/catalogue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "handlers/listing.h"
#include "handlers/signIn.h"
#include "shell/exchange.h"
#include "shell/request.h"
#include "store/database.h"

namespace tally::handlers {

void getTasks(shell::requestContext& request) {
  std::vector<task> listed;
  if (!readListing("SELECT * FROM activities", &listed))
    return shell::answerJson(request, 404, listed);
  shell::answerJson(request, 200, taskArray{std::move(listed)});
}

void addTask(shell::requestContext& request) {
  std::vector<session> callers;
  if (const int refused = refuseWrite(request, &callers)) return refuse(request, refused);
  // One session with a role other than "user" is enough to pass. For an empty list all_of is true,
  // so no sessions means 403.
  if (signInRequired() && std::all_of(callers.begin(), callers.end(),
                                      [](const session& caller) { return caller.role == "user"; }))
    return refuse(request, 403);
  task added;
  if (!shell::decodeBody(request, &added)) return shell::answerJson(request, 400, added);
  store::preparedStatement insert;
  // Only name and points are stored; a tid in the body never reaches the statement.
  if (!store::db.prepare("INSERT INTO activities (name, points) VALUES (?,?)", &insert).ok() ||
      !insert.execute({added.name, added.points}).ok())
    return shell::answerJson(request, 304, added);
  // Clients rely on seeing the tid they sent; the new id shows up in the next listing.
  shell::answerJson(request, 200, added);
}

}  // namespace tally::handlers
