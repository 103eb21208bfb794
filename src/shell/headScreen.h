#pragma once
// Rules of RFC 9112 for a request head that the parser leaves out, applied to the raw bytes
// before it reads them: a few empty lines in front of the request line are skipped (2.2), a
// later minor version of HTTP/1 is read as 1.1 (2.3), and a folded field line is refused (5.2).

#include <cstddef>
#include <span>

namespace tally::shell {

// One per request head, fed the unparsed input each time before the parser reads it.
class headScreen {
 public:
  enum class verdict { pass, wait, refuse };

  // `unparsed` is the input that the parser has not taken yet, starting `taken` bytes into this
  // request's input (dropped empty lines count as taken); bytes screened before are not looked
  // at again. Sets *skip to the number of leading bytes to drop, whatever the verdict. pass: the
  // parser may read the rest; wait: it may not until more input arrived; refuse: answer 400.
  verdict screen(std::span<char> unparsed, std::size_t taken, std::size_t* skip);

 private:
  enum class part { leadingLines, requestLine, fields, done };
  part part_ = part::leadingLines;
  std::size_t screened_ = 0;  // bytes of this request's input screened so far
  int emptyLines_ = 0;
  bool lineEnded_ = false;  // the last byte screened ended a line
};

}  // namespace tally::shell
