/*
 * Feeds raw request bytes to the connection code and checks the bytes that come back. Most tests
 * pass a byte string and a handler to serveBytes, split the returned wire into answers with
 * readAnswers and compare fields, bodies and the number of answers. A second request placed behind
 * the first serves as a probe: it is answered only if the connection stayed open and the first
 * request was consumed to its exact end. The tests go from answer framing through persistence and
 * request parsing to requests that are refused before a handler runs.
 */
#include "shell/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "httpWire.h"

namespace tally::shell {
namespace {

using testing::answer;
using testing::get;
using testing::readAnswers;

// Returns the first value for the key as it stands in the query, with no decoding; a missing key
// and an empty value both give "". With "n=2049&piece=100" and key "piece", the first pair does
// not match, seven characters are dropped, and the rest yields "100". Requiring '=' right after
// the key keeps "n" from matching a longer name.
std::string queryValue(const requestContext& request, std::string_view key) {
  std::string_view query = request.rawQuery;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    // The last pair has no '&' behind it. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// A missing or empty value gives the fallback; text that does not start with a number makes
// std::stoul throw.
std::size_t numberIn(const requestContext& request, std::string_view key, std::size_t otherwise) {
  const std::string text = queryValue(request, key);
  return text.empty() ? otherwise : std::stoul(text);
}

// Byte i is the letter at i % 26, so pattern(3) is "abc" and byte 26 is 'a' again. Lost, repeated
// or reordered pieces therefore change the text unless they shift it by a multiple of 26.
std::string pattern(std::size_t size) {
  std::string bytes(size, ' ');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// /write?n=N&piece=P writes N pattern bytes in writes of P; /echo reads the body in reads of
// 7 bytes and writes it back; anything else writes nothing and leaves the body unread.
void testDispatch(requestContext& request) {
  if (request.path == "/write") {
    const std::string bytes = pattern(numberIn(request, "n", 0));
    // Must not be 0, or the loop below would never advance.
    const std::size_t piece = numberIn(request, "piece", 100);
    // substr shortens the last piece by itself: n=2049 with piece=100 ends with a write of 49
    // bytes at offset 2000.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      EXPECT_TRUE(request.write(std::string_view(bytes).substr(at, piece)).ok());
  } else if (request.path == "/echo") {
    std::string body;
    // Smaller than the bodies the tests send for echoing as "hello world", so one body takes
    // several reads; a read of 0 ends the loop.
    char buffer[7];
    while (const std::size_t got = request.readBody(buffer, sizeof buffer))
      body.append(buffer, got);
    (void)request.write(body);
  }
}

// --- Framing of answers. ---

TEST(connectionFraming, shortAnswersAreHeldAndLongerOnesStream) {
  struct testCase {
    std::string request;
    std::optional<std::string> length;  // Content-Length sent, if any
    bool chunked;
    bool closes;
    std::size_t bodySize;
  };
  // The limit lies between 2048 and 2049 bytes. Up to it the whole answer is known before the head
  // leaves, so it gets a Content-Length; beyond it HTTP/1.1 switches to chunks. HTTP/1.0 has no
  // chunks, so there the closing connection marks the end of a long answer, even when the client
  // asked for keep-alive.
  const testCase cases[] = {
      {get("/write?n=0"), "0", false, false, 0},
      {get("/write?n=2048&piece=100"), "2048", false, false, 2048},
      {get("/write?n=2049&piece=100"), std::nullopt, true, false, 2049},
      {get("/write?n=9000&piece=9000"), std::nullopt, true, false, 9000},
      {get("/write?n=100", "HTTP/1.0"), "100", false, true, 100},
      {get("/write?n=2049&piece=100", "HTTP/1.0"), std::nullopt, false, true, 2049},
      {get("/write?n=5000", "HTTP/1.0", "Connection: keep-alive\r\n"), std::nullopt, false, true,
       5000},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.request);
    const std::vector<answer> answers = readAnswers(serveBytes(c.request, testDispatch));
    ASSERT_EQ(answers.size(), 1u);
    const answer& got = answers[0];
    EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
    // field() gives a null pointer for an absent field; turning that into nullopt lets one
    // comparison cover both presence and value.
    EXPECT_EQ(got.field("Content-Length") ? std::optional<std::string>(*got.field("Content-Length"))
                                          : std::nullopt,
              c.length);
    EXPECT_EQ(got.chunked, c.chunked);
    EXPECT_EQ(got.closes(), c.closes);
    EXPECT_EQ(got.body, pattern(c.bodySize));
  }
}

// An answer that fits the hold leaves with its head in one gather write. A longer one goes out
// while the handler writes it (so a client that left shows as a failed write) and its last
// chunk follows when the handler returns; chunk boundaries stay where the writes put them.
TEST(connectionFraming, shortAnswersLeaveInOneSendAndLongerOnesAsTheyAreWritten) {
  struct testCase {
    std::string request;
    std::size_t sends;
    std::vector<std::size_t> chunks;  // sizes on the wire, for a chunked answer
  };
  // With 5000 bytes in pieces of 2000, the first write is held, the second brings the total to
  // 4000 and sends the head with one chunk, and the last 1000 leave together with the end marker:
  // two sends. With pieces of 3000 each write passes the limit alone, giving three sends and a
  // fourth for the end marker. HTTP/1.0 needs no end marker, so its long answer takes a single
  // send.
  const testCase cases[] = {
      {get("/write?n=100"), 1, {}},
      {get("/write?n=2048&piece=100"), 1, {}},
      {get("/write?n=9000&piece=9000"), 2, {9000}},
      {get("/write?n=70000&piece=70000"), 2, {70000}},
      {get("/write?n=9000&piece=3000"), 4, {3000, 3000, 3000}},
      {get("/write?n=5000&piece=2000"), 2, {4000, 1000}},
      {get("/write?n=9000&piece=9000", "HTTP/1.0"), 1, {}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.request);
    std::size_t sends = 0;
    const std::string wire = serveBytes(c.request, testDispatch, 4096, &sends);
    EXPECT_EQ(sends, c.sends);
    const std::vector<answer> answers = readAnswers(wire);
    ASSERT_EQ(answers.size(), 1u);
    std::vector<std::size_t> chunks;
    // Walks the chunks on the raw wire, because the parsed body no longer shows their boundaries.
    // The loop starts behind the head, stops at the zero-size chunk and does not run at all for an
    // answer that is not chunked.
    for (std::string_view rest = std::string_view(wire).substr(wire.find("\r\n\r\n") + 4);
         answers[0].chunked && !rest.starts_with("0\r\n");) {
      const std::size_t size =
          std::stoul(std::string(rest.substr(0, rest.find('\r'))), nullptr, 16);
      chunks.push_back(size);
      // Skips the size line, the data and the CR LF behind it. A chunk of 4000 bytes has a
      // three-digit hexadecimal size, so 5 + 4000 + 2 = 4007 characters go.
      rest.remove_prefix(rest.find('\n') + 1 + size + 2);
    }
    EXPECT_EQ(chunks, c.chunks);
  }
}

TEST(connectionFraming, headAnswersCountTheBodyButSendNone) {
  struct testCase {
    std::size_t written;
    std::optional<std::string> length;
  };
  // A HEAD answer reports a length only when the handler wrote something and it stayed within the
  // hold. With nothing written there is no Content-Length, where a GET would get "0"; at 2049
  // bytes the total is not known when the head leaves.
  const testCase cases[] = {{0, std::nullopt}, {2048, "2048"}, {2049, std::nullopt}};
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.written);
    // A second request behind the first shows that no body bytes went out in between.
    const std::string request =
        "HEAD /write?n=" + std::to_string(c.written) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<answer> answers =
        readAnswers(serveBytes(request + request, testDispatch), true);
    ASSERT_EQ(answers.size(), 2u);
    const std::string* length = answers[0].field("Content-Length");
    EXPECT_EQ(length ? std::optional<std::string>(*length) : std::nullopt, c.length);
    EXPECT_EQ(answers[0].field("Transfer-Encoding"), nullptr);
    EXPECT_EQ(answers[0].body, "");
  }
}

TEST(connectionFraming, fieldsAreSortedThenDateLengthAndConnection) {
  const requestServer handler = [](requestContext& request) {
    // Names are expected back in canonical capitals and sorted, so "x-zeta" arrives as "X-Zeta".
    // addHeader keeps the earlier value and puts its own behind it, which the checks on fields 3
    // and 4 confirm.
    request.setHeader("x-zeta", "1");
    request.setHeader("Content-Type", "text/plain");
    request.setHeader("accept-ranges", "bytes");
    request.addHeader("X-Zeta", "2");
    // The CR and the LF each become a space, so the value stays on one line and cannot start a
    // field of its own.
    request.setHeader("X-Split", "a\r\nInjected: yes");
    // Absent from the names expected below: the connection decides the framing, and a handler's
    // Transfer-Encoding is dropped.
    request.setHeader("Transfer-Encoding", "gzip");
    (void)request.write("hi");
  };
  const std::vector<answer> answers =
      readAnswers(serveBytes(get("/", "HTTP/1.1", "Connection: close\r\n"), handler));
  ASSERT_EQ(answers.size(), 1u);
  std::vector<std::string> names;
  for (const headerField& f : answers[0].fields) names.push_back(f.name);
  // The fields the connection adds itself follow the sorted ones. Connection is among them here
  // because the client asked to close.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Ranges", "Content-Type", "X-Split", "X-Zeta",
                                             "X-Zeta", "Date", "Content-Length", "Connection"}));
  EXPECT_EQ(answers[0].fields[3].value, "1");
  EXPECT_EQ(answers[0].fields[4].value, "2");
  EXPECT_EQ(*answers[0].field("X-Split"), "a  Injected: yes");
  EXPECT_TRUE(std::regex_match(*answers[0].field("Date"),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                          "20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")));
  EXPECT_EQ(answers[0].body, "hi");
}

TEST(connectionFraming, aLengthSetByTheHandlerIsKept) {
  base::outcome tooMuch = base::outcome::success();
  // Writes the n bytes first and then one more. When cl equals n, that extra byte is past the
  // declared length and must be refused; when cl is larger, it still counts towards the body.
  const requestServer handler = [&](requestContext& request) {
    request.setHeader("Content-Length", queryValue(request, "cl"));
    const std::string bytes = pattern(numberIn(request, "n", 0));
    EXPECT_TRUE(request.write(bytes).ok());
    // Overwritten by each request, so the message checked after the first wire belongs to the
    // second request, the one that declared 0 bytes.
    tooMuch = request.write("x");
  };
  const std::string wire = serveBytes(get("/?cl=5000&n=5000") + get("/?cl=0&n=0"), handler);
  const std::vector<answer> answers = readAnswers(wire);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(*answers[0].field("Content-Length"), "5000");
  // 5000 bytes are beyond the hold, yet no chunks are used, since the declared length already
  // tells the client where the body ends.
  EXPECT_FALSE(answers[0].chunked);
  EXPECT_EQ(answers[0].body, pattern(5000));
  EXPECT_EQ(*answers[1].field("Content-Length"), "0");
  EXPECT_EQ(tooMuch.text(), "http: wrote more than the declared Content-Length");

  // Fewer bytes than declared: the client would wait for the rest, so the connection ends.
  const std::string shortOne = serveBytes(get("/?cl=10&n=3") + get("/?cl=0&n=0"), handler);
  // pattern(3) and the extra "x" make 4 of the 10 declared bytes, and nothing may follow them.
  EXPECT_TRUE(shortOne.ends_with("\r\n\r\nabcx")) << shortOne;
  // Searching from position 1 skips the status line of the first answer; another match would mean
  // that the second request had been answered in the middle of the unfinished body.
  EXPECT_EQ(shortOne.find("HTTP/1.1", 1), std::string::npos);
}

TEST(connectionFraming, bodilessStatusesDropTheirBodyFields) {
  for (const int status : {304, 204}) {
    SCOPED_TRACE(status);
    base::outcome written = base::outcome::success();
    const requestServer handler = [&](requestContext& request) {
      // The request for "/next" leaves here without writing. Its plain answer with length 0 shows
      // that the refused body left no stray bytes on the wire.
      if (request.path != "/") return;
      request.setHeader("Content-Type", "application/json; charset=utf-8");
      request.setHeader("Content-Length", "12");
      request.setHeader("Transfer-Encoding", "chunked");
      request.setHeader("Last-Modified", "Sun, 20 Dec 2026 22:26:31 GMT");
      request.setStatus(status);
      // 204 and 304 answers carry no body, so the write has to report a failure to the handler
      // instead of sending anything.
      written = request.write("not allowed");
    };
    const std::string wire = serveBytes(get("/") + get("/next"), handler);
    const std::vector<answer> answers = readAnswers(wire);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, status);
    std::vector<std::string> names;
    for (const headerField& f : answers[0].fields) names.push_back(f.name);
    // Last-Modified survives because it does not describe the framing or type of a body; the other
    // three fields the handler set are gone.
    EXPECT_EQ(names, (std::vector<std::string>{"Last-Modified", "Date"}));
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(*answers[1].field("Content-Length"), "0");
  }
}

TEST(connectionFraming, anUncommittedHandlerAnswersItsPendingStatus) {
  // Nothing is written, so the status is still only pending when the handler returns, and the
  // connection then sends it with an empty body.
  const requestServer handler = [](requestContext& request) { request.setStatus(500); };
  const std::vector<answer> answers = readAnswers(serveBytes(get("/"), handler));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(*answers[0].field("Content-Length"), "0");
  EXPECT_EQ(answers[0].field("Content-Type"), nullptr);
}

// --- Persistent connections. ---

// A channel whose output the handler under test can look at while it runs.
class watchedChannel final : public byteChannel {
 public:
  // Keeps only a view, so the input string must outlive the channel.
  explicit watchedChannel(std::string_view input) : input_(input) {}
  // Hands out as much of the input as fits. Once the input is used up it returns 0, which stands
  // for the end of the stream.
  std::ptrdiff_t readSome(char* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, input_.size());
    std::copy_n(input_.data(), count, buffer);
    input_.remove_prefix(count);
    return static_cast<std::ptrdiff_t>(count);
  }
  // Joins the pieces in their order, so output reads like the bytes on a socket however the writes
  // were gathered.
  base::outcome writeAll(std::span<const boost::asio::const_buffer> pieces) override {
    for (const boost::asio::const_buffer& piece : pieces)
      output.append(static_cast<const char*>(piece.data()), piece.size());
    return base::outcome::success();
  }
  const std::string& peerAddress() const override { return peer_; }
  // Public so that a handler can measure it in the middle of a request.
  std::string output;

 private:
  std::string_view input_;
  std::string peer_ = "192.0.2.1:1234";
};

TEST(connectionFraming, anAnswerSentNowLeavesWholeBeforeTheHandlerReturns) {
  // Keep-alive, an unread body to drain, one too big to drain, and HTTP/1.0 without keep-alive.
  const std::string cases[] = {
      get("/now") + get("/now"),
      "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde" + get("/now"),
      "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n\r\nabc",
      get("/now", "HTTP/1.0"),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    watchedChannel channel(input);
    std::vector<std::size_t> sentBeforeReturn;
    serveConnection(channel, [&](requestContext& request) {
      request.setStatus(404);
      EXPECT_TRUE(request.write("early").ok());
      request.sendNow();
      // Taken while the handler is still running. If any part of the answer were kept until the
      // return, the final output would be longer than this.
      sentBeforeReturn.push_back(channel.output.size());
      // The answer is complete after sendNow, so a further write has to fail and must not reach
      // the wire.
      EXPECT_FALSE(request.write("late").ok());
    });
    // Runs the same input without sendNow as the reference for the comparison below.
    const std::string sentLater = serveBytes(input, [](requestContext& request) {
      request.setStatus(404);
      (void)request.write("early");
    });
    // The same answers, byte for byte but the date, and nothing more once the handler returned.
    const std::vector<answer> now = readAnswers(channel.output);
    const std::vector<answer> later = readAnswers(sentLater);
    ASSERT_EQ(now.size(), later.size());
    // Holds one size per handler call, so this also checks that each call produced exactly one
    // answer.
    ASSERT_EQ(sentBeforeReturn.size(), now.size());
    EXPECT_EQ(sentBeforeReturn.back(), channel.output.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].statusLine, later[i].statusLine);
      EXPECT_EQ(now[i].body, "early");
      EXPECT_EQ(now[i].fields.size(), later[i].fields.size());
      for (const headerField& field : later[i].fields) {
        // The two runs may fall in different seconds, so the value of Date is not compared, though
        // the field counts above include it.
        if (field.name == "Date") continue;
        ASSERT_TRUE(now[i].field(field.name)) << field.name;
        EXPECT_EQ(*now[i].field(field.name), field.value) << field.name;
      }
    }
  }
}

TEST(connectionPersistence, persistenceFollowsTheVersionAndTheConnectionField) {
  struct testCase {
    std::string first;
    std::size_t answered;  // of the first and a second request behind it
    std::optional<std::string> connection;
  };
  // HTTP/1.1 stays open unless told to close and then sends no Connection field; HTTP/1.0 closes
  // unless keep-alive was asked for, and the answer confirms it. In the last row 3000 bytes exceed
  // the hold, so without chunks only closing can end the body, and the keep-alive wish is
  // overruled.
  const testCase cases[] = {
      {get("/write?n=10"), 2, std::nullopt},
      {get("/write?n=10", "HTTP/1.1", "Connection: close\r\n"), 1, "close"},
      {get("/write?n=10", "HTTP/1.0"), 1, "close"},
      {get("/write?n=10", "HTTP/1.0", "Connection: keep-alive\r\n"), 2, "keep-alive"},
      {get("/write?n=3000", "HTTP/1.0", "Connection: keep-alive\r\n"), 1, "close"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.first);
    const std::vector<answer> answers = readAnswers(serveBytes(c.first + get("/"), testDispatch));
    ASSERT_EQ(answers.size(), c.answered);
    const std::string* connection = answers[0].field("Connection");
    EXPECT_EQ(connection ? std::optional<std::string>(*connection) : std::nullopt, c.connection);
  }
}

TEST(connectionPersistence, unreadBodiesAreDrainedUpToALimit) {
  // Builds a chunked body from blocks of 1000 bytes (3e8 in hexadecimal), rounding the size up to
  // a whole block; 100000 gives 100 chunks and the end marker.
  const auto chunked = [](std::size_t size) {
    std::string body;
    for (std::size_t sent = 0; sent < size; sent += 1000)
      body += "3e8\r\n" + pattern(1000) + "\r\n";
    return body + "0\r\n\r\n";
  };
  struct testCase {
    std::string request;
    bool kept;
  };
  // The handler leaves these bodies unread, so the connection has to skip them to find the next
  // request. Around 100000 bytes that is done; around 300000 it gives up and closes, for both ways
  // of framing a body.
  const testCase cases[] = {
      {"POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 102400\r\n\r\n" + pattern(102400),
       true},
      {"POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 307200\r\n\r\n" + pattern(307200),
       false},
      {"POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(100000),
       true},
      {"POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(300000),
       false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::vector<answer> answers = readAnswers(serveBytes(c.request + get("/"), testDispatch));
    ASSERT_EQ(answers.size(), c.kept ? 2u : 1u);
    // The answer itself must announce the close, so that the client does not wait for an answer to
    // its second request.
    EXPECT_EQ(answers[0].closes(), !c.kept);
  }
}

// --- What the handler is given. ---

TEST(connectionRequests, theTargetIsSplitAndDecoded) {
  struct testCase {
    std::string line;
    std::string path;
    std::string rawQuery;
    std::string host;
  };
  // The query is split off first and kept as sent, while the path is decoded: "%2F" becomes a
  // slash and "%41" an 'A'. A host in an absolute target wins over the Host field, a double slash
  // is not collapsed, and "%zz" is harmless in the query because it is not decoded there.
  const testCase cases[] = {
      {"GET /a%20b/%2F?x=%20&y HTTP/1.1", "/a b//", "x=%20&y", "x"},
      {"GET http://example.com:8080/p%41th?q=1 HTTP/1.1", "/pAth", "q=1", "example.com:8080"},
      {"GET //getTasks HTTP/1.1", "//getTasks", "", "x"},
      {"OPTIONS * HTTP/1.1", "*", "", "x"},
      {"GET /plain?a=%zz HTTP/1.1", "/plain", "a=%zz", "x"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.line);
    requestContext seen;
    const requestServer handler = [&](requestContext& request) {
      seen.path = request.path;
      seen.rawQuery = request.rawQuery;
      seen.host = request.host;
      seen.target = request.target;
    };
    (void)serveBytes(c.line + "\r\nHost: x\r\n\r\n", handler);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.rawQuery, c.rawQuery);
    EXPECT_EQ(seen.host, c.host);
    // The expected target is the text between the first and the last space of the request line,
    // untouched by splitting or decoding.
    EXPECT_EQ(seen.target,
              c.line.substr(c.line.find(' ') + 1, c.line.rfind(' ') - c.line.find(' ') - 1));
  }
  // Broken escapes in the path, and a target that does not start with a slash, are answered with
  // 400 before the handler is called.
  for (const std::string_view target : {"/%zz", "/%4", "/a%", "relative"}) {
    SCOPED_TRACE(target);
    bool called = false;
    const std::string wire = serveBytes(get(target), [&](requestContext&) { called = true; });
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_FALSE(called);
  }
}

TEST(connectionRequests, fieldsKeepTheirOrderAndSpelling) {
  requestContext seen;
  const requestServer handler = [&](requestContext& request) {
    seen.method = request.method;
    seen.versionMinor = request.versionMinor;
    seen.headers = request.headers;
    seen.peerAddress = request.peerAddress;
  };
  (void)serveBytes("DELETE /x HTTP/1.0\r\nx-One: 1\r\nHost: h\r\nX-TWO:  two \r\nx-one: 3\r\n\r\n",
                   handler, 3);
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.versionMinor, 0);
  // The repeated name is neither merged nor dropped, so all four fields arrive, each with the
  // spelling it was sent in; only the blanks around a value are removed.
  ASSERT_EQ(seen.headers.size(), 4u);
  EXPECT_EQ(seen.headers[0].name, "x-One");
  EXPECT_EQ(seen.headers[2].name, "X-TWO");
  EXPECT_EQ(seen.headers[2].value, "two");
  EXPECT_EQ(seen.headers[3].value, "3");
  EXPECT_EQ(seen.peerAddress, "192.0.2.1:1234");
}

TEST(connectionRequests, bodiesArriveByLengthOrInChunks) {
  // Both requests carry the same 11 bytes, the second as chunks of 5 and 6. Its chunk extension
  // and trailer field must not show up in the body.
  const std::string requests[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-Field: x\r\n\r\n",
  };
  for (const std::string& request : requests) {
    // Pieces of one byte put a read boundary inside every line, chunk size and line ending; 4096
    // delivers a whole request at once.
    for (const std::size_t piece : {1, 4096}) {
      SCOPED_TRACE(request + " in pieces of " + std::to_string(piece));
      const std::vector<answer> answers =
          readAnswers(serveBytes(request + request, testDispatch, piece));
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_EQ(answers[0].body, "hello world");
      EXPECT_EQ(answers[1].body, "hello world");
    }
  }
}

TEST(connectionRequests, continueGoesOutWhenTheBodyIsFirstRead) {
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi";
  const std::string wire = serveBytes(request + get("/"), testDispatch);
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << wire;
  // The interim 100 counts as an answer of its own, followed by the echo and the answer to the
  // request behind it.
  EXPECT_EQ(readAnswers(wire).size(), 3u);

  // Unasked, the client never sends the body, so the connection cannot carry on.
  const std::string ignored = serveBytes(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
      testDispatch);
  EXPECT_TRUE(ignored.starts_with("HTTP/1.1 200 OK\r\n")) << ignored;
  const std::vector<answer> answers = readAnswers(ignored);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].closes());
}

TEST(connectionRequests, aBodyCutShortEndsTheReadAndTheConnection) {
  // Each body holds ten good bytes before it breaks: a length of 100 that is never reached, a
  // chunk of ten (a) with no end marker, and the same chunk followed by "zz", which is no chunk
  // size.
  const std::string cutShort[] = {
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\nzz\r\n",
  };
  for (const std::string& request : cutShort) {
    SCOPED_TRACE(request);
    std::string body;
    std::size_t endings = 0;
    const requestServer handler = [&](requestContext& r) {
      char buffer[64];
      // Reads on past the end, to check that later calls neither block nor deliver the ten bytes
      // again.
      for (int reads = 0; reads < 5; ++reads) {
        const std::size_t got = r.readBody(buffer, sizeof buffer);
        body.append(buffer, got);
        // Adds one for a read that returned nothing.
        endings += got == 0;
      }
    };
    const std::vector<answer> answers = readAnswers(serveBytes(request, handler));
    EXPECT_EQ(body, "0123456789");
    EXPECT_GE(endings, 1u);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].closes());
  }
}

// --- Requests that cannot be served. ---

// The wire with the value of its one Date field, which must be an HTTP date, as "*".
std::string withoutDate(const std::string& wire) {
  static const std::regex kDate(
      "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  // The distance between the two iterators is the number of matches. Demanding exactly one also
  // catches a wire that holds a second answer.
  const auto found =
      std::distance(std::sregex_iterator(wire.begin(), wire.end(), kDate), std::sregex_iterator());
  EXPECT_EQ(found, 1) << wire;
  return std::regex_replace(wire, kDate, "\r\nDate: *\r\n");
}

TEST(connectionRejections, badHeadersGetAPlainAnswerAndTheConnectionCloses) {
  // Carries no Content-Length, so the closing connection marks the end of the body.
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string tooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Date: *\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  struct testCase {
    std::string request;
    std::string answer;
  };
  const testCase cases[] = {
      {"GARBAGE\r\n\r\n", badRequest},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", badRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       badRequest},
      {"GET / HTTP/1.1\r\nHost", badRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", tooLarge},
      {"GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", tooLarge},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    bool called = false;
    // A valid request follows the bad one. Since the whole wire has to equal the single refusal,
    // the second request must go unanswered.
    const std::string wire = serveBytes(
        c.request + get("/"), [&](requestContext&) { called = true; }, 65536);
    EXPECT_EQ(withoutDate(wire), c.answer);
    EXPECT_FALSE(called);
  }
  // A header block under the limit is served, and a bad request after a good one still gets
  // its answer.
  const std::string large =
      get("/write?n=1", "HTTP/1.1", "X-Big: " + std::string(900 << 10, 'a') + "\r\n");
  const std::string wire = serveBytes(large + "GARBAGE\r\n\r\n", testDispatch, 65536);
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n"));
  // Cuts away the first answer with its own Date field, because withoutDate accepts exactly one.
  EXPECT_TRUE(withoutDate(wire.substr(wire.find("HTTP/1.1 400"))) == badRequest);
}

// Heads that two parsers could read differently are refused; the robust leniencies hold
// however the bytes are cut into reads.
TEST(connectionRejections, headsAreReadStrictly) {
  struct testCase {
    std::string input;
    std::vector<int> statuses;  // of the answers, in order; 400 ends the connection
  };
  const std::string fine = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Up to four empty lines before a request are skipped and a fifth is refused, at the start and
  // between requests alike. Lone CR or LF characters and header lines that begin with a blank are
  // refused as well. The echo row has a 4-byte body that looks like such a continued line and
  // still has to pass as a body. Only HTTP/1.0 gets by without Host, and two Host fields fail even
  // there.
  const testCase cases[] = {
      {"\r\n" + fine + "\r\n\r\n\r\n\r\n" + fine, {200, 200}},
      {"\r\n\r\n\r\n\r\n\r\n" + fine, {400}},
      {fine + "\r\n\r\n\r\n\r\n\r\n" + fine, {200, 400}},
      {"\r\r\n" + fine, {400}},
      {"\n" + fine, {400}},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A:\r\n\tb\r\n\r\n" + fine, {400}},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n\r\n b" + fine, {200, 200}},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n" + fine, {200, 200}},
      {"GET / HTTP/1.9\r\n\r\n", {400}},
      {"GET / HTTP/1.0\r\n\r\n", {200}},
      {"GET / HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\nHost: x y\r\n\r\n", {400}},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n" + fine, {200, 200}},
  };
  for (const testCase& c : cases) {
    // The verdict must not depend on how much of the head has arrived when it is first looked at.
    for (const std::size_t piece : {1, 4096}) {
      SCOPED_TRACE(c.input + " in pieces of " + std::to_string(piece));
      std::vector<int> statuses;
      for (const answer& a : readAnswers(serveBytes(c.input, testDispatch, piece)))
        statuses.push_back(a.status);
      EXPECT_EQ(statuses, c.statuses);
    }
  }
}

}  // namespace
}  // namespace tally::shell
