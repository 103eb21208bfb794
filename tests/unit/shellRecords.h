/*
 * Plain structs whose fields() pairs a name with a pointer to each member, so that generic code
 * can walk a record without knowing its type.
 */
#pragma once
// Records of the shapes the handlers exchange (numbers, texts, a password kept out of answers,
// a list of records), for the JSON codec's tests: the shell's tests see no handler header.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace tally::shell::testing {

struct task {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  // Static, so the list can be had without an object. The name is a string of its own: renaming a
  // member does not change it, and a new member stays out of reach of generic code until it is
  // listed here.
  static constexpr auto fields() {
    return std::tuple{base::field{"tid", &task::tid}, base::field{"name", &task::name},
                      base::field{"points", &task::points}};
  }
};
struct taskArray {
  // A field that is itself a list of records, so walking this one leads on into the fields of
  // task.
  std::vector<task> tasks;
  static constexpr auto fields() { return std::tuple{base::field{"tasks", &taskArray::tasks}}; }
};
struct historyData {
  std::string user;
  std::string task;
  std::string time;
  std::int64_t pointsGained = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"user", &historyData::user},
                      base::field{"task", &historyData::task},
                      base::field{"time", &historyData::time},
                      base::field{"pointsGained", &historyData::pointsGained}};
  }
};
struct loginInput {
  std::string name;
  // Listed with a mark instead of being left out, so code that walks the record still finds the
  // field and can see how to treat it.
  std::string password;
  static constexpr auto fields() {
    return std::tuple{
        base::field{"name", &loginInput::name},
        base::field{"password", &loginInput::password, base::fieldUse::blankInAnswers}};
  }
};
struct userData {
  std::int64_t uid = 0;
  std::string name;
  std::string password;
  std::string role;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"uid", &userData::uid}, base::field{"name", &userData::name},
                      base::field{"password", &userData::password, base::fieldUse::blankInAnswers},
                      base::field{"role", &userData::role},
                      base::field{"points", &userData::points}};
  }
};

}  // namespace tally::shell::testing
