#pragma once
// The service's own start-up settings, each an environment variable, read once before the
// listener opens. A setting is absent or valid: set to anything else, the empty text included,
// it is refused with a text of one shape, "NAME: reason", and start-up stops.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/outcome.h"

namespace tally::base {

// The variable's value; set to the empty text is a value, unset is nullopt.
std::optional<std::string_view> settingText(const char* name);

// "NAME: reason", the text of every refused setting.
outcome refusedSetting(std::string_view name, std::string_view reason);

// `text` as a whole number written in decimal digits only (leading zeros allowed), when it is
// one from `low` to `high`; `high` is below 10^17.
std::optional<std::int64_t> parseWholeNumber(std::string_view text, std::int64_t low,
                                             std::int64_t high);

// The setting as parseWholeNumber reads it. Unset leaves *value as it is; refused:
// "NAME: "TEXT" is not a whole number from LOW to HIGH".
outcome wholeNumberSetting(const char* name, std::int64_t low, std::int64_t high,
                           std::int64_t* value);

// Refuses `dependent` when it is set and `required` is not: it would be ignored.
outcome settingNeeds(const char* dependent, const char* required);

}  // namespace tally::base
