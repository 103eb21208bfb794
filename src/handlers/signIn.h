#pragma once
// Opt-in sign-in: with TALLY_SESSION_KEY set, a login hands out a signed session cookie, and
// crediting points or adding activities needs one. Unset, every endpoint stays open to all.
// The settings are start-up settings: loaded before the listener opens, read-only after.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Adds the Set-Cookie field that makes the browser drop its session cookie: no value,
// Max-Age=0, the attributes issueSessionCookie would give.
void expireSessionCookie(shell::requestContext& request);

// Answers `status` with an empty body, 401 without a valid session, 403 or 431 for a request
// that may not do this, and counts the refusal.
void refuse(shell::requestContext& request, int status);

// The Cookie bytes, all Cookie fields together, beyond which a request's sessions are not read:
// twice what a browser stores for one cookie, and what one header line may hold in the proxy
// configuration we ship.
inline constexpr std::size_t kCookieBytesLimit = 8192;

// The sessions of every valid session cookie that the request carries, in order: a cookie
// planted for a parent domain must not hide the caller's own. Empty with sign-in off, and when
// the Cookie fields hold more than kCookieBytesLimit bytes.
std::vector<session> requestSessions(const shell::requestContext& request);

// Whether a Content-Type value names JSON ("application/json", any parameters) and a
// Sec-Fetch-Site value says the request came from the service's own pages.
bool isJsonMediaType(std::string_view contentType);
bool isSameOriginFetch(std::string_view fetchSite);

// With sign-in on, a write is one that a page of the service's own origin could have sent: it
// declares a JSON body (which another origin cannot send without a preflight the service never
// grants) and, when the browser says where it came from (Sec-Fetch-Site), says same-origin.
bool fromOwnOrigin(const shell::requestContext& request);

// Why a write is refused before its body is read, with sign-in on: 403 when it is not
// fromOwnOrigin, 431 when its Cookie fields exceed kCookieBytesLimit, 401 without a valid
// session cookie. 0 when it may go on (and always with sign-in off); *callers then holds the
// request's sessions.
int refuseWrite(const shell::requestContext& request, std::vector<session>* callers);

}  // namespace tally::handlers
