// Seeded chaos days through the real Interactive Brokers adapter over the fake TWS: the rows of
// seeds that once broke an invariant there, each with what it was, which are also the default
// stage's seed set (the bench runs as many more days as asked, ZT_CHAOS_VENUE=ibkr). A failing
// day prints its seed, its events and the fake's book; ZT_CHAOS_IB_SEED=<seed> runs one day
// alone (ZT_CHAOS_LOG=1 keeps the engine's lines). The loopback answers race the clock's grace,
// so a day replays its market, its answers and its events from the seed, not every instant of
// the adapter's own waits.
#include "fakes/chaos_day.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zetrona::engine::test {
namespace {

using testing::ChaosOptions;
using testing::run_chaos_day;

ChaosOptions ib_day(std::uint64_t seed) {
  ChaosOptions o;
  o.seed = seed;
  o.venue = ChaosOptions::Venue::ibkr;
  return o;
}

// Each seed that broke an invariant through the adapter, with what it was; the two make the
// default stage's seed set (a day here takes most of a minute: the loopback answers are waited
// for in real time).
struct BrokenSeed {
  std::uint64_t seed;
  const char* what;
};
const BrokenSeed kBrokenSeeds[] = {
    {1000, "the fake TWS reported a close's realized P&L net of the closing commission only (TWS "
           "carries the opening one in the average cost): journal -10.09 for -20.18 at the broker"},
    {1001, "a scan loop a restart made obsolete blocked on the cycle lock while the new loop's turn "
           "slept on the clock: a thread blocked outside the clock holds time, and the day stood still"},
};

// The invariant is the check: how many entries a day makes depends on how the loopback answers
// meet the clock's grace on a loaded machine (a day may make none), so it is printed, not asserted.
TEST(ChaosDaysIbkr, EverySeedThatBrokeHoldsNow) {
  for (const auto& row : kBrokenSeeds) {
    SCOPED_TRACE("seed " + std::to_string(row.seed) + ": " + row.what);
    const auto r = run_chaos_day(ib_day(row.seed));
    EXPECT_TRUE(r.ok()) << r.report();
    std::printf("seed %llu: %d entries\n", static_cast<unsigned long long>(row.seed), r.entries);
  }
}

TEST(ChaosDaysIbkr, OneSeed) {
  const char* env = std::getenv("ZT_CHAOS_IB_SEED");
  if (!env) GTEST_SKIP() << "ZT_CHAOS_IB_SEED not set";
  ChaosOptions o = ib_day(std::strtoull(env, nullptr, 10));
  o.engine_output = std::getenv("ZT_CHAOS_LOG") != nullptr;
  o.print_failures = false;
  const auto r = run_chaos_day(o);
  std::fprintf(stderr, "%s(%.1f s)\n", r.report().c_str(), r.wall_s);
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace zetrona::engine::test
