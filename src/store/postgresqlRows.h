#pragma once
// One row of a PostgreSQL result as the record reader (store/rowSource.h) sees it, converted by
// the same table as SQLite's rows (store/columns.h). The result is read, never changed: any
// number of threads may read it at once.

#include <cstdint>
#include <string>

#include "base/outcome.h"
#include "store/rowSource.h"

struct pg_result;

namespace tally::store {

int resultColumns(const pg_result* result);
int resultRows(const pg_result* result);

// Converts column `index` of row `row` into *into. On failure *into is unchanged and the text
// names the column: "sql: Scan error on column index ..., name ...: <reason>".
outcome readResultColumn(const pg_result* result, int row, int index, std::int64_t* into);
outcome readResultColumn(const pg_result* result, int row, int index, std::string* into);

// Row `row` of a result, read by the shared record reader.
class postgresqlRow final : public rowSource {
 public:
  postgresqlRow(const pg_result* result, int row) : result_(result), row_(row) {}
  int columnCount() const override { return resultColumns(result_); }
  outcome readColumn(int index, std::int64_t* into) override {
    return readResultColumn(result_, row_, index, into);
  }
  outcome readColumn(int index, std::string* into) override {
    return readResultColumn(result_, row_, index, into);
  }

 private:
  const pg_result* result_;
  int row_;
};

}  // namespace tally::store
