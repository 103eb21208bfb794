/*
 * Turns a Range header into start and length pairs clamped to a representation of known size. The
 * loop cuts the list at commas and each item at its first dash, then reads the numbers with
 * parseInteger. A syntax error it meets discards the ranges collected so far, whereas a range that
 * selects nothing is only dropped.
 */
#include "web/byteRanges.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace tally::web {
namespace {

// A decimal integer with an optional sign, in the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (char c : s) {
    if (!base::isDigit(c)) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  // 2^63 does not fit a positive int64, so INT64_MIN is returned directly; a smaller magnitude can
  // be cast and then negated.
  if (negative) return magnitude == kLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

parsedRanges parseRange(std::string_view header, std::int64_t size) {
  parsedRanges parsed;
  if (header.empty()) return parsed;
  constexpr std::string_view kUnit = "bytes=";
  const auto malformed = [] { return parsedRanges{rangeVerdict::malformed, {}}; };
  if (!header.starts_with(kUnit)) return malformed();
  std::string_view list = header.substr(kUnit.size());
  bool skipped = false;  // a range that starts past the end
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = base::trim(list.substr(0, comma));
    if (!item.empty()) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return malformed();
      const std::string_view first = base::trim(item.substr(0, dash));
      const std::string_view last = base::trim(item.substr(dash + 1));
      byteRange range;
      if (first.empty()) {
        // A suffix: that many bytes from the end, all of them when the file is shorter.
        if (last.empty() || last[0] == '-') return malformed();
        const auto count = parseInteger(last);
        if (!count || *count < 0) return malformed();
        range.length = std::min(*count, size);
        range.start = size - range.length;
      } else {
        const auto start = parseInteger(first);
        if (!start || *start < 0) return malformed();
        // The range keeps its zero length, so the length test below drops it.
        if (*start >= size) {
          skipped = true;
        } else {
          range.start = *start;
          if (last.empty()) {
            range.length = size - range.start;
          } else {
            const auto end = parseInteger(last);
            if (!end || range.start > *end) return malformed();
            // Clamping to the last byte before adding one keeps an end of INT64_MAX from
            // overflowing. For 500 bytes, "100-999" gives min(999, 499) - 100 + 1 = 400.
            range.length = std::min(*end, size - 1) - range.start + 1;
          }
        }
      }
      // A suffix of zero bytes selects nothing, like a start past the end.
      if (range.length > 0) {
        parsed.ranges.push_back(range);
      } else {
        skipped = true;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // One usable range is enough for ok: of 500 bytes, "0-99,900-" keeps the first. A list of
  // nothing but commas skips no range and stays ok, with none returned.
  if (skipped && parsed.ranges.empty()) parsed.verdict = rangeVerdict::noOverlap;
  return parsed;
}

}  // namespace tally::web
