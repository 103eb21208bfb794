#pragma once
// The TCP listener: one detached thread per accepted connection.

#include <string>

#include "shell/connection.h"

namespace tally::shell {

// Listens on `address` (host:port text, used unchanged) and serves each connection on a thread of
// its own, calling serveRequest for every request. Returns only when the listener cannot be
// opened or stops accepting for good, with the failure's text. Connection threads keep their own
// copy of serveRequest and may outlive the call.
//
// The service's listener registers its connections for the graceful stop and, once the stop
// began, closes and never returns; the admin listener does neither, and serves until the end.
enum class listenerRole { service, admin };
std::string listenAndServe(const std::string& address, const requestServer& serveRequest,
                           listenerRole role = listenerRole::service);

}  // namespace tally::shell
