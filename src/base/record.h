#pragma once
// The vocabulary of record descriptions. A record lists its fields once, in declared order:
//
//   static constexpr auto fields() {
//     return std::tuple{base::field{"tid", &task::tid}, base::field{"name", &task::name}};
//   }
//
// Members are std::int64_t, std::string or std::vector<record>. That one table drives JSON
// decoding and encoding and the reading of database rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tally::base {

enum class fieldUse { always, blankInAnswers };

template <class Record, class Member>
struct field {
  std::string_view key;
  Member Record::*member;
  fieldUse use = fieldUse::always;
};
template <class Record, class Member, class... Use>  // clang before 17 needs this guide
field(std::string_view, Member Record::*, Use...)->field<Record, Member>;

template <class T>
struct isList : std::false_type {};
template <class T>
struct isList<std::vector<T>> : std::true_type {};

template <class Record>
constexpr std::size_t fieldCount() {
  return std::tuple_size_v<decltype(Record::fields())>;
}

}  // namespace tally::base
