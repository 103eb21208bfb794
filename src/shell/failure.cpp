/*
 * Turns a failed request into one coloured block of text on standard error. writeFailureReport
 * assembles it: requestDump rebuilds the request from its parsed fields, maskCredentials blanks
 * credential values in that text, and localTimeText supplies the time. Masking has to follow
 * dumping, because it works line by line on the header spelling that the dump produced.
 */
#include "shell/failure.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/fileDescriptor.h"
#include "base/text.h"
#include "shell/httpText.h"
#include "shell/request.h"
#include "shell/runMode.h"
#include "shell/stackTrace.h"

namespace tally::shell {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Line breaks become blanks, surrounding white space goes.
std::string dumpValue(std::string_view value) {
  std::string out(base::trim(value));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(base::trim(out));
}

std::mutex& reportLock() {
  // A function-local static is built on first use, and only once even when threads race to it.
  static std::mutex lock;
  return lock;
}

}  // namespace

abruptFailure::abruptFailure(const std::string& text)
    : std::runtime_error(text), stack_(captureStack()) {}

void failAbruptly(const std::string& text) { throw abruptFailure(text); }

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), isTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::toUpper(c) : base::toLower(c);
    // A dash passes through both case changes untouched, so it can arm the next letter:
    // "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string requestDump(const requestContext& request) {
  std::string out = request.method + " " + request.target + " HTTP/" +
                    std::to_string(request.versionMajor) + "." +
                    std::to_string(request.versionMinor) + "\r\n";
  // An absolute target already names its host, and a Host line would repeat it.
  const bool absolute =
      request.target.starts_with("http://") || request.target.starts_with("https://");
  if (!absolute && !request.host.empty()) out += "Host: " + request.host + "\r\n";

  // Transfer-Encoding fields merge into one list without empty items: "gzip, " and then "chunked"
  // give "gzip,chunked".
  std::string codings;
  std::vector<std::pair<std::string, std::string>> others;
  for (const headerField& field : request.headers) {
    std::string name = canonicalHeaderName(field.name);
    if (name == "Transfer-Encoding") {
      std::string_view rest = field.value;
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view coding = base::trim(rest.substr(0, comma));
        if (!coding.empty()) codings.append(codings.empty() ? "" : ",").append(coding);
        // Has to leave before the step below: npos + 1 wraps to 0, so nothing would be removed and
        // the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (name != "Host" && name != "Trailer") {
      others.emplace_back(std::move(name), dumpValue(field.value));
    }
  }
  if (!codings.empty()) out += "Transfer-Encoding: " + codings + "\r\n";
  // Stable, so the values of one name keep the order in which they were received.
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : others) out += name + ": " + value + "\r\n";
  return base::escapeC1Controls(out + "\r\n");
}

std::string maskCredentials(std::string_view dump) {
  std::string out;
  out.reserve(dump.size());
  while (true) {
    const std::size_t end = dump.find("\r\n");
    const std::string_view line = dump.substr(0, end);
    const std::string_view name = line.substr(0, line.find(':'));
    // The comparison is exact in case and relies on the spelling that canonicalHeaderName gave the
    // names in requestDump.
    if (name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie") {
      out.append(name).append(": *");
    } else {
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    out.append("\r\n");
    dump.remove_prefix(end + 2);
  }
  return out;
}

bool isBrokenConnection(std::string_view failureText) {
  const std::string lower = base::toLower(failureText);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

std::string localTimeText(std::time_t when, std::string_view between) {
  // Fills a local struct instead of the shared one behind localtime, so threads can format times
  // at once.
  std::tm local{};
  localtime_r(&when, &local);
  char date[16], clock[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string out(date);
  return out.append(between).append(clock);
}

void writeFailureReport(const requestContext& request, std::string_view failureText,
                        std::string_view stack, bool brokenConnection) {
  // One reading of the clock serves both time stamps of a report, so they cannot differ by a
  // second.
  const std::time_t now = std::time(nullptr);
  std::string report = "\n\n\x1b[31m" + localTimeText(now, " ") + " ";
  if (brokenConnection) {
    // Leaves out the stack but shows the request in every mode; other failures show the request
    // only in debug mode.
    report.append(failureText).append("\n").append(maskCredentials(requestDump(request)));
  } else {
    report.append("[Recovery] ").append(localTimeText(now, " - ")).append(" panic recovered:\n");
    if (debugMode()) report.append(maskCredentials(requestDump(request))).append("\n");
    report.append(failureText).append("\n").append(stack);
  }
  report.append(kReset).append("\n");
  // The text is complete before the lock is taken, so other threads wait only for the write.
  const std::lock_guard<std::mutex> hold(reportLock());
  base::writeWhole(STDERR_FILENO, report);
}

}  // namespace tally::shell
