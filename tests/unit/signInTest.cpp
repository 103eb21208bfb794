/*
 * Follows a session cookie through its life: the key and lifetime are loaded, a login puts the
 * cookie on a response, a later request is read for sessions, a write is accepted or refused with
 * a status, and signing out expires the cookie. The session settings and the trusted networks are
 * shared by the whole process, so a test sets them before it handles a request. The cookie's value
 * is treated as opaque: tests cut it out of Set-Cookie and send it back.
 */
#include "handlers/signIn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <vector>

#include "handlers/account.h"
#include "shell/clientAddress.h"
#include "shell/request.h"

namespace tally::handlers {
namespace {

// Exactly 32 bytes, the shortest length that is accepted; the test below also tries one byte less.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Sets the two variables (nullptr: unset) and loads them.
base::outcome loadWith(const char* key, const char* seconds) {
  // nullptr removes the variable instead of setting it to nothing, because an empty value is a
  // case of its own.
  key ? ::setenv("TALLY_SESSION_KEY", key, 1) : ::unsetenv("TALLY_SESSION_KEY");
  seconds ? ::setenv("TALLY_SESSION_SECONDS", seconds, 1) : ::unsetenv("TALLY_SESSION_SECONDS");
  // The outcome is kept while the variables are cleared again, so they do not reach the next load
  // or test.
  base::outcome loaded = loadSessionSettings();
  ::unsetenv("TALLY_SESSION_KEY");
  ::unsetenv("TALLY_SESSION_SECONDS");
  return loaded;
}

class signInTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left the test early, so the next test starts with sign-in
  // off and no trusted proxies.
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
    // A refused key leaves sign-in off, just as a missing one does, so only the outcome of the
    // load tells the two apart.
    EXPECT_FALSE(signInRequired());
  }
  EXPECT_EQ(loadWith(nullptr, "600").text(),
            "TALLY_SESSION_SECONDS: is set without TALLY_SESSION_KEY");

  EXPECT_TRUE(loadWith(kKey, nullptr).ok());
  EXPECT_TRUE(signInRequired());
  for (const char* bad :
       {"0", "-1", "+5", "1.5", " 5", "5 ", "x", "", "31536001", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    // The key is long enough here, so the lifetime is the only thing left to refuse. The upper
    // limit is tried from both sides, 31536001 here and 31536000 below, and the last value is too
    // large for 64 bits.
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
  // The clock is read before and again after the cookie is made, so the check on its expiry holds
  // even if a second passes in between.
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(issueSessionCookie(login, userData{7, "ann", "secret", "admin", 3}));
  const std::string* cookie = login.responseHeader("Set-Cookie");
  ASSERT_NE(cookie, nullptr);
  const std::string prefix = "tally_session=";
  const std::string attributes = "; Path=/; Max-Age=600; HttpOnly; SameSite=Strict";
  ASSERT_TRUE(cookie->starts_with(prefix) && cookie->ends_with(attributes)) << *cookie;
  // What is left between the name and the attributes is the value itself.
  const std::string value =
      cookie->substr(prefix.size(), cookie->size() - prefix.size() - attributes.size());

  shell::requestContext later;
  later.reset(nullptr);
  // The invalid cookie comes first and in a field of its own, with its name in lower case. It must
  // be passed over without ending the search, so exactly one session is found.
  later.headers = {{"cookie", "theme=dark; tally_session=forged"}, {"Cookie", prefix + value}};
  const std::vector<session> found = requestSessions(later);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].uid, 7);
  EXPECT_EQ(found[0].role, "admin");
  EXPECT_GE(found[0].expiresAt, before + 600);
  EXPECT_LE(found[0].expiresAt, std::time(nullptr) + 600);

  // Another process with the same key accepts it; one with another key does not.
  setSessionSettings(sessionSettings{kKey, 60});
  EXPECT_EQ(requestSessions(later).size(), 1u);
  setSessionSettings(sessionSettings{"another key of thirty-two bytes!", 600});
  EXPECT_TRUE(requestSessions(later).empty());
  setSessionSettings(std::nullopt);
  EXPECT_TRUE(requestSessions(later).empty()) << "sign-in off: no session is ever read";
}

TEST_F(signInTest, everyValidSessionCookieCountsUpToTheLengthLimit) {
  setSessionSettings(sessionSettings{kKey, 600});
  const auto cookieOf = [](std::int64_t uid) {
    shell::requestContext login;
    login.reset(nullptr);
    EXPECT_TRUE(issueSessionCookie(login, userData{uid, "x", "", "user", 0}));
    const std::string& field = *login.responseHeader("Set-Cookie");
    // Cuts at the first semicolon, which leaves the name and value in the form a Cookie field
    // carries.
    return field.substr(0, field.find(';'));
  };
  const std::string planted = cookieOf(2), own = cookieOf(1);
  shell::requestContext request;
  request.reset(nullptr);
  request.headers = {{"Cookie", planted + "; " + own}};
  std::vector<session> found = requestSessions(request);
  ASSERT_EQ(found.size(), 2u);
  // Sessions come in the order of the cookies. Both are returned, so one cookie cannot hide
  // another of the same name.
  EXPECT_EQ(found[0].uid, 2);
  EXPECT_EQ(found[1].uid, 1);

  // The limit counts every Cookie field; a request at it is read, one byte more is not.
  const std::string filler = "; theme=";
  // The first field holds own, the filler and this many x's, the second holds planted, so the two
  // values add up to exactly the limit. The field names are not part of the sum.
  const std::size_t room = kCookieBytesLimit - own.size() - planted.size() - filler.size();
  request.headers = {{"Cookie", own + filler + std::string(room, 'x')}, {"Cookie", planted}};
  EXPECT_EQ(requestSessions(request).size(), 2u);
  // Going over the limit drops all the sessions, not just the cookie that no longer fits.
  request.headers[0].value += 'x';
  EXPECT_TRUE(requestSessions(request).empty());
}

TEST_F(signInTest, writesMustComeFromTheOwnOriginWithACookie) {
  setSessionSettings(sessionSettings{kKey, 600});
  shell::requestContext login;
  login.reset(nullptr);
  ASSERT_TRUE(issueSessionCookie(login, userData{1, "ann", "", "user", 0}));
  const std::string& setCookie = *login.responseHeader("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  struct testCase {
    std::vector<shell::headerField> headers;
    // The status to answer with, or 0 when the write may go on.
    int refusal;
  };
  // The content type and the origin are judged before the cookie: a cross-site request without a
  // cookie gets 403, not 401. The media type is compared in any letter case and without its
  // parameters, but as a whole, so application/json-seq does not pass. Sec-Fetch-Site may be
  // absent, but if sent it must say same-origin. When a field is repeated, one bad value is enough
  // to refuse. A cookie that is too long gets 431, so it can be told from a missing one.
  const testCase cases[] = {
      {{{"Content-Type", "application/json"}, {"Cookie", cookie}}, 0},
      {{{"content-type", "Application/JSON ; charset=utf-8"}, {"Cookie", cookie}}, 0},
      {{{"Content-Type", "application/json"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Cookie", cookie}},
       0},
      {{{"Content-Type", "application/json"}}, 401},
      {{{"Content-Type", "application/json"}, {"Cookie", "tally_session=x"}}, 401},
      {{{"Content-Type", "application/json"}, {"Cookie", cookie + std::string(8192, 'x')}}, 431},
      {{{"Cookie", cookie}}, 403},
      {{{"Content-Type", "text/plain"}, {"Cookie", cookie}}, 403},
      {{{"Content-Type", "application/json-seq"}, {"Cookie", cookie}}, 403},
      {{{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookie}}, 403},
      {{{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}, {"Cookie", cookie}},
       403},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-site"}, {"Cookie", cookie}},
       403},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "none"}, {"Cookie", cookie}}, 403},
      {{{"Content-Type", "application/json"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Site", "same-site"},
        {"Cookie", cookie}},
       403},
  };
  for (const testCase& c : cases) {
    std::string trace;
    for (const shell::headerField& field : c.headers)
      trace += field.name + ": " + field.value.substr(0, 40) + "\n";
    SCOPED_TRACE(trace);
    shell::requestContext request;
    request.reset(nullptr);
    request.headers = c.headers;
    std::vector<session> callers;
    EXPECT_EQ(refuseWrite(request, &callers), c.refusal);
    // The callers are filled in only when the write goes on, so a refused request leaves no
    // session to act on.
    EXPECT_EQ(callers.size(), c.refusal == 0 ? 1u : 0u);
  }
  setSessionSettings(std::nullopt);
  shell::requestContext open;
  open.reset(nullptr);
  std::vector<session> callers;
  EXPECT_EQ(refuseWrite(open, &callers), 0) << "sign-in off: every write goes on";
}

TEST_F(signInTest, signingOutExpiresTheCookieWithItsAttributes) {
  setSessionSettings(sessionSettings{kKey, 600});
  // The forwarded protocol counts only when the peer lies in one of these networks, as the peer
  // used below does.
  std::vector<shell::ipNetwork> proxies;
  ASSERT_TRUE(shell::parseTrustedNetworks("10.0.0.0/8", &proxies).ok());
  shell::setTrustedNetworks(proxies);
  for (const bool secure : {false, true}) {
    shell::requestContext request;
    request.reset(nullptr);
    request.peerAddress = "10.0.0.1:5000";
    if (secure) request.headers = {{"X-Forwarded-Proto", "https"}};
    expireSessionCookie(request);
    // A browser replaces a stored cookie only if the new one has the same name and path, and
    // Max-Age=0 then makes it drop the cookie at once.
    EXPECT_EQ(*request.responseHeader("Set-Cookie"),
              std::string("tally_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict") +
                  (secure ? "; Secure" : ""));
  }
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
  // With several protocols listed, the first one decides: " https , http" is secure and "http,
  // https" is not. Spaces and letter case do not matter, but the word must match as a whole. A
  // peer outside the trusted network, or one that cannot be read as an address, is not believed.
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
    // The cookie is issued for every peer in the table, even the unreadable one; the proxy check
    // decides only whether Secure is added.
    ASSERT_TRUE(issueSessionCookie(login, userData{1, "ann", "", "user", 0}));
    EXPECT_EQ(login.responseHeader("Set-Cookie")->ends_with("; SameSite=Strict; Secure"), c.secure);
  }
}

}  // namespace
}  // namespace tally::handlers
