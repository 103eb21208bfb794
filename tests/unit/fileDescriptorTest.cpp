#include "base/fileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/systemError.h"

namespace tally::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(fileDescriptor, closesOnceWhenResetMovedOrDestroyed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int readEnd = fds[0];
  const int writeEnd = fds[1];
  {
    fileDescriptor reader(readEnd);
    fileDescriptor writer(writeEnd);
    EXPECT_TRUE(reader);
    fileDescriptor moved(std::move(reader));
    EXPECT_FALSE(reader);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_EQ(moved.get(), readEnd);
    moved.reset(moved.get());  // taking the same descriptor again keeps it open
    EXPECT_TRUE(isOpen(readEnd));
    writer = std::move(moved);  // closes the write end, takes the read end
    EXPECT_FALSE(isOpen(writeEnd));
    EXPECT_EQ(writer.get(), readEnd);
  }
  EXPECT_FALSE(isOpen(readEnd));
  EXPECT_FALSE(fileDescriptor());
}

TEST(fileDescriptor, writeWholeDeliversEveryByte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const fileDescriptor reader(fds[0]);
  const fileDescriptor writer(fds[1]);
  const std::string text(60000, 'x');  // below the pipe's capacity, so the write never blocks
  writeWhole(writer.get(), text);
  std::string read(text.size(), '\0');
  std::size_t got = 0;
  while (got < read.size()) {
    const ssize_t n = ::read(reader.get(), read.data() + got, read.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(read, text);
  writeWhole(-1, "ignored");  // a failing descriptor is given up on, not retried
}

TEST(systemError, reasonsStartInLowerCase) {
  EXPECT_EQ(systemReason(ENOENT), "no such file or directory");
  EXPECT_EQ(systemReason(EPIPE), "broken pipe");
  EXPECT_EQ(systemReason(ECONNRESET), "connection reset by peer");
}

}  // namespace
}  // namespace tally::base
