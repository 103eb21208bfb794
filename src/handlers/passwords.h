#pragma once
// Checking a submitted password against the stored value, and making hashes to store.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tally::handlers {

// True when `submitted` is the password of `stored`. A stored crypt(3) hash (yescrypt, gost-
// yescrypt, scrypt, bcrypt, SHA-crypt) is verified with crypt; any other stored value must be
// the same bytes, and the check first does the work of verifying kNoAccountHash, so that a
// plain-text account costs what a hashed one and an unknown name cost. Neither comparison
// takes a time that depends on where the bytes differ.
bool passwordMatches(std::string_view stored, std::string_view submitted);

// A hash of the kind hashPassword makes, of a password nobody knows. Checking a password
// against it when no account has the name makes the unknown name cost what a wrong password
// costs, so the answer time does not tell which names exist.
inline constexpr std::string_view kNoAccountHash =
    "$y$j9T$/ejsRxZ4ErHnLEM8EckT/0$Vl4NC5.uTLJ4twoVXroHaHb6czlHLHPwsvv42Slq613";

// A fresh yescrypt hash of `password`, or the empty text when hashing fails.
std::string hashPassword(std::string_view password);

// Bounds the password checks that run at once: each takes tens of milliseconds of a core and
// megabytes of memory. Checks beyond the places wait in arrival order. Safe for concurrent use;
// it must outlive its turns.
class passwordGate {
 public:
  // A place among the checks running at once, given back when destroyed or released.
  class turn {
   public:
    turn() = default;
    turn(turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    turn& operator=(turn&& other) noexcept;
    ~turn() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release() noexcept;

   private:
    friend class passwordGate;
    explicit turn(passwordGate* gate) : gate_(gate) {}
    passwordGate* gate_ = nullptr;
  };

  passwordGate(std::size_t places, std::chrono::milliseconds patience);
  // Waits up to the patience for a place, behind the checks that came earlier; an empty turn
  // when none came free in time.
  turn enter();
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  // One enter() in the queue, on its caller's stack; guarded by mutex_.
  struct waiter {
    std::condition_variable woken;
    bool granted = false;
  };
  void leave() noexcept;
  const std::size_t places_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<waiter*> queue_;
};

inline constexpr std::chrono::seconds kPasswordPatience{3};

// The process's gate: as many places as the cores the process may run on, kPasswordPatience.
passwordGate& passwordChecks();

}  // namespace tally::handlers
