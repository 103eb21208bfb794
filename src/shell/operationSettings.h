#pragma once
// The start-up settings of the operator's tools, read in one place:
//   TALLY_ADMIN_LISTEN=HOST:PORT  a listener of its own for /metrics and /healthz
//   TALLY_SHUTDOWN_SECONDS=N      a graceful stop of at most N seconds (1 to 300)
//   TALLY_ACCESS_LOG=json         the access log as one JSON object per request
// Unset, each leaves the service as it is without it.

#include <chrono>
#include <optional>
#include <string>

#include "base/outcome.h"

namespace tally::shell {

struct operationSettings {
  std::optional<std::string> adminListen;
  std::optional<std::chrono::seconds> shutdownLimit;
  bool jsonAccessLog = false;
};

// Fails with a text naming the first setting that is set but not valid, the empty text
// included.
base::outcome readOperationSettings(operationSettings* settings);

}  // namespace tally::shell
