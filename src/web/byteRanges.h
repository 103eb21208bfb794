#pragma once
// The Range header of the static files: "bytes=" and a list of first-last, first- and -suffix
// ranges.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tally::web {

struct byteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class rangeVerdict { ok, malformed, noOverlap };

struct parsedRanges {
  rangeVerdict verdict = rangeVerdict::ok;
  std::vector<byteRange> ranges;  // only with ok; empty when the header is empty
};

// A Range header against a representation of `size` bytes. Each range returned lies inside
// the representation and holds at least one byte; ranges that start past the end are left out,
// and noOverlap means that none was left.
parsedRanges parseRange(std::string_view header, std::int64_t size);

}  // namespace tally::web
