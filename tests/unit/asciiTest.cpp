/*
 * Checks the ASCII helpers against classes worked out again from plain character ranges for all
 * 256 byte values, then against small tables for comparison, prefixes and trimming. Bytes from 128
 * up must belong to no class and come back unchanged, whether or not char is signed on the
 * platform.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tally::base {
namespace {

TEST(ascii, classesAndCaseStayInsideAscii) {
  for (int code = 0; code < 256; ++code) {
    // Codes from 128 up turn negative where char is signed, so negative arguments are covered too;
    // the expected classes come from the int and not from c.
    const char c = static_cast<char>(code);
    SCOPED_TRACE(code);
    const bool upper = code >= 'A' && code <= 'Z';
    const bool lower = code >= 'a' && code <= 'z';
    const bool digit = code >= '0' && code <= '9';
    EXPECT_EQ(isDigit(c), digit);
    EXPECT_EQ(isAlpha(c), upper || lower);
    EXPECT_EQ(isAlnum(c), upper || lower || digit);
    EXPECT_EQ(toLower(c), upper ? static_cast<char>(code + 32) : c);
    EXPECT_EQ(toUpper(c), lower ? static_cast<char>(code - 32) : c);
    // For example 'f' is 102, and 102 - 97 + 10 gives 15; 'g' falls through to -1, which also
    // makes isHexDigit false.
    const int hex = digit                          ? code - '0'
                    : (code >= 'a' && code <= 'f') ? code - 'a' + 10
                    : (code >= 'A' && code <= 'F') ? code - 'A' + 10
                                                   : -1;
    EXPECT_EQ(hexValue(c), hex);
    EXPECT_EQ(isHexDigit(c), hex >= 0);
  }
}

TEST(ascii, caseInsensitiveComparisonAndLowerCopies) {
  EXPECT_TRUE(equalsIgnoringCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalsIgnoringCase("", ""));
  EXPECT_FALSE(equalsIgnoringCase("chunked", "chunke"));
  EXPECT_FALSE(equalsIgnoringCase("a", "b"));
  // The second bytes differ by 0x20, just as 'A' and 'a' do, so folding without a range check
  // would make these equal.
  EXPECT_FALSE(equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_EQ(toLower(std::string_view("DateTime \xc3\x89")), "datetime \xc3\x89");
  EXPECT_TRUE(startsWithIgnoringCase("SeLeCt 1", "select"));
  EXPECT_TRUE(startsWithIgnoringCase("select", "select"));
  EXPECT_FALSE(startsWithIgnoringCase("selec", "select"));
  EXPECT_FALSE(startsWithIgnoringCase(" select", "select"));
}

TEST(ascii, trimRemovesBlanksAtTheEndsOnly) {
  struct testCase {
    std::string_view text;
    std::string_view trimmed;
    std::string_view start;  // trimStart
    std::string_view end;    // trimEnd
  };
  const testCase cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {"\ta\n", "a", "a\n", "\ta"},
      {"\fa\v", "\fa\v", "\fa\v", "\fa\v"},  // form feed and vertical tab are kept
      {"x", "x", "x", "x"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(trimStart(c.text), c.start);
    EXPECT_EQ(trimEnd(c.text), c.end);
  }
}

}  // namespace
}  // namespace tally::base
