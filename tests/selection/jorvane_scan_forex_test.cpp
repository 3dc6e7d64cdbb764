#include "selection/jorvane_scan_forex.hpp"

#include "platform/clock.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace selection;
using platform::utc_to_wall;

namespace {

struct ClockCase {
  const char* label;
  platform::WallTime at;
  bool closed;
  const char* zone;  // active kill zone, or "" for none
  const char* next;
  int minutes;
};

// 2026-12-25 is a Friday, 2026-12-27 a Sunday, 2026-12-23 a Wednesday.
const ClockCase CLOCK_CASES[] = {
    {"friday 20:59 open", utc_to_wall(2026, 12, 25, 20, 59), false, "", "London 07:00 UTC (lundi)", 3481},
    {"friday 21:00 closed", utc_to_wall(2026, 12, 25, 21, 0), true, "", "London 07:00 UTC (lundi)", 3480},
    {"saturday closed", utc_to_wall(2026, 12, 26, 12, 0), true, "", "London 07:00 UTC (lundi)", 2 * 1440 - 720 + 420},
    {"sunday 20:59 closed", utc_to_wall(2026, 12, 27, 20, 59), true, "", "London 07:00 UTC (lundi)", 1440 - 1259 + 420},
    {"sunday 21:00 open", utc_to_wall(2026, 12, 27, 21, 0), false, "", "London 07:00 UTC (demain)", 600},
    {"monday 07:00 london opens", utc_to_wall(2026, 12, 28, 7, 0), false, "London", "New York 13:00 UTC", 360},
    {"09:59 inside london", utc_to_wall(2026, 12, 23, 9, 59), false, "London", "New York 13:00 UTC", 181},
    {"10:00 outside", utc_to_wall(2026, 12, 23, 10, 0), false, "", "New York 13:00 UTC", 180},
    {"15:59 inside new york", utc_to_wall(2026, 12, 23, 15, 59), false, "New York", "London 07:00 UTC (demain)",
     1440 - 959 + 420},
    {"wednesday 16:30", utc_to_wall(2026, 12, 23, 16, 30), false, "", "London 07:00 UTC (demain)", 870},
    {"friday 16:30 before close", utc_to_wall(2026, 12, 25, 16, 30), false, "", "London 07:00 UTC (lundi)",
     3 * 1440 - 990 + 420},
    // The zone test ignores the weekend: the bridge shows London active while the market is closed.
    {"saturday 08:00", utc_to_wall(2026, 12, 26, 8, 0), true, "London", "London 07:00 UTC (lundi)",
     2 * 1440 - 480 + 420},
};

TEST(ForexClock, KillZonesClosedMarketAndNextZone) {
  for (const ClockCase& c : CLOCK_CASES) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(_is_market_closed_forex(c.at), c.closed);
    const auto zone = _get_active_kill_zone(c.at);
    EXPECT_EQ(zone ? zone->name : std::string(), c.zone);
    EXPECT_EQ(_get_next_kill_zone(c.at), c.next);
    EXPECT_EQ(_minutes_to_next_kz(c.at), c.minutes);
  }
}

TEST(ForexClock, WeekdayCountsFromMondayAndNowComesFromTheClock) {
  EXPECT_EQ(_utc_parts(utc_to_wall(2026, 12, 28, 0, 0)).weekday_mon0, 0);
  EXPECT_EQ(_utc_parts(utc_to_wall(2026, 12, 27, 23, 59)).weekday_mon0, 6);
  platform::FakeClock clock{utc_to_wall(2026, 12, 25, 21, 0)};
  EXPECT_TRUE(_is_market_closed_forex(_utc_now(clock)));
}

TEST(ForexSizing, PipValuePerUnit) {
  const Json quotes = {{"USDJPY", {{"bid", 149.99}, {"ask", 150.01}}},
                       {"USDCAD", {{"last", 1.25}}},
                       {"EURUSD", {{"last", 1.085}}}};
  const Json no_crosses = {{"EURUSD", {{"last", 1.085}}}, {"USDJPY", {{"bid", nullptr}, {"ask", 150.0}}}};
  struct Case {
    const char* pair;
    double rate;
    const Json* quotes;
    double want;
  } cases[] = {
      {"EURJPY", 162.0, &quotes, 0.00006667},
      {"EURJPY", 162.0, &no_crosses, 0.000065},  // USDJPY without a bid is not a rate
      {"EURJPY", 162.0, nullptr, 0.000065},
      {"EURJPY", 0, &quotes, 0.000065},
      {"EURCAD", 1.45, &quotes, 0.00008},
      {"AUDCAD", 0.9, nullptr, 0.000085},
      {"USDJPY", 150.0, nullptr, 0.00006667},
      {"USDJPY", 0, nullptr, 0.000065},
      {"USDCAD", 1.25, nullptr, 0.00008},
      {"USDCAD", 0, nullptr, 0.000085},
      {"EURUSD", 1.085, nullptr, 0.0001},
      {"GBPUSD", 0, nullptr, 0.0001},  // a USD-quoted pip needs no rate
      {"XAUUSD", 2000, nullptr, 0.01},
      {"XAGUSD", 0, nullptr, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pair) + " @ " + std::to_string(c.rate));
    EXPECT_DOUBLE_EQ(_calc_pip_value(c.pair, c.rate, c.quotes), c.want);
  }
}

TEST(ForexSizing, MidRateOfAQuote) {
  const Json q = {{"A", {{"last", 0}, {"mid", 1.5}}},
                  {"B", {{"last", 0}, {"bid", 1.0}, {"ask", 1.2}}},
                  {"C", {{"bid", 1.0}}},
                  {"D", {{"last", "1.3"}}}};
  EXPECT_DOUBLE_EQ(_mid_rate(q, "A"), 1.5);
  EXPECT_DOUBLE_EQ(_mid_rate(q, "B"), 1.1);
  EXPECT_DOUBLE_EQ(_mid_rate(q, "C"), 0);
  EXPECT_DOUBLE_EQ(_mid_rate(q, "D"), 1.3);
  EXPECT_DOUBLE_EQ(_mid_rate(q, "E"), 0);
  EXPECT_DOUBLE_EQ(_mid_rate(Json(), "A"), 0);
}

TEST(ForexSizing, PipSizes) {
  EXPECT_DOUBLE_EQ(forex_pip_size("EURJPY"), 0.01);
  EXPECT_DOUBLE_EQ(forex_pip_size("XAUUSD"), 0.01);
  EXPECT_DOUBLE_EQ(forex_pip_size("XAGUSD"), 0.001);
  EXPECT_DOUBLE_EQ(forex_pip_size("EURUSD"), 0.0001);
}

TEST(ForexSizing, UnitsInWholeThousands) {
  // Capital 10,000, risk 1 %, score 7.5 (share 0.75), confidence 50 (x 0.75), 20 pips on EURUSD:
  // risk 56.25 USD, 28,125 raw units.
  const double share = _score_pct_from_score(7.5);
  EXPECT_DOUBLE_EQ(share, 0.75);
  struct Case {
    const char* label;
    double capital, risk, score_pct, sl, pip, red;
    long long max_units, want;
  } cases[] = {
      {"rounded down to a thousand", 10000, 1, share, 20, 0.0001, 0.75, 0, 28000},
      {"ceiling rounded down", 10000, 1, share, 20, 0.0001, 0.75, 20500, 20000},
      {"ceiling above the units", 10000, 1, share, 20, 0.0001, 0.75, 50000, 28000},
      {"ceiling below a thousand", 10000, 1, share, 20, 0.0001, 0.75, 900, 0},
      {"below a thousand", 100, 1, 0.5, 20, 0.0001, 1, 0, 0},
      {"no capital", 0, 1, 1, 20, 0.0001, 1, 0, 0},
      {"no stop", 10000, 1, 1, 0, 0.0001, 1, 0, 0},
      {"no pip value", 10000, 1, 1, 20, 0, 1, 0, 0},
      {"score too low", 10000, 1, _score_pct_from_score(5.9), 20, 0.0001, 1, 0, 0},
      {"no reductions", 10000, 1, 1, 20, 0.0001, 0, 0, 0},
      {"negative risk", 10000, -1, 1, 20, 0.0001, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(_calc_units(c.capital, c.risk, c.score_pct, c.sl, c.pip, c.red, c.max_units), c.want);
  }
  // Metals in whole ounces: $100,000 at 1 % over a $10 gold stop (1000 pips of 0.01).
  EXPECT_EQ(forex_unit_step("XAUUSD"), 1);
  EXPECT_EQ(forex_unit_step("XAGUSD"), 1);
  EXPECT_EQ(forex_unit_step("EURUSD"), 1000);
  const struct {
    const char* label;
    double sl_pips, pip;
    long long max_units, want;
  } metals[] = {
      {"gold", 10.0 / 0.01, 0.01, 0, 100},
      {"gold under a ceiling", 10.0 / 0.01, 0.01, 60, 60},
      {"silver, 3,333.3 oz", 0.30 / 0.001, 0.001, 0, 3333},
      {"less than an ounce", 1e6, 0.01, 0, 0},
  };
  for (const auto& m : metals) {
    SCOPED_TRACE(m.label);
    EXPECT_EQ(_calc_units(100000, 1, 1, m.sl_pips, m.pip, 1, m.max_units, 1), m.want);
  }
}

TEST(ForexSizing, ScoreShares) {
  const std::pair<double, double> cases[] = {{0, 0},     {5.99, 0},   {6.0, 0.5}, {6.9, 0.5},
                                             {7.0, 0.75}, {8.0, 0.9}, {8.99, 0.9}, {9.0, 1.0}, {10, 1.0}};
  for (const auto& [score, want] : cases) EXPECT_DOUBLE_EQ(_score_pct_from_score(score), want) << score;
}

}  // namespace
