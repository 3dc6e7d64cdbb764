// The in-trade actions on the in-process broker: halt detection and its confirmation, the
// scale-in tranches, the take-profit partial and the doubt partial. After every action that
// trades, the broker's working stops cover exactly the shares held.
#include "engine/jorvane_session_fixture.hpp"

#include <limits>
#include <stdexcept>

namespace zetrona::engine::test {
namespace {

struct InTradeFixture : SessionFixture {
  int burst_trades = 0;
  int bursts_read = 0;

  EngineSeams seams() {
    EngineSeams s = quiet_seams();
    s.tick_burst_for = [this](EngineSeams::Broker, const std::string&, double duration, platform::Clock&) {
      ++bursts_read;
      EXPECT_EQ(duration, 5.0);
      return Json{{"n_trades", burst_trades}};
    };
    return s;
  }
  // `qty` shares bought at `entry` through a bracket whose legs work at the broker, and the
  // engine's record of them.
  void held(SimBroker& sim, JorvaneManager& jv, const std::string& t, double qty, double entry, double risk,
            double order_stop) {
    sim.set_spread(t, 0);
    sim.set_price(t, entry);
    sim.place_bracket_order(t, qty, entry, order_stop, entry + 4 * risk);
    ASSERT_EQ(sim.position(t), qty);
    jv._position.set(Json{{"ticker", t}, {"qty", qty}, {"entry_qty", qty}, {"direction", "long"}, {"entry", entry},
                          {"stop", entry - risk}, {"risk_per_share", risk}, {"order_stop", order_stop},
                          {"target", entry + 4 * risk}});
    jv._active = true;
    jv._state = JorvaneManager::S_HOLD;
  }
  // Shares covered by working sell stops.
  static double covered(SimBroker& sim, const std::string& t) {
    double q = 0;
    for (const auto& o : sim.working_orders(t))
      if (o.kind == SimBroker::Kind::stop && !o.buy) q += o.qty;
    return q;
  }
  static double stop_price(SimBroker& sim, const std::string& t) {
    for (const auto& o : sim.working_orders(t))
      if (o.kind == SimBroker::Kind::stop) return o.price;
    return 0;
  }
};

TEST_F(InTradeFixture, HaltIsSuspectedThenConfirmedOrDisprovedByTheTape) {
  JorvaneManager jv(&ibkr, clock, seams());
  held(ibkr, jv, "ABCD", 100, 10.0, 0.5, 9.2);
  // A frozen book 6 % above the entry with no volume since the last poll.
  ibkr.set_quote_steps("ABCD", {Json{{"bid", 10.6}, {"ask", 10.6}, {"last", 10.6}}});
  jv._record_price(10.6, 5000);
  jv._record_price(10.6, 5000);
  EXPECT_EQ(jv._check_halt("ABCD"), std::nullopt);
  EXPECT_EQ(detail(jv, "HALT_PENDING"), "ABCD — HALT_UP suspecte (donnees figees) — confirmation au prochain poll (1/2)");
  EXPECT_EQ(bursts_read, 0);
  // An older suspicion starts again.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(jv._check_halt("ABCD"), std::nullopt);
  EXPECT_EQ(count(jv, "HALT_PENDING"), 2);
  // One print in the burst: a frozen quote, not a halt.
  clock.advance(std::chrono::seconds(5));
  burst_trades = 1;
  EXPECT_EQ(jv._check_halt("ABCD"), std::nullopt);
  EXPECT_EQ(count(jv, "HALT_FALSE_POSITIVE"), 1);
  EXPECT_TRUE(jv._halt_pending.get().is_null());
  // Suspected again, and this time the tape is silent.
  burst_trades = 0;
  EXPECT_EQ(jv._check_halt("ABCD"), std::nullopt);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(jv._check_halt("ABCD"), "HALT_UP");
  EXPECT_TRUE(jv._halt_detected.load());
  // A poll without suspicion clears the flag.
  ibkr.set_quote_steps("ABCD", {Json{{"bid", 10.59}, {"ask", 10.61}, {"last", 10.6}}});
  jv._record_price(10.7, 6000);
  EXPECT_EQ(jv._check_halt("ABCD"), std::nullopt);
  EXPECT_FALSE(jv._halt_detected.load());
}

TEST_F(InTradeFixture, FrozenPrintsReadAsHaltDownButCryptoAndForexNeverHalt) {
  struct Row {
    const char* name;
    const char* broker;
    const char* market;
    std::optional<std::string> kind;
  };
  const std::vector<Row> rows = {
      {"stock", "IBKR", "intraday", "HALT_DOWN"},
      {"crypto", "Kraken", "crypto", std::nullopt},
      {"forex", "IBKR", "forex", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimBroker sim{clock, row.broker};
    JorvaneManager jv(&sim, clock, seams());
    jv._market_mode.set(row.market);
    held(sim, jv, "ABCD", 100, 10.0, 0.5, 9.2);
    sim.set_quote_steps("ABCD", {Json{{"bid", 9.99}, {"ask", 10.01}, {"last", 10.0}}});
    for (int i = 0; i < 5; ++i) jv._record_price(10.0, 0);  // five equal prices, nothing traded
    jv._check_halt("ABCD");
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(jv._check_halt("ABCD"), row.kind);
    EXPECT_EQ(count(jv, "HALT_PENDING"), row.kind ? 1 : 0);
  }
}

// A quiet stretch is no halt without a price, a known zero volume and a burst that was read.
TEST_F(InTradeFixture, NoHaltWithoutAPriceAKnownVolumeOrAReadBurst) {
  const double unknown = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    double volume;       // the cumulative volume of the five recorded samples
    Json quote;          // what each quote read answers
    bool burst_fails;
    int pending, confirmed;
  };
  const std::vector<Row> rows = {
      {"quote unread, no price of the monitor's", 5000, Json(nullptr), false, 0, 0},
      {"quotes without volume", unknown, Json{{"bid", 9.99}, {"ask", 10.01}, {"last", 10.0}}, false, 0, 0},
      {"the burst cannot be read", 5000, Json{{"bid", 9.99}, {"ask", 10.01}, {"last", 10.0}}, true, 1, 0},
      {"a silent burst confirms", 5000, Json{{"bid", 9.99}, {"ask", 10.01}, {"last", 10.0}}, false, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimBroker sim{clock, "IBKR"};
    EngineSeams s = seams();
    const bool fails = row.burst_fails;
    s.tick_burst_for = [fails](EngineSeams::Broker, const std::string&, double, platform::Clock&) -> Json {
      if (fails) throw std::runtime_error("abonnement refusé");
      return Json{{"n_trades", 0}};
    };
    JorvaneManager jv(&sim, clock, s);
    held(sim, jv, "ABCD", 100, 10.0, 0.5, 9.2);
    sim.set_quote_steps("ABCD", {row.quote});
    for (int i = 0; i < 5; ++i) jv._record_price(10.0, row.volume);
    std::optional<std::string> seen;
    for (int i = 0; i < 3 && !seen; ++i) {
      seen = jv._check_halt("ABCD");
      clock.advance(std::chrono::seconds(5));
    }
    EXPECT_EQ(count(jv, "HALT_PENDING"), row.pending);
    EXPECT_EQ(seen.has_value(), row.confirmed == 1);
    EXPECT_EQ(jv._halt_detected.load(), row.confirmed == 1);
  }
}

// Once scaled, the partial and its break-even stop are priced at the average entry.
TEST_F(InTradeFixture, AScaledPartialIsPricedAtTheAverageEntry) {
  JorvaneManager jv(&ibkr, clock, seams());
  jv._scaling_enabled = true;
  jv._original_qty = 100;
  held(ibkr, jv, "ABCD", 50, 10.0, 0.5, 9.2);
  ibkr.set_price("ABCD", 10.2);
  ASSERT_TRUE(jv._try_scale_in("ABCD", 10.2, 10.0, 6));  // 30 more at 10.20: 80 at 10.075
  ibkr.set_price("ABCD", 11.5);
  ASSERT_TRUE(jv._execute_tp1_partial("ABCD", 11.5, 100));
  const Json p = jv._position.get();
  EXPECT_EQ(p["partial_pnl"], 56.8);  // 40 x (11.50 - 10.075) less 0.20 of commission
  EXPECT_DOUBLE_EQ(stop_price(ibkr, "ABCD"), 10.07);
  EXPECT_EQ(covered(ibkr, "ABCD"), 40);
}

TEST_F(InTradeFixture, ScaleInWaitsForTimeAndVolumeAndCoversEveryTranche) {
  JorvaneManager jv(&ibkr, clock, seams());
  jv._scaling_enabled = true;
  jv._original_qty = 100;
  held(ibkr, jv, "ABCD", 50, 10.0, 0.5, 9.2);
  ibkr.set_price("ABCD", 10.2);  // +2 %
  jv._record_price(10.2, 1000);
  jv._record_price(10.2, 3000);
  EXPECT_FALSE(jv._try_scale_in("ABCD", 10.2, 10.0, 4.9));  // before 5 minutes
  jv._record_price(10.2, 3100);  // the newest interval (100) is under half the average
  EXPECT_FALSE(jv._try_scale_in("ABCD", 10.2, 10.0, 6));
  EXPECT_EQ(ibkr.position("ABCD"), 50);

  jv._record_price(10.2, 4100);
  ASSERT_TRUE(jv._try_scale_in("ABCD", 10.2, 10.0, 6));
  EXPECT_EQ(ibkr.position("ABCD"), 80);
  Json p = jv._position.get();
  EXPECT_EQ(p["qty"], 80);
  EXPECT_EQ(p["scaled_qty"], 30);
  EXPECT_EQ(p["stop"], 10.07);  // break-even at the scaled cost, to the cent below
  EXPECT_DOUBLE_EQ(p["avg_entry"].get<double>(), 10.075);
  EXPECT_EQ(covered(ibkr, "ABCD"), 80);
  EXPECT_EQ(detail(jv, "SCALE_T2"), "+30 shares (30%) @ $10.2000 | gain +2.0% | stop → BE $10.0700");

  EXPECT_FALSE(jv._try_scale_in("ABCD", 10.4, 10.0, 7));  // T3 needs +5 %
  ibkr.set_price("ABCD", 10.5);
  ASSERT_TRUE(jv._try_scale_in("ABCD", 10.5, 10.0, 8));
  EXPECT_EQ(ibkr.position("ABCD"), 100);
  EXPECT_EQ(covered(ibkr, "ABCD"), 100);
  EXPECT_FALSE(jv._try_scale_in("ABCD", 11.0, 10.0, 9));  // the two scale-ins are done
  EXPECT_EQ(ibkr.position("ABCD"), 100);
}

TEST_F(InTradeFixture, ScaleInNeverOutgrowsThePlanCountsOnlyFillsAndSkipsShorts) {
  {
    // 2 shares planned: T1 bought 1, T2 buys the last one, T3 has nothing left.
    SimBroker sim{clock, "IBKR"};
    JorvaneManager jv(&sim, clock, seams());
    jv._scaling_enabled = true;
    jv._original_qty = 2;
    held(sim, jv, "ABCD", 1, 10.0, 0.5, 9.2);
    sim.set_price("ABCD", 10.6);
    ASSERT_TRUE(jv._try_scale_in("ABCD", 10.6, 10.0, 6));
    EXPECT_FALSE(jv._try_scale_in("ABCD", 10.6, 10.0, 7));
    EXPECT_EQ(sim.position("ABCD"), 2);
    EXPECT_EQ(covered(sim, "ABCD"), 2);
  }
  {
    // The limit waits under the ask: counted when it fills, and nothing else goes out meanwhile.
    SimBroker sim{clock, "IBKR"};
    JorvaneManager jv(&sim, clock, seams());
    jv._scaling_enabled = true;
    jv._original_qty = 100;
    held(sim, jv, "ABCD", 50, 10.0, 0.5, 9.2);
    sim.set_spread("ABCD", 0.04);
    sim.set_price("ABCD", 10.2);
    EXPECT_FALSE(jv._try_scale_in("ABCD", 10.2, 10.0, 6));
    EXPECT_EQ(count(jv, "SCALE_PENDING"), 1);
    EXPECT_EQ(jv._scale_ins_done.load(), 0);
    EXPECT_FALSE(jv._try_scale_in("ABCD", 10.2, 10.0, 6));
    int limits = 0;
    for (const auto& c : sim.calls()) limits += c == "place_limit_order";
    EXPECT_EQ(limits, 1);
    sim.set_price("ABCD", 10.1);  // the ask comes down to the limit
    ASSERT_TRUE(jv._try_scale_in("ABCD", 10.1, 10.0, 7));
    EXPECT_EQ(jv._scale_ins_done.load(), 1);
    EXPECT_EQ(jv._position.get()["qty"], 80);
    EXPECT_EQ(covered(sim, "ABCD"), 80);
  }
  {
    SimBroker sim{clock, "IBKR"};
    JorvaneManager jv(&sim, clock, seams());
    jv._scaling_enabled = true;
    jv._original_qty = 100;
    held(sim, jv, "ABCD", 50, 10.0, 0.5, 9.2);
    jv._position.update([](Json& p) { p["direction"] = "short"; });
    sim.set_price("ABCD", 10.6);
    EXPECT_FALSE(jv._try_scale_in("ABCD", 10.6, 10.0, 6));
    EXPECT_EQ(sim.position("ABCD"), 50);
  }
  {
    // T2 (30 shares) fills 10 at once and the other 20 later: they are counted when they show,
    // under their own stop, as the same tranche.
    SimBroker sim{clock, "IBKR"};
    JorvaneManager jv(&sim, clock, seams());
    jv._scaling_enabled = true;
    jv._original_qty = 100;
    held(sim, jv, "ABCD", 50, 10.0, 0.5, 9.2);
    sim.cap_next_limit_fill("ABCD", 10);
    sim.set_price("ABCD", 10.6);
    ASSERT_TRUE(jv._try_scale_in("ABCD", 10.6, 10.0, 6));
    EXPECT_EQ(jv._position.get()["qty"], 60);
    EXPECT_EQ(covered(sim, "ABCD"), 60);
    sim.set_price("ABCD", 10.5);  // the rest of the limit fills
    EXPECT_FALSE(jv._try_scale_in("ABCD", 10.5, 10.0, 7));
    EXPECT_EQ(sim.position("ABCD"), 80);
    EXPECT_EQ(jv._position.get()["qty"], 80);
    EXPECT_EQ(covered(sim, "ABCD"), 80);
    EXPECT_EQ(jv._scale_ins_done.load(), 1);
    EXPECT_EQ(count(jv, "SCALE_REST"), 1);
  }
  {
    // A position read that answers unknown is no base for a tranche: read as 0 shares, whatever
    // the broker showed after the order would count as the tranche's fill.
    SimBroker sim{clock, "IBKR"};
    JorvaneManager jv(&sim, clock, seams());
    jv._scaling_enabled = true;
    jv._original_qty = 100;
    held(sim, jv, "ABCD", 50, 10.0, 0.5, 9.2);
    sim.set_spread("ABCD", 0.04);  // a tranche's limit would wait under the ask
    sim.set_price("ABCD", 10.6);
    sim.set_pnl_mode("ABCD", SimBroker::PnlMode::unreadable);
    EXPECT_FALSE(jv._try_scale_in("ABCD", 10.6, 10.0, 6));
    for (const auto& c : sim.calls()) EXPECT_NE(c, "place_limit_order");
    EXPECT_EQ(jv._position.get()["qty"], 50);
    EXPECT_EQ(covered(sim, "ABCD"), 50);
    sim.set_pnl_mode("ABCD", SimBroker::PnlMode::normal);
    EXPECT_FALSE(jv._try_scale_in("ABCD", 10.6, 10.0, 6));  // sent, waiting under the ask
    EXPECT_EQ(count(jv, "SCALE_PENDING"), 1);
    EXPECT_EQ(jv._position.get()["qty"], 50);
    EXPECT_EQ(covered(sim, "ABCD"), 50);
  }
}

TEST_F(InTradeFixture, TakeProfitPartialSellsHalfAndMovesTheBrokerStopToBreakEven) {
  JorvaneManager jv(&ibkr, clock, seams());
  held(ibkr, jv, "ABCD", 100, 10.0, 0.5, 9.2);
  ibkr.set_price("ABCD", 11.5);
  ASSERT_TRUE(jv._execute_tp1_partial("ABCD", 11.5, 200));
  EXPECT_EQ(ibkr.position("ABCD"), 50);
  EXPECT_EQ(covered(ibkr, "ABCD"), 50);
  EXPECT_EQ(stop_price(ibkr, "ABCD"), 10.0);
  const Json p = jv._position.get();
  EXPECT_EQ(p["qty"], 50);
  EXPECT_EQ(p["stop"], 10.0);
  EXPECT_EQ(p["partial_pnl"], 74.75);  // 50 x 1.50 less 0.25 of commission
  EXPECT_EQ(detail(jv, "TP1_PARTIAL"),
            "Vendu 50 shares @ $11.5000 | garde 50 | stop → BE $10.0000 | PnL partiel $74.75 (net, comm $0.25)");
  EXPECT_FALSE(jv._execute_tp1_partial("ABCD", 12.0, 100));  // once per trade

  // One share: nothing would be kept, the monitor closes it whole.
  SimBroker one{clock, "IBKR"};
  JorvaneManager jv1(&one, clock, seams());
  held(one, jv1, "EFGH", 1, 10.0, 0.5, 9.2);
  EXPECT_FALSE(jv1._execute_tp1_partial("EFGH", 12.0, 2));
  EXPECT_EQ(detail(jv1, "TP1_FULL_EXIT"), "TP1 50% — fermeture totale (1 shares)");
  EXPECT_EQ(one.position("EFGH"), 1);
}

TEST_F(InTradeFixture, BreakEvenStopIsRoundedTowardProtection) {
  JorvaneManager jv(&ibkr, clock, seams());
  held(ibkr, jv, "ABCD", 100, 1.236, 0.05, 1.15);
  ibkr.set_price("ABCD", 1.40);
  ASSERT_TRUE(jv._execute_tp1_partial("ABCD", 1.40, 10));
  EXPECT_DOUBLE_EQ(stop_price(ibkr, "ABCD"), 1.23);  // never above the entry of a long
}

TEST_F(InTradeFixture, PartialThatClosesEverythingEndsTheTrade) {
  ibkr.set_partial_closes_whole(true);
  JorvaneManager jv(&ibkr, clock, seams());
  held(ibkr, jv, "ABCD", 100, 10.0, 0.5, 9.2);
  ibkr.set_price("ABCD", 11.5);
  EXPECT_TRUE(jv._execute_tp1_partial("ABCD", 11.5, 200));
  EXPECT_EQ(ibkr.position("ABCD"), 0);
  EXPECT_TRUE(ibkr.working_orders("ABCD").empty());
  EXPECT_TRUE(jv._position.get().is_null());
  EXPECT_EQ(count(jv, "TP1_PARTIAL"), 0);
}

TEST_F(InTradeFixture, DoubtPartialNeedsHalfARiskUnitAndSetsBreakEvenOnlyOnAGoodFill) {
  struct Row {
    const char* name;
    double last, broker_price;
    bool sold;
    double record_stop, broker_stop;
  };
  const std::vector<Row> rows = {
      {"under half a risk unit", 2.04, 2.04, false, 1.90, 1.80},
      {"half a risk unit", 2.05, 2.05, true, 2.00, 2.00},
      {"fill under the entry", 2.06, 1.98, true, 1.90, 1.80},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimBroker sim{clock, "IBKR"};
    JorvaneManager jv(&sim, clock, seams());
    held(sim, jv, "ABCD", 100, 2.00, 0.10, 1.80);
    sim.set_price("ABCD", row.broker_price);
    EXPECT_EQ(jv._execute_doubt_partial("ABCD", row.last, 4.0, "SHAKEOUT_GUARD"), row.sold);
    EXPECT_EQ(sim.position("ABCD"), row.sold ? 50 : 100);
    EXPECT_EQ(covered(sim, "ABCD"), sim.position("ABCD"));
    EXPECT_DOUBLE_EQ(stop_price(sim, "ABCD"), row.broker_stop);
    EXPECT_DOUBLE_EQ(jv._position.get()["stop"].get<double>(), row.record_stop);
    EXPECT_EQ(count(jv, "DOUBT_LOCK_FILL_BAD"), row.broker_price < 2.0 ? 1 : 0);
    EXPECT_EQ(count(jv, "DOUBT_LOCK"), row.sold ? 1 : 0);
  }
  // No estimated P&L, or none in profit: silent.
  SimBroker sim{clock, "IBKR"};
  JorvaneManager jv(&sim, clock, seams());
  held(sim, jv, "ABCD", 100, 2.00, 0.10, 1.80);
  EXPECT_FALSE(jv._execute_doubt_partial("ABCD", 2.2, std::nullopt, "GRACE_HOLD"));
  EXPECT_FALSE(jv._execute_doubt_partial("ABCD", 2.2, 0.0, "GRACE_HOLD"));
  EXPECT_EQ(sim.position("ABCD"), 100);
}

}  // namespace
}  // namespace zetrona::engine::test

namespace zetrona::engine::test {
namespace {

TEST_F(SessionFixture, RankedListGoesToTheScorecardWinnerIncluded) {
  JorvaneManager jv(&ibkr, clock, quiet_seams());
  ASSERT_NE(jv._scorecard, nullptr);
  const Json ranked = Json::array(
      {Json{{"ticker", "ABCD"}, {"score", 4}, {"entry", 2.5}, {"stop", 2.3}, {"target", 2.9}, {"verdict_class", "trade"}},
       Json{{"ticker", "EFGH"}, {"score", 1}, {"verdict_class", "disqualified"}, {"verdict_sub", "float trop gros"}},
       Json{{"pair", "EURUSD"}, {"score", 3}}, Json{{"score", 2}}, Json("not a record")});
  EXPECT_EQ(jv._scorecard_record_ranked(ranked), 3);
  EXPECT_EQ(jv._scorecard->get("ABCD")["verdict"], selection::SCORED);
  EXPECT_EQ(jv._scorecard->get("EFGH")["verdict"], selection::NOTRADE);
  EXPECT_EQ(jv._scorecard->get("EURUSD")["source"], "jv_scan");
  EXPECT_EQ(jv._scorecard_record_ranked(Json::array()), 0);
}

}  // namespace
}  // namespace zetrona::engine::test
