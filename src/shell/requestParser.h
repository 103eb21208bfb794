#pragma once
// The HTTP/1.x request parser of a connection: Beast's parser, with each part of a request
// received straight into the requestContext and body bytes into a sink given before each put().

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "shell/request.h"

namespace tally::shell {

// The largest header block a request may have.
inline constexpr std::size_t kHeaderLimit = 1 << 20;

class requestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit requestParser(requestContext& request);

  // Body bytes of the next put() go to `data` (nullptr: discarded), at most `size` of them.
  void setSink(char* data, std::size_t size);
  std::size_t sinkFilled() const { return sinkFilled_; }
  bool expectsContinue() const { return expectsContinue_; }

 private:
  using beastView = boost::beast::string_view;
  using errorCode = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, beastView method, beastView target, int version,
                       errorCode&) override;
  void on_response_impl(int, beastView, int, errorCode&) override {}
  void on_field_impl(boost::beast::http::field name, beastView nameText, beastView value,
                     errorCode& failed) override;
  void on_header_impl(errorCode&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
  std::size_t on_body_impl(beastView body, errorCode& failed) override {
    return take(body, failed);
  }
  void on_chunk_header_impl(std::uint64_t, beastView, errorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beastView body, errorCode& failed) override {
    return take(body, failed);
  }
  void on_finish_impl(errorCode&) override {}

  std::size_t take(beastView body, errorCode& failed);

  requestContext& request_;
  char* sink_ = nullptr;
  std::size_t sinkSize_ = 0;
  std::size_t sinkFilled_ = 0;
  bool headerDone_ = false;
  bool expectsContinue_ = false;
};

}  // namespace tally::shell
