/*
 * Turns HTTP dates into Unix seconds and back. Parsing tries three forms in turn, each on its own
 * copy of the view, so a failed attempt leaves the next one an untouched text. Within a form the
 * view is a cursor that the helpers share by reference and strip from the front; a failing helper
 * may already have stripped part, so the parsers give up at the first failure. toUnixSeconds then
 * rejects days that the month does not have.
 */
#include "shell/httpDate.h"

#include <cstdio>

#include "base/ascii.h"
#include "base/civilDate.h"

namespace tally::shell {
namespace {

constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && base::isDigit(s[i]); }

// Index of the name of `names` that `s` begins with, in any letter case; consumes it.
template <std::size_t N>
std::optional<int> takeName(std::string_view& s, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (s.size() >= names[i].size() &&
        base::equalsIgnoringCase(s.substr(0, names[i].size()), names[i])) {
      s.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// A blank in `literal` matches one or more blanks of `s` (or none where `s` has ended); every
// other character matches itself.
bool takeLiteral(std::string_view& s, std::string_view literal) {
  while (!literal.empty()) {
    if (literal[0] == ' ') {
      // An exhausted `s` gets past a blank, but the literal's next character or the caller's next
      // step then fails on it.
      if (!s.empty() && s[0] != ' ') return false;
      while (!literal.empty() && literal[0] == ' ') literal.remove_prefix(1);
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
      continue;
    }
    if (s.empty() || s[0] != literal[0]) return false;
    s.remove_prefix(1);
    literal.remove_prefix(1);
  }
  return true;
}

// One or two digits; exactly two when `fixed`.
std::optional<int> takeNumber(std::string_view& s, bool fixed) {
  // The second character decides the width: "6 " and "06" both give 6, but `fixed` refuses the
  // first. A third digit stays in `s` and fails the caller's next literal.
  if (!isDigit(s, 0)) return std::nullopt;
  if (!isDigit(s, 1)) {
    if (fixed) return std::nullopt;
    const int value = s[0] - '0';
    s.remove_prefix(1);
    return value;
  }
  const int value = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return value;
}

std::optional<int> takeLongYear(std::string_view& s) {
  if (s.size() < 4) return std::nullopt;
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!isDigit(s, i)) return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  s.remove_prefix(4);
  return year;
}

// Two characters: digits, or a sign and a digit. From 69 on the year is of the 1900s.
std::optional<int> takeShortYear(std::string_view& s) {
  if (s.size() < 2) return std::nullopt;
  int year = 0;
  if (isDigit(s, 0) && isDigit(s, 1)) {
    year = (s[0] - '0') * 10 + (s[1] - '0');
  } else if ((s[0] == '+' || s[0] == '-') && isDigit(s, 1)) {
    // A signed digit counts from 2000: "-5" becomes 1995 and "+5" becomes 2005.
    year = s[0] == '-' ? -(s[1] - '0') : s[1] - '0';
  } else {
    return std::nullopt;
  }
  s.remove_prefix(2);
  // 94 becomes 1994 and 69 becomes 1969, while 68 becomes 2068.
  return year >= 69 ? year + 1900 : year + 2000;
}

// "hh:mm:ss" with an optional fraction after "." or ",".
bool takeClock(std::string_view& s, int* hour, int* minute, int* second) {
  // The hour may have one digit; minute and second need two. 23:59:59 passes, 24:00:00 and a leap
  // second written as 60 do not. The outputs are set only after the whole clock has matched.
  const auto h = takeNumber(s, false);
  if (!h || *h >= 24 || !takeLiteral(s, ":")) return false;
  const auto m = takeNumber(s, true);
  if (!m || *m >= 60 || !takeLiteral(s, ":")) return false;
  const auto sec = takeNumber(s, true);
  if (!sec || *sec >= 60) return false;
  // A fraction is dropped, not rounded: 37.9 gives 37. A point without a digit after it stays in
  // `s` and fails the caller's next literal.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s, 1)) {
    std::size_t end = 2;
    while (isDigit(s, end)) ++end;
    s.remove_prefix(end);
  }
  *hour = *h;
  *minute = *m;
  *second = *sec;
  return true;
}

// The zone of the RFC 850 form: an abbreviation, "GMT" with an optional hour offset, or a
// bare "+hh"/"-hh". Every zone counts as UTC: the abbreviations carry no offset we could trust.
bool takeZone(std::string_view& s) {
  if (s.starts_with("UTC")) {
    s.remove_prefix(3);
    return true;
  }
  if (s.size() < 3) return false;
  if (s.starts_with("ChST") || s.starts_with("MeST")) {
    s.remove_prefix(4);
    return true;
  }
  // Length of a sign and its digits, or 0 without digits or above 23 hours. Testing inside the
  // loop keeps `hours` small however many digits follow.
  const auto signedHours = [](std::string_view rest) -> std::size_t {
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 0;
    std::size_t end = 1;
    std::int64_t hours = 0;
    while (isDigit(rest, end)) {
      hours = hours * 10 + (rest[end] - '0');
      if (hours > 23) return 0;
      ++end;
    }
    return end == 1 ? 0 : end;
  };
  if (s.starts_with("GMT")) {
    // In "GMT+24" just the letters are taken, and the rest fails the caller's test for an empty
    // `s`.
    s.remove_prefix(3 + signedHours(s.substr(3)));
    return true;
  }
  if (s[0] == '+' || s[0] == '-') {
    const std::size_t length = signedHours(s);
    s.remove_prefix(length);
    return length > 0;
  }
  // Six is enough to tell five capitals from more. Three pass as they are ("EST"), four must end
  // in T or be WITA, five must end in T.
  std::size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  std::size_t length = 0;
  if (upper == 3) length = 3;
  if (upper == 4 && (s[3] == 'T' || s.starts_with("WITA"))) length = 4;
  if (upper == 5 && s[4] == 'T') length = 5;
  s.remove_prefix(length);
  return length > 0;
}

struct dateFields {
  std::int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0, hour = 0, minute = 0, second = 0;
};

// Expects a month of 1 to 12, which the parsers get by adding 1 to a table index. The day's limit
// depends on month and year: 29 Feb passes in 1996 but not in 1995. For 1994-11-06 08:49:37 the
// sum is 9075 * 86400 + 31777 = 784111777.
std::optional<std::int64_t> toUnixSeconds(const dateFields& date) {
  if (date.day < 1 || date.day > base::daysInMonth(date.year, date.month)) return std::nullopt;
  return base::daysFromCivil(date.year, date.month, date.day) * 86400 + date.hour * 3600 +
         date.minute * 60 + date.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseFixdate(std::string_view s) {
  dateFields date;
  // The weekday must be a known name, but it is not compared with the date. "Sunday" stops here
  // too: "Sun" matches, then the comma meets 'd'.
  if (!takeName(s, kShortDays) || !takeLiteral(s, ", ")) return std::nullopt;
  const auto day = takeNumber(s, true);
  if (!day || !takeLiteral(s, " ")) return std::nullopt;
  const auto month = takeName(s, kMonths);
  if (!month || !takeLiteral(s, " ")) return std::nullopt;
  const auto year = takeLongYear(s);
  if (!year || !takeLiteral(s, " ")) return std::nullopt;
  if (!takeClock(s, &date.hour, &date.minute, &date.second)) return std::nullopt;
  if (!takeLiteral(s, " GMT") || !s.empty()) return std::nullopt;
  date.year = *year;
  date.month = *month + 1;
  date.day = *day;
  return toUnixSeconds(date);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parseRfc850(std::string_view s) {
  dateFields date;
  if (!takeName(s, kLongDays) || !takeLiteral(s, ", ")) return std::nullopt;
  const auto day = takeNumber(s, true);
  if (!day || !takeLiteral(s, "-")) return std::nullopt;
  const auto month = takeName(s, kMonths);
  if (!month || !takeLiteral(s, "-")) return std::nullopt;
  const auto year = takeShortYear(s);
  if (!year || !takeLiteral(s, " ")) return std::nullopt;
  if (!takeClock(s, &date.hour, &date.minute, &date.second)) return std::nullopt;
  if (!takeLiteral(s, " ") || !takeZone(s) || !s.empty()) return std::nullopt;
  date.year = *year;
  date.month = *month + 1;
  date.day = *day;
  return toUnixSeconds(date);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parseAsctime(std::string_view s) {
  dateFields date;
  if (!takeName(s, kShortDays) || !takeLiteral(s, " ")) return std::nullopt;
  const auto month = takeName(s, kMonths);
  if (!month || !takeLiteral(s, " ")) return std::nullopt;
  if (s.starts_with(' ')) s.remove_prefix(1);
  // This form pads the day with a blank instead of a zero, so one digit is enough; the literal
  // before has already taken the padding.
  const auto day = takeNumber(s, false);
  if (!day || !takeLiteral(s, " ")) return std::nullopt;
  if (!takeClock(s, &date.hour, &date.minute, &date.second)) return std::nullopt;
  if (!takeLiteral(s, " ")) return std::nullopt;
  const auto year = takeLongYear(s);
  if (!year || !s.empty()) return std::nullopt;
  date.year = *year;
  date.month = *month + 1;
  date.day = *day;
  return toUnixSeconds(date);
}

}  // namespace

// At most one form can match: after the weekday the first wants a comma behind a short name, the
// second a comma behind a full name, the third a blank.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  if (auto seconds = parseFixdate(text)) return seconds;
  if (auto seconds = parseRfc850(text)) return seconds;
  return parseAsctime(text);
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secondOfDay = unixSeconds % 86400;
  // Division rounds towards zero, so times before 1970 leave a negative remainder. -1 becomes
  // second 86399 of day -1, which is 1969-12-31 23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const base::civilDay date = base::civilFromDays(days);
  // The remainder is -6 to 6; adding 11 makes it positive and puts day 0 at index 4. Day -1 gives
  // 10 % 7 = 3, a Wednesday.
  const std::int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday

  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                kShortDays[weekday].data(), date.day, kMonths[date.month - 1].data(),
                static_cast<long long>(date.year), static_cast<int>(secondOfDay / 3600),
                static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
  return text;
}

}  // namespace tally::shell
