/*
 * Accepts TCP connections and serves HTTP/1.x on them, one blocking, detached thread per
 * connection. listenAndServe() opens the listener and hands each socket to runConnection(), whose
 * connection object loops: parse a header block, split the target, call the request handler,
 * finish the answer. Input passes from the byte channel through one buffer into the Beast parser;
 * output is held back so that small answers leave in one send with a computed Content-Length. The
 * head is built as late as possible, since framing and keep-alive depend on what happened before.
 * serveBytes() runs the same loop over memory.
 */
#include "shell/server.h"

// Asio's fences are invisible to the thread sanitizer, and GCC says so for each use. The
// blocking calls used here never reach them.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace tally::shell {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

// Given to the parser as its limit; a header block beyond 1 MiB is answered with 431.
constexpr std::size_t kHeaderLimit = 1 << 20;
// Room for a header block at the limit plus what arrived behind it; chunk lines and trailers
// must fit in it as well.
constexpr std::size_t kBufferLimit = kHeaderLimit + (64 << 10);
constexpr std::size_t kInitialBuffer = 4096;
// Body bytes held back before the head must be fixed. An answer of at most 2048 bytes without a
// declared length is complete when the handler returns, so it gets a Content-Length instead of
// chunks.
constexpr std::size_t kHold = 2048;
constexpr std::size_t kPendingLimit = 64 << 10;  // the longest chunk kept back for one send
// The most unread request body that is read away to keep a connection. Beyond it, closing costs
// less than receiving the rest.
constexpr std::size_t kDrainLimit = 256 << 10;
constexpr int kBacklog = 65535;  // the kernel caps it at net.core.somaxconn

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code needs much larger stack frames, so the 512 KiB below become 4 MiB.
constexpr std::size_t kSanitizerStackFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerStackFactor = 8;
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif
// Idle keep-alive connections each hold a thread, so stacks stay small; handlers recurse only
// to bounded depths.
constexpr std::size_t kStackSize = (512 << 10) * kSanitizerStackFactor;

constexpr std::string_view kBodyNotAllowed =
    "http: request method or response status code does not allow body";
constexpr std::string_view kTooLong = "http: wrote more than the declared Content-Length";

// --- Texts of failures, in the words the recovery stage and the operator expect. ---

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Relies on the GNU strerror_r(), which returns the text and may leave the buffer unused; the
// returned pointer, not the buffer, is what counts. Unlike strerror() it can be called from
// several connection threads at once.
std::string systemReason(int number) {
  char buffer[256];
  return lowerFirst(strerror_r(number, buffer, sizeof buffer));
}

// Errors of the operating system take their text from strerror_r(); Asio's and Beast's own
// categories number their errors differently and have to supply the message themselves.
std::string reasonText(const errorCode& failure) {
  if (failure.category() == boost::system::system_category()) return systemReason(failure.value());
  return lowerFirst(failure.message());
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

// --- Small text helpers. ---

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view trimSpace(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Looks for a whole list element, ignoring case and surrounding space: "keep-alive, Close" holds
// "close", while "closed" does not.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (sameHeaderName(trimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Header names go out in canonical capitalisation: upper case at the start and after '-'.
char canonicalAt(std::string_view name, std::size_t i) {
  return i == 0 || name[i - 1] == '-' ? upperAscii(name[i]) : lowerAscii(name[i]);
}

// Orders names as they will be written, so "x-id" and "X-Id" compare equal and a stable sort keeps
// their given order. On a common beginning the shorter name comes first.
bool canonicalLess(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char x = canonicalAt(a, i);
    const char y = canonicalAt(b, i);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

void appendCanonical(std::string& out, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) out.push_back(canonicalAt(name, i));
}

// A line break inside a value would end the field early and let the rest pose as another one.
void appendValue(std::string& out, std::string_view value) {
  // Trimming comes first, so line breaks at the ends vanish; each one inside becomes a space, and
  // "a\r\nb" goes out with two spaces between the letters.
  for (const char c : trimSpace(value)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void appendNumber(std::string& out, std::int64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

std::optional<std::int64_t> parseLength(std::string_view text) {
  text = trimSpace(text);
  std::int64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: "12x" stops early and a value beyond 64 bits reports an
  // error. The sign is checked apart from the value because "-0" parses to 0, which the test for
  // negative values lets through.
  if (text.empty() || failure != std::errc() || end != text.data() + text.size() || value < 0 ||
      text[0] == '-')
    return std::nullopt;
  return value;
}

// clang-format off
std::string_view reasonPhrase(int status) {
  // An unlisted status gives an empty view, for which buildHead() writes a substitute such as
  // "status code 299".
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}
// clang-format on

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view text, std::string* out) {
  if (text.find('%') == std::string_view::npos) {
    out->assign(text);
    return true;
  }
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // An escape needs two characters behind the "%". In "%4" the index 0 + 2 equals the size, so
    // it is refused before text[i + 2] could be read past the end. On failure *out may hold the
    // part decoded so far.
    if (i + 2 >= text.size()) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    // Together with the loop's own step this passes the three characters of the escape. The
    // decoded byte is not looked at again, so "%2541" gives "%41" and not "A".
    i += 2;
  }
  return true;
}

// The scheme of an absolute target ("http" of "http://h/p"), or empty.
std::string_view schemeOf(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') return target.substr(0, i);
    return {};
  }
  return {};
}

// Fills path, rawQuery and host from the target; false for a target that names no resource.
bool splitTarget(requestContext& request) {
  std::string_view rest = request.target;
  request.rawQuery.clear();
  request.path.clear();
  std::string authority;
  // "*" and the authority form of CONNECT are not paths and skip the decoding. For CONNECT the
  // path stays empty and the target becomes the host.
  if (rest == "*") {
    request.path = "*";
  } else if (request.method == "CONNECT" && !rest.starts_with('/')) {
    authority = rest;
  } else {
    const std::string_view scheme = schemeOf(rest);
    if (!scheme.empty()) rest.remove_prefix(scheme.size() + 1);
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
      request.rawQuery.assign(rest.substr(question + 1));
      rest = rest.substr(0, question);
    }
    if (!rest.starts_with('/')) {
      if (scheme.empty()) return false;
      rest = {};  // an opaque target has no path
    } else if (!scheme.empty() && rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      std::string_view hostPart = rest.substr(0, slash);
      if (const std::size_t at = hostPart.rfind('@'); at != std::string_view::npos)
        hostPart.remove_prefix(at + 1);
      authority = hostPart;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!percentDecode(rest, &request.path)) return false;
  }
  if (!authority.empty()) {
    request.host = std::move(authority);
  } else if (const std::string* field = request.header("Host")) {
    request.host = *field;
  } else {
    request.host.clear();
  }
  return true;
}

// --- Byte channels: a socket, or memory for tests and fuzzing. ---

class byteChannel {
 public:
  virtual ~byteChannel() = default;
  // Bytes read; 0 once the peer has finished sending; -1 on failure, with *failure set.
  virtual std::ptrdiff_t readSome(char* buffer, std::size_t size, std::string* failure) = 0;
  virtual store::outcome writeAll(std::span<const net::const_buffer> pieces) = 0;
  // Called before closing while the client may still be sending: closing with unread input
  // would reset the connection and could destroy the answer before the client reads it.
  virtual void closeGently() {}
  virtual const std::string& peerAddress() const = 0;
};

class socketChannel final : public byteChannel {
 public:
  socketChannel(tcp::socket socket, const tcp::endpoint& peer)
      : socket_(std::move(socket)), peer_(endpointText(peer)) {
    errorCode ignored;
    // Answers are already gathered into few sends, so letting the kernel wait for more data would
    // merely delay them. Failures to set either option are ignored, as the connection works
    // without them.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.set_option(net::socket_base::keep_alive(true), ignored);
  }

  std::ptrdiff_t readSome(char* buffer, std::size_t size, std::string* failure) override {
    errorCode failed;
    const std::size_t count = socket_.read_some(net::buffer(buffer, size), failed);
    if (!failed) return static_cast<std::ptrdiff_t>(count);
    // Asio reports the peer's orderly end of sending as an error; the callers need it apart from
    // real failures, because it is the normal end between two requests.
    if (failed == net::error::eof) return 0;
    *failure = operationFailure("read", failed);
    return -1;
  }

  store::outcome writeAll(std::span<const net::const_buffer> pieces) override {
    errorCode failed;
    net::write(socket_, pieces, failed);
    if (failed) return store::outcome::failure(operationFailure("write", failed));
    return store::outcome::success();
  }

  void closeGently() override {
    errorCode ignored;
    // The client sees the end of the answer at once, while its remaining input is read and thrown
    // away. Three bounds keep a client that goes on sending from holding the thread: 500 ms in
    // all, 4 MiB, and the end or failure of its stream. The time left is computed anew for each
    // poll(), so slow trickles do not extend it.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::size_t discarded = 0;
    char scratch[16384];
    while (discarded < (4u << 20)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{socket_.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      errorCode failed;
      const std::size_t count = socket_.read_some(net::buffer(scratch), failed);
      if (failed || count == 0) break;
      discarded += count;
    }
  }

  const std::string& peerAddress() const override { return peer_; }

 private:
  // Builds "read tcp LOCAL->PEER: read: reason". The peer was stored as text at the start, because
  // a broken socket can no longer be asked for it.
  std::string operationFailure(std::string_view operation, const errorCode& failed) const {
    errorCode ignored;
    const tcp::endpoint local = socket_.local_endpoint(ignored);
    std::string text(operation);
    text.append(" tcp ").append(endpointText(local)).append("->").append(peer_);
    text.append(": ").append(operation).append(": ").append(reasonText(failed));
    return text;
  }

  tcp::socket socket_;
  std::string peer_;
};

class memoryChannel final : public byteChannel {
 public:
  // A piece size of 0 would make readSome() return 0, which means the end of the input, so it is
  // raised to 1. Small pieces exercise requests that arrive split at arbitrary places. The input
  // is only viewed and has to outlive the channel.
  memoryChannel(std::string_view input, std::size_t pieceSize)
      : input_(input), pieceSize_(std::max<std::size_t>(pieceSize, 1)) {}

  std::ptrdiff_t readSome(char* buffer, std::size_t size, std::string*) override {
    const std::size_t count = std::min({size, pieceSize_, input_.size()});
    std::memcpy(buffer, input_.data(), count);
    input_.remove_prefix(count);
    return static_cast<std::ptrdiff_t>(count);
  }

  store::outcome writeAll(std::span<const net::const_buffer> pieces) override {
    for (const net::const_buffer& piece : pieces)
      output.append(static_cast<const char*>(piece.data()), piece.size());
    ++sends;
    return store::outcome::success();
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
    // Beast gives the version as one number: 11 is split into 1 and 1, 10 into 1 and 0.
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
    // Only noted here. The interim answer waits until a handler asks for the body, so a request
    // refused on its headers never invites the body.
    if (name == http::field::expect && sameHeaderName(plain(value), "100-continue"))
      expectsContinue_ = true;
    request_.headers.push_back({std::string(plain(nameText)), std::string(plain(value))});
  }

  // From here on, fields reported by the parser are trailers, which on_field_impl() drops.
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
    // Takes what fits in the sink and reports the rest with need_buffer, which stops the parser at
    // that byte: with room for 10 of 25 bytes it consumes 10 and the other 15 stay in the
    // connection's input. A null sink counts the bytes the same way without storing them, so
    // discarding obeys the same limit.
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
      // The request object is reused, so it has to be emptied before the new parser appends
      // headers to it. A parser serves a single message and is built afresh each time; bytes of a
      // following request that have already arrived stay in in_ for it.
      request_.reset(this);
      parser_.emplace(request_);
      const headerResult header = readHeader();
      if (header == headerResult::ended) return;
      if (header == headerResult::tooLarge) return reject("431 Request Header Fields Too Large");
      if (header == headerResult::malformed) return reject("400 Bad Request");
      request_.peerAddress = channel_.peerAddress();
      if (!splitTarget(request_)) return reject("400 Bad Request");
      // Up to here the parser stops behind the header block, so that the request can be examined
      // before its body. Eager parsing then lets one put() run through chunk lines and body data
      // as far as input and sink allow.
      parser_->eager(true);
      startAnswer();
      try {
        serve_(request_);
        // For a handler that wrote nothing: fixes its status and fields, which finishAnswer()
        // turns into a head.
        request_.commit();
      } catch (...) {
        return;  // the answer is in an unknown state: only closing is safe
      }
      if (!finishAnswer()) {
        // Lingers only if part of the body is unread and both directions still work. After a write
        // failure there is no answer to protect, and after a body failure there is nothing more to
        // wait for.
        if (!writeFailure_ && !bodyFailed_ && !parser_->is_done()) channel_.closeGently();
        return;
      }
      // A large header block or body may have grown the buffer. Past 64 KiB it is replaced by a
      // fresh 4 KiB one, but only when no unparsed bytes are left in it. Swapping frees the
      // memory, which resize() would keep.
      if (in_.size() > 16 * kInitialBuffer && begin_ == end_) {  // idle connections stay small
        std::vector<char>(kInitialBuffer).swap(in_);
        begin_ = end_ = 0;
      }
    }
  }

  std::size_t readBody(char* buffer, std::size_t size, std::string* failure) override {
    if (bodyFailed_) {
      *failure = bodyFailure_;
      return 0;
    }
    if (size == 0 || !parser_ || parser_->is_done()) return 0;
    // The interim answer is due once, before the first read, and only if the final head is not
    // built yet, since a 100 must not follow it. HTTP/1.0 clients do not know it. If sending fails
    // the body counts as failed, and pumpBody() then returns 0 at once.
    if (parser_->expectsContinue() && !continueSent_ && !headOut_ && request_.versionMinor >= 1) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const net::const_buffer piece(kContinue.data(), kContinue.size());
      if (store::outcome sent = send({&piece, 1}); !sent.ok()) failBody(sent.text());
    }
    const std::size_t count = pumpBody(buffer, size);
    // Bytes that arrived before a failure are delivered first; the failure is reported by the next
    // call, which finds bodyFailed_ set.
    if (count == 0 && bodyFailed_) *failure = bodyFailure_;
    return count;
  }

  void commitHead(int status, const std::vector<headerField>& headers) override {
    if (committed_) return;
    committed_ = true;
    // A status outside three digits would break the status line, so it becomes 500.
    status_ = status >= 100 && status <= 999 ? status : 500;
    fields_ = &headers;
    // Informational answers, 204 and 304 carry no body by the rules of HTTP. Their Content-Length
    // is not read either, so declared_ stays empty and buildHead() leaves the field out.
    bodyAllowed_ = status_ >= 200 && status_ != 204 && status_ != 304;
    if (!bodyAllowed_) return;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (!sameHeaderName(headers[i].name, "Content-Length")) continue;
      // The first Content-Length decides. If it does not parse, declared_ stays empty, and
      // buildHead() drops the field and frames the body by itself.
      declared_ = parseLength(headers[i].value);
      declaredIndex_ = i;
      break;
    }
  }

  store::outcome writeBody(std::string_view bytes) override {
    // After a failed send the same failure is repeated without touching the socket, since part of
    // the earlier bytes may be out and the stream cannot be continued.
    if (writeFailure_) return store::outcome::failure(*writeFailure_);
    if (!bodyAllowed_) return store::outcome::failure(std::string(kBodyNotAllowed));
    if (bytes.empty()) return store::outcome::success();
    const auto size = static_cast<std::int64_t>(bytes.size());
    // A write that would pass the declared length is refused whole and not counted: with 10
    // declared and 8 written, a write of 3 fails and one of 2 still succeeds. Surplus bytes would
    // be read by the client as the start of the next answer.
    if (declared_ && count_ + size > *declared_)
      return store::outcome::failure(std::string(kTooLong));
    count_ += size;
    if (isHead_) {
      // For HEAD the bytes are counted but never sent. Up to 2048 of them the head waits, so that
      // it can carry the same Content-Length a GET would; beyond that it goes out without a
      // computed length, just as a GET would have switched to chunks.
      if (headOut_ || count_ <= static_cast<std::int64_t>(kHold)) return store::outcome::success();
      buildHead(false);
      const net::const_buffer head(head_.data(), head_.size());
      return send({&head, 1});
    }
    // Small writes collect here, also after the head is out, which turns many tiny writes into few
    // chunks. The limit is inclusive: 2000 bytes held plus 48 stay, one more sends them on.
    if (held_.size() + bytes.size() <= kHold) {
      held_.append(bytes);
      return store::outcome::success();
    }
    // More than the hold limit means the final length is unknown unless it was declared, so the
    // framing is decided now. The head itself travels with the next send.
    if (!headOut_) {
      buildHead(false);
      headPending_ = true;
    }
    // The chunk that would go now waits for the next write or the end, so that an answer
    // written in one go leaves with its head and its last chunk in one send.
    if (chunking_ && pending_.empty() && held_.size() + bytes.size() <= kPendingLimit) {
      // The held bytes come first, then the new ones, as the handler wrote them. pending_ is empty
      // at this point, so the swap also leaves held_ empty and ready for the following writes.
      pending_.swap(held_);
      pending_.append(bytes);
      return store::outcome::success();
    }
    // Eight is the exact maximum: the head, three pieces of the waiting chunk, then size line,
    // held bytes, new bytes and line end. Gathering them avoids copying the handler's bytes.
    std::array<net::const_buffer, 8> pieces;
    std::size_t used = 0;
    char pendingLine[24];
    addPending(pieces.data(), &used, pendingLine);
    char sizeLine[24];
    if (chunking_) pieces[used++] = chunkLine(sizeLine, held_.size() + bytes.size());
    if (!held_.empty()) pieces[used++] = net::buffer(held_);
    pieces[used++] = net::const_buffer(bytes.data(), bytes.size());
    if (chunking_) pieces[used++] = net::const_buffer("\r\n", 2);
    store::outcome sent = send({pieces.data(), used});
    // The pieces only point into held_, pending_ and head_, so these may be cleared after the send
    // and not before.
    held_.clear();
    releasePending();
    return sent;
  }

 private:
  enum class headerResult { ready, ended, tooLarge, malformed };
  enum class fillResult { more, ended, failed, full };

  fillResult fill(std::string* failure) {
    // Unparsed bytes move to the front, so that the whole rest of the buffer is free for reading.
    // Only if they fill it does it double, from 4096 up to kBufferLimit; "full" thus means that
    // the parser could not get anywhere with that much input.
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
    // The end is not empty here: the buffer was either not full or has just grown. A size of 0
    // could not be told from the end of the stream.
    const std::ptrdiff_t count = channel_.readSome(in_.data() + end_, in_.size() - end_, failure);
    if (count > 0) {
      end_ += static_cast<std::size_t>(count);
      return fillResult::more;
    }
    return count == 0 ? fillResult::ended : fillResult::failed;
  }

  headerResult readHeader() {
    for (;;) {
      // Input left over from the previous request is parsed before the socket is read; otherwise a
      // client that sent two requests together would wait for an answer while this thread waits
      // for more input.
      if (begin_ < end_) {
        errorCode failed;
        const std::size_t used =
            parser_->put(net::buffer(in_.data() + begin_, end_ - begin_), failed);
        begin_ += used;
        if (!failed && parser_->is_header_done()) return headerResult::ready;
        if (failed == http::error::header_limit) return headerResult::tooLarge;
        // need_more just says that the header block is incomplete; the bytes not consumed stay in
        // the buffer and are offered again together with the next ones.
        if (failed && failed != http::error::need_more) return headerResult::malformed;
        if (!failed && used > 0) continue;
      }
      std::string failure;
      switch (fill(&failure)) {
        case fillResult::more:
          continue;
        case fillResult::full:
          return headerResult::tooLarge;
        // The end of input is an ordinary goodbye only if nothing of a request has been seen,
        // neither by the parser nor in the buffer.
        case fillResult::ended:
          // A client that stops inside a request still hears why it got no answer.
          return parser_->got_some() || begin_ < end_ ? headerResult::malformed
                                                      : headerResult::ended;
        case fillResult::failed:
          // The connection is broken, so there is nobody left to send an error to.
          return headerResult::ended;
      }
    }
  }

  void failBody(std::string text) {
    bodyFailed_ = true;
    bodyFailure_ = std::move(text);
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
        // The sink is full although the input holds more of the body. The parser keeps its place,
        // and the rest is delivered by the next call.
        if (failed == http::error::need_buffer) break;
        if (failed && failed != http::error::need_more) {
          failBody(lowerFirst(failed.message()));
          break;
        }
        if (!failed && used > 0) continue;
      }
      if (parser_->sinkFilled() > 0) break;
      std::string failure;
      const fillResult filled = fill(&failure);
      if (filled == fillResult::more) continue;
      // The parser is not done, so the body was cut short. Reporting this keeps a handler from
      // taking a truncated body for a complete one.
      if (filled == fillResult::ended) failBody("unexpected EOF");
      if (filled == fillResult::failed) failBody(std::move(failure));
      if (filled == fillResult::full) failBody("http: chunk line or trailer too long");
    }
    return parser_->sinkFilled();
  }

  // Puts all state of the previous answer back to its start. It has to run before the handler,
  // since writeBody() and commitHead() build on it. Input buffer and cached date are left alone
  // because they belong to the connection and not to one answer.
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
    bodyFailure_.clear();
    continueSent_ = false;
  }

  // What the handler left unread is read away when that is cheap, so the connection can carry
  // the next request; otherwise the connection closes after this answer.
  void settleBody() {
    if (!bodyFailed_ && !parser_->is_done()) {
      // The client still waits for the go-ahead and may or may not send its body after seeing the
      // final answer. What comes next on the connection is therefore uncertain, and it is closed.
      const bool bodyWithheld =
          parser_->expectsContinue() && !continueSent_ && request_.versionMinor >= 1;
      const auto remaining = parser_->content_length_remaining();
      // A declared remainder above 256 KiB is given up without reading a byte. For a chunked body
      // the remainder is unknown, and the loop below finds out by reading.
      if (bodyWithheld || (remaining && *remaining > kDrainLimit)) {
        closeAfter_ = true;
        return;
      }
      std::size_t drained = 0;
      // Asks for one byte more than the limit in total, which tells a body of exactly 262144
      // bytes, after which the connection can go on, from a longer one, which closes it.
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
    // The length is known when the handler has returned without declaring one. A HEAD handler that
    // wrote nothing is the exception: it may simply have skipped the body, and "Content-Length: 0"
    // would be a false statement about the GET answer.
    if (finished && bodyAllowed_ && !declared_ && !(isHead_ && count_ == 0)) computedLength = true;
    chunking_ = false;
    // The head has to go out while the handler is still writing, with no length declared. The end
    // of the body must then be marked another way: by chunks, or by closing.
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
    // Either side may end the connection: the handler through its Connection field, or the client
    // through its version and its own Connection field, which keep_alive() evaluates.
    if (handlerCloses || !parser_->keep_alive()) closeAfter_ = true;
    bool announceKeepAlive = false;
    if (!http11 && !closeAfter_) {
      // HTTP/1.0 closes by default, so staying open has to be announced, and it is possible only
      // if the client can tell where the answer ends. A Connection field from the handler is not
      // supplemented by a second one.
      if (isHead_ || declared_ || computedLength || !bodyAllowed_) {
        announceKeepAlive = !handlerConnection;
      } else {
        closeAfter_ = true;
      }
    }

    order_.clear();
    // Sorts indexes instead of the fields, because these belong to the request and are shared with
    // it as const. Fields of one name keep their order, which matters for repeated ones such as
    // Set-Cookie.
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
      // A name with a space, a colon or a line break would corrupt the header block, so such a
      // field is left out. Transfer-Encoding is decided here alone; the handler's own value could
      // contradict the framing in use.
      if (!isToken(field.name) || sameHeaderName(field.name, "Transfer-Encoding")) continue;
      // Only the field that declared_ was read from goes out. Two lengths, or one that did not
      // parse, would leave the client unsure where the body ends.
      if (sameHeaderName(field.name, "Content-Length") && (!declared_ || index != declaredIndex_))
        continue;
      if (!bodyAllowed_ && sameHeaderName(field.name, "Content-Type")) continue;
      // Something else has decided that the connection closes, so a handler's "keep-alive" is
      // withheld and the line "Connection: close" further down takes its place.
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
    // Comes before the head is built: reading the rest of the request may set closeAfter_, and a
    // head that is still unbuilt can then announce the close.
    settleBody();
    if (!writeFailure_) {
      const bool bodyGoesOut = bodyAllowed_ && !isHead_;
      std::array<net::const_buffer, 8> pieces;
      std::size_t used = 0;
      char pendingLine[24];
      char sizeLine[24];
      if (!headOut_) {
        // The usual case for small answers: nothing was sent yet, so head and body go out
        // together, with the length taken from count_. For HEAD only the head is sent, though its
        // length covers the counted bytes.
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
        // The empty chunk ends the body, followed by the blank line of an empty trailer. Together
        // with the waiting chunk this again makes at most eight pieces.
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
    // The connection goes on only if the client can find the start of the next answer.
    return !writeFailure_ && !closeAfter_;
  }

  // "SIZE\r\n" of a chunk, written into `line` (24 bytes).
  static net::const_buffer chunkLine(char* line, std::size_t size) {
    // A 64-bit size has at most 16 hex digits, so 20 bytes leave room and the line end still fits
    // in 24. A chunk of 300 bytes gets the line "12c\r\n".
    char* end = std::to_chars(line, line + 20, size, 16).ptr;
    end[0] = '\r';
    end[1] = '\n';
    return net::const_buffer(line, static_cast<std::size_t>(end + 2 - line));
  }

  // Puts the head, if it has not gone out yet, and the waiting chunk in front of what is sent
  // next: at most four pieces.
  void addPending(net::const_buffer* pieces, std::size_t* used, char* line) {
    if (headPending_) pieces[(*used)++] = net::buffer(head_);
    // Cleared as soon as the head is placed, so that no later send repeats it. The caller has to
    // send the pieces before head_ or pending_ change.
    headPending_ = false;
    if (pending_.empty()) return;
    pieces[(*used)++] = chunkLine(line, pending_.size());
    pieces[(*used)++] = net::buffer(pending_);
    pieces[(*used)++] = net::const_buffer("\r\n", 2);
  }

  // Idle connections keep no large buffer.
  void releasePending() {
    // clear() keeps the capacity, and a waiting chunk may have grown to 64 KiB. Swapping with a
    // new string gives that memory back, while a small buffer is kept for the next answer.
    if (pending_.capacity() > kHold) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  store::outcome send(std::span<const net::const_buffer> pieces) {
    store::outcome sent = channel_.writeAll(pieces);
    if (!sent.ok()) {
      // Remembered for the rest of the answer: writeBody() repeats it, and finishAnswer() neither
      // sends more nor lets the connection continue.
      writeFailure_ = sent.text();
      closeAfter_ = true;
    }
    return sent;
  }

  void reject(std::string_view statusText) {
    // Answers a request that could not be understood, before startAnswer() has run, and so goes
    // straight to the channel. No length is given, as the close ends the body. The gentle close
    // matters here because the rest of the faulty request may still be arriving.
    std::string answer = "HTTP/1.1 ";
    answer.append(statusText)
        .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n")
        .append(statusText);
    const net::const_buffer piece(answer.data(), answer.size());
    if (channel_.writeAll({&piece, 1}).ok()) channel_.closeGently();
  }

  std::string_view date() {
    const std::time_t now = std::time(nullptr);
    // The text is formatted at most once per second and reused by later answers on the connection.
    // The start value -1 forces the first formatting. The view points into dateText_ and is valid
    // until the next call.
    if (now != dateSecond_) {
      static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      // Days and months come from fixed tables rather than strftime(), whose names follow the
      // locale while HTTP demands the English ones.
      std::tm utc{};
      gmtime_r(&now, &utc);
      const int length =
          std::snprintf(dateText_, sizeof dateText_, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                        utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
      dateLength_ =
          length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(length), sizeof dateText_ - 1)
                     : 0;
      dateSecond_ = now;
    }
    return {dateText_, dateLength_};
  }

  byteChannel& channel_;
  const requestServer& serve_;
  requestContext request_;
  std::optional<requestParser> parser_;
  std::vector<char> in_;  // unparsed input is in_[begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  bool bodyFailed_ = false;
  std::string bodyFailure_;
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
  std::string pending_;  // one whole chunk, not sent yet (see writeBody)
  bool headPending_ = false;  // head_ is built but has not gone out
  std::string head_;
  std::optional<std::string> writeFailure_;
  std::vector<std::size_t> order_;
  std::time_t dateSecond_ = -1;
  char dateText_[64] = {};
  std::size_t dateLength_ = 0;
};

// --- The listener. ---

// Splits "host:port" as the listen address is written; returns why it cannot, or empty.
std::string splitHostPort(std::string_view hostPort, std::string* host, std::string* port) {
  // The last colon separates the port. Without brackets the host may not hold another one, so
  // "::1" is refused and has to be written "[::1]:80".
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::size_t noOpen = 0;
  std::size_t noClose = 0;
  if (hostPort.starts_with('[')) {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == hostPort.size()) return "missing port in address";
    // The closing bracket has to stand right before the last colon. "[::1]:80:90" has a colon
    // behind the bracket that is not the last, hence too many; "[::1]80" has none there, so the
    // port is missing.
    if (close + 1 != colon)
      return hostPort[close + 1] == ':' ? "too many colons in address" : "missing port in address";
    host->assign(hostPort.substr(1, close - 1));
    // The searches for stray brackets start behind the pair already accepted: for "[::1]:80" at 1
    // for "[" and at 5 for "]".
    noOpen = 1;
    noClose = close + 1;
  } else {
    host->assign(hostPort.substr(0, colon));
    if (host->find(':') != std::string::npos) return "too many colons in address";
  }
  if (hostPort.find('[', noOpen) != std::string_view::npos) return "unexpected '[' in address";
  if (hostPort.find(']', noClose) != std::string_view::npos) return "unexpected ']' in address";
  port->assign(hostPort.substr(colon + 1));
  return {};
}

struct addrinfoRelease {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// The address a host name stands for: its first IPv4 address, else its first address.
store::outcome lookUp(const std::string& host, net::ip::address* found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Takes over the list at once, so that each return below frees it. The deleter is not called for
  // a null list.
  const std::unique_ptr<addrinfo, addrinfoRelease> list(raw);
  if (status != 0 || !list) {
    std::string reason;
    // A missing name, a name without addresses and an empty success all mean the same to the
    // operator and share one text.
    if (status == EAI_NONAME || status == EAI_NODATA || status == 0) {
      reason = "no such host";
    } else if (status == EAI_SYSTEM) {
      reason = systemReason(errno);
    } else {
      reason = lowerFirst(gai_strerror(status));
    }
    return store::outcome::failure("listen tcp: lookup " + host + ": " + reason);
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      // An IPv4 address ends the search; an IPv6 one is only remembered, and only the first, in
      // case no IPv4 address follows.
      chosen = entry;
      break;
    }
    if (!chosen && entry->ai_family == AF_INET6) chosen = entry;
  }
  if (!chosen) return store::outcome::failure("listen tcp: lookup " + host + ": no such host");
  if (chosen->ai_family == AF_INET) {
    sockaddr_in v4{};
    // Copied instead of cast, which avoids reading the structure through a pointer of another
    // type. The address arrives in network byte order, while Asio's IPv4 constructor expects host
    // order.
    std::memcpy(&v4, chosen->ai_addr, sizeof v4);
    *found = net::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  } else {
    sockaddr_in6 v6{};
    std::memcpy(&v6, chosen->ai_addr, sizeof v6);
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    *found = net::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return store::outcome::success();
}

store::outcome resolvePort(const std::string& hostPort, const std::string& port,
                           unsigned short* number) {
  // Port 0 lets the system choose a free port.
  if (port.empty()) {
    *number = 0;
    return store::outcome::success();
  }
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Covers both kinds of overflow: "70000" parses but exceeds 65535, and a row of digits too
    // long for the type makes from_chars() fail.
    if (failure != std::errc() || end != port.data() + port.size() || value > 65535)
      return store::outcome::failure("listen tcp " + hostPort + ": address " + port +
                                     ": invalid port");
    *number = static_cast<unsigned short>(value);
    return store::outcome::success();
  }
  servent entry{};
  servent* result = nullptr;
  char buffer[1024];
  // A service name such as "http" is looked up in the system's list. The reentrant call may
  // succeed without finding an entry, so the result has to be checked as well as the return value.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &result) != 0 || !result)
    return store::outcome::failure("listen tcp: lookup tcp/" + port + ": unknown port");
  *number = ntohs(static_cast<std::uint16_t>(result->s_port));
  return store::outcome::success();
}

// Opens, binds and listens; *shown is the bound address as failure texts name it.
store::outcome openListener(const std::string& address, tcp::acceptor& acceptor) {
  // An empty address means every interface on the port of the service "http", which is 80.
  const std::string hostPort = address.empty() ? ":http" : address;
  std::string host;
  std::string port;
  if (std::string why = splitHostPort(hostPort, &host, &port); !why.empty())
    return store::outcome::failure("listen tcp " + hostPort + ": address " + hostPort + ": " + why);
  unsigned short portNumber = 0;
  if (store::outcome resolved = resolvePort(hostPort, port, &portNumber); !resolved.ok())
    return resolved;
  net::ip::address bound;
  bool everyInterface = host.empty();
  if (!everyInterface) {
    errorCode notLiteral;
    // A literal address needs no lookup; only when parsing fails is the host taken for a name.
    bound = net::ip::make_address(host, notLiteral);
    if (notLiteral) {
      if (store::outcome found = lookUp(host, &bound); !found.ok()) return found;
    }
    everyInterface = bound.is_unspecified();
  }
  const std::string shown = everyInterface && host.empty()
                                ? ":" + std::to_string(portNumber)
                                : endpointText(tcp::endpoint(bound, portNumber));
  // Names the step that failed, as in "listen tcp :8080: bind: address already in use", so the
  // operator can tell a taken port from a lack of rights or descriptors.
  const auto fail = [&](std::string_view operation, const errorCode& failed) {
    return store::outcome::failure("listen tcp " + shown + ": " + std::string(operation) + ": " +
                                   reasonText(failed));
  };
  errorCode failed;
  tcp::endpoint endpoint;
  if (everyInterface) {
    // One IPv6 socket that also takes IPv4 connections; IPv4 alone where IPv6 is missing.
    acceptor.open(tcp::v6(), failed);
    if (!failed) {
      errorCode ignored;
      acceptor.set_option(net::ip::v6_only(false), ignored);
      endpoint = tcp::endpoint(net::ip::address_v6::any(), portNumber);
    } else {
      // The failed IPv6 attempt is forgotten; from here on only the outcome of the IPv4 socket
      // counts.
      failed.clear();
      acceptor.open(tcp::v4(), failed);
      endpoint = tcp::endpoint(net::ip::address_v4::any(), portNumber);
    }
  } else {
    endpoint = tcp::endpoint(bound, portNumber);
    acceptor.open(endpoint.protocol(), failed);
  }
  if (failed) return fail("socket", failed);
  // Has to precede bind(). It lets a restarted server take its port again while connections of the
  // previous process are still in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), failed);
  if (failed) return fail("setsockopt", failed);
  acceptor.bind(endpoint, failed);
  if (failed) return fail("bind", failed);
  acceptor.listen(kBacklog, failed);
  if (failed) return fail("listen", failed);
  return store::outcome::success();
}

// What every connection thread shares with the listener. Held by shared_ptr, so it lives as
// long as the last connection that uses it.
struct listenerShared {
  // The handler is copied in, so connection threads do not depend on the caller's object. The copy
  // is const and used by many threads at once, so calling it must be fine concurrently.
  explicit listenerShared(requestServer serve) : serveRequest(std::move(serve)) {}
  net::io_context context;
  const requestServer serveRequest;
};

struct connectionStart {
  std::shared_ptr<listenerShared> shared;  // declared first: outlives the socket
  tcp::socket socket;
  tcp::endpoint peer;
};

void* runConnection(void* argument) {
  // Takes ownership of what the listener allocated. The channel and the connection live inside the
  // try block and are destroyed before start, so the socket is closed while the io_context it
  // belongs to still exists.
  const std::unique_ptr<connectionStart> start(static_cast<connectionStart*>(argument));
  try {
    socketChannel channel(std::move(start->socket), start->peer);
    connection served(channel, start->shared->serveRequest);
    served.run();
  } catch (...) {
    // Nothing may leave a connection thread; the connection is closed by now.
  }
  return nullptr;
}

class threadAttributes {
 public:
  // Detached threads free their resources when they end; nobody joins them. The attributes are set
  // up once and reused for each connection, which is why the object must outlive the accept loop
  // and cannot be copied.
  threadAttributes() {
    pthread_attr_init(&attributes_);
    pthread_attr_setstacksize(&attributes_, kStackSize);
    pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
  }
  ~threadAttributes() { pthread_attr_destroy(&attributes_); }
  threadAttributes(const threadAttributes&) = delete;
  threadAttributes& operator=(const threadAttributes&) = delete;
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

// accept(2) fails for good only when the listener itself is broken; everything else (a full
// descriptor table, memory, an aborted handshake) passes.
bool acceptFailsForGood(const errorCode& failed) {
  // Errors of other categories do not carry errno values, so comparing their numbers with the
  // constants below would be meaningless.
  if (failed.category() != boost::system::system_category()) return false;
  const int number = failed.value();
  return number == EBADF || number == EINVAL || number == ENOTSOCK || number == EFAULT ||
         number == EOPNOTSUPP;
}

}  // namespace

// Blocks for as long as the listener works and returns only with the text of a failure. Signal
// handling and allocator settings apply to the whole process and are made before the first
// connection thread starts. Threads already running when it returns keep serving, as they hold
// their own share of the common state.
std::string listenAndServe(const std::string& address, const requestServer& serveRequest) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that left must not end the process
  // Header blocks up to 1 MiB come through per-connection buffers. With the threshold fixed,
  // such blocks are mapped on their own and go back to the system when freed; glibc would
  // otherwise raise the threshold after the first and keep the memory in its arenas.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  const auto shared = std::make_shared<listenerShared>(serveRequest);
  // Declared after shared, so it is destroyed first and never outlives its io_context.
  tcp::acceptor acceptor(shared->context);
  if (store::outcome opened = openListener(address, acceptor); !opened.ok()) return opened.text();
  const threadAttributes attributes;
  std::chrono::milliseconds pause(0);
  for (;;) {
    // Allocated before accept(), with the socket in its final place, so the thread needs a single
    // pointer to receive everything.
    auto start = std::make_unique<connectionStart>(
        connectionStart{shared, tcp::socket(shared->context), tcp::endpoint()});
    errorCode failed;
    acceptor.accept(start->socket, start->peer, failed);
    if (!failed) {
      pthread_t thread;
      // The new thread may have finished and deleted the object before this call returns, so after
      // success start is only released, not read. On failure it still owns the connection.
      if (pthread_create(&thread, attributes.get(), runConnection, start.get()) == 0) {
        (void)start.release();  // the thread owns it now
        pause = std::chrono::milliseconds(0);
        continue;
      }
      // No thread to be had: this connection closes, and the listener pauses as below.
    } else if (acceptFailsForGood(failed)) {
      errorCode ignored;
      return "accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
             ": accept: " + reasonText(failed);
    }
    // Closes the connection, if one was accepted, before the pause, so its client is not left
    // waiting and its descriptor is free again.
    start.reset();
    // The pause doubles with each failure in a row: 5, 10, 20 and so on to 640 ms, then 1000 ms.
    // This keeps a full descriptor table from turning the loop into a busy one; the first success
    // sets it back to 0.
    pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause * 2, std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(pause);
  }
}

std::string serveBytes(std::string_view input, const requestServer& serveRequest,
                       std::size_t pieceSize, std::size_t* sends) {
  // Runs the whole connection loop on the calling thread, until the input is used up or an answer
  // ends the connection. Since requests in the input follow each other directly, several answers
  // may stand in the result one after the other.
  memoryChannel channel(input, pieceSize);
  {
    connection served(channel, serveRequest);
    served.run();
  }
  // The number of sends shows whether the head and body of an answer left together, which the
  // collected bytes alone cannot tell.
  if (sends != nullptr) *sends = channel.sends;
  return std::move(channel.output);
}

}  // namespace tally::shell
