// Seeded chaos days through the real engine on the in-process broker: the CI seed set, the rows of
// seeds that once broke an invariant (each with what it was), and a few light days under the
// thread checker. A failing day prints its seed, its events and the book; ZT_CHAOS_SEED=<seed>
// replays one day alone (ZT_CHAOS_IN_TRADE=1 as an in-trade day; ZT_CHAOS_LOG=1 keeps the engine's
// lines).
#include "fakes/chaos_day.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zetrona::engine::test {
namespace {

using testing::ChaosOptions;
using testing::run_chaos_day;

// Each seed that broke an invariant on the way, with what it was (a plain day unless the row says
// it is an in-trade day). The day replays from the seed:
// the row holds once the fault is mended.
struct BrokenSeed {
  std::uint64_t seed;
  const char* what;
  bool in_trade = false;  // an in-trade day
};
const BrokenSeed kBrokenSeeds[] = {
    {2, "a close that threw before reaching the broker left the break-even stop working, and the "
        "close-failed stop went on the same 194 shares beside it: 388 under sell stops for 194 held"},
    {181, "a trade the bracket's leg closed was booked at the posted limit instead of its fill "
          "(600 shares filled a cent better): journal -42.00 for -36.00 at the broker"},
    {185, "a tape exit after a lagging position read booked the entry at the posted limit: journal "
          "-5.64 for -2.82 at the broker"},
    {103, "two trades on one ticker booked at their posted limits: journal -18.65 for -13.62"},
    {1061, "a timed-out entry whose withdrawal threw was left working unseen: it filled and its stop "
           "sold it, no monitor, no banner, no journal entry (journal 41.82 for 37.24)"},
    {16, "two scan loops (one stopped during a broker call that hung, one of the next start) met at "
         "the scan cycle's lock: the waiting loop blocked outside the clock and held virtual time still, so "
         "the hung call never ended; the cycle's lock (and the focus run's) now waits on the clock"},
    {1028, "the venue: a take-profit leg that filled in part left its stop sibling on every share "
           "(3464 under sell stops for 3454 held); the in-process broker now reduces the sibling"},
    {658, "the day's driver read the book right after a held call came back, while the engine's "
          "thread went on from its answer (a stop pressed during a timed-out entry's position read: "
          "the entry then adopts its 35 shares and closes them, under the banner when the close "
          "throws): 35 held, no stop, no monitor yet; the book is now read once the engine waits again"},
    {484, "the same read, once the engine waits, found a stop's close between its two attempts: 441 "
          "held, the legs withdrawn, the second attempt 1 s away; a close the engine runs now answers "
          "for the shares until it ends (flat, or the banner), and the next check judges them"},
    // The venue: a bracket's parent that filled in part kept its legs waiting, so the monitor put a
    // stop of its own on the part, and once the parent completed the legs came in beside it. The
    // in-process broker now arms the legs for what the parent bought, as the IB adapter reads a
    // bracket's children: covered, and no stop of the engine's beside them.
    {52, "an entry filled 47 then 658 shares: 752 under sell stops for 705 held"},
    {363, "the same: 404 under sell stops for 359 held"},
    {434, "the same: 439 under sell stops for 406 held"},
    {561, "the same: 981 under sell stops for 964 held"},
    {604, "the same: 106 under sell stops for 96 held"},
    {609, "the same: 11 under sell stops for none held"},
    {634, "the same: 524 under sell stops for 508 held"},
    {640, "the same: 113 under sell stops for 71 held"},
    {859, "the same: 127 under sell stops for 105 held"},
    {139, "the same, both stops triggered: short 23"},
    {635, "the same, both stops triggered: short 29"},
    {564, "an entry filled in part, closed by its leg and the restore stop (journal 36.25 for 17.98)"},
    {786, "an entry that filled 33 of 301 shares: the partial sold the 33 and cancelled the rest, "
          "and the partial's P&L was booked twice (journal 4.13 for 1.98); the target leg now sells "
          "the part and ends the bracket"},
    {62, "a timed-out entry filled 50 of 708 shares while its position read hangs (158 s): the part was "
         "under no stop (the legs waited for the whole parent) and no monitor yet; the legs now cover it"},
    {397, "the same: 11 of 635 shares"},
    {540, "the same: 32 of 801 shares"},
    {896, "the same: 39 of 1120 shares"},
    {347, "an entry filled 24 of 79 shares, closed by its target leg: the finalisation priced the 24 at "
          "the posted limit, not at what their fills paid (journal 33.12 for 33.36)"},
    {2014, "in-trade day: a scale-in tranche still resting when the trade ended (a tape exit whose "
           "close threw, the bracket's leg then sold the rest) filled two hours later: 302 held, no "
           "stop, no monitor, the banner lifted on the flat read; the finalisation now withdraws a "
           "working tranche, and the banner waits for that",
     true},
    {2022, "in-trade day: a tranche order whose call hung past the watchdog reached the book after "
           "the close (the engine sold it back) and was judged when it arrived; an order is judged "
           "when the engine sends it. Since the resting tranches: a tranche order that answered a "
           "time-out rested and filled, the next turn sent a second one beside it, and the trade was "
           "booked on 564 of 1240 shares (journal 2.47 for 47.59); a timed-out tranche now waits as "
           "pending",
     true},
    // A timed-out entry that filled in part was adopted at the part while the rest of its order
    // (and its legs) kept working; the rest of the order is now withdrawn with the part, and what
    // the order bought is booked from its fills.
    {1, "the adopted part: the rest filled later and the trade was booked on the part"},
    {1055, "the same adopted part, booked on 31 of 950 shares"},
    {1059, "the same adopted part, booked on 57 of 1364 shares"},
    {1060, "the same adopted part, booked on 25 of 1599 shares"},
    {1032, "the same adopted part, short by the part (its restore stop beside the legs, which covered "
           "the whole order once the rest filled)"},
    {123, "the same adopted part, 41 of 3846 shares (a flash close pressed during its position read): "
          "the rest filled later (journal 5.78 for 690.68)"},
    {136, "the same adopted part (25 of 1658 shares): the legs and the close sold 25 short"},
    {165, "the same adopted part (30 of 6095 shares): journal -0.90 for -182.85"},
    {246, "the same adopted part, 4 of 551 shares (journal -0.20 for -27.55)"},
    {336, "the same adopted part, 43 of 493 shares: its restore stop and the legs sold 43 short"},
    {192, "an accepted entry that filled 34 of 4245 shares: the restore stop covered the part, the legs "
          "the whole order once the rest filled, and the two stops sold 34 shares short"},
    {290, "an entry filled in part (journal -25.96 for -67.47)"},
    {317, "an entry filled in part (journal -0.26 for -4.15)"},
    {515, "an entry filled in part (journal -1.38 for -15.72)"},
    {525, "an entry filled in part, its stop leg filled through a gap: booked at the stop price on part of "
          "the shares (journal -22.04 for -235.60)"},
    {811, "an entry filled in part (journal 1.26 for 110.58)"},
    // In-trade days whose tranche buy rested in the queue and filled before a turn counted it.
    {3006, "in-trade day: the turn counting a filled tranche was voided by the trader's stop while its "
           "stop call hung; the pending tranche was cleared before the booking, so the close sold 1056 "
           "shares of a trade booked on 660 (journal 55.77 for 63.69); a tranche stays pending until "
           "booked, and the finalisation counts a pending tranche's buys from the fills",
     true},
    {2024, "in-trade day: the same, the trader's stop past the claim's wait on the tranche's stop call "
           "(journal 113.51 for 144.23)",
     true},
    {130, "a take-profit partial whose break-even stop call hung past the watchdog: the watchdog's close "
          "threw and its close-failed stop covered the 85 shares left, then the hung call's stop reached "
          "the broker beside it (170 under sell stops for 85 held)"},
    {3077, "in-trade day: a close that threw; its close-failed stop read 248 held, then its stop read hung "
           "while the target leg sold 155, and it put 155 more under stops beside the tranche's 93 (186 "
           "under sell stops for 93 held)",
     true},
};

// Seeds that still break, with why: each waits for its mend (see the README's list).
const std::vector<BrokenSeed> kOpenSeeds = {};

TEST(ChaosDays, SeedsStillOpen) {
  if (kOpenSeeds.empty()) return;  // none: every seed that broke holds now
  std::string list;
  for (const auto& row : kOpenSeeds) list += "\n  seed " + std::to_string(row.seed) + ": " + row.what;
  GTEST_SKIP() << "open:" << list;
}

TEST(ChaosDays, EverySeedThatBrokeHoldsNow) {
  for (const auto& row : kBrokenSeeds) {
    SCOPED_TRACE("seed " + std::to_string(row.seed) + ": " + row.what);
    ChaosOptions o;
    o.seed = row.seed;
    o.in_trade = row.in_trade;
    const auto r = run_chaos_day(o);
    EXPECT_TRUE(r.ok()) << r.report();
  }
}

// The CI seed set: every day holds, and the set as a whole exercises the faults it claims.
TEST(ChaosDays, SeedSetHolds) {
  int entries = 0, trades = 0, held = 0;
  for (std::uint64_t seed = 1000; seed < 1030; ++seed) {
    ChaosOptions o;
    o.seed = seed;
    const auto r = run_chaos_day(o);
    EXPECT_TRUE(r.ok()) << r.report();
    entries += r.entries;
    trades += r.trades;
    held += r.held_calls;
  }
  EXPECT_GE(entries, 20);
  EXPECT_GE(trades, 10);
  EXPECT_GE(held, 5);
}

// The in-trade seed set: days whose profile scales in, with the calls of the open trade held or
// hung while the trader stops or flash-closes (or the watchdog fires). The trades ride the
// market's runs (steady climbs handed to the engine as they begin), so they live through a
// tranche's gain and time. Aimed moments besides: tranche buys that rest in the queue and fill
// between two polls, the scale-in's read hung on the turn that sends a tranche, and the turn that
// meets the target (a call of it or of its partial hung, or a partial the venue turns into a
// whole close). Every day holds, and the set reaches the moments it aims at.
TEST(ChaosDays, InTradeSeedSetHolds) {
  int aimed = 0, trades = 0, tranches = 0, rested = 0, at_target = 0, at_tranche = 0;
  for (std::uint64_t seed = 2008; seed < 2028; ++seed) {
    ChaosOptions o;
    o.seed = seed;
    o.in_trade = true;
    const auto r = run_chaos_day(o);
    EXPECT_TRUE(r.ok()) << r.report();
    aimed += r.in_trade_calls;
    trades += r.trades;
    tranches += r.tranches;
    rested += r.rested;
    at_target += r.at_target;
    at_tranche += r.at_tranche;
  }
  EXPECT_GE(aimed, 20);
  EXPECT_GE(trades, 10);
  EXPECT_GE(tranches, 8);
  EXPECT_GE(rested, 8);
  EXPECT_GE(at_target, 4);
  EXPECT_GE(at_tranche, 5);
}

// A day replays from its seed: the same events at the same instants, the same engine trail and
// the same book (a day with trades and a call held while the trader acted).
TEST(ChaosDays, ADayReplaysFromItsSeed) {
  ChaosOptions o;
  o.seed = 103;
  const auto a = run_chaos_day(o);
  const auto b = run_chaos_day(o);
  EXPECT_GT(a.trades, 0);
  EXPECT_GT(a.held_calls, 0);
  EXPECT_EQ(a.report(), b.report());
}

// Light days under the thread checker: the engine's threads, the trader's and the held calls.
TEST(ChaosDaysConcurrency, LightDaysHold) {
  for (std::uint64_t seed : {7, 21, 1003}) {
    ChaosOptions o;
    o.seed = seed;
    o.light = true;
    const auto r = run_chaos_day(o);
    EXPECT_TRUE(r.ok()) << r.report();
  }
}

TEST(ChaosDays, OneSeed) {
  const char* env = std::getenv("ZT_CHAOS_SEED");
  if (!env) GTEST_SKIP() << "ZT_CHAOS_SEED not set";
  ChaosOptions o;
  o.seed = std::strtoull(env, nullptr, 10);
  o.in_trade = std::getenv("ZT_CHAOS_IN_TRADE") != nullptr;
  o.engine_output = std::getenv("ZT_CHAOS_LOG") != nullptr;
  o.print_failures = false;
  const auto r = run_chaos_day(o);
  std::fprintf(stderr, "%s", r.report().c_str());
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace zetrona::engine::test
