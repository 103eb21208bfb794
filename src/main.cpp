// Start-up, in its fixed order; then the process only serves.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fileDescriptor.h"
#include "handlers/admin.h"
#include "handlers/catalogue.h"
#include "handlers/completion.h"
#include "handlers/history.h"
#include "handlers/leaderboard.h"
#include "handlers/login.h"
#include "handlers/signIn.h"
#include "shell/clientAddress.h"
#include "shell/commandLine.h"
#include "shell/descriptorLimit.h"
#include "shell/gracefulStop.h"
#include "shell/listener.h"
#include "shell/metrics.h"
#include "shell/operationSettings.h"
#include "shell/pipeline.h"
#include "shell/router.h"
#include "shell/runMode.h"
#include "store/database.h"
#include "store/postgresqlSettings.h"
#include "web/startPage.h"
#include "web/staticFiles.h"

namespace {

// Goes straight to the descriptor and leaves through _Exit, which runs no destructors or exit
// handlers, so it also suits the end of main, where other threads may still use static objects.
// The text must bring its own line end.
[[noreturn]] void endStartUp(int status, const std::string& text) {
  tally::base::writeWhole(STDERR_FILENO, text);
  std::_Exit(status);
}

// The start-up settings read after the command line; one that is refused ends start-up (2).
tally::shell::operationSettings readAddedSettings() {
  if (tally::base::outcome trusted = tally::shell::loadTrustedProxies(); !trusted.ok())
    endStartUp(2, "tally: " + trusted.text() + "\n");
  if (tally::base::outcome sessions = tally::handlers::loadSessionSettings(); !sessions.ok())
    endStartUp(2, "tally: " + sessions.text() + "\n");
  if (tally::base::outcome pool = tally::store::applyPoolIdleSetting(); !pool.ok())
    endStartUp(2, "tally: " + pool.text() + "\n");
  tally::shell::operationSettings operations;
  if (tally::base::outcome read = tally::shell::readOperationSettings(&operations); !read.ok())
    endStartUp(2, "tally: " + read.text() + "\n");
  tally::shell::setJsonAccessLog(operations.jsonAccessLog);
  if (tally::base::outcome keys = tally::handlers::loadIdempotencySetting(); !keys.ok())
    endStartUp(2, "tally: " + keys.text() + "\n");
  return operations;
}

// One connection to each server named: a configuration that can never work stops here, a
// server that is only away is a warning, and the service connects once it is back.
void checkServersAtStartUp() {
  const tally::store::startUpCheck reached = tally::store::db.checkAtStartUp();
  using verdict = tally::store::startUpCheck::verdict;
  if (reached.found == verdict::refused) endStartUp(1, "tally: " + reached.text + "\n");
  if (reached.found == verdict::unreachable)
    tally::base::writeWhole(STDERR_FILENO, "tally: warning: " + reached.text + "\n");
  if (reached.found == verdict::ready) {
    if (tally::base::outcome table = tally::handlers::checkIdempotencyTable(); !table.ok())
      endStartUp(2, "tally: " + table.text() + "\n");
  }
}

// The service's routes; a template set that does not load ends start-up (2).
void addRoutes(tally::shell::router* routes) {
  TALLY_ROUTE(*routes, "POST", "/login", tally::handlers::login);
  if (tally::handlers::signInRequired())
    TALLY_ROUTE(*routes, "POST", "/logout", tally::handlers::logout);
  TALLY_ROUTE(*routes, "POST", "/completeTask", tally::handlers::completeTask);
  TALLY_ROUTE(*routes, "POST", "/addTask", tally::handlers::addTask);
  TALLY_ROUTE(*routes, "GET", "/getTasks", tally::handlers::getTasks);
  TALLY_ROUTE(*routes, "GET", "/getHistory", tally::handlers::getHistory);
  TALLY_ROUTE(*routes, "GET", "/getUserPoints", tally::handlers::getUserPoints);

  if (tally::base::outcome loaded = tally::web::loadTemplateSet(); !loaded.ok())
    endStartUp(2, "tally: " + loaded.text() + "\n");

  TALLY_ROUTE(*routes, "GET", "/", tally::web::startPage);
  TALLY_ROUTE(*routes, "GET", "/frontend/*filepath", tally::web::serveStatic);
  TALLY_ROUTE(*routes, "HEAD", "/frontend/*filepath", tally::web::serveStatic);
}

// Metrics and health on a listener of their own; its failure ends the process.
void startAdminListener(const std::string& address) {
  tally::shell::enableMetrics();
  std::thread([address] {
    const std::string failure = tally::shell::listenAndServe(address, tally::handlers::serveAdmin,
                                                             tally::shell::listenerRole::admin);
    endStartUp(1, "tally: admin: " + failure + "\n");
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  namespace shell = tally::shell;

  std::string unknownMode;
  if (!shell::setRunModeFromEnvironment(&unknownMode))
    endStartUp(2, "tally mode unknown: " + unknownMode + " (available mode: debug release test)\n");

  shell::raiseDescriptorLimit();
  (void)tally::store::db;  // created at process start; opens nothing until the first statement
  std::optional<tally::store::postgresqlSettings> server;
  if (tally::base::outcome chosen = tally::store::postgresqlSettingsFromEnvironment(&server);
      !chosen.ok())
    endStartUp(2, "tally: " + chosen.text() + "\n");
  if (server) tally::store::db.usePostgresql(*server);

  const std::string program = argc > 0 ? argv[0] : "tally";
  const shell::commandLine options =
      shell::parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (options.outcome == shell::commandLine::verdict::help)
    endStartUp(0, shell::usageText(program));
  if (options.outcome == shell::commandLine::verdict::malformed)
    endStartUp(2, options.message + "\n" + shell::usageText(program));

  const tally::shell::operationSettings operations = readAddedSettings();
  checkServersAtStartUp();

  shell::setAccessLogColour(shell::outputWantsColour());
  shell::printStartUpWarnings();
  // A start-up setting: complete before the listener opens, only read by request threads.
  static shell::router routes;
  addRoutes(&routes);

  // Before any thread starts, so that every thread leaves the stop signals to the stop's own.
  if (operations.shutdownLimit) shell::startGracefulStop(*operations.shutdownLimit);
  if (operations.adminListen) startAdminListener(*operations.adminListen);

  shell::announceListening(options.address);
  const std::string failure = shell::listenAndServe(
      options.address, [](shell::requestContext& request) { routes.serve(request); });
  // Status 1 and a line in every run mode, so that a supervisor restarts it and logs why.
  // Request threads may still run: leave without destroying what they use.
  if (shell::debugMode()) {
    shell::printDebugError("[ERROR] " + failure);
    std::_Exit(1);
  }
  endStartUp(1, "tally: " + failure + "\n");
}
