/*
 * Converts a column's value to the integer or string field it is read into, and writes doubles as
 * text. Both convertColumn() overloads go through convertNamed(), which calls the convert() for
 * the field's type and adds the column's index and name to a failure. Reals become integers by way
 * of realText(), so its format decides which are accepted. A failed conversion leaves the field as
 * it was.
 */
#include "store/columns.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/ascii.h"
#include "base/text.h"
#include "store/rowSource.h"  // checkColumnCount

namespace tally::store {
namespace {

// Takes one optional sign and then digits alone: "", "-", "+-5" and " 5" are invalid syntax.
outcome integerFromText(std::string_view kind, std::string_view text, std::int64_t* into) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && base::isDigit(c);
  const auto failed = [&](std::string_view reason) {
    std::string message = "converting ";
    message.append(kind)
        .append(" ")
        .append(base::quotedText(text))
        .append(" to int: ")
        .append(reason);
    return outcome::failure(std::move(message));
  };
  if (!syntax) return failed("invalid syntax");
  // Accumulated as a negative number, whose range is one larger.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // which makes the bound exact: at -922337203685477580 a further 8 gives the same bound and
    // passes, reaching kMin, while a 9 gives -922337203685477579 and fails.
    if (value < (kMin + digit) / 10) return failed("value out of range");
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" without a minus ends at kMin, which has no positive counterpart to
    // negate to.
    if (value == kMin) return failed("value out of range");
    value = -value;
  }
  *into = value;
  return outcome::success();
}

outcome unsupported(std::string_view kind, std::string_view target) {
  std::string message = "converting ";
  message.append(kind).append(" to ").append(target).append(" is unsupported");
  return outcome::failure(std::move(message));
}

outcome convert(const columnValue& value, std::int64_t* into) {
  switch (value.kind) {
    case valueKind::integer:
      *into = value.integer;
      return outcome::success();
    case valueKind::real:
      // Only a real whose text is plain digits converts: 42.0 gives "42", but 2.5 and 1e6, written
      // "1e+06", fail as invalid syntax.
      return integerFromText("real", realText(value.real), into);
    case valueKind::text:
      return integerFromText("text", value.bytes, into);
    case valueKind::blob:
      return integerFromText("blob", value.bytes, into);
    case valueKind::null:
      return unsupported("NULL", "int");
    case valueKind::time:
      return unsupported("time", "int");
    case valueKind::boolean:
      return unsupported("boolean", "int");
  }
  return unsupported("value", "int");
}

outcome convert(const columnValue& value, std::string* into) {
  switch (value.kind) {
    case valueKind::integer:
      *into = std::to_string(value.integer);
      return outcome::success();
    case valueKind::real:
      *into = realText(value.real);
      return outcome::success();
    case valueKind::text:
    case valueKind::blob:
      into->assign(value.bytes);
      return outcome::success();
    case valueKind::null:
      return unsupported("NULL", "string");
    case valueKind::time:
      *into = formatTime(value.time);
      return outcome::success();
    case valueKind::boolean:
      *into = value.truth ? "true" : "false";
      return outcome::success();
  }
  return unsupported("value", "string");
}

}  // namespace

// `Field` picks the convert() overload at compile time, so a new field type needs its own
// convert() as well as a convertColumn().
template <class Field>
outcome convertNamed(const columnValue& value, int index, std::string_view name, Field* into) {
  outcome converted = convert(value, into);
  if (converted.ok()) return converted;
  std::string message = "sql: Scan error on column index ";
  message.append(std::to_string(index))
      .append(", name ")
      .append(base::quotedText(name))
      .append(": ")
      .append(converted.text());
  return outcome::failure(std::move(message));
}

outcome convertColumn(const columnValue& value, int index, std::string_view name,
                      std::int64_t* into) {
  return convertNamed(value, index, name, into);
}

outcome convertColumn(const columnValue& value, int index, std::string_view name,
                      std::string* into) {
  return convertNamed(value, index, name, into);
}

outcome checkColumnCount(int columns, std::size_t fieldCount) {
  // The sign is tested first: the cast would turn a negative count into a huge one.
  if (columns >= 0 && static_cast<std::size_t>(columns) == fieldCount) return outcome::success();
  return outcome::failure("sql: expected " + std::to_string(columns) +
                          " destination arguments in Scan, not " + std::to_string(fieldCount));
}

std::string realText(double value) {
  // NaN and the infinities must leave here, as to_chars() writes them without the exponent looked
  // for below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Scientific form gives the shortest round-trip digits and the exponent of the first one.
  std::array<char, 64> buffer{};
  // No error check is needed: the longest results, such as "-1.7976931348623157e+308", take 24 of
  // the 64 characters.
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::scientific);
  const std::string_view scientific(buffer.data(),
                                    static_cast<std::size_t>(written.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The mantissa without its point: 12.5 comes as "1.25e+01" and gives "125" with exponent 1.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  // Exponents from -4 to 5 are written out: 0.0001 and 123456 stay plain, while 0.00001 becomes
  // "1e-05" and 1234567 becomes "1.234567e+06".
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
  } else if (exponent < 0) {
    // 0.00125 has digits "125" and exponent -3, so two zeros follow the point.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else {
    // Digits before the point. 1200 has digits "12" and `whole` 4, so two zeros are added; 12.5
    // has "125" and 2, so the point goes after "12".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits).append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole).append(".").append(digits, whole);
    }
  }
  return out;
}

}  // namespace tally::store
