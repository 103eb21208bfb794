#pragma once
// Abrupt failures of a handler, carrying the stack trace of their thrower (stackTrace.h), and
// the failure report that the recovery stage writes to standard error.

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/stackTrace.h"

namespace tally::shell {

class requestContext;

// The one exception type for a failure that leaves nothing sensible to answer. Only the
// recovery stage catches it. The stack is taken in the constructor, so it starts at the thrower.
class abruptFailure : public std::runtime_error {
 public:
  explicit abruptFailure(const std::string& text);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

[[noreturn]] void failAbruptly(const std::string& text);

// The request as the failure report shows it: request line, Host, Transfer-Encoding, the other
// header fields sorted by canonical name, an empty line; no body.
std::string requestDump(const requestContext& request);
// Replaces the value of every Authorization, Proxy-Authorization and Cookie line with "*".
std::string maskCredentials(std::string_view dump);

// "broken pipe" or "connection reset by peer" in the lower-cased text of a system error: the
// client went away.
bool isBrokenConnection(std::string_view failureText);

// Writes the failure report for `request` to standard error, whole, under one process-wide lock.
void writeFailureReport(const requestContext& request, std::string_view failureText,
                        std::string_view stack, bool brokenConnection);

// "Content-Type" capitalisation: first letter and each letter after "-" upper case, the rest
// lower.
// A name with a byte that cannot appear in a header name is returned as it is.
std::string canonicalHeaderName(std::string_view name);

// Local time as "2006/01/02" + `between` + "15:04:05".
std::string localTimeText(std::time_t when, std::string_view between);

}  // namespace tally::shell
