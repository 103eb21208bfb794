#pragma once
// HTTP dates: the Date header of every answer, and Last-Modified and the conditional headers of
// the static files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::shell {

// Seconds since the Unix epoch of an HTTP date in any of its three forms (IMF-fixdate, RFC 850,
// asctime), fractions of a second dropped; empty when the text is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// The IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);

}  // namespace tally::shell
