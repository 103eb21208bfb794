#pragma once
// One row as an engine stands on it, and the one reader that fills a record from it, column by
// column in the order of the record's field table. Fields are std::int64_t or std::string.
// Both engines hand their rows over as a rowSource, so a record reads the same on either.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/outcome.h"
#include "base/record.h"

namespace tally::store {

// The store answers every expected failure as a base::outcome.
using base::outcome;

class rowSource {
 public:
  virtual ~rowSource() = default;
  virtual int columnCount() const = 0;
  // Converts column `index` into *into. On failure *into is unchanged and the text names the
  // column: "sql: Scan error on column index ..., name ...: <reason>".
  virtual outcome readColumn(int index, std::int64_t* into) = 0;
  virtual outcome readColumn(int index, std::string* into) = 0;
};

// Fails, naming both counts, when a row of `columns` columns cannot fill `fieldCount` fields.
outcome checkColumnCount(int columns, std::size_t fieldCount);

// Fills *into from `row`. A failed conversion stops at its column: the fields before it are
// filled, the others keep their values.
template <class Record>
outcome readRecord(rowSource& row, Record* into) {
  if (outcome counted = checkColumnCount(row.columnCount(), base::fieldCount<Record>());
      !counted.ok())
    return counted;
  outcome read = outcome::success();
  int index = 0;
  std::apply(
      [&](const auto&... column) {
        (void)((read = row.readColumn(index++, &(into->*column.member)), read.ok()) && ...);
      },
      Record::fields());
  return read;
}

// A record to be filled, with its reader: what a query hands to an engine, which knows no
// record type. Points at the record, which must outlive it.
class rowReader {
 public:
  template <class Record>
  explicit rowReader(Record* record)
      : record_(record), read_([](void* target, rowSource& row) {
          return readRecord(row, static_cast<Record*>(target));
        }) {}
  outcome operator()(rowSource& row) const { return read_(record_, row); }

 private:
  void* record_;
  outcome (*read_)(void*, rowSource&);
};

}  // namespace tally::store
