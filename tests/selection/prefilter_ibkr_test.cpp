// The radar's readings through the real Interactive Brokers adapter against the fake TWS: its own
// history requests (never the bar cache), their time-outs on the clock, the re-entry context's
// VWAP from 04:00 US Eastern and its cache, and a burst that leaves another caller's feed alone.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"
#include "selection/jorvane_prefilter.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zetrona::selection {
namespace {

using namespace std::chrono_literals;
using testing::FakeBar;
using testing::FakeTws;
using testing::eventually;

std::string epoch_text(platform::WallTime t) { return std::to_string(static_cast<long long>(platform::to_epoch(t))); }

// Twelve 5-minute bars of the previous afternoon, then today's bars as given.
std::vector<FakeBar> two_days(int year, int month, int day, std::vector<FakeBar> today, double close = 2.0) {
  std::vector<FakeBar> bars;
  for (int i = 0; i < 12; ++i)
    bars.push_back({epoch_text(platform::eastern_to_wall(year, month, day - 1, 14, 5 * i)), close, close + 0.01,
                    close - 0.01, close, 1000});
  for (auto& b : today) bars.push_back(b);
  return bars;
}

class PrefilterIbkrConcurrency : public ::testing::Test {
 protected:
  PrefilterIbkrConcurrency() : ib(clock, options()) {}
  static brokers::IBKRManager::Options options() {
    brokers::IBKRManager::Options o;
    o.waits.stream_confirm = 100ms;
    return o;
  }
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(5000ms);
    fake.set_clock(&clock);
    int id = 1000;
    for (const char* t : {"ABC", "DEF", "JUL", "JAN", "CCH", "UNV", "XYZ"}) fake.add_contract({t, ++id});
    ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
    clear_reentry_cache();
  }
  void TearDown() override {
    fake.release_held();
    ib.disconnect();
    clear_reentry_cache();
  }

  // Requests reach the fake in order: once a later one is decoded, every earlier one was.
  void sync() {
    const size_t n = fake.count(20);
    _fetch_1m_bars(ib, "SYNC" + std::to_string(n), 1);
    ASSERT_TRUE(fake.wait_for(20, n + 1));
  }

  testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 15, 4, 12)};
  FakeTws fake;
  brokers::IBKRManager ib;
};

TEST_F(PrefilterIbkrConcurrency, OwnHistoryRequestsBypassTheBarCacheAndTimeOutOnTheClock) {
  fake.set_bars("ABC", "1 min", {{epoch_text(clock.now() - 120s), 2, 2.1, 1.9, 2.05, 100}});
  fake.set_bars("ABC", "5 mins", two_days(2026, 7, 15, {}));
  ASSERT_EQ(ib.get_bars("ABC", "1 min", "1 D").size(), 1u);  // fills the adapter's bar cache
  const size_t before = fake.count(20);

  EXPECT_EQ(_fetch_1m_bars(ib, "ABC", 12).size(), 1u);
  ASSERT_EQ(fake.count(20), before + 1);
  auto req = fake.requests_of(20).back();
  EXPECT_EQ(req.get("durationStr"), "720 S");
  EXPECT_EQ(req.get("barSizeSetting"), "1 min");
  EXPECT_EQ(req.get("whatToShow"), "TRADES");
  EXPECT_EQ(req.get("useRTH"), "0");
  EXPECT_EQ(req.get("symbol"), "ABC");
  EXPECT_EQ(req.get("exchange"), "SMART");
  EXPECT_EQ(req.get("currency"), "USD");

  EXPECT_TRUE(reentry_context(&ib, "abc", false, clock).available);
  req = fake.requests_of(20).back();
  EXPECT_EQ(req.get("durationStr"), "2 D");
  EXPECT_EQ(req.get("barSizeSetting"), "5 mins");
  EXPECT_EQ(req.get("useRTH"), "0");

  // Held answers: empty after 6 s, unavailable after 8 s, both on the clock.
  fake.hold(20);
  clock.set_io_grace(20ms);
  auto t0 = clock.steady_now();
  EXPECT_TRUE(_fetch_1m_bars(ib, "XYZ", 12).empty());
  EXPECT_GE(clock.steady_now() - t0, 6s);
  EXPECT_LT(clock.steady_now() - t0, 7s);
  t0 = clock.steady_now();
  const auto ctx = reentry_context(&ib, "XYZ", true, clock);
  EXPECT_FALSE(ctx.available);
  EXPECT_EQ(ctx.reason, "0 barres — insuffisant");
  EXPECT_GE(clock.steady_now() - t0, 8s);
  EXPECT_LT(clock.steady_now() - t0, 9s);
}

TEST_F(PrefilterIbkrConcurrency, VwapCountsTodaysBarsFromFourEasternInSummerAndWinter) {
  for (int month : {7, 1}) {
    const std::string t = month == 7 ? "JUL" : "JAN";
    clock.set(platform::eastern_to_wall(2026, month, 15, 4, 12));
    fake.set_bars(t, "5 mins",
                  two_days(2026, month, 15,
                           {{epoch_text(platform::eastern_to_wall(2026, month, 15, 3, 55)), 50, 50, 50, 50, 100000},
                            {epoch_text(platform::eastern_to_wall(2026, month, 15, 4, 0)), 2.0, 2.0, 2.0, 2.0, 1000},
                            {epoch_text(platform::eastern_to_wall(2026, month, 15, 4, 5)), 2.3, 2.3, 2.3, 2.3, 1000}}));
    const auto c = reentry_context(&ib, t, false, clock);
    ASSERT_TRUE(c.available) << t << " " << c.reason;
    EXPECT_DOUBLE_EQ(c.vwap_4h, 2.15) << t;
    EXPECT_EQ(c.reason, "15 barres (2 du jour)") << t;
    EXPECT_DOUBLE_EQ(c.price, 2.3) << t;
    EXPECT_GT(c.ema9_5m, 0.0) << t;
    EXPECT_DOUBLE_EQ(c.ema200_5m, 0.0) << t;  // too few bars for it
    EXPECT_TRUE(c.magnet) << t;
  }
}

TEST_F(PrefilterIbkrConcurrency, ContextCacheLastsFiveMinutesForceRereadsAndFailuresAreNotKept) {
  fake.set_bars("CCH", "5 mins", two_days(2026, 7, 15, {}, 2.0));
  const auto first = reentry_context(&ib, "CCH", false, clock);
  ASSERT_TRUE(first.available) << first.reason;
  const size_t asked = fake.count(20);

  fake.set_bars("CCH", "5 mins", two_days(2026, 7, 15, {}, 3.0));
  clock.advance(20s);  // past the TWS pacing of identical requests
  EXPECT_DOUBLE_EQ(reentry_context(&ib, "CCH", false, clock).price, first.price);
  EXPECT_EQ(fake.count(20), asked);  // answered from the cache
  EXPECT_DOUBLE_EQ(reentry_context(&ib, "CCH", true, clock).price, 3.0);
  EXPECT_EQ(fake.count(20), asked + 1);

  fake.set_bars("CCH", "5 mins", two_days(2026, 7, 15, {}, 4.0));
  clock.advance(299s);
  EXPECT_DOUBLE_EQ(reentry_context(&ib, "CCH", false, clock).price, 3.0);  // the forced reading was stored
  clock.advance(2s);
  EXPECT_DOUBLE_EQ(reentry_context(&ib, "CCH", false, clock).price, 4.0);

  fake.set_bars("UNV", "5 mins", {{epoch_text(clock.now() - 600s), 2, 2, 2, 2, 10}});
  EXPECT_EQ(reentry_context(&ib, "UNV", false, clock).reason, "1 barres — insuffisant");
  fake.set_bars("UNV", "5 mins", two_days(2026, 7, 15, {}));
  clock.advance(20s);
  EXPECT_TRUE(reentry_context(&ib, "UNV", false, clock).available);
}

TEST_F(PrefilterIbkrConcurrency, BurstNeverCancelsAFeedItDidNotCreate) {
  ASSERT_TRUE(ib.subscribe_symbol("ABC", false));  // another caller's feed
  auto r = tick_burst_confirm(&ib, "ABC", 1, false, clock);
  EXPECT_FALSE(r.owned);
  EXPECT_TRUE(r.insufficient);
  sync();
  EXPECT_EQ(fake.count(98), 0u);  // no cancel of its tick-by-tick feed
  EXPECT_EQ(fake.count(10), 0u);  // trades only: no depth was asked

  r = tick_burst_confirm(&ib, "DEF", 1, true, clock);  // created and kept: the caller owns it now
  EXPECT_TRUE(r.owned);
  sync();
  EXPECT_EQ(fake.count(98), 0u);
  r = tick_burst_confirm(&ib, "DEF", 1, false, clock);  // already there: not this call's
  EXPECT_FALSE(r.owned);
  sync();
  EXPECT_EQ(fake.count(98), 0u);
  ib.unsubscribe_symbol("DEF");
  EXPECT_TRUE(eventually([&] { return fake.count(98) == 1u; }));

  r = tick_burst_confirm(&ib, "XYZ", 1, false, clock);  // created and released by the burst itself
  EXPECT_TRUE(r.owned);
  EXPECT_TRUE(eventually([&] { return fake.count(98) == 2u; }));
  EXPECT_EQ(fake.count(10), 0u);
}

}  // namespace
}  // namespace zetrona::selection
