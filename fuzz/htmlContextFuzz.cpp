// Runs arbitrary text through the HTML-context rewriting, split into pieces at NUL bytes as
// actions split template text, with a value escaped between pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "template/htmlEscape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tally::templating::htmlContext at;
  std::string out;
  std::string failure;
  while (true) {
    const std::size_t cut = text.find('\0');
    if (!tally::templating::renderText(text.substr(0, cut), &at, &out, &failure)) return 0;
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
    tally::templating::htmlContext printed = at;
    const bool valueStart = printed.state == tally::templating::htmlState::beforeValue;
    if (!tally::templating::prepareAction(&printed, &failure)) return 0;
    tally::templating::escapeValue(printed, valueStart, tally::templating::valueKind::text,
                                   "<\"'&`=/*-->\\ \n</script>javascript:", &out);
    at = tally::templating::afterAction(printed);
    if (out.size() > (1u << 20)) out.clear();
  }
  (void)tally::templating::joinContexts(at, tally::templating::htmlContext{});
  return 0;
}
