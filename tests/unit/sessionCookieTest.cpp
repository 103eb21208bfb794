/*
 * Exercises the sealed cookie value that carries a session between requests. sealSession turns a
 * session and a key into text, and openSession gives the session back only when key, content and
 * expiry all hold. sessionCookieValues picks the candidate values out of a Cookie field without
 * judging them. The cases share no state, so they can run in any order.
 */
#include "handlers/sessionCookie.h"

#include <gtest/gtest.h>

#include <limits>

namespace tally::handlers {
namespace {

using namespace std::literals;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
// The current time is an argument of openSession, so expiry is tested against this fixed second
// and not the real clock.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(sessionCookie, sealedSessionsOpenUnchanged) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The extremes of both integer fields and an empty role must survive the round trip exactly.
  const session cases[] = {
      {7, "user", kNow + 60},
      {0, "", kNow + 1},
      {-5, "admin", kMax},
      {std::numeric_limits<std::int64_t>::min(), "a", kMax},
      {1, "ab", kNow + 1},  // role lengths 1 to 4 cover every base64 tail
      {1, "abc", kNow + 1},
      {1, "abcd", kNow + 1},
      {1, "admin; Path=/x\r\n\"\\ \x7f\xff"s + '\0', kNow + 1},
  };
  for (const session& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string value = sealSession(c, kKey);
    // Only characters that a cookie value may hold, so no quoting is ever needed.
    EXPECT_EQ(value.find_first_not_of(
                  "0123456789-._ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << value;
    EXPECT_EQ(openSession(value, kKey, kNow), c);
  }
}

TEST(sessionCookie, forgedExpiredOrDamagedCookiesAreRefused) {
  // It expires at kNow + 60, so kNow + 59 is the last second at which it opens.
  const std::string value = sealSession({7, "admin", kNow + 60}, kKey);
  EXPECT_TRUE(openSession(value, kKey, kNow + 59));
  EXPECT_FALSE(openSession(value, kKey, kNow + 60)) << "expired at its expiry second";
  EXPECT_FALSE(openSession(value, kKey, kNow + 61));
  EXPECT_FALSE(openSession(value, "0123456789abcdef0123456789abcdeF", kNow)) << "another key";
  EXPECT_FALSE(openSession(value, std::string(kKey) + "x", kNow)) << "a longer key";
  // Changing any one character, or cutting or extending the value, breaks it.
  for (std::size_t i = 0; i < value.size(); ++i) {
    for (const char replacement : {'A', '0', '.', '-'}) {
      // Putting the same character back would leave a genuine value, which does open.
      if (value[i] == replacement) continue;
      std::string damaged = value;
      damaged[i] = replacement;
      EXPECT_FALSE(openSession(damaged, kKey, kNow)) << damaged;
    }
    // Since i stays below the size, this tries each proper prefix, from the empty string to the
    // value less its last character.
    EXPECT_FALSE(openSession(std::string_view(value).substr(0, i), kKey, kNow)) << i;
  }
  for (const std::string& other :
       {value + "A", value + ".", "x." + value, value + "=", std::string(), std::string("...")})
    EXPECT_FALSE(openSession(other, kKey, kNow)) << other;
  // A MAC moved onto another payload does not fit it.
  const std::string user = sealSession({8, "user", kNow + 60}, kKey);
  // The last dot starts the MAC part. Both halves are genuine and made with the same key, so only
  // the mismatch between them can cause the refusal.
  const std::string spliced = user.substr(0, user.rfind('.')) + value.substr(value.rfind('.'));
  EXPECT_FALSE(openSession(spliced, kKey, kNow));
}

TEST(sessionCookie, findsTheSessionCookiesInACookieField) {
  struct testCase {
    std::string_view field;
    std::vector<std::string_view> values;
  };
  // Names match whole and in exact case, only the first '=' splits, and repeated cookies come back
  // in field order. An empty value is still reported, but a name with no '=' is not.
  const testCase cases[] = {
      {"tally_session=abc", {"abc"}},
      {"theme=dark; tally_session=abc; lang=en", {"abc"}},
      {"tally_session=abc;tally_session=def", {"abc", "def"}},
      {" tally_session = abc ;", {"abc"}},
      {"tally_session=", {""}},
      {"tally_session=a=b", {"a=b"}},
      {"Tally_Session=abc; tally_session2=x; xtally_session=y", {}},
      {"tally_session; abc", {}},
      {"", {}},
      {";;;", {}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(sessionCookieValues(c.field), c.values);
  }
}

}  // namespace
}  // namespace tally::handlers
