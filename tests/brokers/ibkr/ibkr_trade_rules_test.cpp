/*
 * Calls the adapter's pricing, position, execution-time, fill, print-side, lock and message rules
 * directly with literal inputs; no broker connection or fake TWS takes part. Time reaches the
 * rules as arguments, the fixed NOW and an offset from UTC in seconds, so results don't depend on
 * the machine's clock. Stamps read by read_execution_time feed plausible_execution_time, and the
 * fills report is checked against the same NOW. Most rules keep nothing between calls; the
 * tick-rule state and the lock table do, so the order of calls matters in their tests.
 */
#include "brokers/ibkr/ibkr_trade_rules.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <thread>

namespace zetrona::brokers::ibkr {
namespace {

// Each row pairs a stop with a target, and the two legs are priced separately. Both limits end
// below their trigger or target: a stop at 4.00 gives up 0.04 and sells down to 3.96, a target of
// 12.00 gives up 0.06 and asks 11.94.
TEST(IbkrOrderPrices, BracketLegsSitInsideStopAndTarget) {
  struct Case {
    double stop, target, stop_limit, stop_offset, tp_limit, tp_offset;
  } cases[] = {
      {4.00, 12.00, 3.96, 0.04, 11.94, 0.06},
      {1.50, 5.00, 1.48, 0.02, 4.97, 0.03},  // stop offset at its floor
      {0.80, 1.00, 0.78, 0.02, 0.99, 0.01},  // take-profit offset at its floor
  };
  for (const auto& c : cases) {
    const auto l = stock_bracket_legs(c.stop, c.target);
    EXPECT_DOUBLE_EQ(l.stop_trigger, c.stop);
    EXPECT_DOUBLE_EQ(l.stop_limit, c.stop_limit) << c.stop;
    EXPECT_DOUBLE_EQ(l.stop_offset, c.stop_offset) << c.stop;
    EXPECT_DOUBLE_EQ(l.tp_limit, c.tp_limit) << c.target;
    EXPECT_DOUBLE_EQ(l.tp_offset, c.tp_offset) << c.target;
  }
  EXPECT_DOUBLE_EQ(protective_stop_prices(4.0).limit, 3.96);
  // The 0.02 floor applies here too: one percent of 1.00 would leave only 0.01 between trigger and
  // limit.
  EXPECT_DOUBLE_EQ(protective_stop_prices(1.0).limit, 0.98);
  // The trigger is rounded to whole cents, so 2.004 becomes 2.00.
  EXPECT_DOUBLE_EQ(protective_stop_prices(2.004).trigger, 2.0);
  EXPECT_DOUBLE_EQ(protective_stop_prices(0.02).limit, 0.01);  // never at or below zero
}

// The reference is the first usable price in an order set by the side: selling starts from the bid
// and subtracts the offset, buying starts from the ask and adds it. At the same bid of 3.20 the
// first close gives up 0.03 and the aggressive one 0.10.
TEST(IbkrOrderPrices, ExtendedHoursExitLimits) {
  struct Case {
    ExitKind kind;
    std::optional<double> bid, last, ask;
    double limit, offset, reference;
  } cases[] = {
      {ExitKind::close_first, 3.20, std::nullopt, 3.25, 3.17, 0.03, 3.20},
      {ExitKind::close_aggressive, 3.20, std::nullopt, 3.25, 3.10, 0.10, 3.20},
      {ExitKind::close_aggressive, 0.50, std::nullopt, std::nullopt, 0.45, 0.05, 0.50},
      {ExitKind::partial_sell, 0.0, 2.40, 2.50, 2.35, 0.05, 2.40},  // bid 0 skipped for last
      {ExitKind::partial_buy, 2.30, 2.40, 2.50, 2.55, 0.05, 2.50},  // buying looks at the ask first
      {ExitKind::close_first, std::nullopt, std::nullopt, 0.01, 0.01, 0.01, 0.01},  // floor 0.01
  };
  for (const auto& c : cases) {
    const auto e = extended_exit_limit(c.kind, c.bid, c.last, c.ask);
    ASSERT_TRUE(e.has_value());
    EXPECT_DOUBLE_EQ(e->limit, c.limit);
    EXPECT_DOUBLE_EQ(e->offset, c.offset);
    EXPECT_DOUBLE_EQ(e->reference, c.reference);
  }
  // Zero and negative quotes count as absent. With no usable price left there is no limit at all,
  // rather than one at the 0.01 floor.
  EXPECT_FALSE(extended_exit_limit(ExitKind::close_first, 0.0, std::nullopt, -1.0).has_value());
}

TEST(IbkrOrderPrices, RegularHoursFundsAndClosingSide) {
  platform::ZonedTime t;
  // The opening minute is inside the session and the closing minute outside it: 9:30 counts, 16:00
  // does not.
  for (auto [h, m, rth] : {std::tuple{9, 29, false}, {9, 30, true}, {10, 15, true}, {15, 59, true}, {16, 0, false},
                           {17, 30, false}}) {
    t.hour = h, t.minute = m;
    EXPECT_EQ(is_regular_hours(t), rth) << h << ":" << m;
  }
  EXPECT_EQ(buying_power_refusal(1000, 5.0, 4000.0).value_or(""),
            "Buying power insuffisant — ordre $5,000 > disponible $4,000");
  // Unknown funds do not block the order, and neither does an order worth exactly what is
  // available: 800 x 5.00 = 4,000.
  EXPECT_FALSE(buying_power_refusal(1000, 5.0, std::nullopt));
  EXPECT_FALSE(buying_power_refusal(800, 5.0, 4000.0));
  EXPECT_EQ(closing_action(300), "SELL");
  EXPECT_EQ(closing_action(-50), "BUY");
}

// The zero row for the symbol is passed over, so the short of 50 is found first and the later 7 is
// never reached. Case is ignored on both sides, and the sign is kept because it decides the
// closing side.
TEST(IbkrPositions, FirstNonZeroPositionOfTheSymbol) {
  std::vector<HeldPosition> held = {{"AAPL", 10, 1.0}, {"abcd", 0, 2.0}, {"ABCD", -50, 3.0}, {"ABCD", 7, 4.0}};
  auto p = find_open_position(held, "abcd");
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->qty, -50);
  EXPECT_DOUBLE_EQ(*p->avg_cost, 3.0);
  EXPECT_FALSE(find_open_position(held, "MSFT"));
}

// 2026-06-15 14:00:00 UTC.
constexpr double NOW = 1781532000.0;

TEST(IbkrExecutionTime, ReadsEveryStampAndPicksThePlausibleReading) {
  // Without a zone: UTC digits.
  auto t = read_execution_time("20260615  13:30:00");
  ASSERT_TRUE(t.readable);
  EXPECT_DOUBLE_EQ(*t.instant, NOW - 1800);
  EXPECT_EQ(t.iso, "2026-06-15T13:30:00");
  // A named zone: 09:30 New York in summer is 13:30 UTC; the wall reading keeps the digits.
  t = read_execution_time("20260615 09:30:00 US/Eastern");
  ASSERT_TRUE(t.readable);
  EXPECT_DOUBLE_EQ(*t.instant, NOW - 1800);
  // The wall reading takes 09:30 as if it were UTC, which is 4.5 hours before NOW at 14:00.
  EXPECT_DOUBLE_EQ(*t.wall, NOW - 4.5 * 3600);
  EXPECT_EQ(t.iso, "2026-06-15T09:30:00-04:00");
  t = read_execution_time("2026-06-15T15:30:00+02:00");
  EXPECT_DOUBLE_EQ(*t.instant, NOW - 1800);
  EXPECT_DOUBLE_EQ(*read_execution_time("2026-06-15T13:30:00Z").instant, NOW - 1800);
  // Month 13, an unknown zone and a date without a time are refused as a whole; no partial reading
  // is returned.
  for (const char* bad : {"", "garbage", "20261315 10:00:00", "20260615 10:00:00 Mars/Olympus", "2026-06-15"})
    EXPECT_FALSE(read_execution_time(bad).readable) << bad;

  // A machine at UTC-4 stamping local digits without zone, 3 h "ahead" of UTC: only the third
  // reading (1 h ago) is plausible.
  t = read_execution_time("20260615 17:00:00");
  // Read as UTC, 17:00 lies in the future. Moved by the -4 h offset it becomes 13:00 UTC, one hour
  // before NOW.
  EXPECT_EQ(plausible_execution_time(t, NOW, -4 * 3600), NOW - 3600);
  // Zoned instant wins over the wall digits.
  EXPECT_EQ(plausible_execution_time(read_execution_time("20260615 09:30:00 US/Eastern"), NOW, 0), NOW - 1800);
  // Two days back: no reading fits.
  EXPECT_FALSE(plausible_execution_time(read_execution_time("20260613 13:00:00"), NOW, -4 * 3600));
}

// Builds one execution of ABCD unless another symbol is given. Commission and P&L left out stay
// absent, which differs from a reported zero.
ExecutionRecord exec(std::string side, double shares, double price, std::string time,
                     std::optional<double> commission = std::nullopt, std::optional<double> pnl = std::nullopt,
                     std::string symbol = "ABCD") {
  return {std::move(symbol), std::move(side), shares, price, std::move(time), commission, pnl};
}

TEST(IbkrFillsReport, SumsSidesTimesCommissionsAndRealizedPnl) {
  const std::vector<ExecutionRecord> execs = {
      exec("BOT", 100, 2.00, "20260615 13:00:00", 1.0, DBL_MAX),
      exec("BOT", 300, 2.20, "20260615 13:01:00", 1.5, DBL_MAX),
      exec("SLD", 400, 2.50, "20260615 13:30:00", 2.0, 118.004),
      exec("SLD", 10, 9.99, "20260615 13:40:00", 0.1, 1.0, "OTHER"),
      exec("BOT", 0, 2.00, "20260615 13:41:00"),  // nothing executed
  };
  const Json j = build_fills_report(execs, "abcd", std::nullopt, NOW, 0).to_json();
  EXPECT_TRUE(j["ok"]);
  EXPECT_EQ(j["fills"].size(), 3u);
  // 100 x 2.00 + 300 x 2.20 = 860, and 860 / 400 = 2.15. The average is weighted by shares; a
  // plain mean of the prices would give 2.10.
  EXPECT_EQ(j["buys"], Json::parse(R"({"avg_price":2.15,"qty":400,"value":860.0})"));
  EXPECT_DOUBLE_EQ(j["sells"]["avg_price"].get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(j["commission"].get<double>(), 4.5);
  // The DBL_MAX on the two buys is left out of the sum, and 118.004 is rounded to cents.
  EXPECT_DOUBLE_EQ(j["realized_pnl"].get<double>(), 118.0);
  // Of the two buys, the earlier one at 13:00 dates the entry.
  EXPECT_DOUBLE_EQ(j["entry_fill_time"].get<double>(), NOW - 3600);
  EXPECT_DOUBLE_EQ(j["exit_fill_time"].get<double>(), NOW - 1800);
  EXPECT_EQ(j["fills"][0]["time"], "2026-06-15T13:00:00");
  EXPECT_EQ(j["broker"], "IBKR");
  EXPECT_EQ(j["message"], "ok");

  // Only the missing-value marker: no realized P&L at all.
  const Json m = build_fills_report({execs[0]}, "ABCD", std::nullopt, NOW, 0).to_json();
  EXPECT_TRUE(m["realized_pnl"].is_null());
  EXPECT_TRUE(m["sells"].is_null());
  const Json none = build_fills_report(execs, "ZZZZ", std::nullopt, NOW, 0).to_json();
  // An empty result is not ok, yet queried stays true.
  EXPECT_FALSE(none["ok"]);
  EXPECT_TRUE(none["queried"]);
  EXPECT_EQ(none["message"], "Aucun fill trouvé pour ZZZZ");
}

// The cutoff is 13:50:00 with a few seconds of slack. An execution whose time can't be trusted is
// kept, since dropping it would lose shares from the totals.
TEST(IbkrFillsReport, SinceFiltersOnlyExecutionsWithAPlausibleTime) {
  const double since = NOW - 600;
  const std::vector<ExecutionRecord> execs = {
      exec("BOT", 100, 2.0, "20260615 13:49:55"),  // 5 s before since: kept
      exec("BOT", 100, 2.0, "20260615 13:49:49"),  // 11 s before: skipped
      exec("SLD", 100, 2.1, "20260612 13:00:00"),  // no plausible time: kept, sets no time
      exec("SLD", 100, 2.1, "not a time"),          // unreadable: kept without time
  };
  const FillsReport r = build_fills_report(execs, "ABCD", since, NOW, 0);
  ASSERT_EQ(r.fills.size(), 3u);
  EXPECT_FALSE(r.fills[2].time.has_value());
  EXPECT_EQ(r.entry_fill_time, since - 5);
  // Both sells are counted, but neither has a plausible time, so the exit stays undated.
  EXPECT_FALSE(r.exit_fill_time.has_value());
}

// At or beyond a quote the book decides: 2.02 and 2.05 buy, 2.00 sells. Inside the spread the
// previous print decides: 2.01 is up from 2.00, 2.009 is down from 2.01. The state is shared
// through the loop, so reordering the rows changes the answers.
TEST(IbkrPrintSide, BookFirstThenTickRule) {
  TickRuleState st;
  for (auto [price, want] : {std::pair{2.02, Side::buy}, {2.05, Side::buy}, {2.00, Side::sell}, {2.01, Side::buy},
                             {2.009, Side::sell}})
    EXPECT_EQ(infer_side(price, 2.00, 2.02, st), want) << price;

  // With neither book nor earlier print the side defaults to buy. A repeated price keeps the last
  // side: the second 2.01 stays a buy, the second 2.00 a sell.
  TickRuleState fresh;
  for (auto [price, want] : {std::pair{2.00, Side::buy}, {2.01, Side::buy}, {2.01, Side::buy}, {2.00, Side::sell},
                             {2.00, Side::sell}})
    EXPECT_EQ(infer_side(price, std::nullopt, std::nullopt, fresh), want) << price;

  // A crossed book is no evidence: the tick rule reads the up-tick.
  TickRuleState crossed{2.00, Side::sell};
  EXPECT_EQ(infer_side(2.01, 2.05, 2.00, crossed), Side::buy);
  // A one-sided book neither.
  EXPECT_EQ(infer_side(2.00, 0.0, 2.02, crossed), Side::sell);
}

TEST(IbkrCloseLocks, OneMutexPerUpperCasedTicker) {
  CloseLocks locks;
  EXPECT_EQ(&locks.lock("abcd"), &locks.lock("ABCD"));
  EXPECT_NE(&locks.lock("ABCD"), &locks.lock("EFGH"));
  std::lock_guard held(locks.lock("ABCD"));
  // Both flags start opposite to what is expected, so a thread that did nothing would fail the
  // test.
  bool same_free = true, other_free = false;
  // The attempt needs a second thread: calling try_lock on a std::mutex the same thread already
  // holds is undefined behaviour.
  std::thread([&] {
    same_free = locks.lock("abcd").try_lock();
    other_free = locks.lock("EFGH").try_lock();  // other tickers are not held up
    // The thread that took the mutex must release it before it ends, or the table would be
    // destroyed with a locked mutex.
    if (other_free) locks.lock("EFGH").unlock();
  }).join();
  EXPECT_FALSE(same_free);
  EXPECT_TRUE(other_free);
}

// Texts are compared in full, accents and dashes included. The true flag adds the escalation
// wording, and the last number is the count of cancelled orders.
TEST(IbkrCloseTexts, CountsAndQuantities) {
  EXPECT_EQ(close_no_position_message("ABCD", 2), "Aucune position ouverte sur ABCD — 2 ordres annulés");
  EXPECT_EQ(close_flat_message("ABCD", 1000, true, 3), "Position ABCD fermée (1000 actions — escaladée) + 3 ordres annulés");
  EXPECT_EQ(close_incomplete_message("ABCD", 300, 1),
            "⚠️ ABCD — fermeture INCOMPLÈTE : 300 actions encore ouvertes après escalade + 1 ordres annulés");
}

}  // namespace
}  // namespace zetrona::brokers::ibkr
