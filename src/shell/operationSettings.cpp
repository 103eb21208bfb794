#include "shell/operationSettings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace tally::shell {
namespace {

constexpr int kMaxShutdownSeconds = 300;

base::outcome invalid(std::string_view name, std::string_view value, std::string_view wanted) {
  return base::outcome::failure(std::string(name) + ": " + base::quotedText(value) + " is not " +
                                std::string(wanted));
}

}  // namespace

base::outcome readOperationSettings(operationSettings* settings) {
  if (const char* value = std::getenv("TALLY_ADMIN_LISTEN")) {
    const std::string_view text(value);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size())
      return invalid("TALLY_ADMIN_LISTEN", text, "a HOST:PORT address");
    settings->adminListen = std::string(text);
  }
  if (const char* value = std::getenv("TALLY_SHUTDOWN_SECONDS")) {
    const std::string_view text(value);
    int seconds = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || text.front() == '-' || text.front() == '+' || failed != std::errc() ||
        end != text.data() + text.size() || seconds < 1 || seconds > kMaxShutdownSeconds)
      return invalid("TALLY_SHUTDOWN_SECONDS", text, "a whole number from 1 to 300");
    settings->shutdownLimit = std::chrono::seconds(seconds);
  }
  if (const char* value = std::getenv("TALLY_ACCESS_LOG")) {
    if (std::string_view(value) != "json") return invalid("TALLY_ACCESS_LOG", value, "json");
    settings->jsonAccessLog = true;
  }
  return base::outcome::success();
}

}  // namespace tally::shell
