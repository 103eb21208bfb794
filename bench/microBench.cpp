// Micro-benchmarks of the per-request path. Run with standard output sent away, because the
// access log writes there:  build/tallyBench --benchmark_out=/dev/stderr >/dev/null

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "handlers/catalogue.h"
#include "handlers/completion.h"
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
