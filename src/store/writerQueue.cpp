/*
 * Hands out one turn at a time to threads, in arrival order. waitTurn takes a free turn at once,
 * or links a waiter on its own stack into the list and sleeps; endTurn unlinks the first waiter
 * and grants it the turn. The mutex guards the list and `held_`.
 */
#include "store/writerQueue.h"

namespace tally::store {

bool writerQueue::waitTurn(clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!held_ && first_ == nullptr) {
    held_ = true;
    return true;
  }
  const clock::time_point since = clock::now();
  struct waitCounter {  // counts the wait on both ways out
    std::atomic<std::int64_t>& total;
    clock::time_point since;
    ~waitCounter() { total.fetch_add((clock::now() - since).count(), std::memory_order_relaxed); }
  } counted{waitedNanos_, since};
  waiter self;
  self.previous = last_;
  (last_ != nullptr ? last_->next : first_) = &self;
  last_ = &self;
  while (!self.granted) {
    // A grant that arrives along with the timeout still wins: returning false then would leave the
    // turn with nobody to end it.
    if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && !self.granted) {
      unlink(&self);
      return false;
    }
  }
  return true;
}

void writerQueue::endTurn() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  waiter* next = first_;
  if (next == nullptr) {
    held_ = false;
    return;
  }
  // `held_` stays true through the hand-over, so a newcomer cannot slip in before the granted
  // thread wakes.
  unlink(next);
  next->granted = true;
  // Under the lock: once it sees `granted`, the waiter may return and take its wake with it.
  next->wake.notify_one();
}

std::size_t writerQueue::waiting() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const waiter* queued = first_; queued != nullptr; queued = queued->next) ++count;
  return count;
}

void writerQueue::unlink(waiter* leaving) noexcept {
  (leaving->previous != nullptr ? leaving->previous->next : first_) = leaving->next;
  (leaving->next != nullptr ? leaving->next->previous : last_) = leaving->previous;
  leaving->previous = leaving->next = nullptr;
}

}  // namespace tally::store
