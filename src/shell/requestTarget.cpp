#include "shell/requestTarget.h"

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
      if (i == 0) return {};
      continue;
    }
    if (c == ':') return target.substr(0, i);
    return {};
  }
  return {};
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

}  // namespace tally::shell
