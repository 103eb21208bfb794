#include "shell/gracefulStop.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/fileDescriptor.h"
#include "base/noDestructor.h"

namespace tally::shell {

class connectionRegister {
 public:
  void enter(connectionEntry* entry) {
    const std::lock_guard<std::mutex> guard(mutex_);
    entry->next_ = first_;
    if (first_ != nullptr) first_->previous_ = entry;
    first_ = entry;
    ++count_;
  }

  void leave(connectionEntry* entry) {
    const std::lock_guard<std::mutex> guard(mutex_);
    (entry->previous_ != nullptr ? entry->previous_->next_ : first_) = entry->next_;
    if (entry->next_ != nullptr) entry->next_->previous_ = entry->previous_;
    if (--count_ == 0) empty_.notify_all();
  }

  // Without a lock: each side stores its own flag before it reads the other's, so at least one
  // of a connection turning idle and the stop beginning sees the other.
  bool setIdle(connectionEntry* entry) {
    entry->idle_.store(true);
    return !stopFlag_.load();
  }

  // Marks the stop, so that every answer from now on closes its connection, and ends
  // accepting: the shut-down socket refuses new connections.
  void beginStop(int listening) {
    stopFlag_.store(true);
    if (listening >= 0) ::shutdown(listening, SHUT_RDWR);
  }

  // Wakes every idle connection's thread, whose read then ends.
  void closeIdle() {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (connectionEntry* entry = first_; entry != nullptr; entry = entry->next_)
      if (entry->idle_.load()) ::shutdown(entry->descriptor_, SHUT_RD);
  }

  // True when every connection closed before `deadline`.
  bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return empty_.wait_until(lock, deadline, [this] { return count_ == 0; });
  }

  std::size_t count() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }

  bool stopping() const { return stopFlag_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  connectionEntry* first_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<bool> stopFlag_{false};
};

namespace {

connectionRegister& connections() {
  static base::noDestructor<connectionRegister> kept;
  return kept.get();
}

std::atomic<int> listeningDescriptor{-1};  // a start-up setting, given by the listener
constexpr std::chrono::milliseconds kIdleGrace{1000};

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// A second signal: the process ends as the signal's default action ends it.
[[noreturn]] void endAtOnce(int signal) {
  std::signal(signal, SIG_DFL);
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);
}

void waitForSignals(std::chrono::seconds limit) {
  const sigset_t signals = stopSignals();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  connections().beginStop(listeningDescriptor.load());
  // A proxy may be sending a request on an idle keep-alive connection just as it closes, and
  // cannot safely send a POST again. For a moment, such a request is still served, with an
  // answer that closes the connection; only the connections that stay idle are closed.
  const auto idleUntil =
      std::chrono::steady_clock::now() + std::min(kIdleGrace, std::chrono::milliseconds(limit) / 2);
  bool idleClosed = false;
  // Waits in short steps, so that a second signal is taken at once.
  for (;;) {
    if (!idleClosed && std::chrono::steady_clock::now() >= idleUntil) {
      connections().closeIdle();
      idleClosed = true;
    }
    if (connections().waitUntilEmpty(std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(20)))
      std::_Exit(0);
    const timespec poll{0, 0};
    if (const int again = sigtimedwait(&signals, nullptr, &poll); again > 0) endAtOnce(again);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  base::writeWhole(STDERR_FILENO, "tally: stop: connections still open after " +
                                      std::to_string(limit.count()) +
                                      "s: " + std::to_string(connections().count()) + "\n");
  std::_Exit(1);
}

}  // namespace

connectionEntry::connectionEntry(int descriptor) : descriptor_(descriptor) {
  connections().enter(this);
}

connectionEntry::~connectionEntry() { connections().leave(this); }

bool connectionEntry::waitingForRequest() { return connections().setIdle(this); }

void connectionEntry::requestArrived() { idle_.store(false, std::memory_order_relaxed); }

bool stopRequested() { return connections().stopping(); }

std::size_t openConnections() { return connections().count(); }

void setListeningDescriptor(int descriptor) { listeningDescriptor.store(descriptor); }

void startGracefulStop(std::chrono::seconds limit) {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(waitForSignals, limit).detach();
}

}  // namespace tally::shell
