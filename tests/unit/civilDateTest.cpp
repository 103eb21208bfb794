/*
 * Checks the conversion between Gregorian calendar dates and day counts from 1970-01-01, in both
 * directions. A table of fixed dates pins absolute values on both sides of the epoch, and a sweep
 * over four centuries then shows that consecutive dates get consecutive numbers. The sweep takes
 * its month lengths from daysInMonth, so it leans on the leap year rules tested first.
 */
#include "base/civilDate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tally::base {
namespace {

TEST(civilDate, leapYearsAndMonthLengths) {
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_TRUE(isLeapYear(2024));
  EXPECT_TRUE(isLeapYear(0));
  EXPECT_TRUE(isLeapYear(-4));
  EXPECT_FALSE(isLeapYear(1900));
  EXPECT_FALSE(isLeapYear(2023));
  EXPECT_EQ(daysInMonth(2024, 2), 29);
  EXPECT_EQ(daysInMonth(1900, 2), 28);
  EXPECT_EQ(daysInMonth(2023, 1), 31);
  EXPECT_EQ(daysInMonth(2023, 4), 30);
  EXPECT_EQ(daysInMonth(2023, 12), 31);
}

TEST(civilDate, dayCountsOfKnownDates) {
  struct testCase {
    std::int64_t year;
    int month;
    int day;
    std::int64_t days;
  };
  // Year 0 exists and is a leap year: from -1-12-31 to 0-03-01 are 1 + 31 + 29 = 61 days, and
  // -719529 + 61 = -719468.
  const testCase cases[] = {
      {1970, 1, 1, 0},     {1969, 12, 31, -1},    {2000, 2, 29, 11016},
      {2000, 3, 1, 11017}, {1994, 11, 6, 9075},   {1, 1, 1, -719162},
      {0, 3, 1, -719468},  {-1, 12, 31, -719529}, {9999, 12, 31, 2932896},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days);
    const civilDay date = civilFromDays(c.days);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day, c.day);
  }
}

TEST(civilDate, everyDayOfFourCenturiesRoundTrips) {
  // Just the start comes from the function under test. After that the count grows by one per day,
  // so a gap or repeat at a month end fails.
  std::int64_t expected = daysFromCivil(1900, 1, 1);
  for (std::int64_t year = 1900; year < 2300; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= daysInMonth(year, month); ++day, ++expected) {
        ASSERT_EQ(daysFromCivil(year, month, day), expected) << year << "-" << month << "-" << day;
        const civilDay date = civilFromDays(expected);
        ASSERT_EQ(date.year, year);
        ASSERT_EQ(date.month, month);
        ASSERT_EQ(date.day, day);
      }
    }
  }
}

}  // namespace
}  // namespace tally::base
