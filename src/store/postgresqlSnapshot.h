#pragma once
// The PostgreSQL engine's snapshot (store/engine.h): a read-only REPEATABLE READ transaction on
// one connection, in round trips that do not grow with the rows: BEGIN goes with the listing,
// and the queued lookups go in pipelines of up to 256 with the COMMIT after the last, at the
// first read of one (one trip for a report's few hundred distinct ids). Lookups go out in the
// order they were queued, each statement prepared right before its first use when the
// connection has not prepared it yet. A statement the server refuses fails its own lookup
// with the server's text and ends the transaction, so the lookups after it read as failed:
// only the first failure in queue order is the truth.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "store/engine.h"
#include "store/postgresql.h"
#include "store/postgresqlHandles.h"
#include "store/serverCalls.h"

namespace tally::store {

class postgresqlSnapshot final : public engineSnapshot {
 public:
  // `lent` from the pool reads go to; the whole snapshot, lookups and COMMIT included, has the
  // budget that ends at `deadline`. A listing that loses the replica is read on the primary.
  postgresqlSnapshot(postgresqlEngine& engine, serverLease lent, serverClock::time_point deadline)
      : engine_(engine), lease_(std::move(lent)), deadline_(deadline) {}
  postgresqlSnapshot(const postgresqlSnapshot&) = delete;
  postgresqlSnapshot& operator=(const postgresqlSnapshot&) = delete;
  ~postgresqlSnapshot() override { close(); }

  outcome query(std::string_view sql, std::unique_ptr<engineCursor>* rows) override;
  std::size_t queue(std::string_view sql, std::int64_t id) override;
  outcome read(std::size_t lookup, const rowReader& read) override;
  // Ends the transaction (a round trip of its own only when nothing was looked up) and hands
  // the connection back; the answers already in stay readable.
  void close() noexcept override;

 private:
  struct answer {
    outcome failure = outcome::success();
    resultHandle rows;
  };
  struct lookupForm;
  outcome listing(const std::string& sql, resultHandle* rows);
  outcome sendLookups();
  // Sends the lookups [first, end) in one pipeline, the COMMIT after the last of them all, and
  // puts their answers in answers_; false, with sendFailure_ set, when the pipeline failed.
  bool sendTrip(std::size_t first, std::size_t end, std::vector<lookupForm>* forms);
  // Reads the answers to `commands` commands sent in pipeline mode, and the sync's after them.
  void collect(std::size_t commands, std::vector<answer>* answers);

  postgresqlEngine& engine_;
  serverLease lease_;
  serverClock::time_point deadline_;
  bool begun_ = false;     // BEGIN has gone to the server
  bool timedOut_ = false;  // the budget ran out while answers were awaited
  bool sent_ = false;      // the lookups have gone, and sendFailure_ and answers_ hold the answers
  std::vector<queuedLookup> queued_;
  std::vector<answer> answers_;
  outcome sendFailure_ = outcome::success();
};

}  // namespace tally::store
