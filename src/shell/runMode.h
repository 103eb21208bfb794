#pragma once
// The run mode, fixed first thing at start-up and only read afterwards, and the debug lines
// it governs.

#include <string>
#include <string_view>

namespace tally::shell {

enum class runMode { debug, release, test };

inline constexpr std::string_view kRunModeVariable = "TALLY_MODE";
inline constexpr std::string_view kDebugTag = "[TALLY-debug] ";

// Reads TALLY_MODE (unset or empty: debug). False for any other value, which is left in
// *unknown; the mode then stays as it was.
bool setRunModeFromEnvironment(std::string* unknown);
void setRunMode(runMode mode);
runMode currentRunMode();
inline bool debugMode() { return currentRunMode() == runMode::debug; }

// Debug lines: nothing outside the debug mode; otherwise the tag, the message and a line end
// when it lacks one, in one write to standard output (printDebugError: standard error).
void printDebug(std::string_view message);
void printDebugError(std::string_view message);

}  // namespace tally::shell
