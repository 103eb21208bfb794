/*
 * Reads one cell of a libpq result into an integer or string field. The column's type id picks a
 * value kind, the server's text is parsed into that kind, and convertColumn then fills the field
 * or reports the failure. The conversion runs as a callback inside withColumn, because the bytes
 * of a bytea value live in a buffer that is freed when withColumn returns.
 */
#include "store/postgresqlRows.h"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "store/columns.h"
#include "store/postgresqlHandles.h"
#include "store/timeText.h"

namespace tally::store {
namespace {

// Type ids fixed in PostgreSQL's own catalogue, the same on every server.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700, kDate = 1082, kTimestamp = 1114,
              kTimestampWithZone = 1184;

// The server writes a whole-hour offset as "+02"; the time parser reads "+02:00".
pointInTime timeFromServerText(std::string_view text) {
  std::string full(text);
  const std::size_t sign = full.find_last_of("+-");
  // The last sign must stand three characters from the end, and a colon must occur somewhere.
  // "2024-05-01 10:00:00+02" gains ":00", "+05:30" is already complete, and the plain date
  // "2024-05-01" also ends in a sign and two digits but has no colon, so it stays as it is.
  if (sign != std::string::npos && sign + 3 == full.size() && full.find(':') != std::string::npos)
    full.append(":00");
  return parseTimeText(full);
}

// Reads the value and hands it to `use` while its buffers are alive.
template <class Use>
outcome withColumn(const pg_result* result, int row, int index, Use use) {
  columnValue value;
  // libpq returns an empty string for a null, so only this test tells the two apart; a null goes
  // on as an untouched columnValue.
  if (PQgetisnull(result, row, index)) return use(value);
  const std::string_view text(PQgetvalue(result, row, index),
                              static_cast<std::size_t>(PQgetlength(result, row, index)));
  switch (PQftype(result, index)) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      value.kind = valueKind::integer;
      value.integer = std::strtoll(std::string(text).c_str(), nullptr, 10);
      return use(value);
    case kFloat4:
    case kFloat8:
    case kNumeric:
      value.kind = valueKind::real;
      value.real = std::strtod(std::string(text).c_str(), nullptr);
      return use(value);
    case kBool:
      value.kind = valueKind::boolean;
      // The server's text form of a boolean is "t" or "f".
      value.truth = text == "t";
      return use(value);
    case kDate:
    case kTimestamp:
    case kTimestampWithZone:
      value.kind = valueKind::time;
      value.time = timeFromServerText(text);
      return use(value);
    case kBytea: {
      std::size_t length = 0;
      // libpq allocates the unescaped copy; the handle frees it after `use` has returned, so
      // value.bytes must not be kept beyond that call.
      const libpqBytes bytes(PQunescapeBytea(
          reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, index)), &length));
      value.kind = valueKind::blob;
      if (bytes) value.bytes = {reinterpret_cast<const char*>(bytes.get()), length};
      return use(value);
    }
    default:
      value.kind = valueKind::text;
      value.bytes = text;
      return use(value);
  }
}

template <class Field>
outcome readInto(const pg_result* result, int row, int index, Field* into) {
  const char* name = PQfname(result, index);
  return withColumn(result, row, index, [&](const columnValue& value) {
    return convertColumn(value, index, name == nullptr ? "" : name, into);
  });
}

}  // namespace

int resultColumns(const pg_result* result) { return PQnfields(result); }
int resultRows(const pg_result* result) { return PQntuples(result); }

outcome readResultColumn(const pg_result* result, int row, int index, std::int64_t* into) {
  return readInto(result, row, index, into);
}

outcome readResultColumn(const pg_result* result, int row, int index, std::string* into) {
  return readInto(result, row, index, into);
}

}  // namespace tally::store
