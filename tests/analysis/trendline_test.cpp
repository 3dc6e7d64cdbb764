#include "analysis/trendline.hpp"

#include <gtest/gtest.h>

using namespace zetrona::analysis;

namespace {

TrendBar plain(double low = 9.2, double high = 9.6, double volume = 1000) {
  return TrendBar{9.3, high, low, 9.5, volume, std::nullopt, std::nullopt, 0.0};
}

// `n` quiet bars with high pivots and low pivots placed at the given indexes.
std::vector<TrendBar> chart(int n, std::vector<std::pair<int, double>> highs, std::vector<std::pair<int, double>> lows) {
  std::vector<TrendBar> bars(static_cast<size_t>(n), plain());
  for (auto [i, h] : highs) {
    bars[i].high = h;
    bars[i].close = h - 0.05;
  }
  for (auto [i, l] : lows) {
    bars[i].low = l;
    bars[i].open = l + 0.05;
  }
  return bars;
}

TrendBar last_bar(double low, double high, double close, double volume = 1000) {
  return TrendBar{9.3, high, low, close, volume, std::nullopt, std::nullopt, 0.0};
}

}  // namespace

TEST(Trendline, PivotsNeedStrictNeighbours) {
  std::vector<TrendBar> seven;
  for (double low : {9.6, 9.5, 9.4, 9.0, 9.4, 9.5, 9.6}) seven.push_back(plain(low));
  auto pivots = find_pivots(seven, 3, "low");
  ASSERT_EQ(pivots.size(), 1u);
  EXPECT_EQ(pivots[0].i, 3);
  EXPECT_EQ(pivots[0].price, 9.0);
  EXPECT_EQ(pivots[0].volume, 1000);
  EXPECT_TRUE(find_pivots({seven.begin(), seven.end() - 1}, 3, "low").empty());

  // Two equal lows side by side: neither is a pivot.
  std::vector<TrendBar> tie;
  for (double low : {9.6, 9.5, 9.0, 9.0, 9.5, 9.6}) tie.push_back(plain(low));
  EXPECT_TRUE(find_pivots(tie, 2, "low").empty());
  std::vector<TrendBar> highs;
  for (double high : {9.6, 9.7, 10.0, 9.7, 9.6}) highs.push_back(plain(9.2, high));
  ASSERT_EQ(find_pivots(highs, 2, "high").size(), 1u);
  EXPECT_EQ(find_pivots(highs, 2, "high")[0].price, 10.0);
}

TEST(Trendline, AbnormalWicks) {
  struct Case { double open, high, low, close; const char* side; bool want; };
  const Case cases[] = {
      {1.00, 1.02, 0.90, 1.02, "low", true},    // lower wick 0.10 against a body of 0.02
      {1.00, 1.02, 0.99, 1.02, "low", false},   // 0.01 against 0.02
      {1.00, 1.02, 0.92, 1.00, "low", true},    // doji: 0.08 of a 0.10 range
      {1.00, 1.04, 0.94, 1.00, "low", false},   // doji: 0.06 of a 0.10 range
      {1.00, 1.20, 0.99, 1.02, "high", true},   // upper wick 0.18
      {1.00, 1.02, 1.00, 1.02, "high", false},  // no wick
  };
  for (const auto& c : cases)
    EXPECT_EQ(abnormal_wick(TrendBar{c.open, c.high, c.low, c.close, 0, {}, {}, 0}, c.side), c.want)
        << c.open << " " << c.low << " " << c.side;
}

TEST(Trendline, WeightedFitAndMedian) {
  auto f = weighted_fit({0, 1, 2, 3}, {1, 3, 5, 7});
  EXPECT_DOUBLE_EQ(f.slope, 2.0);
  EXPECT_DOUBLE_EQ(f.intercept, 1.0);
  EXPECT_DOUBLE_EQ(f.residual, 0.0);
  // A heavy point pulls the line: the weighted mean of y moves towards it.
  auto w = weighted_fit({0, 1, 2}, {1, 1, 4}, {1, 1, 10});
  auto u = weighted_fit({0, 1, 2}, {1, 1, 4});
  EXPECT_GT(w.intercept + w.slope * 2, u.intercept + u.slope * 2);
  EXPECT_EQ(weighted_fit({5}, {7}).intercept, 7);
  EXPECT_EQ(weighted_fit({2, 2}, {1, 3}).intercept, 2);  // no spread in x
  EXPECT_EQ(median({}), 0.0);
  EXPECT_EQ(median({3, 1, 2, 10}), 2.5);
}

TEST(Trendline, SupportNeedsThreeTouchesAnchorCanBeOne) {
  auto bars = chart(21, {}, {{10, 9.0}, {17, 9.0}});
  bars[1].low = 9.0;
  bars[1].open = 9.05;
  TrendlineEngine engine;
  EXPECT_FALSE(engine.update(bars).support);  // two pivots, two touches

  auto with_idx = engine.update(bars, 1);
  ASSERT_TRUE(with_idx.support);
  EXPECT_EQ(with_idx.support->n_touches, 3);
  EXPECT_EQ(with_idx.support->span, 16);

  for (size_t i = 0; i < bars.size(); ++i) {
    bars[i].start_ts = 1000.0 + 60.0 * static_cast<double>(i);
    bars[i].end_ts = *bars[i].start_ts + 59;
  }
  EXPECT_TRUE(engine.update(bars, std::nullopt, 1090.0).support);  // inside bar 1
  EXPECT_FALSE(engine.update(bars, 1, 5.0).support);               // a time found in no bar: no anchor
}

TEST(Trendline, ResistanceBreakNeedsVolumeOrAClose) {
  auto bars = chart(24, {{3, 10.0}, {10, 10.0}, {17, 10.0}}, {});
  TrendlineEngine engine;
  bars.push_back(last_bar(9.3, 10.2, 9.9));  // crosses the line, closes under it, no volume
  auto u = engine.update(bars);
  ASSERT_TRUE(u.resistance);
  EXPECT_EQ(u.resistance->n_touches, 3);
  EXPECT_FALSE(u.trigger);

  bars.back().volume = 1600;  // 1.6 × the median
  TrendlineEngine fresh;
  u = fresh.update(bars);
  ASSERT_TRUE(u.trigger);
  EXPECT_EQ(u.to_json()["trigger"].dump(),
            R"({"event":"TREND_ARM","kind":"resistance_break","entry":10.0,"stop_suggest":9.97,"line_at":10.0,)"
            R"("vol_mode":"high","low_vol":false,"bar_cvd":0.0,"vol_ctx":{"expand":true,"spike":false,"median":1000.0}})");
}

TEST(Trendline, LatchesRearmOnlyAfterThePriceComesBack) {
  auto bars = chart(24, {{3, 10.0}, {10, 10.0}, {17, 10.0}}, {});
  TrendlineEngine engine;
  struct Step { TrendBar bar; bool arms; };
  const Step steps[] = {
      {last_bar(9.3, 10.2, 10.1), true},    // closes above the line without volume
      {last_bar(9.3, 10.3, 10.2), false},   // still above: latched
      {last_bar(9.3, 10.05, 9.95), false},  // back under the line: released, but no close above
      {last_bar(9.3, 10.2, 10.1), true},    // breaks again
  };
  for (const auto& s : steps) {
    bars.push_back(s.bar);
    auto u = engine.update(bars);
    EXPECT_EQ(u.trigger.has_value(), s.arms) << bars.size();
    if (u.trigger) {
      EXPECT_EQ(u.trigger->vol_mode, "close");
      EXPECT_TRUE(u.trigger->low_vol);
      EXPECT_EQ(u.trigger->entry, 10.1);
    }
    EXPECT_EQ(engine.entry_armed().has_value(), s.arms);
  }

  auto lows = chart(24, {}, {{3, 9.0}, {10, 9.0}, {17, 9.0}});
  TrendlineEngine hold;
  const Step hold_steps[] = {
      {last_bar(9.02, 9.7, 9.3), true},   // touches, holds, new high
      {last_bar(9.02, 9.8, 9.3), false},  // still touching: latched
      {last_bar(9.2, 9.5, 9.4), false},   // leaves the line: released
      {last_bar(9.02, 9.9, 9.3), true},
  };
  for (const auto& s : hold_steps) {
    lows.push_back(s.bar);
    auto u = hold.update(lows);
    ASSERT_TRUE(u.support);
    EXPECT_EQ(u.trigger.has_value(), s.arms) << lows.size();
    if (u.trigger) {
      EXPECT_EQ(u.trigger->kind, "support_hold");
      EXPECT_EQ(u.trigger->entry, s.bar.high);
      EXPECT_EQ(u.trigger->stop_suggest, 8.973);
      EXPECT_FALSE(u.trigger->vol_ctx);
    }
  }
}

TEST(Trendline, RisingWedgeAndShortLists) {
  TrendlineEngine engine;
  auto u = engine.update(std::vector<TrendBar>(6, plain()));
  EXPECT_EQ(u.to_json().dump(), R"({"support":null,"resistance":null,"trigger":null})");
  EXPECT_TRUE(engine.wedge().is_null());

  auto bars = chart(27, {{5, 10.0}, {12, 10.0}, {19, 10.0}}, {{3, 9.0}, {10, 9.07}, {17, 9.14}});
  engine.update(bars);
  ASSERT_TRUE(engine.support() && engine.resistance());
  auto w = engine.wedge();
  EXPECT_EQ(w["wedge"], "RISING_WEDGE");
  EXPECT_EQ(w["support_slope"], 0.01);
  EXPECT_EQ(w["resistance_slope"], 0.0);
  EXPECT_EQ(w["note"], "convergence haussiere -> essoufflement possible");
}
