#pragma once
// Reading the current row of a SQLite statement into a record, column by column in the order
// of the record's field table. Fields are std::int64_t or std::string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/outcome.h"
#include "base/record.h"
#include "base/text.h"  // quotedText, used in its error texts

struct sqlite3_stmt;

namespace tally::store {

// The store answers every expected failure as a base::outcome.
using base::outcome;

// The declared types of one statement's result columns, as far as the conversions care, kept
// while the rows of that statement are read so that each is looked up once, not once a row.
class declaredTypes {
 public:
  void forget() { kinds_.clear(); }

 private:
  friend unsigned char declaredKind(sqlite3_stmt* statement, int index, declaredTypes* known);
  std::vector<unsigned char> kinds_;  // 0: not looked up yet
};

// Fails, naming both counts, when the row has another number of columns than fieldCount.
outcome checkColumnCount(sqlite3_stmt* statement, std::size_t fieldCount);

// Converts column `index` of the current row into *into. On failure *into is unchanged and the
// text names the column: "sql: Scan error on column index ..., name ...: <reason>". `known`,
// when given, must belong to this statement alone.
outcome readColumn(sqlite3_stmt* statement, int index, std::int64_t* into,
                   declaredTypes* known = nullptr);
outcome readColumn(sqlite3_stmt* statement, int index, std::string* into,
                   declaredTypes* known = nullptr);

// Fills *row from the current row. A failed conversion stops at its column: the fields
// before it are filled, the others keep their values.
template <class Record>
outcome readRow(sqlite3_stmt* statement, Record* row, declaredTypes* known = nullptr) {
  if (outcome counted = checkColumnCount(statement, base::fieldCount<Record>()); !counted.ok())
    return counted;
  outcome result = outcome::success();
  int index = 0;
  std::apply(
      [&](const auto&... column) {
        (void)((result = readColumn(statement, index++, &(row->*column.member), known),
                result.ok()) &&
               ...);
      },
      Record::fields());
  return result;
}

// The shortest decimal text that reads back as the same double: plain, such as "5" or
// "0.0001", or with an exponent below 1e-4 and from 1e6 up, such as "1.5e+06" or "1e-05".
std::string realText(double value);

}  // namespace tally::store
