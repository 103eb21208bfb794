#pragma once
// The owner of a POSIX file descriptor, and whole writes to one.

#include <string_view>
#include <utility>

namespace tally::base {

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
  // Closes the descriptor held before, if any, and takes fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_;
};

// Writes all of `text` to `fd`, retrying after signals; gives up silently on any other failure
// (the callers write to the standard streams, where nothing better can be done).
void writeWhole(int fd, std::string_view text);

}  // namespace tally::base
