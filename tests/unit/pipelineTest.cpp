/*
 * Checks the request pipeline from its formatters up to whole handler chains. The direct tests
 * compare exact text for durations, access lines, quoted paths, stack traces and request dumps.
 * The chain tests place a function that answers or throws behind accessLog and recovery and drive
 * it through run, which captures stdout and stderr. They then match the access line on stdout and
 * the failure report on stderr, while fakeIo shows which status, headers and body were committed.
 * The run mode must be set before the chain starts, because it decides whether a panic report
 * includes the request.
 */
#include "shell/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <system_error>
#include <thread>

#include "shell/failure.h"
#include "shell/request.h"
#include "shellFakes.h"

namespace tally::shell {
namespace {

using namespace std::chrono_literals;
using testing::capturedFd;
using testing::fakeIo;
using testing::prepare;
using testing::runModeScope;

// The access-log line without colour, its fields as groups: time, status, latency, client,
// method, quoted path; then the rendered failures.
const std::regex kAccessLine(
    R"re(\[TALLY\] (\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2}) \| ([ \d]{3}) \| +(\S+) \| +(\S*) \| (\S+) +"(.*)"\n((?:Error #\d\d: .*\n)*))re");

TEST(compactDuration, formsOfEachMagnitude) {
  struct testCase {
    std::chrono::nanoseconds duration;
    std::string_view text;
  };
  // Below one second a single unit is used and trailing zeros of the fraction are dropped, so
  // 512300ns becomes 512.3µs. From one minute on, the smaller units stay even when zero: 3600s
  // gives 1h0m0s, and 65500ms splits into 1m and 5.5s.
  const testCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {512300ns, "512.3µs"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {65500ms, "1m5.5s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {-1500ms, "-1.5s"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compactDuration(c.duration), c.text);
  }
}

// Above a minute the fraction is cut, not rounded: 75400ms becomes 75s and prints as 1m15s.
// 59999ms is below the limit and keeps its fraction.
TEST(compactDuration, latencyBeyondAMinuteIsCutToSeconds) {
  EXPECT_EQ(compactDuration(loggedLatency(75400ms)), "1m15s");
  EXPECT_EQ(compactDuration(loggedLatency(60s)), "1m0s");
  EXPECT_EQ(compactDuration(loggedLatency(59999ms)), "59.999s");
  EXPECT_EQ(compactDuration(loggedLatency(60s + 1ns)), "1m0s");
}

TEST(accessLine, exactBytesWithAndWithoutColour) {
  // The fields hold pointers to these vectors, so they must outlive the table.
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"write tcp: broken pipe", "second"};
  struct testCase {
    accessLineFields fields;
    std::string_view line;
  };
  // Latency is right-aligned to 13 columns, the client to 15, and the method left-aligned to 7.
  // Padding counts characters, not bytes: 512.3µs is 7 characters but 8 bytes and gets 6 spaces of
  // padding. With colour on, the status background follows its class and the method's follows its
  // name; an unknown method such as BREW gets a plain reset instead.
  const testCase cases[] = {
      {{"2024/03/05 - 07:08:09", 200, 1234567ns, "127.0.0.1", "GET", "/getTasks", &none, false},
       "[TALLY] 2024/03/05 - 07:08:09 | 200 |    1.234567ms |       127.0.0.1 | GET      "
       "\"/getTasks\"\n"},
      {{"2024/03/05 - 07:08:09", 200, 512300ns, "127.0.0.1", "GET", "/getTasks", &none, true},
       "[TALLY] 2024/03/05 - 07:08:09 |\x1b[97;42m 200 \x1b[0m|       512.3µs |       127.0.0.1 "
       "|\x1b[97;44m GET     \x1b[0m \"/getTasks\"\n"},
      {{"2024/03/05 - 07:08:09", 404, 3s, "", "HEAD", "/x", &none, true},
       "[TALLY] 2024/03/05 - 07:08:09 |\x1b[90;43m 404 \x1b[0m|            3s |                 "
       "|\x1b[97;45m HEAD    \x1b[0m \"/x\"\n"},
      {{"t", 307, 0ns, "1.2.3.4", "OPTIONS", "/", &none, true},
       "[TALLY] t |\x1b[90;47m 307 \x1b[0m|            0s |         1.2.3.4 |\x1b[90;47m OPTIONS "
       "\x1b[0m \"/\"\n"},
      {{"t", 500, 1ns, "1.2.3.4", "BREW", "/", &none, true},
       "[TALLY] t |\x1b[97;41m 500 \x1b[0m|           1ns |         1.2.3.4 |\x1b[0m BREW    "
       "\x1b[0m \"/\"\n"},
      // Longer values are printed whole and shift the rest of the line.
      {{"t", 200, 1ns, "2001:db8:1:2:3:4:5:6", "PROPFIND", "/a?b=1", &two, false},
       "[TALLY] t | 200 |           1ns | 2001:db8:1:2:3:4:5:6 | PROPFIND  \"/a?b=1\"\n"
       "Error #01: write tcp: broken pipe\nError #02: second\n"},
      {{"t", 99, 1ns, "1.2.3.4", "GET", "/", &none, false},
       "[TALLY] t |  99 |           1ns |         1.2.3.4 | GET      \"/\"\n"},
  };
  for (const testCase& c : cases) {
    std::string line;
    formatAccessLine(c.fields, &line);
    EXPECT_EQ(line, c.line);
  }
}

TEST(accessLine, jsonLineCarriesTheSameFieldsEscaped) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"write tcp: broken pipe", "say \"x\"\n"};
  struct testCase {
    accessLineFields fields;
    std::string_view line;
  };
  // Latency is cut to whole microseconds, so 1234567ns gives 1234 and 999ns gives 0. Control bytes
  // are escaped and an invalid UTF-8 byte becomes U+FFFD, which keeps the record valid JSON; the
  // escaped newline in an error keeps it on one line.
  const testCase cases[] = {
      {{"2024-03-05T07:08:09.000001+01:00", 200, 1234567ns, "127.0.0.1", "GET", "/getTasks", &none},
       R"({"time":"2024-03-05T07:08:09.000001+01:00","status":200,"latency_us":1234,)"
       R"("client":"127.0.0.1","method":"GET","path":"/getTasks","errors":[]})"
       "\n"},
      {{"t", 500, 999ns, "", "BREW", "/a \"b\"\x01?q=\xff", &two},
       R"({"time":"t","status":500,"latency_us":0,"client":"","method":"BREW",)"
       R"("path":"/a \"b\"\u0001?q=\ufffd","errors":["write tcp: broken pipe","say \"x\"\n"]})"
       "\n"},
  };
  for (const testCase& c : cases) {
    std::string line;
    formatJsonAccessLine(c.fields, &line);
    EXPECT_EQ(line, c.line);
  }
}

TEST(accessLine, rfc3339TimeHasMicrosecondsAndTheOffset) {
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)");
  const std::string now = rfc3339Time(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(now, shape)) << now;
  // Seven microseconds must print as 000007, with leading zeros. The date and hour depend on the
  // local time zone, so just the fraction is checked.
  const std::string epoch = rfc3339Time(std::chrono::system_clock::from_time_t(0) + 7us);
  EXPECT_TRUE(epoch.find(".000007") != std::string::npos) << epoch;
}

TEST(accessLine, pathIsQuoted) {
  struct testCase {
    std::string_view path, quoted;
  };
  // Three outcomes are covered: printable UTF-8 is copied, bytes that do not form valid UTF-8 are
  // written as \x escapes one by one, and valid but unprintable characters are written by code
  // point. U+F0000 does not fit in four hex digits and therefore takes the eight-digit \U form.
  // The raw strings hold literal backslashes.
  const testCase cases[] = {
      {"/plain", R"("/plain")"},
      {"/say \"hi\"", R"("/say \"hi\"")"},
      {"/back\\slash", R"("/back\\slash")"},
      {"/tab\there", R"("/tab\there")"},
      {"/\a\b\f\n\r\v", R"("/\a\b\f\n\r\v")"},
      {"/\x01\x1f\x7f", R"("/\x01\x1f\x7f")"},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
      {"/\xe2\x82\xac\xf0\x9f\x98\x80", "\"/\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"/bad\xff\xc3", R"("/bad\xff\xc3")"},
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},      // a surrogate is no UTF-8
      {"/\xc0\xaf", R"("/\xc0\xaf")"},              // nor is an overlong form
      {"/\xc2\xa0\xc2\x85", R"("/\u00a0\u0085")"},  // no-break space, a C1 control
      {"/\xee\x80\x80\xef\xbb\xbf", R"("/\ue000\ufeff")"},
      {"/\xf3\xb0\x80\x80", R"("/\U000f0000")"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    appendQuoted(c.path, &out);
    EXPECT_EQ(out, c.quoted);
  }
}

void answersTeapot(requestContext& request) { request.answerStatus(418); }
// The 409 is still pending when the failure is thrown, so recovery can replace it with 500, while
// the header already set stays in the answer.
void failsBeforeCommit(requestContext& request) {
  request.setStatus(409);
  request.setHeader("X-Kept", "yes");
  failAbruptly("no such table: activities");
}
// The 404 is already committed when the failure is thrown, so recovery can report it but no longer
// change the status.
void failsAfterCommit(requestContext& request) {
  request.answerStatus(404);
  failAbruptly("sql: no rows in result set");
}
// Carries a real broken_pipe error code, which is what makes recovery treat the client as gone.
void loseTheClient(requestContext&) {
  throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp");
}
// An int is not a std::exception, so there is no message to ask for; recovery must still catch it.
void throwsSomethingElse(requestContext&) { throw 42; }
void throwsStandard(requestContext&) { throw std::out_of_range("index 7 out of range"); }

// The order matters: accessLog is outermost and logs the status that recovery leaves behind, and
// recovery must enclose the handler to catch what it throws. The request receives a pointer to the
// chain, so a chain has to outlive the run.
const handlerChain kTeapot = {accessLog, recovery, answersTeapot};
const handlerChain kFailsBeforeCommit = {accessLog, recovery, failsBeforeCommit};
const handlerChain kFailsAfterCommit = {accessLog, recovery, failsAfterCommit};
const handlerChain kLosesTheClient = {accessLog, recovery, loseTheClient};

struct served {
  std::string out, err;
};

// Both descriptors are captured before the chain starts, so output from accessLog and recovery
// lands in the result. Call prepare on the request first, as it connects the fakeIo.
served run(requestContext& request, const handlerChain& chain) {
  capturedFd out(STDOUT_FILENO), err(STDERR_FILENO);
  request.startChain(&chain);
  // Sends whatever status the chain left pending. After an answer that was already committed it
  // adds no second commit, which the tests check through io.commits.
  request.commit();
  return {out.text(), err.text()};
}

TEST(accessLog, oneLinePerRequestWithTheFinalStatus) {
  const runModeScope mode(runMode::release);
  fakeIo io;
  requestContext request;
  prepare(request, io, "GET", "/teapot?a=1&b=%20");
  // The log is expected to show an IPv4-mapped peer as plain IPv4, without brackets or port.
  request.peerAddress = "[::ffff:10.0.0.7]:999";
  const served result = run(request, kTeapot);
  std::smatch fields;
  // regex_match must consume the whole capture, so a second access line or stray output fails
  // here.
  ASSERT_TRUE(std::regex_match(result.out, fields, kAccessLine)) << result.out;
  EXPECT_EQ(fields[2], "418");
  EXPECT_EQ(fields[4], "10.0.0.7");
  EXPECT_EQ(fields[5], "GET");
  // The target is logged as received, query included and %20 not decoded.
  EXPECT_EQ(fields[6], "/teapot?a=1&b=%20");
  EXPECT_EQ(fields[7], "");
  EXPECT_EQ(result.err, "");
}

// The report's fixed frame: two empty lines, red, the date and time, the message, reset.
const std::regex kReportFrame(
    R"(\n\n\x1b\[31m\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([\s\S]*)\x1b\[0m\n)");

TEST(recovery, failureBeforeCommitAnswers500WithTheHandlersHeaders) {
  const runModeScope mode(runMode::release);
  fakeIo io;
  requestContext request;
  prepare(request, io, "POST", "/addTask", {{"authorization", "Basic c2VjcmV0"}});
  const served result = run(request, kFailsBeforeCommit);

  // Recovery's 500 is the single commit; the later commit in run adds nothing.
  EXPECT_EQ(io.commits, 1);
  EXPECT_EQ(io.status, 500);
  EXPECT_EQ(io.body, "");
  ASSERT_NE(io.header("X-Kept"), nullptr);
  EXPECT_EQ(io.header("Content-Type"), nullptr);
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(result.out, fields, kAccessLine)) << result.out;
  EXPECT_EQ(fields[2], "500");
  // A panic goes to the report on stderr and not into the request's recorded errors, so the access
  // line has no error lines.
  EXPECT_EQ(fields[7], "");

  std::smatch report;
  ASSERT_TRUE(std::regex_match(result.err, report, kReportFrame)) << result.err;
  // Release mode: no request dump, so no header (and no credential) shows.
  const std::regex message(
      R"(\[Recovery\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} panic recovered:\nno such table: activities\n[\s\S]*)");
  EXPECT_TRUE(std::regex_match(report[1].str(), message)) << report[1];
  EXPECT_EQ(result.err.find("POST /addTask"), std::string::npos);
  EXPECT_EQ(result.err.find("c2VjcmV0"), std::string::npos);
}

TEST(recovery, debugReportShowsTheMaskedRequest) {
  const runModeScope mode(runMode::debug);
  fakeIo io;
  requestContext request;
  // Mixed-case names show that masking does not depend on how the client spelled the header.
  prepare(request, io, "POST", "/addTask",
          {{"Authorization", "Basic c2VjcmV0"},
           {"proxy-authorization", "Bearer t0ken"},
           {"Cookie", "session=q7zk"},
           {"Accept", "*/*"}});
  const served result = run(request, kFailsBeforeCommit);
  std::smatch report;
  ASSERT_TRUE(std::regex_match(result.err, report, kReportFrame)) << result.err;
  // Host comes first, the other headers follow sorted by canonical name, and the three credential
  // headers keep their name but lose their value.
  const std::string dump =
      "POST /addTask HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nAuthorization: *\r\n"
      "Cookie: *\r\nProxy-Authorization: *\r\n\r\n";
  const std::string text = report[1];
  // The time varies, so the head is matched by pattern and removed before the exact comparison.
  const std::string head = text.substr(0, text.find(" panic recovered:\n"));
  EXPECT_TRUE(
      std::regex_match(head, std::regex(R"(\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d)")))
      << head;
  // The stack trace varies as well. It is copied from the report itself, starting after the 11
  // characters of the message's last word and newline, so this checks everything up to the trace.
  EXPECT_EQ(text.substr(head.size()), " panic recovered:\n" + dump +
                                          "\nno such table: activities\n" +
                                          text.substr(text.find("activities\n") + 11));
  EXPECT_EQ(result.err.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(result.err.find("t0ken"), std::string::npos);
  // Not hex, so that no address in the stack trace can hold it.
  EXPECT_EQ(result.err.find("q7zk"), std::string::npos);
}

TEST(recovery, committedAnswerStaysAndTheRefusalIsReported) {
  const runModeScope mode(runMode::debug);
  fakeIo io;
  requestContext request;
  prepare(request, io, "POST", "/login");
  const served result = run(request, kFailsAfterCommit);
  EXPECT_EQ(io.commits, 1);
  EXPECT_EQ(io.status, 404);
  // Recovery still asks for 500. The request refuses because 404 was sent, and in debug mode the
  // refusal is printed to stdout.
  EXPECT_NE(result.out.find("[TALLY-debug] [WARNING] Headers were already written. Wanted to "
                            "override status code 404 with 500\n"),
            std::string::npos)
      << result.out;
  // The warning shares stdout with the access line. Its tag is [TALLY-debug], so searching for
  // "[TALLY] " finds the access line and the full match can start there.
  const std::string accessLine = result.out.substr(result.out.find("[TALLY] "));
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(accessLine, fields, kAccessLine)) << accessLine;
  EXPECT_EQ(fields[2], "404");
  EXPECT_NE(result.err.find("sql: no rows in result set\n"), std::string::npos);
}

TEST(recovery, brokenConnectionIsRecordedNotAnswered) {
  // Both modes must give the same report: a lost client is no panic, so the request is dumped even
  // in release mode, with no [Recovery] heading and no stack trace.
  for (runMode each : {runMode::debug, runMode::release}) {
    const runModeScope mode(each);
    fakeIo io;
    requestContext request;
    prepare(request, io, "GET", "/getHistory", {{"Cookie", "id=1"}});
    const served result = run(request, kLosesTheClient);
    EXPECT_EQ(io.status, 200);  // the pending status, committed after the chain
    // The message for the error code comes from the standard library, so the expected text is
    // built the same way instead of being spelled out.
    const std::string text =
        std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp").what();
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(result.out, fields, kAccessLine)) << result.out;
    // Unlike a panic, a lost connection is recorded on the request and therefore appears on the
    // access line.
    EXPECT_EQ(fields[7], "Error #01: " + text + "\n");
    std::smatch report;
    ASSERT_TRUE(std::regex_match(result.err, report, kReportFrame)) << result.err;
    EXPECT_EQ(report[1],
              text + "\nGET /getHistory HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: *\r\n\r\n");
  }
}

void failsWithPipeInItsText(requestContext&) {
  failAbruptly("template: broken pipe:1: unclosed action");
}
void throwsResetInItsText(requestContext&) {
  throw std::runtime_error("read: connection reset by peer");
}
// The text says broken pipe, but the error code belongs to the future category, so it says nothing
// about a socket.
void throwsOtherCategory(requestContext&) {
  throw std::system_error(std::make_error_code(std::future_errc::no_state), "broken pipe");
}

// Handlers can fail with messages that merely mention a broken pipe or a reset. Such failures must
// still be answered with 500 and reported as panics, since the client is there to receive the
// answer.
TEST(recovery, onlyASystemErrorCountsAsABrokenConnection) {
  const runModeScope mode(runMode::release);
  for (handlerFunction handler :
       {&failsWithPipeInItsText, &throwsResetInItsText, &throwsOtherCategory}) {
    const handlerChain chain = {accessLog, recovery, handler};
    fakeIo io;
    requestContext request;
    prepare(request, io, "GET", "/");
    const served result = run(request, chain);
    EXPECT_EQ(io.status, 500);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(result.out, fields, kAccessLine)) << result.out;
    EXPECT_EQ(fields[2], "500");
    EXPECT_EQ(fields[7], "");
    std::smatch report;
    ASSERT_TRUE(std::regex_match(result.err, report, kReportFrame)) << result.err;
    EXPECT_TRUE(report[1].str().starts_with("[Recovery] ")) << report[1];
  }
}

// An exception that passed recovery would end the test, so reaching the checks already shows it
// was caught; the 500 and the heading show it was handled like other panics.
TEST(recovery, anyEscapingExceptionIsCaught) {
  const runModeScope mode(runMode::test);
  for (handlerFunction handler : {&throwsSomethingElse, &throwsStandard}) {
    const handlerChain chain = {accessLog, recovery, handler};
    fakeIo io;
    requestContext request;
    prepare(request, io, "GET", "/x");
    const served result = run(request, chain);
    EXPECT_EQ(io.status, 500);
    EXPECT_NE(result.err.find("panic recovered:\n"), std::string::npos);
  }
}

// Without noinline the function could merge into its caller and lose its own frame. The trace
// quotes the next line from the source, trailing comment included, and the stackTrace test
// compares it exactly, so change both together.
[[gnu::noinline]] void throwingFrame() {
  failAbruptly("deliberate");  // the first frame of the trace
}

TEST(stackTrace, startsAtTheThrowerWithItsSourceLine) {
  std::string stack;
  try {
    throwingFrame();
  } catch (const abruptFailure& failure) {
    stack = failure.stack();
  }
  // An entry is file:line with a hexadecimal address, optionally followed by a tabbed line with
  // the function and its source text. That second line is optional because source is not available
  // for all frames.
  const std::regex entry(R"(([^\n]+):(\d+) \(0x[0-9a-f]+\)\n(\t[^\n]*: [^\n]*\n)?)");
  // Cuts just after the second newline, which gives the first entry with its source line.
  const std::string first = stack.substr(0, stack.find('\n', stack.find('\n') + 1) + 1);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(first, parts, entry)) << stack;
  EXPECT_NE(parts[1].str().find("pipelineTest.cpp"), std::string::npos) << stack;
  EXPECT_EQ(parts[3],
            "\tthrowingFrame: failAbruptly(\"deliberate\");  // the first frame of the trace\n");
  // Every entry has the fixed form.
  std::string rest = stack;
  // match_continuous forces a match to begin exactly where the previous entry ended. Text that
  // breaks the form stops the loop and remains in rest.
  for (std::smatch each;
       std::regex_search(rest, each, entry, std::regex_constants::match_continuous);)
    rest = each.suffix();
  EXPECT_EQ(rest, "") << stack;
}

TEST(requestDump, fixedOrderAndCanonicalNames) {
  requestContext request;
  request.method = "PUT";
  request.target = "/a%20b?x=1";
  request.host = "example.com";
  request.versionMinor = 0;
  // Host is taken from the request's own field, so the "host" header is dropped, and so is
  // Trailer. Names are put in canonical case and sorted, while equal names keep their arrival
  // order: X-B 2 stays before X-B 1. The name with a space is no valid token and is left as it is.
  // In the language value the outer blanks are trimmed and CR and LF each become a space, leaving
  // four between de and en, so a value cannot start a new header line.
  request.headers = {{"x-b", "2"},
                     {"Transfer-Encoding", "gzip, chunked"},
                     {"accept-LANGUAGE", "  de \r\n en  "},
                     {"X-B", "1"},
                     {"host", "ignored"},
                     {"Trailer", "X-T"},
                     {"weird name", "v"}};
  EXPECT_EQ(requestDump(request),
            "PUT /a%20b?x=1 HTTP/1.0\r\nHost: example.com\r\nTransfer-Encoding: gzip,chunked\r\n"
            "Accept-Language: de    en\r\nX-B: 2\r\nX-B: 1\r\nweird name: v\r\n\r\n");
  // An absolute target already names the host, so no Host line is written although host is still
  // set.
  request.target = "http://example.com/";
  request.headers.clear();
  EXPECT_EQ(requestDump(request), "PUT http://example.com/ HTTP/1.0\r\n\r\n");
  request.target = "/";
  // With an ordinary path, an empty host also leaves the line out.
  request.host.clear();
  EXPECT_EQ(requestDump(request), "PUT / HTTP/1.0\r\n\r\n");
}

TEST(requestDump, credentialsAreMasked) {
  // A name must match in full at the start of a line: Authorization-Extra and the word Cookie
  // inside the value of X are left alone.
  EXPECT_EQ(
      maskCredentials("GET / HTTP/1.1\r\nAuthorization: Basic x\r\nCookie: a=b; c=d\r\n"
                      "Proxy-Authorization: y\r\nAuthorization-Extra: z\r\nX: Cookie: q\r\n\r\n"),
      "GET / HTTP/1.1\r\nAuthorization: *\r\nCookie: *\r\nProxy-Authorization: *\r\n"
      "Authorization-Extra: z\r\nX: Cookie: q\r\n\r\n");
}

// Here the text alone decides, ignoring case, and the full phrase is needed. Recovery is stricter,
// as it also looks at the type of the exception.
TEST(brokenConnection, recognisedByItsText) {
  EXPECT_TRUE(isBrokenConnection("write tcp 1.2.3.4:80->5.6.7.8:9: write: Broken Pipe"));
  EXPECT_TRUE(isBrokenConnection("read: CONNECTION RESET BY PEER"));
  EXPECT_FALSE(isBrokenConnection("connection refused"));
  EXPECT_FALSE(isBrokenConnection("broken"));
}

TEST(colour, onlyOnATerminalThatIsNotDumb) {
  EXPECT_FALSE(outputWantsColour());  // the test's stdout is captured below, never a terminal
  // A pseudo-terminal stands in for a real one, so the test does not depend on where it runs.
  // O_NOCTTY keeps it from becoming the process's controlling terminal.
  base::fileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_GE(master.get(), 0);
  // The terminal side can be opened only after access is granted and the pair is unlocked.
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  base::fileDescriptor terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_GE(terminal.get(), 0);
  const char* term = std::getenv("TERM");
  // Copied because later setenv and unsetenv calls may invalidate the pointer from getenv.
  const std::string savedTerm = term ? term : "";
  struct testCase {
    const char* term;
    bool colour;
  };
  // Only the value "dumb" turns colour off; an unset TERM still allows it.
  for (const testCase c :
       {testCase{"xterm", true}, testCase{"dumb", false}, testCase{nullptr, true}}) {
    if (c.term) {
      ::setenv("TERM", c.term, 1);
    } else {
      ::unsetenv("TERM");
    }
    // The capture is set up first, and the terminal is then placed over the same descriptor.
    capturedFd out(STDOUT_FILENO);
    ::dup2(terminal.get(), STDOUT_FILENO);
    // Asked while stdout is the terminal; the comparison waits until after out.text().
    const bool wanted = outputWantsColour();
    out.text();
    EXPECT_EQ(wanted, c.colour) << (c.term ? c.term : "unset");
  }
  // TERM is unset at this point, which allowed colour on the terminal, so the refusal here comes
  // from stdout not being one.
  capturedFd file(STDOUT_FILENO);
  EXPECT_FALSE(outputWantsColour());
  file.text();
  // If TERM was unset at the start, nothing is needed: the last case of the loop left it unset.
  if (term) ::setenv("TERM", savedTerm.c_str(), 1);
}

// Eight threads with 60 requests each write 480 access lines and 240 reports to the same two
// descriptors. A torn or mixed write shows up as a line that fails the pattern, a wrong count or a
// report that opens inside another.
TEST(concurrency, linesAndReportsNeverInterleave) {
  const runModeScope mode(runMode::debug);
  constexpr int kThreads = 8, kRequests = 60;
  std::string out, err;
  {
    capturedFd capturedOut(STDOUT_FILENO), capturedErr(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has its own io and request, reused from one iteration to the next, so
        // stdout, stderr and the run mode are what the threads share.
        fakeIo io;
        requestContext request;
        for (int i = 0; i < kRequests; ++i) {
          // The path grows by 7 characters per request, up to 413, so writes of many lengths meet
          // each other.
          prepare(request, io, "GET",
                  "/thread/" + std::to_string(t) + "/" + std::string(i * 7, 'x'));
          // Odd requests answer 418 and even ones panic, which gives 30 reports per thread.
          request.startChain(i % 2 ? &kTeapot : &kFailsBeforeCommit);
          request.commit();
        }
      });
    }
    // All writers must be finished before the captured text is read.
    for (std::thread& thread : threads) thread.join();
    out = capturedOut.text();
    err = capturedErr.text();
  }
  int lines = 0;
  for (std::size_t start = 0; start < out.size(); ++lines) {
    // One past the newline, so the line keeps the newline that the pattern requires.
    const std::size_t end = out.find('\n', start) + 1;
    const std::string line = out.substr(start, end - start);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(line, fields, kAccessLine)) << line;
    EXPECT_TRUE(fields[2] == "418" || fields[2] == "500") << line;
    start = end;
  }
  EXPECT_EQ(lines, kThreads * kRequests);
  // Each report is whole: its frame closes before the next one opens.
  std::size_t reports = 0;
  for (std::size_t at = err.find("\n\n\x1b[31m"); at != std::string::npos; ++reports) {
    const std::size_t close = err.find("\x1b[0m\n", at);
    // Starting one past the current opening keeps the search from finding it again.
    const std::size_t next = err.find("\n\n\x1b[31m", at + 1);
    ASSERT_NE(close, std::string::npos);
    EXPECT_TRUE(next == std::string::npos || close < next);
    at = next;
  }
  // Half of the requests panic: 8 * 60 / 2 = 240.
  EXPECT_EQ(reports, static_cast<std::size_t>(kThreads * kRequests / 2));
}

}  // namespace
}  // namespace tally::shell
