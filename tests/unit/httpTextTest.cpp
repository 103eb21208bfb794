/*
 * Checks the small text helpers behind HTTP heads and targets: tokens and token lists, header
 * spelling and order, lengths, percent decoding and reason phrases. The append functions add to a
 * caller's string, whereas percentDecode replaces what its output held.
 */
#include "shell/httpText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::shell {
namespace {

TEST(httpText, tokensAndTokenLists) {
  EXPECT_TRUE(isToken("keep-alive"));
  EXPECT_TRUE(isToken("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("a b"));
  EXPECT_FALSE(isToken("a:b"));
  // Bytes above 0x7F are no token characters, even when they form valid UTF-8.
  EXPECT_FALSE(isToken("caf\xc3\xa9"));
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(hasToken(" close ", "close"));
  // List elements are compared whole, so "close" is not found inside "closed" or "x-close".
  EXPECT_FALSE(hasToken("closed, x-close", "close"));
  EXPECT_FALSE(hasToken("", "close"));
}

TEST(httpText, headerNamesGoOutCanonicallyAndValuesOnOneLine) {
  std::string out;
  appendCanonical(out, "content-TYPE");
  out.push_back('|');
  appendCanonical(out, "x--y");
  EXPECT_EQ(out, "Content-Type|X--Y");
  EXPECT_TRUE(canonicalLess("content-length", "Content-Type"));
  EXPECT_FALSE(canonicalLess("DATE", "date"));
  // Case does not count, and a name that is a prefix of another sorts before it.
  EXPECT_TRUE(canonicalLess("Date", "date-x"));
  std::string value;
  appendValue(value, " \ta\r\nb \n");
  // White space at the ends is dropped, and CR and LF each become one space, which leaves two
  // between a and b and keeps a value from starting a new header line.
  EXPECT_EQ(value, "a  b");
  std::string number;
  appendNumber(number, -42);
  EXPECT_EQ(number, "-42");
}

TEST(httpText, lengthsAcceptOnlyPlainDecimalDigits) {
  struct testCase {
    std::string_view text;
    std::optional<std::int64_t> length;
  };
  // The largest accepted length is INT64_MAX; one more is refused instead of wrapping. Blanks
  // around the digits are allowed, blanks between them are not.
  const testCase cases[] = {
      {"0", 0},
      {" 42 ", 42},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"-0", std::nullopt},
      {"+1", std::nullopt},
      {"1x", std::nullopt},
      {"1 2", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLength(c.text), c.length);
  }
}

TEST(httpText, percentDecodingNeedsTwoHexDigits) {
  // The old content shows that decoding starts from an empty output.
  std::string out = "stale";
  EXPECT_TRUE(percentDecode("/a%20b%2f%C3%A9", &out));
  EXPECT_EQ(out, "/a b/\xc3\xa9");
  EXPECT_TRUE(percentDecode("plain", &out));
  EXPECT_EQ(out, "plain");
  for (const std::string_view bad : {"%", "%4", "a%", "%zz", "%4g"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(percentDecode(bad, &out));
  }
}

TEST(httpText, reasonPhrases) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
  // A status without a known phrase gives an empty text.
  EXPECT_EQ(reasonPhrase(299), "");
}

}  // namespace
}  // namespace tally::shell
