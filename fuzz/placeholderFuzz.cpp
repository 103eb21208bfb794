// Arbitrary statement text through the placeholder numbering. Each `?` either stays or becomes
// $1, $2, ... in order; every other byte is kept.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/placeholders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const tally::store::numberedStatement numbered = tally::store::numberPlaceholders(sql);
  std::size_t marks = 0;
  for (char c : sql) marks += c == '?' ? 1 : 0;
  if (numbered.placeholders > marks) std::abort();
  // Undo the numbering, number by number from the last: the input must come back.
  std::string text = numbered.text;
  for (std::size_t n = numbered.placeholders; n > 0; --n) {
    const std::string mark = "$" + std::to_string(n);
    const std::size_t at = text.rfind(mark);
    if (at == std::string::npos) std::abort();
    text.replace(at, mark.size(), "?");
  }
  if (numbered.placeholders == 0 && text != sql) std::abort();
  if (text.size() != sql.size()) std::abort();
  return 0;
}
