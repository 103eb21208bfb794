#include "shell/listener.h"

#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/systemError.h"
#include "shell/connection.h"
#include "shell/gracefulStop.h"

namespace tally::shell {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

constexpr int kBacklog = 65535;  // the kernel caps it at net.core.somaxconn

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerStackFactor = 8;
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif
// Idle keep-alive connections each hold a thread, so stacks stay small; handlers recurse only
// to bounded depths.
constexpr std::size_t kStackSize = (512 << 10) * kSanitizerStackFactor;

// --- Texts of failures, in the words the recovery stage and the operator expect. ---

std::string reasonText(const errorCode& failure) {
  if (failure.category() == boost::system::system_category())
    return base::systemReason(failure.value());
  return base::lowerFirst(failure.message());
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

class socketChannel final : public byteChannel {
 public:
  socketChannel(tcp::socket socket, const tcp::endpoint& peer, bool registered)
      : socket_(std::move(socket)), peer_(endpointText(peer)) {
    if (registered) entry_.emplace(socket_.native_handle());
    errorCode ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.set_option(net::socket_base::keep_alive(true), ignored);
  }

  std::ptrdiff_t readSome(char* buffer, std::size_t size) override {
    errorCode failed;
    const std::size_t count = socket_.read_some(net::buffer(buffer, size), failed);
    if (!failed) return static_cast<std::ptrdiff_t>(count);
    return failed == net::error::eof ? 0 : -1;
  }

  base::outcome writeAll(std::span<const net::const_buffer> pieces) override {
    errorCode failed;
    net::write(socket_, pieces, failed);
    if (failed) return base::outcome::failure(operationFailure("write", failed));
    return base::outcome::success();
  }

  void closeGently() override {
    errorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::size_t discarded = 0;
    char scratch[16384];
    while (discarded < (4u << 20)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{socket_.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      errorCode failed;
      const std::size_t count = socket_.read_some(net::buffer(scratch), failed);
      if (failed || count == 0) break;
      discarded += count;
    }
  }

  const std::string& peerAddress() const override { return peer_; }

  bool waitingForRequest() override { return !entry_ || entry_->waitingForRequest(); }
  void requestArrived() override {
    if (entry_) entry_->requestArrived();
  }

 private:
  std::string operationFailure(std::string_view operation, const errorCode& failed) const {
    errorCode ignored;
    const tcp::endpoint local = socket_.local_endpoint(ignored);
    std::string text(operation);
    text.append(" tcp ").append(endpointText(local)).append("->").append(peer_);
    text.append(": ").append(operation).append(": ").append(reasonText(failed));
    return text;
  }

  tcp::socket socket_;
  std::string peer_;
  std::optional<connectionEntry> entry_;  // declared last: leaves before the socket closes
};

// --- Opening the listener. ---

// Splits "host:port" as the listen address is written; returns why it cannot, or empty.
std::string splitHostPort(std::string_view hostPort, std::string* host, std::string* port) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::size_t noOpen = 0;
  std::size_t noClose = 0;
  if (hostPort.starts_with('[')) {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == hostPort.size()) return "missing port in address";
    if (close + 1 != colon)
      return hostPort[close + 1] == ':' ? "too many colons in address" : "missing port in address";
    host->assign(hostPort.substr(1, close - 1));
    noOpen = 1;
    noClose = close + 1;
  } else {
    host->assign(hostPort.substr(0, colon));
    if (host->find(':') != std::string::npos) return "too many colons in address";
  }
  if (hostPort.find('[', noOpen) != std::string_view::npos) return "unexpected '[' in address";
  if (hostPort.find(']', noClose) != std::string_view::npos) return "unexpected ']' in address";
  port->assign(hostPort.substr(colon + 1));
  return {};
}

struct addrinfoRelease {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// The address a host name stands for: its first IPv4 address, else its first address.
base::outcome lookUp(const std::string& host, net::ip::address* found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  const std::unique_ptr<addrinfo, addrinfoRelease> list(raw);
  if (status != 0 || !list) {
    std::string reason;
    if (status == EAI_NONAME || status == EAI_NODATA || status == 0) {
      reason = "no such host";
    } else if (status == EAI_SYSTEM) {
      reason = base::systemReason(errno);
    } else {
      reason = base::lowerFirst(gai_strerror(status));
    }
    return base::outcome::failure("listen tcp: lookup " + host + ": " + reason);
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (!chosen && entry->ai_family == AF_INET6) chosen = entry;
  }
  if (!chosen) return base::outcome::failure("listen tcp: lookup " + host + ": no such host");
  if (chosen->ai_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, chosen->ai_addr, sizeof v4);
    *found = net::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  } else {
    sockaddr_in6 v6{};
    std::memcpy(&v6, chosen->ai_addr, sizeof v6);
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    *found = net::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return base::outcome::success();
}

base::outcome resolvePort(const std::string& hostPort, const std::string& port,
                          unsigned short* number) {
  if (port.empty()) {
    *number = 0;
    return base::outcome::success();
  }
  if (std::all_of(port.begin(), port.end(), base::isDigit)) {
    unsigned long value = 0;
    const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (failure != std::errc() || end != port.data() + port.size() || value > 65535)
      return base::outcome::failure("listen tcp " + hostPort + ": address " + port +
                                    ": invalid port");
    *number = static_cast<unsigned short>(value);
    return base::outcome::success();
  }
  servent entry{};
  servent* result = nullptr;
  char buffer[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &result) != 0 || !result)
    return base::outcome::failure("listen tcp: lookup tcp/" + port + ": unknown port");
  *number = ntohs(static_cast<std::uint16_t>(result->s_port));
  return base::outcome::success();
}

// Opens, binds and listens; *shown is the bound address as failure texts name it.
base::outcome openListener(const std::string& address, tcp::acceptor& acceptor) {
  const std::string hostPort = address.empty() ? ":http" : address;
  std::string host;
  std::string port;
  if (std::string why = splitHostPort(hostPort, &host, &port); !why.empty())
    return base::outcome::failure("listen tcp " + hostPort + ": address " + hostPort + ": " + why);
  unsigned short portNumber = 0;
  if (base::outcome resolved = resolvePort(hostPort, port, &portNumber); !resolved.ok())
    return resolved;
  net::ip::address bound;
  bool everyInterface = host.empty();
  if (!everyInterface) {
    errorCode notLiteral;
    bound = net::ip::make_address(host, notLiteral);
    if (notLiteral) {
      if (base::outcome found = lookUp(host, &bound); !found.ok()) return found;
    }
    everyInterface = bound.is_unspecified();
  }
  const std::string shown = everyInterface && host.empty()
                                ? ":" + std::to_string(portNumber)
                                : endpointText(tcp::endpoint(bound, portNumber));
  const auto fail = [&](std::string_view operation, const errorCode& failed) {
    return base::outcome::failure("listen tcp " + shown + ": " + std::string(operation) + ": " +
                                  reasonText(failed));
  };
  errorCode failed;
  tcp::endpoint endpoint;
  if (everyInterface) {
    // One IPv6 socket that also takes IPv4 connections; IPv4 alone where IPv6 is missing.
    acceptor.open(tcp::v6(), failed);
    if (!failed) {
      errorCode ignored;
      acceptor.set_option(net::ip::v6_only(false), ignored);
      endpoint = tcp::endpoint(net::ip::address_v6::any(), portNumber);
    } else {
      failed.clear();
      acceptor.open(tcp::v4(), failed);
      endpoint = tcp::endpoint(net::ip::address_v4::any(), portNumber);
    }
  } else {
    endpoint = tcp::endpoint(bound, portNumber);
    acceptor.open(endpoint.protocol(), failed);
  }
  if (failed) return fail("socket", failed);
  acceptor.set_option(net::socket_base::reuse_address(true), failed);
  if (failed) return fail("setsockopt", failed);
  acceptor.bind(endpoint, failed);
  if (failed) return fail("bind", failed);
  acceptor.listen(kBacklog, failed);
  if (failed) return fail("listen", failed);
  return base::outcome::success();
}

// What every connection thread shares with the listener. Held by shared_ptr, so it lives as
// long as the last connection that uses it.
struct listenerShared {
  listenerShared(requestServer serve, listenerRole chosen)
      : serveRequest(std::move(serve)), role(chosen) {}
  net::io_context context;
  const requestServer serveRequest;
  const listenerRole role;
};

struct connectionStart {
  std::shared_ptr<listenerShared> shared;  // declared first: outlives the socket
  tcp::socket socket;
  tcp::endpoint peer;
};

void* runConnection(void* argument) {
  const std::unique_ptr<connectionStart> start(static_cast<connectionStart*>(argument));
  try {
    socketChannel channel(std::move(start->socket), start->peer,
                          start->shared->role == listenerRole::service);
    serveConnection(channel, start->shared->serveRequest);
  } catch (...) {
    // Nothing may leave a connection thread; the connection is closed by now.
  }
  return nullptr;
}

class threadAttributes {
 public:
  threadAttributes() {
    pthread_attr_init(&attributes_);
    pthread_attr_setstacksize(&attributes_, kStackSize);
    pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
  }
  ~threadAttributes() { pthread_attr_destroy(&attributes_); }
  threadAttributes(const threadAttributes&) = delete;
  threadAttributes& operator=(const threadAttributes&) = delete;
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

// accept(2) fails for good only when the listener itself is broken; everything else (a full
// descriptor table, memory, an aborted handshake) passes.
bool acceptFailsForGood(const errorCode& failed) {
  if (failed.category() != boost::system::system_category()) return false;
  const int number = failed.value();
  return number == EBADF || number == EINVAL || number == ENOTSOCK || number == EFAULT ||
         number == EOPNOTSUPP;
}

}  // namespace

std::string listenAndServe(const std::string& address, const requestServer& serveRequest,
                           listenerRole role) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that left must not end the process
  // Blocks below the threshold come from the threads' arenas, and only larger ones are mapped
  // on their own and go back to the system when freed. Every map and unmap takes the process's
  // one address-space lock, which also stalls every thread's page faults: a history report's
  // megabytes, mapped afresh for each report, made 16 reports at once wait on that lock more
  // than they ran. Fixed, the threshold stays where it is instead of following the largest
  // block freed so far; the arenas give back what they free at their top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  const auto shared = std::make_shared<listenerShared>(serveRequest, role);
  tcp::acceptor acceptor(shared->context);
  if (base::outcome opened = openListener(address, acceptor); !opened.ok()) return opened.text();
  const bool service = role == listenerRole::service;
  if (service) setListeningDescriptor(acceptor.native_handle());
  const threadAttributes attributes;
  std::chrono::milliseconds pause(0);
  for (;;) {
    auto start = std::make_unique<connectionStart>(
        connectionStart{shared, tcp::socket(shared->context), tcp::endpoint()});
    errorCode failed;
    acceptor.accept(start->socket, start->peer, failed);
    if (service && stopRequested()) {
      // The stop shut the socket down, so new connections are refused; it ends the process.
      // The socket stays open: the stop may still be using its descriptor.
      start.reset();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (!failed) {
      pthread_t thread;
      if (pthread_create(&thread, attributes.get(), runConnection, start.get()) == 0) {
        (void)start.release();  // the thread owns it now
        pause = std::chrono::milliseconds(0);
        continue;
      }
      // No thread to be had: this connection closes, and the listener pauses as below.
    } else if (acceptFailsForGood(failed)) {
      errorCode ignored;
      return "accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
             ": accept: " + reasonText(failed);
    }
    start.reset();
    pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause * 2, std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tally::shell
