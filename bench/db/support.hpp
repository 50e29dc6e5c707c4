#pragma once

// What the database benchmarks share: a throw-away data directory (the XDG variables point
// into it while a Scratch lives), one event loop to run the stores' tasks on, and the timing of
// several paths in turn within each iteration.

#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_bench {

using Scratch = tessarin_core::test_support::XdgDirs;
using Clock = std::chrono::steady_clock;

inline rt::Arbiter& loop() {
  static rt::Arbiter arbiter("bench");
  return arbiter;
}

// The value of a store's result; its error is thrown.
template <class T>
T check(base::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs the task on the loop; a benchmark's set-up may take long.
template <class T>
T block(rt::Task<T> task) {
  return rt::test_support::block_on(loop().executor(), std::move(task), std::chrono::minutes(10));
}

// A throw-away tessarin.db opened by the whole opening sequence, then filled by the SQL text
// `fill`, checkpointed and analysed.
struct FilledDatabase {
  Scratch scratch;
  tessarin_data::db::Pool pool = check(block(tessarin_data::db::open_uncached()));

  explicit FilledDatabase(const char* fill) {
    check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      conn.exec(fill);
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      conn.exec("ANALYZE");
      return base::ok();
    })));
  }
  FilledDatabase(const FilledDatabase&) = delete;
  FilledDatabase& operator=(const FilledDatabase&) = delete;
  ~FilledDatabase() { block(pool.close()); }
};

// The time of each path of a benchmark, the paths measured one after another in every
// iteration so that each meets the same load of the machine: a path and its limit are compared
// within one run. Reported as counters: "<path>_us", the mean per iteration in microseconds,
// and "<path>/<limit>", the ratio of the two sums.
class PathTimes {
 public:
  // Adds the time since `start` to the path; returns it in seconds (for SetIterationTime).
  double add(const std::string& path, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sums_[path] += seconds;
    return seconds;
  }

  void report(benchmark::State& state,
              const std::vector<std::pair<std::string, std::string>>& ratios) const {
    for (const auto& [path, seconds] : sums_) {
      state.counters[path + "_us"] =
          benchmark::Counter(seconds * 1e6, benchmark::Counter::kAvgIterations);
    }
    for (const auto& [path, limit] : ratios) {
      const auto a = sums_.find(path);
      const auto b = sums_.find(limit);
      if (a == sums_.end() || b == sums_.end() || b->second <= 0) continue;
      state.counters[path + "/" + limit] = a->second / b->second;
    }
  }

 private:
  std::map<std::string, double> sums_;
};

// Runs both rounds once per iteration, taking turns at going first: the first warms the pages
// the second reads. The rounds are coroutine functions returning rt::Task<void>.
template <class StoreRound, class RawRound>
rt::Task<void> take_turns(benchmark::State& state, const StoreRound& store_round,
                          const RawRound& raw_round) {
  bool store_first = true;
  for (auto _ : state) {
    auto first = store_first ? store_round() : raw_round();
    co_await std::move(first);
    auto second = store_first ? raw_round() : store_round();
    co_await std::move(second);
    store_first = !store_first;
  }
}

// Adds the smallest and the largest value of the repetitions to the statistics
// (--benchmark_repetitions=N): the machine is shared, so a range says more than a mean.
// Use: BENCHMARK(...)->Apply(ranged).
inline void ranged(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
     return *std::ranges::min_element(v);
   })->ComputeStatistics("max", [](const std::vector<double>& v) {
    return *std::ranges::max_element(v);
  });
}

}  // namespace tessarin_bench
