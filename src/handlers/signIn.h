#pragma once
// Opt-in sign-in: with TALLY_SESSION_KEY set, a login hands out a signed session cookie, and
// crediting points or adding activities needs one. Unset, every endpoint stays open to all.
// The settings are start-up settings: loaded before the listener opens, read-only after.

#include <cstdint>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "handlers/sessionCookie.h"

namespace tally::shell {
class requestContext;
}

namespace tally::handlers {

struct userData;

inline constexpr std::int64_t kDefaultSessionSeconds = 12 * 60 * 60;

struct sessionSettings {
  std::string key;  // never printed
  std::int64_t lifetimeSeconds = kDefaultSessionSeconds;
};

// Reads TALLY_SESSION_KEY (unset or empty: sign-in off) and, when it is set, the cookie
// lifetime TALLY_SESSION_SECONDS (unset: 12 hours). A key shorter than 32 bytes or a lifetime
// that is not a whole number of seconds from 1 to a year fails; the setting is then unchanged.
base::outcome loadSessionSettings();
// Replaces the process-wide setting (nullopt: sign-in off); start-up and tests only.
void setSessionSettings(std::optional<sessionSettings> settings);
bool signInRequired();

// Adds the Set-Cookie field that signs `account` in, for the answer still to be written.
// Secure when the request came through a trusted proxy that saw HTTPS. False when the cookie
// cannot be sealed.
bool issueSessionCookie(shell::requestContext& request, const userData& account);

// Answers 401 (no valid session) or 403 (a session that may not do this) and counts the refusal.
void refuse(shell::requestContext& request, int status);

// The session of the first valid session cookie that the request carries, or nullopt.
std::optional<session> requestSession(const shell::requestContext& request);

}  // namespace tally::handlers
