#include "handlers/passwords.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

TEST(passwordGate, aWaitingCheckGoesOnWhenAPlaceIsFreed) {
  passwordGate gate(1, std::chrono::seconds(30));
  passwordGate::turn first = gate.enter();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    passwordGate::turn second = gate.enter();
    entered = static_cast<bool>(second);
    EXPECT_EQ(gate.running(), 1u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  first.release();
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(gate.running(), 0u);
}

}  // namespace
}  // namespace tally::handlers
