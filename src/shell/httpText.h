#pragma once
// The text rules of HTTP/1.1 that the connection and the failure report share: tokens, header
// names and values, lengths, status reasons and percent-decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::shell {

bool isTokenChar(char c);
// Non-empty and made of token characters only.
bool isToken(std::string_view text);
// Whether the comma-separated `list` holds `token`, compared without regard to case.
bool hasToken(std::string_view list, std::string_view token);

// Orders header names by their canonical spelling ("Content-Type"), byte by byte.
bool canonicalLess(std::string_view a, std::string_view b);
// Appends `name` in canonical spelling: upper case at the start and after '-', lower elsewhere.
void appendCanonical(std::string& out, std::string_view name);
// Appends `value` trimmed, with CR and LF as blanks: a line break inside a value would end the
// field early and let the rest pose as another one.
void appendValue(std::string& out, std::string_view value);
void appendNumber(std::string& out, std::int64_t number);

// A Content-Length value: decimal digits, blanks around them allowed; empty for anything else.
std::optional<std::int64_t> parseLength(std::string_view text);
// The reason phrase of a status code, or empty for a code without one.
std::string_view reasonPhrase(int status);

// Decodes %XX escapes into *out; false on a '%' not followed by two hex digits.
bool percentDecode(std::string_view text, std::string* out);

// Percent-encodes every byte of a path segment but the unreserved characters, sub-delims and
// "@" of RFC 3986, in upper-case hex. ":" is encoded as well, so that the segment reads back as
// itself even at the start of a relative reference, where it would end a scheme.
std::string percentEncodeSegment(std::string_view segment);

}  // namespace tally::shell
