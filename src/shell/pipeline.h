#pragma once
// The two stages in front of every handler: the access log (one line on standard output per
// request, when it is done) and the failure recovery (a failure report on standard error and a
// 500 for any failure that escapes the rest of the chain). Both run on the request's thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace tally::shell {

class requestContext;

inline constexpr std::string_view kAccessLogTag = "[TALLY]";

void accessLog(requestContext& request);
void recovery(requestContext& request);

// Colour in the access log: true when standard output is a terminal and TERM is not "dumb".
bool outputWantsColour();
// A start-up setting (the router's constructor decides it once); off until then.
void setAccessLogColour(bool on);
bool accessLogColour();

// The parts of one access-log line, formatted by formatAccessLine.
struct accessLineFields {
  std::string_view time;  // "2006/01/02 - 15:04:05"
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client;
  std::string_view method;
  std::string_view pathField;  // the decoded path, with "?" and the raw query when there is one
  const std::vector<std::string>* failures = nullptr;
  bool colour = false;
};
// Appends the line, its line end and the "Error #NN: text" lines of the failures.
void formatAccessLine(const accessLineFields& fields, std::string* out);

// A start-up setting: the access log as one JSON object per request; off until then.
void setJsonAccessLog(bool on);
// Appends one JSON line of the same request: `fields.time` is RFC 3339 text with the offset,
// and the latency is given in whole microseconds. No colour.
void formatJsonAccessLine(const accessLineFields& fields, std::string* out);
// "2006-01-02T15:04:05.000000+01:00" of the local time.
std::string rfc3339Time(std::chrono::system_clock::time_point when);

// The latency the access log shows: beyond a minute, whole seconds only.
std::chrono::nanoseconds loggedLatency(std::chrono::nanoseconds latency);

// "0s", "812ns", "512.3µs", "1.234567ms", "1m15s", "1h0m0s".
std::string compactDuration(std::chrono::nanoseconds duration);
// The path field is quoted by the rule the store's error texts use.
using base::appendQuoted;

}  // namespace tally::shell
