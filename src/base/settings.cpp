/*
 * Turns environment variables into checked start-up values. wholeNumberSetting fetches the text
 * with settingText, lets parseWholeNumber judge it and words a refusal through refusedSetting,
 * while settingNeeds looks only at whether two variables are set, not at what they hold.
 */
#include "base/settings.h"

#include <cstdlib>
#include <string>

#include "base/ascii.h"
#include "base/text.h"

namespace tally::base {

std::optional<std::string_view> settingText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the environment itself, so it must not be kept across a change to the
  // variable.
  return std::string_view(value);
}

outcome refusedSetting(std::string_view name, std::string_view reason) {
  std::string text(name);
  text.append(": ").append(reason);
  return outcome::failure(std::move(text));
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text, std::int64_t low,
                                             std::int64_t high) {
  std::int64_t number = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    // Past `high` the digits still have to be digits, but the number stops growing.
    valid = valid && isDigit(c);
    // With high 50, "999" goes 9, 99 and then stays 99: too large to pass, yet never near
    // overflow, however many digits follow.
    if (valid && number <= high) number = number * 10 + (c - '0');
  }
  if (!valid || number < low || number > high) return std::nullopt;
  return number;
}

outcome wholeNumberSetting(const char* name, std::int64_t low, std::int64_t high,
                           std::int64_t* value) {
  const std::optional<std::string_view> text = settingText(name);
  if (!text) return outcome::success();
  const std::optional<std::int64_t> number = parseWholeNumber(*text, low, high);
  if (!number)
    return refusedSetting(name, quotedText(*text) + " is not a whole number from " +
                                    std::to_string(low) + " to " + std::to_string(high));
  *value = *number;
  return outcome::success();
}

outcome settingNeeds(const char* dependent, const char* required) {
  if (!settingText(dependent) || settingText(required)) return outcome::success();
  return refusedSetting(dependent, std::string("is set without ") + required);
}

}  // namespace tally::base
