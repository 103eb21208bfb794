#include "shell/stackTrace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace tally::shell {
namespace {

constexpr std::size_t kMaxFrames = 256;                    // bounds a report of deep recursion
constexpr std::size_t kMaxSourceBytes = 16 * 1024 * 1024;  // larger files get no source lines

struct stackFrame {
  std::uintptr_t pc = 0;
  std::string file;  // empty when unknown
  int line = 0;
  std::string function;  // demangled; empty when unknown
};

void ignoreBacktraceError(void*, const char*, int) {}

// Keeps the last system error that libbacktrace reports; others come as 0 or -1.
void noteBacktraceError(void* data, const char*, int number) {
  if (number > 0) *static_cast<int*>(data) = number;
}

int ignoreFrame(void*, std::uintptr_t, const char*, int, const char*) { return 0; }

constexpr int kStateAttempts = 4;

// Created on first use; libbacktrace caches the debug information in it for every later trace.
// The first trace reads that information while other threads wait here: threads that race to
// read it each keep a copy of their own, tens of megabytes apiece. A state that failed to read
// it stays failed for good, so one that failed for want of descriptors or memory, which passes,
// is replaced at the next trace: a few times at most, since libbacktrace never frees a state.
backtrace_state* stackState() {
  static std::mutex creating;
  static backtrace_state* state = nullptr;  // guarded by `creating`, as are the two below
  static bool settled = false;
  static int attempts = 0;
  const std::lock_guard<std::mutex> hold(creating);
  if (settled) return state;
  int error = 0;
  state = backtrace_create_state(nullptr, /*threaded=*/1, noteBacktraceError, &error);
  if (state) backtrace_full(state, 0, ignoreFrame, noteBacktraceError, &error);
  const bool passing = error == EMFILE || error == ENFILE || error == ENOMEM;
  settled = !passing || ++attempts >= kStateAttempts;
  return state;
}

struct freeDeleter {
  void operator()(char* text) const noexcept { std::free(text); }
};

std::string demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, freeDeleter> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status));
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

int collectFrame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<stackFrame>*>(data);
  if (pc == 0 || pc == static_cast<std::uintptr_t>(-1)) return 0;  // the unwinder's end marker
  frames->push_back({pc, file ? file : "", line, function ? demangle(function) : ""});
  return frames->size() >= kMaxFrames ? 1 : 0;
}

bool isMachinery(const stackFrame& frame) {
  static constexpr std::string_view kOwn[] = {"tally::shell::captureStack",
                                              "tally::shell::abruptFailure::abruptFailure",
                                              "tally::shell::failAbruptly"};
  return std::any_of(std::begin(kOwn), std::end(kOwn),
                     [&](std::string_view own) { return frame.function.starts_with(own); });
}

// "tally::handlers::login(tally::shell::requestContext&)" gives "login": the name without its
// qualification, template arguments or parameters.
std::string unqualifiedName(std::string_view name) {
  static constexpr std::string_view kAnonymous = "(anonymous namespace)";
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (depth == 0 && name.substr(i).starts_with(kAnonymous)) {
      i += kAnonymous.size() - 1;
    } else if (i == start && name.substr(i).starts_with("operator")) {
      // An operator's name holds brackets of its own; its parameters open after it.
      const std::size_t symbol = i + (name.substr(i).starts_with("operator()") ? 10 : 8);
      return std::string(name.substr(start, name.find('(', symbol) - start));
    } else if (c == '<' || c == '{' || (c == '(' && depth > 0)) {
      ++depth;
    } else if ((c == '>' || c == '}' || c == ')') && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0) {
      return std::string(name.substr(start, i - start));
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  std::string_view result = name.substr(start);
  if (const std::size_t angle = result.find('<'); angle != std::string_view::npos && angle > 0)
    result = result.substr(0, angle);
  return std::string(result);
}

// The lines of one source file, read on demand; kept while consecutive frames share the file.
class sourceCache {
 public:
  // Null when the file cannot be read.
  const std::vector<std::string>* lines(const std::string& path) {
    if (path != path_) {
      path_ = path;
      lines_.clear();
      readable_ = false;
      std::ifstream in(path, std::ios::binary);
      if (in) {
        readable_ = true;
        std::size_t total = 0;
        for (std::string line; total <= kMaxSourceBytes && std::getline(in, line);) {
          total += line.size() + 1;
          lines_.push_back(std::move(line));
        }
        if (total > kMaxSourceBytes) readable_ = false;
      }
    }
    return readable_ ? &lines_ : nullptr;
  }

 private:
  std::string path_;
  std::vector<std::string> lines_;
  bool readable_ = false;
};

void appendHex(std::string& out, std::uintptr_t value) {
  char digits[2 * sizeof value];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, result.ptr);
}

std::string formatStack(const std::vector<stackFrame>& frames) {
  std::string out;
  sourceCache sources;
  for (const stackFrame& frame : frames) {
    out.append(frame.file.empty() ? "???" : frame.file).append(":");
    out.append(std::to_string(frame.line)).append(" (0x");
    appendHex(out, frame.pc);
    out.append(")\n");
    if (frame.file.empty()) continue;
    const std::vector<std::string>* lines = sources.lines(frame.file);
    if (!lines) continue;
    const bool known = frame.line >= 1 && static_cast<std::size_t>(frame.line) <= lines->size();
    out.append("\t").append(frame.function.empty() ? "???" : unqualifiedName(frame.function));
    out.append(": ");
    out.append(known ? base::trim((*lines)[static_cast<std::size_t>(frame.line) - 1]) : "???");
    out.append("\n");
  }
  return out;
}

}  // namespace

[[gnu::noinline]] std::string captureStack() {
  backtrace_state* state = stackState();
  if (!state) return {};
  std::vector<stackFrame> frames;
  frames.reserve(32);
  {
    // libbacktrace reads each unit's line table on first use; one reader at a time keeps a
    // single copy of it, and failures are rare enough that waiting costs nothing.
    static std::mutex reading;
    std::lock_guard<std::mutex> guard(reading);
    backtrace_full(state, 0, collectFrame, ignoreBacktraceError, &frames);
  }
  const auto own = std::find_if_not(frames.begin(), frames.end(), isMachinery);
  frames.erase(frames.begin(), own);
  return formatStack(frames);
}

}  // namespace tally::shell
