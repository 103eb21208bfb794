/*
 * Tests the command line parser by giving it argument lists without the program name and comparing
 * the verdict, then the address or the error message. Options may be written with one or two
 * dashes and with the value attached or as the next argument. The usage text is compared byte for
 * byte.
 */
#include "shell/commandLine.h"

#include <gtest/gtest.h>

namespace tally::shell {
namespace {

using verdict = commandLine::verdict;

TEST(commandLine, readsThePortOptionInEveryWrittenForm) {
  struct testCase {
    std::vector<std::string> arguments;
    verdict outcome;
    std::string address;
    std::string message;
  };
  // Parsing stops at the first argument that is not an option, and also at "-" and "--", so a
  // -port behind one of them leaves the default address. A repeated option keeps its last value,
  // and an attached empty value counts as given. Messages about an unknown flag show one dash
  // however many were typed.
  const testCase cases[] = {
      {{}, verdict::serve, "localhost:8080", ""},
      {{"-port", ":9000"}, verdict::serve, ":9000", ""},
      {{"--port", ":9000"}, verdict::serve, ":9000", ""},
      {{"-port=:9000"}, verdict::serve, ":9000", ""},
      {{"--port=:9000"}, verdict::serve, ":9000", ""},
      {{"-port="}, verdict::serve, "", ""},
      {{"-port", "-x"}, verdict::serve, "-x", ""},  // the next argument, whatever it looks like
      {{"-port", ":1", "-port", ":2"}, verdict::serve, ":2", ""},
      {{"serve", "-port", ":1"}, verdict::serve, "localhost:8080", ""},
      {{"-", "-port", ":1"}, verdict::serve, "localhost:8080", ""},
      {{"--", "-port", ":1"}, verdict::serve, "localhost:8080", ""},
      {{"-port", ":1", "rest", "-x"}, verdict::serve, ":1", ""},
      {{"-h"}, verdict::help, "localhost:8080", ""},
      {{"--help"}, verdict::help, "localhost:8080", ""},
      {{"-help=yes"}, verdict::help, "localhost:8080", ""},
      {{"-x"}, verdict::malformed, "", "flag provided but not defined: -x"},
      {{"--x=1"}, verdict::malformed, "", "flag provided but not defined: -x"},
      {{"-port"}, verdict::malformed, "", "flag needs an argument: -port"},
      {{"---port"}, verdict::malformed, "", "bad flag syntax: ---port"},
      {{"-=x"}, verdict::malformed, "", "bad flag syntax: -=x"},
      {{"--=x"}, verdict::malformed, "", "bad flag syntax: --=x"},
  };
  for (const testCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const commandLine parsed = parseCommandLine(c.arguments);
    EXPECT_EQ(parsed.outcome, c.outcome);
    // For malformed input just the message is compared, so the empty addresses in those rows are
    // placeholders and promise nothing.
    if (c.outcome == verdict::malformed) {
      EXPECT_EQ(parsed.message, c.message);
    } else {
      EXPECT_EQ(parsed.address, c.address);
    }
  }
}

TEST(commandLine, usageIsThreeLines) {
  EXPECT_EQ(usageText("./build/tally"),
            "Usage of ./build/tally:\n"
            "  -port string\n"
            "    \tdefine the port you want the program to use to serve (default "
            "\"localhost:8080\")\n");
}

}  // namespace
}  // namespace tally::shell
