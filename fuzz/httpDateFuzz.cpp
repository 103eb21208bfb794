// HTTP dates: parsing never fails abruptly, and a parsed date formats to a text that parses
// back to the same second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/httpDate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seconds = tally::shell::parseHttpDate(text);
  if (!seconds) return 0;
  if (tally::shell::parseHttpDate(tally::shell::formatHttpDate(*seconds)) != seconds) std::abort();
  return 0;
}
