#pragma once
// The body of the request a connection is serving: read as the handler asks for it, and what
// the handler left unread read away afterwards when that is cheap.

#include <cstddef>

#include "shell/request.h"
#include "shell/requestInput.h"

namespace tally::shell {

class requestBody {
 public:
  explicit requestBody(requestInput& input) : input_(input) {}

  // Starts the body of `request`, whose head has been read.
  void start(const requestContext& request);

  // Parses body bytes into `sink` (nullptr: discards them), at most `size`. Waits for input only
  // while nothing was delivered, so a client that sends in pieces is answered piece by piece.
  std::size_t read(char* sink, std::size_t size);

  // The client asked to hear "100 Continue" before it sends the body, and has not yet.
  bool withheld() const;
  void continueSent() { continueSent_ = true; }

  // The client stopped, a read failed, or the body cannot be parsed: nothing more is read.
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

  // After the handler: reads away what it left unread, unless the client still withholds the
  // body or the rest is over the drain limit. True when the connection can read the next
  // request.
  bool settle();

 private:
  requestInput& input_;
  const requestContext* request_ = nullptr;
  bool failed_ = false;
  bool continueSent_ = false;
};

}  // namespace tally::shell
