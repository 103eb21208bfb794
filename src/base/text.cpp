/*
 * Turns text into a form fit for logs and error messages, and code points into UTF-8. Both
 * escaping functions walk their input from the front: utf8Length measures the next sequence, the
 * loop copies or escapes it, and the view shrinks by the bytes used. A length of 0 stands for one
 * stray byte, so bad input cannot stall the walk. Nothing is shared between calls; output is
 * appended to the caller's string.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace tally::base {
namespace {

// Expects exactly one sequence that utf8Length accepted; an empty view would read out of bounds.
char32_t codePoint(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The shift leaves only the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C3 A9 gives 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t value = lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i)
    value = value << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return value;
}

// Controls, separators other than the blank, format characters, private use and
// noncharacters. Unassigned code points count as printable.
bool printable(char32_t c) {
  struct range {
    char32_t first, last;
  };
  static constexpr range kHidden[] = {
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff}};
  // The last two code points of every plane are noncharacters, such as U+FFFE and U+1FFFF; the
  // mask ignores the plane number.
  if ((c & 0xfffe) == 0xfffe) return false;
  for (const range& r : kHidden)
    if (c >= r.first && c <= r.last) return false;
  return true;
}

void appendHexEscape(char kind, std::uint32_t value, int digits, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('\\');
  out->push_back(kind);
  // Highest digit first, with leading zeros kept: 0x9b in four digits uses shifts 12, 8, 4, 0 and
  // gives 009b.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[value >> shift & 0xf]);
}

}  // namespace

void appendUtf8(std::uint32_t code, std::string* out) {
  // Replaced before encoding, since the branches below would otherwise write bytes that utf8Length
  // rejects.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  const auto put = [&](std::uint32_t value) { out->push_back(static_cast<char>(value)); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

void appendQuoted(std::string_view text, std::string* out) {
  out->push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    const std::size_t length = utf8Length(text);
    // Only the one bad byte is consumed, so a valid character right after it survives: C3 41
    // becomes \xc3 followed by A.
    if (length == 0) {
      appendHexEscape('x', c, 2, out);
      text.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\a':
          out->append("\\a");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\v':
          out->append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            appendHexEscape('x', c, 2, out);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
    } else if (const char32_t point = codePoint(text.substr(0, length)); printable(point)) {
      out->append(text.substr(0, length));
    } else if (point < 0x10000) {
      appendHexEscape('u', point, 4, out);
    } else {
      appendHexEscape('U', point, 8, out);
    }
    text.remove_prefix(length);
  }
  out->push_back('"');
}

std::string escapeC1Controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = utf8Length(text);
    // A byte such as 0x9B inside a longer valid sequence never gets here as a lead, because the
    // whole sequence is skipped at once.
    if (length == 0 && lead >= 0x80 && lead <= 0x9f) {
      appendHexEscape('x', lead, 2, &out);
    } else if (length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[1]) <= 0x9f) {
      appendHexEscape('u', static_cast<unsigned char>(text[1]), 4, &out);
    } else {
      out.append(text.substr(0, std::max<std::size_t>(length, 1)));
    }
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return out;
}

std::string quotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(text, &out);
  return out;
}

}  // namespace tally::base
