// The completion's transaction through the store, from THREADS threads at once, with no HTTP
// around it: what the writers' queue costs beside the raw loop of rawCompletion.
//
//   build/storeWriters DATABASE_FILE THREADS SECONDS
//
// Prints transactions committed per second and how many failed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"

int main(int argc, char** argv) {
  using namespace tally::store;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATABASE_FILE THREADS SECONDS\n", argv[0]);
    return 2;
  }
  database store(argv[1]);
  const int threads = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  std::atomic<long> committed{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      const std::string time = "2024-05-01 18:30:00";
      while (!stop.load()) {
        transaction work;
        const bool ok =
            store.begin(&work).ok() &&
            work.execute(
                    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                    {std::int64_t{1}, std::int64_t{2}, time, std::int64_t{5}})
                .ok() &&
            work.execute("UPDATE users SET points = points + ? WHERE uid=?",
                         {std::int64_t{5}, std::int64_t{1}})
                .ok() &&
            work.commit().ok();
        (ok ? committed : failed).fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread& writer : writers) writer.join();
  std::printf("%d threads: %.0f/s, %ld failed\n", threads,
              static_cast<double>(committed.load()) / seconds, failed.load());
  return 0;
}
