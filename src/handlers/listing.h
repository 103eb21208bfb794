#pragma once
// What the listing and lookup handlers share: reading every row of a query, and looking up the
// one row a report needs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/failure.h"
#include "store/database.h"

namespace tally::handlers {

// Runs `sql` as a many-row query and appends each row to *rows. A query that cannot run, or a
// step to the next row that fails, fails the request abruptly. False when a row cannot be read:
// *rows then holds the rows before it. The cursor is closed on every path.
template <class Record>
bool readListing(std::string_view sql, std::vector<Record>* rows) {
  store::cursor cursor;
  if (base::outcome opened = store::db.query(sql, &cursor); !opened.ok())
    shell::failAbruptly(opened.text());
  while (cursor.next()) {
    Record row;
    if (!cursor.read(&row).ok()) return false;
    rows->push_back(std::move(row));
  }
  // A locked or broken file is not an empty table.
  if (!cursor.failure().ok()) shell::failAbruptly(cursor.failure().text());
  return true;
}

// The first row of `sql` run with `id`; anything short of a readable row fails the request
// abruptly with the access layer's error.
template <class Record>
Record lookUp(std::string_view sql, std::int64_t id) {
  store::preparedStatement lookup;
  if (base::outcome prepared = store::db.prepare(sql, &lookup); !prepared.ok())
    shell::failAbruptly(prepared.text());
  Record found;
  if (base::outcome read = lookup.queryRow({id}, &found); !read.ok())
    shell::failAbruptly(read.text());
  return found;
}

}  // namespace tally::handlers
