#pragma once
// The stop on SIGTERM or SIGINT when a stop time is set: the listener stops accepting, idle
// keep-alive connections close, requests in flight finish (their answers close the connection)
// and the process exits with status 0, or with status 1 and a line once the time is up. A second
// signal ends the process at once. Without a stop time, signals keep their default action.
//
// Connections of the main listener register here whether or not a stop time is set: their
// count is the open-connections gauge.

#include <atomic>
#include <chrono>
#include <cstddef>

namespace tally::shell {

// One connection in the register; lives on its connection thread's stack.
class connectionEntry {
 public:
  explicit connectionEntry(int descriptor);
  ~connectionEntry();
  connectionEntry(const connectionEntry&) = delete;
  connectionEntry& operator=(const connectionEntry&) = delete;

  // Called before waiting for the first byte of the next request: false once the stop began,
  // and the connection should close now.
  bool waitingForRequest();
  // Called once the first byte of a request is in.
  void requestArrived();

 private:
  friend class connectionRegister;
  int descriptor_;
  std::atomic<bool> idle_{false};
  connectionEntry* previous_ = nullptr;
  connectionEntry* next_ = nullptr;
};

// True once the stop began; answers written from then on close their connection.
bool stopRequested();
std::size_t openConnections();

// Start-up, before any other thread exists: blocks SIGTERM and SIGINT in every thread and
// starts the thread that waits for them.
void startGracefulStop(std::chrono::seconds limit);
// The listener's socket, shut down when the stop begins so that accepting ends.
void setListeningDescriptor(int descriptor);

}  // namespace tally::shell
