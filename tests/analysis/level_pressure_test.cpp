#include "analysis/level_pressure.hpp"

#include "bar_broker.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace zetrona::analysis;
using zetrona::brokers::BrokerBar;

namespace {

constexpr long long T0 = 1704465000;

struct HC {
  double high, close;
};

// One-minute bars from T0 with the given highs and closes (low a little under both).
std::vector<BrokerBar> bars1(const std::vector<HC>& specs) {
  std::vector<BrokerBar> out;
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    BrokerBar& b = out.emplace_back();
    b.date = T0 + 60 * static_cast<long long>(i);
    b.open = s.close;
    b.high = s.high;
    b.low = std::min(s.high, s.close) - 0.05;
    b.close = s.close;
    b.volume = 1000;
  }
  return out;
}

double after(const std::vector<BrokerBar>& bars) { return static_cast<double>(T0 + 60 * bars.size()); }

LevelPressure read(const std::vector<HC>& specs, double level = 1.0) {
  auto bars = bars1(specs);
  return read_level_pressure(bars, level, after(bars));
}

}  // namespace

TEST(LevelPressure, RefusesBadInput) {
  for (double level : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(read({{0.9, 0.9}}, level).to_json().dump(), R"({"available":false,"reason":"niveau invalide"})");
  EXPECT_EQ(read({}).reason, "0 barres 1m completes");
  auto one = bars1({{0.9, 0.9}});
  EXPECT_EQ(read_level_pressure(one, 1.0, after(one) - 30).reason, "0 barres 1m completes");  // only a forming bar
  EXPECT_EQ(format_pressure(read({})), "NIVEAU indisponible (0 barres 1m completes)");
}

TEST(LevelPressure, ZoneEdgesAndStates) {
  struct Case {
    const char* name;
    std::vector<HC> bars;
    const char* state;
    int tests;
  };
  const Case cases[] = {
      {"no visit", {{0.9, 0.9}, {0.949, 0.9}}, "PAS_TESTE", 0},
      {"high of 0.95 is in the zone", {{0.9, 0.9}, {0.95, 0.9}}, "EN_TEST", 1},
      {"consecutive bars are one visit", {{0.96, 0.9}, {1.02, 0.95}, {0.99, 0.97}}, "EN_TEST", 1},
      {"in, out, in, out", {{0.97, 0.9}, {0.9, 0.88}, {1.04, 1.0}, {0.9, 0.88}}, "EPUISEMENT", 2},
      {"a close of 1.05 does not break", {{1.06, 1.05}}, "EN_TEST", 1},
      {"a close of 1.051 breaks", {{0.97, 0.9}, {0.9, 0.88}, {0.97, 0.9}, {1.06, 1.051}}, "BREAK", 0},
      {"closes inside the zone after a break stay broken", {{1.1, 1.06}, {1.02, 1.0}, {0.99, 0.96}}, "BREAK", 0},
      // A close under the zone re-arms, and that bar is examined at once (its high is in the zone).
      {"re-armed", {{1.1, 1.06}, {0.97, 0.94}, {0.9, 0.88}, {0.98, 0.9}}, "EPUISEMENT", 2},
  };
  for (const auto& c : cases) {
    auto r = read(c.bars);
    ASSERT_TRUE(r.available) << c.name;
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.tests, c.tests) << c.name;
    EXPECT_EQ(r.croyable, std::string(c.state) == "EPUISEMENT") << c.name;
    EXPECT_EQ(r.broke, std::string(c.state) == "BREAK") << c.name;
    EXPECT_EQ(r.zone_tol, 0.05);
  }
  EXPECT_EQ(read({{49.0, 48.0}}, 50.0).zone_tol, 0.4);  // 1 % would be 0.50
}

TEST(LevelPressure, BreaksAndEpisodesRecord) {
  auto bars = bars1({{0.97, 0.9}, {0.98, 0.92}, {0.9, 0.85}, {1.1, 1.06}, {1.12, 1.08}, {1.15, 1.1}});
  auto r = read_level_pressure(bars, 1.0, after(bars));
  EXPECT_EQ(r.breaks_today, 3);
  EXPECT_EQ(r.last_break_ts, static_cast<double>(T0 + 300));
  EXPECT_TRUE(r.episodes.empty());  // discarded by the break

  bars = bars1({{0.97, 0.9}, {0.98, 0.92}, {0.9, 0.85}, {0.99, 0.9}});
  bars[2].close = std::numeric_limits<double>::quiet_NaN();  // skipped: the two visits merge
  r = read_level_pressure(bars, 1.0, after(bars));
  r.ticker = "ABC";
  EXPECT_EQ(r.to_json().dump(),
            R"({"available":true,"level":1.0,"zone_tol":0.05,"state":"EN_TEST","verdict_fr":"teste sans rejet clair — )"
            R"(pas encore assez de tests","croyable":false,"tests":1,"rejections":0,"last_rejection":null,"broke":false,)"
            R"("breaks_today":0,"last_break_ts":null,"episodes":[{"bars":3,"max_high":0.99,"first_ts":1704465000.0,)"
            R"("last_ts":1704465180.0}],"bars_used":3,"_ts":1704465240.0,"ticker":"ABC"})");
  EXPECT_EQ(format_pressure(r),
            "NIVEAU ABC $1.0 [EN_TEST] teste sans rejet clair — pas encore assez de tests · 1 tests / 0 rejets · zone "
            "±0.05");
}

TEST(LevelPressure, FromTheBroker) {
  zetrona::testing::BarBroker broker;
  zetrona::platform::FakeClock clock(zetrona::platform::from_epoch(static_cast<double>(T0 + 120)));
  broker.set_bars(BAR_SIZE_1M, bars1({{0.97, 0.9}, {0.9, 0.88}, {0.97, 0.9}}));
  auto r = build_level_pressure(broker, "abc", 1.0, clock);
  EXPECT_EQ(broker.last_request(), "ABC 1 min 1 D");
  EXPECT_EQ(r.bars_used, 2);  // the third bar is forming
  EXPECT_EQ(r.ticker, "ABC");
  EXPECT_EQ(build_level_pressure(broker, "", 1.0, clock).reason, "ticker vide");
  broker.fail_with("délai dépassé");
  EXPECT_EQ(build_level_pressure(broker, "ABC", 1.0, clock).reason, "get_bars: délai dépassé");
}
