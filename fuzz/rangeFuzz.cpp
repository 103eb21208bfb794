// Range headers against sizes taken from the input: every range returned lies inside the
// representation and holds at least one byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/byteRanges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, sizeof raw);
  const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  const std::int64_t sizes[] = {0, 1, 100, static_cast<std::int64_t>(raw >> 1)};
  for (std::int64_t total : sizes) {
    const tally::web::parsedRanges parsed = tally::web::parseRange(header, total);
    if (parsed.verdict != tally::web::rangeVerdict::ok && !parsed.ranges.empty()) std::abort();
    for (const tally::web::byteRange& range : parsed.ranges) {
      if (range.start < 0 || range.length <= 0 || range.start >= total) std::abort();
      if (range.length > total - range.start) std::abort();
    }
  }
  return 0;
}
