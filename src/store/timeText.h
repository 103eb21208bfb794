#pragma once
// Points in time as date and time columns hold them: parsed from the stored text, or counted
// from the epoch, and written back as text. Pure functions, safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace tally::store {

// A civil date and time as read, kept in the offset it was read with (no conversion to UTC).
// The default value is the zero time, 0001-01-01T00:00:00Z.
struct pointInTime {
  std::int64_t year = 1;
  int month = 1;   // 1-12
  int day = 1;     // 1-31, valid for the month
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-59
  int nanosecond = 0;
  bool utc = true;
  int offsetMinutes = 0;  // east of UTC; 0 whenever utc

  friend bool operator==(const pointInTime&, const pointInTime&) = default;
};

// Reads the text of a date or time column: one trailing "Z" is dropped, then the first layout
// that takes the whole text wins: date, " " or "T", hours:minutes:seconds with an optional
// fraction and an offset; the same without the offset; without the fraction; hours:minutes;
// the date alone. Anything else, or a field out of range, gives the zero time.
pointInTime parseTimeText(std::string_view text);

// An integer of a date or time column: seconds since 1970-01-01T00:00:00Z, or milliseconds
// when its magnitude exceeds 10^12. Always UTC.
pointInTime pointFromEpoch(std::int64_t value);

// YYYY-MM-DDTHH:MM:SS, a fraction without trailing zeros when not zero, then Z or +hh:mm.
std::string formatTime(const pointInTime& time);

}  // namespace tally::store
