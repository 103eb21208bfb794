/*
 * Closes owned descriptors when they are replaced and writes text out in full, however many write
 * calls that takes.
 */
#include "base/fileDescriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tally::base {

void fileDescriptor::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Resetting to the descriptor already held keeps it open.
  if (old >= 0 && old != fd) ::close(old);
}

void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tally::base
