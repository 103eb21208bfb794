/*
 * Runs the listener on real loopback sockets and checks what a client sees, plus the texts that
 * failed starts return. Most tests share one listener, started on first use in a detached thread;
 * its handler answers /peer with the client's address and streams /flood until a write fails. That
 * failure crosses from the server thread to the polling test through a mutex-guarded
 * sharedOutcome. Socket tests connect through connectTo, which retries until the listener accepts,
 * and roundTrip then exchanges one request and answer on the open socket.
 */
#include "shell/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpWire.h"

namespace tally::shell {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using testing::answer;
using testing::get;
using testing::readAnswers;

// Port 0 makes the system pick an unused port. The probe closes on return, so the listener can
// bind the number afterwards.
unsigned short freePort() {
  net::io_context context;
  tcp::acceptor probe(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Written by the /flood handler on a server thread and polled by a test, so both sides take the
// lock before touching writeFailure.
struct sharedOutcome {
  std::mutex lock;
  std::optional<std::string> writeFailure;
};

// The listener for the socket tests: started once, never stopped.
struct testListener {
  // Both members are initialised before the constructor body runs, which reads them to build the
  // handler and the address.
  unsigned short port = freePort();
  std::shared_ptr<sharedOutcome> seen = std::make_shared<sharedOutcome>();

  testListener() {
    // The handler captures this shared pointer and not the object itself, so the detached thread
    // keeps the outcome alive even while statics are destroyed at exit.
    const std::shared_ptr<sharedOutcome> outcome = seen;
    const requestServer handler = [outcome](requestContext& request) {
      if (request.path == "/peer") {
        (void)request.write(request.peerAddress);
      } else if (request.path == "/flood") {
        // Up to 4096 pieces of 65536 bytes make 256 MiB, far more than socket buffers normally
        // hold, so a client that leaves early is noticed during the loop.
        const std::string piece(65536, 'f');
        for (int i = 0; i < 4096; ++i) {
          base::outcome written = request.write(piece);
          if (written.ok()) continue;
          const std::lock_guard<std::mutex> hold(outcome->lock);
          outcome->writeFailure = written.text();
          break;
        }
      }
    };
    std::thread([address = "127.0.0.1:" + std::to_string(port), handler] {
      (void)listenAndServe(address, handler);
    }).detach();
  }
};

// The function-local static starts the listener on the first call, whichever test makes it, and
// later calls reuse the same port.
testListener& listener() {
  static testListener running;  // its thread keeps copies of what it uses
  return running;
}

// The listener starts on another thread and may not accept yet, so a refused connect is retried
// with a fresh socket. Attempts 0 to 200 with 10 ms between them allow about two seconds; after
// that the unconnected socket is returned and the caller's next operation fails.
tcp::socket connectTo(net::io_context& context, const std::string& host, unsigned short port) {
  for (int attempt = 0;; ++attempt) {
    tcp::socket socket(context);
    boost::system::error_code failed;
    socket.connect(tcp::endpoint(net::ip::make_address(host), port), failed);
    if (!failed || attempt == 200) return socket;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads until the head and the body announced by Content-Length are complete, not until the
// connection ends, so the socket can carry another request.
answer roundTrip(tcp::socket& socket, std::string_view request) {
  net::write(socket, net::buffer(request.data(), request.size()));
  std::string wire;
  char buffer[4096];
  for (;;) {
    const std::vector<answer> answers = [&] {
      // An empty vector means the answer is still incomplete and the loop must read more.
      if (wire.find("\r\n\r\n") == std::string::npos) return std::vector<answer>();
      const std::size_t headEnd = wire.find("\r\n\r\n") + 4;
      const std::size_t lengthAt = wire.find("Content-Length: ");
      // A match beyond the head belongs to the body and does not count as the length header.
      if (lengthAt == std::string::npos || lengthAt > headEnd) return std::vector<answer>();
      // Skips the 16 characters of the header name, colon and space; stoul stops at the carriage
      // return.
      const std::size_t length = std::stoul(wire.substr(lengthAt + 16));
      if (wire.size() < headEnd + length) return std::vector<answer>();
      return readAnswers(wire);
    }();
    if (!answers.empty()) return answers[0];
    boost::system::error_code failed;
    const std::size_t got = socket.read_some(net::buffer(buffer), failed);
    if (failed) {
      ADD_FAILURE() << "connection ended: " << wire;
      return {};
    }
    wire.append(buffer, got);
  }
}

// Linux lists one directory per thread of the process here.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST(listenerSockets, aConnectionCarriesManyRequestsAndKnowsItsPeer) {
  net::io_context context;
  tcp::socket socket = connectTo(context, "127.0.0.1", listener().port);
  // The server's peer is this socket's local end. The port stays the same for all three requests,
  // so equal answers show that they shared one connection.
  const std::string expected = "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(roundTrip(socket, get("/peer")).body, expected);
}

TEST(listenerSockets, connectionThreadsEndWithTheirClients) {
  net::io_context context;
  // Starts the shared listener before the baseline is taken. This connection stays open
  // throughout, so its thread is part of the baseline.
  tcp::socket warm = connectTo(context, "127.0.0.1", listener().port);
  (void)roundTrip(warm, get("/peer"));
  // Threads of connections that earlier tests closed may still be on their way out.
  std::size_t before = threadCount();
  // The baseline counts as stable after five equal samples in a row, 20 ms apart; a change resets
  // the count.
  for (int calm = 0; calm < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = threadCount();
    calm = now == before ? calm + 1 : 0;
    before = now;
  }
  const auto settled = [](std::size_t target) {
    for (int i = 0; i < 500 && threadCount() > target; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return threadCount();
  };
  {
    // The sockets close at the end of this block, which is what should let the server threads
    // finish. The round trip inside the loop proves that the server is already serving each client
    // before threads are counted.
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(connectTo(context, "127.0.0.1", listener().port));
      (void)roundTrip(clients.back(), get("/peer"));
    }
    EXPECT_GE(threadCount(), before + 20);
  }
  EXPECT_LE(settled(before), before);
}

TEST(listenerSockets, aFailedWriteNamesTheConnectionAndTheReason) {
  net::io_context context;
  {
    tcp::socket socket = connectTo(context, "127.0.0.1", listener().port);
    net::write(socket, net::buffer(get("/flood")));
    // Waiting for the first bytes makes sure the handler is already writing when the connection is
    // reset.
    char buffer[1024];
    (void)socket.read_some(net::buffer(buffer));
    socket.set_option(net::socket_base::linger(true, 0));  // closing resets the connection
  }
  std::optional<std::string> failure;
  for (int i = 0; i < 500 && !failure; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::lock_guard<std::mutex> hold(listener().seen->lock);
    failure = listener().seen->writeFailure;
  }
  ASSERT_TRUE(failure.has_value());
  // Which reason appears depends on whether the write meets the reset itself or comes after it, so
  // both are accepted.
  EXPECT_TRUE(std::regex_match(
      *failure, std::regex("write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: "
                           "write: (broken pipe|connection reset by peer)")))
      << *failure;
}

TEST(listenerSockets, anEmptyHostListensOnIPv4AndIPv6) {
  const unsigned short port = freePort();
  const requestServer handler = [](requestContext& request) {
    (void)request.write(request.peerAddress);
  };
  std::thread([port, handler] {
    (void)listenAndServe(":" + std::to_string(port), handler);
  }).detach();
  net::io_context context;
  tcp::socket v4 = connectTo(context, "127.0.0.1", port);
  const std::string client = std::to_string(v4.local_endpoint().port());
  // The IPv4 client appears as an IPv4-mapped IPv6 address, as it does when one IPv6 socket serves
  // both families.
  EXPECT_EQ(roundTrip(v4, get("/")).body, "[::ffff:127.0.0.1]:" + client);
  // No retry is needed, since the IPv4 exchange proved the listener is up; a failure here is taken
  // as a host without IPv6.
  tcp::socket v6(context);
  boost::system::error_code noIPv6;
  v6.connect(tcp::endpoint(net::ip::make_address("::1"), port), noIPv6);
  if (noIPv6) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(roundTrip(v6, get("/")).body, "[::1]:" + std::to_string(v6.local_endpoint().port()));
}

TEST(listenerFailures, failuresNameTheOperationTheAddressAndTheReason) {
  const std::string busy = "127.0.0.1:" + std::to_string(listener().port);
  {  // make sure the shared listener is up before its port is taken again
    net::io_context context;
    tcp::socket socket = connectTo(context, "127.0.0.1", listener().port);
  }
  struct testCase {
    std::string address;
    std::string failure;  // a prefix when it ends with ": "
  };
  const testCase cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {"a:b:c", "listen tcp a:b:c: address a:b:c: too many colons in address"},
      {"[::1]8080", "listen tcp [::1]8080: address [::1]8080: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"nosuch.invalid:80", "listen tcp: lookup nosuch.invalid: "},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.address);
    // The call returns because listening fails in all of these cases; a successful start would
    // block the test.
    const std::string failure = listenAndServe(c.address, [](requestContext&) {});
    // The resolver's own wording differs between systems, so only the part before it is compared.
    if (c.failure.ends_with(": ")) {
      EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    } else {
      EXPECT_EQ(failure, c.failure);
    }
  }
}

}  // namespace
}  // namespace tally::shell
