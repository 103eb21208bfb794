/*
 * Copies a statement byte by byte while tracking which lexical context it is in, so that only a
 * `?` met in plain code is rewritten and counted.
 */
#include "store/placeholders.h"

namespace tally::store {

numberedStatement numberPlaceholders(std::string_view sql) {
  numberedStatement numbered;
  // `?` to `$1` adds one byte, so the spare eight cover eight placeholders; more may reallocate.
  numbered.text.reserve(sql.size() + 8);
  enum class inside { code, literal, name, lineComment, blockComment } where = inside::code;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char following = i + 1 < sql.size() ? sql[i + 1] : '\0';
    switch (where) {
      case inside::code:
        if (c == '?') {
          // Counting before printing starts at 1 and leaves the total equal to the last number: `a
          // = ? AND b = '?'` gives `a = $1 AND b = '?'` and a count of 1.
          numbered.text.append("$").append(std::to_string(++numbered.placeholders));
          continue;
        }
        if (c == '\'') where = inside::literal;
        if (c == '"') where = inside::name;
        if (c == '-' && following == '-') where = inside::lineComment;
        if (c == '/' && following == '*') {
          where = inside::blockComment;
          numbered.text.push_back(c);
          numbered.text.push_back(following);
          ++i;  // "/*/" does not close the comment it opens
          continue;
        }
        break;
      case inside::literal:  // a doubled quote closes and reopens: the same text either way
        if (c == '\'') where = inside::code;
        break;
      case inside::name:
        if (c == '"') where = inside::code;
        break;
      case inside::lineComment:
        if (c == '\n') where = inside::code;
        break;
      case inside::blockComment:
        if (c == '*' && following == '/') {
          numbered.text.push_back(c);
          numbered.text.push_back(following);
          ++i;
          where = inside::code;
          continue;
        }
        break;
    }
    numbered.text.push_back(c);
  }
  return numbered;
}

}  // namespace tally::store
