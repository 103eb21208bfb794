#pragma once
// A mutex for critical sections of a few instructions that many threads enter at once: it
// tries for a short while before it sleeps, since handing a sleeping thread the lock costs two
// system calls and a context switch, far more than the work it guards.

#include <mutex>

namespace tally::base {

class spinningMutex {
 public:
  void lock() noexcept {
    for (int tries = 0; tries < kTries; ++tries) {
      if (mutex_.try_lock()) return;
      pause();
    }
    mutex_.lock();
  }
  bool try_lock() noexcept { return mutex_.try_lock(); }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  static constexpr int kTries = 100;
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex mutex_;
};

}  // namespace tally::base
