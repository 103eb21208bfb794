#include "handlers/signIn.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/settings.h"
#include "handlers/account.h"
#include "shell/clientAddress.h"
#include "shell/metrics.h"
#include "shell/request.h"

namespace tally::handlers {
namespace {

// 31536000, a number the failure message in loadSessionSettings repeats; change both together.
constexpr std::int64_t kLongestSessionSeconds = 365 * 24 * 60 * 60;

// A start-up setting: written by loadSessionSettings before the listener opens.
std::optional<sessionSettings> configured;

// The scheme the client used, as the nearest proxy was told it: the first entry of the first
// X-Forwarded-Proto field.
bool forwardedOverHttps(const shell::requestContext& request) {
  const std::string* proto = request.header("X-Forwarded-Proto");
  if (!proto) return false;
  // Without a comma, find gives npos and substr keeps the whole value; "https, http" yields
  // "https".
  return base::equalsIgnoringCase(base::trim(std::string_view(*proto).substr(0, proto->find(','))),
                                  "https");
}

// Wall-clock time, because an expiry sealed into a cookie must keep its meaning after a restart,
// which a steady clock does not give.
std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds the session cookie with `value`, valid for `seconds`.
void setSessionCookie(shell::requestContext& request, std::string_view value,
                      std::int64_t seconds) {
  std::string cookie = std::string(kSessionCookieName) + "=" + std::string(value) +
                       "; Path=/; Max-Age=" + std::to_string(seconds) +
                       "; HttpOnly; SameSite=Strict";
  // Behind a proxy that ends TLS, the browser speaks HTTPS and must not send the cookie over
  // plain HTTP; a direct client speaks plain HTTP, where a Secure cookie would never return.
  if (shell::fromTrustedProxy(request) && forwardedOverHttps(request)) cookie += "; Secure";
  request.addHeader("Set-Cookie", std::move(cookie));
}

// Whether the value of every field named `name` satisfies `test`.
template <class Test>
bool everyField(const shell::requestContext& request, std::string_view name, Test test) {
  for (const shell::headerField& field : request.headers)
    if (shell::sameHeaderName(field.name, name) && !test(field.value)) return false;
  return true;
}

std::size_t cookieBytes(const shell::requestContext& request) {
  std::size_t total = 0;
  for (const shell::headerField& field : request.headers)
    if (shell::sameHeaderName(field.name, "Cookie")) total += field.value.size();
  return total;
}

}  // namespace

base::outcome loadSessionSettings() {
  configured.reset();
  if (base::outcome alone = base::settingNeeds("TALLY_SESSION_SECONDS", "TALLY_SESSION_KEY");
      !alone.ok())
    return alone;
  const std::optional<std::string_view> key = base::settingText("TALLY_SESSION_KEY");
  if (!key) return base::outcome::success();
  // The empty text is refused too: a key that came out empty must not turn sign-in off.
  if (key->size() < kMinimumSessionKeyBytes)
    return base::refusedSetting(
        "TALLY_SESSION_KEY",
        "is shorter than " + std::to_string(kMinimumSessionKeyBytes) + " bytes");
  sessionSettings settings;
  settings.key = std::string(*key);
  if (base::outcome lifetime = base::wholeNumberSetting(
          "TALLY_SESSION_SECONDS", 1, kLongestSessionSeconds, &settings.lifetimeSeconds);
      !lifetime.ok())
    return lifetime;
  configured = std::move(settings);
  return base::outcome::success();
}

void setSessionSettings(std::optional<sessionSettings> settings) {
  configured = std::move(settings);
}

bool signInRequired() { return configured.has_value(); }

bool issueSessionCookie(shell::requestContext& request, const userData& account) {
  if (!configured) return true;
  const session signedIn{account.uid, account.role, secondsNow() + configured->lifetimeSeconds};
  const std::string value = sealSession(signedIn, configured->key);
  if (value.empty()) return false;
  setSessionCookie(request, value, configured->lifetimeSeconds);
  return true;
}

void expireSessionCookie(shell::requestContext& request) { setSessionCookie(request, "", 0); }

std::vector<session> requestSessions(const shell::requestContext& request) {
  std::vector<session> found;
  if (!configured) return found;
  if (cookieBytes(request) > kCookieBytesLimit) return found;
  const std::int64_t now = secondsNow();
  for (const shell::headerField& field : request.headers) {
    if (!shell::sameHeaderName(field.name, "Cookie")) continue;
    for (std::string_view value : sessionCookieValues(field.value))
      if (std::optional<session> opened = openSession(value, configured->key, now))
        found.push_back(std::move(*opened));
  }
  return found;
}

bool isJsonMediaType(std::string_view contentType) {
  return base::equalsIgnoringCase(base::trim(contentType.substr(0, contentType.find(';'))),
                                  "application/json");
}

bool isSameOriginFetch(std::string_view fetchSite) {
  return base::equalsIgnoringCase(base::trim(fetchSite), "same-origin");
}

bool fromOwnOrigin(const shell::requestContext& request) {
  // Every field counts: a second one must not be able to contradict the first.
  return request.header("Content-Type") != nullptr &&
         everyField(request, "Content-Type", isJsonMediaType) &&
         everyField(request, "Sec-Fetch-Site", isSameOriginFetch);
}

int refuseWrite(const shell::requestContext& request, std::vector<session>* callers) {
  callers->clear();
  if (!configured) return 0;
  if (!fromOwnOrigin(request)) return 403;
  if (cookieBytes(request) > kCookieBytesLimit) return 431;
  *callers = requestSessions(request);
  return callers->empty() ? 401 : 0;
}

void refuse(shell::requestContext& request, int status) {
  shell::countSignInRefusal(status == 401 ? shell::signInRefusal::noSession
                                          : shell::signInRefusal::forbidden);
  request.answerStatus(status);
}

}  // namespace tally::handlers
