/*
 * Pairs the activity record with the object that wraps a list of them; the same task type serves
 * request bodies, answers and database rows.
 */
#pragma once
// The activity catalogue: listing and adding activities.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace tally::shell {
// A declaration is enough here, as the handlers take the request by reference.
class requestContext;
}

namespace tally::handlers {

struct task {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{base::field{"tid", &task::tid}, base::field{"name", &task::name},
                      base::field{"points", &task::points}};
  }
};

struct taskArray {
  std::vector<task> tasks;
  static constexpr auto fields() { return std::tuple{base::field{"tasks", &taskArray::tasks}}; }
};

void getTasks(shell::requestContext& request);
void addTask(shell::requestContext& request);

}  // namespace tally::handlers
