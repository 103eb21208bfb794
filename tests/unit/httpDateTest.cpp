/*
 * Checks the conversion between HTTP date text and seconds since the Unix epoch in both
 * directions. A table drives the parser over accepted and refused spellings, while the formatter
 * is compared with fixed texts and then fed back through the parser, so the two must agree with
 * each other as well.
 */
#include "shell/httpDate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tally::shell {
namespace {

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(httpDate, parsesTheThreeFormsAndRejectsTheRest) {
  struct testCase {
    std::string_view text;
    // Empty when the text must be refused. No number could stand for that, since -1 is a valid
    // result, one second before the epoch.
    std::optional<std::int64_t> seconds;
  };
  // The day is checked against its month and year: 29 Feb passes for 2000 but not for 1999, and 31
  // Nov is refused. A one-digit hour is taken, a one-digit day in the comma form is not.
  const testCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kModified},
      {"sun, 06 nov 1994 08:49:37 GMT", kModified},      // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", kModified},      // the weekday is not checked
      {"Sun, 06 Nov 1994 08:49:37.999 GMT", kModified},  // fractions dropped
      {"Sun, 06 Nov 1994 8:49:37 GMT", kModified},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kModified},
      {"Sunday, 06-Nov-94 08:49:37 PST", kModified},
      {"Sunday, 06-Nov-94 08:49:37 UTC", kModified},
      {"Sun Nov  6 08:49:37 1994", kModified},
      {"Sun Nov 06 08:49:37 1994", kModified},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Sunday, 06-Nov-68 08:49:37 GMT", 3119417377},  // two-digit years below 69: 2000s
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Mon, 29 Feb 1999 08:00:00 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.seconds);
  }
}

TEST(httpDate, formatsIMFFixdate) {
  EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(951868799), "Tue, 29 Feb 2000 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // 4102444800 is the first second of 2100, a moment that the table above does not hold.
  for (std::int64_t seconds : {std::int64_t{0}, kModified, std::int64_t{4102444800}})
    EXPECT_EQ(parseHttpDate(formatHttpDate(seconds)), seconds);
}

}  // namespace
}  // namespace tally::shell
