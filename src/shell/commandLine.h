#pragma once
// The one command-line option, `port`, and the usage text.

#include <string>
#include <string_view>
#include <vector>

namespace tally::shell {

inline constexpr std::string_view kDefaultAddress = "localhost:8080";

struct commandLine {
  enum class verdict { serve, help, malformed };
  verdict outcome = verdict::serve;
  std::string address{kDefaultAddress};
  std::string message;  // for malformed: the one line printed before the usage
};

// Parses the arguments after the program name.
commandLine parseCommandLine(const std::vector<std::string>& arguments);

// The three usage lines, each ending in a line end.
std::string usageText(std::string_view program);

}  // namespace tally::shell
