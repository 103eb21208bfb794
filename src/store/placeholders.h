#pragma once
// The service's statements are written with positional `?` placeholders; PostgreSQL numbers
// its own ($1, $2, ...). Pure functions, safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::store {

struct numberedStatement {
  std::string text;
  std::size_t placeholders = 0;
};

// Replaces each `?` by $1, $2, ... in order, leaving alone those inside single-quoted literals,
// double-quoted names, "--" comments and "/* */" comments. Unterminated quotes or comments run
// to the end of the text, as the server would read them.
numberedStatement numberPlaceholders(std::string_view sql);

}  // namespace tally::store
