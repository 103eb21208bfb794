#include "base/systemError.h"

#include <cstring>

#include "base/ascii.h"

namespace tally::base {
namespace {

// strerror_r comes in a GNU and an XSI flavour; overloads pick whichever this libc has.
[[maybe_unused]] const char* reasonFrom(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* reasonFrom(int, const char* buffer) { return buffer; }

}  // namespace

std::string systemReason(int number) {
  char buffer[256] = {};
  return lowerFirst(reasonFrom(strerror_r(number, buffer, sizeof buffer), buffer));
}

}  // namespace tally::base
