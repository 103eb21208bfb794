#pragma once
// The current row of a SQLite statement as the record reader (store/rowSource.h) sees it: each
// column classified by SQLite's type and the declared one, then converted by store/columns.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "store/rowSource.h"

struct sqlite3_stmt;

namespace tally::store {

// The declared types of one statement's result columns, as far as the conversions care, kept
// while the rows of that statement are read so that each is looked up once, not once a row.
class declaredTypes {
 public:
  void forget() { kinds_.clear(); }

 private:
  friend unsigned char declaredKind(sqlite3_stmt* statement, int index, declaredTypes* known);
  std::vector<unsigned char> kinds_;  // 0: not looked up yet
};

// Converts column `index` of the current row into *into. On failure *into is unchanged and the
// text names the column: "sql: Scan error on column index ..., name ...: <reason>". `known`,
// when given, must belong to this statement alone.
outcome readColumn(sqlite3_stmt* statement, int index, std::int64_t* into,
                   declaredTypes* known = nullptr);
outcome readColumn(sqlite3_stmt* statement, int index, std::string* into,
                   declaredTypes* known = nullptr);

// The current row of a statement, read by the shared record reader.
class sqliteRow final : public rowSource {
 public:
  explicit sqliteRow(sqlite3_stmt* statement, declaredTypes* known = nullptr)
      : statement_(statement), known_(known) {}
  int columnCount() const override;
  outcome readColumn(int index, std::int64_t* into) override {
    return store::readColumn(statement_, index, into, known_);
  }
  outcome readColumn(int index, std::string* into) override {
    return store::readColumn(statement_, index, into, known_);
  }

 private:
  sqlite3_stmt* statement_;
  declaredTypes* known_;
};

}  // namespace tally::store
