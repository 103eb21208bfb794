#include "store/writeQueue.h"

#include <optional>
#include <string>
#include <string_view>

#include "store/errorTexts.h"
#include "store/sqliteCalls.h"  // kLocked

namespace tally::store {

bool writerQueue::waitTurn(clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!held_ && first_ == nullptr) {
    held_ = true;
    return true;
  }
  const waitTotal::scope counted(waited_);
  waiter self;
  self.previous = last_;
  (last_ != nullptr ? last_->next : first_) = &self;
  last_ = &self;
  while (!self.granted) {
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

// writeQueue

namespace {

// Wakes the caller of `write`, which returns as soon as it sees the signal: the signal is given
// under the write's own lock, so it cannot return while it is being given.
template <class Write>
void signal(Write* write) {
  const std::lock_guard<std::mutex> guard(write->mutex);
  write->signalled = true;
  write->wake.notify_one();
}

}  // namespace

std::size_t writeQueue::waiting() const {
  std::size_t count = 0;
  const std::lock_guard<base::spinningMutex> guard(mutex_);
  for (const queuedWrite* queued = first_; queued != nullptr; queued = queued->next) ++count;
  return count;
}

outcome writeQueue::write(const transactionWork& work, writeClock::time_point deadline,
                          writeSession& session) {
  queuedWrite own;
  own.work = &work;
  own.deadline = deadline;
  bool runs = false;
  {
    const std::lock_guard<base::spinningMutex> guard(mutex_);
    (last_ != nullptr ? last_->next : first_) = &own;
    last_ = &own;
    if (!running_) {
      running_ = true;
      own.leads = true;
      runs = true;
    }
  }
  if (!runs) {
    const waitTotal::scope counted(waited_);
    if (!awaitSignal(own)) return failedWith(kLocked);
  }
  // A signalled caller reads `leads` and `result` without the queue's lock: both were set
  // before the signal, which the write's own lock orders before this.
  if (runs || own.leads) {
    runWrites(&own, session);
  } else {
    wakeDoneWrites();
  }
  if (own.thrown) std::rethrow_exception(own.thrown);
  return own.result;
}

bool writeQueue::awaitSignal(queuedWrite& own) {
  bool claimed = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(own.mutex);
      const auto signalled = [&own] { return own.signalled; };
      if (claimed) {
        own.wake.wait(lock, signalled);
        return true;
      }
      if (own.wake.wait_until(lock, own.deadline, signalled)) return true;
    }
    const std::lock_guard<base::spinningMutex> guard(mutex_);
    if (!own.claimed) {  // still queued when its time ran out: it leaves the queue
      queuedWrite** link = &first_;
      queuedWrite* previous = nullptr;
      while (*link != &own) {
        previous = *link;
        link = &(*link)->next;
      }
      *link = own.next;
      if (last_ == &own) last_ = previous;
      return false;
    }
    claimed = true;  // its signal is on the way
  }
}

void writeQueue::finishWrite(queuedWrite* write) {
  {
    const std::lock_guard<base::spinningMutex> guard(mutex_);
    if (waking_) {
      (lastToWake_ != nullptr ? lastToWake_->nextToWake : firstToWake_) = write;
      lastToWake_ = write;
      return;
    }
    waking_ = true;
  }
  signal(write);
}

void writeQueue::wakeDoneWrites() {
  queuedWrite* first = nullptr;
  {
    const std::lock_guard<base::spinningMutex> guard(mutex_);
    first = std::exchange(firstToWake_, nullptr);
    lastToWake_ = nullptr;
    if (first == nullptr) waking_ = false;
  }
  while (first != nullptr) {
    // Read before the signal: once signalled, the write may be gone.
    queuedWrite* const next = first->nextToWake;
    signal(first);
    first = next;
  }
}

// Runs queued writes in their order, one transaction each, on one connection and one turn,
// until the queue is empty or this caller's own write has waited long enough for its answer;
// then hands the running on to the next caller in the queue. No turn waits for a thread to
// wake up, and the runner wakes a caller only when no caller it woke is left to do it.
void writeQueue::runWrites(queuedWrite* own, writeSession& session) {
  // How long a runner goes on for others once its own write is done: its own client waits
  // meanwhile, and each hand-over costs the next runner's wake-up.
  constexpr auto kRunOn = std::chrono::milliseconds(2);
  std::optional<writeClock::time_point> ownDone;
  for (;;) {
    queuedWrite* next = nullptr;
    bool handOver = false;
    {
      const std::lock_guard<base::spinningMutex> guard(mutex_);
      next = first_;
      if (next == nullptr) {
        running_ = false;
        break;
      }
      if (ownDone && writeClock::now() - *ownDone >= kRunOn) {
        next->claimed = true;  // so that it no longer leaves the queue on its own
        next->leads = true;
        handOver = true;
      } else {
        first_ = next->next;
        if (first_ == nullptr) last_ = nullptr;
        next->claimed = true;
      }
    }
    if (handOver) {
      session.end();  // first: the next runner takes the connection and the turn
      signal(next);
      return;
    }
    outcome result = session.run(*next->work, next->deadline, &next->thrown);
    if (next == own) {
      own->result = std::move(result);
      ownDone = writeClock::now();
      continue;
    }
    next->result = std::move(result);
    finishWrite(next);
  }
  session.end();
}

}  // namespace tally::store
