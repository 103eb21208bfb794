#pragma once
// UTF-8 and quoting rules shared by every layer: the JSON exchange, the access log and the
// store's error texts all read and show text the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tally::base {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when its first byte
// starts none (overlong forms, encoded surrogates and values above U+10FFFF are not well-formed).
inline std::size_t utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned first = byte(0);
  if (first < 0x80) return text.empty() ? 0 : 1;
  const auto second = [&](unsigned low, unsigned high) {
    return byte(1) >= low && byte(1) <= high;
  };
  if (first >= 0xC2 && first <= 0xDF) return continuation(1) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF)
    return second(first == 0xE0 ? 0xA0 : 0x80, first == 0xED ? 0x9F : 0xBF) && continuation(2) ? 3
                                                                                               : 0;
  if (first >= 0xF0 && first <= 0xF4)
    return second(first == 0xF0 ? 0x90 : 0x80, first == 0xF4 ? 0x8F : 0xBF) && continuation(2) &&
                   continuation(3)
               ? 4
               : 0;
  return 0;
}

// Appends the UTF-8 form of `code`; a surrogate or a value above U+10FFFF becomes U+FFFD.
void appendUtf8(std::uint32_t code, std::string* out);

// Appends `text` between double quotes: a quote or backslash behind a backslash; \a \b \f \n
// \r \t \v; other control bytes, DEL and bytes that are not UTF-8 as \xNN; other characters
// that are not printable as \uNNNN or \UNNNNNNNN; printable characters as they are.
void appendQuoted(std::string_view text, std::string* out);
std::string quotedText(std::string_view text);

// `text` with its C1 control characters escaped as appendQuoted shows them: U+0080 to U+009F
// as \u0080 to \u009f, and the bytes 0x80 to 0x9F outside a UTF-8 sequence as \x80 to \x9f.
// Terminals read either as a control (0x9B, or C2 9B, is the 8-bit CSI). All else is kept.
std::string escapeC1Controls(std::string_view text);

}  // namespace tally::base
