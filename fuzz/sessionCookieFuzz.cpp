// Arbitrary bytes as a Cookie field: every session cookie in it is opened, and whatever opens
// must seal back to the very same value; a request carrying the bytes as its Cookie fields
// gives exactly those sessions, none past the length limit. The bytes are also sealed as a role
// and opened again, and screened as the Content-Type and Sec-Fetch-Site of a write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/sessionCookie.h"
#include "handlers/signIn.h"
#include "shell/request.h"

namespace {

constexpr std::string_view kKey = "fuzzing key, thirty-two bytes or more";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace handlers = tally::handlers;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t opened = 0;
  for (std::string_view value : handlers::sessionCookieValues(input)) {
    if (const auto session = handlers::openSession(value, kKey, 0)) {
      if (handlers::sealSession(*session, kKey) != value) std::abort();
      ++opened;
    }
  }
  const handlers::session made{static_cast<std::int64_t>(size) - 3, std::string(input),
                               static_cast<std::int64_t>(size) + 1};
  const std::string sealed = handlers::sealSession(made, kKey);
  if (handlers::openSession(sealed, kKey, static_cast<std::int64_t>(size)) != made) std::abort();
  if (handlers::openSession(sealed, kKey, made.expiresAt)) std::abort();

  // A request's sessions are read as of now, so only cookies sealed to expire later open:
  // at most those that opened above, and none at all past the limit.
  handlers::setSessionSettings(handlers::sessionSettings{std::string(kKey), 60});
  tally::shell::requestContext request;
  request.reset(nullptr);
  request.headers = {{"Cookie", std::string(input)}};
  const std::vector<handlers::session> sessions = handlers::requestSessions(request);
  if (sessions.size() > opened || (size > handlers::kCookieBytesLimit && !sessions.empty()))
    std::abort();

  // Parameters never change what a media type is.
  if (handlers::isJsonMediaType(input) !=
      handlers::isJsonMediaType(std::string(input) + "; charset=utf-8"))
    std::abort();
  (void)handlers::isSameOriginFetch(input);
  return 0;
}
