// One stock scan's candidate half through the real Interactive Brokers adapter on the fake TWS:
// the gainers, the quote, the volume profile, the scan's own 2-day 5-minute request and the
// borrow ticks as TWS sends them; then the same scan with the bars held past the 8 s wait.
#include "selection/jorvane_scan.hpp"
#include "tws_scan_fixture.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeBar;

namespace {

TEST(ScanIbkrConcurrency, StockScanThroughTheAdapterAndHeldBars) {
  if (!platform::tzdb_available()) FAIL() << "no time-zone database (tzdata is installed by scripts/install-deps)";
  selection::test::TwsScanDesk desk{"ACME", 4242};
  desk.set_runner_tape();
  std::vector<FakeBar> daily;
  for (int d = 1; d <= 12; ++d) daily.push_back({"202607" + std::string(d < 10 ? "0" : "") + std::to_string(d), 1.5, 1.7, 1.4, 1.6, 100000});
  daily.push_back({"20260713", 1.5, 1.65, 1.45, 1.60, 100000});
  desk.fake.set_bars("ACME", "1 day", daily);
  ASSERT_TRUE(desk.connect());

  selection::ScanSeams seams;
  seams.clock = &desk.clock;
  seams.load_settings = [] { return Json::object(); };
  seams.fund_profile = [](const std::string&) { return Json{{"float_shares", 8000000}, {"sector", "Healthcare"}, {"shortName", "Acme"}}; };
  selection::JorvaneScanArgs args;
  args.ibkr_manager = &desk.ib;

  auto h = selection::collect_scan_candidates(args, seams);
  ASSERT_TRUE(std::holds_alternative<selection::ScanCandidates>(h)) << std::get<Json>(h).dump();
  const auto& out = std::get<selection::ScanCandidates>(h);
  ASSERT_EQ(out.candidates.size(), 1u);
  const auto& a = out.candidates[0];
  EXPECT_EQ(a.ticker, "ACME");
  EXPECT_EQ(a.exchange, "NASDAQ");
  EXPECT_NEAR(a.price, 2.005, 0.006);  // the last, or the midpoint when it came first
  EXPECT_DOUBLE_EQ(a.bid, 2.0);
  EXPECT_GE(a.volume, 3000000);  // the profile's cumulative volume over the quote's
  EXPECT_EQ(a.avg_vol, 100000);
  EXPECT_NEAR(a.relvol, 30.0, 0.5);
  EXPECT_DOUBLE_EQ(a.high_of_day, 2.01);  // from today's bars
  EXPECT_DOUBLE_EQ(a.pmh, 1.73);          // the bars before 09:30
  EXPECT_GT(a.vwap_4h, 1.6);
  EXPECT_GT(a.ema9_5m, 0);
  EXPECT_EQ(a.ema9_5m_slope, "rising");
  EXPECT_FALSE(a.dump_shadow);
  EXPECT_EQ(a.float_str, "8.0M");
  ASSERT_TRUE(a.has_borrow);
  EXPECT_EQ(a.shortable_shares, 50000);
  EXPECT_EQ(a.hard_to_borrow, true);

  // What TWS received: the scan's own request for two days of 5-minute bars, extended hours,
  // and the borrow ticks asked by their generic tick.
  bool two_days = false;
  for (const auto& r : desk.fake.requests_of(20))
    two_days |= r.get("durationStr") == "2 D" && r.get("barSizeSetting") == "5 mins" && r.get("useRTH") == "0" &&
                r.get("symbol") == "ACME";
  EXPECT_TRUE(two_days);
  bool borrow = false;
  for (const auto& r : desk.fake.requests_of(1)) borrow |= r.get("genericTickList").find("236") != std::string::npos;
  EXPECT_TRUE(borrow);

  // The bars held past 8 s of clock time: the row goes on with its default fields.
  desk.clock.advance(20s);  // past TWS's pacing of identical requests
  desk.fake.hold(20);
  const auto t0 = desk.clock.now();
  h = selection::collect_scan_candidates(args, seams);
  desk.fake.release_held();
  ASSERT_TRUE(std::holds_alternative<selection::ScanCandidates>(h)) << std::get<Json>(h).dump();
  const auto& held = std::get<selection::ScanCandidates>(h).candidates;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_GE(desk.clock.now() - t0, std::chrono::nanoseconds(8s));
  EXPECT_EQ(held[0].pmh, 0);
  EXPECT_EQ(held[0].vwap_4h, 0);
  EXPECT_EQ(held[0].ema9_5m, 0);
  EXPECT_EQ(held[0].magnet, std::nullopt);
  EXPECT_TRUE(held[0].is_fresh_runner);
  EXPECT_GT(held[0].price, 0);
  desk.ib.disconnect();
}

}  // namespace
