/*
 * Decides from the conditional headers whether a request can be answered without sending the file,
 * and otherwise which Range applies. checkPreconditions first tests the headers that can lead to
 * 412, then those that can lead to 304, and last If-Range. Entity tags are parsed only to step
 * over them while looking for "*", since the file has no tag to compare. Once it returns true the
 * response is committed, so the caller must not answer again.
 */
#include "web/preconditions.h"

#include "base/ascii.h"
#include "shell/httpDate.h"
#include "shell/request.h"

namespace tally::web {
namespace {

// The zero time of a calendar that starts at the year 1, in Unix seconds.
constexpr std::int64_t kYearOneSeconds = -62135596800;

bool isGetOrHead(const shell::requestContext& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// An empty header is treated like a missing one.
const std::string* nonEmptyHeader(const shell::requestContext& request, std::string_view name) {
  const std::string* value = request.header(name);
  return value && !value->empty() ? value : nullptr;
}

// The syntactically valid entity tag at the start of `s` (after blanks), and what follows it.
bool scanEntityTag(std::string_view s, std::string_view* rest) {
  s = base::trim(s);
  // Skips the mark of a weak tag. At least two characters must follow, the quotes themselves, so
  // `""` is a valid tag.
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *rest = s.substr(i + 1);
      return true;
    }
    // The closing quote was handled above; a blank, control character or DEL makes the tag
    // invalid.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return false;
}

// True when the list holds "*" before anything that is not an entity tag.
bool listHoldsStar(std::string_view list) {
  // Each pass removes a comma or a whole tag, so the loop ends. `"a", *` gives true, but `a, *`
  // gives false because an unquoted a is no tag.
  while (true) {
    list = base::trim(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    std::string_view rest;
    if (!scanEntityTag(list, &rest)) return false;
    list = rest;
  }
}

}  // namespace

bool isZeroTime(const fileTime& time) {
  return time.nanoseconds == 0 && (time.seconds == 0 || time.seconds == kYearOneSeconds);
}

void answerStatusOnly(shell::requestContext& request, int status) {
  request.setStatus(status);
  request.commit();
}

void answerNotModified(shell::requestContext& request) {
  // The fields must go before commit, which sends off what is set.
  request.removeHeader("Content-Type");
  request.removeHeader("Content-Length");
  request.removeHeader("Content-Encoding");
  request.setStatus(304);
  request.commit();
}

condition checkIfModifiedSince(const shell::requestContext& request, const fileTime& modified) {
  if (!isGetOrHead(request)) return condition::none;
  const std::string* value = nonEmptyHeader(request, "If-Modified-Since");
  if (!value || isZeroTime(modified)) return condition::none;
  const auto since = shell::parseHttpDate(*value);
  if (!since) return condition::none;
  // HTTP dates have whole seconds, so nanoseconds are left out: a file changed at 100.7 s is
  // unmodified for a date of 100. Here `fails` means not modified and leads to 304.
  return modified.seconds <= *since ? condition::fails : condition::holds;
}

bool checkPreconditions(shell::requestContext& request, const fileTime& modified,
                        std::string* range) {
  condition match = condition::none;
  if (const std::string* ifMatch = nonEmptyHeader(request, "If-Match")) {
    // Only "*" can hold; a list of tags fails. When If-Match is present, If-Unmodified-Since is
    // not consulted.
    match = listHoldsStar(*ifMatch) ? condition::holds : condition::fails;
  } else if (const std::string* since = nonEmptyHeader(request, "If-Unmodified-Since");
             since && !isZeroTime(modified)) {
    // An unreadable date leaves `match` at none, so the header is ignored.
    if (const auto date = shell::parseHttpDate(*since))
      match = modified.seconds <= *date ? condition::holds : condition::fails;
  }
  if (match == condition::fails) {
    answerStatusOnly(request, 412);
    return true;
  }
  // Any non-empty If-None-Match, even one without "*", keeps If-Modified-Since from being looked
  // at.
  if (const std::string* noneMatch = nonEmptyHeader(request, "If-None-Match")) {
    if (listHoldsStar(*noneMatch)) {
      if (isGetOrHead(request)) {
        answerNotModified(request);
      } else {
        answerStatusOnly(request, 412);
      }
      return true;
    }
  } else if (checkIfModifiedSince(request, modified) == condition::fails) {
    answerNotModified(request);
    return true;
  }

  range->clear();
  const std::string* rangeHeader = nonEmptyHeader(request, "Range");
  if (!rangeHeader) return false;
  if (const std::string* ifRange = nonEmptyHeader(request, "If-Range");
      ifRange && isGetOrHead(request)) {
    std::string_view rest;
    // A tag in If-Range cannot match, so `range` stays empty and the whole file is sent.
    if (scanEntityTag(*ifRange, &rest)) return false;
    const auto date = shell::parseHttpDate(*ifRange);
    if (modified.seconds == kYearOneSeconds && modified.nanoseconds == 0) return false;
    // The date must be equal, not just later, because a part is only useful to a client holding
    // this very state of the file.
    if (!date || *date != modified.seconds) return false;
  }
  *range = *rangeHeader;
  return false;
}
}  // namespace tally::web
