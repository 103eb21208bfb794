/*
 * Exercises the start page from template files on disk to the bytes a connection receives. The
 * fixture moves the process into a scratch directory, because the loader looks for the relative
 * path frontend/. Tests write templates there, load them, run a request against an in-memory
 * connection, and compare status, headers, body and recorded failures. The working directory, the
 * run mode and the held template set belong to the whole process, so tests in one process must not
 * overlap, and the run mode has to be set before the request that depends on it.
 */
#include "web/startPage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/failure.h"
#include "shell/request.h"
#include "shell/runMode.h"
#include "template/templates.h"

namespace tally::web {
namespace {

// Loading and the start page, in a scratch working directory.

class fakeConnection : public shell::connectionIo {
 public:
  std::size_t readBody(char*, std::size_t) override { return 0; }
  void commitHead(int status, const std::vector<shell::headerField>& headers) override {
    committedStatus = status;
    committedHeaders = headers;
  }
  base::outcome writeBody(std::string_view bytes) override {
    // This text has to come back unchanged through request.failures(), which shows that a sink's
    // own error is passed on rather than replaced.
    if (failWrites) return base::outcome::failure("write: broken pipe");
    body.append(bytes);
    return base::outcome::success();
  }
  int committedStatus = 0;
  std::vector<shell::headerField> committedHeaders;
  std::string body;
  bool failWrites = false;
};

class frontendDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/startPageTest.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Saved before the move, since TearDown has to leave the scratch directory before deleting it.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
    // Tests switch to release or test mode. Without this reset, the mode would leak into the next
    // test, and the start-up test expects the debug listing.
    shell::setRunMode(shell::runMode::debug);
  }
  void write(const std::string& name, std::string_view content) {
    std::filesystem::create_directories("frontend");
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the caller loads or serves it. An existing file is truncated, which is how tests
    // replace a page.
    std::ofstream("frontend/" + name, std::ios::binary) << content;
  }
  // GET / as the router runs it, then the dispatch's commit of what is pending.
  void getStartPage(fakeConnection* io, shell::requestContext* request) {
    // Resetting first lets one request context serve several connections in a row without carrying
    // over state.
    request->reset(io);
    request->method = "GET";
    request->path = "/";
    startPage(*request);
    request->commit();
  }

  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// Each bad entry is removed before the next one is added, so every expected message has a single
// cause. A missing directory and an empty one give the same text.
TEST_F(frontendDirectory, startUpFailsOnAnythingButReadableTemplates) {
  EXPECT_EQ(loadTemplateSet().text(), "template: pattern matches no files: `frontend/*`");
  std::filesystem::create_directories("frontend");
  EXPECT_EQ(loadTemplateSet().text(), "template: pattern matches no files: `frontend/*`");
  write("a.html", "ok");
  std::filesystem::create_directories("frontend/sub");
  EXPECT_EQ(loadTemplateSet().text(), "read frontend/sub: is a directory");
  std::filesystem::remove("frontend/sub");
  // A plain blocking open of a FIFO with no writer would hang, so the loader has to reject this
  // entry for the test to finish.
  ASSERT_EQ(::mkfifo("frontend/pipe", 0600), 0);
  EXPECT_EQ(loadTemplateSet().text(), "read frontend/pipe: not a regular file");
  std::filesystem::remove("frontend/pipe");
  write("b.html", "line 1\nline 2\n{{if .x}}");
  EXPECT_EQ(loadTemplateSet().text(),
            "template: b.html:3: unexpected EOF: {{if}} of line 3 has no {{end}}");
  std::filesystem::remove("frontend/b.html");
  ::testing::internal::CaptureStdout();
  // The listing goes to stdout in the debug run mode. Its count of 2 is the unnamed root plus
  // a.html.
  EXPECT_TRUE(loadTemplateSet().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[TALLY-debug] Loaded HTML Templates (2): \n\t- \n\t- a.html\n\n");
}

TEST_F(frontendDirectory, theListingCountsTheUnnamedRootAndEveryDefinition) {
  write("index.html", "<p>x</p>");
  templating::templateSet set;
  ASSERT_TRUE(templating::loadTemplateDirectory("frontend", &set).ok());
  EXPECT_EQ(templateListing(set), "Loaded HTML Templates (2): \n\t- \n\t- index.html\n\n");
  write(".hidden", "{{define \"part\"}}p{{end}}");
  templating::templateSet more;
  ASSERT_TRUE(templating::loadTemplateDirectory("frontend", &more).ok());
  // The four names are the root, .hidden, index.html and part. They come out sorted by name, and
  // the file that only holds a definition is still listed beside it.
  EXPECT_EQ(templateListing(more),
            "Loaded HTML Templates (4): \n\t- \n\t- .hidden\n\t- index.html\n\t- part\n\n");
}

TEST_F(frontendDirectory, releaseKeepsTheStartUpSetAndDebugRereadsIt) {
  write("index.html", "<!DOCTYPE html><!-- c --><p>old</p>");
  shell::setRunMode(shell::runMode::release);
  ASSERT_TRUE(loadTemplateSet().ok());
  ASSERT_NE(heldTemplateSet(), nullptr);
  // Overwritten after the load, so the body tells which copy was served: old from the held set,
  // new from a fresh read.
  write("index.html", "<p>new</p>");

  fakeConnection io;
  shell::requestContext request;
  getStartPage(&io, &request);
  EXPECT_EQ(io.committedStatus, 200);
  ASSERT_EQ(io.committedHeaders.size(), 1u);
  EXPECT_EQ(io.committedHeaders[0].name, "Content-Type");
  EXPECT_EQ(io.committedHeaders[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(io.body, "<!DOCTYPE html><p>old</p>");
  EXPECT_TRUE(request.failures().empty());

  shell::setRunMode(shell::runMode::debug);
  fakeConnection again;
  getStartPage(&again, &request);
  EXPECT_EQ(again.body, "<p>new</p>");

  // In the debug run mode a broken directory fails the request abruptly.
  write("z.html", "{{end}}");
  fakeConnection broken;
  request.reset(&broken);
  EXPECT_THROW(startPage(request), shell::abruptFailure);
  // The exception leaves before anything is committed, so the status has not yet gone to the
  // connection.
  EXPECT_FALSE(request.committed());
}

TEST_F(frontendDirectory, renderingFailuresAreRecordedAndEndTheChain) {
  write("other.html", "x");
  write("partial.html", "<p>before</p>{{with \"s\"}}{{.f}}{{end}}after");
  fakeConnection io;
  shell::requestContext request;
  getStartPage(&io, &request);  // no index.html
  // The missing template does not change the status: 200 is still committed, with an empty body,
  // and the error shows up in failures().
  EXPECT_EQ(io.committedStatus, 200);
  EXPECT_EQ(io.body, "");
  EXPECT_TRUE(request.chainEnded());
  ASSERT_EQ(request.failures().size(), 1u);
  EXPECT_EQ(request.failures()[0], "template: no template \"index.html\" in the set");

  // What was rendered before a failure is sent; a content type set before is kept.
  request.reset(&io);
  io.body.clear();
  request.setHeader("Content-Type", "text/plain");
  // Inside the with, dot is the string "s", so .f cannot be evaluated. The text before it has
  // already reached the connection, while "after" is not sent.
  renderHtml(request, 201, "partial.html");
  EXPECT_EQ(io.committedStatus, 201);
  EXPECT_EQ(io.committedHeaders[0].value, "text/plain");
  EXPECT_EQ(io.body, "<p>before</p>");
  // Still one entry although the previous request recorded one too, so reset also clears the
  // failures.
  ASSERT_EQ(request.failures().size(), 1u);
  EXPECT_EQ(request.failures()[0],
            "template: partial.html:1: can't evaluate field f in type string");

  fakeConnection gone;
  gone.failWrites = true;
  request.reset(&gone);
  renderHtml(request, 200, "other.html");
  ASSERT_EQ(request.failures().size(), 1u);
  EXPECT_EQ(request.failures()[0], "write: broken pipe");
}

TEST_F(frontendDirectory, requestsShareTheHeldSet) {
  write("index.html",
        "{{define \"p\"}}<b>{{.}}</b>{{end}}<script>var a = {{\"x\"}}</script>"
        "{{template \"p\" \"y\"}}");
  shell::setRunMode(shell::runMode::test);
  ASSERT_TRUE(loadTemplateSet().ok());
  // Sized before the threads start, because each thread keeps a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<std::string> bodies(4);
  std::vector<std::thread> threads;
  for (std::string& body : bodies) {
    threads.emplace_back([&body] {
      for (int i = 0; i < 20; ++i) {
        fakeConnection io;
        // Connection and request are local to the round, so the template set is what the threads
        // have in common. Each thread leaves the body of its last round for the check after the
        // join.
        shell::requestContext request;
        request.reset(&io);
        startPage(request);
        body = io.body;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& body : bodies)
    EXPECT_EQ(body, "<script>var a =  \"x\" </script><b>y</b>");
}

}  // namespace
}  // namespace tally::web
