/*
 * Reads one column of a SQLite statement's current row into an integer or string field. The
 * storage class of the value itself comes first; for integers and text the column's declared type
 * can then turn the value into a time or a boolean. The result goes to convertColumn, which fills
 * the field or reports the failure. Declared types can be cached across rows in a declaredTypes,
 * which is filled lazily, one column at a time.
 */
#include "store/rows.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/ascii.h"
#include "store/columns.h"
#include "store/timeText.h"

namespace tally::store {
namespace {

// Starts at 1 because 0 marks a column not yet looked up in declaredTypes.
enum class declared : unsigned char { other = 1, dateOrTime, boolean };

declared lookUpDeclared(sqlite3_stmt* statement, int index) {
  const char* type = sqlite3_column_decltype(statement, index);
  // SQLite gives no declared type for an expression or a subquery's computed column, so such
  // values keep their storage class.
  if (type == nullptr) return declared::other;
  const std::string_view text(type);
  if (base::equalsIgnoringCase(text, "date") || base::equalsIgnoringCase(text, "datetime") ||
      base::equalsIgnoringCase(text, "timestamp"))
    return declared::dateOrTime;
  if (base::equalsIgnoringCase(text, "boolean")) return declared::boolean;
  return declared::other;
}

}  // namespace

// Passes the kind as a plain byte, since the enum is private to this source while the header has
// to name this function as a friend. Without a cache each call asks SQLite again.
unsigned char declaredKind(sqlite3_stmt* statement, int index, declaredTypes* known) {
  if (known == nullptr) return static_cast<unsigned char>(lookUpDeclared(statement, index));
  // The first call, or the first after forget(), makes one zeroed slot per result column.
  if (known->kinds_.empty())
    known->kinds_.assign(static_cast<std::size_t>(std::max(sqlite3_column_count(statement), 0)), 0);
  const auto at = static_cast<std::size_t>(index);
  if (at >= known->kinds_.size()) return static_cast<unsigned char>(declared::other);
  if (known->kinds_[at] == 0)
    known->kinds_[at] = static_cast<unsigned char>(lookUpDeclared(statement, index));
  return known->kinds_[at];
}

namespace {

declared declaredType(sqlite3_stmt* statement, int index, declaredTypes* known) {
  return static_cast<declared>(declaredKind(statement, index, known));
}

std::string_view bytesOf(const void* data, int size) {
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// For text and blobs the value only points into SQLite's memory, which lasts until the statement
// is stepped, reset or finalized or the column is converted, so it must be used before then.
columnValue takeColumn(sqlite3_stmt* statement, int index, declaredTypes* known) {
  columnValue value;
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      value.kind = valueKind::integer;
      value.integer = sqlite3_column_int64(statement, index);
      switch (declaredType(statement, index, known)) {
        case declared::dateOrTime:
          value.kind = valueKind::time;
          value.time = pointFromEpoch(value.integer);
          break;
        case declared::boolean:
          value.kind = valueKind::boolean;
          // Only positive integers are true: 1 and 2 are, 0 and -1 are not.
          value.truth = value.integer > 0;
          break;
        case declared::other:
          break;
      }
      break;
    case SQLITE_FLOAT:
      value.kind = valueKind::real;
      value.real = sqlite3_column_double(statement, index);
      break;
    case SQLITE_TEXT: {
      value.kind = valueKind::text;
      const unsigned char* text = sqlite3_column_text(statement, index);  // before the size
      // Fetching the text may convert it to UTF-8, which changes its length, so the size is that
      // of the converted form.
      value.bytes = bytesOf(text, sqlite3_column_bytes(statement, index));
      if (declaredType(statement, index, known) == declared::dateOrTime) {
        value.kind = valueKind::time;
        value.time = parseTimeText(value.bytes);
      }
      break;
    }
    case SQLITE_BLOB: {
      value.kind = valueKind::blob;
      const void* blob = sqlite3_column_blob(statement, index);  // before the size
      value.bytes = bytesOf(blob, sqlite3_column_bytes(statement, index));
      break;
    }
    // A null leaves the value as it was constructed.
    default:
      break;
  }
  return value;
}

template <class Field>
outcome readInto(sqlite3_stmt* statement, int index, Field* into, declaredTypes* known) {
  const char* name = sqlite3_column_name(statement, index);
  return convertColumn(takeColumn(statement, index, known), index, name == nullptr ? "" : name,
                       into);
}

}  // namespace

int sqliteRow::columnCount() const { return sqlite3_column_count(statement_); }

outcome readColumn(sqlite3_stmt* statement, int index, std::int64_t* into, declaredTypes* known) {
  return readInto(statement, index, into, known);
}

outcome readColumn(sqlite3_stmt* statement, int index, std::string* into, declaredTypes* known) {
  return readInto(statement, index, into, known);
}

}  // namespace tally::store
