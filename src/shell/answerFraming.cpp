/*
 * Turns the status, header fields and body bytes of one request at a time into the bytes written
 * to the channel. `start` resets the state, `commitHead` fixes status and declared length,
 * `writeBody` holds or sends the body, and `finish` sends the remainder and decides whether the
 * connection lives on. The head is built late, by the first `writeBody` that overflows the hold or
 * else by `finish`, because only then is it known whether the length can be computed.
 * `closeAfter_` gathers each reason to close, and a failed write is remembered so that nothing
 * more of that answer is sent.
 */
#include "shell/answerFraming.h"

#include <array>
#include <charconv>
#include <utility>

#include "shell/gracefulStop.h"
#include "shell/httpDate.h"
#include "shell/httpText.h"
#include "shell/requestParser.h"

namespace tally::shell {
namespace {

namespace net = boost::asio;

// The most body bytes kept back before the head must leave; for HEAD it is compared with the
// count, as nothing is held.
constexpr std::size_t kHold = 2048;

constexpr std::string_view kBodyNotAllowed =
    "http: request method or response status code does not allow body";
constexpr std::string_view kTooLong = "http: wrote more than the declared Content-Length";

// "SIZE\r\n" of a chunk, written into `line` (24 bytes).
net::const_buffer chunkLine(char* line, std::size_t size) {
  // A 64-bit size takes at most 16 hex digits, so digits and line end fit the 24 bytes: 2049 gives
  // "801\r\n".
  char* end = std::to_chars(line, line + 20, size, 16).ptr;
  end[0] = '\r';
  end[1] = '\n';
  return net::const_buffer(line, static_cast<std::size_t>(end + 2 - line));
}

}  // namespace

// Keeps pointers to both arguments, so they must outlive the answer. The cached date is left
// alone, as it serves later answers too.
void answerFraming::start(const requestContext& request, const requestParser& parser) {
  request_ = &request;
  parser_ = &parser;
  committed_ = false;
  status_ = 200;
  fields_ = nullptr;
  isHead_ = request.method == "HEAD";
  bodyAllowed_ = true;
  headOut_ = false;
  chunking_ = false;
  closeAfter_ = false;
  declared_.reset();
  declaredIndex_ = 0;
  count_ = 0;
  held_.clear();
  writeFailure_.reset();
}

// The first commit wins. `headers` is kept by pointer and read again when the head is built, so it
// must stay unchanged until then.
void answerFraming::commitHead(int status, const std::vector<headerField>& headers) {
  if (committed_) return;
  committed_ = true;
  status_ = status >= 100 && status <= 999 ? status : 500;
  fields_ = &headers;
  bodyAllowed_ = status_ >= 200 && status_ != 204 && status_ != 304;
  // Leaving here keeps `declared_` empty, which makes `appendFields` drop any Content-Length from
  // an answer without a body.
  if (!bodyAllowed_) return;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!sameHeaderName(headers[i].name, "Content-Length")) continue;
    declared_ = parseLength(headers[i].value);
    declaredIndex_ = i;
    break;
  }
}

base::outcome answerFraming::writeBody(std::string_view bytes) {
  if (writeFailure_) return base::outcome::failure(*writeFailure_);
  if (!bodyAllowed_) return base::outcome::failure(std::string(kBodyNotAllowed));
  if (bytes.empty()) return base::outcome::success();
  const auto size = static_cast<std::int64_t>(bytes.size());
  // An overlong write is refused whole and not counted: with 10 declared and 8 written, 3 more
  // bytes fail and the count stays 8.
  if (declared_ && count_ + size > *declared_) return base::outcome::failure(std::string(kTooLong));
  count_ += size;
  if (isHead_) {
    // Past the hold, the head leaves without a computed length, just as it would for a GET with
    // the same body.
    if (headOut_ || count_ <= static_cast<std::int64_t>(kHold)) return base::outcome::success();
    buildHead(false);
    const net::const_buffer head(head_.data(), head_.size());
    return send({&head, 1});
  }
  // With 2000 bytes held, 48 more are still held, while 49 more send everything. Holding goes on
  // after the head has left, which joins small writes into larger chunks.
  if (held_.size() + bytes.size() <= kHold) {
    held_.append(bytes);
    return base::outcome::success();
  }
  // The head and this chunk leave now, while the handler still runs, so that a client that
  // went away shows in the failures recorded on the request.
  std::array<net::const_buffer, 5> pieces;
  std::size_t used = 0;
  if (!headOut_) {
    buildHead(false);
    pieces[used++] = net::buffer(head_);
  }
  char sizeLine[24];
  // One chunk covers the held bytes and the new ones, so its size is their sum.
  if (chunking_) pieces[used++] = chunkLine(sizeLine, held_.size() + bytes.size());
  if (!held_.empty()) pieces[used++] = net::buffer(held_);
  pieces[used++] = net::const_buffer(bytes.data(), bytes.size());
  if (chunking_) pieces[used++] = net::const_buffer("\r\n", 2);
  base::outcome sent = send({pieces.data(), used});
  // Only after the send, since the pieces point into `held_`.
  held_.clear();
  return sent;
}

// Leaves `headOut_` unset, because the final head is still to come.
bool answerFraming::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const net::const_buffer piece(kContinue.data(), kContinue.size());
  return send({&piece, 1}).ok();
}

bool answerFraming::finish() {
  if (!writeFailure_) {
    const bool bodyGoesOut = bodyAllowed_ && !isHead_;
    std::array<net::const_buffer, 4> pieces;
    std::size_t used = 0;
    char sizeLine[24];
    // The head is still here, so the whole body fitted in the hold and `count_` is its full
    // length.
    if (!headOut_) {
      buildHead(true);
      pieces[used++] = net::buffer(head_);
      if (bodyGoesOut && !held_.empty()) pieces[used++] = net::buffer(held_);
    } else if (bodyGoesOut && chunking_) {
      // A chunk of size zero would end the body, so an empty hold must not be sent as a chunk.
      if (!held_.empty()) {
        pieces[used++] = chunkLine(sizeLine, held_.size());
        pieces[used++] = net::buffer(held_);
        pieces[used++] = net::const_buffer("\r\n", 2);
      }
      pieces[used++] = net::const_buffer("0\r\n\r\n", 5);
    } else if (bodyGoesOut && !held_.empty()) {
      pieces[used++] = net::buffer(held_);
    }
    // The result can be dropped because `send` records a failure, which the return value below
    // takes into account.
    if (used > 0) (void)send({pieces.data(), used});
    held_.clear();
  }
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (declared_ && bodyAllowed_ && !isHead_ && count_ != *declared_) closeAfter_ = true;
  return !writeFailure_ && !closeAfter_;
}

// Uses nothing that `start` sets, so it works before any request was accepted. No length is sent;
// the close ends the body.
void answerFraming::reject(std::string_view statusText) {
  std::string answer = "HTTP/1.1 ";
  answer.append(statusText)
      .append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ")
      .append(date())
      .append("\r\nConnection: close\r\n\r\n")
      .append(statusText);
  const net::const_buffer piece(answer.data(), answer.size());
  if (channel_.writeAll({&piece, 1}).ok()) channel_.closeGently();
}

void answerFraming::buildHead(bool finished) {
  headOut_ = true;
  // An empty GET answer gets "Content-Length: 0". A HEAD for which nothing was written gets none,
  // since zero may not be the length a GET would have.
  const bool computedLength = finished && bodyAllowed_ && !declared_ && !(isHead_ && count_ == 0);
  static const std::vector<headerField> kNoFields;
  const std::vector<headerField>& fields = fields_ ? *fields_ : kNoFields;
  bool handlerCloses = false;
  bool announceKeepAlive = false;
  // Must come before the fields are written: it settles `closeAfter_`, which `appendFields` reads
  // to filter Connection.
  chooseFraming(finished, computedLength, fields, &handlerCloses, &announceKeepAlive);

  head_.clear();
  appendStatusLine();
  const bool handlerDate = appendFields(fields);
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

void answerFraming::chooseFraming(bool finished, bool computedLength,
                                  const std::vector<headerField>& fields, bool* handlerCloses,
                                  bool* announceKeepAlive) {
  const bool http11 = request_->versionMajor == 1 && request_->versionMinor >= 1;
  chunking_ = false;
  if (!finished && bodyAllowed_ && !isHead_ && !declared_) {
    if (http11) {
      chunking_ = true;
    } else {
      closeAfter_ = true;  // no chunking for HTTP/1.0: the close ends the body
    }
  }
  const std::string* handlerConnection = nullptr;
  for (const headerField& field : fields)
    if (sameHeaderName(field.name, "Connection")) {
      handlerConnection = &field.value;
      break;
    }
  *handlerCloses = handlerConnection && hasToken(*handlerConnection, "close");
  if (*handlerCloses || !parser_->keep_alive() || stopRequested()) closeAfter_ = true;
  *announceKeepAlive = false;
  if (!http11 && !closeAfter_) {
    // An HTTP/1.0 connection stays open only if the client can tell where the answer ends. A
    // Connection field from the handler suppresses the added keep-alive.
    if (isHead_ || declared_ || computedLength || !bodyAllowed_) {
      *announceKeepAlive = !handlerConnection;
    } else {
      closeAfter_ = true;
    }
  }
}

void answerFraming::appendStatusLine() {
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
}

// Sorts indexes, not the fields, so the caller's list stays as it is and `declaredIndex_` can
// still be matched. Fields with equal names keep the handler's order.
bool answerFraming::appendFields(const std::vector<headerField>& fields) {
  order_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) order_.push_back(i);
  for (std::size_t i = 1; i < order_.size(); ++i)  // stable, and headers are few
    for (std::size_t j = i;
         j > 0 && canonicalLess(fields[order_[j]].name, fields[order_[j - 1]].name); --j)
      std::swap(order_[j], order_[j - 1]);

  bool handlerDate = false;
  for (const std::size_t index : order_) {
    const headerField& field = fields[index];
    // Transfer-Encoding is decided by `chooseFraming` alone; a second one from the handler could
    // contradict the bytes sent.
    if (!isToken(field.name) || sameHeaderName(field.name, "Transfer-Encoding")) continue;
    // Only the field that `declared_` was read from goes out, so duplicates cannot disagree with
    // it.
    if (sameHeaderName(field.name, "Content-Length") && (!declared_ || index != declaredIndex_))
      continue;
    if (!bodyAllowed_ && sameHeaderName(field.name, "Content-Type")) continue;
    if (sameHeaderName(field.name, "Connection") && closeAfter_ && !hasToken(field.value, "close"))
      continue;
    if (sameHeaderName(field.name, "Date")) handlerDate = true;
    appendCanonical(head_, field.name);
    head_.append(": ");
    appendValue(head_, field.value);
    head_.append("\r\n");
  }
  return handlerDate;
}

base::outcome answerFraming::send(std::span<const net::const_buffer> pieces) {
  base::outcome sent = channel_.writeAll(pieces);
  if (!sent.ok()) {
    writeFailure_ = sent.text();
    closeAfter_ = true;
  }
  return sent;
}

// Formats at most once for each change of second. The view points into `dateText_`, so use it
// before the next call.
std::string_view answerFraming::date() {
  const std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    dateText_ = formatHttpDate(now);
    dateSecond_ = now;
  }
  return dateText_;
}

}  // namespace tally::shell
