#include "handlers/passwords.h"

#include <crypt.h>
#include <sched.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/noDestructor.h"

namespace tally::handlers {
namespace {

constexpr std::array<std::string_view, 7> kHashPrefixes = {"$y$",  "$gy$", "$7$", "$2b$",
                                                           "$2y$", "$6$",  "$5$"};

bool isHash(std::string_view stored) {
  for (std::string_view prefix : kHashPrefixes)
    if (stored.starts_with(prefix)) return true;
  return false;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, so the time says nothing about the content.
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

bool hashMatches(std::string_view stored, std::string_view submitted) {
  // crypt reads C strings: a NUL would cut the password short, and what follows would not count.
  if (submitted.find('\0') != std::string_view::npos) return false;
  // crypt_data is tens of KiB: too big for a request thread's small stack.
  auto work = std::make_unique<crypt_data>();
  const std::string setting(stored);
  const std::string phrase(submitted);
  const char* computed = crypt_r(phrase.c_str(), setting.c_str(), work.get());
  // A failed crypt returns a text starting with "*", which never equals a valid hash.
  return computed != nullptr && equalInConstantTime(computed, stored);
}

std::size_t usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&cores));
  const unsigned known = std::thread::hardware_concurrency();
  return known > 0 ? known : 1;
}

}  // namespace

bool passwordMatches(std::string_view stored, std::string_view submitted) {
  if (isHash(stored)) return hashMatches(stored, submitted);
  (void)hashMatches(kNoAccountHash, submitted);
  return equalInConstantTime(stored, submitted);
}

std::string hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return {};  // crypt would hash a prefix
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting.data(), setting.size()) == nullptr) return {};
  auto work = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hashed = crypt_r(phrase.c_str(), setting.data(), work.get());
  if (hashed == nullptr || hashed[0] == '*') return {};
  return hashed;
}

passwordGate::turn& passwordGate::turn::operator=(turn&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void passwordGate::turn::release() noexcept {
  if (gate_) std::exchange(gate_, nullptr)->leave();
}

passwordGate::passwordGate(std::size_t places, std::chrono::milliseconds patience)
    : places_(places > 0 ? places : 1), patience_(patience) {}

passwordGate::turn passwordGate::enter() {
  std::unique_lock lock(mutex_);
  if (running_ < places_ && queue_.empty()) {
    ++running_;
    return turn(this);
  }
  waiter self;
  queue_.push_back(&self);
  if (!self.woken.wait_for(lock, patience_, [&self] { return self.granted; })) {
    std::erase(queue_, &self);
    return turn();
  }
  return turn(this);  // leave() handed its place over: running_ already counts it
}

std::size_t passwordGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t passwordGate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void passwordGate::leave() noexcept {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    --running_;
    return;
  }
  waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Under the lock: once it sees `granted`, the waiter returns and its node is gone.
  next->woken.notify_one();
}

passwordGate& passwordChecks() {
  // Lives as long as the process: request threads may still hold turns when main returns.
  static base::noDestructor<passwordGate> gate(usableCores(), kPasswordPatience);
  return gate.get();
}

}  // namespace tally::handlers
