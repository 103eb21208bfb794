#pragma once
// The signed session cookie: who signed in, in which role, until when. The cookie carries all
// of it, authenticated with HMAC-SHA-256 under the process's session key, so any process that
// holds the same key accepts it and none keeps a record of sessions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::handlers {

inline constexpr std::string_view kSessionCookieName = "tally_session";
inline constexpr std::size_t kMinimumSessionKeyBytes = 32;

struct session {
  std::int64_t uid = 0;
  std::string role;
  std::int64_t expiresAt = 0;  // seconds since 1970-01-01 UTC; valid before this second
  bool operator==(const session&) const = default;
};

// The cookie value: "UID.EXPIRY.ROLE.MAC", ROLE and MAC in unpadded base64url, so that it
// holds only characters a cookie value may hold. Empty when the MAC cannot be computed.
std::string sealSession(const session& signedIn, std::string_view key);

// The session sealed in `value` when it is well formed, its MAC is right under `key` and it
// has not expired at `now` (seconds since 1970); otherwise nullopt.
std::optional<session> openSession(std::string_view value, std::string_view key, std::int64_t now);

// The values of the cookies named kSessionCookieName in one Cookie field value, in order.
std::vector<std::string_view> sessionCookieValues(std::string_view cookieField);

}  // namespace tally::handlers
