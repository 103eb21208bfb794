// Arbitrary text through the whole-number reader of the start-up settings, against the widest
// range it is used with and a narrow one: a number it accepts is in range and is the text's
// digits, leading zeros aside.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [low, high] : {std::pair<std::int64_t, std::int64_t>{0, 99999999999999999},
                                  std::pair<std::int64_t, std::int64_t>{1, 300}}) {
    const std::optional<std::int64_t> number = tally::base::parseWholeNumber(text, low, high);
    if (!number) continue;
    if (*number < low || *number > high) std::abort();
    std::string_view digits = text;
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (std::to_string(*number) != digits) std::abort();
  }
  return 0;
}
