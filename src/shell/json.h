#pragma once
// The JSON codec of the endpoints: the first JSON value of a text decoded into a record, and a
// record, a list of records or null encoded as indented JSON text. Records describe their fields
// once (base/record.h); one walk per direction below reads that table. The request exchange
// built on it is in exchange.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/record.h"

namespace tally::shell {

// Decodes the first JSON value of `text` into *record; whatever follows that value is not
// looked at. False when the text holds no complete, well-formed first value (*record untouched)
// or when a value does not fit its field (the other members are stored all the same).
template <class Record>
bool decodeJson(std::string_view text, Record* record);

// Indented JSON text of a record, of a std::vector of records (a bare array; an empty one is
// null) or of nullptr (null).
template <class Value>
std::string encodeJson(const Value& value);

namespace detail {

// Walks one JSON value whose syntax has been checked already (firstValue, readFirstValue).
// Given other text it stays within bounds and ends early, but stores nonsense.
class jsonReader {
 public:
  enum class kind { object, array, text, number, boolean, null, end };

  explicit jsonReader(std::string_view text) : text_(text) {}

  kind peek();  // the kind of the next value, after white space
  void enterObject();
  // Reads the next member's key and its colon; false once the object is closed.
  bool nextMember(std::string* key);
  void enterArray();
  bool nextElement();  // false once the array is closed
  void skipValue();
  // Consumes a number; stores it and returns true only for a whole number in the int64 range.
  bool readInteger(std::int64_t* value);
  void readText(std::string* value);  // replaces *value with the decoded text

  void mismatch() { mismatched_ = true; }
  bool mismatched() const { return mismatched_; }

 private:
  void skipSpace();
  void skipText();

  std::string_view text_;
  std::size_t at_ = 0;
  bool mismatched_ = false;
};

// Appends JSON text to one string. Nesting is driven by the record types, so it is bounded.
class jsonWriter {
 public:
  explicit jsonWriter(std::string* out) : out_(out) {}

  void null() { out_->append("null"); }
  void integer(std::int64_t value);
  void text(std::string_view value);
  void open(char bracket) {
    out_->push_back(bracket);
    ++depth_;
  }
  // A comma after the previous member, a line end and the member's indentation.
  void startMember(bool first);
  void key(std::string_view name);
  void close(char bracket, bool empty);

 private:
  std::string* out_;
  std::size_t depth_ = 0;
};

// Index of the field that `key` selects: an exact match first, then one under simple case
// folding; `count` when none does.
std::size_t matchKey(std::string_view key, const std::string_view* keys, std::size_t count);

// Finds the first JSON value of `text` and checks its syntax; false if there is none.
bool firstValue(std::string_view text, std::string_view* value);
// The same over a byte stream that `read` delivers in pieces (it returns how many bytes it put
// in the buffer, 0 at the end); reads no further than the value's end, keeps only its bytes.
using pieceReader = std::function<std::size_t(char* buffer, std::size_t size)>;
bool readFirstValue(const pieceReader& read, std::string* value);

template <class Record>
constexpr auto keysOf() {
  return std::apply(
      [](const auto&... entry) {
        return std::array<std::string_view, sizeof...(entry)>{entry.key...};
      },
      Record::fields());
}

template <class Value>
void readValue(jsonReader& in, Value* value);

template <class Record, std::size_t... I>
void readField(jsonReader& in, Record* record, std::size_t index, std::index_sequence<I...>) {
  constexpr auto fields = Record::fields();
  ((index == I ? readValue(in, &(record->*std::get<I>(fields).member)) : void()), ...);
}

template <class Record>
void readObject(jsonReader& in, Record* record) {
  static constexpr auto keys = keysOf<Record>();
  in.enterObject();
  std::string key;
  while (in.nextMember(&key)) {
    const std::size_t index = matchKey(key, keys.data(), keys.size());
    if (index < keys.size())
      readField(in, record, index, std::make_index_sequence<keys.size()>{});
    else
      in.skipValue();
  }
}

template <class Value>
void readValue(jsonReader& in, Value* value) {
  using kind = jsonReader::kind;
  const kind next = in.peek();
  if (next == kind::null) return in.skipValue();
  if constexpr (std::is_same_v<Value, std::int64_t>) {
    if (next == kind::number) {
      if (!in.readInteger(value)) in.mismatch();
      return;
    }
  } else if constexpr (std::is_same_v<Value, std::string>) {
    if (next == kind::text) return in.readText(value);
  } else if constexpr (base::isList<Value>::value) {
    if (next == kind::array) {
      Value decoded;
      in.enterArray();
      while (in.nextElement()) readValue(in, &decoded.emplace_back());
      *value = std::move(decoded);
      return;
    }
  } else {
    if (next == kind::object) return readObject(in, value);
  }
  in.skipValue();
  in.mismatch();
}

// A whole body that is not an object (or null) stores nothing.
template <class Record>
bool storeValue(std::string_view value, Record* record) {
  jsonReader in(value);
  const jsonReader::kind next = in.peek();
  if (next == jsonReader::kind::null) return true;
  if (next != jsonReader::kind::object) return false;
  readObject(in, record);
  return !in.mismatched();
}

template <class Value>
void writeValue(jsonWriter& out, const Value& value);

template <class Entry, class Record>
void writeMember(jsonWriter& out, const Entry& entry, const Record& record, bool* first) {
  out.startMember(*first);
  *first = false;
  out.key(entry.key);
  if (entry.use == base::fieldUse::blankInAnswers)
    out.text("");
  else
    writeValue(out, record.*entry.member);
}

template <class Value>
void writeValue(jsonWriter& out, const Value& value) {
  if constexpr (std::is_same_v<Value, std::nullptr_t>) {
    out.null();
  } else if constexpr (std::is_same_v<Value, std::int64_t>) {
    out.integer(value);
  } else if constexpr (std::is_same_v<Value, std::string>) {
    out.text(value);
  } else if constexpr (base::isList<Value>::value) {
    if (value.empty()) return out.null();  // lists are built by appending to none
    out.open('[');
    bool first = true;
    for (const auto& element : value) {
      out.startMember(first);
      first = false;
      writeValue(out, element);
    }
    out.close(']', false);
  } else {
    out.open('{');
    bool first = true;
    std::apply([&](const auto&... entry) { (writeMember(out, entry, value, &first), ...); },
               Value::fields());
    out.close('}', first);
  }
}

// Roughly the length of the text, so that it is built in one allocation: texts are counted
// unescaped and indentation at an average depth.
template <class Value>
std::size_t sizeHint(const Value& value) {
  if constexpr (std::is_same_v<Value, std::nullptr_t> || std::is_same_v<Value, std::int64_t>) {
    return 20;
  } else if constexpr (std::is_same_v<Value, std::string>) {
    return value.size() + 2;
  } else if constexpr (base::isList<Value>::value) {
    std::size_t size = 4;
    for (const auto& element : value) size += 12 + sizeHint(element);
    return size;
  } else {
    return std::apply(
        [&](const auto&... entry) {
          return (std::size_t{4} + ... + (16 + entry.key.size() + sizeHint(value.*entry.member)));
        },
        Value::fields());
  }
}

}  // namespace detail

template <class Record>
bool decodeJson(std::string_view text, Record* record) {
  std::string_view value;
  return detail::firstValue(text, &value) && detail::storeValue(value, record);
}

template <class Value>
std::string encodeJson(const Value& value) {
  std::string text;
  text.reserve(detail::sizeHint(value));
  detail::jsonWriter out(&text);
  detail::writeValue(out, value);
  return text;
}

}  // namespace tally::shell
