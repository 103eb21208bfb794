/*
 * Feeds SQL texts to numberPlaceholders() and compares the rewritten text, where free question
 * marks become $1, $2 and so on, with the count returned beside it.
 */
#include "store/placeholders.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace tally::store {
namespace {

TEST(numberPlaceholders, numbersOnlyThePlaceholdersOutsideQuotesAndComments) {
  struct testCase {
    std::string_view sql;
    std::string_view numbered;
    std::size_t placeholders;
  };
  const testCase cases[] = {
      {"SELECT * FROM users WHERE name=?", "SELECT * FROM users WHERE name=$1", 1},
      {"INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
       "INSERT INTO history (uid, taskid, time, pointsGained) VALUES ($1, $2, $3, $4)", 4},
      {"SELECT * FROM activities", "SELECT * FROM activities", 0},
      {"SELECT '?', \"a?\", ? -- ?\n, ?", "SELECT '?', \"a?\", $1 -- ?\n, $2", 2},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT /* ? */ ? /*/ ? */ ?", "SELECT /* ? */ $1 /*/ ? */ $2", 2},
      {"SELECT ?'?", "SELECT $1'?", 1},  // an open quote runs to the end
      {"SELECT ?-?", "SELECT $1-$2", 2},
      {"??????????", "$1$2$3$4$5$6$7$8$9$10", 10},
      {"", "", 0},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.sql);
    const numberedStatement numbered = numberPlaceholders(c.sql);
    EXPECT_EQ(numbered.text, c.numbered);
    EXPECT_EQ(numbered.placeholders, c.placeholders);
  }
}

}  // namespace
}  // namespace tally::store
