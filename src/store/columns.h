#pragma once
// One column value as an engine hands it over, and its conversion into a record field. Both
// engines classify their values into these kinds and then share one table of conversions, so
// that a value reads the same whichever engine holds it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "store/timeText.h"

namespace tally::store {

using base::outcome;

enum class valueKind { integer, real, text, blob, null, time, boolean };

// A column value after the engine's declared type had its say. `bytes` points into the
// engine's own buffer and is valid only as long as that buffer.
struct columnValue {
  valueKind kind = valueKind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
  pointInTime time;
  bool truth = false;
};

// Converts `value`, found in column `index` named `name`, into *into. On failure *into is
// unchanged and the text is "sql: Scan error on column index ..., name ...: <reason>".
outcome convertColumn(const columnValue& value, int index, std::string_view name,
                      std::int64_t* into);
outcome convertColumn(const columnValue& value, int index, std::string_view name,
                      std::string* into);

// The shortest decimal text that reads back as the same double: plain, such as "5" or
// "0.0001", or with an exponent below 1e-4 and from 1e6 up, such as "1.5e+06" or "1e-05".
std::string realText(double value);

}  // namespace tally::store
