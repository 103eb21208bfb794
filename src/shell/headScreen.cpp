#include "shell/headScreen.h"

#include <cstring>
#include <string_view>

namespace tally::shell {
namespace {

// At least one must be skipped; a few more cost nothing, and the count stays bounded.
constexpr int kMaxEmptyLines = 4;

// The request line ends at `lineFeed`; " HTTP/1.x" with x from 2 to 9 there becomes " HTTP/1.1".
void readLaterMinorAsHttp11(std::span<char> bytes, std::size_t lineFeed) {
  static constexpr std::string_view kMajor = " HTTP/1.";
  if (lineFeed < kMajor.size() + 2 || bytes[lineFeed - 1] != '\r') return;
  char& minor = bytes[lineFeed - 2];
  const std::size_t start = lineFeed - 2 - kMajor.size();
  if (std::string_view(bytes.data() + start, kMajor.size()) == kMajor && minor >= '2' &&
      minor <= '9')
    minor = '1';
}

}  // namespace

headScreen::verdict headScreen::screen(std::span<char> unparsed, std::size_t taken,
                                       std::size_t* skip) {
  *skip = 0;
  if (part_ == part::done) return verdict::pass;
  std::size_t at = screened_ - taken;
  while (part_ == part::leadingLines) {
    if (at == unparsed.size()) return verdict::wait;
    if (unparsed[at] == '\r') {
      if (at + 1 == unparsed.size()) return verdict::wait;
      if (unparsed[at + 1] == '\n') {
        if (++emptyLines_ > kMaxEmptyLines) return verdict::refuse;
        at += 2;
        screened_ += 2;
        *skip = at;
        continue;
      }
    }
    part_ = part::requestLine;
  }
  while (at < unparsed.size()) {
    if (lineEnded_) {
      lineEnded_ = false;
      const char first = unparsed[at];
      // A line that begins with a blank continues the field before it. Unfolded, it would be
      // read as one field here and as two by a parser that does not unfold.
      if (first == ' ' || first == '\t') return verdict::refuse;
      if (first == '\r' || first == '\n') {
        part_ = part::done;  // the empty line that ends the head; the body is not ours
        return verdict::pass;
      }
    }
    const auto* lineFeed =
        static_cast<const char*>(std::memchr(unparsed.data() + at, '\n', unparsed.size() - at));
    if (!lineFeed) {
      screened_ += unparsed.size() - at;
      break;
    }
    const auto end = static_cast<std::size_t>(lineFeed - unparsed.data());
    screened_ += end + 1 - at;
    at = end + 1;
    lineEnded_ = true;
    if (part_ == part::requestLine) {
      readLaterMinorAsHttp11(unparsed, end);
      part_ = part::fields;
    }
  }
  return verdict::pass;
}

}  // namespace tally::shell
