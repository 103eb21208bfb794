/*
 * Checks how a requestContext gathers a response, commits it once and runs a handler chain.
 * reset() ties it to a fakeIo, which records what is sent, so the tests can compare the request's
 * own state with what reached the connection. The first write or a call of commit() fixes status
 * and headers, and later changes must not show on either side.
 */
#include "shell/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/runMode.h"
#include "shellFakes.h"

namespace tally::shell {
namespace {

using testing::capturedFd;
using testing::fakeIo;
using testing::runModeScope;

TEST(requestContext, headersAreFoundByAnyCaseAndFrozenByTheCommit) {
  fakeIo io;
  requestContext request;
  request.reset(&io);
  request.headers = {{"content-TYPE", "a"}, {"Content-Type", "b"}};
  ASSERT_NE(request.header("Content-Type"), nullptr);
  EXPECT_EQ(*request.header("CONTENT-type"), "a");  // the first value
  EXPECT_EQ(request.header("Accept"), nullptr);

  request.addHeader("X-One", "1");
  request.addHeader("x-one", "2");
  request.setHeader("X-ONE", "3");  // replaces both
  request.addHeader("Vary", "x");
  request.removeHeader("vary");
  ASSERT_NE(request.responseHeader("x-one"), nullptr);
  EXPECT_EQ(*request.responseHeader("x-one"), "3");
  EXPECT_EQ(request.responseHeader("Vary"), nullptr);

  request.setStatus(201);
  request.commit();
  request.commit();  // once only
  request.setHeader("X-Late", "no");
  EXPECT_EQ(io.commits, 1);
  EXPECT_EQ(io.status, 201);
  // Only X-ONE is left, in the spelling of the call that set it last: Vary was removed, and X-Late
  // came after the commit.
  ASSERT_EQ(io.headers.size(), 1u);
  EXPECT_EQ(io.headers[0].name, "X-ONE");
  EXPECT_EQ(request.responseHeader("X-Late"), nullptr);
}

TEST(requestContext, aStatusChangeAfterTheCommitIsRefusedAndToldInDebugMode) {
  const runModeScope mode(runMode::debug);
  fakeIo io;
  requestContext request;
  request.reset(&io);
  ASSERT_TRUE(request.write("body").ok());  // commits the pending 200
  // The capture starts after the write, so the text holds only what the two setStatus() calls
  // print.
  capturedFd out(STDOUT_FILENO);
  request.setStatus(200);  // the same code: nothing to refuse
  request.setStatus(500);
  EXPECT_EQ(out.text(),
            "[TALLY-debug] [WARNING] Headers were already written. Wanted to override status "
            "code 200 with 500\n");
  EXPECT_EQ(request.status(), 200);
  EXPECT_EQ(io.body, "body");
}

TEST(requestContext, aFailedWriteIsReturnedNotRecorded) {
  fakeIo io;
  io.failWrites = true;
  requestContext request;
  request.reset(&io);
  const base::outcome written = request.write("x");
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(written.text(), "write tcp 127.0.0.1:8080: broken pipe");
  EXPECT_TRUE(request.failures().empty());
  // The failed write does not undo the commit, so the status can no longer be changed.
  EXPECT_TRUE(request.committed());
}

// Each member notes itself on the request, so the order shows in failures().
void first(requestContext& request) {
  request.recordFailure("first");
  request.next();  // runs the rest, which ends the chain
  request.recordFailure("first again");
}
void ending(requestContext& request) {
  request.recordFailure("ending");
  // Answering also ends the chain, so the member after this one is not run.
  request.answerStatus(204);
}
void never(requestContext& request) { request.recordFailure("never"); }

TEST(requestContext, theChainRunsInOrderUntilEndedAndResetClearsEverything) {
  fakeIo io;
  requestContext request;
  request.reset(&io);
  // The order is nested: next() inside `first` runs `ending` to its end before `first` goes on,
  // which puts "first again" last. The chain is passed by address and must live until startChain()
  // returns.
  const handlerChain chain = {first, ending, never};
  request.params.push_back({"filepath", "/x"});
  EXPECT_EQ(request.param("filepath"), "/x");
  // An unknown parameter reads as empty text, so a caller cannot tell it from one with an empty
  // value.
  EXPECT_EQ(request.param("other"), "");
  request.startChain(&chain);
  EXPECT_EQ(request.failures(), (std::vector<std::string>{"first", "ending", "first again"}));
  EXPECT_TRUE(request.chainEnded());
  EXPECT_EQ(io.status, 204);

  // The same object is used for a second request, so nothing of the first may remain: the status
  // goes from the 204 just sent back to 200.
  request.reset(&io);
  EXPECT_FALSE(request.committed());
  EXPECT_FALSE(request.chainEnded());
  EXPECT_EQ(request.status(), 200);
  EXPECT_TRUE(request.failures().empty());
  EXPECT_TRUE(request.params.empty());
  EXPECT_EQ(request.responseHeader("X-ONE"), nullptr);
}

TEST(requestContext, withoutAConnectionNothingIsReadOrSent) {
  requestContext request;
  char buffer[4];
  // reset() was not called, so there is no connection: reading gives 0 bytes, and writing reports
  // success and marks the request committed though the text goes nowhere.
  EXPECT_EQ(request.readBody(buffer, sizeof buffer), 0u);
  EXPECT_TRUE(request.write("dropped").ok());
  EXPECT_TRUE(request.committed());
}

}  // namespace
}  // namespace tally::shell
