/*
 * Feeds a request's body from the connection's input through the parser into the handler's buffer,
 * and afterwards decides whether the connection can be reused. start() must come first for each
 * request: it clears the flags and sets the request that withheld() looks at.
 */
#include "shell/requestBody.h"

#include <boost/beast/http/error.hpp>

namespace tally::shell {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kDrainLimit = 256 << 10;

}  // namespace

void requestBody::start(const requestContext& request) {
  request_ = &request;
  failed_ = false;
  continueSent_ = false;
}

std::size_t requestBody::read(char* sink, std::size_t size) {
  requestParser& parser = input_.parser();
  parser.setSink(sink, size);
  while (!failed_ && !parser.is_done() && parser.sinkFilled() < size) {
    if (input_.buffered()) {
      boost::system::error_code failed;
      const std::size_t used = input_.parseBuffered(&failed);
      // The sink is full, which is no failure; the rest waits for the next read.
      if (failed == http::error::need_buffer) break;
      if (failed && failed != http::error::need_more) {
        failed_ = true;
        break;
      }
      // Progress without output, such as a chunk header, needs another parse before waiting for
      // input.
      if (!failed && used > 0) continue;
    }
    if (parser.sinkFilled() > 0) break;
    if (input_.fill() == requestInput::fillResult::more) continue;
    failed_ = true;  // the client stopped, the read failed, or a chunk line is too long
  }
  return parser.sinkFilled();
}

bool requestBody::withheld() const {
  // Under version 1.0 the expectation is not honoured.
  return input_.parser().expectsContinue() && !continueSent_ && request_->versionMinor >= 1;
}

bool requestBody::settle() {
  requestParser& parser = input_.parser();
  if (!failed_ && !parser.is_done()) {
    const auto remaining = parser.content_length_remaining();
    if (withheld() || (remaining && *remaining > kDrainLimit)) return false;
    std::size_t drained = 0;
    // Asks for one byte beyond the limit: a body of exactly 256 KiB can still finish, while a
    // longer one of unknown length stops the loop unfinished.
    while (!failed_ && !parser.is_done() && drained <= kDrainLimit)
      drained += read(nullptr, kDrainLimit + 1 - drained);
    if (!parser.is_done()) return false;
  }
  return !failed_;
}

}  // namespace tally::shell
