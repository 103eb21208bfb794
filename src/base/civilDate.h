#pragma once
// Dates on the proleptic Gregorian calendar, counted in days from 1970-01-01. Valid for every
// year a std::int64_t day count can reach.

#include <cstdint>

namespace tally::base {

struct civilDay {
  std::int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to daysInMonth(year, month)
};

bool isLeapYear(std::int64_t year);
// `month` is 1 to 12.
int daysInMonth(std::int64_t year, int month);
// Days since 1970-01-01 (negative before it) of a date whose month is 1 to 12; the day is not
// checked, so day 0 is the last of the month before.
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
civilDay civilFromDays(std::int64_t days);

}  // namespace tally::base
