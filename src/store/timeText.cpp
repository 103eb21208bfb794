/*
 * Converts text and epoch counts to a pointInTime, and a pointInTime back to text. parseTimeText
 * tries the layouts in turn, each with a new scanner that tryLayout drives from left to right. An
 * offset is stored beside the fields as they were read; neither parsing nor formatting shifts the
 * time by it. pointFromEpoch works out the date and the time of day by floor division, so that
 * counts before 1970 come out right too.
 */
#include "store/timeText.h"

#include <array>

#include "base/ascii.h"
#include "base/civilDate.h"

namespace tally::store {
namespace {

// Reads the fields of one layout from left to right; a failed read leaves the text unusable
// for that layout, and the caller tries the next one from the start.
class scanner {
 public:
  explicit scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ == text_.size(); }
  bool literal(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool fixedDigits(int count, int* value) {
    int read = 0;
    for (int i = 0; i < count; ++i) {
      if (!digitAt(at_)) return false;
      read = read * 10 + (text_[at_++] - '0');
    }
    *value = read;
    return true;
  }
  // Hours come with one or two digits.
  bool hours(int* value) {
    if (!digitAt(at_)) return false;
    *value = text_[at_++] - '0';
    if (digitAt(at_)) *value = *value * 10 + (text_[at_++] - '0');
    return true;
  }
  // Optional: "." or "," and at least one digit; digits past the ninth are read and dropped.
  void fraction(int* nanosecond) {
    // Without a digit after the mark nothing is consumed, so a text ending in "10:00:00." is left
    // with its point and fails the atEnd check.
    if (at_ + 1 >= text_.size() || (text_[at_] != '.' && text_[at_] != ',') || !digitAt(at_ + 1))
      return;
    ++at_;
    int value = 0;
    int counted = 0;
    for (; digitAt(at_); ++at_) {
      if (counted < 9) {
        value = value * 10 + (text_[at_] - '0');
        ++counted;
      }
    }
    // Scales to nanoseconds: ".5" reads as 5 with one digit counted, and eight more rounds make it
    // 500000000.
    for (; counted < 9; ++counted) value *= 10;
    *nanosecond = value;
  }
  // The sign covers hours and minutes together: "-02:30" gives -150. The colon is required, so
  // "+0230" is refused.
  bool offset(int* minutes) {
    if (at_ >= text_.size() || (text_[at_] != '+' && text_[at_] != '-')) return false;
    const bool west = text_[at_++] == '-';
    int hh = 0;
    int mm = 0;
    if (!fixedDigits(2, &hh) || !literal(':') || !fixedDigits(2, &mm)) return false;
    if (hh > 23 || mm > 59) return false;
    *minutes = west ? -(hh * 60 + mm) : hh * 60 + mm;
    return true;
  }

 private:
  bool digitAt(std::size_t index) const {
    return index < text_.size() && base::isDigit(text_[index]);
  }
  std::string_view text_;
  std::size_t at_ = 0;
};

enum class clock { none, hoursMinutes, seconds, secondsWithFraction };

// With `offset` set the text must carry one, and without it an offset is left over and fails the
// layout. `separator` goes unused when `time` is none.
struct layout {
  char separator;
  clock time;
  bool offset;
};

// The order matters: the first layout that takes the whole text wins.
constexpr std::array<layout, 9> kLayouts = {{
    {' ', clock::secondsWithFraction, true},
    {'T', clock::secondsWithFraction, true},
    {' ', clock::secondsWithFraction, false},
    {'T', clock::secondsWithFraction, false},
    {' ', clock::seconds, false},
    {'T', clock::seconds, false},
    {' ', clock::hoursMinutes, false},
    {'T', clock::hoursMinutes, false},
    {' ', clock::none, false},
}};

// Writes *time only when the whole text fits and the date exists, so a failed attempt leaves
// nothing behind for the next layout.
bool tryLayout(std::string_view text, const layout& form, pointInTime* time) {
  scanner in(text);
  pointInTime read;
  int year = 0;
  if (!in.fixedDigits(4, &year) || !in.literal('-') || !in.fixedDigits(2, &read.month) ||
      !in.literal('-') || !in.fixedDigits(2, &read.day))
    return false;
  read.year = year;
  if (form.time != clock::none) {
    if (!in.literal(form.separator) || !in.hours(&read.hour) || !in.literal(':') ||
        !in.fixedDigits(2, &read.minute))
      return false;
    if (form.time != clock::hoursMinutes && (!in.literal(':') || !in.fixedDigits(2, &read.second)))
      return false;
    if (form.time == clock::secondsWithFraction) in.fraction(&read.nanosecond);
  }
  if (form.offset) {
    if (!in.offset(&read.offsetMinutes)) return false;
    read.utc = read.offsetMinutes == 0;
  }
  if (!in.atEnd()) return false;
  // The scanner checks digits, not ranges: "2023-02-29" gets this far and is refused here. The
  // month is tested first, so daysInMonth is asked only about months 1 to 12.
  if (read.month < 1 || read.month > 12 || read.day < 1 ||
      read.day > base::daysInMonth(read.year, read.month) || read.hour > 23 || read.minute > 59 ||
      read.second > 59)
    return false;
  *time = read;
  return true;
}

// Rounds down where / rounds towards zero. For -1 by 86400 the quotient is 0 with a remainder and
// unlike signs, so the answer is -1. `by` must not be zero.
std::int64_t floorDivide(std::int64_t value, std::int64_t by) {
  std::int64_t quotient = value / by;
  if (value % by != 0 && (value < 0) != (by < 0)) --quotient;
  return quotient;
}

// Pads but never cuts. A negative value would get its zeros before the minus sign, which is why
// formatTime writes the sign of the year and of the offset itself.
void appendPadded(std::string* out, std::int64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

}  // namespace

pointInTime parseTimeText(std::string_view text) {
  // No layout knows "Z", so it is dropped here and the rest is read like a text without it.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  pointInTime time;
  for (const layout& form : kLayouts) {
    if (tryLayout(text, form, &time)) return time;
  }
  // Text that fits no layout is no error here: the caller gets a default pointInTime.
  return pointInTime{};
}

pointInTime pointFromEpoch(std::int64_t value) {
  constexpr std::int64_t kMillisecondsFrom = 1'000'000'000'000;
  std::int64_t seconds = value;
  std::int64_t nanoseconds = 0;
  // Beyond the limit on either side the value counts milliseconds; the limit itself still counts
  // seconds. 1'700'000'000'500 gives 1'700'000'000 seconds and 500 milliseconds. Its negative
  // gives -1'700'000'001 seconds, and its remainder of -500 becomes +500, so the fraction always
  // adds to the floored second.
  if (value > kMillisecondsFrom || value < -kMillisecondsFrom) {
    seconds = floorDivide(value, 1000);
    const std::int64_t milliseconds = value % 1000;  // no seconds * 1000: it may overflow
    nanoseconds = (milliseconds < 0 ? milliseconds + 1000 : milliseconds) * 1'000'000;
  }
  // Flooring keeps the time of day within 0 to 86399: second -1 is day -1 with 86399 left, or
  // 23:59:59 on the last day of 1969.
  const std::int64_t days = floorDivide(seconds, 86400);
  const std::int64_t ofDay = seconds - days * 86400;

  const base::civilDay date = base::civilFromDays(days);
  pointInTime time;
  time.day = date.day;
  time.month = date.month;
  time.year = date.year;
  time.hour = static_cast<int>(ofDay / 3600);
  time.minute = static_cast<int>(ofDay / 60 % 60);
  time.second = static_cast<int>(ofDay % 60);
  time.nanosecond = static_cast<int>(nanoseconds);
  return time;
}

std::string formatTime(const pointInTime& time) {
  std::string out;
  if (time.year < 0) {
    out.push_back('-');
    appendPadded(&out, -time.year, 4);
  } else {
    appendPadded(&out, time.year, 4);
  }
  out.push_back('-');
  appendPadded(&out, time.month, 2);
  out.push_back('-');
  appendPadded(&out, time.day, 2);
  out.push_back('T');
  appendPadded(&out, time.hour, 2);
  out.push_back(':');
  appendPadded(&out, time.minute, 2);
  out.push_back(':');
  appendPadded(&out, time.second, 2);
  if (time.nanosecond != 0) {
    std::string fraction;
    appendPadded(&fraction, time.nanosecond, 9);
    // 50'000'000 is padded to "050000000" and trimmed to "05"; the leading zero has to stay. As
    // the value is not zero, at least one digit remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(fraction);
  }
  if (time.utc || time.offsetMinutes == 0) {
    out.push_back('Z');
  } else {
    // Split without its sign, as / and % would each carry the minus: -150 is written as "-", "02"
    // and "30".
    const int magnitude = time.offsetMinutes < 0 ? -time.offsetMinutes : time.offsetMinutes;
    out.push_back(time.offsetMinutes < 0 ? '-' : '+');
    appendPadded(&out, magnitude / 60, 2);
    out.push_back(':');
    appendPadded(&out, magnitude % 60, 2);
  }
  return out;
}

}  // namespace tally::store
