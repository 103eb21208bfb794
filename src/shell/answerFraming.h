#pragma once
// The answer side of a connection: frames what a handler commits and writes into an HTTP/1.1
// answer. A short body is held and sent with the head once the handler returns, with its length;
// a longer one leaves as it is written, chunked on HTTP/1.1 unless the handler declared its
// length, and ended by the close on HTTP/1.0. The answer to HEAD counts the body and sends none.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "shell/connection.h"
#include "shell/request.h"

namespace tally::shell {

class requestParser;

class answerFraming {
 public:
  explicit answerFraming(byteChannel& channel) : channel_(channel) {}

  // Starts the answer to `request`; `parser`, which read it, tells whether the client keeps the
  // connection open.
  void start(const requestContext& request, const requestParser& parser);

  // What connectionIo's commitHead and writeBody do for the request being answered.
  void commitHead(int status, const std::vector<headerField>& headers);
  base::outcome writeBody(std::string_view bytes);

  // Whether the head has left (after it, no interim answer may be sent).
  bool headSent() const { return headOut_; }
  bool writeFailed() const { return writeFailure_.has_value(); }
  // Sends "100 Continue"; false when the write failed.
  bool sendContinue();
  // The connection closes after this answer.
  void closeAfter() { closeAfter_ = true; }

  // Once the handler has returned: sends what is still to go. True when the connection can
  // carry another request.
  bool finish();

  // Answers a request that could not be read with `statusText` (such as "400 Bad Request") and
  // closes.
  void reject(std::string_view statusText);

 private:
  // Fixes the framing and writes the status line and header block into head_. `finished`: the
  // handler has returned, so a held body's length is known.
  void buildHead(bool finished);
  // buildHead's parts: whether the body is chunked, whether the connection closes after the
  // answer, and whether an HTTP/1.0 answer says keep-alive; then the status line, and the
  // handler's fields in canonical order (true when one of them is Date).
  void chooseFraming(bool finished, bool computedLength, const std::vector<headerField>& fields,
                     bool* handlerCloses, bool* announceKeepAlive);
  void appendStatusLine();
  bool appendFields(const std::vector<headerField>& fields);
  base::outcome send(std::span<const boost::asio::const_buffer> pieces);
  std::string_view date();

  byteChannel& channel_;
  const requestContext* request_ = nullptr;
  const requestParser* parser_ = nullptr;

  bool committed_ = false;
  int status_ = 200;
  const std::vector<headerField>* fields_ = nullptr;  // the requestContext's, frozen by commit
  bool isHead_ = false;
  bool bodyAllowed_ = true;
  bool headOut_ = false;
  bool chunking_ = false;
  bool closeAfter_ = false;
  std::optional<std::int64_t> declared_;  // a Content-Length set by the handler
  std::size_t declaredIndex_ = 0;
  std::int64_t count_ = 0;  // body bytes written by the handler
  std::string held_;
  std::string head_;
  std::optional<std::string> writeFailure_;
  std::vector<std::size_t> order_;
  std::time_t dateSecond_ = -1;
  std::string dateText_;
};

}  // namespace tally::shell
