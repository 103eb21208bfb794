/*
 * Drives serveStatic against real files in a temporary directory and checks what reaches the
 * connection. The fixture builds the tree and makes its parent the working directory; run() then
 * fills a request, calls the handler, commits what is pending and returns the recorded answer. The
 * files get one fixed modification time, so that date headers and conditional requests have
 * predictable results. The last test calls mapStaticPath directly and needs no files.
 */
#include "web/staticFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/request.h"

namespace tally::web {
namespace {

namespace fs = std::filesystem;

// The HTTP layer as the handler sees it: records what is committed and written.
class fakeConnection : public shell::connectionIo {
 public:
  // Reports the end of the body at once: these requests carry none.
  std::size_t readBody(char*, std::size_t) override { return 0; }
  void commitHead(int code, const std::vector<shell::headerField>& fields) override {
    ++commits;
    status = code;
    headers = fields;
  }
  base::outcome writeBody(std::string_view bytes) override {
    // Counted before the failure check, so a refused write still shows up as an attempt.
    ++writes;
    if (failWrites) return base::outcome::failure("write: broken pipe");
    body += bytes;
    return base::outcome::success();
  }
  // Null means the header was not sent, which differs from one sent empty. The pointer leads into
  // headers and is good only while they stay unchanged.
  const std::string* header(std::string_view name) const {
    for (const shell::headerField& field : headers)
      if (shell::sameHeaderName(field.name, name)) return &field.value;
    return nullptr;
  }
  // The marker lets a table of cases expect a missing header in the same column as a value.
  std::string headerOr(std::string_view name, std::string absent = "<absent>") const {
    const std::string* value = header(name);
    return value ? *value : absent;
  }

  bool failWrites = false;
  int commits = 0;
  int writes = 0;
  int status = 0;
  std::vector<shell::headerField> headers;
  std::string body;
};

// What outlives the request: the recorded connection and the failures that the request collected.
struct answer {
  fakeConnection connection;
  std::vector<std::string> failures;
};

// The number and the text below name the same second and must be changed together.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// A temporary working directory with ./frontend, entered for each test.
class staticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tally-static-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Saved before the move, so that TearDown can go back.
    previous_ = fs::current_path();
    // The handler looks for its root relative to the working directory, and so do the names passed
    // to write().
    fs::current_path(dir_);
    fs::create_directories("frontend/sub");
    fs::create_directories("frontend/empty");
    write("frontend/app.js", "console.log(1);\n");
    write("frontend/index.html", "<!-- raw -->{{.x}}\n");
    write("frontend/sub/index.html", "sub index\n");
    write("frontend/notes.txt", "inside\n");
    // Lies beside the root, not in it, as the target for the attempts to climb out.
    write("secret.txt", "outside\n");
    write("frontend/hundred.bin", hundred());
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would be left in a working directory
    // that no longer exists.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static std::string hundred() {
    std::string bytes;
    // Byte i holds the last digit of i, so a slice shows where it began: the one from offset 95
    // reads "56789".
    for (int i = 0; i < 100; ++i) bytes += static_cast<char>('0' + i % 10);
    return bytes;
  }
  static void write(const std::string& name, std::string_view content,
                    std::int64_t modified = kModified) {
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // since flushing the content later would change it again.
    std::ofstream(name, std::ios::binary) << content;
    setModified(name, modified);
  }
  static void setModified(const std::string& name, std::int64_t modified) {
    // Access and modification time, both with zero nanoseconds, because HTTP dates carry whole
    // seconds only.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  }

  // One request through the handler, then the dispatcher's commit of whatever is pending.
  static answer run(std::string method, std::string path,
                    std::vector<shell::headerField> headers = {}, std::string rawQuery = "",
                    bool failWrites = false) {
    // Declared before the request, which holds a pointer to this connection and so must be
    // destroyed first.
    answer result;
    result.connection.failWrites = failWrites;
    shell::requestContext request;
    request.reset(&result.connection);
    request.method = std::move(method);
    // Copied, not moved, because the route parameter is cut from path below.
    request.path = path;
    request.rawQuery = std::move(rawQuery);
    request.headers = std::move(headers);
    // "/frontend/app.js" gives "/app.js". A path shorter than the prefix would make substr throw.
    request.params = {{"filepath", path.substr(std::string_view("/frontend").size())}};
    serveStatic(request);
    // Sends the head of answers for which the handler wrote no body, such as a 304.
    request.commit();
    result.failures = request.failures();
    return result;
  }
  static answer get(std::string path, std::vector<shell::headerField> headers = {}) {
    return run("GET", std::move(path), std::move(headers));
  }

  fs::path dir_;
  fs::path previous_;
};

TEST_F(staticFilesTest, servesAFileWithItsHeadersAndHeadWithoutTheBody) {
  const answer got = get("/frontend/app.js");
  EXPECT_EQ(got.connection.status, 200);
  EXPECT_EQ(got.connection.body, "console.log(1);\n");
  EXPECT_EQ(got.connection.headerOr("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(got.connection.headerOr("Accept-Ranges"), "bytes");
  EXPECT_EQ(got.connection.headerOr("Last-Modified"), kModifiedText);
  // Fifteen characters and the newline.
  EXPECT_EQ(got.connection.headerOr("Content-Length"), "16");

  const answer head = run("HEAD", "/frontend/app.js");
  EXPECT_EQ(head.connection.status, 200);
  EXPECT_EQ(head.connection.headers.size(), got.connection.headers.size());
  EXPECT_EQ(head.connection.headerOr("Content-Length"), "16");
  // HEAD announces the length of the file but must not attempt even one write.
  EXPECT_EQ(head.connection.writes, 0);
}

TEST_F(staticFilesTest, pathsNeverLeaveTheRoot) {
  // The HTTP layer has percent-decoded the path: "%2e%2e" and "..%2f" arrive as "..", "../".
  struct testCase {
    std::string path;
    int status;
    std::string body;
  };
  // A ".." at the top is dropped, so "/../notes.txt" still finds frontend/notes.txt. In the same
  // way "/../secret.txt" becomes a name inside the root, where no such file exists, and gives 404.
  // The last path needs its explicit length of 18: without it the string would end at the zero
  // byte and name the existing app.js.
  const testCase cases[] = {
      {"/frontend/../notes.txt", 200, "inside\n"},
      {"/frontend/../../notes.txt", 200, "inside\n"},
      {"/frontend/sub/../../notes.txt", 200, "inside\n"},
      {"/frontend//sub/./..//notes.txt", 200, "inside\n"},
      {"/frontend/../secret.txt", 404, ""},
      {"/frontend/../../../../../../etc/passwd", 404, ""},
      {"/frontend/missing.png", 404, ""},
      {"/frontend/app.js/x", 404, ""},
      {std::string("/frontend/app.js\0x", 18), 404, ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.path);
    const answer got = get(c.path);
    EXPECT_EQ(got.connection.status, c.status);
    EXPECT_EQ(got.connection.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(got.connection.header("Content-Type"), nullptr);
    }
  }
}

TEST_F(staticFilesTest, followsSymbolicLinksInsideTheRoot) {
  // A link target is resolved from the directory of the link, so this one leads to the file beside
  // the root. Cleaning works on the text of the request path, which here has no "..", and the link
  // is then followed.
  fs::create_symlink("../secret.txt", "frontend/linked.txt");
  const answer got = get("/frontend/linked.txt");
  EXPECT_EQ(got.connection.status, 200);
  EXPECT_EQ(got.connection.body, "outside\n");
}

TEST_F(staticFilesTest, redirectsToTheCanonicalPathRelatively) {
  struct testCase {
    std::string path;
    std::string rawQuery;
    std::string location;
  };
  // A client resolves each location against the last slash of the request path. From
  // "/frontend/sub", "sub/" leads to "/frontend/sub/"; from "/frontend/app.js/", "../app.js" leads
  // to "/frontend/app.js". The query string is carried over unchanged.
  const testCase cases[] = {
      {"/frontend/index.html", "", "./"},
      {"/frontend/index.html", "x=1", "./?x=1"},
      {"/frontend/sub/index.html", "", "./"},
      {"/frontend/sub", "", "sub/"},
      {"/frontend/sub", "a=b&c", "sub/?a=b&c"},
      {"/frontend/app.js/", "", "../app.js"},
      {"/frontend/app.js/", "v=2", "../app.js?v=2"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.rawQuery);
    const answer got = run("GET", c.path, {}, c.rawQuery);
    EXPECT_EQ(got.connection.status, 301);
    EXPECT_EQ(got.connection.headerOr("Location"), c.location);
    EXPECT_EQ(got.connection.body, "");
  }
}

TEST_F(staticFilesTest, directoriesServeTheirIndexOrAnEmptyListing) {
  const answer root = get("/frontend/");
  EXPECT_EQ(root.connection.status, 200);
  EXPECT_EQ(root.connection.body, "<!-- raw -->{{.x}}\n");  // stored bytes, not rendered
  EXPECT_EQ(root.connection.headerOr("Content-Type"), "text/html; charset=utf-8");

  EXPECT_EQ(get("/frontend/sub/").connection.body, "sub index\n");

  // SetUp left the directory with its creation time, so it gets the known one before Last-Modified
  // is compared.
  setModified("frontend/empty", kModified);
  const answer listing = get("/frontend/empty/");
  EXPECT_EQ(listing.connection.status, 404);
  EXPECT_EQ(listing.connection.body, "<pre>\n</pre>\n");
  EXPECT_EQ(listing.connection.headerOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(listing.connection.headerOr("Last-Modified"), kModifiedText);

  // The date check comes before the listing, so an unchanged directory gives 304 where it would
  // otherwise give 404.
  const answer unchanged = get("/frontend/empty/", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(unchanged.connection.status, 304);
  EXPECT_EQ(unchanged.connection.body, "");
}

TEST_F(staticFilesTest, reopeningFailuresAnswerWithATextBody) {
  // The file went away between the check of the route's parameter and the serving.
  shell::requestContext request;
  // Built by hand because run() derives the parameter from the path, and here the two must
  // disagree: the parameter names a file that exists, the path one that does not.
  fakeConnection connection;
  request.reset(&connection);
  request.method = "GET";
  request.path = "/frontend/gone.js";
  request.params = {{"filepath", "/app.js"}};
  serveStatic(request);
  request.commit();
  EXPECT_EQ(connection.status, 404);
  // This late failure has a text body, unlike the empty 404 for a path that is missing from the
  // start.
  EXPECT_EQ(connection.body, "404 page not found\n");
  EXPECT_EQ(connection.headerOr("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(connection.headerOr("X-Content-Type-Options"), "nosniff");
}

TEST_F(staticFilesTest, conditionalRequestsFollowTheirPrecedence) {
  struct testCase {
    std::string name;
    std::vector<shell::headerField> headers;
    std::string method;
    int status;
  };
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  // If-Match is weighed before If-Unmodified-Since, and If-None-Match before If-Modified-Since;
  // the first of each pair switches off the second. The tag "v1" does not match this file, so it
  // fails If-Match with 412 but passes If-None-Match with 200. The dates lie one second either
  // side of the file's own, and an equal date counts as not modified.
  const testCase cases[] = {
      {"modified since: equal", {{"If-Modified-Since", kModifiedText}}, "GET", 304},
      {"modified since: later", {{"If-Modified-Since", later}}, "HEAD", 304},
      {"modified since: earlier", {{"If-Modified-Since", earlier}}, "GET", 200},
      {"modified since: RFC 850",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       "GET",
       304},
      {"modified since: asctime", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, "GET", 304},
      {"modified since: unparseable", {{"If-Modified-Since", "yesterday"}}, "GET", 200},
      {"none match star", {{"If-None-Match", "*"}}, "GET", 304},
      {"none match tag disables modified since",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kModifiedText}},
       "GET",
       200},
      {"match a tag", {{"If-Match", "\"v1\""}}, "GET", 412},
      {"match star", {{"If-Match", "*"}}, "GET", 200},
      {"match star after a tag", {{"If-Match", "\"v1\", *"}}, "GET", 200},
      {"unmodified since: earlier", {{"If-Unmodified-Since", earlier}}, "GET", 412},
      {"unmodified since: equal", {{"If-Unmodified-Since", kModifiedText}}, "GET", 200},
      {"match star overrides unmodified since",
       {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}},
       "GET",
       200},
      {"unmodified since before none match",
       {{"If-Unmodified-Since", earlier}, {"If-None-Match", "*"}},
       "GET",
       412},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    const answer got = run(c.method, "/frontend/app.js", c.headers);
    EXPECT_EQ(got.connection.status, c.status);
    // Neither 304 nor 412 may describe a body that is not sent.
    if (c.status != 200) {
      EXPECT_EQ(got.connection.body, "");
      EXPECT_EQ(got.connection.header("Content-Type"), nullptr);
      EXPECT_EQ(got.connection.header("Content-Length"), nullptr);
    }
  }
}

TEST_F(staticFilesTest, honoursOneRangeOrRefusesIt) {
  struct testCase {
    std::vector<shell::headerField> headers;
    int status;
    std::string contentRange;
    std::string body;
  };
  const std::string all = hundred();
  // With 100 bytes the last offset is 99: "-10" means 90-99, and an end of 200 is cut to 99.
  // Ranges that are well formed but select nothing give 416 with the size, while malformed ones
  // give 416 without it. Two full ranges add up to 200 bytes, more than the file, so the whole
  // file is sent. If-Range keeps the range only when its date equals that of the file.
  const testCase cases[] = {
      {{{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", all.substr(0, 10)},
      {{{"Range", "bytes=-10"}}, 206, "bytes 90-99/100", all.substr(90)},
      {{{"Range", "bytes=95-"}}, 206, "bytes 95-99/100", all.substr(95)},
      {{{"Range", "bytes=90-200"}}, 206, "bytes 90-99/100", all.substr(90)},
      {{{"Range", "bytes= 3 - 4 ,"}}, 206, "bytes 3-4/100", all.substr(3, 2)},
      {{{"Range", "bytes=200-300, 100-"}},
       416,
       "bytes */100",
       "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=-0"}}, 416, "bytes */100", "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=5-1"}}, 416, "<absent>", "invalid range\n"},
      {{{"Range", "bytes=x-1"}}, 416, "<absent>", "invalid range\n"},
      {{{"Range", "bytes=7"}}, 416, "<absent>", "invalid range\n"},
      {{{"Range", "items=0-1"}}, 416, "<absent>", "invalid range\n"},
      {{{"Range", "bytes=0-99,0-99"}}, 200, "<absent>", all},  // more than the file: ignored
      {{{"Range", "bytes=0-9"}, {"If-Range", kModifiedText}},
       206,
       "bytes 0-9/100",
       all.substr(0, 10)},
      {{{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
       200,
       "<absent>",
       all},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 200, "<absent>", all},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.headers[0].value + (c.headers.size() > 1 ? " / " + c.headers[1].value : ""));
    const answer got = get("/frontend/hundred.bin", c.headers);
    EXPECT_EQ(got.connection.status, c.status);
    EXPECT_EQ(got.connection.headerOr("Content-Range"), c.contentRange);
    EXPECT_EQ(got.connection.body, c.body);
    // The error texts of a 416 are compared above, but their length header is not.
    if (c.status != 416) {
      EXPECT_EQ(got.connection.headerOr("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(staticFilesTest, anEmptyFileIsServedWholeWhateverTheRange) {
  write("frontend/empty.txt", "");
  // No offset exists in an empty file, so "0-" could not overlap, yet the answer must be 200 and
  // not 416.
  const answer got = get("/frontend/empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(got.connection.status, 200);
  EXPECT_EQ(got.connection.headerOr("Content-Length"), "0");
  EXPECT_EQ(got.connection.header("Content-Range"), nullptr);
}

TEST_F(staticFilesTest, severalRangesMakeAMultipartBodyOfTheAnnouncedLength) {
  // "inside\n" has 7 bytes: 0-1 is "in", and the last two, 5-6, are "e\n". Their sum of 4 is below
  // the file size, so the ranges are not ignored.
  const answer got = get("/frontend/notes.txt", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(got.connection.status, 206);
  const std::string type = got.connection.headerOr("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Must hold before the boundary is cut off, since substr throws when the type is shorter than
  // the prefix.
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  // The boundary differs between answers, so the expected body is built from the one announced.
  // Each part repeats the type of the file, and the closing delimiter ends in two extra dashes.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Range: bytes 0-1/7\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\nin"
                               "\r\n--" +
                               boundary +
                               "\r\nContent-Range: bytes 5-6/7\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\ne\n"
                               "\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(got.connection.body, expected);
  EXPECT_EQ(got.connection.headerOr("Content-Length"), std::to_string(expected.size()));

  const answer again = get("/frontend/notes.txt", {{"Range", "bytes=0-1,-2"}});
  EXPECT_NE(again.connection.headerOr("Content-Type"), type);  // a boundary per answer
}

TEST_F(staticFilesTest, sniffsUnknownExtensionsAndStillSendsTheWholeFile) {
  // A PNG signature and 600 zero bytes. Comparing all 608 shows that the bytes read for sniffing
  // are sent as well.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, '\0');
  write("frontend/picture.unknownext", png);
  write("frontend/readme.unknownext", "just words\n");
  const answer image = get("/frontend/picture.unknownext");
  EXPECT_EQ(image.connection.headerOr("Content-Type"), "image/png");
  EXPECT_EQ(image.connection.body, png);
  const answer text = get("/frontend/readme.unknownext");
  EXPECT_EQ(text.connection.headerOr("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.connection.body, "just words\n");
}

TEST_F(staticFilesTest, aNamedPipeNeitherBlocksNorGetsSniffed) {
  // Nothing ever opens the writing end, so an ordinary blocking open or read of this pipe would
  // hang the test.
  ASSERT_EQ(::mkfifo("frontend/pipe.unknownext", 0644), 0);
  const answer got = get("/frontend/pipe.unknownext");
  EXPECT_EQ(got.connection.status, 500);
  EXPECT_EQ(got.connection.body, "seeker can't seek\n");
}

TEST_F(staticFilesTest, aFailedWriteDropsTheRestAndIsRecorded) {
  write("frontend/large.bin", std::string(300 * 1024, 'x'));
  const answer got = run("GET", "/frontend/large.bin", {}, "", /*failWrites=*/true);
  // The head has gone out before the first body write fails, so the status can no longer change.
  EXPECT_EQ(got.connection.status, 200);
  // One attempt only: the remaining chunks are not tried once a write has failed.
  EXPECT_EQ(got.connection.writes, 1);
  ASSERT_EQ(got.failures.size(), 1u);
  EXPECT_EQ(got.failures[0], "write: broken pipe");

  const answer whole = get("/frontend/large.bin");
  EXPECT_EQ(whole.connection.body.size(), 300u * 1024);
  EXPECT_GT(whole.connection.writes, 1);  // in chunks, not the file at once
}

TEST(staticPath, cleansAndStaysUnderTheRoot) {
  struct testCase {
    std::string_view path;
    std::optional<std::string> mapped;
  };
  // Only whole segments "." and ".." are special, so "..a", "b.." and "..." are kept as names.
  // "/a/../../b/.." goes into a, back to the root, stays there at the second "..", then enters and
  // leaves b. A trailing slash is lost, and a zero byte gives no path at all.
  const testCase cases[] = {
      {"", "./frontend"},
      {"/", "./frontend"},
      {"/a/b/", "./frontend/a/b"},
      {"a//b/./c", "./frontend/a/b/c"},
      {"/../../a", "./frontend/a"},
      {"/a/../../b/..", "./frontend"},
      {"/..a/b..", "./frontend/..a/b.."},
      {"/.../x", "./frontend/.../x"},
      {std::string_view("/a\0b", 4), std::nullopt},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mapStaticPath("./frontend", c.path), c.mapped);
  }
}

}  // namespace
}  // namespace tally::web
