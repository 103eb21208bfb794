/*
 * Checks how stored times are read, from text or from an integer, and written back in one normal
 * form. Text goes through parseTimeText, integers through pointFromEpoch, and both results are
 * compared by way of formatTime. Text that fits no layout gives no error but the default
 * pointInTime, so callers cannot tell it from a stored zero time.
 */
#include "store/timeText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace tally::store {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

TEST(timeText, layoutsThatAcceptTheWholeText) {
  struct testCase {
    std::string_view stored;
    std::string_view written;
  };
  // One trailing Z is dropped before matching, which is why "+02:00Z" is accepted with its offset
  // kept. A zero offset of either sign is written as Z. Fractions may start with a point or a
  // comma, are cut and not rounded after nine digits, and lose trailing zeros: ".000" disappears
  // entirely.
  const testCase cases[] = {
      {"2023-05-01 10:00:00", "2023-05-01T10:00:00Z"},
      {"2023-05-01T10:00:00", "2023-05-01T10:00:00Z"},
      {"2023-05-01 10:00:00Z", "2023-05-01T10:00:00Z"},
      {"2023-05-01 10:00:00+02:00", "2023-05-01T10:00:00+02:00"},
      {"2023-05-01T10:00:00-05:30", "2023-05-01T10:00:00-05:30"},
      {"2023-05-01 10:00:00+00:00", "2023-05-01T10:00:00Z"},
      {"2023-05-01 10:00:00-00:00", "2023-05-01T10:00:00Z"},
      {"2023-05-01 10:00:00+02:00Z", "2023-05-01T10:00:00+02:00"},
      {"2023-05-01T10:00:00.123456789Z", "2023-05-01T10:00:00.123456789Z"},
      {"2023-05-01 10:00:00,5", "2023-05-01T10:00:00.5Z"},
      {"2023-05-01 10:00:00.000", "2023-05-01T10:00:00Z"},
      {"2023-05-01 10:00:00.1234567891999", "2023-05-01T10:00:00.123456789Z"},
      {"2023-05-01 10:00:00.25+01:00", "2023-05-01T10:00:00.25+01:00"},
      {"2023-05-01 9:05:07", "2023-05-01T09:05:07Z"},
      {"2023-05-01T9:05", "2023-05-01T09:05:00Z"},
      {"2023-05-01 23:59", "2023-05-01T23:59:00Z"},
      {"2023-05-01", "2023-05-01T00:00:00Z"},
      {"2023-05-01Z", "2023-05-01T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2000-02-29 12:00", "2000-02-29T12:00:00Z"},
      {"0000-02-29", "0000-02-29T00:00:00Z"},
      {"9999-12-31 23:59:59.999999999", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.stored);
    const pointInTime parsed = parseTimeText(c.stored);
    EXPECT_EQ(formatTime(parsed), c.written);
    EXPECT_EQ(parseTimeText(formatTime(parsed)), parsed);  // what we write, we read back
  }
}

TEST(timeText, anythingElseIsTheZeroTime) {
  // Each entry breaks a single rule of shape or calendar; 1900 is no leap year, though 2000 above
  // is. The last one has an explicit length so that its zero byte counts as text.
  const std::string_view rejected[] = {
      "",
      "Z",
      "not a time",
      "2023-05-01 10:00:00ZZ",     // only one Z is dropped
      "2023-05-01 10:00:00 ",      // the whole text must be taken
      "2023-05-01 10:00:00.",      // a point without digits is no fraction
      "2023-05-01 10:00:00+0200",  // the offset needs its colon
      "2023-05-01 10:00+02:00",    // offsets only come after seconds
      "2023-05-01+02:00",
      "2023-05-01 10:00:00.5.5",
      "2023-5-01",
      "23-05-01",
      "2023-05-01 100:00",
      "2023-05-01 10:0",
      "2023-05-01 10",
      "2023-05-01x10:00",
      "2023-13-01",
      "2023-00-10",
      "2023-04-31",
      "2023-02-29",
      "1900-02-29",
      "2023-05-00",
      "2023-05-01 24:00",
      "2023-05-01 10:60",
      "2023-05-01 10:00:60",
      "+2023-05-01",
      std::string_view("2023-05-01\0", 11),
  };
  for (std::string_view text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseTimeText(text), pointInTime{});
  }
  // Ties the default value used above to the first instant of year 1.
  EXPECT_EQ(formatTime(pointInTime{}), kZeroTime);
}

TEST(timeText, integersCountSecondsOrMillisecondsFromTheEpoch) {
  struct testCase {
    std::int64_t value;
    std::string_view written;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // A magnitude up to 1'000'000'000'000 counts seconds, a larger one milliseconds, so adding one
  // moves the result from the year 33658 back to 2001. Negative values round down to the second
  // and the fraction counts forward: one millisecond before 22:13:20 is written 22:13:19.999. The
  // extremes show that neither end of the integer range overflows.
  const testCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1682935200, "2023-05-01T10:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {1'000'000'000'000, "33658-09-27T01:46:40Z"},  // the largest count of seconds
      {1'000'000'000'001, "2001-09-09T01:46:40.001Z"},
      {1682935200123, "2023-05-01T10:00:00.123Z"},
      {-1'000'000'000'001, "1938-04-24T22:13:19.999Z"},
      {kMax, "292278994-08-17T07:12:55.807Z"},
      {kMin, "-292275055-05-16T16:47:04.192Z"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(formatTime(pointFromEpoch(c.value)), c.written);
  }
}

}  // namespace
}  // namespace tally::store
