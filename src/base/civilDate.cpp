/*
 * Converts between calendar dates and day counts by integer arithmetic alone, with no loops and no
 * shared state. Both directions go through the same era and day of era, so a change to the numbers
 * of one needs the matching change in the other.
 */
#include "base/civilDate.h"

#include <array>
#include <cstddef>

namespace tally::base {
namespace {

// Rounds down where / rounds toward zero, for a positive divisor: -1 by 400 gives -1, not 0. This
// keeps the year and day within an era from going negative.
std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return value % divisor < 0 ? quotient - 1 : quotient;
}

}  // namespace

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Both directions count in 400-year eras of 146097 days, starting on a 1 March so that the leap
// day falls at the end of the year.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // January and February count as the end of the previous year.
  year -= month <= 2;
  const std::int64_t era = floorDivide(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  // Any five months from March on, short of February, have 153 days: April, index 1, starts at
  // (153 + 2) / 5 = 31 and May at 61.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, which makes the latter day 0.
  return era * 146097 + dayOfEra - 719468;
}

civilDay civilFromDays(std::int64_t days) {
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floorDivide(shifted, 146097);
  const std::int64_t dayOfEra = shifted - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this is
  // 145999 / 365 = 399; without the final term it would be 400, a year too far.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // March is 0
  civilDay date;
  date.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  date.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

}  // namespace tally::base
