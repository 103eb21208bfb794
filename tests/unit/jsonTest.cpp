/*
 * Checks how JSON becomes records and records become JSON, both in memory and through a request
 * whose connection is simulated. Decoding cases run tables of bodies through one helper that
 * compares the in-memory decoder with the request reader fed in different piece sizes, so a rule
 * proved for one holds for the other. Encoding cases compare exact text, since layout and escaping
 * are part of the contract. The last groups bind a request to the simulated connection with reset
 * before decoding or answering, then read back how much was consumed, which head was committed and
 * what was written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/outcome.h"
#include "base/record.h"
#include "shell/exchange.h"
#include "shell/request.h"
#include "shellRecords.h"

namespace tally::shell {
namespace {

using testing::historyData;
using testing::loginInput;
using testing::task;
using testing::taskArray;
using testing::userData;

// Serves `body`, then `filler` bytes of white space, in pieces of at most `piece` bytes, and
// records what the answer does.
class fakeIo : public connectionIo {
 public:
  explicit fakeIo(std::string body = {}, std::size_t piece = 4096, std::size_t filler = 0)
      : body_(std::move(body)), piece_(piece), filler_(filler) {}

  // One call never mixes body and filler: while body bytes remain, the count is cut to what is
  // left of them. With a body of 10 bytes and pieces of 4, the calls return 4, 4 and 2, and only
  // then filler. Once both are used up the count is 0, which marks the end. Because served never
  // passes the sum of both lengths, the unsigned subtraction cannot wrap.
  std::size_t readBody(char* buffer, std::size_t size) override {
    std::size_t count = std::min(size, piece_);
    if (served < body_.size()) {
      count = std::min(count, body_.size() - served);
      std::memcpy(buffer, body_.data() + served, count);
    } else {
      count = std::min(count, body_.size() + filler_ - served);
      std::memset(buffer, ' ', count);
    }
    served += count;
    return count;
  }
  // Keeps only the latest status and headers, so tests check the heads counter as well to notice a
  // second commit.
  void commitHead(int status, const std::vector<headerField>& headers) override {
    ++heads;
    headStatus = status;
    headHeaders = headers;
  }
  // The bytes are recorded before the failure is returned, so a refused write still counts as an
  // attempt in writes.
  base::outcome writeBody(std::string_view bytes) override {
    writes.emplace_back(bytes);
    if (failWrites) return base::outcome::failure("write tcp 127.0.0.1:8080: broken pipe");
    return base::outcome::success();
  }

  // Counts body and filler bytes together; tests use it to see how far a reader went.
  std::size_t served = 0;
  int heads = 0;
  int headStatus = 0;
  std::vector<headerField> headHeaders;
  std::vector<std::string> writes;
  bool failWrites = false;

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t filler_;
};

// Decodes through decodeJson and through decodeBody fed whole and byte by byte, and insists
// that all three agree; the incremental reader must find the same first value.
template <class Record>
bool decodeEveryWay(std::string_view body, Record* record) {
  // Each path starts from its own copy of the caller's record, because fields that the body does
  // not set keep their earlier contents and are part of the result.
  Record whole = *record;
  const bool decoded = decodeJson(body, &whole);
  // Pieces of one byte put a read boundary inside every escape, number and multibyte character;
  // pieces of 4096 deliver short bodies in a single read if the reader's buffer allows.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
    // Declared before the request, which holds a pointer to it, so that it is destroyed after the
    // request.
    fakeIo io{std::string(body), piece};
    requestContext request;
    request.reset(&io);
    Record read = *record;
    EXPECT_EQ(decodeBody(request, &read), decoded) << "piece " << piece;
    // Comparing the encoded text covers nested lists without needing an equality operator on the
    // records. A password would go unnoticed here, since encoding blanks it.
    EXPECT_EQ(encodeJson(read), encodeJson(whole)) << "piece " << piece;
    EXPECT_EQ(request.status(), decoded ? 200 : 400);
    // A body that does not decode shows only in the status; it is not entered among the request's
    // failures.
    EXPECT_TRUE(request.failures().empty());
  }
  *record = whole;
  // The caller's record has taken the decodeJson result even when decoding failed, because a value
  // of the wrong type still lets the other members be stored.
  return decoded;
}

// All three fields differ from those of a default task, so a field that was wrongly reset shows up
// as clearly as one that was wrongly stored.
task sampleTask() { return task{1, "keep", 9}; }

// Several bodies hold a complete "name" member before the error, such as the one ending in a stray
// comma. The name must still be "keep" afterwards, so nothing may be stored until the first value
// is known to be well formed to its end.
TEST(jsonDecode, malformedFirstValueLeavesTheRecordUntouched) {
  const std::string_view bodies[] = {
      "",
      " \t\r\n ",
      "\xEF\xBB\xBF{\"name\": \"Run\"}",
      "{\"name\": \"Run\" /* comment */}",
      "// comment\n{\"name\": \"Run\"}",
      "{\"name\": \"Run\",}",
      "{\"name\": \"Run\", \"extra\": [1,]}",
      "{'name': 'Run'}",
      "{\"name\": 'Run'}",
      "{\"points\": +1}",
      "{\"name\": \"Run\", \"points\": 01}",
      "{\"points\": -}",
      "{\"points\": 1.}",
      "{\"points\": .5}",
      "{\"points\": 1e}",
      "{\"points\": 1e+}",
      "{\"name\": \"Run\"",
      "{\"name\": \"Ru",
      "{\"name\": \"Ru\\",
      "{\"name\" \"Run\"}",
      "{\"name\": \"Run\" \"points\": 1}",
      "{name: \"Run\"}",
      "{\"name\": tru}",
      "{\"name\": nul}",
      "{\"name\": True}",
      "{\"name\": \"a\tb\"}",
      "{\"name\": \"a\nb\"}",
      "{\"name\": \"\\x41\"}",
      "{\"name\": \"\\u12G4\"}",
      "{\"name\": \"Run\"]",
      "{\"extra\": [}",
      "{\"extra\": {\"a\" 1}}",
      "{,}",
      "[1 2]",
      "nul",
      "-",
      "}",
      "\"open",
  };
  for (const std::string_view body : bodies) {
    // PrintToString escapes control characters and stray bytes, which keeps the failure message
    // readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(body)));
    task decoded = sampleTask();
    EXPECT_FALSE(decodeEveryWay(body, &decoded));
    EXPECT_EQ(encodeJson(decoded), encodeJson(sampleTask()));
  }
}

// Syntax errors reject the whole body, whereas type mismatches reject only the member and turn the
// result false. Members apply in order: with points 5 and then "x", the 5 is stored, the "x" is
// refused, and the record ends with 5. Repeated keys overwrite each other even when their case
// differs, and null leaves a field alone.
TEST(jsonDecode, membersAreStoredByKeyUntilTheFirstValueEnds) {
  struct testCase {
    std::string_view body;
    bool decodes;
    // The whole record after decoding, starting from sampleTask, so 1, "keep" and 9 mean untouched
    // fields.
    task expected;
  };
  const testCase cases[] = {
      {R"({"name": "Run"})", true, {1, "Run", 9}},
      {" \r\n\t{\"name\": \"Run\"} trailing", true, {1, "Run", 9}},
      {R"({"name": "Run"}{"name": )", true, {1, "Run", 9}},
      {R"({"name": "Run"}])", true, {1, "Run", 9}},
      {"{}", true, {1, "keep", 9}},
      {"null", true, {1, "keep", 9}},
      {"null, {", true, {1, "keep", 9}},
      {R"({"NAME": "Run", "Points": 3, "tId": 4})", true, {4, "Run", 3}},
      {R"({"n\u0061me": "Run"})", true, {1, "Run", 9}},
      {R"({"name": "a", "NAME": "b", "name": "c", "nAmE": "d"})", true, {1, "d", 9}},
      {R"({"points": 1, "points": 2})", true, {1, "keep", 2}},
      {R"({"name": null, "points": null, "tid": 3})", true, {3, "keep", 9}},
      {R"({"extra": {"a": [1, {"b": "}]\""}], "c": null}, "name": "Run"})", true, {1, "Run", 9}},
      {R"({"names": "x", "nam": "y", "": "z"})", true, {1, "keep", 9}},
      // A value that does not fit keeps its field as it was; the rest is stored all the same.
      {R"({"points": "5", "name": "Run"})", false, {1, "Run", 9}},
      {R"({"name": 5, "points": 7})", false, {1, "keep", 7}},
      {R"({"points": 5, "points": "x"})", false, {1, "keep", 5}},
      {R"({"points": true})", false, {1, "keep", 9}},
      {R"({"points": {}, "tid": 2})", false, {2, "keep", 9}},
      {R"({"points": []})", false, {1, "keep", 9}},
      {R"({"name": false})", false, {1, "keep", 9}},
      {R"({"name": ["Run"]})", false, {1, "keep", 9}},
      {R"({"name": {"name": "Run"}})", false, {1, "keep", 9}},
      // A whole body that is no object stores nothing.
      {"[]", false, {1, "keep", 9}},
      {R"([{"name": "Run"}])", false, {1, "keep", 9}},
      {R"("Run")", false, {1, "keep", 9}},
      {"5", false, {1, "keep", 9}},
      {"5 {}", false, {1, "keep", 9}},
      {"true", false, {1, "keep", 9}},
      {"false", false, {1, "keep", 9}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.body);
    task decoded = sampleTask();
    EXPECT_EQ(decodeEveryWay(c.body, &decoded), c.decodes);
    EXPECT_EQ(encodeJson(decoded), encodeJson(c.expected));
  }
}

// The spelling decides, not the numeric value: 5.0 and 5E1 are whole numbers but are refused for
// their fraction or exponent. The limits are tested on both sides, with 9223372036854775807
// accepted and the next number refused rather than wrapped or clamped.
TEST(jsonDecode, integerFieldsTakeWholeNumbersOnly) {
  struct testCase {
    std::string_view body;
    bool decodes;
    // In the refused cases this is 9, the value sampleTask had before.
    std::int64_t points;
  };
  const testCase cases[] = {
      {R"({"points": 5})", true, 5},
      {R"({"points": -0})", true, 0},
      {R"({"points": 0})", true, 0},
      {R"({"points": -17})", true, -17},
      {R"({"points": 9223372036854775807})", true, INT64_MAX},
      {R"({"points": -9223372036854775808})", true, INT64_MIN},
      {R"({"points": 9223372036854775808})", false, 9},
      {R"({"points": -9223372036854775809})", false, 9},
      {R"({"points": 100000000000000000000000})", false, 9},
      {R"({"points": 5.0})", false, 9},
      {R"({"points": 5e0})", false, 9},
      {R"({"points": 5E1})", false, 9},
      {R"({"points": 0.5})", false, 9},
      {R"({"points": "5"})", false, 9},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.body);
    task decoded = sampleTask();
    EXPECT_EQ(decodeEveryWay(c.body, &decoded), c.decodes);
    EXPECT_EQ(decoded.points, c.points);
  }
}

TEST(jsonDecode, textsDecodeEscapesAndReplaceWhatIsNotUtf8) {
  struct testCase {
    std::string_view json;  // the text as written between the quotes
    std::string_view stored;
  };
  // The entry with a zero byte gives its length explicitly, as a view built from the bare literal
  // would end at that byte.
  const testCase cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u00E9\u20ac)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"(a\u0000b)", std::string_view("a\0b", 3)},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {R"(\udc00x)", "\xEF\xBF\xBDx"},
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\ud800\u0041)", "\xEF\xBF\xBD\x41"},
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\ud800\n)", "\xEF\xBF\xBD\n"},
      {"\xC3\xA9\xF0\x9F\x98\x80\x7F", "\xC3\xA9\xF0\x9F\x98\x80\x7F"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const testCase& c : cases) {
    const std::string body = "{\"name\": \"" + std::string(c.json) + "\"}";
    SCOPED_TRACE(::testing::PrintToString(body));
    task decoded;
    EXPECT_TRUE(decodeEveryWay(body, &decoded));
    EXPECT_EQ(decoded.name, c.stored);
  }
}

// Two keys that are equal under case folding: the exact one wins, else the first declared.
struct twinKeys {
  std::string name;
  std::string Name;
  // The order in this tuple settles ties: "name" comes first and therefore receives keys that
  // match both names only by folding.
  static constexpr auto fields() {
    return std::tuple{base::field{"name", &twinKeys::name}, base::field{"Name", &twinKeys::Name}};
  }
};

// Folding reaches beyond ASCII: the Kelvin sign U+212A counts as k and the long s U+017F as s,
// whether escaped or written as raw bytes. Keys are compared after their escapes are decoded. A
// key that matches no field is skipped and decoding still succeeds, so those rows expect an empty
// record.
TEST(jsonDecode, keysMatchExactlyFirstThenUnderSimpleCaseFolding) {
  struct testCase {
    std::string_view body;
    std::string_view user, task, time;
    std::int64_t pointsGained;
  };
  const testCase cases[] = {
      {R"({"tas\u212a": "x"})", "", "x", "", 0},
      {"{\"tas\xE2\x84\xAA\": \"x\"}", "", "x", "", 0},
      {"{\"point\xC5\xBFGained\": 4}", "", "", "", 4},
      {R"({"POINTSGAINED": 4, "u\u0053er": "u"})", "u", "", "", 4},
      {R"({"t\u0131me": "x", "T\u0130ME": "y"})", "", "", "", 0},  // dotless i, dotted I: no
      {R"({"tas\u212a\u212a": "x", "ta": "y", "userx": "z"})", "", "", "", 0},
      {"{\"tas\xFF\": \"x\"}", "", "", "", 0},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.body);
    historyData decoded;
    EXPECT_TRUE(decodeEveryWay(c.body, &decoded));
    EXPECT_EQ(decoded.user, c.user);
    EXPECT_EQ(decoded.task, c.task);
    EXPECT_EQ(decoded.time, c.time);
    EXPECT_EQ(decoded.pointsGained, c.pointsGained);
  }

  // "Name" must reach its exact field although "name" is listed earlier, and the later "NAME" must
  // go to the first listed field without overwriting the exact match.
  twinKeys twins;
  ASSERT_TRUE(decodeJson(R"({"Name": "exact", "NAME": "folded"})", &twins));
  EXPECT_EQ(twins.Name, "exact");
  EXPECT_EQ(twins.name, "folded");
}

// An array replaces the list instead of adding to it, and its elements start from default records,
// so nothing of the old entry with 7 may show through.
TEST(jsonDecode, listsOfRecordsDecodeFromArraysOfObjects) {
  taskArray listing;
  listing.tasks = {task{7, "old", 7}};
  ASSERT_TRUE(
      decodeEveryWay(R"({"tasks": [{"tid": 1, "name": "a"}, null, {"POINTS": 3}]})", &listing));
  // The null element still takes a place in the list, as a default task.
  EXPECT_EQ(encodeJson(listing.tasks),
            encodeJson(std::vector<task>{task{1, "a", 0}, task{}, task{0, "", 3}}));

  listing.tasks = {task{7, "old", 7}};
  EXPECT_FALSE(
      decodeEveryWay(R"({"tasks": [{"tid": 1}, 2, {"tid": "3", "name": "c"}]})", &listing));
  // Elements that do not fit keep their place too: the 2 leaves a default task, and the string "3"
  // leaves tid at 0 while the name beside it is stored.
  EXPECT_EQ(encodeJson(listing.tasks),
            encodeJson(std::vector<task>{task{1, "", 0}, task{}, task{0, "c", 0}}));

  listing.tasks = {task{7, "old", 7}};
  EXPECT_FALSE(decodeEveryWay(R"({"tasks": {"tid": 1}})", &listing));
  // An object where an array belongs leaves the earlier list in place, old entry included.
  EXPECT_EQ(listing.tasks.size(), 1u);
}

// The limit counts the outer object as well: nested(10000) is one object around 9999 arrays and
// passes, while one more array is refused. The name follows the nested part, so finding it stored
// proves that the skipped value was left at the right place.
TEST(jsonDecode, nestingIsBoundedWithoutRecursion) {
  const auto nested = [](std::size_t depth) {  // an object holding depth - 1 arrays
    return "{\"extra\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           ", \"name\": \"Run\"}";
  };
  task decoded;
  EXPECT_TRUE(decodeEveryWay(nested(10000), &decoded));
  EXPECT_EQ(decoded.name, "Run");

  decoded = task{};
  EXPECT_FALSE(decodeEveryWay(nested(10001), &decoded));
  EXPECT_EQ(decoded.name, "");
  // Unclosed brackets could not decode at any limit; the point is that a million of them return
  // false instead of exhausting the stack.
  EXPECT_FALSE(decodeJson(std::string(1'000'000, '['), &decoded));
  EXPECT_FALSE(decodeJson("{\"a\":" + std::string(1'000'000, '{'), &decoded));
}

TEST(jsonEncode, layoutIsIndentedByFourWithoutFinalLineEnd) {
  EXPECT_EQ(encodeJson(task{3, "Run", -20}),
            "{\n    \"tid\": 3,\n    \"name\": \"Run\",\n    \"points\": -20\n}");
  // An empty list is written as null, not as an empty pair of brackets.
  EXPECT_EQ(encodeJson(taskArray{}), "{\n    \"tasks\": null\n}");
  EXPECT_EQ(encodeJson(taskArray{{task{1, "a", 2}, task{}}}),
            "{\n"
            "    \"tasks\": [\n"
            "        {\n"
            "            \"tid\": 1,\n"
            "            \"name\": \"a\",\n"
            "            \"points\": 2\n"
            "        },\n"
            "        {\n"
            "            \"tid\": 0,\n"
            "            \"name\": \"\",\n"
            "            \"points\": 0\n"
            "        }\n"
            "    ]\n"
            "}");
  EXPECT_EQ(encodeJson(std::vector<task>{task{1, "a", 2}}),
            "[\n    {\n        \"tid\": 1,\n        \"name\": \"a\",\n        \"points\": 2\n"
            "    }\n]");
  EXPECT_EQ(encodeJson(std::vector<task>{}), "null");
  EXPECT_EQ(encodeJson(nullptr), "null");
}

// The key stays in the output and only its value is emptied, so the layout does not depend on
// whether a password is stored.
TEST(jsonEncode, passwordsAreAlwaysBlank) {
  EXPECT_EQ(encodeJson(userData{5, "ann", "secret", "user", 12}),
            "{\n    \"uid\": 5,\n    \"name\": \"ann\",\n    \"password\": \"\",\n"
            "    \"role\": \"user\",\n    \"points\": 12\n}");
  EXPECT_EQ(encodeJson(loginInput{"ann", "secret"}),
            "{\n    \"name\": \"ann\",\n    \"password\": \"\"\n}");
}

TEST(jsonEncode, textsEscapeOnlyWhatMustBeEscaped) {
  struct testCase {
    std::string_view stored;
    std::string_view written;  // between the quotes
  };
  const testCase cases[] = {
      {"<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
      {"back\\slash", R"(back\\slash)"},
      {"\n\r\t", R"(\n\r\t)"},
      {"\x07\b\f\x1F", R"(\u0007\u0008\u000c\u001f)"},
      {std::string_view("\0", 1), R"(\u0000)"},
      {"\x7F/'", "\x7F/'"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xE2\x80\xA8z\xE2\x80\xA9", R"(a\u2028z\u2029)"},
      {"a\xFFz", R"(a\ufffdz)"},
      {"\xE2\x82", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xC3", R"(\ufffd)"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.stored)));
    // The text goes into the name because a password would come out blank.
    EXPECT_EQ(encodeJson(loginInput{std::string(c.stored), ""}),
              "{\n    \"name\": \"" + std::string(c.written) + "\",\n    \"password\": \"\"\n}");
  }
}

// The names hold only valid UTF-8, since other bytes would come back as replacement characters and
// could not survive the round trip.
TEST(jsonEncode, decodingAnAnswerGivesTheRecordBack) {
  const taskArray listing{{task{INT64_MIN, "<\"\\\x01\xE2\x80\xA8\xF0\x9F\x98\x80>", INT64_MAX},
                           task{0, std::string("\0\x7F", 2), -1}}};
  taskArray decoded;
  ASSERT_TRUE(decodeJson(encodeJson(listing), &decoded));
  EXPECT_EQ(encodeJson(decoded), encodeJson(listing));
  ASSERT_EQ(decoded.tasks.size(), 2u);
  // The names are also compared directly, as equal encoded text alone could hide a difference in
  // the stored bytes.
  EXPECT_EQ(decoded.tasks[0].name, listing.tasks[0].name);
  EXPECT_EQ(decoded.tasks[1].name, listing.tasks[1].name);
}

TEST(jsonBody, readingStopsAtTheEndOfTheFirstValue) {
  fakeIo io{R"({"name": "Run"} )" + std::string(1 << 20, 'x')};
  requestContext request;
  request.reset(&io);
  task decoded;
  EXPECT_TRUE(decodeBody(request, &decoded));
  EXPECT_EQ(decoded.name, "Run");
  // Over a million bytes follow the value and one read yields at most 4096, so this bound shows
  // that the reader stops without draining the rest.
  EXPECT_LE(io.served, 4096u);
  EXPECT_EQ(request.status(), 200);
  // Decoding leaves the response open, so the caller can still choose its status and headers.
  EXPECT_FALSE(request.committed());
}

TEST(jsonBody, aLongBodyOfWhiteSpaceIsEmpty) {
  // The filler is produced during the reads, so 50 MiB of white space pass through without the
  // test holding them in memory.
  fakeIo io{"", 4096, std::size_t{50} << 20};
  requestContext request;
  request.reset(&io);
  task decoded = sampleTask();
  EXPECT_FALSE(decodeBody(request, &decoded));
  // White space never completes a value, so the reader has to go on to the very end before it can
  // call the body empty.
  EXPECT_EQ(io.served, std::size_t{50} << 20);
  EXPECT_EQ(request.status(), 400);
  EXPECT_EQ(encodeJson(decoded), encodeJson(sampleTask()));
}

// With at most 1000 bytes a read, the name alone takes a hundred reads or more, after ten of
// leading spaces; the text must be joined without loss at each boundary.
TEST(jsonBody, aValueSpanningManyReadsIsDecodedWhole) {
  const std::string name(100'000, 'n');
  fakeIo io{std::string(10'000, ' ') + R"({"name": ")" + name + R"("} trailing)", 1000};
  requestContext request;
  request.reset(&io);
  task decoded;
  EXPECT_TRUE(decodeBody(request, &decoded));
  EXPECT_EQ(decoded.name, name);
}

TEST(jsonAnswer, bodyIsWrittenOnceWithTheJsonContentType) {
  fakeIo io;
  requestContext request;
  request.reset(&io);
  answerJson(request, 400, task{0, "Run", 0});
  EXPECT_EQ(io.heads, 1);
  EXPECT_EQ(io.headStatus, 400);
  ASSERT_EQ(io.headHeaders.size(), 1u);
  EXPECT_EQ(io.headHeaders[0].name, "Content-Type");
  EXPECT_EQ(io.headHeaders[0].value, "application/json; charset=utf-8");
  ASSERT_EQ(io.writes.size(), 1u);
  EXPECT_EQ(io.writes[0], encodeJson(task{0, "Run", 0}));
  EXPECT_TRUE(request.failures().empty());
}

// HTTP allows no body with 1xx, 204 and 304, so the head is committed and nothing is written, not
// even an empty piece.
TEST(jsonAnswer, statusesWithoutBodyOnlyCommit) {
  for (const int status : {100, 101, 199, 204, 304}) {
    SCOPED_TRACE(status);
    fakeIo io;
    requestContext request;
    request.reset(&io);
    answerJson(request, status, task{});
    EXPECT_EQ(io.heads, 1);
    EXPECT_EQ(io.headStatus, status);
    EXPECT_TRUE(io.writes.empty());
    // The content type is looked up on the request, where it is set even though no body follows.
    EXPECT_NE(request.responseHeader("Content-Type"), nullptr);
  }
}

// The header name is matched without regard to case: a single header remains, with the caller's
// value. Answering without a record writes null.
TEST(jsonAnswer, aContentTypeSetBeforeIsKept) {
  fakeIo io;
  requestContext request;
  request.reset(&io);
  request.setHeader("content-type", "text/plain");
  answerJson(request, 200);
  ASSERT_EQ(io.headHeaders.size(), 1u);
  EXPECT_EQ(io.headHeaders[0].value, "text/plain");
  ASSERT_EQ(io.writes.size(), 1u);
  EXPECT_EQ(io.writes[0], "null");
}

// The write is tried once and not repeated; the text of its outcome becomes the request's single
// failure.
TEST(jsonAnswer, aFailedWriteIsRecordedOnTheRequest) {
  fakeIo io;
  io.failWrites = true;
  requestContext request;
  request.reset(&io);
  answerJson(request, 200, taskArray{});
  EXPECT_EQ(io.writes.size(), 1u);
  ASSERT_EQ(request.failures().size(), 1u);
  EXPECT_EQ(request.failures()[0], "write tcp 127.0.0.1:8080: broken pipe");
}

// The refused "5" leaves points at the 0 of a fresh task, while the name after it is stored, and
// the answer shows exactly that state.
TEST(jsonAnswer, aDecodingFailureAnswers400WithTheRecordAsLeft) {
  fakeIo io{R"({"points": "5", "name": "Run"})"};
  requestContext request;
  request.reset(&io);
  task input;
  ASSERT_FALSE(decodeBody(request, &input));
  answerJson(request, 400, input);
  EXPECT_EQ(io.headStatus, 400);
  ASSERT_EQ(io.writes.size(), 1u);
  EXPECT_EQ(io.writes[0], "{\n    \"tid\": 0,\n    \"name\": \"Run\",\n    \"points\": 0\n}");
  EXPECT_TRUE(request.failures().empty());
}

}  // namespace
}  // namespace tally::shell
