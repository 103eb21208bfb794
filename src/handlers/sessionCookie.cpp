/*
 * Converts a session to signed text and back. sealSession joins the decimal and base64url parts
 * with dots and appends a MAC over them; openSession splits off that MAC, verifies it and only
 * then parses the fields. The decoders accept just the spelling that the encoders produce, so a
 * session has one text form. Callers pass in the key and the current time, and no state is kept
 * between calls.
 */
#include "handlers/sessionCookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <system_error>
#include <utility>

#include "base/ascii.h"

namespace tally::handlers {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Names the format in what is signed, so a MAC made for anything else never fits a cookie.
constexpr std::string_view kMacContext = "tally session 1\n";
constexpr std::size_t kMacBytes = 32;

std::string base64url(std::string_view bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[bits >> count & 0x3f];
    }
  }
  // Leftover bits are padded with zeros on the right. The single byte 0x4D yields 19 (T), then its
  // last two bits as 16 (Q), so "TQ".
  if (count > 0) out += kAlphabet[bits << (6 - count) & 0x3f];
  return out;
}

// Only the one spelling base64url() makes: no padding, no stray bits in the last character.
std::optional<std::string> fromBase64url(std::string_view text) {
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    // At most 12 bits are still unread at this point, so the mask drops only bits already written
    // out.
    bits = (bits << 6 | static_cast<std::uint32_t>(digit)) & 0xffff;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  // The unused low bits must be zero: "TQ" decodes to 0x4D, while "TR" leaves a 1 behind and is
  // refused.
  if ((bits & ((1U << count) - 1)) != 0) return std::nullopt;
  return out;
}

// A decimal as std::to_chars writes it: an optional "-", no leading zeros, no "+", no blanks.
std::optional<std::int64_t> fromDecimal(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  // Refuses an empty text, "-", "007" and also "-0", where the digits are shorter than the text; a
  // plain "0" passes.
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || digits.size() < text.size())))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range number sets the error; trailing characters, as in "12x", leave end short of
  // the text's end.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string decimal(std::int64_t value) {
  // Room enough for the longest value, the 20 characters of -9223372036854775808.
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

using macBytes = std::array<unsigned char, kMacBytes>;

bool computeMac(std::string_view payload, std::string_view key, macBytes* out) {
  const std::string message = std::string(kMacContext) + std::string(payload);
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out->data(),
              &length) != nullptr &&
         length == kMacBytes;
}

}  // namespace

std::string sealSession(const session& signedIn, std::string_view key) {
  const std::string payload =
      decimal(signedIn.uid) + "." + decimal(signedIn.expiresAt) + "." + base64url(signedIn.role);
  macBytes tag{};
  if (!computeMac(payload, key, &tag)) return {};
  return payload + "." +
         base64url(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
}

std::optional<session> openSession(std::string_view value, std::string_view key, std::int64_t now) {
  // The last dot starts the MAC, because the base64url alphabet has no dot.
  const std::size_t macDot = value.rfind('.');
  if (macDot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = value.substr(0, macDot);
  const std::optional<std::string> tag = fromBase64url(value.substr(macDot + 1));
  // The size is checked first because the comparison below reads kMacBytes bytes from the tag.
  if (!tag || tag->size() != kMacBytes) return std::nullopt;
  macBytes expected{};
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a guessed MAC was right.
  if (!computeMac(payload, key, &expected) ||
      CRYPTO_memcmp(expected.data(), tag->data(), kMacBytes) != 0)
    return std::nullopt;

  const std::size_t first = payload.find('.');
  // A missing first dot is passed on as npos; adding 1 to it would wrap to 0 and search from the
  // start again.
  const std::size_t second = first == std::string_view::npos ? first : payload.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> uid = fromDecimal(payload.substr(0, first));
  const std::optional<std::int64_t> expiresAt =
      fromDecimal(payload.substr(first + 1, second - first - 1));
  // A third dot in the payload ends up in the role text, where the decoder refuses it.
  std::optional<std::string> role = fromBase64url(payload.substr(second + 1));
  if (!uid || !expiresAt || !role || now >= *expiresAt) return std::nullopt;
  return session{*uid, std::move(*role), *expiresAt};
}

// The views point into the caller's text and are valid only as long as it is. Repeated names all
// come back, and empty values count too.
std::vector<std::string_view> sessionCookieValues(std::string_view cookieField) {
  std::vector<std::string_view> values;
  while (!cookieField.empty()) {
    const std::size_t semicolon = cookieField.find(';');
    const std::string_view pair = base::trim(cookieField.substr(0, semicolon));
    cookieField = semicolon == std::string_view::npos ? std::string_view()
                                                      : cookieField.substr(semicolon + 1);
    // Splits at the first equals sign, so a value may contain more of them; a pair without one is
    // skipped.
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (base::trim(pair.substr(0, equals)) == kSessionCookieName)
      values.push_back(base::trim(pair.substr(equals + 1)));
  }
  return values;
}

}  // namespace tally::handlers
