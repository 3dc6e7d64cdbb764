// Chaos days in bulk: as many seeded trading days as asked through the real engine, on the
// in-process broker or through the IB adapter and the fake TWS, each with its venue faults and
// trader actions and the book's invariants checked after every turn. Reported: days, days per
// second and the days that broke (each printed with its seed, events and book).
//   ZT_CHAOS_DAYS        days to run (default 20)
//   ZT_CHAOS_FIRST_SEED  the first seed (default 1); the days take the seeds that follow
//   ZT_CHAOS_VENUE       "sim" (default) or "ibkr"
#include "fakes/chaos_day.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long env_number(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

void BM_ChaosDays(benchmark::State& state) {
  const long long days = env_number("ZT_CHAOS_DAYS", 20);
  const auto first = static_cast<std::uint64_t>(env_number("ZT_CHAOS_FIRST_SEED", 1));
  const char* venue = std::getenv("ZT_CHAOS_VENUE");
  const bool ib = venue && std::string(venue) == "ibkr";
  long long breaks = 0, entries = 0, trades = 0, held = 0;
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long long i = 0; i < days; ++i) {
      zetrona::testing::ChaosOptions o;
      o.seed = first + static_cast<std::uint64_t>(i);
      o.venue = ib ? zetrona::testing::ChaosOptions::Venue::ibkr : zetrona::testing::ChaosOptions::Venue::sim;
      const auto r = zetrona::testing::run_chaos_day(o);
      breaks += !r.ok();
      entries += r.entries;
      trades += r.trades;
      held += r.held_calls;
      if (!r.ok()) std::fprintf(stderr, "BROKEN seed %llu\n", static_cast<unsigned long long>(o.seed));
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["days"] = static_cast<double>(days);
  state.counters["days_per_s"] = wall > 0 ? static_cast<double>(days) / wall : 0;
  state.counters["breaks"] = static_cast<double>(breaks);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["held_calls"] = static_cast<double>(held);
  std::fprintf(stderr, "chaos days (%s): %lld days from seed %llu in %.1f s — %.2f days/s, %lld broke, %lld entries, "
               "%lld trades, %lld held calls\n",
               ib ? "ibkr" : "sim", days, static_cast<unsigned long long>(first), wall,
               wall > 0 ? static_cast<double>(days) / wall : 0.0, breaks, entries, trades, held);
}
BENCHMARK(BM_ChaosDays)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
