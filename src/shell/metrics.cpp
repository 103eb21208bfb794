/*
 * Counts requests, their latencies and refused sign-ins, and renders the totals in the Prometheus
 * text format. Routes are registered first, then enabling allocates the shards with one set of
 * counters per route; until then the counting calls and the rendering return without effect. Each
 * counting thread adds to one shard with relaxed atomics, so threads on different shards do not
 * contend. Rendering sums a counter over the shards, and requests may go on being counted
 * meanwhile.
 */
#include "shell/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/noDestructor.h"

namespace tally::shell {
namespace {

using counter = std::atomic<std::uint64_t>;

constexpr std::size_t kShards = 8;
constexpr int kFirstStatus = 100;
constexpr std::size_t kStatusSlots = 500;  // 100 to 599; one more slot holds any other code
// Upper bounds of the latency buckets, in microseconds; +Inf follows.
constexpr std::array<std::int64_t, 13> kBucketMicros = {
    500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000};
// The bounds of kBucketMicros in seconds, matched by index: 2500 microseconds is "0.0025". A
// change to one table needs the same change in the other.
constexpr std::array<std::string_view, 13> kBucketText = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
    "0.1",    "0.25",  "0.5",    "1",     "2.5",  "5"};
// Indexed by the numeric value of signInRefusal, so the order here must follow that enum.
constexpr std::array<std::string_view, 4> kRefusalCause = {"unknown_user", "wrong_password",
                                                           "no_session", "forbidden"};

struct routeCounts {
  std::array<counter, kStatusSlots + 1> statuses{};
  // Each request adds to one bucket here; the cumulative counts a histogram needs are formed when
  // rendering.
  std::array<counter, kBucketMicros.size() + 1> buckets{};
  counter latencyNanos{0};
};

// The alignment starts each shard on its own 64-byte boundary, so threads adding to the counters
// of different shards do not fight over one cache line.
struct alignas(64) shard {
  // Atomics can be neither copied nor moved, so the vector gets its final size here and cannot
  // grow later.
  explicit shard(std::size_t routeCount) : routes(routeCount) {}
  std::vector<routeCounts> routes;
  counter started{0};
  counter ended{0};
  std::array<counter, kRefusalCause.size()> refusals{};
};

struct registry {
  // Index 0 is the fallback that countRequestEnd uses for a route index it does not know.
  std::vector<std::string> labels{"unmatched"};
  std::unique_ptr<std::unique_ptr<shard>[]> shards;  // set once by enableMetrics
  std::atomic<bool> enabled{false};
  std::atomic<std::size_t> nextShard{0};
};

registry& counts() {
  static base::noDestructor<registry> kept;
  return kept.get();
}

// A thread draws its index on its first call and keeps it: the first eight threads get shards 0 to
// 7, the ninth shares shard 0. Sharing is why the counters must be atomic. The shards must exist
// already, so callers check metricsEnabled first.
shard& ownShard() {
  thread_local const std::size_t index =
      counts().nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return *counts().shards[index];
}

void add(counter& c, std::uint64_t amount = 1) { c.fetch_add(amount, std::memory_order_relaxed); }

// The shards are read one after another, so the sum is no snapshot of a single moment.
template <class Pick>
std::uint64_t total(Pick pick) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kShards; ++i)
    sum += pick(*counts().shards[i]).load(std::memory_order_relaxed);
  return sum;
}

void appendNumber(double value, std::string* out) {
  char text[32];
  // Writes the shortest text that reads back as the same double, which fits in 32 characters. No
  // terminating null is written, hence the append up to written.ptr.
  const auto written = std::to_chars(text, text + sizeof text, value);
  out->append(text, written.ptr);
}

void appendLabel(std::string_view label, std::string* out) {
  for (char c : label) {
    if (c == '\\' || c == '"') out->push_back('\\');
    if (c == '\n') {
      out->append("\\n");
      continue;
    }
    out->push_back(c);
  }
}

}  // namespace

// Returns the index to pass to countRequestEnd; the first label added gets 1. Call it before
// enableMetrics, which sizes the shards by the labels known then, while rendering walks every
// label.
std::size_t addMetricsRoute(std::string_view label) {
  counts().labels.emplace_back(label);
  return counts().labels.size() - 1;
}

void enableMetrics() {
  registry& r = counts();
  // A repeated call keeps the shards and what they have counted.
  if (r.enabled.load()) return;
  r.shards = std::make_unique<std::unique_ptr<shard>[]>(kShards);
  for (std::size_t i = 0; i < kShards; ++i) r.shards[i] = std::make_unique<shard>(r.labels.size());
  r.enabled.store(true, std::memory_order_release);
}

bool metricsEnabled() { return counts().enabled.load(std::memory_order_relaxed); }

void countRequestStart() {
  if (metricsEnabled()) add(ownShard().started);
}

void countRequestEnd(std::size_t route, int status, std::chrono::nanoseconds latency) {
  if (!metricsEnabled()) return;
  shard& own = ownShard();
  add(own.ended);
  routeCounts& counted = own.routes[route < own.routes.size() ? route : 0];
  // Status 404 goes to slot 304; 99 or 600 goes to the extra slot, shown as "other".
  const bool listed = status >= kFirstStatus && status < kFirstStatus + int{kStatusSlots};
  add(counted.statuses[listed ? static_cast<std::size_t>(status - kFirstStatus) : kStatusSlots]);
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
  // Bounds are inclusive: 3 ms is 3000 microseconds, passes 500, 1000 and 2500, and stops at index
  // 3, the 5000 bucket. Above 5 s the index reaches 13, the +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < kBucketMicros.size() && micros > kBucketMicros[bucket]) ++bucket;
  add(counted.buckets[bucket]);
  // A negative latency adds zero, since the cast to unsigned would turn it into a huge number.
  add(counted.latencyNanos, static_cast<std::uint64_t>(latency.count() > 0 ? latency.count() : 0));
}

void countSignInRefusal(signInRefusal cause) {
  if (metricsEnabled()) add(ownShard().refusals[static_cast<std::size_t>(cause)]);
}

void appendMetricHead(std::string_view name, std::string_view type, std::string_view help,
                      std::string* out) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels go between the braces as given, so the caller must have quoted and escaped them; with
// empty labels the braces are left out.
void appendSample(std::string_view name, std::string_view labels, double value, std::string* out) {
  out->append(name);
  if (!labels.empty()) out->append("{").append(labels).append("}");
  out->push_back(' ');
  appendNumber(value, out);
  out->push_back('\n');
}

namespace {

std::string routeLabel(std::size_t route) {
  std::string text = "route=\"";
  appendLabel(counts().labels[route], &text);
  return text + "\"";
}

void appendRequestCounts(std::string* out) {
  appendMetricHead("tally_requests_total", "counter", "Requests answered, by route and status.",
                   out);
  for (std::size_t route = 0; route < counts().labels.size(); ++route) {
    for (std::size_t slot = 0; slot <= kStatusSlots; ++slot) {
      const std::uint64_t n =
          total([&](shard& s) -> counter& { return s.routes[route].statuses[slot]; });
      // Each route has 501 slots, so statuses that never occurred are left out.
      if (n == 0) continue;
      const std::string status =
          slot < kStatusSlots ? std::to_string(kFirstStatus + static_cast<int>(slot)) : "other";
      appendSample("tally_requests_total", routeLabel(route) + ",status=\"" + status + "\"",
                   static_cast<double>(n), out);
    }
  }
}

void appendRequestDurations(std::string* out) {
  appendMetricHead("tally_request_duration_seconds", "histogram",
                   "Time from a request's arrival to its answer, by route.", out);
  for (std::size_t route = 0; route < counts().labels.size(); ++route) {
    std::uint64_t cumulative = 0;
    // Read once into a local array, so the test for an unused route, the bucket lines and the
    // final count all rest on the same numbers.
    std::array<std::uint64_t, kBucketMicros.size() + 1> buckets{};
    for (std::size_t b = 0; b < buckets.size(); ++b)
      buckets[b] = total([&](shard& s) -> counter& { return s.routes[route].buckets[b]; });
    std::uint64_t all = 0;
    for (std::uint64_t n : buckets) all += n;
    if (all == 0) continue;
    const std::string label = routeLabel(route);
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      // Each line includes the faster buckets: 2, 1, 0 is written as 2, 3, 3. After +Inf the
      // running sum is the count of all requests.
      cumulative += buckets[b];
      const std::string_view bound = b < kBucketText.size() ? kBucketText[b] : "+Inf";
      appendSample("tally_request_duration_seconds_bucket",
                   label + ",le=\"" + std::string(bound) + "\"", static_cast<double>(cumulative),
                   out);
    }
    const std::uint64_t nanos =
        total([&](shard& s) -> counter& { return s.routes[route].latencyNanos; });
    appendSample("tally_request_duration_seconds_sum", label, static_cast<double>(nanos) / 1e9,
                 out);
    appendSample("tally_request_duration_seconds_count", label, static_cast<double>(cumulative),
                 out);
  }
}

}  // namespace

void renderRequestMetrics(std::size_t openConnections, std::string* out) {
  if (!metricsEnabled()) return;
  appendRequestCounts(out);
  appendRequestDurations(out);

  // Ended is read first, so a request that ends meanwhile never makes the gauge negative.
  const std::uint64_t ended = total([](shard& s) -> counter& { return s.ended; });
  const std::uint64_t started = total([](shard& s) -> counter& { return s.started; });
  appendMetricHead("tally_requests_in_flight", "gauge", "Requests being served now.", out);
  // A request that began before counting was enabled adds to ended alone; the comparison keeps the
  // unsigned difference from wrapping.
  appendSample("tally_requests_in_flight", "",
               static_cast<double>(started > ended ? started - ended : 0), out);
  appendMetricHead("tally_open_connections", "gauge", "Client connections open now.", out);
  appendSample("tally_open_connections", "", static_cast<double>(openConnections), out);

  appendMetricHead("tally_sign_in_refusals_total", "counter",
                   "Sign-ins and sessions refused, by cause.", out);
  // Causes with a zero count are written too, unlike unused statuses and routes.
  for (std::size_t cause = 0; cause < kRefusalCause.size(); ++cause) {
    const std::uint64_t n = total([&](shard& s) -> counter& { return s.refusals[cause]; });
    appendSample("tally_sign_in_refusals_total",
                 "cause=\"" + std::string(kRefusalCause[cause]) + "\"", static_cast<double>(n),
                 out);
  }
}

}  // namespace tally::shell
