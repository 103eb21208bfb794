#pragma once
// One HTTP/1.x connection: reads requests from a byte channel, hands each to a requestServer
// with a requestContext that it reuses for every request it carries, and frames the answers.
// A connection belongs to the thread that serves it.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "shell/request.h"

namespace tally::shell {

using requestServer = std::function<void(requestContext&)>;  // the router's dispatch

// Where a connection's bytes come from and go to: a socket, or memory for tests and fuzzing.
class byteChannel {
 public:
  virtual ~byteChannel() = default;
  // Bytes read; 0 once the peer has finished sending; -1 on failure.
  virtual std::ptrdiff_t readSome(char* buffer, std::size_t size) = 0;
  virtual base::outcome writeAll(std::span<const boost::asio::const_buffer> pieces) = 0;
  // Called before closing while the client may still be sending: closing with unread input
  // would reset the connection and could destroy the answer before the client reads it.
  virtual void closeGently() {}
  // Before waiting for the first byte of the next request: false when the connection is to
  // close instead (the service is stopping). requestArrived follows once a byte is in.
  virtual bool waitingForRequest() { return true; }
  virtual void requestArrived() {}
  virtual const std::string& peerAddress() const = 0;
};

// Serves requests from `channel` until the client ends the connection, a request cannot be
// parsed, or an answer requires the connection to close.
void serveConnection(byteChannel& channel, const requestServer& serveRequest);

// Serves one connection whose client sends `input` and then closes its sending side, by the same
// code as a socket connection, and returns every byte the server wrote. Reads return at most
// `pieceSize` bytes each, so a request can be split at any point. The peer address is
// "192.0.2.1:1234". *sends, when given, counts the gather writes the server made.
std::string serveBytes(std::string_view input, const requestServer& serveRequest,
                       std::size_t pieceSize = 4096, std::size_t* sends = nullptr);

}  // namespace tally::shell
