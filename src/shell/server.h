#pragma once
// The HTTP/1.x server: a TCP listener, one thread per connection, request parsing and the
// framing of answers. Each request is handed to a requestServer on its connection's thread,
// with a requestContext that the connection reuses for every request it carries.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "shell/request.h"

namespace tally::shell {

using requestServer = std::function<void(requestContext&)>;  // the router's dispatch

// Listens on `address` (host:port text, used unchanged) and serves each connection on a thread of
// its own, calling serveRequest for every request. Returns only when the listener cannot be
// opened or stops accepting for good, with the failure's text. Connection threads keep their own
// copy of serveRequest and may outlive the call.
std::string listenAndServe(const std::string& address, const requestServer& serveRequest);

// Serves one connection whose client sends `input` and then closes its sending side, by the same
// code as a socket connection, and returns every byte the server wrote. Reads return at most
// `pieceSize` bytes each, so a request can be split at any point. The peer address is
// "192.0.2.1:1234". *sends, when given, counts the gather writes the server made.
std::string serveBytes(std::string_view input, const requestServer& serveRequest,
                       std::size_t pieceSize = 4096, std::size_t* sends = nullptr);

}  // namespace tally::shell
