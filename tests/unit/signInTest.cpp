#include "handlers/signIn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "handlers/account.h"
#include "shell/clientAddress.h"
#include "shell/request.h"

namespace tally::handlers {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Sets the two variables (nullptr: unset) and loads them.
base::outcome loadWith(const char* key, const char* seconds) {
  key ? ::setenv("TALLY_SESSION_KEY", key, 1) : ::unsetenv("TALLY_SESSION_KEY");
  seconds ? ::setenv("TALLY_SESSION_SECONDS", seconds, 1) : ::unsetenv("TALLY_SESSION_SECONDS");
  base::outcome loaded = loadSessionSettings();
  ::unsetenv("TALLY_SESSION_KEY");
  ::unsetenv("TALLY_SESSION_SECONDS");
  return loaded;
}

class signInTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setSessionSettings(std::nullopt);
    shell::setTrustedNetworks({});
  }
};

TEST_F(signInTest, theKeyAndTheLifetimeAreCheckedAtStartUp) {
  EXPECT_TRUE(loadWith(nullptr, nullptr).ok());
  EXPECT_FALSE(signInRequired());
  // A key that came out empty must not turn sign-in off, nor a lifetime go unread.
  for (const char* shortKey : {"", "0123456789abcdef0123456789abcde"}) {
    SCOPED_TRACE(shortKey);
    EXPECT_EQ(loadWith(shortKey, nullptr).text(), "TALLY_SESSION_KEY: is shorter than 32 bytes");
    EXPECT_FALSE(signInRequired());
  }
  EXPECT_EQ(loadWith(nullptr, "600").text(),
            "TALLY_SESSION_SECONDS: is set without TALLY_SESSION_KEY");

  EXPECT_TRUE(loadWith(kKey, nullptr).ok());
  EXPECT_TRUE(signInRequired());
  for (const char* bad :
       {"0", "-1", "+5", "1.5", " 5", "5 ", "x", "", "31536001", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    const base::outcome loaded = loadWith("a longer key of more than 32 bytes", bad);
    EXPECT_EQ(loaded.text(), "TALLY_SESSION_SECONDS: \"" + std::string(bad) +
                                 "\" is not a whole number from 1 to 31536000");
  }
  EXPECT_TRUE(loadWith(kKey, "31536000").ok());
}

TEST_F(signInTest, aLoginCookieSignsTheAccountIn) {
  ASSERT_TRUE(loadWith(kKey, "600").ok());
  shell::requestContext login;
  login.reset(nullptr);
  login.peerAddress = "127.0.0.1:40000";
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(issueSessionCookie(login, userData{7, "ann", "secret", "admin", 3}));
  const std::string* cookie = login.responseHeader("Set-Cookie");
  ASSERT_NE(cookie, nullptr);
  const std::string prefix = "tally_session=";
  const std::string attributes = "; Path=/; Max-Age=600; HttpOnly; SameSite=Strict";
  ASSERT_TRUE(cookie->starts_with(prefix) && cookie->ends_with(attributes)) << *cookie;
  const std::string value =
      cookie->substr(prefix.size(), cookie->size() - prefix.size() - attributes.size());

  shell::requestContext later;
  later.reset(nullptr);
  later.headers = {{"cookie", "theme=dark; tally_session=forged"}, {"Cookie", prefix + value}};
  const std::optional<session> found = requestSession(later);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, 7);
  EXPECT_EQ(found->role, "admin");
  EXPECT_GE(found->expiresAt, before + 600);
  EXPECT_LE(found->expiresAt, std::time(nullptr) + 600);

  // Another process with the same key accepts it; one with another key does not.
  setSessionSettings(sessionSettings{kKey, 60});
  EXPECT_TRUE(requestSession(later));
  setSessionSettings(sessionSettings{"another key of thirty-two bytes!", 600});
  EXPECT_FALSE(requestSession(later));
  setSessionSettings(std::nullopt);
  EXPECT_FALSE(requestSession(later)) << "sign-in off: no session is ever read";
}

TEST_F(signInTest, theCookieIsSecureOnlyBehindATrustedProxyThatSawHttps) {
  setSessionSettings(sessionSettings{kKey, 600});
  std::vector<shell::ipNetwork> proxies;
  ASSERT_TRUE(shell::parseTrustedNetworks("10.0.0.0/8", &proxies).ok());
  shell::setTrustedNetworks(proxies);
  struct testCase {
    const char* peer;
    const char* proto;  // nullptr: no X-Forwarded-Proto
    bool secure;
  };
  const testCase cases[] = {
      {"10.0.0.1:5000", "https", true},
      {"10.0.0.1:5000", "HTTPS", true},
      {"10.0.0.1:5000", " https , http", true},
      {"10.0.0.1:5000", "http", false},
      {"10.0.0.1:5000", "http, https", false},
      {"10.0.0.1:5000", nullptr, false},
      {"10.0.0.1:5000", "httpsx", false},
      {"192.0.2.1:5000", "https", false},
      {"bogus", "https", false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + (c.proto ? c.proto : "-"));
    shell::requestContext login;
    login.reset(nullptr);
    login.peerAddress = c.peer;
    if (c.proto) login.headers = {{"X-Forwarded-Proto", c.proto}};
    ASSERT_TRUE(issueSessionCookie(login, userData{1, "ann", "", "user", 0}));
    EXPECT_EQ(login.responseHeader("Set-Cookie")->ends_with("; SameSite=Strict; Secure"), c.secure);
  }
}

}  // namespace
}  // namespace tally::handlers
