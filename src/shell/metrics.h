#pragma once
// What the service counts for its admin listener: requests by route and status, latency by
// route, requests in flight, open connections and sign-in refusals. Counting is off until
// enableMetrics() at start-up; while off, every count is a single branch. Counts are spread
// over shards so that request threads seldom share a cache line; any thread may count, and
// renderRequestMetrics reads a consistent-enough sum without stopping them.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tally::shell {

// The routes the counts are kept for: index 0 is every request that matched no route.
// Start-up only, before enableMetrics(): returns the new route's index.
std::size_t addMetricsRoute(std::string_view label);
// Start-up only: allocates the counters; counting starts. Once is enough; again does nothing.
void enableMetrics();
bool metricsEnabled();

void countRequestStart();
void countRequestEnd(std::size_t route, int status, std::chrono::nanoseconds latency);

// A login naming no account or with a wrong password; a write without a valid session, or
// with one that may not make it.
enum class signInRefusal { unknownUser, wrongPassword, noSession, forbidden };
void countSignInRefusal(signInRefusal cause);

// Appends the Prometheus text of the counts above. `openConnections` comes from the listener.
void renderRequestMetrics(std::size_t openConnections, std::string* out);

// Helpers for the other parts of the text: "# HELP", "# TYPE" and one sample line.
void appendMetricHead(std::string_view name, std::string_view type, std::string_view help,
                      std::string* out);
void appendSample(std::string_view name, std::string_view labels, double value, std::string* out);

}  // namespace tally::shell
