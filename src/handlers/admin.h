#pragma once
// The admin listener's two answers: GET /metrics, the Prometheus text of what the service
// counts, and GET /healthz, whether a database statement completes within a second. Anything
// else is 404, or 405 for another method on one of the two paths.

#include <string>

namespace tally::shell {
class requestContext;
}

namespace tally::handlers {

// The whole /metrics text: the shell's request counts, the database pool and write queue, and
// the build's version.
std::string metricsText();

// Serves one admin request. Safe on many threads at once.
void serveAdmin(shell::requestContext& request);

}  // namespace tally::handlers
