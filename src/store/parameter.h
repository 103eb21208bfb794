#pragma once
// A positional statement value, as both engines bind it.

#include <cstdint>
#include <string>
#include <variant>

namespace tally::store {

// Bound as a 64-bit integer, or as text (copied; "" is text, not NULL).
using parameter = std::variant<std::int64_t, std::string>;

}  // namespace tally::store
