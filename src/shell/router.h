#pragma once
// The route tables and the dispatch of one request. Routes are registered at start-up on one
// thread; afterwards the router is only read, by many request threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "shell/request.h"

namespace tally::shell {

class router {
 public:
  // Every chain, unmatched requests included, starts with the access log and the failure
  // recovery.
  router();

  // Registers a route and prints its route line. A pattern is an exact path or ends in a
  // catch-all segment "*name", whose parameter is the rest of the path from its "/".
  // Throws std::invalid_argument for a malformed pattern or a route that exists already.
  void add(std::string_view method, std::string_view pattern, handlerFunction handler,
           std::string_view handlerName);

  // The whole dispatch of one request that the HTTP layer has reset() and filled: the route's
  // chain, a trailing-slash redirect, or 404. Returns with the answer committed.
  void serve(requestContext& request) const;

 private:
  struct route {
    std::string pattern;
    std::string prefix;     // a catch-all's path up to and including the "/" before "*"
    std::string paramName;  // empty for an exact path
    handlerChain chain;
    std::size_t metricsRoute = 0;
  };
  struct methodTable {
    std::string method;
    std::vector<route> exact;
    std::vector<route> catchAll;
  };

  const methodTable* table(std::string_view method) const;
  static const route* match(const methodTable& routes, std::string_view path);
  void redirect(requestContext& request) const;
  void notFound(requestContext& request) const;

  std::vector<methodTable> tables_;
  handlerChain pipelineOnly_;
};

#define TALLY_ROUTE(routes, method, pattern, handler) \
  (routes).add(method, pattern, &handler, #handler)

// Start-up, before the first route is added: the debug warnings that the engine comes with the
// access log and the recovery attached, and that the debug run mode is on.
void printStartUpWarnings();

// A warning when the trusted proxy networks cover every IPv4 or IPv6 address, then the
// "Listening and serving HTTP on" line with the address as given.
void announceListening(const std::string& address);

}  // namespace tally::shell
