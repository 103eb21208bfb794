// Arbitrary bytes as a Cookie field: every session cookie in it is opened, and whatever opens
// must seal back to the very same value. The bytes are also sealed as a role and opened again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/sessionCookie.h"

namespace {

constexpr std::string_view kKey = "fuzzing key, thirty-two bytes or more";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace handlers = tally::handlers;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view value : handlers::sessionCookieValues(input)) {
    if (const auto opened = handlers::openSession(value, kKey, 0)) {
      if (handlers::sealSession(*opened, kKey) != value) std::abort();
    }
  }
  const handlers::session made{static_cast<std::int64_t>(size) - 3, std::string(input),
                               static_cast<std::int64_t>(size) + 1};
  const std::string sealed = handlers::sealSession(made, kKey);
  if (handlers::openSession(sealed, kKey, static_cast<std::int64_t>(size)) != made) std::abort();
  if (handlers::openSession(sealed, kKey, made.expiresAt)) std::abort();
  return 0;
}
