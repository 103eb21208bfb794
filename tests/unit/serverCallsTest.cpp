/*
 * Checks two decisions that work on text alone, so no server is needed. One sorts a connection
 * failure into refused or unreachable and shortens its message for display; the other tells from a
 * transaction id and the server's recovered count whether that transaction outlived a restart.
 */
#include "store/serverCalls.h"

#include <gtest/gtest.h>

#include <string>

namespace tally::store {
namespace {

using verdict = startUpCheck::verdict;

TEST(ConnectionFailure, PermanentOnesStopStartUpAndShowOneLineWithoutTheSqlState) {
  struct example {
    std::string message;
    verdict found;
    std::string text;
  };
  const std::string server = "connection to server at \"127.0.0.1\", port 5432 failed: ";
  // The shown text keeps the first line only and drops the five-character code after FATAL. Being
  // answered by the server is not what makes a failure permanent: 57P03 and 53300 come from a
  // running server but can pass with time, so they count as unreachable. A message without a code
  // is judged too: a bad port is refused, an unknown host name is not.
  const example examples[] = {
      {server + "FATAL:  28P01: password authentication failed for user \"a\"\n"
                "LOCATION:  auth_failed, auth.c:326\n",
       verdict::refused, server + "FATAL:  password authentication failed for user \"a\""},
      {server + "FATAL:  28000: role \"x\" does not exist\n", verdict::refused,
       server + "FATAL:  role \"x\" does not exist"},
      {server + "FATAL:  3D000: database \"x\" does not exist\n", verdict::refused,
       server + "FATAL:  database \"x\" does not exist"},
      {"invalid port number: \"99999\"\n", verdict::refused, "invalid port number: \"99999\""},
      {server + "Connection refused\n\tIs the server running on that host and accepting TCP/IP "
                "connections?\n",
       verdict::unreachable, server + "Connection refused"},
      {server + "FATAL:  57P03: the database system is starting up\n", verdict::unreachable,
       server + "FATAL:  the database system is starting up"},
      {server + "FATAL:  53300: sorry, too many clients already\n", verdict::unreachable,
       server + "FATAL:  sorry, too many clients already"},
      {"could not translate host name \"db\" to address: Name or service not known\n",
       verdict::unreachable,
       "could not translate host name \"db\" to address: Name or service not known"}};
  for (const example& given : examples) {
    const startUpCheck found = classifyConnectionFailure(given.message, "TALLY_DATABASE_URL");
    EXPECT_EQ(found.found, given.found) << given.message;
    EXPECT_EQ(found.text, "TALLY_DATABASE_URL: " + given.text);
  }
}

TEST(TransactionId, SurvivesARestartOnlyBelowTheRecoveredCount) {
  EXPECT_TRUE(idSurvived("724", "0:725"));
  // The count names the next id to be given out, so an id equal to it has not survived.
  EXPECT_FALSE(idSurvived("725", "0:725"));
  EXPECT_TRUE(idSurvived("4294967302", "1:7"));  // epoch 1, id 6
  // The part before the colon counts whole rounds of 4294967296, so 1:7 stands for 4294967303, and
  // an id must lie below that.
  EXPECT_FALSE(idSurvived("4294967303", "1:7"));
  // A count that cannot be read gives false, even for id 1. Each half must fit in 32 bits, which
  // 4294967296 just misses.
  for (const char* nonsense : {"", "0", ":5", "0:", "x:5", "0:5x", "4294967296:1", "0:4294967296"})
    EXPECT_FALSE(idSurvived("1", nonsense)) << nonsense;
  EXPECT_FALSE(idSurvived("", "0:9"));
  EXPECT_FALSE(idSurvived("-1", "0:9"));
}

}  // namespace
}  // namespace tally::store
