#include "shell/connection.h"

// Asio's fences are invisible to the thread sanitizer, and GCC says so for each use. The
// blocking calls used here never reach them.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "shell/gracefulStop.h"
#include "shell/headScreen.h"
#include "shell/httpDate.h"
#include "shell/httpText.h"
#include "shell/requestTarget.h"

namespace tally::shell {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using errorCode = boost::system::error_code;

constexpr std::size_t kHeaderLimit = 1 << 20;
// Room for a header block at the limit plus what arrived behind it; chunk lines and trailers
// must fit in it as well.
constexpr std::size_t kBufferLimit = kHeaderLimit + (64 << 10);
constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kHold = 2048;
constexpr std::size_t kPendingLimit = 64 << 10;  // the longest chunk kept back for one send
constexpr std::size_t kDrainLimit = 256 << 10;

constexpr std::string_view kBodyNotAllowed =
    "http: request method or response status code does not allow body";
constexpr std::string_view kTooLong = "http: wrote more than the declared Content-Length";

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

// --- Request parsing. ---

using beastView = boost::beast::string_view;

std::string_view plain(beastView text) { return {text.data(), text.size()}; }

// Receives the parts of one request straight into the requestContext, and body bytes into the
// sink given before each put().
class requestParser final : public http::basic_parser<true> {
 public:
  explicit requestParser(requestContext& request) : request_(request) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // No limit on bodies. (An empty optional would be compared as smaller than any length.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Body bytes of the next put() go to `data` (nullptr: discarded), at most `size` of them.
  void setSink(char* data, std::size_t size) {
    sink_ = data;
    sinkSize_ = size;
    sinkFilled_ = 0;
  }
  std::size_t sinkFilled() const { return sinkFilled_; }
  bool expectsContinue() const { return expectsContinue_; }

 private:
  void on_request_impl(http::verb, beastView method, beastView target, int version,
                       errorCode&) override {
    request_.method.assign(plain(method));
    request_.target.assign(plain(target));
    request_.versionMajor = version / 10;
    request_.versionMinor = version % 10;
  }
  void on_response_impl(int, beastView, int, errorCode&) override {}

  void on_field_impl(http::field name, beastView nameText, beastView value,
                     errorCode& failed) override {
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

  std::size_t take(beastView body, errorCode& failed) {
    const std::size_t count = std::min(body.size(), sinkSize_ - sinkFilled_);
    if (sink_ && count > 0) std::memcpy(sink_ + sinkFilled_, body.data(), count);
    sinkFilled_ += count;
    if (count < body.size()) failed = http::error::need_buffer;
    return count;
  }

  requestContext& request_;
  char* sink_ = nullptr;
  std::size_t sinkSize_ = 0;
  std::size_t sinkFilled_ = 0;
  bool headerDone_ = false;
  bool expectsContinue_ = false;
};

// --- One connection: reads requests, runs them, frames the answers. ---

class connection final : public connectionIo {
 public:
  connection(byteChannel& channel, const requestServer& serve) : channel_(channel), serve_(serve) {}

  void run() {
    in_.resize(kInitialBuffer);
    for (;;) {
      request_.reset(this);
      parser_.emplace(request_);
      if (begin_ == end_) {
        if (!channel_.waitingForRequest()) return;
        waiting_ = true;
      }
      const headerResult header = readHeader();
      if (header == headerResult::ended) return;
      if (header == headerResult::tooLarge) return reject("431 Request Header Fields Too Large");
      if (header == headerResult::malformed) return reject("400 Bad Request");
      request_.peerAddress = channel_.peerAddress();
      if (!hasAcceptableHost(request_) || !splitTarget(request_)) return reject("400 Bad Request");
      parser_->eager(true);
      startAnswer();
      try {
        serve_(request_);
        request_.commit();
      } catch (...) {
        return;  // the answer is in an unknown state: only closing is safe
      }
      if (!finishAnswer()) {
        if (!writeFailure_ && !bodyFailed_ && !parser_->is_done()) channel_.closeGently();
        return;
      }
      if (in_.size() > 16 * kInitialBuffer && begin_ == end_) {  // idle connections stay small
        std::vector<char>(kInitialBuffer).swap(in_);
        begin_ = end_ = 0;
      }
    }
  }

  std::size_t readBody(char* buffer, std::size_t size) override {
    if (bodyFailed_ || size == 0 || !parser_ || parser_->is_done()) return 0;
    if (parser_->expectsContinue() && !continueSent_ && !headOut_ && request_.versionMinor >= 1) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const net::const_buffer piece(kContinue.data(), kContinue.size());
      if (!send({&piece, 1}).ok()) bodyFailed_ = true;
    }
    return pumpBody(buffer, size);
  }

  void commitHead(int status, const std::vector<headerField>& headers) override {
    if (committed_) return;
    committed_ = true;
    status_ = status >= 100 && status <= 999 ? status : 500;
    fields_ = &headers;
    bodyAllowed_ = status_ >= 200 && status_ != 204 && status_ != 304;
    if (!bodyAllowed_) return;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (!sameHeaderName(headers[i].name, "Content-Length")) continue;
      declared_ = parseLength(headers[i].value);
      declaredIndex_ = i;
      break;
    }
  }

  base::outcome writeBody(std::string_view bytes) override {
    if (writeFailure_) return base::outcome::failure(*writeFailure_);
    if (!bodyAllowed_) return base::outcome::failure(std::string(kBodyNotAllowed));
    if (bytes.empty()) return base::outcome::success();
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (declared_ && count_ + size > *declared_)
      return base::outcome::failure(std::string(kTooLong));
    count_ += size;
    if (isHead_) {
      if (headOut_ || count_ <= static_cast<std::int64_t>(kHold)) return base::outcome::success();
      buildHead(false);
      const net::const_buffer head(head_.data(), head_.size());
      return send({&head, 1});
    }
    if (held_.size() + bytes.size() <= kHold) {
      held_.append(bytes);
      return base::outcome::success();
    }
    if (!headOut_) {
      buildHead(false);
      headPending_ = true;
    }
    // The chunk that would go now waits for the next write or the end, so that an answer
    // written in one go leaves with its head and its last chunk in one send.
    if (chunking_ && pending_.empty() && held_.size() + bytes.size() <= kPendingLimit) {
      pending_.swap(held_);
      pending_.append(bytes);
      return base::outcome::success();
    }
    std::array<net::const_buffer, 8> pieces;
    std::size_t used = 0;
    char pendingLine[24];
    addPending(pieces.data(), &used, pendingLine);
    char sizeLine[24];
    if (chunking_) pieces[used++] = chunkLine(sizeLine, held_.size() + bytes.size());
    if (!held_.empty()) pieces[used++] = net::buffer(held_);
    pieces[used++] = net::const_buffer(bytes.data(), bytes.size());
    if (chunking_) pieces[used++] = net::const_buffer("\r\n", 2);
    base::outcome sent = send({pieces.data(), used});
    held_.clear();
    releasePending();
    return sent;
  }

 private:
  enum class headerResult { ready, ended, tooLarge, malformed };
  enum class fillResult { more, ended, failed, full };

  fillResult fill() {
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
      if (waiting_) {
        waiting_ = false;
        channel_.requestArrived();
      }
      end_ += static_cast<std::size_t>(count);
      return fillResult::more;
    }
    return count == 0 ? fillResult::ended : fillResult::failed;
  }

  headerResult readHeader() {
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
        if (verdict == headScreen::verdict::refuse) return headerResult::malformed;
      }
      if (begin_ < end_ && verdict == headScreen::verdict::pass) {
        errorCode failed;
        const std::size_t used =
            parser_->put(net::buffer(in_.data() + begin_, end_ - begin_), failed);
        begin_ += used;
        taken += used;
        if (!failed && parser_->is_header_done()) return headerResult::ready;
        if (failed == http::error::header_limit) return headerResult::tooLarge;
        if (failed && failed != http::error::need_more) return headerResult::malformed;
        if (!failed && used > 0) continue;
      }
      switch (fill()) {
        case fillResult::more:
          continue;
        case fillResult::full:
          return headerResult::tooLarge;
        case fillResult::ended:
          // A client that stops inside a request still hears why it got no answer.
          return parser_->got_some() || begin_ < end_ ? headerResult::malformed
                                                      : headerResult::ended;
        case fillResult::failed:
          return headerResult::ended;
      }
    }
  }

  // Parses body bytes into `sink` (nullptr: discards them), at most `size`. Waits for input only
  // while nothing was delivered, so a client that sends in pieces is answered piece by piece.
  std::size_t pumpBody(char* sink, std::size_t size) {
    parser_->setSink(sink, size);
    while (!bodyFailed_ && !parser_->is_done() && parser_->sinkFilled() < size) {
      if (begin_ < end_) {
        errorCode failed;
        const std::size_t used =
            parser_->put(net::buffer(in_.data() + begin_, end_ - begin_), failed);
        begin_ += used;
        if (failed == http::error::need_buffer) break;
        if (failed && failed != http::error::need_more) {
          bodyFailed_ = true;
          break;
        }
        if (!failed && used > 0) continue;
      }
      if (parser_->sinkFilled() > 0) break;
      if (fill() == fillResult::more) continue;
      bodyFailed_ = true;  // the client stopped, the read failed, or a chunk line is too long
    }
    return parser_->sinkFilled();
  }

  void startAnswer() {
    committed_ = false;
    status_ = 200;
    fields_ = nullptr;
    isHead_ = request_.method == "HEAD";
    bodyAllowed_ = true;
    headOut_ = false;
    chunking_ = false;
    closeAfter_ = false;
    declared_.reset();
    declaredIndex_ = 0;
    count_ = 0;
    held_.clear();
    pending_.clear();
    headPending_ = false;
    writeFailure_.reset();
    bodyFailed_ = false;
    continueSent_ = false;
  }

  // What the handler left unread is read away when that is cheap, so the connection can carry
  // the next request; otherwise the connection closes after this answer.
  void settleBody() {
    if (!bodyFailed_ && !parser_->is_done()) {
      const bool bodyWithheld =
          parser_->expectsContinue() && !continueSent_ && request_.versionMinor >= 1;
      const auto remaining = parser_->content_length_remaining();
      if (bodyWithheld || (remaining && *remaining > kDrainLimit)) {
        closeAfter_ = true;
        return;
      }
      std::size_t drained = 0;
      while (!bodyFailed_ && !parser_->is_done() && drained <= kDrainLimit)
        drained += pumpBody(nullptr, kDrainLimit + 1 - drained);
      if (!parser_->is_done()) closeAfter_ = true;
    }
    if (bodyFailed_) closeAfter_ = true;
  }

  // Fixes the framing and writes the status line and header block into head_. `finished`: the
  // handler has returned, so a held body's length is known.
  void buildHead(bool finished) {
    headOut_ = true;
    const bool http11 = request_.versionMajor == 1 && request_.versionMinor >= 1;
    bool computedLength = false;
    if (finished && bodyAllowed_ && !declared_ && !(isHead_ && count_ == 0)) computedLength = true;
    chunking_ = false;
    if (!finished && bodyAllowed_ && !isHead_ && !declared_) {
      if (http11) {
        chunking_ = true;
      } else {
        closeAfter_ = true;  // no chunking for HTTP/1.0: the close ends the body
      }
    }
    static const std::vector<headerField> kNoFields;
    const std::vector<headerField>& fields = fields_ ? *fields_ : kNoFields;
    const std::string* handlerConnection = nullptr;
    for (const headerField& field : fields)
      if (sameHeaderName(field.name, "Connection")) {
        handlerConnection = &field.value;
        break;
      }
    const bool handlerCloses = handlerConnection && hasToken(*handlerConnection, "close");
    if (handlerCloses || !parser_->keep_alive() || stopRequested()) closeAfter_ = true;
    bool announceKeepAlive = false;
    if (!http11 && !closeAfter_) {
      if (isHead_ || declared_ || computedLength || !bodyAllowed_) {
        announceKeepAlive = !handlerConnection;
      } else {
        closeAfter_ = true;
      }
    }

    order_.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) order_.push_back(i);
    for (std::size_t i = 1; i < order_.size(); ++i)  // stable, and headers are few
      for (std::size_t j = i;
           j > 0 && canonicalLess(fields[order_[j]].name, fields[order_[j - 1]].name); --j)
        std::swap(order_[j], order_[j - 1]);

    head_.clear();
    head_.append("HTTP/1.1 ");
    appendNumber(head_, status_);
    head_.push_back(' ');
    if (const std::string_view reason = reasonPhrase(status_); !reason.empty()) {
      head_.append(reason);
    } else {
      head_.append("status code ");
      appendNumber(head_, status_);
    }
    head_.append("\r\n");
    bool handlerDate = false;
    for (const std::size_t index : order_) {
      const headerField& field = fields[index];
      if (!isToken(field.name) || sameHeaderName(field.name, "Transfer-Encoding")) continue;
      if (sameHeaderName(field.name, "Content-Length") && (!declared_ || index != declaredIndex_))
        continue;
      if (!bodyAllowed_ && sameHeaderName(field.name, "Content-Type")) continue;
      if (sameHeaderName(field.name, "Connection") && closeAfter_ &&
          !hasToken(field.value, "close"))
        continue;
      if (sameHeaderName(field.name, "Date")) handlerDate = true;
      appendCanonical(head_, field.name);
      head_.append(": ");
      appendValue(head_, field.value);
      head_.append("\r\n");
    }
    if (!handlerDate) head_.append("Date: ").append(date()).append("\r\n");
    if (computedLength) {
      head_.append("Content-Length: ");
      appendNumber(head_, count_);
      head_.append("\r\n");
    }
    if (closeAfter_ && !handlerCloses) {
      head_.append("Connection: close\r\n");
    } else if (announceKeepAlive) {
      head_.append("Connection: keep-alive\r\n");
    }
    if (chunking_) head_.append("Transfer-Encoding: chunked\r\n");
    head_.append("\r\n");
  }

  // True when the connection can carry another request.
  bool finishAnswer() {
    settleBody();
    if (!writeFailure_) {
      const bool bodyGoesOut = bodyAllowed_ && !isHead_;
      std::array<net::const_buffer, 8> pieces;
      std::size_t used = 0;
      char pendingLine[24];
      char sizeLine[24];
      if (!headOut_) {
        buildHead(true);
        pieces[used++] = net::buffer(head_);
        if (bodyGoesOut && !held_.empty()) pieces[used++] = net::buffer(held_);
      } else if (bodyGoesOut && chunking_) {
        addPending(pieces.data(), &used, pendingLine);
        if (!held_.empty()) {
          pieces[used++] = chunkLine(sizeLine, held_.size());
          pieces[used++] = net::buffer(held_);
          pieces[used++] = net::const_buffer("\r\n", 2);
        }
        pieces[used++] = net::const_buffer("0\r\n\r\n", 5);
      } else if (bodyGoesOut && !held_.empty()) {
        pieces[used++] = net::buffer(held_);
      }
      if (used > 0) (void)send({pieces.data(), used});
      held_.clear();
    }
    releasePending();
    // A body shorter than its declared length leaves the client waiting for the rest.
    if (declared_ && bodyAllowed_ && !isHead_ && count_ != *declared_) closeAfter_ = true;
    return !writeFailure_ && !closeAfter_;
  }

  // "SIZE\r\n" of a chunk, written into `line` (24 bytes).
  static net::const_buffer chunkLine(char* line, std::size_t size) {
    char* end = std::to_chars(line, line + 20, size, 16).ptr;
    end[0] = '\r';
    end[1] = '\n';
    return net::const_buffer(line, static_cast<std::size_t>(end + 2 - line));
  }

  // Puts the head, if it has not gone out yet, and the waiting chunk in front of what is sent
  // next: at most four pieces.
  void addPending(net::const_buffer* pieces, std::size_t* used, char* line) {
    if (headPending_) pieces[(*used)++] = net::buffer(head_);
    headPending_ = false;
    if (pending_.empty()) return;
    pieces[(*used)++] = chunkLine(line, pending_.size());
    pieces[(*used)++] = net::buffer(pending_);
    pieces[(*used)++] = net::const_buffer("\r\n", 2);
  }

  // Idle connections keep no large buffer.
  void releasePending() {
    if (pending_.capacity() > kHold) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  base::outcome send(std::span<const net::const_buffer> pieces) {
    base::outcome sent = channel_.writeAll(pieces);
    if (!sent.ok()) {
      writeFailure_ = sent.text();
      closeAfter_ = true;
    }
    return sent;
  }

  void reject(std::string_view statusText) {
    std::string answer = "HTTP/1.1 ";
    answer.append(statusText)
        .append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ")
        .append(date())
        .append("\r\nConnection: close\r\n\r\n")
        .append(statusText);
    const net::const_buffer piece(answer.data(), answer.size());
    if (channel_.writeAll({&piece, 1}).ok()) channel_.closeGently();
  }

  std::string_view date() {
    const std::time_t now = std::time(nullptr);
    if (now != dateSecond_) {
      dateText_ = formatHttpDate(now);
      dateSecond_ = now;
    }
    return dateText_;
  }

  byteChannel& channel_;
  const requestServer& serve_;
  requestContext request_;
  std::optional<requestParser> parser_;
  std::vector<char> in_;  // unparsed input is in_[begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  bool waiting_ = false;  // between waitingForRequest and the next request's first byte
  bool bodyFailed_ = false;
  bool continueSent_ = false;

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
  std::string pending_;       // one whole chunk, not sent yet (see writeBody)
  bool headPending_ = false;  // head_ is built but has not gone out
  std::string head_;
  std::optional<std::string> writeFailure_;
  std::vector<std::size_t> order_;
  std::time_t dateSecond_ = -1;
  std::string dateText_;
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
