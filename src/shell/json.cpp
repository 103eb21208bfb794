#include "shell/json.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/outcome.h"
#include "base/text.h"

namespace tally::shell {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isSpace(unsigned char c) { return base::isBlank(static_cast<char>(c)); }
int hexValue(unsigned char c) { return base::hexValue(static_cast<char>(c)); }

// Four hex digits at text[at], or -1.
long hex4(std::string_view text, std::size_t at) {
  // Too few characters count as a bad escape. "00e9" gives 14 * 16 + 9 = 233.
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hexValue(static_cast<unsigned char>(text[at + i]));
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Appends what the escape at text[at] (a backslash with at least one byte after it) stands for,
// and returns where the text goes on after it.
std::size_t decodeEscape(std::string_view text, std::size_t at, std::string* value) {
  const char escaped = text[at + 1];
  at += 2;
  switch (escaped) {
    case 'b':
      value->push_back('\b');
      break;
    case 'f':
      value->push_back('\f');
      break;
    case 'n':
      value->push_back('\n');
      break;
    case 'r':
      value->push_back('\r');
      break;
    case 't':
      value->push_back('\t');
      break;
    case 'u': {
      long point = hex4(text, at);
      if (point < 0) break;
      at += 4;
      if (point >= 0xD800 && point <= 0xDFFF) {
        // A high surrogate followed by an escaped low one is a pair; anything else leaves
        // this one alone, and the escape after it is decoded on its own.
        const long low = text.substr(at, 2) == "\\u" ? hex4(text, at + 2) : -1;
        if (point <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        } else {
          point = 0xFFFD;
        }
      }
      base::appendUtf8(static_cast<std::uint32_t>(point), value);
      break;
    }
    default:  // the quote, the backslash and the slash stand for themselves
      value->push_back(escaped);
  }
  return at;
}

// ASCII bytes a text carries unescaped: not the quote, the backslash, a control character, nor
// <, > and &, which are escaped so that an answer can sit inside HTML unharmed.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> plain{};
  for (std::size_t c = 0x20; c < 128; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<std::size_t>(c)] = false;
  return plain;
}();

void appendEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default: {
      constexpr std::string_view digits = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
      out->append(escaped, sizeof escaped);
    }
  }
}

// `name` is a field's key, which is ASCII; the only other characters that fold onto ASCII
// letters are U+212A KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
bool foldedEqual(std::string_view key, std::string_view name) {
  // Lengths cannot be compared up front, as one letter of `name` may take two or three bytes of
  // `key`: KELVIN SIGN followed by "ey" is five bytes long and equals "key".
  std::size_t at = 0;
  for (const char expected : name) {
    if (at >= key.size()) return false;
    char folded;
    if (static_cast<unsigned char>(key[at]) < 0x80) {
      folded = base::toLower(key[at]);
      at += 1;
    } else if (key.substr(at, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      at += 3;
    } else if (key.substr(at, 2) == "\xC5\xBF") {
      folded = 's';
      at += 2;
    } else {
      return false;
    }
    if (folded != base::toLower(expected)) return false;
  }
  return at == key.size();
}

}  // namespace

namespace detail {

void jsonReader::skipSpace() {
  while (at_ < text_.size() && isSpace(static_cast<unsigned char>(text_[at_]))) ++at_;
}

jsonReader::kind jsonReader::peek() {
  skipSpace();
  if (at_ >= text_.size()) return kind::end;
  switch (text_[at_]) {
    case '{':
      return kind::object;
    case '[':
      return kind::array;
    case '"':
      return kind::text;
    case 't':
    case 'f':
      return kind::boolean;
    case 'n':
      return kind::null;
    // Stands for digits and the minus sign, but also for any other byte, so in unchecked text this
    // kind does not promise a readable number.
    default:
      return kind::number;
  }
}

// Steps over the bracket without looking at it, so the caller must have peeked first.
void jsonReader::enterObject() {
  skipSpace();
  ++at_;
}

// Separators are skipped where present, not demanded. After true, at_ stands before the member's
// value, which the caller must read or skip before calling again.
bool jsonReader::nextMember(std::string* key) {
  skipSpace();
  if (at_ >= text_.size()) return false;
  if (text_[at_] == '}') {
    ++at_;
    return false;
  }
  if (text_[at_] == ',') ++at_;
  skipSpace();
  // Without a quote here, readText moves to the end: this call reports an empty key and the next
  // one returns false.
  readText(key);
  skipSpace();
  if (at_ < text_.size() && text_[at_] == ':') ++at_;
  return true;
}

void jsonReader::enterArray() { enterObject(); }

// Moves past the comma but not the element itself; if the caller neither reads nor skips it, the
// next call reports the same element again.
bool jsonReader::nextElement() {
  skipSpace();
  if (at_ >= text_.size()) return false;
  if (text_[at_] == ']') {
    ++at_;
    return false;
  }
  if (text_[at_] == ',') ++at_;
  return true;
}

void jsonReader::skipText() {
  ++at_;  // the opening quote
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c == '"') {
      ++at_;
      return;
    }
    // A backslash takes the next byte along, so an escaped quote does not end the text. In a text
    // cut off after a backslash this steps beyond the end, which the assignment after the loop
    // corrects.
    at_ += c == '\\' ? 2 : 1;
  }
  at_ = text_.size();
}

// Without recursion: only brackets outside texts change the depth.
void jsonReader::skipValue() {
  skipSpace();
  if (at_ >= text_.size()) return;
  const char first = text_[at_];
  if (first == '"') return skipText();
  if (first == '{' || first == '[') {
    // Both kinds of bracket share one count, which is enough when the syntax is valid. Texts are
    // skipped whole, so the inner bracket of ["]"] does not count.
    std::size_t depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        skipText();
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return;
      }
    }
    return;
  }
  const std::size_t end = text_.find_first_of(" \t\r\n,:]}", at_);
  // Only unchecked text can hold a delimiter here; ending the walk keeps it moving forward.
  at_ = end == std::string_view::npos || end == at_ ? text_.size() : end;
}

// False leaves *value untouched. A fraction, an exponent or a number beyond int64 is still stepped
// over, so the walk can go on after the failure; "1.0" and "1e2" are refused even though they are
// whole numbers.
bool jsonReader::readInteger(std::int64_t* value) {
  skipSpace();
  const std::size_t begin = at_;
  while (at_ < text_.size() &&
         std::string_view("-+0123456789.eE").find(text_[at_]) != std::string_view::npos) {
    ++at_;
  }
  const std::string_view number = text_.substr(begin, at_ - begin);
  // No number stands here, so nothing would move at_; going to the end keeps a loop of the caller
  // from standing still.
  if (number.empty()) {
    at_ = text_.size();
    return false;
  }
  if (number.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (error != std::errc() || end != number.data() + number.size()) return false;
  *value = parsed;
  return true;
}

void jsonReader::readText(std::string* value) {
  value->clear();
  skipSpace();
  if (at_ >= text_.size() || text_[at_] != '"') {
    at_ = text_.size();
    return;
  }
  ++at_;
  std::size_t run = at_;  // start of bytes still to copy unchanged
  const auto flush = [&]() { value->append(text_.substr(run, at_ - run)); };
  while (at_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      flush();
      ++at_;
      return;
    }
    if (c < 0x80 && c != '\\') {
      ++at_;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = base::utf8Length(text_.substr(at_));
      if (length > 0) {
        at_ += length;
        continue;
      }
      flush();
      value->append(kReplacement);
      run = ++at_;
      continue;
    }
    flush();
    if (at_ + 1 >= text_.size()) {
      at_ = text_.size();
      return;
    }
    at_ = decodeEscape(text_, at_, value);
    run = at_;
  }
  at_ = text_.size();
  flush();
}

void jsonWriter::integer(std::int64_t value) {
  std::array<char, 24> digits;
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)error;  // 24 places hold every int64
  // to_chars writes no closing zero, so `end` has to bound the copy.
  out_->append(digits.data(), end);
}

void jsonWriter::text(std::string_view value) {
  std::string& out = *out_;
  out.push_back('"');
  std::size_t run = 0;  // start of bytes still to copy unchanged
  std::size_t at = 0;
  // Copies the waiting run, writes the replacement and drops `skip` bytes of the input. `value`
  // must not view the output string itself, which may move as it grows.
  const auto flushWith = [&](std::string_view replacement, std::size_t skip) {
    out.append(value.substr(run, at - run));
    out.append(replacement);
    at += skip;
    run = at;
  };
  while (at < value.size()) {
    const auto c = static_cast<unsigned char>(value[at]);
    if (c < 0x80) {
      if (kPlain[c]) {
        ++at;
        continue;
      }
      out.append(value.substr(run, at - run));
      appendEscape(&out, c);
      run = ++at;
      continue;
    }
    const std::size_t length = base::utf8Length(value.substr(at));
    if (length == 0) {
      flushWith("\\ufffd", 1);
    } else if (length == 3 && value.substr(at, 3) == "\xE2\x80\xA8") {
      // U+2028 and U+2029 are legal in JSON but ended a line inside string literals of older
      // JavaScript, so they go out escaped.
      flushWith("\\u2028", 3);
    } else if (length == 3 && value.substr(at, 3) == "\xE2\x80\xA9") {
      flushWith("\\u2029", 3);
    } else {
      at += length;
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

void jsonWriter::startMember(bool first) {
  if (!first) out_->push_back(',');
  out_->push_back('\n');
  // Four blanks per level: a member at depth 2 is indented by eight.
  out_->append(depth_ * 4, ' ');
}

void jsonWriter::key(std::string_view name) {
  text(name);
  out_->append(": ");
}

void jsonWriter::close(char bracket, bool empty) {
  // Lowered before the indent is written, so the bracket lines up with the line that opened it. An
  // empty container gets no line break and closes right behind its opening bracket.
  --depth_;
  if (!empty) {
    out_->push_back('\n');
    out_->append(depth_ * 4, ' ');
  }
  out_->push_back(bracket);
}

// An exact match anywhere in the list beats a folded one, hence two passes: with keys "ID" and
// "id", "id" gives 1, while "Id" gives 0, the first that folds alike. A result of `count` means no
// match and must not be used as an index.
std::size_t matchKey(std::string_view key, const std::string_view* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i] == key) return i;
  for (std::size_t i = 0; i < count; ++i)
    if (foldedEqual(key, keys[i])) return i;
  return count;
}

}  // namespace detail

}  // namespace tally::shell
