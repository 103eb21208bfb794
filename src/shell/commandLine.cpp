/*
 * Turns the arguments into a verdict and a listening address, leaving all printing and exiting to
 * the caller. Options are read left to right, and help or a malformed option ends the reading at
 * once, so whichever comes first decides.
 */
#include "shell/commandLine.h"

namespace tally::shell {
namespace {

commandLine malformed(std::string message) {
  commandLine result;
  result.outcome = commandLine::verdict::malformed;
  result.message = std::move(message);
  return result;
}

// Double quotes with backslash escapes, as the default value is shown in the usage.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

commandLine parseCommandLine(const std::vector<std::string>& arguments) {
  commandLine result;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A plain word or a lone "-" ends the options; it and what follows are ignored without an
    // error.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::string_view name(argument);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options and is consumed
    }
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return malformed("bad flag syntax: " + argument);
    std::string value;
    bool hasValue = false;
    if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
      // The value must be taken before name is shortened. Only the first "=" splits, so
      // "-port=a=b" gives "a=b".
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = commandLine::verdict::help;
      return result;
    }
    if (name != "port") return malformed("flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= arguments.size()) return malformed("flag needs an argument: -port");
      // Taken as it stands, even with a leading dash, and skipped by the loop. A repeated option
      // overwrites the earlier address.
      value = arguments[++i];
    }
    result.address = value;
  }
  return result;
}

std::string usageText(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n  -port string\n    \tdefine the port you want the program to use to serve (default " +
         quoted(kDefaultAddress) + ")\n";
}

}  // namespace tally::shell
