#pragma once
// The TCP listener: one detached thread per accepted connection.

#include <string>

#include "shell/connection.h"

namespace tally::shell {

// Listens on `address` (host:port text, used unchanged) and serves each connection on a thread of
// its own, calling serveRequest for every request. Returns only when the listener cannot be
// opened or stops accepting for good, with the failure's text. Connection threads keep their own
// copy of serveRequest and may outlive the call.
std::string listenAndServe(const std::string& address, const requestServer& serveRequest);

}  // namespace tally::shell
