#include "handlers/passwords.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tally::handlers {
namespace {

TEST(passwords, plainStoredValuesMustBeTheSameBytes) {
  using namespace std::literals;
  struct testCase {
    std::string_view stored, submitted;
    bool matches;
  };
  const testCase cases[] = {
      {"secret", "secret", true},  {"", "", true},
      {"secret", "Secret", false}, {"secret", "secret ", false},
      {"secret", "", false},       {"", "x", false},
      {"a\0b"sv, "a\0c"sv, false}, {"$1$abc", "$1$abc", true},  // not a hash we verify: plain
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + std::string(c.submitted));
    EXPECT_EQ(passwordMatches(c.stored, c.submitted), c.matches);
  }
}

TEST(passwords, storedHashesAreVerifiedWithCrypt) {
  const std::string hashed = hashPassword("ann-pass");
  ASSERT_TRUE(hashed.starts_with("$y$")) << hashed;
  EXPECT_NE(hashPassword("ann-pass"), hashed);  // a fresh salt each time
  EXPECT_TRUE(passwordMatches(hashed, "ann-pass"));
  EXPECT_FALSE(passwordMatches(hashed, "ann-pass "));
  EXPECT_FALSE(passwordMatches(hashed, ""));
  // The hash itself is no password.
  EXPECT_FALSE(passwordMatches(hashed, hashed));
  // A damaged hash matches nothing rather than everything.
  EXPECT_FALSE(passwordMatches("$y$garbage", "ann-pass"));
  EXPECT_FALSE(passwordMatches("$6$", ""));
}

TEST(passwords, aNulIsPartOfTheSubmittedPassword) {
  using namespace std::literals;
  const std::string hashed = hashPassword("ann-pass");
  ASSERT_FALSE(hashed.empty());
  // crypt stops at a NUL; what follows it must still make the password wrong.
  EXPECT_FALSE(passwordMatches(hashed, "ann-pass\0"sv));
  EXPECT_FALSE(passwordMatches(hashed, "ann-pass\0anything"sv));
  EXPECT_EQ(hashPassword("ann-pass\0x"sv), "");
}

TEST(passwords, theNoAccountHashCostsWhatAFreshHashCosts) {
  // Same method and cost parameters as a fresh hash ("$y$j9T$"), same length, and one that
  // crypt really computes: a damaged one would be refused at once and save the time.
  const std::string fresh = hashPassword("ann-pass");
  const std::string_view dummy = kNoAccountHash;
  const auto setting = [](std::string_view hash) { return hash.substr(0, hash.find('$', 3) + 1); };
  EXPECT_EQ(setting(dummy), setting(fresh));
  EXPECT_EQ(dummy.size(), fresh.size());
  auto work = std::make_unique<crypt_data>();
  const char* computed = crypt_r("guess", std::string(dummy).c_str(), work.get());
  ASSERT_NE(computed, nullptr);
  EXPECT_EQ(std::string_view(computed).substr(0, 30), dummy.substr(0, 30));  // setting and salt
  EXPECT_EQ(std::string_view(computed).size(), dummy.size());
  EXPECT_FALSE(passwordMatches(dummy, "guess"));
}

TEST(passwordGate, checksBeyondThePlacesWaitAndThenAreTurnedAway) {
  using std::chrono::milliseconds;
  passwordGate gate(2, milliseconds(20));
  std::vector<passwordGate::turn> held;
  held.push_back(gate.enter());
  held.push_back(gate.enter());
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(gate.enter()) << "a third check while two run";
  EXPECT_EQ(gate.running(), 2u);
  passwordGate::turn moved = std::move(held[0]);
  EXPECT_FALSE(held[0]);
  held.clear();  // gives back the second place only
  EXPECT_EQ(gate.running(), 1u);
  moved.release();
  moved.release();  // twice is harmless
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_TRUE(gate.enter()) << "places are reused";
  EXPECT_TRUE(passwordGate(0, milliseconds(20)).enter()) << "always at least one place";
}

// Waits, without a bound on the time, until `gate` has `count` checks waiting.
void untilWaiting(const passwordGate& gate, std::size_t count) {
  while (gate.waiting() != count) std::this_thread::yield();
}

TEST(passwordGate, waitingChecksGoOnInArrivalOrderAsPlacesAreFreed) {
  passwordGate gate(1, std::chrono::seconds(60));
  passwordGate::turn first = gate.enter();
  std::vector<int> order;
  std::mutex orderMutex;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      passwordGate::turn mine = gate.enter();
      EXPECT_TRUE(mine);
      EXPECT_EQ(gate.running(), 1u);
      std::lock_guard lock(orderMutex);
      order.push_back(i);
    });
    untilWaiting(gate, static_cast<std::size_t>(i) + 1);
  }
  EXPECT_EQ(gate.running(), 1u);
  first.release();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(passwordGate, aCheckThatGaveUpLeavesTheQueue) {
  passwordGate gate(1, std::chrono::milliseconds(20));
  passwordGate::turn first = gate.enter();
  EXPECT_FALSE(gate.enter());
  EXPECT_EQ(gate.waiting(), 0u);
  first.release();
  EXPECT_EQ(gate.running(), 0u) << "no place handed to a check that left";
  EXPECT_TRUE(gate.enter());
}

}  // namespace
}  // namespace tally::handlers
