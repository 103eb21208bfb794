#pragma once
// Whether reads may go to the read replica: while it answers and its replay lag is within the
// limit, checked at most once a second by whichever read comes first after that second; the
// other reads meanwhile go by the last verdict. A replica that fails a read is passed over
// until the next check.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tally::store {

class replicaHealth {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCheckEvery{1};

  explicit replicaHealth(std::int64_t maxLagMs) : maxLagMs_(maxLagMs) {}

  // `measure` gives the replica's lag in milliseconds, or nothing when it did not answer.
  template <class Measure>
  bool usable(Measure measure) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (checking_ || clock::now() - checkedAt_ < kCheckEvery) return usable_;
      checking_ = true;
    }
    const std::optional<std::int64_t> lag = measure();  // no lock held while the server works
    std::lock_guard<std::mutex> guard(mutex_);
    checking_ = false;
    checkedAt_ = clock::now();
    usable_ = lag && *lag <= maxLagMs_;
    return usable_;
  }

  void failed() {
    std::lock_guard<std::mutex> guard(mutex_);
    checkedAt_ = clock::now();
    usable_ = false;
  }

 private:
  const std::int64_t maxLagMs_;
  std::mutex mutex_;  // guards what follows
  clock::time_point checkedAt_{};
  bool usable_ = false;
  bool checking_ = false;
};

}  // namespace tally::store
