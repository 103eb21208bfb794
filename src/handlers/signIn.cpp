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

constexpr std::int64_t kLongestSessionSeconds = 365 * 24 * 60 * 60;

// A start-up setting: written by loadSessionSettings before the listener opens.
std::optional<sessionSettings> configured;

// The scheme the client used, as the nearest proxy was told it: the first entry of the first
// X-Forwarded-Proto field.
bool forwardedOverHttps(const shell::requestContext& request) {
  const std::string* proto = request.header("X-Forwarded-Proto");
  if (!proto) return false;
  return base::equalsIgnoringCase(base::trim(std::string_view(*proto).substr(0, proto->find(','))),
                                  "https");
}

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  std::string cookie = std::string(kSessionCookieName) + "=" + value +
                       "; Path=/; Max-Age=" + std::to_string(configured->lifetimeSeconds) +
                       "; HttpOnly; SameSite=Strict";
  // Behind a proxy that ends TLS, the browser speaks HTTPS and must not send the cookie over
  // plain HTTP; a direct client speaks plain HTTP, where a Secure cookie would never return.
  if (shell::fromTrustedProxy(request) && forwardedOverHttps(request)) cookie += "; Secure";
  request.addHeader("Set-Cookie", std::move(cookie));
  return true;
}

std::optional<session> requestSession(const shell::requestContext& request) {
  if (!configured) return std::nullopt;
  const std::int64_t now = secondsNow();
  for (const shell::headerField& field : request.headers) {
    if (!shell::sameHeaderName(field.name, "Cookie")) continue;
    for (std::string_view value : sessionCookieValues(field.value))
      if (std::optional<session> found = openSession(value, configured->key, now)) return found;
  }
  return std::nullopt;
}

void refuse(shell::requestContext& request, int status) {
  shell::countSignInRefusal(status == 401 ? shell::signInRefusal::noSession
                                          : shell::signInRefusal::forbidden);
  request.answerStatus(status);
}

}  // namespace tally::handlers
