// Arbitrary text through the date and time parser and back; the first eight bytes also as an
// epoch count. Whatever is written must read back as the same point in time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "store/timeText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tally::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pointInTime parsed = parseTimeText(text);
  const std::string written = formatTime(parsed);
  if (!(parseTimeText(written) == parsed)) std::abort();

  if (size >= sizeof(std::int64_t)) {
    std::int64_t value = 0;
    std::memcpy(&value, data, sizeof value);
    const pointInTime counted = pointFromEpoch(value);
    const std::string countedText = formatTime(counted);
    // Years of four digits are the ones the parser reads.
    if (counted.year >= 0 && counted.year <= 9999 && !(parseTimeText(countedText) == counted))
      std::abort();
  }
  return 0;
}
