/*
 * Checks the text helpers on tables of byte strings: quoting, escaping of C1 controls, measuring a
 * UTF-8 sequence and appending one. Well-formed and malformed UTF-8 are mixed throughout, because
 * the helpers must treat them differently. The expected bytes are spelled out, so the tables do
 * not depend on the source file's encoding.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tally::base {
namespace {

TEST(quotedText, escapesWhatIsNotPrintableText) {
  struct testCase {
    std::string_view raw;
    std::string_view quoted;
  };
  const testCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {std::string_view("\x01\0\x7f", 3), R"("\x01\x00\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xff\xc3(\xed\xa0\x80", R"("\xff\xc3(\xed\xa0\x80")"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quotedText(c.raw), c.quoted);
  }
}

TEST(escapeC1Controls, escapesOnlyC1ControlsAsQuotingWould) {
  // Raw C1 bytes and their UTF-8 forms; a continuation byte in that range inside a longer
  // sequence, other controls, invalid bytes and backslashes stay as they are.
  EXPECT_EQ(escapeC1Controls("\x9b[31m \xc2\x9b \xc2\x80\xc2\x9f \x80\x9f \xd1\x9b \xc2\xa0 "
                             "\xe2\x80\xa8 \xff\xc2 \x1b\t\\x9b"),
            "\\x9b[31m \\u009b \\u0080\\u009f \\x80\\x9f \xd1\x9b \xc2\xa0 "
            "\xe2\x80\xa8 \xff\xc2 \x1b\t\\x9b");
}

TEST(utf8, lengthOfTheFirstSequenceIsZeroForMalformedOnes) {
  struct testCase {
    std::string_view text;
    std::size_t length;
  };
  // The zeros cover overlong forms (C0 80), surrogates (ED A0 80), values above 10FFFF (F4 90 80
  // 80), cut-off sequences and stray bytes.
  const testCase cases[] = {
      {"", 0},
      {"a", 1},
      {"\xc3\xa9x", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xc0\x80", 0},
      {"\xe0\x80\x80", 0},
      {"\xed\xa0\x80", 0},
      {"\xf4\x90\x80\x80", 0},
      {"\xc3", 0},
      {"\x80", 0},
      {"\xff", 0},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(quotedText(c.text));
    EXPECT_EQ(utf8Length(c.text), c.length);
  }
}

TEST(utf8, appendsEachWidthAndReplacesWhatIsNoScalarValue) {
  struct testCase {
    std::uint32_t code;
    std::string_view bytes;
  };
  // The codes sit on both sides of each change in width, such as 7FF with two bytes and 800 with
  // three.
  const testCase cases[] = {
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.code);
    // The leading x shows that existing content is kept.
    std::string out = "x";
    appendUtf8(c.code, &out);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
  }
}

}  // namespace
}  // namespace tally::base
