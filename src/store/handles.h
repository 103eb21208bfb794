#pragma once
// Owners of the C handles: a SQLite connection, a prepared SQLite statement, a file
// descriptor. Each closes what it holds when destroyed and never reports a failure to close.

#include <memory>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tally::store {

// sqlite3_close_v2: a connection that still has prepared statements closes once the last of
// them is finalized, instead of failing.
struct connectionCloser {
  void operator()(sqlite3* connection) const noexcept;
};
struct statementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept;
};
using connectionHandle = std::unique_ptr<sqlite3, connectionCloser>;
using statementHandle = std::unique_ptr<sqlite3_stmt, statementFinalizer>;

// Owns a descriptor: -1 when empty or moved from. Closing errors are ignored, as close(2)
// must not be retried.
class fileDescriptor {
 public:
  explicit fileDescriptor(int fd = -1) : fd_(fd) {}
  fileDescriptor(fileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  fileDescriptor& operator=(fileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held before, if any, and takes fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_;
};

}  // namespace tally::store
