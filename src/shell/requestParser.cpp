#include "shell/requestParser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace tally::shell {
namespace {

namespace http = boost::beast::http;

std::string_view plain(boost::beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

requestParser::requestParser(requestContext& request) : request_(request) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // No limit on bodies. (An empty optional would be compared as smaller than any length.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void requestParser::setSink(char* data, std::size_t size) {
  sink_ = data;
  sinkSize_ = size;
  sinkFilled_ = 0;
}

void requestParser::on_request_impl(http::verb, beastView method, beastView target, int version,
                                    errorCode&) {
  request_.method.assign(plain(method));
  request_.target.assign(plain(target));
  request_.versionMajor = version / 10;
  request_.versionMinor = version % 10;
}

void requestParser::on_field_impl(http::field name, beastView nameText, beastView value,
                                  errorCode& failed) {
  if (headerDone_) return;  // trailer fields of a chunked body are not kept
  // Any other coding leaves the body's length unknown, and its bytes would be read as the
  // next request.
  if (name == http::field::transfer_encoding && !sameHeaderName(plain(value), "chunked")) {
    failed = http::error::bad_transfer_encoding;
    return;
  }
  if (name == http::field::expect && sameHeaderName(plain(value), "100-continue"))
    expectsContinue_ = true;
  request_.headers.push_back({std::string(plain(nameText)), std::string(plain(value))});
}

std::size_t requestParser::take(beastView body, errorCode& failed) {
  const std::size_t count = std::min(body.size(), sinkSize_ - sinkFilled_);
  if (sink_ && count > 0) std::memcpy(sink_ + sinkFilled_, body.data(), count);
  sinkFilled_ += count;
  if (count < body.size()) failed = http::error::need_buffer;
  return count;
}

}  // namespace tally::shell
