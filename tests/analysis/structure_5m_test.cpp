#include "analysis/structure_5m.hpp"

#include "bar_broker.hpp"
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

using namespace zetrona::analysis;
using zetrona::brokers::BrokerBar;

namespace {

constexpr long long T0 = 1704465000;  // 2024-01-05 09:30 US Eastern

struct Spec {
  double close;
  double range = 0.04;
  long long volume = 1000;
};

// Five-minute bars from T0, stamped as epoch seconds or as US Eastern wall-time texts.
std::vector<BrokerBar> bars5(const std::vector<Spec>& specs, bool as_text = false) {
  std::vector<BrokerBar> out;
  for (size_t i = 0; i < specs.size(); ++i) {
    const long long start = T0 + 300 * static_cast<long long>(i);
    BrokerBar b;
    if (as_text)
      b.date = zetrona::platform::eastern_parts(zetrona::platform::from_epoch(static_cast<double>(start)))
                   .format("%Y%m%d %H:%M:%S");
    else
      b.date = start;
    const double c = specs[i].close;
    b.open = c;
    b.close = c;
    b.high = c + specs[i].range / 2;
    b.low = c - specs[i].range / 2;
    b.volume = specs[i].volume;
    out.push_back(b);
  }
  return out;
}

std::vector<Spec> flat(int n, double close = 10.0) { return std::vector<Spec>(static_cast<size_t>(n), Spec{close}); }

// The time just after the last bar closed.
double after(const std::vector<BrokerBar>& bars) { return static_cast<double>(T0 + 300 * bars.size()) + 1; }

}  // namespace

TEST(Structure5m, DropsTheFormingBarWhateverTheMachineZone) {
  const auto saved = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
  for (const char* zone : {"Europe/Paris", "America/New_York"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (bool as_text : {true, false}) {
      auto bars = bars5(flat(10), as_text);
      const double last_start = static_cast<double>(T0 + 300 * 9);
      // Two minutes into the last bar: it is still forming.
      EXPECT_EQ(read_structure_5m(bars, std::nullopt, last_start + 120).bars_used, 9) << zone << as_text;
      // Once its five minutes are over it counts.
      EXPECT_EQ(read_structure_5m(bars, std::nullopt, last_start + 300).bars_used, 10) << zone << as_text;
    }
  }
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Structure5m, CleaningKeepsCompleteReadableBars) {
  auto bars = bars5(flat(10));
  const double now = after(bars);
  EXPECT_EQ(_clean_bars(bars, now).size(), 10u);
  bars.back().date = std::string("pas une date");  // the last bar's time is unreadable: dropped
  EXPECT_EQ(_clean_bars(bars, now).size(), 9u);
  bars = bars5(flat(10));
  bars[3].close = std::numeric_limits<double>::quiet_NaN();  // a peer's NaN never reaches a sum
  bars[4].high = std::numeric_limits<double>::infinity();
  bars[5].volume = -5;
  auto clean = _clean_bars(bars, now);
  ASSERT_EQ(clean.size(), 8u);
  EXPECT_EQ(clean[3].volume, 0);
  EXPECT_EQ(clean.back().ts, static_cast<double>(T0 + 300 * 9));
  EXPECT_TRUE(_clean_bars({}, now).empty());
}

TEST(Structure5m, TooFewBarsAndWarmup) {
  auto eight = bars5(flat(9));
  auto r = read_structure_5m(eight, std::nullopt, after(eight) - 60);  // the ninth still forms
  EXPECT_EQ(r.to_json().dump(), R"({"available":false,"reason":"8 barres 5m completes < 9"})");
  EXPECT_EQ(format_structure(r), "5M indisponible (8 barres 5m completes < 9)");

  r = read_structure_5m(eight, std::nullopt, after(eight));
  ASSERT_TRUE(r.available);
  EXPECT_EQ(r.bars_used, 9);
  EXPECT_FALSE(r.ema9_slope);
  EXPECT_EQ(r.compression.to_json().dump(), R"({"compressing":false})");
  // A close equal to its EMA9 is above: no crossing, no disarm.
  EXPECT_EQ(r.state, "SAIN");
  EXPECT_EQ(r.crossings_all, 0);
  EXPECT_TRUE(r.holds_magnet);
  // No live price: the last complete close stands in.
  EXPECT_EQ(r.price, 10.0);
  EXPECT_EQ(read_structure_5m(eight, 0.0, after(eight)).price, 10.0);
}

TEST(Structure5m, States) {
  // Nine flat bars, then the pattern of the case.
  auto with = [](std::vector<Spec> tail, int lead = 9) {
    auto specs = flat(lead);
    specs.insert(specs.end(), tail.begin(), tail.end());
    return bars5(specs);
  };
  // Wide, busy bars then six quiet ones sitting on the magnet.
  std::vector<Spec> flag = flat(3);
  for (int i = 0; i < 6; ++i) flag.push_back({10.0, 0.5, 1000});
  for (int i = 0; i < 6; ++i) flag.push_back({10.0, 0.1, 500});

  struct Case {
    const char* name;
    std::vector<BrokerBar> bars;
    std::optional<double> price;
    const char* state;
    bool armed;
    std::optional<std::string> zone;
    bool just_broke, wick_below;
  };
  const Case cases[] = {
      {"healthy", with({{10.05}, {10.1}}), std::nullopt, "SAIN", true, "GLUED", false, false},
      {"just broke", with({{10.3}, {10.4}, {9.9}}), std::nullopt, "SOUS_EMA9", false, std::nullopt, true, false},
      {"still under", with({{10.3}, {9.9}, {9.8}}), std::nullopt, "SOUS_EMA9", false, std::nullopt, false, false},
      // Three downward crossings outrank a last close under the EMA9, and stay armed.
      {"soft", with({{10.3}, {9.7}, {10.3}, {9.7}, {10.3}, {9.7}}), std::nullopt, "MOU", true, std::nullopt, false,
       false},
      {"extended", with({{10.1}}), 10.45, "EXTENSION", true, std::nullopt, false, false},
      {"flag", bars5(flag), std::nullopt, "FLAG", true, "GLUED", false, false},
      // A live wick more than 1 % under the EMA9 while the last bar closed above it.
      {"wick", with({{10.0}}), 9.85, "SAIN", true, "RIDING", false, true},
  };
  for (const auto& c : cases) {
    auto r = read_structure_5m(c.bars, c.price, after(c.bars));
    ASSERT_TRUE(r.available) << c.name;
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.armed, c.armed) << c.name;
    EXPECT_EQ(r.zone, c.zone) << c.name;
    EXPECT_EQ(r.just_broke, c.just_broke) << c.name;
    EXPECT_EQ(r.wick_below, c.wick_below) << c.name;
  }
  auto soft = read_structure_5m(cases[3].bars, std::nullopt, after(cases[3].bars));
  EXPECT_EQ(soft.crossings, 3);
  EXPECT_EQ(soft.crossings_all, 5);
}

TEST(Structure5m, CompressionRatios) {
  std::vector<Spec> specs;
  for (int i = 0; i < 6; ++i) specs.push_back({10.0, 0.4, 0});
  for (int i = 0; i < 6; ++i) specs.push_back({10.0, 0.2, 100});
  auto bars = _clean_bars(bars5(specs), after(bars5(specs)));
  // A previous window without volume gives a volume ratio of 1.0 and no compression.
  EXPECT_EQ(_compression(bars).to_json().dump(), R"({"compressing":false,"range_ratio":0.5,"vol_ratio":1.0})");
}

TEST(Structure5m, LogLine) {
  auto bars = bars5({{10}, {10}, {10}, {10}, {10}, {10}, {10}, {10}, {10}, {10.3}, {10.4}, {9.9}});
  auto r = read_structure_5m(bars, 9.95, after(bars));
  r.ticker = "ABC";
  EXPECT_EQ(format_structure(r),
            "5M ABC [SOUS_EMA9] prix sous l'EMA9-5m — structure morte/brisee · VIENT DE CASSER · prix 9.95 vs EMA9 "
            "10.0824 (-1.31%) · traversees 1/12 · compression 1.0/1.0");
  r = read_structure_5m(bars5(flat(12)), std::nullopt, after(bars5(flat(12))));
  EXPECT_EQ(format_structure(r),
            "5M  [SAIN] structure saine · zone GLUED · prix 10.0 vs EMA9 10.0 (+0.00%) · traversees 0/12 · "
            "compression 1.0/1.0");
  EXPECT_EQ(format_structure(read_structure_5m(bars5(flat(9)), std::nullopt, after(bars5(flat(9))))),
            "5M  [SAIN] structure saine · zone GLUED · prix 10.0 vs EMA9 10.0 (+0.00%) · traversees 0/12 · "
            "compression -/-");
  EXPECT_EQ(format_structure(Structure5m{}), "5M indisponible (?)");
}

TEST(Structure5m, FromTheBroker) {
  zetrona::testing::BarBroker broker;
  zetrona::platform::FakeClock clock(zetrona::platform::from_epoch(static_cast<double>(T0 + 300 * 12 + 10)));
  broker.set_bars(BAR_SIZE_5M, bars5(flat(13)));  // the 13th bar is forming
  auto r = build_structure_5m(broker, " abc ", std::nullopt, clock);
  EXPECT_EQ(broker.last_request(), "ABC 5 mins 2 D");
  ASSERT_TRUE(r.available);
  EXPECT_EQ(r.bars_used, 12);
  EXPECT_EQ(r.to_json()["ticker"], "ABC");
  EXPECT_EQ(r._ts, clock.epoch());

  EXPECT_EQ(build_structure_5m(broker, "  ", std::nullopt, clock).reason, "ticker vide");
  broker.fail_with("connexion perdue");
  EXPECT_EQ(build_structure_5m(broker, "ABC", std::nullopt, clock).reason, "get_bars: connexion perdue");
}
