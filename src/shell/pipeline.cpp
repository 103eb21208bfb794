/*
 * Times, counts and logs each request around the rest of its handler chain, and turns exceptions
 * from that chain into a failure report and an ended answer. Both stages go on by calling
 * request.next() and finish their work once it returns or throws. accessLog catches nothing
 * itself, so recovery has to come after it in the chain: an exception passing through accessLog
 * would skip countRequestEnd and the log line. The line is built from the status and failures the
 * chain left on the request. Colour and JSON output are process-wide flags that the request
 * threads read.
 */
#include "shell/pipeline.h"

#include <cxxabi.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>

#include "base/fileDescriptor.h"
#include "shell/clientAddress.h"
#include "shell/failure.h"
#include "shell/json.h"
#include "shell/metrics.h"
#include "shell/request.h"
#include "shell/runMode.h"

namespace tally::shell {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Start-up settings: decided once, before the listener opens.
std::atomic<bool> colour{false};
// Relaxed loads and stores are enough for these flags, because no other data is published through
// them.
std::atomic<bool> json{false};

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // The rest ends up here: 5xx, but also 1xx and codes outside the usual ranges.
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  struct entry {
    std::string_view method, colour;
  };
  static constexpr entry kColours[] = {{"GET", "\x1b[97;44m"},    {"POST", "\x1b[97;46m"},
                                       {"PUT", "\x1b[90;43m"},    {"DELETE", "\x1b[97;41m"},
                                       {"PATCH", "\x1b[97;42m"},  {"HEAD", "\x1b[97;45m"},
                                       {"OPTIONS", "\x1b[90;47m"}};
  for (const entry& e : kColours)
    if (e.method == method) return e.colour;
  // An unlisted method gets the reset sequence, so it is printed in the terminal's plain style.
  // The comparison is case-sensitive.
  return kReset;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so that padding goes by
// characters. "512.3µs" has 8 bytes but counts as 7, and padLeft to 13 puts 6 spaces before it.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

// Text wider than the column is kept whole and pushes the rest of the line to the right.
void padLeft(std::string_view text, std::size_t width, std::string* out) {
  const std::size_t length = codePoints(text);
  if (length < width) out->append(width - length, ' ');
  out->append(text);
}

void padRight(std::string_view text, std::size_t width, std::string* out) {
  const std::size_t length = codePoints(text);
  out->append(text);
  if (length < width) out->append(width - length, ' ');
}

// Keeps only the last two digits, so callers pass 0 to 99.
void appendTwoDigits(int value, std::string* out) {
  out->push_back(static_cast<char>('0' + value / 10 % 10));
  out->push_back(static_cast<char>('0' + value % 10));
}

// Fraction digits of `value` over `digits` places, trailing zeros removed; nothing for zero.
void appendFraction(std::uint64_t value, int digits, std::string* out) {
  if (value == 0) return;
  // Nine places are the most a caller asks for, the nanoseconds of a second; a larger `digits`
  // would overrun the array.
  char text[9];
  // Filling from the right keeps the leading zeros: 50 over 3 places becomes "050" and, once
  // trimmed, ".05".
  for (int i = digits - 1; i >= 0; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
  int used = digits;
  while (used > 0 && text[used - 1] == '0') --used;
  out->push_back('.');
  out->append(text, static_cast<std::size_t>(used));
}

// The access log's clock text, formatted again only when the second changes on this thread.
std::string_view endTimeText() {
  // The returned view points into this thread's text, so it holds until the same thread calls
  // again in another second. The time is noted only after formatting succeeded, so a throw cannot
  // leave a stale text marked as current.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    cachedText = localTimeText(now, " - ");
    cachedSecond = now;
  }
  return cachedText;
}

// `broken`: the client went away under a system call; only a system error can say so, never the
// mere wording of a handler's failure.
void recover(requestContext& request, const char* text, std::string_view stack, bool broken) {
  try {
    writeFailureReport(request, text, stack, broken);
  } catch (const std::exception&) {
    // The report is lost (out of memory); the answer below still goes out.
  }
  // With the client gone there is nobody to answer, so the failure is only recorded, for the
  // access log to show, and the chain is ended.
  if (broken) {
    request.recordFailure(text);
    request.endChain();
  } else {
    // If the head is already committed, the status stays as sent and this only ends the chain.
    request.answerStatus(500);
  }
}

}  // namespace

bool outputWantsColour() {
  termios attributes{};
  if (!::isatty(STDOUT_FILENO) || ::tcgetattr(STDOUT_FILENO, &attributes) != 0) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still allows colour.
  return !(term && std::string_view(term) == "dumb");
}

void setAccessLogColour(bool on) { colour.store(on, std::memory_order_relaxed); }

bool accessLogColour() { return colour.load(std::memory_order_relaxed); }

// Exactly one minute is still shown in full; above it the fraction is cut, not rounded, so 75.9 s
// becomes 75 s.
std::chrono::nanoseconds loggedLatency(std::chrono::nanoseconds latency) {
  if (latency <= std::chrono::minutes(1)) return latency;
  return std::chrono::duration_cast<std::chrono::seconds>(latency);
}

std::string compactDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // Negated as unsigned, because the smallest 64-bit value has no positive counterpart and
  // negating it as signed would overflow.
  std::uint64_t u =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = count < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) {
    out += std::to_string(u / 1000);
    appendFraction(u % 1000, 3, &out);
    return out + "µs";
  }
  if (u < 1000000000) {
    out += std::to_string(u / 1000000);
    appendFraction(u % 1000000, 6, &out);
    return out + "ms";
  }
  // These are totals, not remainders, so the minutes are still written when they are zero within
  // an hour. 3725.5 s gives 3725 seconds, 62 minutes and 1 hour, hence "1h2m5.5s".
  const std::uint64_t seconds = u / 1000000000, minutes = seconds / 60, hours = minutes / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += std::to_string(seconds % 60);
  appendFraction(u % 1000000000, 9, &out);
  return out + "s";
}

void formatAccessLine(const accessLineFields& fields, std::string* out) {
  // Empty without colour, so the same appends below produce the plain line.
  const std::string_view reset = fields.colour ? kReset : "";
  out->append(kAccessLogTag).append(" ").append(fields.time).append(" |");
  if (fields.colour) out->append(statusColour(fields.status));
  out->push_back(' ');
  const int status = fields.status;
  // Right-aligns the status in three columns by hand: 200 gives "200" and 7 gives two spaces and
  // "7". Values outside 0 to 999 are written whole and widen the column.
  if (status >= 0 && status < 1000) {
    out->push_back(status >= 100 ? static_cast<char>('0' + status / 100) : ' ');
    out->push_back(status >= 10 ? static_cast<char>('0' + status / 10 % 10) : ' ');
    out->push_back(static_cast<char>('0' + status % 10));
  } else {
    out->append(std::to_string(status));
  }
  out->append(" ").append(reset).append("| ");
  padLeft(compactDuration(fields.latency), 13, out);
  out->append(" | ");
  padLeft(fields.client, 15, out);
  out->append(" |");
  if (fields.colour) out->append(methodColour(fields.method));
  out->push_back(' ');
  padRight(fields.method, 7, out);
  out->append(" ").append(reset).append(" ");
  appendQuoted(fields.pathField, out);
  out->push_back('\n');
  if (!fields.failures) return;
  int number = 0;
  for (const std::string& failure : *fields.failures) {
    out->append("Error #");
    // Numbers start at 01 and take two digits up to 99; from 100 on they are written in full.
    if (++number < 100) {
      appendTwoDigits(number, out);
    } else {
      out->append(std::to_string(number));
    }
    out->append(": ").append(failure).append("\n");
  }
}

void setJsonAccessLog(bool on) { json.store(on, std::memory_order_relaxed); }

std::string rfc3339Time(std::chrono::system_clock::time_point when) {
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&second, &local);
  char text[40];
  std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          when - std::chrono::system_clock::from_time_t(second))
                          .count();
  // tm_gmtoff is in seconds east of UTC. The sign is taken off first, because the hour part alone
  // would lose it for offsets under an hour: -1800 becomes -30 minutes and then "-00:30".
  long offset = local.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(text + used, sizeof text - used, ".%06lld%c%02ld:%02ld",
                static_cast<long long>(micros), sign, offset / 60, offset % 60);
  return text;
}

// Builds the object by hand in a fixed key order: numbers are appended bare, while strings go
// through the writer.
void formatJsonAccessLine(const accessLineFields& fields, std::string* out) {
  detail::jsonWriter writer(out);
  out->append("{\"time\":");
  writer.text(fields.time);
  out->append(",\"status\":").append(std::to_string(fields.status));
  out->append(",\"latency_us\":")
      .append(std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(fields.latency).count()));
  out->append(",\"client\":");
  writer.text(fields.client);
  out->append(",\"method\":");
  writer.text(fields.method);
  out->append(",\"path\":");
  writer.text(fields.pathField);
  out->append(",\"errors\":[");
  // Without a failure list the array is still written, empty, so each line has the same keys.
  if (fields.failures) {
    for (std::size_t i = 0; i < fields.failures->size(); ++i) {
      if (i > 0) out->push_back(',');
      writer.text((*fields.failures)[i]);
    }
  }
  out->append("]}\n");
}

void accessLog(requestContext& request) {
  using std::chrono::steady_clock;
  const steady_clock::time_point start = steady_clock::now();
  // Noted before the handler runs, as the request arrived.
  std::string pathField = request.path;
  if (!request.rawQuery.empty()) pathField.append("?").append(request.rawQuery);

  countRequestStart();
  request.next();

  const std::chrono::nanoseconds measured = steady_clock::now() - start;
  // Status and route are read only now, after the chain had its chance to set them. The metrics
  // get the measured time, not the one shortened for the log.
  countRequestEnd(request.metricsRoute, request.status(), measured);
  const std::chrono::nanoseconds latency = loggedLatency(measured);
  const std::string client = clientAddress(request);
  std::string line;
  // A first guess that saves regrowth when quoting lengthens the path; a longer line still fits.
  line.reserve(128 + pathField.size() * 4);
  if (json.load(std::memory_order_relaxed)) {
    const std::string time = rfc3339Time(std::chrono::system_clock::now());
    // JSON takes the full measured latency, since its field is in microseconds whatever the
    // length.
    formatJsonAccessLine(
        {time, request.status(), measured, client, request.method, pathField, &request.failures()},
        &line);
  } else {
    formatAccessLine({endTimeText(), request.status(), latency, client, request.method, pathField,
                      &request.failures(), accessLogColour()},
                     &line);
  }
  base::writeWhole(STDOUT_FILENO, line);
}

// The first matching clause wins, so their order matters. The forced unwind must come before the
// catch-all, which would swallow it, and std::system_error before its base std::exception, or a
// lost connection would be treated like an ordinary failure.
void recovery(requestContext& request) {
  try {
    request.next();
  } catch (const abruptFailure& failure) {
    // This exception brings its own stack text; the other clauses capture one here.
    recover(request, failure.what(), failure.stack(), false);
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (const std::system_error& failure) {
    const std::error_category& category = failure.code().category();
    // Only codes of these two categories come from system calls. An error of another category
    // counts as an ordinary failure, even if its text reads like a broken connection.
    const bool systemCall =
        category == std::system_category() || category == std::generic_category();
    recover(request, failure.what(), captureStack(),
            systemCall && isBrokenConnection(failure.what()));
  } catch (const std::exception& failure) {
    recover(request, failure.what(), captureStack(), false);
  } catch (...) {
    recover(request, "unknown exception", captureStack(), false);
  }
}

}  // namespace tally::shell
