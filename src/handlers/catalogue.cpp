#include "handlers/catalogue.h"

#include <optional>
#include <utility>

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
  if (signInRequired()) {
    const std::optional<session> caller = requestSession(request);
    if (!caller) return refuse(request, 401);
    if (caller->role == "user") return refuse(request, 403);
  }
  task added;
  if (!shell::decodeBody(request, &added)) return shell::answerJson(request, 400, added);
  store::preparedStatement insert;
  if (!store::db.prepare("INSERT INTO activities (name, points) VALUES (?,?)", &insert).ok() ||
      !insert.execute({added.name, added.points}).ok())
    return shell::answerJson(request, 304, added);
  // Clients rely on seeing the tid they sent; the new id shows up in the next listing.
  shell::answerJson(request, 200, added);
}

}  // namespace tally::handlers
