/*
 * Checks the operator's start-up settings in turn and stores each accepted one, returning at the
 * first refusal, when earlier ones are already stored.
 */
#include "shell/operationSettings.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/settings.h"
#include "base/text.h"

namespace tally::shell {
namespace {

constexpr std::int64_t kMaxShutdownSeconds = 300;

}  // namespace

base::outcome readOperationSettings(operationSettings* settings) {
  if (const std::optional<std::string_view> text = base::settingText("TALLY_ADMIN_LISTEN")) {
    // The last colon splits off the port, so "[::1]:9090" passes, as does ":9090" with an empty
    // host, while "localhost:" is refused. Whether the port is a number is not checked here.
    const std::size_t colon = text->rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text->size())
      return base::refusedSetting("TALLY_ADMIN_LISTEN",
                                  base::quotedText(*text) + " is not a HOST:PORT address");
    settings->adminListen = std::string(*text);
  }
  // Zero lies below the accepted range, so it can stand for an unset limit.
  std::int64_t seconds = 0;
  if (base::outcome read =
          base::wholeNumberSetting("TALLY_SHUTDOWN_SECONDS", 1, kMaxShutdownSeconds, &seconds);
      !read.ok())
    return read;
  if (seconds > 0) settings->shutdownLimit = std::chrono::seconds(seconds);
  if (const std::optional<std::string_view> text = base::settingText("TALLY_ACCESS_LOG")) {
    if (*text != "json")
      return base::refusedSetting("TALLY_ACCESS_LOG", base::quotedText(*text) + " is not json");
    settings->jsonAccessLog = true;
  }
  return base::outcome::success();
}

}  // namespace tally::shell
