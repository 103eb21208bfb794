/*
 * Checks, compares and writes the small pieces of text that HTTP messages are made of. The
 * functions keep no state: those that build output append to the caller's string, so a header line
 * can be put together by calling them one after another, while percentDecode replaces what its
 * output held. Parsers report bad input through an empty optional or false. Header names are
 * ordered and written through the same canonicalAt, so sorting agrees with the spelling that goes
 * out.
 */
#include "shell/httpText.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "shell/request.h"

namespace tally::shell {
namespace {

// Header names go out in canonical capitalisation: upper case at the start and after '-'.
char canonicalAt(std::string_view name, std::size_t i) {
  // Looks at the original name[i - 1], which is enough because changing case does not affect '-'.
  // "content-TYPE" comes out as "Content-Type".
  return i == 0 || name[i - 1] == '-' ? base::toUpper(name[i]) : base::toLower(name[i]);
}

}  // namespace

bool isTokenChar(char c) {
  if (base::isAlnum(c)) return true;
  // The view leaves out the literal's closing zero byte, so '\0' is not taken for a token
  // character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr takes the rest of the list. Elements are
    // compared whole, so "close" is not found in "closed, x".
    if (sameHeaderName(base::trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Names that differ just in letter case are neither less nor greater, so a sort or ordered map
// treats them as equal. When one name begins the other, the shorter goes first.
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

void appendValue(std::string& out, std::string_view value) {
  // Each CR or LF becomes its own blank, so a CRLF inside the value leaves two.
  for (const char c : base::trim(value)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void appendNumber(std::string& out, std::int64_t number) {
  // The longest int64, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and its error needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

std::optional<std::int64_t> parseLength(std::string_view text) {
  text = base::trim(text);
  std::int64_t value = 0;
  // from_chars takes no leading '+', and it reports overflow as a failure instead of wrapping. It
  // stops at the first foreign character, so `end` must be compared with the end of the text to
  // refuse "12abc". "-0" parses to 0, which is why the sign is tested separately from the value.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size() || value < 0 ||
      text[0] == '-')
    return std::nullopt;
  return value;
}

// clang-format off
std::string_view reasonPhrase(int status) {
  // The phrases are string literals, so the returned view stays valid for the whole run.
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

bool percentDecode(std::string_view text, std::string* out) {
  if (text.find('%') == std::string_view::npos) {
    out->assign(text);
    return true;
  }
  // `text` must not point into *out, which is emptied before the text is read. On failure *out
  // keeps the part decoded so far.
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and fails, "%41" has size 3 and gives
    // 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return false;
    const int high = base::hexValue(text[i + 1]);
    const int low = base::hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    // Skips the digits, so output is not decoded again: "%2541" becomes "%41". A '+' stays a plus.
    i += 2;
  }
  return true;
}

std::string percentEncodeSegment(std::string_view segment) {
  // '/' and '%' are not kept: a slash would split the segment, and a bare percent would read as an
  // escape when decoded.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    if (base::isAlnum(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Unsigned, as a negative char would index before kHex. Byte 0xC3 becomes "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace tally::shell
