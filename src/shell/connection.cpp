#include "shell/connection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shell/answerFraming.h"
#include "shell/requestBody.h"
#include "shell/requestInput.h"
#include "shell/requestTarget.h"

namespace tally::shell {
namespace {

namespace net = boost::asio;

constexpr std::string_view kAnswerEnded = "http: the answer has already been sent";

class memoryChannel final : public byteChannel {
 public:
  memoryChannel(std::string_view input, std::size_t pieceSize)
      : input_(input), pieceSize_(std::max<std::size_t>(pieceSize, 1)) {}

  std::ptrdiff_t readSome(char* buffer, std::size_t size) override {
    const std::size_t count = std::min({size, pieceSize_, input_.size()});
    std::memcpy(buffer, input_.data(), count);
    input_.remove_prefix(count);
    return static_cast<std::ptrdiff_t>(count);
  }

  base::outcome writeAll(std::span<const net::const_buffer> pieces) override {
    for (const net::const_buffer& piece : pieces)
      output.append(static_cast<const char*>(piece.data()), piece.size());
    ++sends;
    return base::outcome::success();
  }

  const std::string& peerAddress() const override { return peer_; }

  std::string output;
  std::size_t sends = 0;

 private:
  std::string_view input_;
  std::size_t pieceSize_;
  std::string peer_ = "192.0.2.1:1234";
};

// One connection: reads each request's head, runs the request with its body read on demand, and
// frames the answer (requestInput.h, requestBody.h, answerFraming.h).
class connection final : public connectionIo {
 public:
  connection(byteChannel& channel, const requestServer& serve)
      : channel_(channel), serve_(serve), input_(channel), body_(input_), answer_(channel) {}

  void run() {
    for (;;) {
      request_.reset(this);
      input_.startRequest(request_);
      if (!input_.buffered()) {
        if (!channel_.waitingForRequest()) return;
        input_.awaitRequest();
      }
      const requestInput::headResult head = input_.readHead();
      if (head == requestInput::headResult::ended) return;
      if (head == requestInput::headResult::tooLarge)
        return answer_.reject("431 Request Header Fields Too Large");
      if (head == requestInput::headResult::malformed) return answer_.reject("400 Bad Request");
      request_.peerAddress = channel_.peerAddress();
      if (!hasAcceptableHost(request_) || !splitTarget(request_))
        return answer_.reject("400 Bad Request");
      input_.parser().eager(true);
      answer_.start(request_, input_.parser());
      body_.start(request_);
      answerEnded_ = false;
      try {
        serve_(request_);
        request_.commit();
      } catch (...) {
        return;  // the answer is in an unknown state: only closing is safe
      }
      if (!(answerEnded_ ? carriesMore_ : finishAnswer())) {
        if (!answer_.writeFailed() && !body_.failed() && !input_.parser().is_done())
          channel_.closeGently();
        return;
      }
      input_.shrinkWhenIdle();
    }
  }

  std::size_t readBody(char* buffer, std::size_t size) override {
    if (body_.failed() || size == 0 || !input_.parsing() || input_.parser().is_done()) return 0;
    if (body_.withheld() && !answer_.headSent()) {
      body_.continueSent();
      if (!answer_.sendContinue()) body_.fail();
    }
    return body_.read(buffer, size);
  }

  void commitHead(int status, const std::vector<headerField>& headers) override {
    answer_.commitHead(status, headers);
  }

  base::outcome writeBody(std::string_view bytes) override {
    if (answerEnded_) return base::outcome::failure(std::string(kAnswerEnded));
    return answer_.writeBody(bytes);
  }

  void endAnswer() override {
    if (answerEnded_) return;
    answerEnded_ = true;
    carriesMore_ = finishAnswer();
  }

 private:
  // What the handler left unread is read away when that is cheap, so the connection can carry
  // the next request; otherwise the connection closes after this answer. Then the answer's
  // end goes out. True when the connection can carry another request.
  bool finishAnswer() {
    if (!body_.settle()) answer_.closeAfter();
    return answer_.finish();
  }

  byteChannel& channel_;
  const requestServer& serve_;
  requestContext request_;
  requestInput input_;
  requestBody body_;
  answerFraming answer_;
  bool answerEnded_ = false;  // endAnswer() has sent it before the handler returned
  bool carriesMore_ = false;  // what finishAnswer() said then
};

}  // namespace

void serveConnection(byteChannel& channel, const requestServer& serveRequest) {
  connection served(channel, serveRequest);
  served.run();
}

std::string serveBytes(std::string_view input, const requestServer& serveRequest,
                       std::size_t pieceSize, std::size_t* sends) {
  memoryChannel channel(input, pieceSize);
  serveConnection(channel, serveRequest);
  if (sends != nullptr) *sends = channel.sends;
  return std::move(channel.output);
}

}  // namespace tally::shell
