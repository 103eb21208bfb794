#pragma once
// What the listing handlers share: reading every row of a query.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/failure.h"
#include "store/database.h"

namespace tally::handlers {

// Appends each row of `cursor` to *rows. A step to the next row that fails fails the request
// abruptly. False when a row cannot be read: *rows then holds the rows before it.
template <class Record>
bool readRows(store::cursor& cursor, std::vector<Record>* rows) {
  while (cursor.next()) {
    Record row;
    if (!cursor.read(&row).ok()) return false;
    rows->push_back(std::move(row));
  }
  // A locked or broken file is not an empty table.
  if (!cursor.failure().ok()) shell::failAbruptly(cursor.failure().text());
  return true;
}

// Runs `sql` as a many-row query and appends each row to *rows, as readRows does. A query that
// cannot run fails the request abruptly. The cursor is closed on every path.
template <class Record>
bool readListing(std::string_view sql, std::vector<Record>* rows) {
  store::cursor cursor;
  if (base::outcome opened = store::db.query(sql, &cursor); !opened.ok())
    shell::failAbruptly(opened.text());
  return readRows(cursor, rows);
}

}  // namespace tally::handlers
