/*
 * Takes a request target apart and checks the Host field. splitTarget() tells the target's forms
 * apart, cuts off the scheme, then the query, then the authority, and decodes what is left as the
 * path; it needs the method and the headers filled in first. hasAcceptableHost() counts the Host
 * fields and passes a single one to isValidHost(), which separates name and port and applies the
 * character rules of the helpers above it. The two checks are independent: splitTarget() does not
 * validate the host it stores.
 */
#include "shell/requestTarget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "shell/httpText.h"

namespace tally::shell {
namespace {

// The scheme of an absolute target ("http" of "http://h/p"), or empty.
std::string_view schemeOf(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (base::isAlpha(c)) continue;
    if (base::isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme has to begin with a letter. Any other character in front of the first colon ends
      // the search, so "/a:b" has no scheme while "h:80" yields "h".
      if (i == 0) return {};
      continue;
    }
    if (c == ':') return target.substr(0, i);
    return {};
  }
  return {};
}

// Unreserved characters and sub-delims of RFC 3986, which a reg-name may hold as they are.
bool isHostNameChar(char c) {
  return base::isAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// IPv6address or IPvFuture, between the brackets of an IP-literal.
bool isIpLiteral(std::string_view literal) {
  if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
    const std::size_t dot = literal.find('.');
    // The version and the part behind the dot must both be non-empty: "v1.x" has its dot at 2 and
    // passes, "v.x" has it at 1 and fails.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size()) return false;
    const std::string_view version = literal.substr(1, dot - 1);
    const std::string_view rest = literal.substr(dot + 1);
    return std::all_of(version.begin(), version.end(), base::isHexDigit) &&
           std::all_of(rest.begin(), rest.end(),
                       [](char c) { return isHostNameChar(c) || c == ':'; });
  }
  in6_addr ignored{};
  return inet_pton(AF_INET6, std::string(literal).c_str(), &ignored) == 1;
}

bool isRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      // Both hex digits must lie inside the name. In "a%4" the "%" is at 1, and 1 + 2 reaches the
      // size 3, so the name is refused.
      if (i + 2 >= name.size() || !base::isHexDigit(name[i + 1]) || !base::isHexDigit(name[i + 2]))
        return false;
      i += 2;
    } else if (!isHostNameChar(name[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool splitTarget(requestContext& request) {
  std::string_view rest = request.target;
  request.rawQuery.clear();
  request.path.clear();
  std::string authority;
  if (rest == "*") {
    request.path = "*";
  } else if (request.method == "CONNECT" && !rest.starts_with('/')) {
    authority = rest;
  } else {
    const std::string_view scheme = schemeOf(rest);
    if (!scheme.empty()) rest.remove_prefix(scheme.size() + 1);
    // The query goes first, so that a "/" or "@" behind the "?" cannot be mistaken for the end of
    // the authority or of its user information.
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
      // User information ends at the last "@": "u@v@h" leaves "h".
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

bool isValidHost(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return false;
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // Without brackets the first colon ends the name. A bare "::1" therefore has an empty name and
    // the port ":1", which fails the digit test below; "h:" has an empty port and passes.
    const std::size_t colon = value.find(':');
    if (!isRegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), base::isDigit);
}

bool hasAcceptableHost(const requestContext& request) {
  const std::string* host = nullptr;
  for (const headerField& field : request.headers) {
    if (!sameHeaderName(field.name, "Host")) continue;
    if (host) return false;
    host = &field.value;
  }
  if (!host) return request.versionMajor == 1 && request.versionMinor == 0;
  return isValidHost(*host);
}

}  // namespace tally::shell
