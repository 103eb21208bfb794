// Splits the input at NUL bytes into arguments and parses them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/commandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Starts with one empty argument, so back() and front() are valid even for empty input. The
  // bytes a, NUL, b give two arguments, and a closing NUL adds an empty one.
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  const tally::shell::commandLine parsed = tally::shell::parseCommandLine(arguments);
  // A malformed verdict must come with a message.
  if (parsed.outcome == tally::shell::commandLine::verdict::malformed && parsed.message.empty())
    __builtin_trap();
  (void)tally::shell::usageText(arguments.front());
  return 0;
}
