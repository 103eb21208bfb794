/*
 * Holds the process-wide run mode and writes the debug lines that depend on it. The mode is an
 * atomic with relaxed access: no other data is published through it, so no ordering is needed.
 * Both print functions go through one helper that checks the mode first.
 */
#include "shell/runMode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/fileDescriptor.h"

namespace tally::shell {
namespace {

// A start-up setting: written before any request thread exists.
std::atomic<runMode> mode{runMode::debug};

void printTagged(int fd, std::string_view message) {
  if (!debugMode()) return;
  std::string line;
  line.reserve(kDebugTag.size() + message.size() + 1);
  line.append(kDebugTag).append(message);
  // The line begins with the non-empty tag, so back() is valid even for an empty message. Tag,
  // text and line end are joined first so that they go out in a single call.
  if (line.back() != '\n') line.push_back('\n');
  base::writeWhole(fd, line);
}

}  // namespace

bool setRunModeFromEnvironment(std::string* unknown) {
  const char* value = std::getenv(std::string(kRunModeVariable).c_str());
  const std::string_view text = value ? value : "";
  if (text.empty() || text == "debug") {
    setRunMode(runMode::debug);
  } else if (text == "release") {
    setRunMode(runMode::release);
  } else if (text == "test") {
    setRunMode(runMode::test);
  } else {
    *unknown = text;
    return false;
  }
  return true;
}

void setRunMode(runMode newMode) { mode.store(newMode, std::memory_order_relaxed); }

runMode currentRunMode() { return mode.load(std::memory_order_relaxed); }

void printDebug(std::string_view message) { printTagged(STDOUT_FILENO, message); }

void printDebugError(std::string_view message) { printTagged(STDERR_FILENO, message); }

}  // namespace tally::shell
