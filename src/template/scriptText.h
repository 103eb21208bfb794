#pragma once
// The HTML context's state machine inside script and style (htmlContext.h): element content and
// attribute values alike. Each run copies `text` to `out` and leaves `c` where the text ends.

#include <cstddef>
#include <string>
#include <string_view>

#include "template/htmlContext.h"

namespace tally::templating {

// Script outside and inside its strings; `strip`: comments are dropped (element content only,
// never inside an attribute, where the text is sent as written). False, with *failure, where a
// "/" could start a division or a regular expression.
bool scriptRun(std::string_view text, htmlContext& c, std::string* out, bool strip,
               std::string* failure);
// Style outside and inside its strings and comments; `strip` as for scriptRun.
void styleRun(std::string_view text, htmlContext& c, std::string* out, bool strip);

// The blanks of HTML: space, tab, line feed, form feed, carriage return.
bool isHtmlSpace(char c);
// The first script line end (lineEndLength) at or after `from`, or npos.
std::size_t findLineEnd(std::string_view text, std::size_t from);

}  // namespace tally::templating
