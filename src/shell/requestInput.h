#pragma once
// The input side of a connection: the bytes read from the client and not yet parsed, the parser
// of the request they carry, and the reading of that request's head.

#include <cstddef>
#include <optional>
#include <vector>

#include "shell/connection.h"
#include "shell/request.h"
#include "shell/requestParser.h"

namespace tally::shell {

class requestInput {
 public:
  explicit requestInput(byteChannel& channel);

  // A new parser for the next request on the connection, which fills `request`.
  void startRequest(requestContext& request) { parser_.emplace(request); }
  bool parsing() const { return parser_.has_value(); }
  requestParser& parser() { return *parser_; }

  enum class headResult { ready, ended, tooLarge, malformed };
  // Reads until the request's header block is parsed. ended: the client closed or the read
  // failed before a request began; malformed: the client stopped inside one, or sent one that
  // the screen or the parser refuses; tooLarge: the header block passed the limit.
  headResult readHead();

  // Whether bytes are read and not yet parsed; parseBuffered puts them into the parser, and
  // those it used are gone from the buffer.
  bool buffered() const { return begin_ < end_; }
  // The connection waits for a request: the channel hears of its first byte (requestArrived).
  void awaitRequest() { awaiting_ = true; }
  std::size_t parseBuffered(boost::system::error_code* failed);

  enum class fillResult { more, ended, failed, full };
  // Reads more input behind what is buffered; full: the buffer is at its limit.
  fillResult fill();

  // Between requests: an idle connection gives back a buffer that grew large.
  void shrinkWhenIdle();

 private:
  byteChannel& channel_;
  std::optional<requestParser> parser_;
  std::vector<char> in_;   // unparsed input is in_[begin_, end_)
  bool awaiting_ = false;  // between awaitRequest and the next request's first byte
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tally::shell
