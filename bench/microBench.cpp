// Micro-benchmarks of the per-request path. Run with standard output sent away, because the
// access log writes there:  build/tallyBench --benchmark_out=/dev/stderr >/dev/null

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "handlers/catalogue.h"
#include "handlers/completion.h"
#include "shell/connection.h"
#include "shell/exchange.h"
#include "shell/metrics.h"
#include "shell/pipeline.h"
#include "shell/request.h"

namespace {

using namespace tally;

// Takes the answer and drops it, as a connection that never fails would.
class nullIo : public shell::connectionIo {
 public:
  std::string_view body;
  std::size_t offset = 0;
  std::size_t readBody(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, body.size() - offset);
    body.copy(buffer, n, offset);
    offset += n;
    return n;
  }
  void commitHead(int, const std::vector<shell::headerField>&) override {}
  base::outcome writeBody(std::string_view) override { return base::outcome::success(); }
};

void smallAnswer(shell::requestContext& request) {
  shell::answerJson(request, 200, handlers::task{7, "Run", 5});
}

void fillRequest(shell::requestContext& request) {
  request.method = "GET";
  request.target = request.path = "/getTasks";
  request.peerAddress = "127.0.0.1:50000";
  request.headers = {{"Host", "127.0.0.1:8080"}, {"User-Agent", "bench"}};
}

void runChain(benchmark::State& state, const shell::handlerChain& chain) {
  nullIo io;
  shell::requestContext request;
  for (auto _ : state) {
    request.reset(&io);
    fillRequest(request);
    request.startChain(&chain);
  }
}

// The whole chain of a route: access log, recovery, a handler with a small JSON answer. On
// several threads at once, too: each has its own request, as each connection has.
void chainWithPipeline(benchmark::State& state) {
  runChain(state, {&shell::accessLog, &shell::recovery, &smallAnswer});
}
BENCHMARK(chainWithPipeline)->Threads(1)->Threads(8)->UseRealTime();

// The same handler alone: the difference to the above is what the pipeline costs.
void chainWithoutPipeline(benchmark::State& state) { runChain(state, {&smallAnswer}); }
BENCHMARK(chainWithoutPipeline);

void encodeTaskListing(benchmark::State& state) {
  handlers::taskArray listing;
  for (int i = 0; i < state.range(0); ++i)
    listing.tasks.push_back({i, "activity <" + std::to_string(i) + ">", i % 7});
  for (auto _ : state) benchmark::DoNotOptimize(shell::encodeJson(listing));
}
BENCHMARK(encodeTaskListing)->Arg(20)->Arg(1000);

void decodeCompletion(benchmark::State& state) {
  const std::string body = R"({"uid": 7, "tid": 2, "time": "2026-12-20 18:30", "pointsGained": 3})";
  for (auto _ : state) {
    handlers::newHistoryData completion;
    benchmark::DoNotOptimize(shell::decodeJson(body, &completion));
  }
}
BENCHMARK(decodeCompletion);

// One connection's parsing and framing (serveBytes, from memory): 100 pipelined requests, four
// in five a POST whose body the handler reads and sends back in one held answer, one in five a
// GET answered with 12,000 bytes that leave in chunks while the handler writes.
void connectionFraming(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 100; ++i)
    input += i % 5 == 0
                 ? "GET /long HTTP/1.1\r\nHost: x\r\n\r\n"
                 : "POST /short HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world";
  const std::string piece(3000, 'a');
  const shell::requestServer serve = [&piece](shell::requestContext& request) {
    if (request.path == "/long") {
      for (int i = 0; i < 4; ++i) (void)request.write(piece);
      return;
    }
    char body[64];
    const std::size_t got = request.readBody(body, sizeof body);
    (void)request.write(std::string_view(body, got));
  };
  for (auto _ : state) benchmark::DoNotOptimize(shell::serveBytes(input, serve));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(connectionFraming);

// The chain above with the admin listener's counting on (as TALLY_ADMIN_LISTEN turns it on),
// all threads counting the same route and status. Registered last: counting stays on.
void chainWithPipelineCounted(benchmark::State& state) {
  static const bool enabled = (shell::enableMetrics(), true);
  benchmark::DoNotOptimize(enabled);
  runChain(state, {&shell::accessLog, &shell::recovery, &smallAnswer});
}
BENCHMARK(chainWithPipelineCounted)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
