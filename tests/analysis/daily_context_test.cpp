#include "analysis/daily_context.hpp"

#include "bar_broker.hpp"
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace zetrona::analysis;
using zetrona::brokers::BrokerBar;
using zetrona::platform::FakeClock;

namespace {

BrokerBar daily(std::variant<std::string, long long> date, double open, double high, double low, double close,
                long long volume = 1000) {
  BrokerBar b;
  b.date = std::move(date);
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  b.volume = volume;
  return b;
}

// "YYYY-MM-DD" of the day `offset` days from 2024-01-01.
std::string day(int offset) {
  return zetrona::platform::utc_parts(zetrona::platform::from_epoch(1704067200.0 + 86400.0 * offset)).date_key();
}

std::vector<DailyBar> completed(const std::vector<BrokerBar>& bars) { return completed_daily_bars(bars, {2100, 1, 1}); }

std::vector<double> psy_levels_of(const DailyContext& c) {
  std::vector<double> out;
  for (const auto& r : c.ladder)
    if (r.type == "psy") out.push_back(r.level);
  return out;
}

// `n` quiet bars closing at `close`, the first reaching `high`.
std::vector<BrokerBar> quiet(int n, double close, double high) {
  std::vector<BrokerBar> bars;
  for (int i = 0; i < n; ++i) bars.push_back(daily(day(i), close, i == 0 ? high : close, close - 0.1, close));
  return bars;
}

}  // namespace

TEST(DailyContext, LadderSteps) {
  struct Case { double close, high; std::optional<double> price; std::vector<double> want; };
  const Case cases[] = {
      {0.95, 1.40, std::nullopt, {1.0, 2.0, 3.0}},  // a third step is needed to reach three
      {3.5, 3.90, 4.20, {4.5, 5.0, 6.0}},           // a live price above the year's high
      {12.3, 30.0, std::nullopt, {12.5, 13, 14, 15, 16, 17, 18, 19, 20, 21}},  // ten steps at most
  };
  for (const auto& c : cases) {
    auto ctx = compute_daily_context("ABC", completed(quiet(40, c.close, c.high)), c.price, 0);
    ASSERT_TRUE(ctx.available);
    EXPECT_EQ(psy_levels_of(ctx), c.want) << c.close;
  }
}

TEST(DailyContext, ExtraLevelsJoinOrStandAlone) {
  // 240 bars at 1.50, then a day that fell to 0.95 with a high of 1.03.
  std::vector<BrokerBar> bars;
  for (int i = 0; i < 240; ++i) bars.push_back(daily(day(i), 1.5, 1.55, 1.45, 1.5));
  bars.push_back(daily(day(240), 1.0, 1.03, 0.9, 0.95));
  auto ctx = compute_daily_context("ABC", completed(bars), std::nullopt, 0);
  ASSERT_TRUE(ctx.available && ctx.ema50 && ctx.ema200);
  std::vector<std::string> types;
  for (const auto& r : ctx.ladder) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<std::string>{"psy", "ema50_daily", "ema200_daily", "psy", "psy"}));
  EXPECT_EQ(ctx.ladder[0].confluence, std::vector<std::string>{"pdh"});
  EXPECT_EQ(ctx.ladder[0].to_json()["confluence"], zetrona::Json::array({"pdh"}));
  EXPECT_FALSE(ctx.ladder[1].to_json().contains("confluence"));
  EXPECT_EQ(ctx.ladder[2].level, 1.4945);
  EXPECT_TRUE(ctx.ladder[2].to_json()["strength"].is_null());

  const auto text = format_for_prompt(ctx);
  EXPECT_NE(text.find("\nEMA50 daily : $1.4784 (+55.6%, au-dessus du prix)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEMA200 daily : $1.4945 (+57.3%, au-dessus du prix)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EMA50 DAILY "), std::string::npos);
  EXPECT_NE(text.find(" · confluence pdh"), std::string::npos);

  // 150 bars: no EMA200.
  bars.erase(bars.begin(), bars.begin() + 91);
  ctx = compute_daily_context("ABC", completed(bars), std::nullopt, 0);
  EXPECT_TRUE(ctx.ema50);
  EXPECT_FALSE(ctx.ema200);
  EXPECT_TRUE(ctx.to_json()["ema200"].is_null());
  EXPECT_NE(format_for_prompt(ctx).find("\nEMA200 daily : indisponible (historique insuffisant)\n"), std::string::npos);
}

TEST(DailyContext, PromptTextWithCutLadder) {
  std::vector<BrokerBar> bars{daily(day(0), 3.2, 7.9, 3.1, 3.2, 4800)};
  for (int i = 1; i < 30; ++i) bars.push_back(daily(day(i), 3.15, 3.3, 3.1, 3.2));
  auto ctx = compute_daily_context("ABC", completed(bars), std::nullopt, 0);
  ASSERT_EQ(ctx.ladder.size(), 7u);
  EXPECT_EQ(format_for_prompt(ctx, 3),
            "CONTEXTE DAILY ABC (au 2024-01-30, 30 barres) — prix $3.2\n"
            "Plus haut 52s : $7.9 (+146.9%)\n"
            "EMA50 daily : indisponible (historique insuffisant)\n"
            "EMA200 daily : indisponible (historique insuffisant)\n"
            "ESCALIER (volumes en % du volume 1 an ; tranche = entre la marche precedente et celle-ci) :\n"
            "  $3.3     (+3.1%)  PDH          · 30 touches/an · vol zone 21.75% · tranche 43.2% sur 30j · cumul 43.2%\n"
            "  $3.5     (+9.4%)  MOYEN        · 1 touches/an · vol zone 0.3% · tranche 0.59% sur 1j · cumul 43.79%\n"
            "  $4       (+25.0%)  FORT         · 1 touches/an · vol zone 0.3% · tranche 1.48% sur 1j · cumul 45.27%\n"
            "  ... escalier complet : 7 marches jusqu'à $8 (cumul 56.8%)");
  EXPECT_EQ(format_for_prompt(DailyContext{}), "CONTEXTE DAILY indisponible (?)");
}

class DailyContextBuild : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }
  // 15:00 US Eastern on the day `offset` days from 2024-01-01.
  static FakeClock clock_on(int offset) {
    auto d = zetrona::platform::from_epoch(1704067200.0 + 86400.0 * offset);
    auto p = zetrona::platform::utc_parts(d);
    return FakeClock(zetrona::platform::eastern_to_wall(p.year, p.month, p.day, 15));
  }
  zetrona::testing::BarBroker broker;
};

TEST_F(DailyContextBuild, TodaysBarIsDroppedInEveryDateForm) {
  // Today is 2024-02-10 (day 40); the list ends with today's bar, stamped in each form.
  const std::variant<std::string, long long> todays[] = {
      std::string("2024-02-10"), std::string("20240210"), std::string("20240210 09:30:00"),
      1707523200LL,  // 2024-02-10 00:00 UTC, a crypto daily bar
  };
  for (const auto& stamp : todays) {
    clear_cache();
    std::vector<BrokerBar> bars;
    for (int i = 5; i < 40; ++i) bars.push_back(daily(day(i), 2, 2.1, 1.9, 2));
    bars.push_back(daily(stamp, 2, 2.1, 1.9, 2));
    broker.set_bars("1 day", bars);
    auto clock = clock_on(40);
    auto ctx = build_daily_context(broker, "abc", std::nullopt, false, clock);
    ASSERT_TRUE(ctx.available) << ctx.reason;
    EXPECT_EQ(ctx.bars_used, 35);
    EXPECT_EQ(ctx.asof, "2024-02-09");
    EXPECT_EQ(ctx.ticker, "ABC");
  }
  EXPECT_EQ(broker.last_request(), "ABC 1 day 1 Y");
}

TEST_F(DailyContextBuild, Refusals) {
  auto clock = clock_on(40);
  std::vector<BrokerBar> bars;
  for (int i = 11; i < 40; ++i) bars.push_back(daily(day(i), 2, 2.1, 1.9, 2));
  broker.set_bars("1 day", bars);
  EXPECT_EQ(build_daily_context(broker, "ABC", std::nullopt, false, clock).reason, "29 barres daily < 30");

  bars.push_back(daily(day(40), 2, 2.1, 1.9, 2));
  broker.set_bars("1 day", bars);
  auto ctx = build_daily_context(broker, "ABC", std::nullopt, false, clock);
  EXPECT_EQ(ctx.to_json().dump(), R"({"available":false,"reason":"29 barres completes < 30"})");
  EXPECT_EQ(format_for_prompt(ctx), "CONTEXTE DAILY indisponible (29 barres completes < 30)");

  bars.insert(bars.begin(), daily(day(9), 2, 2.1, 1.9, std::numeric_limits<double>::quiet_NaN()));
  bars.insert(bars.begin(), daily(day(10), 2, 2.1, 1.9, 2));
  broker.set_bars("1 day", bars);
  ctx = build_daily_context(broker, "ABC", std::nullopt, false, clock);
  ASSERT_TRUE(ctx.available);
  EXPECT_EQ(ctx.bars_used, 30);  // the NaN bar is skipped

  EXPECT_EQ(build_daily_context(broker, " ", std::nullopt, false, clock).reason, "ticker vide");
  broker.fail_with("pas de données");
  EXPECT_EQ(build_daily_context(broker, "XYZ", std::nullopt, false, clock).reason, "get_bars: pas de données");
}

TEST_F(DailyContextBuild, OneRequestPerTickerAndDayAndPastDaysForgotten) {
  std::vector<BrokerBar> bars;
  for (int i = 0; i < 40; ++i) bars.push_back(daily(day(i), 2, 2.1, 1.9, 2));
  broker.set_bars("1 day", bars);
  auto day1 = clock_on(45), day2 = clock_on(46);

  build_daily_context(broker, "ABC", std::nullopt, false, day1);
  auto ctx = build_daily_context(broker, "abc", 2.05, false, day1);
  EXPECT_EQ(broker.requests(), 1);
  EXPECT_EQ(ctx.price, 2.05);
  build_daily_context(broker, "ABC", std::nullopt, true, day1);  // forced
  EXPECT_EQ(broker.requests(), 2);
  build_daily_context(broker, "ABC", std::nullopt, false, day2);
  EXPECT_EQ(broker.requests(), 3);
  build_daily_context(broker, "ABC", std::nullopt, false, day1);  // the first day was forgotten
  EXPECT_EQ(broker.requests(), 4);
}

TEST(DailyContextConcurrency, CacheSharedByManyThreads) {
  clear_cache();
  zetrona::testing::BarBroker broker;
  std::vector<BrokerBar> bars;
  for (int i = 0; i < 60; ++i) bars.push_back(daily(day(i), 2, 2.1, 1.9, 2));
  broker.set_bars("1 day", bars);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto d = zetrona::platform::from_epoch(1704067200.0 + 86400.0 * (70 + t % 2));
      FakeClock clock(d + std::chrono::hours(20));
      for (int k = 0; k < 50; ++k) {
        auto ctx = build_daily_context(broker, "T" + std::to_string(k % 4), std::nullopt, false, clock);
        if (ctx.available && ctx.bars_used == 60) ++ok;
        if (k % 17 == 0) clear_cache();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 400);
  clear_cache();
}
