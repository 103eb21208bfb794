#pragma once
// Reading one row of a PostgreSQL result into a record, column by column in the order of the
// record's field table, by the same conversions as SQLite's rows. Fields are std::int64_t or
// std::string. The result is read, never changed: any number of threads may read it at once.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/outcome.h"
#include "base/record.h"

struct pg_result;

namespace tally::store {

using base::outcome;

int resultColumns(const pg_result* result);
int resultRows(const pg_result* result);

// Converts column `index` of row `row` into *into. On failure *into is unchanged and the text
// names the column: "sql: Scan error on column index ..., name ...: <reason>".
outcome readResultColumn(const pg_result* result, int row, int index, std::int64_t* into);
outcome readResultColumn(const pg_result* result, int row, int index, std::string* into);

// Fills *into from row `row`. A failed conversion stops at its column: the fields before it
// are filled, the others keep their values.
template <class Record>
outcome readResultRow(const pg_result* result, int row, Record* into);

}  // namespace tally::store

#include "store/columns.h"

namespace tally::store {

template <class Record>
outcome readResultRow(const pg_result* result, int row, Record* into) {
  if (outcome counted = checkColumnCount(resultColumns(result), base::fieldCount<Record>());
      !counted.ok())
    return counted;
  outcome read = outcome::success();
  int index = 0;
  std::apply(
      [&](const auto&... column) {
        (void)((read = readResultColumn(result, row, index++, &(into->*column.member)),
                read.ok()) &&
               ...);
      },
      Record::fields());
  return read;
}

}  // namespace tally::store
