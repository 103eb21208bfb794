/*
 * Checks how one row of a SQLite query fills the fields of a record, and the exact text reported
 * when a value does not fit. The fixture gives each test a new database file; run() changes it and
 * readOne() reads a row back. In the two large tables a value carries two expectations, one for an
 * integer field and one for a text field, which expectInteger and expectText compare with the
 * outcome and the row. The last test calls realText directly, with no database, for the number
 * forms that the real values in those tables also show.
 */
#include "store/rows.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.h"
#include "store/columns.h"  // realText
#include "store/database.h"
#include "storeRecords.h"

namespace tally::store {
namespace {

// The starting values are marks: no query here produces "untouched", so a field that still holds
// it was not written. Columns fill the fields by position, in the order that fields() lists them,
// so that order matters.
struct threeFields {
  std::int64_t a = 0;
  std::string b = "untouched";
  std::int64_t c = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"a", &threeFields::a}, base::field{"b", &threeFields::b},
                      base::field{"c", &threeFields::c}};
  }
};

// A fresh database file in its own temporary directory.
class rowsTest : public ::testing::Test {
 protected:
  rowsTest() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tallyRowsXXXXXX";
    directory_ = mkdtemp(pattern);
    store_.emplace(directory_ + "/data.db");
  }
  ~rowsTest() override {
    // Closes the database before its files are removed. Left to the member's own destructor, that
    // would happen only after the directory was gone.
    store_.reset();
    std::filesystem::remove_all(directory_);
  }

  void run(std::string_view sql) {
    preparedStatement statement;
    ASSERT_TRUE(store_->prepare(sql, &statement).ok()) << sql;
    ASSERT_TRUE(statement.execute({}).ok()) << sql;
  }

  // The outcome may come from the prepare or from the read, so a test can compare its text without
  // knowing which step failed.
  template <class Record>
  outcome readOne(std::string_view sql, Record* row) {
    preparedStatement statement;
    if (outcome prepared = store_->prepare(sql, &statement); !prepared.ok()) return prepared;
    return statement.queryRow({}, row);
  }

  std::string directory_;
  std::optional<database> store_;
};

// The expected text of a field, or the expected reason after "sql: Scan error ...".
struct expected {
  // The value is only a view, so it must point at text that outlives the case, as the literals in
  // the tables do.
  bool ok;
  std::string_view value;
};
expected is(std::string_view value) { return {true, value}; }
expected fails(std::string_view reason) { return {false, reason}; }

// Fits only a query whose single column is named v, since both the index 0 and the name are part
// of the text.
std::string scanError(std::string_view reason) {
  return "sql: Scan error on column index 0, name \"v\": " + std::string(reason);
}

// Compares the number as decimal text, so the same kind of expectation serves integers and texts.
// On failure the row must still hold -7, the value a fresh oneInteger starts with. The ASSERT
// leaves only this helper, and the remaining cases still run.
void expectInteger(const outcome& read, const oneInteger& row, const expected& want) {
  if (want.ok) {
    ASSERT_TRUE(read.ok()) << read.text();
    EXPECT_EQ(std::to_string(row.v), want.value);
  } else {
    EXPECT_EQ(read.text(), scanError(want.value));
    EXPECT_EQ(row.v, -7);
  }
}

// The counterpart for text: "untouched" is what a fresh oneText starts with, so finding it shows
// that the failed read wrote nothing.
void expectText(const outcome& read, const oneText& row, const expected& want) {
  if (want.ok) {
    ASSERT_TRUE(read.ok()) << read.text();
    EXPECT_EQ(row.v, want.value);
  } else {
    EXPECT_EQ(read.text(), scanError(want.value));
    EXPECT_EQ(row.v, "untouched");
  }
}

TEST_F(rowsTest, valuesIntoIntegerAndTextFields) {
  struct testCase {
    std::string_view expression;
    expected integer;
    expected text;
  };
  // A value goes into an integer field by way of its text, and the whole text must be a number: a
  // leading + passes, a space or a trailing letter does not. So 5.0, written "5", fits, while 1e6
  // is refused although it is whole, because it is written "1e+06". Digits beyond the 64-bit
  // range, such as 9223372036854775808, one above the largest, get a reason of their own. Blobs
  // follow the same path: X'3432' holds the bytes of "42".
  const testCase cases[] = {
      {"42", is("42"), is("42")},
      {"CAST('-9223372036854775808' AS INTEGER)", is("-9223372036854775808"),
       is("-9223372036854775808")},
      {"'42'", is("42"), is("42")},
      {"'+42'", is("42"), is("+42")},
      {"'-0'", is("0"), is("-0")},
      {"'9223372036854775807'", is("9223372036854775807"), is("9223372036854775807")},
      {"'-9223372036854775808'", is("-9223372036854775808"), is("-9223372036854775808")},
      {"'42x'", fails(R"(converting text "42x" to int: invalid syntax)"), is("42x")},
      {"' 42'", fails(R"(converting text " 42" to int: invalid syntax)"), is(" 42")},
      {"''", fails(R"(converting text "" to int: invalid syntax)"), is("")},
      {"'-'", fails(R"(converting text "-" to int: invalid syntax)"), is("-")},
      {"'9223372036854775808'",
       fails(R"(converting text "9223372036854775808" to int: value out of range)"),
       is("9223372036854775808")},
      {"'-9223372036854775809'",
       fails(R"(converting text "-9223372036854775809" to int: value out of range)"),
       is("-9223372036854775809")},
      {"'99999999999999999999'",
       fails(R"(converting text "99999999999999999999" to int: value out of range)"),
       is("99999999999999999999")},
      {"'say \"hi\"\\' || char(10)",
       fails(R"(converting text "say \"hi\"\\\n" to int: invalid syntax)"), is("say \"hi\"\\\n")},
      {"5.0", is("5"), is("5")},
      {"-2.0", is("-2"), is("-2")},
      {"123456.0", is("123456"), is("123456")},
      {"5.5", fails(R"(converting real "5.5" to int: invalid syntax)"), is("5.5")},
      {"1e6", fails(R"(converting real "1e+06" to int: invalid syntax)"), is("1e+06")},
      {"1.5e6", fails(R"(converting real "1.5e+06" to int: invalid syntax)"), is("1.5e+06")},
      {"0.0001", fails(R"(converting real "0.0001" to int: invalid syntax)"), is("0.0001")},
      {"0.00001", fails(R"(converting real "1e-05" to int: invalid syntax)"), is("1e-05")},
      {"0.1", fails(R"(converting real "0.1" to int: invalid syntax)"), is("0.1")},
      {"1e100", fails(R"(converting real "1e+100" to int: invalid syntax)"), is("1e+100")},
      {"1e999", fails(R"(converting real "+Inf" to int: invalid syntax)"), is("+Inf")},
      {"X'3432'", is("42"), is("42")},
      {"X''", fails(R"(converting blob "" to int: invalid syntax)"), is("")},
      {"X'34FF'", fails(R"(converting blob "4\xff" to int: invalid syntax)"), is("4\xff")},
      {"NULL", fails("converting NULL to int is unsupported"),
       fails("converting NULL to string is unsupported")},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.expression);
    // The alias is needed because the expected error text names the column v.
    const std::string sql = "SELECT " + std::string(c.expression) + " AS v";
    oneInteger asInteger;
    // The query runs twice, once for each field type, because a record must have exactly as many
    // fields as the row has columns.
    expectInteger(readOne(sql, &asInteger), asInteger, c.integer);
    oneText asText;
    expectText(readOne(sql, &asText), asText, c.text);
  }
}

TEST_F(rowsTest, declaredTypesTurnValuesIntoTimesAndTruths) {
  struct testCase {
    std::string_view declared;
    std::string_view stored;
    expected integer;
    expected text;
  };
  // Once the declared type has turned a value into a time or a truth, it no longer fits an integer
  // field, even if the stored value was an integer, as with 1 in a BOOLEAN column.
  const expected noTime = fails("converting time to int is unsupported");
  const expected noTruth = fails("converting boolean to int is unsupported");
  // The type name is matched in any letter case but as a whole: DATETIME(6) and BOOL convert
  // nothing. Under a time type, text that is no time reads as the first day of year 1 and not as
  // an error. An integer counts as seconds or, when large, as milliseconds: 1682935200123 gives
  // the same moment as 1682935200 plus .123. Reals and blobs are left as they are. Under BOOLEAN
  // an integer is true only above zero, so 7 is true and -1 is false.
  const testCase cases[] = {
      {"DATETIME", "'2023-05-01 10:00:00'", noTime, is("2023-05-01T10:00:00Z")},
      {"DATETIME", "'2023-05-01 10:00:00+02:00'", noTime, is("2023-05-01T10:00:00+02:00")},
      {"DATETIME", "'not a time'", noTime, is("0001-01-01T00:00:00Z")},
      {"DATETIME", "1682935200", noTime, is("2023-05-01T10:00:00Z")},
      {"DATETIME", "1682935200123", noTime, is("2023-05-01T10:00:00.123Z")},
      {"DateTime", "'2023-05-01'", noTime, is("2023-05-01T00:00:00Z")},
      {"date", "'2023-05-01 10:00'", noTime, is("2023-05-01T10:00:00Z")},
      {"TIMESTAMP", "'2023-05-01T10:00:00Z'", noTime, is("2023-05-01T10:00:00Z")},
      {"DATETIME", "5.5", fails(R"(converting real "5.5" to int: invalid syntax)"), is("5.5")},
      {"DATETIME", "X'41'", fails(R"(converting blob "A" to int: invalid syntax)"), is("A")},
      {"DATETIME", "NULL", fails("converting NULL to int is unsupported"),
       fails("converting NULL to string is unsupported")},
      {"DATETIME(6)", "'2023-05-01 10:00:00'",
       fails(R"(converting text "2023-05-01 10:00:00" to int: invalid syntax)"),
       is("2023-05-01 10:00:00")},
      {"TEXT", "'2023-05-01 10:00:00+02:00'",
       fails(R"(converting text "2023-05-01 10:00:00+02:00" to int: invalid syntax)"),
       is("2023-05-01 10:00:00+02:00")},
      {"TEXT", "'not a time'", fails(R"(converting text "not a time" to int: invalid syntax)"),
       is("not a time")},
      {"BOOLEAN", "1", noTruth, is("true")},
      {"boolean", "7", noTruth, is("true")},
      {"BOOLEAN", "0", noTruth, is("false")},
      {"BOOLEAN", "-1", noTruth, is("false")},
      {"BOOLEAN", "'yes'", fails(R"(converting text "yes" to int: invalid syntax)"), is("yes")},
      {"BOOL", "1", is("1"), is("1")},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.declared) + " " + std::string(c.stored));
    // The declared type is fixed when the table is created, so each case makes the table anew,
    // which also leaves just its own row to read. IF EXISTS is for the first pass, when there is
    // none yet.
    run("DROP TABLE IF EXISTS typed");
    run("CREATE TABLE typed (v " + std::string(c.declared) + ")");
    run("INSERT INTO typed VALUES (" + std::string(c.stored) + ")");
    oneInteger asInteger;
    expectInteger(readOne("SELECT v FROM typed", &asInteger), asInteger, c.integer);
    oneText asText;
    expectText(readOne("SELECT v FROM typed", &asText), asText, c.text);
  }
  // An expression has no declared type, so the stored text comes back as it is.
  run("DROP TABLE typed");
  run("CREATE TABLE typed (v DATETIME)");
  run("INSERT INTO typed VALUES ('2023-05-01 10:00:00')");
  oneText expression;
  // Concatenation makes the column an expression. Read straight from the column, the same stored
  // text comes back as 2023-05-01T10:00:00Z, as the first case above shows.
  ASSERT_TRUE(readOne("SELECT v || '' AS v FROM typed", &expression).ok());
  EXPECT_EQ(expression.v, "2023-05-01 10:00:00");
}

TEST_F(rowsTest, columnCountMustMatchTheFields) {
  threeFields row;
  EXPECT_EQ(readOne("SELECT 1, 2, 3, 4", &row).text(),
            "sql: expected 4 destination arguments in Scan, not 3");
  EXPECT_EQ(readOne("SELECT 1, 2", &row).text(),
            "sql: expected 2 destination arguments in Scan, not 3");
  // The same row went through both reads, so this covers too many columns as well as too few: the
  // count is checked before the first value is converted.
  EXPECT_EQ(row.a, 0);  // no field filled
  EXPECT_EQ(row.b, "untouched");
}

TEST_F(rowsTest, aFailedColumnStopsTheRead) {
  threeFields row;
  EXPECT_EQ(readOne("SELECT 1 AS a, NULL AS b, 3 AS c", &row).text(),
            "sql: Scan error on column index 1, name \"b\": converting NULL to string is "
            "unsupported");
  // Columns are converted from left to right, so the first had already been written when the
  // second failed, and the third was never reached. After a failed read a record may therefore be
  // partly filled.
  EXPECT_EQ(row.a, 1);
  EXPECT_EQ(row.b, "untouched");
  EXPECT_EQ(row.c, 0);

  oneInteger oddlyNamed;
  EXPECT_EQ(readOne("SELECT 'x' AS \"we\"\"ird\\\"", &oddlyNamed).text(),
            R"(sql: Scan error on column index 0, name "we\"ird\\": converting text "x" to int: )"
            "invalid syntax");
}

TEST(realText, shortestDigitsPlainOrWithExponent) {
  struct testCase {
    double value;
    std::string_view text;
  };
  // Plain digits are used from 0.0001 up to just below a million, and an exponent of at least two
  // digits outside that: 999999 stays plain, 1000000 becomes "1e+06", and 0.00001 becomes "1e-05".
  // The digits are the fewest that read back as the same double, so a third takes sixteen. Zero
  // keeps its sign.
  const testCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {-5.5, "-5.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {123456.5, "123456.5"},
      {1e21, "1e+21"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(realText(c.value), c.text);
  }
}

}  // namespace
}  // namespace tally::store
