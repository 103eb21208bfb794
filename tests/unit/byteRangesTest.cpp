/*
 * Runs parseRange over a table of range headers and representation sizes, and compares the verdict
 * and the resulting start and length pairs.
 */
#include "web/byteRanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tally::web {
namespace {

TEST(byteRanges, rangesAreClippedToTheRepresentation) {
  struct testCase {
    std::string_view header;
    std::int64_t size;
    rangeVerdict verdict;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // start, length
  };
  using v = rangeVerdict;
  // An end beyond the size is clipped: 8-100 of 10 bytes starts at 8 and has length 2. A suffix
  // counts from the end, so -3 starts at 7. Ranges outside the data are dropped, and noOverlap is
  // expected when none is left. The last two cases sit on either side of the largest 64-bit value:
  // one past it is malformed, the value itself is clipped.
  const testCase cases[] = {
      {"", 10, v::ok, {}},
      {"bytes=0-4", 10, v::ok, {{0, 5}}},
      {"bytes=5-", 10, v::ok, {{5, 5}}},
      {"bytes=-3", 10, v::ok, {{7, 3}}},
      {"bytes=-30", 10, v::ok, {{0, 10}}},
      {"bytes=8-100", 10, v::ok, {{8, 2}}},
      {"bytes= 0-0 , ,2-3", 10, v::ok, {{0, 1}, {2, 2}}},
      {"bytes=+1-2", 10, v::ok, {{1, 2}}},
      {"bytes=10-", 10, v::noOverlap, {}},
      {"bytes=-0", 10, v::noOverlap, {}},
      {"bytes=10-20,0-1", 10, v::ok, {{0, 2}}},
      {"bytes=0-0", 0, v::noOverlap, {}},
      {"items=0-1", 10, v::malformed, {}},
      {"bytes=1", 10, v::malformed, {}},
      {"bytes=3-2", 10, v::malformed, {}},
      {"bytes=-", 10, v::malformed, {}},
      {"bytes=--1", 10, v::malformed, {}},
      {"bytes=-1-2", 10, v::malformed, {}},
      {"bytes=a-b", 10, v::malformed, {}},
      {"bytes=0-9223372036854775808", 10, v::malformed, {}},
      {"bytes=0-9223372036854775807", 10, v::ok, {{0, 10}}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.header);
    const parsedRanges parsed = parseRange(c.header, c.size);
    EXPECT_EQ(parsed.verdict, c.verdict);
    // Copied into pairs so that one comparison covers count, order and both numbers.
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const byteRange& r : parsed.ranges) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.ranges);
  }
}

}  // namespace
}  // namespace tally::web
