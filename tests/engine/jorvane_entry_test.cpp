// The entry pipeline on the in-process broker: the refusals (each with the order count at the
// broker), the stops and the size, the faults of a timed-out order and of a stop during the
// entry, and two focus threads racing for one hand-off.
#include "engine/jorvane_session_fixture.hpp"

#include "core/journal.hpp"
#include "platform/numbers.hpp"

#include <thread>

namespace zetrona::engine::test {
namespace {

// Gives each test a 10,000 account risking 1 % a trade and a manager whose rescan is recorded
// instead of run. A plan of 10.00 with a stop at 9.50 is therefore worth 100 / 0.50 = 200 shares,
// the size most checks below start from.
struct EntryFixture : SessionFixture {
  // Written from inside the engine's callback, hence under mu. The cooldown is the last word of
  // the string, and is empty when the engine passes none.
  std::vector<std::string> rescans;  // "reason cooldown"

  EntryFixture() {
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
  }

  EngineSeams seams() {
    EngineSeams s = quiet_seams();
    s.rescan_or_idle = [this](JorvaneManager& jv, const std::string& why, const std::optional<std::string>& cd) {
      {
        // The inner scope releases mu before jv._lock is taken below, so the two locks are never
        // held together here and no lock order between them can arise.
        std::lock_guard g(mu);
        rescans.push_back(why + " " + cd.value_or(""));
      }
      std::lock_guard g(jv._lock);
      // The candidate is dropped and the state goes back to scanning, so a test that wants another
      // attempt on the same manager has to call focus() again.
      jv._candidate.set(nullptr);
      jv._state = JorvaneManager::S_SCANNING;
    };
    return s;
  }

  // Puts `jv` in focus on `cand` (an active session).
  static void focus(JorvaneManager& jv, Json cand) {
    // Sets the fields directly, skipping the scan and approval that would lead here. The previous
    // position, banner and quantity override are left untouched, which the tests on leftovers rely
    // on.
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    jv._candidate.set(std::move(cand));
  }
  static Json cand(const std::string& t, double entry, double stop, double target, int score = 5) {
    return Json{{"ticker", t}, {"entry", entry}, {"stop", stop}, {"target", target}, {"score", score}};
  }
  int orders_placed() {
    int n = 0;
    // Counts calls made, not orders accepted: a placement the broker refuses or times out still
    // adds one. It reads ibkr alone, so tests with a broker of their own count for themselves.
    for (const auto& c : ibkr.calls()) n += c == "place_bracket_order";
    return n;
  }
  // A book with this bid and ask on every read; orders fill at the ask.
  void book(const std::string& t, double bid, double ask) {
    ibkr.set_spread(t, 0);
    ibkr.set_price(t, ask);
    ibkr.set_quote_steps(t, {Json{{"bid", bid}, {"ask", ask}}});
  }
};

TEST_F(EntryFixture, RefusalsPlaceAtMostOneOrderWithTheirEventAndAnswer) {
  // One refusal and its expected trace. The setup may be null; when present it runs after the
  // shared resets, so it can override the clock, the profile or the book for its own row.
  struct Row {
    const char* name;
    std::function<void(EntryFixture&, JorvaneManager&)> setup;
    Json cand;
    const char* event;
    const char* message;  // start of the answer
    bool idle;            // the session ends (else back to the rescan rule)
  };
  // The "long target" and "fx short target" plans have both their stop and their target on the
  // wrong side, and the answer names the target: it is checked before the stop. The two
  // restriction rows show that "INVALID Permissions" marks the ticker as restricted, whatever its
  // case, while the bare word "restricted" is an ordinary failed entry.
  const std::vector<Row> rows = {
      {"bridge", [](EntryFixture& f, JorvaneManager&) { f.clock.set(platform::eastern_to_wall(2026, 12, 21, 9, 29)); },
       cand("ABCD", 10, 9.5, 11), "OPEN_BRIDGE", "Pont d'ouverture 09:28-09:32 — entrée refusée", false},
      {"long target", nullptr, cand("ABCD", 10, 10.5, 9), "BRACKET_INVALID",
       "Target $9.0 sous entry $10.0 — trade annulé", false},
      {"long stop", nullptr, cand("ABCD", 10, 10.5, 12), "BRACKET_INVALID",
       "Stop $10.5 au-dessus entry $10.0 — trade annulé", false},
      {"fx short target",
       [](EntryFixture&, JorvaneManager& jv) { jv._market_mode.set("forex"); },
       Json{{"pair", "EURUSD"}, {"entry", 1.1}, {"stop", 1.09}, {"target", 1.2}, {"direction", "short"}},
       "BRACKET_INVALID", "Target $1.2 au-dessus entry $1.1 (SHORT) — trade annulé", false},
      {"fx short stop",
       [](EntryFixture&, JorvaneManager& jv) { jv._market_mode.set("forex"); },
       Json{{"pair", "EURUSD"}, {"entry", 1.1}, {"stop", 1.09}, {"target", 1.0}, {"direction", "short"}},
       "BRACKET_INVALID", "Stop $1.09 sous entry $1.1 (SHORT) — trade annulé", false},
      {"stock short", nullptr,
       Json{{"ticker", "ABCD"}, {"entry", 10}, {"stop", 10.5}, {"target", 9}, {"direction", "short"}},
       "SHORT_REJECTED", "Short stock non supporte", false},
      {"score 0", nullptr, cand("ABCD", 10, 9.5, 11, 0), "QTY_ERROR", "⚠️ Qty non calculable", true},
      {"score 1", nullptr, cand("ABCD", 10, 9.5, 11, 1), "QTY_ERROR", "⚠️ Qty non calculable", true},
      {"commission",
       [](EntryFixture&, JorvaneManager& jv) {
         jv._bp.update([](BrainParams& p) { p.commission_filter_enabled = true; });
         // max_risk_usd bounds the value of the position: 150 / 1.50 = 100 shares, well under the
         // 646 that 97 % of the capital would buy. So small an order makes the round-trip
         // commission weigh 1.33 %.
         core::save_config({{"trader_profile_intraday", {{"capital", 1000}, {"risk", 100}, {"max_risk_usd", 150}}}});
       },
       cand("ABCD", 1.5, 1.4, 2), "COMMISSION_SKIP", "Trade skippe -- commission A/R 1.33% > 1.0%", false},
      {"spread", [](EntryFixture& f, JorvaneManager&) { f.book("ABCD", 9.7, 10.0); }, cand("ABCD", 10, 9.5, 11),
       "SPREAD_REJECT", "Spread 3.00% trop large — skip", false},
      {"book unstable",
       [](EntryFixture& f, JorvaneManager&) {
         // The ask jumps from 10.00 to 10.80 between two reads. A move of 0.60 is still accepted
         // in the order stop test below, so this row has to stay clearly larger than that one.
         f.ibkr.set_price("ABCD", 10);
         f.ibkr.set_quote_steps("ABCD", {Json{{"bid", 9.99}, {"ask", 10.0}}, Json{{"bid", 10.79}, {"ask", 10.8}}});
       },
       cand("ABCD", 10, 9.5, 11), "BOOK_UNSTABLE", "Carnet instable (flicker $0.8000) — trade annulé", false},
      {"invalid permissions",
       [](EntryFixture& f, JorvaneManager&) { f.ibkr.reject_next_placement("Order rejected: INVALID Permissions"); },
       cand("ABCD", 10, 9.5, 11), "RESTRICTED_ASSET", "Order rejected: INVALID Permissions", false},
      {"restricted alone",
       [](EntryFixture& f, JorvaneManager&) { f.ibkr.reject_next_placement("Security is restricted"); },
       cand("ABCD", 10, 9.5, 11), "ENTER_FAILED", "Security is restricted", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EntryFixture& f = *this;
    // Clock, config and broker outlive a row, so what the previous row changed is put back here.
    // Without it the 09:29 of the first row would refuse all the rows that follow.
    f.clock.set(platform::eastern_to_wall(2026, 12, 21, 10, 0));
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    rescans.clear();
    // The broker's call list keeps growing over the rows, so each row is judged on the difference
    // from this count.
    const int before = orders_placed();
    JorvaneManager jv(&ibkr, clock, seams());
    ibkr.set_price("ABCD", 10);
    // Replaces the book the spread or flicker row scripted, which would otherwise still be served
    // to the next row. It has to come before the row's setup, which may script its own.
    ibkr.set_quote_steps("ABCD", {Json::object()});
    if (row.setup) row.setup(f, jv);
    focus(jv, row.cand);
    Json r = jv._enter_trade();
    EXPECT_FALSE(r["ok"].get<bool>());
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test:
    // the answer may go on after the expected text.
    EXPECT_EQ(platform::str_or(r, "message", "").rfind(row.message, 0), 0u) << r.dump();
    EXPECT_EQ(count(jv, row.event), 1) << row.event;
    // Two rows get as far as the broker and are refused there, so they show one placement. The
    // others must stop before any order leaves.
    const bool broker_refused = std::string(row.name).find("restrict") != std::string::npos ||
                                std::string(row.name) == "invalid permissions";
    EXPECT_EQ(orders_placed() - before, broker_refused ? 1 : 0);
    EXPECT_TRUE(jv._position.get().is_null());
    if (row.idle) {
      EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
      EXPECT_FALSE(jv.active());
      // A size that cannot be computed ends the session, so no rescan may be asked for. The other
      // refusals keep the session going and ask for exactly one.
      EXPECT_TRUE(rescans.empty());
    } else {
      ASSERT_EQ(rescans.size(), 1u);
      // The reason may contain spaces, so the cooldown is cut at the last one. Forex candidates
      // carry a pair and no ticker, hence the EURUSD fallback.
      EXPECT_EQ(rescans[0].substr(rescans[0].rfind(' ') + 1), platform::str_or(row.cand, "ticker", "EURUSD"));
    }
    const bool restricted = std::string(row.name) == "invalid permissions";
    if (restricted) {
      EXPECT_EQ(jv._restricted_tickers().count("ABCD"), 1u);
    }
    // Checked on all rows, so a refusal of another kind that also marked the ticker as restricted
    // would fail here.
    EXPECT_EQ(count(jv, "RESTRICTED_ASSET"), restricted ? 1 : 0);
    jv._active = false;
    jv.join_threads();
  }
}

TEST_F(EntryFixture, NoBrokerEndsTheSessionAndTakenStateIsLeftAlone) {
  ibkr.set_connected(false);
  JorvaneManager jv(&ibkr, clock, seams());
  focus(jv, cand("ABCD", 10, 9.5, 11));
  Json r = jv._enter_trade();
  EXPECT_EQ(r["message"], "Broker non connecté");
  EXPECT_EQ(count(jv, "ENTER_ERROR"), 1);
  EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
  EXPECT_FALSE(jv.active());

  ibkr.set_connected(true);
  focus(jv, cand("ABCD", 10, 9.5, 11));
  // Stands for another thread already inside the entry. The refused call must leave ENTRY as it
  // is, because the state belongs to that other entry; resetting it would open the door to a
  // second order.
  jv._state = JorvaneManager::S_ENTRY;
  r = jv._enter_trade();
  EXPECT_EQ(r["message"], "Entree deja en cours ou position active");
  EXPECT_EQ(detail(jv, "ENTER_ABORT"), "Entree annulee -- etat=ENTRY position=non (anti double-entree)");
  EXPECT_EQ(jv.state(), JorvaneManager::S_ENTRY);
  EXPECT_EQ(orders_placed(), 0);
}

TEST_F(EntryFixture, AcceptedBracketCarriesTheCatastropheNetAndACompleteRecord) {
  book("ABCD", 9.99, 10.0);
  JorvaneManager jv(&ibkr, clock, seams());
  jv._record_price(10.0, 0);
  jv._strategy.set(std::string("PULLBACK"));
  Json c = cand("ABCD", 10, 9.5, 11);
  c["catalyst"] = "FDA";
  // A zero pmh means no value: the record below must hold null, not 0.
  c["pmh"] = 0;
  focus(jv, c);
  Json r = jv._enter_trade();
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["message"], "Position ABCD ouverte via IBKR");
  EXPECT_EQ(jv.state(), JorvaneManager::S_HOLD);
  EXPECT_EQ(orders_placed(), 1);
  // 10.00 with a risk stop at 9.50: the broker's stop goes 3 % of the entry lower.
  auto orders = ibkr.orders("ABCD");
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_DOUBLE_EQ(orders[1].price, 9.2);
  EXPECT_DOUBLE_EQ(orders[2].price, 11.0);
  EXPECT_EQ(orders[0].qty, 200);  // 1 % of 10,000 over 0.50 a share
  const Json p = jv._position.get();
  std::vector<std::string> keys;
  // The comparison is on the sequence, so the order of the keys counts as well as their names. A
  // field added to the position record, or moved within it, has to be changed in this list too.
  for (auto& [k, v] : p.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "ticker", "qty", "entry_qty", "direction", "entry", "signal_entry", "posted_limit", "stop", "risk_per_share",
      "order_stop", "target", "order_id", "entry_time", "pnl", "pnl_pct", "extended_hours", "broker", "tier",
      "score", "catalyst", "scan_source", "pmh", "bull_trap_risk", "open_strategy", "strategy", "entry_vwap",
      "setup_context"};
  EXPECT_EQ(keys, want);
  // Two stops live side by side: 9.50 is the one that defines the trade's risk, 9.20 the one
  // resting at the broker. Mixing them up would change the risk per share from 0.50 to 0.80.
  EXPECT_EQ(p["stop"], 9.5);
  EXPECT_EQ(p["order_stop"], 9.2);
  EXPECT_EQ(p["pmh"], nullptr);
  EXPECT_EQ(p["scan_source"], "jorvane");
  EXPECT_EQ(p["setup_context"], "pullback");
  EXPECT_EQ(p["strategy"], "PULLBACK");
  EXPECT_EQ(p["extended_hours"], false);
  jv._active = false;
  jv.join_threads();
  // Read after the join, when the monitor thread is certain to have run; before it, the count
  // could still be 0.
  EXPECT_EQ(monitor_calls.load(), 1);
}

TEST_F(EntryFixture, OrderStopWidensForFlickerAndLevelTwoButNeverPastTwiceTheRisk) {
  // Two successive asks make the flicker, and level_2 feeds _focus_hold_2, with 0 for none. The
  // expected value is the price of the stop leg at the broker, not the risk stop.
  struct Row {
    const char* name;
    double ask1, ask2, level_2;
    double order_stop;
  };
  // entry 10.00 / stop 9.50 on the plan: the realignment keeps the 5 % risk on the real ask.
  const std::vector<Row> rows = {
      {"no flicker", 10.0, 10.0, 0, 9.2},
      {"flicker 0.60", 10.0, 10.6, 0, 9.7},       // ask 10.60, stop 10.07, net 10.60 - 0.90
      {"level 2 under the floor", 10.0, 10.0, 8.0, 9.0},  // floor = entry - 2 x risk
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A broker per row, because each row ends with an open position that would otherwise carry
    // over to the next.
    SimBroker sim{clock, "IBKR"};
    sim.set_price("ABCD", row.ask2);
    sim.set_quote_steps("ABCD", {Json{{"bid", row.ask1 - 0.01}, {"ask", row.ask1}},
                                 Json{{"bid", row.ask2 - 0.01}, {"ask", row.ask2}}});
    JorvaneManager jv(&sim, clock, seams());
    jv._focus_hold_2 = row.level_2;
    focus(jv, cand("ABCD", 10, 9.5, 11));
    ASSERT_TRUE(jv._enter_trade()["ok"].get<bool>());
    auto orders = sim.orders("ABCD");
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_NEAR(orders[1].price, row.order_stop, 1e-9);
    const Json p = jv._position.get();
    // On the 10.60 ask the risk is 0.53, again 5 %. Had the stop stayed at the plan's 9.50, the
    // risk would have grown to 1.10 a share, over 10 %, on a size meant for 5 %.
    EXPECT_NEAR(p["risk_per_share"].get<double>() / p["entry"].get<double>(), 0.05, 1e-6);  // plan's risk kept
    jv._active = false;
    jv.join_threads();
  }
}

TEST_F(EntryFixture, ContextualStopsFollowTheLabel) {
  // One label with the levels around it, the event the engine must log and the risk stop it must
  // end with. A focus_low of 0 means that no bars are supplied.
  struct Row {
    const char* name;
    const char* label;
    double focus_low;
    int vwap_samples;  // samples recorded at 9.90 with volume (the VWAP sits there)
    const char* event;
    double stop;  // the risk stop before the realignment (the ask equals the plan entry)
  };
  // entry 10.00, stop_pct 5: profile stop 9.50, hard floor 9.25; tick 0.01 (spread 0.1 %).
  const std::vector<Row> rows = {
      {"momentum swing low", "MOMENTUM", 9.70, 0, "STOP_CONTEXTUEL", 9.69},
      {"pullback near vwap", "PULLBACK", 9.91, 3, "STOP_LEVEL_GUARD", 9.88},
      {"swing low too far", "PULLBACK", 9.00, 0, "STOP_FLOOR", 9.50},
      {"breakout", "BREAKOUT", 0, 0, "STOP_BREAKOUT", 9.99},  // round level 10.00 broken
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimBroker sim{clock, "IBKR"};
    sim.set_price("ABCD", 10.0);
    sim.set_quote_steps("ABCD", {Json{{"bid", 9.99}, {"ask", 10.0}}});
    JorvaneManager jv(&sim, clock, seams());
    jv._bp.update([](BrainParams& p) { p.contextual_stop = true; });
    jv._record_price(10.0, 0);  // a focus history (without one the entry starts afresh)
    // The 10.00 sample above carries no volume, so it has no weight in the average and the VWAP is
    // 9.90 exactly.
    for (int i = 0; i < row.vwap_samples; ++i) jv._record_price(9.90, 1000.0 * (i + 1));
    jv._strategy.set(std::string(row.label));
    if (row.focus_low > 0) {
      // The confirmed swing low from the 1-minute bars: a V around the low, then a forming bar.
      std::vector<brokers::BrokerBar> bars;
      // The low sits fourth, with three higher lows before it and three after it among the closed
      // bars. The eighth bar counts as still forming, so taking one away would leave the low with
      // less confirmation on its right.
      const double lows[] = {10.2, 10.1, 10.0, row.focus_low, 10.0, 10.1, 10.2, 10.3};
      for (double l : lows) {
        brokers::BrokerBar b;
        b.date = std::string("20261221 09:50:00");
        b.open = l + 0.05, b.high = l + 0.1, b.low = l, b.close = l + 0.05, b.volume = 1000;
        bars.push_back(b);
      }
      sim.set_bars("ABCD", "1 min", bars);
    }
    focus(jv, cand("ABCD", 10, 9.5, 11));
    ASSERT_TRUE(jv._enter_trade()["ok"].get<bool>());
    EXPECT_EQ(count(jv, row.event), 1) << platform::dump_compact(Json(codes(jv)));
    EXPECT_NEAR(jv._position.get()["stop"].get<double>(), row.stop, 1e-9);
    jv._active = false;
    jv.join_threads();
  }
}

TEST_F(EntryFixture, SizingTable) {
  // Each row calls _calc_qty directly, so neither the quote, the realignment nor the commission
  // filter has a say in the expected quantity.
  struct Row {
    const char* name;
    const char* broker;
    Json profile;
    Json cand;  // merged into {score 5}
    bool protection;
    double loss_limit;
    double entry, stop;
    double qty;
  };
  const Json base = {{"capital", 10000}, {"risk", 1}};
  // Works on a copy of base, so a row's extra keys do not leak into the rows after it.
  auto with = [&](Json extra) {
    Json p = base;
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  // The smallest bound wins, then fractions are cut. Risk: 10,000 x 1 % / 0.50 = 200. Position:
  // 500 / 10 = 50. Capital: 1,000 x 0.97 / 10 = 97. Scores of 3 and 4 scale the 200 by 0.6 and
  // 0.8, and 1 gives nothing. Protection halves the size, unless jv_min_size_pct holds it at 80 %.
  // Capital mode sets the risk percentage aside but still obeys the daily loss limit: 50 / 0.50 =
  // 100. Leverage of 500 is held at 125: 97 x 125 = 12,125.
  const std::vector<Row> rows = {
      {"risk bound", "IBKR", base, {}, false, -100, 10, 9.5, 200},
      {"score 3", "IBKR", base, {{"score", 3}}, false, -100, 10, 9.5, 120},
      {"score 4.9 cuts to 4", "IBKR", base, {{"score", 4.9}}, false, -100, 10, 9.5, 160},
      {"score 1", "IBKR", base, {{"score", 1}}, false, -100, 10, 9.5, 0},
      {"no score reads 5", "IBKR", base, {{"score", nullptr}}, false, -100, 10, 9.5, 200},
      {"risk reduction", "IBKR", base, {{"risk_reduction_pct", 50}}, false, -100, 10, 9.5, 100},
      {"protection", "IBKR", base, {}, true, -100, 10, 9.5, 100},
      {"protection with floor", "IBKR", with({{"jv_min_size_pct", 80}}), {}, true, -100, 10, 9.5, 160},
      {"position bound", "IBKR", with({{"max_risk_usd", 500}}), {}, false, -100, 10, 9.5, 50},
      {"capital mode, loss limit", "IBKR", with({{"jv_size_mode", "Capital"}}), {}, false, -50, 10, 9.5, 100},
      {"capital mode, no limit", "IBKR", with({{"jv_size_mode", "capital"}}), {}, false, 0, 10, 9.5, 970},
      {"0.97 capital cap", "IBKR", {{"capital", 1000}, {"risk", 50}}, {}, false, -100, 10, 9.99, 97},
      // The floor of one share never passes a cap: a share over a budget is no trade.
      {"a share over the risk budget", "IBKR", {{"capital", 100}, {"risk", 1}}, {}, false, -100, 10, 5, 0},
      {"a share over the capital", "IBKR", {{"capital", 1000}, {"risk", 1}}, {}, false, -100, 1500, 1450, 0},
      {"0.01 % risk on 100,000", "IBKR", {{"capital", 100000}, {"risk", 0.01}}, {}, false, -100, 20, 5, 0},
      {"capital mode, a share over a loss limit of 20", "IBKR", with({{"jv_size_mode", "capital"}}), {}, false, -20,
       100, 75, 0},
      {"override of 10 at 1,500 on 1,000", "IBKR", {{"capital", 1000}, {"risk", 1}}, {{"_qty_override", 10}}, false,
       -100, 1500, 1450, 0},
      {"risk reduction 0", "IBKR", base, {{"risk_reduction_pct", 0}}, false, -100, 10, 9.5, 0},
      {"no capital", "IBKR", {{"risk", 1}}, {}, false, -100, 10, 9.5, 0},
      {"override x reductions", "IBKR", base, {{"_qty_override", 300}}, true, -100, 10, 9.5, 150},
      {"override capped", "IBKR", base, {{"_qty_override", 5000}}, false, -100, 10, 9.5, 970},
      {"crypto 0.008", "Kraken", {{"capital", 1000}, {"risk", 0.8}}, {}, false, -100, 50000,
       49000, 0.008},
      {"leverage clamped to max", "Bitunix", {{"capital", 1000}, {"risk", 100}, {"jv_size_mode", "capital"}},
       {{"jv_leverage", 500}}, false, 0, 10, 9, 12125},
      {"negative leverage is 1", "Bitunix", {{"capital", 1000}, {"risk", 100}, {"jv_size_mode", "capital"}},
       {{"jv_leverage", -3}}, false, 0, 10, 9, 97},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The engine picks the profile by the attached broker, so the row's profile must be saved
    // under the matching key; under the other one it would not be the profile the size is computed
    // from.
    const char* key = std::string(row.broker) == "IBKR" ? "trader_profile_intraday" : "trader_profile_crypto";
    core::save_config({{key, row.profile}});
    SimBroker sim{clock, row.broker};
    JorvaneManager jv(&sim, clock, seams());
    jv._protection_mode = row.protection;
    // The limit is a negative amount of money; 0 switches the bound off, which is how the "no
    // limit" row reaches 970.
    jv._daily_loss_limit = row.loss_limit;
    Json c = {{"ticker", "ABCD"}, {"score", 5}};
    for (auto& [k, v] : row.cand.items()) {
      // A null in the row removes the key instead of storing a null, so "no score reads 5" tests a
      // candidate that really has no score.
      if (v.is_null()) c.erase(k);
      else c[k] = v;
    }
    jv._candidate.set(c);
    EXPECT_NEAR(jv._calc_qty(row.entry, row.stop), row.qty, 1e-9);
  }
}

TEST_F(EntryFixture, ProfileIsReadAfreshAndUnitsFollowTheBroker) {
  JorvaneManager jv(&ibkr, clock, seams());
  jv._candidate.set(cand("ABCD", 10, 9.5, 11));
  EXPECT_EQ(jv._calc_qty(10, 9.5), 200);
  // The same manager must answer 400 straight away: a profile cached at construction would still
  // give 200.
  core::save_config({{"trader_profile_intraday", {{"capital", 10000}, {"risk", 2}}}});
  EXPECT_EQ(jv._calc_qty(10, 9.5), 400);
  // The intraday profile is emptied explicitly so the general one is consulted: 5,000 x 1 % / 0.50
  // = 100.
  core::save_config({{"trader_profile_intraday", Json::object()}, {"trader_profile", {{"capital", 5000}, {"risk", 1}}}});
  EXPECT_EQ(jv._calc_qty(10, 9.5), 100);  // the general profile stands in for an empty one

  // Shares are cut to whole ones but never below one here. That minimum is why _calc_qty needs its
  // own check that one share fits the budgets.
  EXPECT_EQ(jv._qty_unit(0.3), 1);
  EXPECT_EQ(jv._qty_unit(7.9), 7);
  EXPECT_EQ(jv._calc_tranche_qty(2, 1), 1);
  EXPECT_EQ(jv._calc_tranche_qty(2, 3), 1);
  // Plain rounding goes to the nearest cent. The protective variant below goes down for a long and
  // up for a short, whatever the nearest cent is.
  EXPECT_EQ(jv._px_unit(1.236), 1.24);
  EXPECT_EQ(jv._px_unit_protective(1.236, "long"), 1.23);  // a long's break-even never above its entry
  EXPECT_EQ(jv._px_unit_protective(1.231, "short"), 1.24);
  // A price already on a cent must stay there. 1.24 has no exact binary form, so a bare floor of
  // the scaled value could lose a whole cent.
  EXPECT_EQ(jv._px_unit_protective(1.24, "long"), 1.24);
  SimBroker kraken{clock, "Kraken"};
  jv.set_broker(&kraken);
  // On a crypto broker quantities keep eight decimals and prices pass unrounded; a negative
  // quantity gives 0 and not a minimum of one.
  EXPECT_DOUBLE_EQ(jv._qty_unit(0.123456789), 0.12345679);
  EXPECT_EQ(jv._qty_unit(-1), 0.0);
  EXPECT_EQ(jv._px_unit(1.23456), 1.23456);
  // kraken is declared after jv and so destroyed before it; putting ibkr back keeps the manager
  // from ending with a pointer to a dead broker. The commission check below is also the one for
  // shares.
  jv.set_broker(&ibkr);

  jv._bp.update([](BrainParams& p) { p.commission_filter_enabled = true; });
  // 100 shares at 1.50 are worth 150, and 1.33 % of that is 2 dollars, above the 1 dollar that
  // 0.005 a share gives both ways: a minimum per order is at work. For 1,000 shares the cost is 10
  // on 1,500, or 0.67 %, and the size passes unchanged.
  auto [refused, why] = jv._apply_commission_filter(100, 1.5);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(why, "commission A/R 1.33% > 1.0% (entry $1.5000 trop bas pour 0.0050$/action) — skip");
  EXPECT_EQ(jv._apply_commission_filter(1000, 1.5).first, 1000);

  clock.set(platform::eastern_to_wall(2026, 12, 21, 9, 29));
  EXPECT_TRUE(jv._is_extended_hours());
  // The regular session includes 09:30 and excludes 16:00, so both limits are tested on the exact
  // minute.
  clock.set(platform::eastern_to_wall(2026, 12, 21, 9, 30));
  EXPECT_FALSE(jv._is_extended_hours());
  clock.set(platform::eastern_to_wall(2026, 12, 21, 16, 0));
  EXPECT_TRUE(jv._is_extended_hours());
}

TEST_F(EntryFixture, BrokerMinimumAbortsOrRaisesTheCryptoQuantity) {
  // The profile gives 10,000 x 0.1 % / 2,500 = 0.004, under either minimum. The bump is judged
  // against the capital and not the risk: 0.01 costs 500 and is accepted, though it risks 25
  // dollars instead of 10.
  struct Row {
    double ordermin;
    const char* event;
    const char* detail_start;
    double qty;  // of the order, 0 when none
  };
  const std::vector<Row> rows = {
      {0.5, "MIN_QTY_ABORT", "⛔ XBTUSD — minimum broker 0.50000000 = $25000.00, au-dessus du capital $10000.00", 0},
      {0.01, "MIN_QTY_BUMP", "⬆️ XBTUSD — qty 0.004 relevee au minimum broker 0.01000000 ($500.00, capital $10000.00)",
       0.01},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event);
    core::save_config({{"trader_profile_crypto", {{"capital", 10000}, {"risk", 0.1}}}});
    SimBroker kraken{clock, "Kraken"};
    brokers::PairSpec spec;
    spec.ordermin = row.ordermin;
    kraken.set_pair_spec("XBTUSD", spec);
    kraken.set_spread("XBTUSD", 0);
    kraken.set_price("XBTUSD", 50000);
    JorvaneManager jv(&kraken, clock, seams());
    focus(jv, cand("XBTUSD", 50000, 47500, 55000));
    Json r = jv._enter_trade();
    EXPECT_EQ(detail(jv, row.event).rfind(row.detail_start, 0), 0u) << detail(jv, row.event);
    // Counted here because orders_placed() looks at ibkr, and these orders go to kraken.
    int placed = 0;
    for (const auto& c : kraken.calls()) placed += c == "place_bracket_order";
    if (row.qty > 0) {
      EXPECT_TRUE(r["ok"].get<bool>());
      ASSERT_EQ(placed, 1);
      EXPECT_DOUBLE_EQ(kraken.orders("XBTUSD")[0].qty, row.qty);
    } else {
      EXPECT_EQ(r["message"], "XBTUSD intradable a $10000 de capital : minimum broker $25000.00");
      EXPECT_EQ(placed, 0);
    }
    jv._active = false;
    jv.join_threads();
  }
}

TEST_F(EntryFixture, TimedOutBracketIsAdoptedWhenFilledAndWithdrawnOtherwise) {
  {
    book("ABCD", 9.99, 10.0);
    // The broker executes the order but the caller is told of a time-out, so the engine has to
    // look at the broker to learn the truth. Placing again would double the position.
    ibkr.timeout_next_placement();
    JorvaneManager jv(&ibkr, clock, seams());
    focus(jv, cand("ABCD", 10, 9.5, 11));
    jv._enter_trade();
    EXPECT_EQ(jv.state(), JorvaneManager::S_HOLD);
    EXPECT_EQ(count(jv, "ENTRY_ADOPTED"), 1);
    EXPECT_EQ(jv._position.get()["qty"], 200);
    EXPECT_EQ(ibkr.position("ABCD"), 200);
    EXPECT_EQ(ibkr.working_orders("ABCD").size(), 2u);  // its stop and target legs
    EXPECT_EQ(orders_placed(), 1);
    jv._active = false;
    jv.join_threads();
  }
  {
    // The order reached the broker at a limit under the market: it works, nothing filled.
    ibkr.set_price("EFGH", 10.0);
    ibkr.set_quote_steps("EFGH", {Json{{"bid", 9.94}, {"ask", 9.95}}});
    ibkr.timeout_next_placement();
    JorvaneManager jv(&ibkr, clock, seams());
    focus(jv, cand("EFGH", 10, 9.5, 11));
    Json r = jv._enter_trade();
    EXPECT_TRUE(r["timeout"].get<bool>());
    EXPECT_TRUE(ibkr.working_orders("EFGH").empty());
    EXPECT_EQ(ibkr.position("EFGH"), 0);
    EXPECT_TRUE(jv._position.get().is_null());
    // The adopted entry of the first block asked for no rescan, so this one belongs to the
    // withdrawn order.
    ASSERT_EQ(rescans.size(), 1u);
    EXPECT_EQ(count(jv, "ENTRY_WITHDRAWN"), 1);
  }
}

// A timed-out order that filled only in part is never adopted at the part while its rest and its
// legs keep working: the symbol's orders are withdrawn (the part sold with them), and what the
// order bought is one trade booked from its fills. A withdrawal that fails leaves the shares to the
// trader under the banner, with no stop of the engine beside the bracket's legs.
TEST_F(EntryFixture, TimedOutOrderFilledInPartIsWithdrawnAndBookedFromItsFills) {
  struct Row {
    const char* name;
    int failed_closes;
  };
  // Two failed closes, not one, so that a single retry by the engine does not rescue the second
  // row.
  for (const Row row : {Row{"withdrawn", 0}, Row{"withdrawal fails", 2}}) {
    SCOPED_TRACE(row.name);
    // The journal is shared by the rows, so it is emptied to let each one count its own trades.
    // The separate ticker does the same for orders and positions at the broker.
    core::_save_journal_raw(Json::array());
    const std::string t = row.failed_closes ? "WXYZ" : "ABCD";
    book(t, 9.99, 10.0);
    // 50 of the 200 shares fill; the other 150 would keep working at the broker if nobody withdrew
    // them.
    ibkr.cap_next_limit_fill(t, 50);
    ibkr.timeout_next_placement();
    if (row.failed_closes) ibkr.fail_next_close(50.0, "Fermeture non confirmée", row.failed_closes);
    JorvaneManager jv(&ibkr, clock, seams());
    focus(jv, cand(t, 10, 9.5, 11));
    Json r = jv._enter_trade();
    EXPECT_TRUE(r["timeout"].get<bool>());
    EXPECT_EQ(count(jv, "ENTRY_ADOPTED"), 0);
    EXPECT_NE(jv.state(), JorvaneManager::S_HOLD);
    EXPECT_TRUE(jv._position.get().is_null());
    const Json journal = core::_load_journal_raw();
    if (!row.failed_closes) {
      EXPECT_EQ(count(jv, "ENTRY_PART_WITHDRAWN"), 1);
      ASSERT_EQ(journal.size(), 1u) << journal.dump();
      EXPECT_NE(journal[0].dump().find("ENTRY_TIMEOUT"), std::string::npos) << journal[0].dump();
      // The trade is booked for the 50 shares bought, not for the 200 asked.
      EXPECT_EQ(journal[0]["intended_qty"], 50);
      EXPECT_TRUE(ibkr.working_orders(t).empty());
      EXPECT_EQ(ibkr.position(t), 0);
      double cash = 0;
      // Sales add cash, purchases take it, and each fill pays its commission. With the position
      // back at zero this sum is the whole result; the tolerance leaves room for one cent of
      // rounding.
      for (const auto& f : ibkr.fills(t)) cash += (f.buy ? -1 : 1) * f.qty * f.price - f.commission;
      EXPECT_NEAR(journal[0]["pnl"].get<double>(), cash, 0.011);
      EXPECT_TRUE(jv._close_failed.get().is_null());
    } else {
      // Nothing is booked while the 50 shares are still held: the trade has no exit yet, and an
      // entry here would state a result that does not exist.
      EXPECT_TRUE(journal.empty()) << journal.dump();
      const Json banner = jv._close_failed.get();
      ASSERT_TRUE(banner.is_object());
      EXPECT_EQ(banner["ticker"], t);
      EXPECT_EQ(ibkr.position(t), 50);
      // A stop with parent_id 0 is attached to no bracket. One of those beside the bracket's own
      // legs could sell the same shares twice.
      for (const auto& o : ibkr.orders(t)) EXPECT_NE(o.kind == SimBroker::Kind::stop && o.parent_id == 0, true);
    }
    jv._active = false;
    jv.join_threads();
  }
}

// A placement whose answer is a time-out comes back only after the adapter's whole wait: the
// trade it adopts still reads its entry's execution when it is reconciled.
TEST_F(EntryFixture, AnEntryAdoptedAfterALateTimeOutKeepsItsFillInTheJournal) {
  // Lets the base class place and fill first, then moves the clock, so the execution is already 15
  // seconds old when the engine hears of the time-out. Advancing before the call would make the
  // fill look fresh and prove nothing.
  struct SlowPlacement : SimBroker {
    using SimBroker::SimBroker;
    platform::FakeClock* clk = nullptr;
    Json place_bracket_order(const std::string& t, double qty, double entry, double stop, double target) override {
      Json r = SimBroker::place_bracket_order(t, qty, entry, stop, target);
      clk->advance(std::chrono::seconds(15));  // the adapter waited its whole time-out
      return r;
    }
  };
  SlowPlacement broker{clock, "IBKR"};
  broker.clk = &clock;
  broker.set_tier("TIER_1");
  // The same script as book(), written out because that helper acts on ibkr and not on this
  // broker.
  broker.set_spread("ABCD", 0);
  broker.set_price("ABCD", 10.0);
  broker.set_quote_steps("ABCD", {Json{{"bid", 9.99}, {"ask", 10.0}}});
  broker.timeout_next_placement();
  JorvaneManager jv(&broker, clock, seams());
  focus(jv, cand("ABCD", 10, 9.5, 11));
  jv._enter_trade();
  ASSERT_EQ(count(jv, "ENTRY_ADOPTED"), 1);
  broker.set_price("ABCD", 10.5);
  // Close and finalize are called by hand, in the order the trade needs: the position must be flat
  // before its result is reconciled with the fills.
  const Json closed = jv._seams.close_position(jv, "ABCD", "TARGET_HIT", false, "long");
  ASSERT_TRUE(closed["flat"].get<bool>()) << closed.dump();
  jv._seams.finalize_trade(jv, 0.0, "TARGET_HIT", true, nullptr);
  const Json journal = core::_load_journal_raw();
  ASSERT_EQ(journal.size(), 1u);
  // 10.0 is the entry execution as the broker recorded it. A search for fills that began when the
  // time-out came back would start after it and miss it.
  EXPECT_EQ(journal[0]["fill_entry"], 10.0) << journal[0].dump();
  EXPECT_EQ(journal[0]["fill_status"], "FILLED");
  EXPECT_EQ(count(jv, "PNL_RECONCILED"), 1);
  jv._active = false;
  jv.join_threads();
}

TEST_F(EntryFixture, StopDuringTheEntryLeavesNothingOpen) {
  book("ABCD", 9.99, 10.0);
  EngineSeams s = seams();
  // The lambda captures this pointer by reference because the seams are needed before the manager
  // exists. It must be set before the entry runs, or the probe would go through a null pointer.
  JorvaneManager* jvp = nullptr;
  s.shadow_entry_probe = [&jvp](JorvaneManager&, const std::string&, double, double, double) { jvp->stop(); };
  JorvaneManager jv(&ibkr, clock, s);
  jvp = &jv;
  focus(jv, cand("ABCD", 10, 9.5, 11));
  Json r = jv._enter_trade();
  EXPECT_FALSE(r["ok"].get<bool>());
  // The order did go out, so refusing the entry is not enough: its shares have to be sold and its
  // legs cancelled, and the monitor must never start on it.
  EXPECT_EQ(orders_placed(), 1);
  EXPECT_EQ(ibkr.position("ABCD"), 0);
  EXPECT_TRUE(ibkr.working_orders("ABCD").empty());
  EXPECT_TRUE(jv._position.get().is_null());
  EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
  EXPECT_EQ(monitor_calls.load(), 0);
  // closes is filled from the engine's callback, hence the lock; monitor_calls is read through
  // load() and needs none.
  std::lock_guard g(mu);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], "ABCD KILL_SWITCH emergency long");
}

TEST_F(EntryFixture, AnUnconfirmedCloseHoldsEveryEntryUntilItsTickerReadsFlat) {
  book("ABCD", 9.99, 10.0);
  ibkr.set_spread("OLD", 0);
  ibkr.set_price("OLD", 5.0);
  ibkr.place_bracket_order("OLD", 100, 5.0, 4.5, 7.0);  // the shares the failed close left
  // Taken after OLD was placed, so the setup's own order does not hide one from the engine.
  const int before = orders_placed();
  JorvaneManager jv(&ibkr, clock, seams());
  // The block is on the whole account, not on the ticker: a banner for OLD must stop an entry on
  // ABCD as well.
  jv._close_failed.set(Json{{"ticker", "OLD"}, {"reason", "STOP"}, {"remaining", 100}, {"ts", 0}});
  focus(jv, cand("ABCD", 10, 9.5, 11));
  Json r = jv._enter_trade();
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(orders_placed(), before);
  EXPECT_EQ(count(jv, "CLOSE_FAILED_BLOCK"), 1);
  EXPECT_TRUE(jv._position.get().is_null());
  // Flat at the broker: the banner goes and the next entry is placed.
  ibkr.close_position("OLD");
  ASSERT_EQ(ibkr.position("OLD"), 0);
  focus(jv, cand("ABCD", 10, 9.5, 11));
  EXPECT_TRUE(jv._enter_trade()["ok"].get<bool>());
  EXPECT_TRUE(jv._close_failed.get().is_null());
  EXPECT_EQ(count(jv, "CLOSE_FAILED_RESOLVED"), 1);
}

TEST_F(EntryFixture, TraderQuantityServesOneEntryOnly) {
  book("ABCD", 9.99, 10.0);
  JorvaneManager jv(&ibkr, clock, seams());
  Json typed = cand("ABCD", 10, 9.5, 11);
  typed["_qty_override"] = 50;  // typed by the trader at the approval
  focus(jv, typed);
  ASSERT_TRUE(jv._enter_trade()["ok"].get<bool>());
  EXPECT_EQ(ibkr.orders("ABCD")[0].qty, 50);
  // Used up by the entry. If the 50 stayed in the manager, the candidate set below would be sized
  // at 50 instead of 200, although it has no override of its own.
  EXPECT_EQ(jv._qty_override.load(), 0);
  jv._candidate.set(cand("ABCD", 10, 9.5, 11));
  EXPECT_EQ(jv._calc_qty(10, 9.5), 200);  // the next candidate is sized from the profile
  jv._active = false;
  jv.join_threads();
}

// A quantity approved for one candidate whose focus ends without an entry (each way a focus
// ends) never sizes the next one; a quantity that is no number of shares is refused.
TEST_F(EntryFixture, ApprovedQuantityGoesWithItsCandidate) {
  // Each function ends the focus without an entry. They take different paths through the manager,
  // and each must clear both the candidate and the quantity kept beside it.
  const std::vector<std::pair<const char*, std::function<void(JorvaneManager&)>>> ends = {
      {"time-out (rescan rule)",
       [](JorvaneManager& e) {
         e._bp.update([](BrainParams& p) { p.loop_enabled = false; });
         e._rescan_or_idle(std::nullopt);
       }},
      {"dump abort", [](JorvaneManager& e) { e._abort_to_idle(); }},
      {"stop", [](JorvaneManager& e) { e.stop(); }},
  };
  int n = 0;
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    // New names for each round (APA and NXA, then APB and NXB), because the entry on the second
    // one leaves a position open at the shared broker.
    const std::string first = "AP" + std::string(1, static_cast<char>('A' + n)), next = "NX" + std::string(1, static_cast<char>('A' + n));
    ++n;
    book(next, 9.99, 10.0);
    JorvaneManager jv(&ibkr, clock, seams());
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    Json c = cand(first, 10, 9.5, 11);
    // Stamped with the fake clock's present time, so the approval is given on a quote with no age.
    c["quote_ts"] = clock.epoch();
    jv._candidate.set(c);
    jv._pending_approval = true;
    ASSERT_TRUE(jv.approve_trade(std::nullopt, std::nullopt, std::nullopt, 500.0)["ok"].get<bool>());
    EXPECT_EQ(jv.candidate()["_qty_override"], 500);
    end(jv);
    // Checked apart from the candidate: the quantity is held in two places, and clearing the
    // candidate alone would leave this one for the next entry.
    EXPECT_EQ(jv._qty_override.load(), 0);
    EXPECT_TRUE(jv.candidate().is_null());
    focus(jv, cand(next, 10, 9.5, 11));
    ASSERT_TRUE(jv._enter_trade()["ok"].get<bool>());
    EXPECT_EQ(ibkr.orders(next)[0].qty, 200);  // 1 % of 10,000 over 0.50, the profile's size
    jv._active = false;
    jv._stop_monitor.set();
    jv.join_threads();
  }
  JorvaneManager jv(&ibkr, clock, seams());
  // A very large finite value, an infinity and a NaN. Converting any of them to an integer type is
  // undefined in C++, so the refusal has to come before a conversion.
  for (double bad : {1e30, std::numeric_limits<double>::infinity(), std::nan("")}) {
    jv._state = JorvaneManager::S_FOCUS;
    jv._candidate.set(cand("ABCD", 10, 9.5, 11));
    jv._pending_approval = true;
    const Json r = jv.approve_trade(std::nullopt, std::nullopt, std::nullopt, bad);
    EXPECT_FALSE(r["ok"].get<bool>()) << bad;
    // A refused quantity does not use up the approval: the trader can answer again for the same
    // candidate.
    EXPECT_TRUE(jv._pending_approval.load());
    // A number that is no number is refused by name before the bound is even read.
    const std::string refused = jv.jv_trade_ticker("ABCD", 0, 0, 0, bad)["message"];
    // 1e30 is finite and gets the message about the range; infinity and NaN get the one that
    // quotes the value, of which the start alone is compared.
    if (std::isfinite(bad))
      EXPECT_EQ(refused, "Quantité invalide — nombre d'actions entre 1 et 10000000");
    else
      EXPECT_EQ(refused.rfind("❌ Trade direct refusé — quantité invalide : « ", 0), 0u) << refused;
  }
}

TEST_F(EntryFixture, TwoFocusThreadsAtTheHandOffPlaceOneOrderConcurrency) {
  // Several rounds because the interleaving changes from one to the next. Each has its own broker
  // and manager, so a position left by one round cannot be what refuses the order in another.
  for (int round = 0; round < 5; ++round) {
    SimBroker sim{clock, "IBKR"};
    sim.set_price("ABCD", 10.0);
    sim.set_quote_steps("ABCD", {Json{{"bid", 9.99}, {"ask", 10.0}}});
    JorvaneManager jv(&sim, clock, seams());
    focus(jv, cand("ABCD", 10, 9.5, 11));
    // Each thread writes its own answer, and both are read after the joins, so the test adds no
    // data race to the one it is looking for.
    Json a, b;
    std::thread t1([&] { a = jv._enter_trade(); });
    std::thread t2([&] { b = jv._enter_trade(); });
    t1.join();
    t2.join();
    int placed = 0;
    for (const auto& c : sim.calls()) placed += c == "place_bracket_order";
    EXPECT_EQ(placed, 1);
    // Exactly one of the two may succeed. Equal answers would mean either two positions or a
    // hand-off lost by both threads.
    EXPECT_NE(a["ok"].get<bool>(), b["ok"].get<bool>());
    // The losing thread must not put the state back to scanning or idle over the winner's open
    // position.
    EXPECT_EQ(jv.state(), JorvaneManager::S_HOLD);
    jv._active = false;
    jv.join_threads();
  }
}

}  // namespace
}  // namespace zetrona::engine::test
