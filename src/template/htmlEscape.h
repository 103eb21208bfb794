#pragma once
// The escaping of printed values for the HTML context in which they land.

#include <cstddef>
#include <string>
#include <string_view>

#include "template/htmlContext.h"

namespace tally::templating {

enum class valueKind : std::uint8_t { empty, boolean, number, text, map };

// Appends the printed form of a value (kind and plain text) escaped for `printedAt`, a context
// accepted by prepareAction. `valueStart`: the value begins an unquoted attribute value, so an
// empty result is written as "" to keep the following attribute out of it.
void escapeValue(const htmlContext& printedAt, bool valueStart, valueKind kind,
                 std::string_view printed, std::string* out);

// The length of the script line end (LF, CR, U+2028, U+2029) at text[at], or 0 for none.
std::size_t lineEndLength(std::string_view text, std::size_t at);

}  // namespace tally::templating
