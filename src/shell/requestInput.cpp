#include "shell/requestInput.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "shell/headScreen.h"

namespace tally::shell {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

// Room for a header block at the limit plus what arrived behind it; chunk lines and trailers
// must fit in it as well.
constexpr std::size_t kBufferLimit = kHeaderLimit + (64 << 10);
constexpr std::size_t kInitialBuffer = 4096;

}  // namespace

requestInput::requestInput(byteChannel& channel) : channel_(channel) { in_.resize(kInitialBuffer); }

requestInput::headResult requestInput::readHead() {
  headScreen screen;
  std::size_t taken = 0;  // bytes of this request's input dropped or parsed
  for (;;) {
    // The screen sees every byte before the parser does.
    headScreen::verdict verdict = headScreen::verdict::wait;
    if (begin_ < end_) {
      std::size_t skip = 0;
      verdict = screen.screen({in_.data() + begin_, end_ - begin_}, taken, &skip);
      begin_ += skip;
      taken += skip;
      if (verdict == headScreen::verdict::refuse) return headResult::malformed;
    }
    if (begin_ < end_ && verdict == headScreen::verdict::pass) {
      boost::system::error_code failed;
      const std::size_t used = parseBuffered(&failed);
      taken += used;
      if (!failed && parser_->is_header_done()) return headResult::ready;
      if (failed == http::error::header_limit) return headResult::tooLarge;
      if (failed && failed != http::error::need_more) return headResult::malformed;
      if (!failed && used > 0) continue;
    }
    switch (fill()) {
      case fillResult::more:
        continue;
      case fillResult::full:
        return headResult::tooLarge;
      case fillResult::ended:
        // A client that stops inside a request still hears why it got no answer.
        return parser_->got_some() || begin_ < end_ ? headResult::malformed : headResult::ended;
      case fillResult::failed:
        return headResult::ended;
    }
  }
}

std::size_t requestInput::parseBuffered(boost::system::error_code* failed) {
  const std::size_t used = parser_->put(net::buffer(in_.data() + begin_, end_ - begin_), *failed);
  begin_ += used;
  return used;
}

requestInput::fillResult requestInput::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == in_.size()) {
    if (in_.size() >= kBufferLimit) return fillResult::full;
    in_.resize(std::min(kBufferLimit, in_.size() * 2));
  }
  const std::ptrdiff_t count = channel_.readSome(in_.data() + end_, in_.size() - end_);
  if (count > 0) {
    if (awaiting_) {
      awaiting_ = false;
      channel_.requestArrived();
    }
    end_ += static_cast<std::size_t>(count);
    return fillResult::more;
  }
  return count == 0 ? fillResult::ended : fillResult::failed;
}

void requestInput::shrinkWhenIdle() {
  if (in_.size() > 16 * kInitialBuffer && begin_ == end_) {
    std::vector<char>(kInitialBuffer).swap(in_);
    begin_ = end_ = 0;
  }
}

}  // namespace tally::shell
