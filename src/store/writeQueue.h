#pragma once
// The SQLite engine's write path: how this process's writers take turns at the file's one write
// lock, and how database::write runs the transactions of many callers on one thread.
//
// Turns. A SQLite file has one writer at a time, and a writer that finds the lock taken would
// retry against it in the busy handler, sleeping blindly between tries. So within the process,
// writers line up first: writerQueue grants one turn at a time in the order they asked, and a
// waiting thread sleeps on its own condition until the turn before it ends. A prepared
// statement that writes, a transaction from database::begin and the running of queued writes
// (below) each hold one writeTurn; its lock (writerQueue::mutex_) guards the line of waiters
// and the `held` flag, and is never held while SQLite works.
//
// Queued writes. database::write puts its work in the writeQueue and then either runs the
// queue or sleeps. The first caller to find nobody running becomes the runner: it takes one
// turn and one connection and runs the queued writes one transaction each, its own among them,
// so that a burst of writes costs one turn and no thread wakes up between two transactions.
// It signals each done write's caller, which wakes and returns the result (or rethrows what its
// work threw). A runner whose own write has been done for a while (kRunOn) hands the running on
// instead of serving others forever: it gives back its connection and turn, marks the next
// queued write to lead, and signals it; that caller wakes up as the new runner.
//
// Waking. A wake-up is a system call, and the runner has transactions to run. So the runner
// wakes one caller at a time: while a woken caller has yet to look (`waking_`), the runner only
// links further done writes into a list, and each woken caller, before returning, takes that
// list and signals the callers on it. The runner wakes a caller itself only when no woken
// caller is left to do it.
//
// Locks. writeQueue::mutex_ (a spinning lock, held only for a few pointer moves) guards the
// queue's links, `running_`, the wake list and `waking_`, and each queued write's `claimed`,
// `leads` and `result`. Each queued write has its own mutex and condition for `signalled`
// alone: the signal is given under that mutex, so its caller, which returns as soon as it sees
// it, cannot free the write while the signal is being given. A caller reads `leads`, `result`
// and `thrown` after its signal without the queue's lock: they were set before the signal,
// which the write's own lock orders before the read. A queued write whose deadline passes while
// it is still unclaimed takes itself out of the queue and fails with "database is locked"; once
// claimed it waits for its signal, however long.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "base/outcome.h"
#include "base/spinningMutex.h"
#include "store/engine.h"

namespace tally::store {

using writeClock = std::chrono::steady_clock;

// The order in which this process's writers take the database file's write lock: one turn at a
// time, first come first served.
// The time threads have spent waiting, in all, each wait counted by a scope around it.
class waitTotal {
 public:
  class scope {
   public:
    explicit scope(waitTotal& total) : total_(total), since_(writeClock::now()) {}
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
    ~scope() {
      total_.nanos_.fetch_add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(writeClock::now() - since_).count(),
          std::memory_order_relaxed);
    }

   private:
    waitTotal& total_;
    writeClock::time_point since_;
  };
  std::chrono::nanoseconds total() const {
    return std::chrono::nanoseconds(nanos_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<std::int64_t> nanos_{0};
};

class writerQueue {
 public:
  using clock = writeClock;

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
  std::chrono::nanoseconds waited() const { return waited_.total(); }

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
  waitTotal waited_;
  bool held_ = false;
  waiter* first_ = nullptr;
  waiter* last_ = nullptr;
};

// A turn held from a successful take until end() or destruction.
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

// What the runner holds while it runs queued writes: a turn and a connection, taken by the
// first write that needs them and kept for the ones after it. The engine supplies it.
class writeSession {
 public:
  virtual ~writeSession() = default;
  // Runs `work` as one transaction, taking the turn and a connection first when not held yet,
  // all before `deadline` ("database is locked" after it). Rolls back when `work` or the commit
  // fails; what `work` throws is kept in *thrown and the transaction fails.
  virtual outcome run(const transactionWork& work, writeClock::time_point deadline,
                      std::exception_ptr* thrown) = 0;
  // Hands the connection back, then ends the turn.
  virtual void end() noexcept = 0;
};

class writeQueue {
 public:
  writeQueue() = default;
  writeQueue(const writeQueue&) = delete;
  writeQueue& operator=(const writeQueue&) = delete;

  // Queues `work` and returns once it has run, here with `session` or on the runner's thread:
  // its result, or "database is locked" when its turn did not come before `deadline`. What
  // `work` threw is rethrown here.
  outcome write(const transactionWork& work, writeClock::time_point deadline,
                writeSession& session);
  // Writes queued now, not yet taken by the runner.
  std::size_t waiting() const;
  // The time write() callers spent waiting for their write to be run by another, in all.
  std::chrono::nanoseconds waited() const { return waited_.total(); }

 private:
  // A write() waiting to be run; lives on its caller's stack until it is signalled.
  struct queuedWrite {
    const transactionWork* work = nullptr;
    writeClock::time_point deadline;
    bool claimed = false;                 // a runner has taken it: its caller waits for the signal
    bool leads = false;                   // signalled to run the queue from here on
    outcome result = outcome::success();  // or signalled with this
    std::exception_ptr thrown;            // what the work threw, rethrown to its own caller
    std::mutex mutex;
    std::condition_variable wake;
    bool signalled = false;
    queuedWrite* next = nullptr;        // in the queue
    queuedWrite* nextToWake = nullptr;  // among the done writes whose callers still sleep
  };
  // Sleeps until `own` is signalled; false when it left the queue unrun at its deadline.
  bool awaitSignal(queuedWrite& own);
  void runWrites(queuedWrite* own, writeSession& session);
  // After a write has run: its caller is woken here or by a caller woken before it.
  void finishWrite(queuedWrite* write);
  // Wakes the callers of the done writes that still sleep, after a woken caller took over.
  void wakeDoneWrites();

  waitTotal waited_;
  mutable base::spinningMutex mutex_;
  queuedWrite* first_ = nullptr;
  queuedWrite* last_ = nullptr;
  bool running_ = false;  // a caller is running the queued writes
  // Done writes whose callers still sleep. While `waking_`, some woken caller is yet to look
  // here, so the runner leaves the wake-ups to the callers it woke.
  queuedWrite* firstToWake_ = nullptr;
  queuedWrite* lastToWake_ = nullptr;
  bool waking_ = false;
};

}  // namespace tally::store
