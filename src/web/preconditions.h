#pragma once
// The conditional request headers of the static files, checked against a file's modification
// time. No entity tag is ever produced, so none ever matches.

#include <cstdint>
#include <string>

namespace tally::shell {
class requestContext;
}

namespace tally::web {

struct fileTime {
  std::int64_t seconds = 0;
  long nanoseconds = 0;
};

// The epoch or the year-one zero: a file whose time is unknown.
bool isZeroTime(const fileTime& time);

enum class condition { none, holds, fails };

// If-Modified-Since of a GET or HEAD against `modified`; none when the header is absent, empty,
// not a date, or the time is unknown.
condition checkIfModifiedSince(const shell::requestContext& request, const fileTime& modified);

// Commits `status` with what is set so far and no body.
void answerStatusOnly(shell::requestContext& request, int status);

// 304 without the body's fields.
void answerNotModified(shell::requestContext& request);

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in their order of
// precedence, then If-Range. Returns true when the request has been answered (304 or 412);
// otherwise *range is the Range header to honour, or empty.
bool checkPreconditions(shell::requestContext& request, const fileTime& modified,
                        std::string* range);

}  // namespace tally::web
