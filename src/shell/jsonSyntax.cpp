/*
 * A state machine driven byte by byte finds where a JSON value starts and ends. The feed loop
 * skips leading blanks and hands bytes to advance, which picks the structure, text or number rules
 * by the current mode; the step returned tells the loop to move on, look at the same byte again or
 * stop. All progress sits in the scanner's members, so a value may be split between pieces at any
 * byte. When the input runs out with the state still at more, finish decides. firstValue scans one
 * whole text and yields a view into it, while readFirstValue scans pieces and gathers the value's
 * bytes.
 */
#include "shell/json.h"

// The syntax check of the first JSON value of a text or a byte stream, before jsonReader walks it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace tally::shell {

namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::size_t kChunkSize = 4096;

bool isSpace(unsigned char c) { return base::isBlank(static_cast<char>(c)); }
bool isDigit(unsigned char c) { return base::isDigit(static_cast<char>(c)); }
int hexValue(unsigned char c) { return base::hexValue(static_cast<char>(c)); }

// Finds where the first JSON value of a byte stream ends, checking its syntax on the way. Fed
// piece by piece, it keeps the open brackets (bounded by kMaxDepth), never the bytes.
class valueScanner {
 public:
  enum class result { more, done, failed };
  struct progress {
    std::size_t start;  // where the value begins in these bytes (their size: not yet)
    std::size_t end;    // just past the last byte examined that belongs to the value
    result state;
  };

  progress feed(std::string_view bytes);
  // The input has ended: only a number at the top level can be completed by that.
  result finish() const;

 private:
  enum class mode : std::uint8_t {
    value,
    objectStart,
    arrayStart,
    key,
    colon,
    afterValue,
    text,
    escape,
    hex,
    literal,
    minus,
    zero,
    integer,
    dot,
    fraction,
    exponentMark,
    exponentSign,
    exponent,
  };
  // reconsider offers the same byte again under the new mode; complete counts the current byte as
  // part of the value, completeBefore leaves it out.
  enum class step { consumed, reconsider, complete, completeBefore, invalid };

  step advance(unsigned char c);
  step advanceStructure(unsigned char c);
  step advanceText(unsigned char c);
  step advanceNumber(unsigned char c);
  step startValue(unsigned char c);
  step valueEnded();
  step numberEnded();
  step closeContainer();

  std::vector<char> open_;  // '{' or '[' per level
  mode mode_ = mode::value;
  bool started_ = false;
  // Tells the closing quote of a key, which a colon must follow, from that of a value.
  bool inKey_ = false;
  int hexLeft_ = 0;
  std::string_view literal_;  // what is still to come of true, false or null
};

valueScanner::progress valueScanner::feed(std::string_view bytes) {
  // A value begun in an earlier piece goes on at byte 0 of this one. Otherwise the start stays at
  // the size until a non-blank byte comes, so a piece of blanks gives an empty range.
  std::size_t start = started_ ? 0 : bytes.size();
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!started_) {
      if (isSpace(c)) {
        ++i;
        continue;
      }
      started_ = true;
      start = i;
    }
    // Bytes from 0x80 up pass here without a UTF-8 check; jsonReader::readText later replaces
    // malformed ones with U+FFFD.
    if (mode_ == mode::text && c != '"' && c != '\\' && c >= 0x20) {
      ++i;  // the bulk of a text: nothing to check
      continue;
    }
    switch (advance(c)) {
      case step::consumed:
        ++i;
        break;
      // The index stays put. This cannot loop forever, because numberEnded has set afterValue,
      // which never asks for the byte again.
      case step::reconsider:
        break;
      case step::complete:
        return {start, i + 1, result::done};
      case step::completeBefore:
        // For "12,5" the comma at index 2 ends the number, so the range is 0 to 2 and holds "12".
        return {start, i, result::done};
      case step::invalid:
        return {start, i, result::failed};
    }
  }
  return {start, bytes.size(), result::more};
}

valueScanner::result valueScanner::finish() const {
  // The modes in which a number may stop. "-", "1." and "1e+" end in other modes and fail, and
  // "[1" fails because its bracket is still open.
  const bool numberComplete = mode_ == mode::zero || mode_ == mode::integer ||
                              mode_ == mode::fraction || mode_ == mode::exponent;
  return started_ && open_.empty() && numberComplete ? result::done : result::failed;
}

valueScanner::step valueScanner::valueEnded() {
  if (open_.empty()) return step::complete;
  mode_ = mode::afterValue;
  return step::consumed;
}

// A number ends at the first byte that cannot continue it, which then belongs to what follows.
valueScanner::step valueScanner::numberEnded() {
  if (open_.empty()) return step::completeBefore;
  mode_ = mode::afterValue;
  return step::reconsider;
}

valueScanner::step valueScanner::closeContainer() {
  // Callers have already matched the bracket against the innermost open one, so the stack is not
  // empty here.
  open_.pop_back();
  return valueEnded();
}

valueScanner::step valueScanner::startValue(unsigned char c) {
  // The mode stays as it is, so after "[ " a closing bracket is still accepted as an empty array.
  if (isSpace(c)) return step::consumed;
  switch (c) {
    case '{':
    case '[':
      if (open_.size() >= kMaxDepth) return step::invalid;
      open_.push_back(static_cast<char>(c));
      mode_ = c == '{' ? mode::objectStart : mode::arrayStart;
      return step::consumed;
    case '"':
      inKey_ = false;
      mode_ = mode::text;
      return step::consumed;
    case 't':
      // The view refers to a string literal, which outlives the scanner, so a word may be split
      // between pieces.
      literal_ = "rue";
      break;
    case 'f':
      literal_ = "alse";
      break;
    case 'n':
      literal_ = "ull";
      break;
    case '-':
      mode_ = mode::minus;
      return step::consumed;
    case '0':
      // No digit may follow a leading zero: "[01]" fails at the 1, while "01" at the top level
      // ends as the value "0".
      mode_ = mode::zero;
      return step::consumed;
    default:
      if (!isDigit(c)) return step::invalid;
      mode_ = mode::integer;
      return step::consumed;
  }
  mode_ = mode::literal;
  return step::consumed;
}

valueScanner::step valueScanner::advance(unsigned char c) {
  switch (mode_) {
    case mode::value:
    case mode::arrayStart:
    case mode::objectStart:
    case mode::key:
    case mode::colon:
    case mode::afterValue:
      return advanceStructure(c);
    case mode::text:
    case mode::escape:
    case mode::hex:
      return advanceText(c);
    case mode::literal:
      if (static_cast<char>(c) != literal_.front()) return step::invalid;
      literal_.remove_prefix(1);
      return literal_.empty() ? valueEnded() : step::consumed;
    case mode::minus:
    case mode::integer:
    case mode::zero:
    case mode::dot:
    case mode::fraction:
    case mode::exponentMark:
    case mode::exponentSign:
    case mode::exponent:
      return advanceNumber(c);
  }
  return step::invalid;
}

// Between values: brackets, keys, colons and commas.
valueScanner::step valueScanner::advanceStructure(unsigned char c) {
  switch (mode_) {
    case mode::value:
      return startValue(c);
    case mode::arrayStart:
      // Accepted only straight after the opening bracket. A comma leads to the value mode instead,
      // so "[1,]" is refused.
      if (c == ']') return closeContainer();
      return startValue(c);
    case mode::objectStart:
      if (c == '}') return closeContainer();
      [[fallthrough]];
    case mode::key:
      if (isSpace(c)) return step::consumed;
      if (c != '"') return step::invalid;
      inKey_ = true;
      mode_ = mode::text;
      return step::consumed;
    case mode::colon:
      if (isSpace(c)) return step::consumed;
      if (c != ':') return step::invalid;
      mode_ = mode::value;
      return step::consumed;
    case mode::afterValue:
      if (isSpace(c)) return step::consumed;
      if (c == ',') {
        // back() is valid because afterValue is entered only while a bracket is open. After a
        // comma an object needs a key, so "{"a":1,}" is refused.
        mode_ = open_.back() == '{' ? mode::key : mode::value;
        return step::consumed;
      }
      if ((c == '}' && open_.back() == '{') || (c == ']' && open_.back() == '[')) {
        return closeContainer();
      }
      return step::invalid;
    default:
      return step::invalid;
  }
}

// Inside a text, a key's or a value's: its end, and escapes.
valueScanner::step valueScanner::advanceText(unsigned char c) {
  switch (mode_) {
    case mode::text:
      if (c == '\\') {
        mode_ = mode::escape;
        return step::consumed;
      }
      if (c != '"') return step::invalid;  // an unescaped control character
      if (!inKey_) return valueEnded();
      inKey_ = false;
      mode_ = mode::colon;
      return step::consumed;
    case mode::escape:
      if (c == 'u') {
        // The count is a member, so an escape may be cut between pieces. Only the digits are
        // checked here; surrogates are paired or replaced when decodeEscape reads the text.
        hexLeft_ = 4;
        mode_ = mode::hex;
        return step::consumed;
      }
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
        return step::invalid;
      }
      mode_ = mode::text;
      return step::consumed;
    case mode::hex:
      if (hexValue(c) < 0) return step::invalid;
      if (--hexLeft_ == 0) mode_ = mode::text;
      return step::consumed;
    default:
      return step::invalid;
  }
}

// Inside a number: sign, integer part, fraction and exponent.
valueScanner::step valueScanner::advanceNumber(unsigned char c) {
  const auto exponentOrEnd = [&]() {
    if (c != 'e' && c != 'E') return numberEnded();
    mode_ = mode::exponentMark;
    return step::consumed;
  };
  switch (mode_) {
    case mode::minus:
      if (!isDigit(c)) return step::invalid;
      mode_ = c == '0' ? mode::zero : mode::integer;
      return step::consumed;
    case mode::integer:
      if (isDigit(c)) return step::consumed;
      // Apart from taking further digits, an integer continues just as a lone zero does.
      [[fallthrough]];
    case mode::zero:
      if (c == '.') {
        mode_ = mode::dot;
        return step::consumed;
      }
      return exponentOrEnd();
    case mode::dot:
      if (!isDigit(c)) return step::invalid;
      mode_ = mode::fraction;
      return step::consumed;
    case mode::fraction:
      if (isDigit(c)) return step::consumed;
      return exponentOrEnd();
    case mode::exponentMark:
      if (c == '+' || c == '-') {
        mode_ = mode::exponentSign;
        return step::consumed;
      }
      // The sign is optional, but at least one digit must follow: "1e5" and "1e+5" pass, "1e" does
      // not.
      [[fallthrough]];
    case mode::exponentSign:
      if (!isDigit(c)) return step::invalid;
      mode_ = mode::exponent;
      return step::consumed;
    case mode::exponent:
      if (isDigit(c)) return step::consumed;
      return numberEnded();
    default:
      return step::invalid;
  }
}

}  // namespace

namespace detail {

bool firstValue(std::string_view text, std::string_view* value) {
  valueScanner scan;
  valueScanner::progress found = scan.feed(text);
  // A text such as "42" runs out while the number could still grow; its range already reaches the
  // end of the text, so only the state changes.
  if (found.state == valueScanner::result::more && scan.finish() == valueScanner::result::done) {
    found.state = valueScanner::result::done;
  }
  if (found.state != valueScanner::result::done) return false;
  *value = text.substr(found.start, found.end - found.start);
  return true;
}

// Appends to *value without clearing it, and on false the bytes of earlier pieces may remain
// there. A top-level number is known to be complete only at the next byte or the end of the
// stream.
bool readFirstValue(const pieceReader& read, std::string* value) {
  valueScanner scan;
  std::array<char, kChunkSize> chunk;
  for (;;) {
    const std::size_t count = read(chunk.data(), chunk.size());
    if (count == 0) return scan.finish() == valueScanner::result::done;
    const valueScanner::progress found = scan.feed(std::string_view(chunk.data(), count));
    if (found.state == valueScanner::result::failed) return false;
    // With the pieces "  {"a"" and ":1} x", the first adds "{"a"" from index 2 and the second adds
    // ":1}", leaving out what follows.
    value->append(chunk.data() + found.start, found.end - found.start);
    if (found.state == valueScanner::result::done) return true;
  }
}

}  // namespace detail

}  // namespace tally::shell
