#pragma once
// The order in which this process's writers take the database file's write lock: one turn at a
// time, first come first served. Waiting threads sleep until the turn before them ends, so a
// writer never retries against a lock that another thread of this process holds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace tally::store {

class writerQueue {
 public:
  using clock = std::chrono::steady_clock;

  writerQueue() = default;
  writerQueue(const writerQueue&) = delete;
  writerQueue& operator=(const writerQueue&) = delete;

  // Waits until every turn asked for earlier has ended, then holds the turn. False when
  // `deadline` passes first: the caller then holds nothing.
  bool waitTurn(clock::time_point deadline);
  // Passes the turn to the longest waiting thread, if any. Only the holder may call it.
  void endTurn() noexcept;
  // Threads waiting for a turn now.
  std::size_t waiting() const;
  // The time threads have spent waiting for a turn, in all.
  std::chrono::nanoseconds waited() const {
    return std::chrono::nanoseconds(waitedNanos_.load(std::memory_order_relaxed));
  }

 private:
  // Lives on its thread's stack while it waits; linked in arrival order.
  struct waiter {
    std::condition_variable wake;
    bool granted = false;
    waiter* previous = nullptr;
    waiter* next = nullptr;
  };
  void unlink(waiter* leaving) noexcept;

  mutable std::mutex mutex_;
  std::atomic<std::int64_t> waitedNanos_{0};
  bool held_ = false;
  waiter* first_ = nullptr;
  waiter* last_ = nullptr;
};

// A turn held from a successful waitTurn until end() or destruction.
class writeTurn {
 public:
  writeTurn() = default;
  writeTurn(writeTurn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
  writeTurn& operator=(writeTurn&& other) noexcept {
    if (this != &other) {
      end();
      queue_ = std::exchange(other.queue_, nullptr);
    }
    return *this;
  }
  ~writeTurn() { end(); }

  // False, holding nothing, when the deadline passed first.
  bool take(writerQueue& queue, writerQueue::clock::time_point deadline) {
    end();
    if (!queue.waitTurn(deadline)) return false;
    queue_ = &queue;
    return true;
  }
  void end() noexcept {
    if (queue_ != nullptr) std::exchange(queue_, nullptr)->endTurn();
  }
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  writerQueue* queue_ = nullptr;
};

}  // namespace tally::store
