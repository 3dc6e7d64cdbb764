#include "analysis/ema_stack.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace zetrona::analysis;

namespace {

Bar bar(double close, double volume = 1000) { return Bar{std::nullopt, close, close + 0.05, close - 0.05, close, volume}; }

std::vector<Bar> flat_then(double seed, int n_seed, double last) {
  std::vector<Bar> bars(static_cast<size_t>(n_seed), bar(seed));
  bars.push_back(bar(last));
  return bars;
}

}  // namespace

TEST(EmaStack, SeriesSeededWithTheSimpleAverage) {
  auto s = ema_series({1, 2, 3, 4}, 3);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 4u);
  EXPECT_FALSE((*s)[0]);
  EXPECT_FALSE((*s)[1]);
  EXPECT_EQ((*s)[2], 2.0);
  EXPECT_EQ((*s)[3], 3.0);
  EXPECT_FALSE(ema_series({1, 2}, 3));
  EXPECT_FALSE(ema_series({1, 2}, 0));
  EXPECT_EQ(ema_last({5}, 1), 5.0);

  // Slope over the filled entries: (4 − 2) ÷ 2 ÷ 2 × 100.
  Series series{std::nullopt, 2.0, 3.0, 4.0};
  EXPECT_DOUBLE_EQ(*_slope(series, 2), 50.0);
  EXPECT_FALSE(_slope(series, 3));
  EXPECT_FALSE(_slope(Series{0.0, 1.0}, 1));
  EXPECT_FALSE(_slope(Series{}, 1));
}

TEST(EmaStack, TooFewBarsAndPartialStacks) {
  EMAStack stack;
  EXPECT_EQ(to_json(stack.compute(std::vector<Bar>{}, 300)).dump(), R"({"res":300,"available":false})");

  std::vector<Bar> eight(8, bar(10));
  auto r = stack.compute(eight, 300);
  EXPECT_TRUE(r.available);
  EXPECT_FALSE(r.ema9);
  EXPECT_FALSE(r.magnet);
  EXPECT_EQ(r.stack_order, "INSUFFICIENT");
  EXPECT_EQ(r.clean_score, 0.0);

  std::vector<Bar> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(bar(10 + 0.1 * i));
  r = stack.compute(thirty, 300);
  ASSERT_TRUE(r.ema9 && r.ema26);
  EXPECT_FALSE(r.ema200);
  EXPECT_EQ(r.stack_order, "BULL_STACKED");
  EXPECT_GT(*r.ema9_slope, 0);
}

TEST(EmaStack, MagnetAgainstTheEma9) {
  // Nine seed closes and one last close chosen so that the EMA9 lands on 10.00.
  struct Case { double seed, last; const char* want; };
  const Case cases[] = {{10.0025, 9.99, "BELOW_EMA9"},
                        {9.9875, 10.05, "GLUED"},
                        {9.95, 10.20, "RIDING"},
                        {9.90, 10.40, "EXTENDED"}};
  EMAStack stack;
  for (const auto& c : cases) {
    auto r = stack.compute(flat_then(c.seed, 9, c.last));
    ASSERT_TRUE(r.ema9);
    EXPECT_NEAR(*r.ema9, 10.0, 1e-9);
    EXPECT_EQ(r.magnet, c.want) << c.last;
  }
}

TEST(EmaStack, StackQuality) {
  EMAStack stack;
  auto [order, score] = stack._stack_quality(10.5, 10.3, 10.0, 9.0, 0.1, 0.1, 0.1);
  EXPECT_EQ(order, "BULL_STACKED");
  EXPECT_EQ(score, 1.0);
  std::tie(order, score) = stack._stack_quality(10.0, 10.1, 9.9, 10.2, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(order, "TANGLED");
  EXPECT_EQ(score, 0.2);
  // A bear stack with falling slopes and a narrow separation (0.3 % → half of the 0.2).
  std::tie(order, score) = stack._stack_quality(9.9, 10.0, 10.03, std::nullopt, -0.1, -0.1, std::nullopt);
  EXPECT_EQ(order, "BEAR_STACKED");
  EXPECT_EQ(score, 0.9);
  std::tie(order, score) = stack._stack_quality(10.0, 10.0, std::nullopt, std::nullopt, 0.1, 0.1, 0.1);
  EXPECT_EQ(order, "INSUFFICIENT");
}

TEST(EmaStack, VwapSourceAndRegime) {
  EMAStack stack;
  std::vector<Bar> falling;
  for (int i = 0; i < 210; ++i) falling.push_back(bar(20.0 - 0.05 * i));
  auto r = stack.compute(falling, 300, 0.0);  // a zero session VWAP falls back to the local one
  EXPECT_EQ(r.vwap_source, "local_rolling");
  EXPECT_EQ(r.stack_order, "BEAR_STACKED");
  EXPECT_TRUE(r.below_regime);
  EXPECT_EQ(r.regime_note, "prix sous EMA200 + sous VWAP");

  r = stack.compute(falling, 300, 5.0);
  EXPECT_EQ(r.vwap_source, "broker");
  EXPECT_EQ(r.vwap, 5.0);
  EXPECT_EQ(r.regime_note, "prix sous EMA200");

  std::vector<Bar> rising_no_volume;
  for (int i = 0; i < 20; ++i) rising_no_volume.push_back(bar(10 + 0.1 * i, 0));
  r = stack.compute(rising_no_volume, 60, std::nullopt);
  EXPECT_FALSE(r.vwap);
  EXPECT_FALSE(r.vwap_source);
  EXPECT_FALSE(r.price_vs_vwap);
  EXPECT_FALSE(r.below_regime);
  EXPECT_EQ(r.regime_note, "");

  // Below the VWAP only: the note has no leading separator.
  std::vector<Bar> dip{bar(10, 1000), bar(12, 1000), bar(9, 10)};
  r = stack.compute(dip);
  EXPECT_EQ(r.regime_note, "sous VWAP");

  auto multi = stack_multi({{60, dip}, {300, falling}});
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi.at(60).res, 60);
  EXPECT_EQ(multi.at(300).stack_order, "BEAR_STACKED");
}

TEST(EmaStack, BrokerBarsWithUnreadablePricesAreSkipped) {
  std::vector<zetrona::brokers::BrokerBar> raw;
  for (int i = 0; i < 12; ++i) {
    auto& b = raw.emplace_back();
    b.date = 1704465000LL + 300 * i;
    b.open = b.high = b.low = b.close = 10.0;
    b.volume = 1000;
  }
  raw[4].close = std::numeric_limits<double>::quiet_NaN();
  raw[7].high = std::numeric_limits<double>::infinity();
  auto r = EMAStack().compute(raw, 300);
  EXPECT_EQ(r.ema9, 10.0);
  EXPECT_EQ(r.vwap, 10.0);
}
