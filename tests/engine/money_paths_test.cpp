// Money paths held through the path that relies on them. The entry's guards: a position record
// the engine still holds and a day whose loss is at the limit or cannot be read each keep every
// order at the broker. The monitor's: a short's partials book a short's gain and its legs are
// rebuilt as a short's; a take-profit refused after the broker withdrew the legs leaves the whole
// position under a stop; the open loss that reaches the day's limit closes the trade from the
// monitor's own poll; shares held beyond what the broker's stops cover get a stop of their own.
// A short the broker still holds after a restart is recovered and watched, and a forex short
// whose order answer was lost at the real adapter is adopted when the venue shows it held.
#include "engine/jorvane_book_invariant.hpp"
#include "engine/jorvane_trade_fixture.hpp"

#include "brokers/oanda/oanda_broker.hpp"
#include "core/journal.hpp"
#include "fakes/fake_oanda.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

namespace zetrona::engine::test {
namespace {

struct MoneyPathFixture : SessionFixture {
  MoneyPathFixture() {
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    clock.set(platform::eastern_to_wall(2026, 12, 21, 10, 0));
  }
  int orders_placed() {
    int n = 0;
    for (const auto& c : ibkr.calls()) n += c == "place_bracket_order";
    return n;
  }
  static void focus(JorvaneManager& jv) {
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    jv._candidate.set(Json{{"ticker", "ABCD"}, {"entry", 10}, {"stop", 9.5}, {"target", 11}, {"score", 5}});
  }
};

TEST_F(MoneyPathFixture, NoEntryLeavesWhileTheEngineHoldsAPositionRecordOrTheDayIsAtItsLimit) {
  struct Row {
    const char* name;
    std::function<void(MoneyPathFixture&, JorvaneManager&)> setup;
    const char* event;
  };
  const Row rows[] = {
      {"a close never confirmed",
       [](MoneyPathFixture&, JorvaneManager& jv) {
         jv._position.set(Json{{"ticker", "WXYZ"}, {"qty", 100}, {"entry", 5.0}, {"direction", "long"}});
       },
       "ENTER_ABORT"},
      {"realized loss at the limit",
       [](MoneyPathFixture&, JorvaneManager& jv) {
         jv._daily_loss_limit = -100.0;
         jv._limits.add_realized(-100.0);
       },
       "KILL_SWITCH"},
      {"day counters unreadable",
       [](MoneyPathFixture& f, JorvaneManager& jv) {
         std::filesystem::remove_all(f.dir / "config.json");
         std::filesystem::create_directory(f.dir / "config.json");  // every read fails
         ::testing::internal::CaptureStdout();
         jv._limits.restore_or_reset_daily_giveback();
         ::testing::internal::GetCapturedStdout();
       },
       "DAILY_LIMIT_REACHED"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    ibkr.set_price("ABCD", 10);
    ibkr.set_quote_steps("ABCD", {Json::object()});
    const int before = orders_placed();
    JorvaneManager jv(&ibkr, clock, quiet_seams());
    row.setup(*this, jv);
    focus(jv);
    const Json held = jv._position.get();
    ::testing::internal::CaptureStdout();
    Json r = jv._enter_trade();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(orders_placed(), before);
    EXPECT_EQ(count(jv, row.event), 1) << row.event;
    EXPECT_EQ(jv._position.get(), held);  // the record it held is left as it was
    std::filesystem::remove_all(dir / "config.json");
    jv._active = false;
  }
}

// ---------------------------------------------------------------------------------------------
// the monitor's money paths

using ::testing::HasSubstr;
using std::chrono::seconds;

// The real monitor on the test thread (its waits move the clock: the first poll 20 s after its
// start, then every 5 s), the real in-trade actions and close, a scripted tape and a bound on
// the turns so that a fault cannot keep it running.
struct MonitorMoneyPaths : TradeFixture {
  std::atomic<int> turns{0};
  int max_turns = 200;
  std::function<Json(JorvaneManager&)> tape = [](JorvaneManager&) { return Json{{"action", "HOLD"}}; };

  EngineSeams seams() {
    EngineSeams s = trade_seams();
    s.get_live_quote = [this](JorvaneManager& e, const std::string&) {
      if (++turns >= max_turns) e._active = false;
      return Json::object();
    };
    s.run_tape_confirm = [this](const Json&, EngineSeams::Broker, int, const std::string&, const std::string&,
                                const std::string&) { return tape(*jv); };
    return s;
  }
  // The price of `ticker` at these seconds after now.
  void path(const std::string& ticker, std::vector<std::pair<int, double>> points) {
    std::vector<SimBroker::PricePoint> p;
    const auto now = clock.now();
    for (auto [s, px] : points) p.push_back({now + seconds(s), px});
    ibkr.set_price_path(ticker, p);
  }
  // Shares of `ticker` under working sell stops, and at which price the last of them stands.
  std::pair<double, double> sell_stops_of(const std::string& ticker) {
    double q = 0, px = 0;
    for (const auto& o : ibkr.working_orders(ticker))
      if (o.kind == SimBroker::Kind::stop && !o.buy) {
        q += o.qty;
        px = o.price;
      }
    return {q, px};
  }
};

// Short 10,000 at 1.1000: half bought back at 1.0950 by the take-profit partial (the target) or
// by the doubt partial (a tape cut vetoed on a fresh entry), the rest by a tape exit at 1.0900.
// The partial books +25.00 less its commission, and the exit, sold in several legs, is rebuilt
// from the fills as a short's: the trade's figure is what the fills brought.
TEST_F(MonitorMoneyPaths, AShortsPartialBooksAShortsGainAndItsLegsAreRebuiltAsAShort) {
  struct Row {
    const char* name;
    double target;
    const char* partial_event;
  };
  const Row rows[] = {{"take-profit partial at the target", 1.0950, "TP1_PARTIAL"},
                      {"doubt partial on a vetoed cut", 1.0500, "DOUBT_LOCK"}};
  ibkr.set_commission_per_share(0.0001);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string sym = row.target == 1.0950 ? "SHTA" : "SHTB";
    auto& e = make(seams());
    open(sym, 10000, 1.1000, 1.1100, row.target, "short");
    const auto t0 = clock.now();
    // The take-profit row holds on the tape until the runner, then takes the profit; the doubt
    // row's tape wants out from its first reading (vetoed while the entry is fresh).
    const bool tp1_row = std::string(row.partial_event) == "TP1_PARTIAL";
    tape = [this, tp1_row, t0](JorvaneManager& j) {
      if (!tp1_row) return Json{{"action", "CUT"}, {"exit", true}, {"confidence", "HIGH"}};
      if (j.state() == JorvaneManager::S_RUNNER && clock.now() >= t0 + seconds(40))
        return Json{{"action", "TAKE_PROFIT"}, {"exit", true}, {"confidence", "HIGH"}};
      return Json{{"action", "HOLD"}};
    };
    path(sym, {{0, 1.1000}, {20, 1.0950}, {40, 1.0900}});
    e._monitor_loop();

    ASSERT_EQ(count(e, row.partial_event), 1) << ::testing::PrintToString(codes(e));
    EXPECT_THAT(detail(e, row.partial_event), HasSubstr("5000 shares @ $1.0950"));
    EXPECT_THAT(detail(e, row.partial_event), HasSubstr("PnL partiel $24.50 (net, comm $0.50)"));
    EXPECT_EQ(count(e, "RECON_PARTIAL_LEGS"), 1);
    EXPECT_THAT(detail(e, "RECON_REBUILT"), HasSubstr("5000 actions @ $1.0900 (entrée $1.1) = $48.50"));
    EXPECT_THAT(detail(e, "PNL_PARTIAL_MERGED"), HasSubstr("$24.50 rattaché(s) → P&L trade $73.00"));
    // What the fills brought: 11,000.00 sold, 5,475.00 and 5,450.00 bought back, 2.00 of commission.
    double cash = 0, commission = 0;
    for (const auto& f : ibkr.fills(sym)) {
      cash += f.buy ? -f.qty * f.price : f.qty * f.price;
      commission += f.commission;
    }
    EXPECT_NEAR(cash - commission, 73.0, 1e-6);
    EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
    const Json j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["direction"], "short");
    EXPECT_DOUBLE_EQ(j[0]["pnl"].get<double>(), 73.0) << j[0].dump();
    EXPECT_DOUBLE_EQ(realized(), 73.0);
    jv->join_threads();
    jv.reset();
    core::_save_journal_raw(Json::array());
    save_counters(0.0, 0);
    turns = 0;
  }
}

// The target is reached, the take-profit partial goes out, the broker withdraws the bracket's
// legs and then refuses the sale. From then on until the close, every share is under a stop
// again at the bracket's catastrophe net.
TEST_F(MonitorMoneyPaths, ATakeProfitRefusedAfterTheLegsWentLeavesTheWholePositionUnderTheNet) {
  // A broker that reads its own book at the moment a close reaches it.
  struct BookAtClose : SimBroker {
    using SimBroker::SimBroker;
    double held = -1, stopped = -1, stop_px = 0;
    Json close_position(const std::string& t, const std::string& d, bool em) override {
      if (held < 0) {
        held = position(t);
        stopped = 0;
        for (const auto& o : working_orders(t))
          if (o.kind == Kind::stop && !o.buy) {
            stopped += o.qty;
            stop_px = o.price;
          }
      }
      return SimBroker::close_position(t, d, em);
    }
  };
  BookAtClose broker(clock, "IBKR");
  jv = std::make_unique<JorvaneManager>(&broker, clock, seams());
  auto& e = *jv;
  broker.set_spread("ABCD", 0.0);
  broker.set_price("ABCD", 10.0);
  ASSERT_EQ(broker.place_bracket_order("ABCD", 100, 10.0, 9.2, 11.0)["ok"], true);
  ASSERT_EQ(broker.position("ABCD"), 100);
  e._position.set(Json{{"ticker", "ABCD"}, {"qty", 100}, {"entry_qty", 100}, {"direction", "long"}, {"entry", 10.0},
                       {"stop", 9.5}, {"order_stop", 9.2}, {"target", 10.5}, {"order_id", 1},
                       {"entry_time", clock.epoch()}});
  e._active = true;
  e._state = JorvaneManager::S_HOLD;
  const auto now = clock.now();
  broker.set_price_path("ABCD", {{now, 10.0}, {now + seconds(20), 10.5}});
  broker.reject_next_placement("Ordre refusé — marché fermé");  // the partial's sale
  e._monitor_loop();

  ASSERT_EQ(count(e, "TP1_SELL_FAIL"), 1) << ::testing::PrintToString(codes(e));
  EXPECT_DOUBLE_EQ(broker.held, 100);
  EXPECT_DOUBLE_EQ(broker.stopped, 100) << "shares under a stop when the close went out";
  EXPECT_DOUBLE_EQ(broker.stop_px, 9.2);
  EXPECT_EQ(journal()[0]["verdict_title"], "TARGET_HIT");
  EXPECT_DOUBLE_EQ(broker.position("ABCD"), 0);
  jv->join_threads();
  jv.reset();
}

// A long 100 at 10.00 falls to 9.40 on the first poll: 60 of open loss on a day that lost 50
// already reaches the day's limit of 100. The monitor's own poll stops the session, which closes
// the position (KILL_SWITCH) at once, long before the trade's stop.
TEST_F(MonitorMoneyPaths, AnOpenLossThatReachesTheDaysLimitClosesFromTheMonitorsPoll) {
  max_turns = 6;
  auto& e = make(seams());
  e._daily_loss_limit = -100.0;
  e._limits.add_realized(-50.0);  // an earlier trade of the day
  open("ABCD", 100, 10.0, 9.0, 12.0);
  e._position.update([](Json& p) { p["trade_counted"] = true; });
  path("ABCD", {{0, 10.0}, {20, 9.40}});
  e._monitor_loop();

  EXPECT_EQ(count(e, "KILL_SWITCH"), 1) << ::testing::PrintToString(codes(e));
  EXPECT_THAT(detail(e, "KILL_SWITCH"), HasSubstr("P&L jour $-110.00 <= $-100.00"));
  EXPECT_LT(turns.load(), max_turns) << "the monitor polled on";
  EXPECT_DOUBLE_EQ(ibkr.position("ABCD"), 0);
  EXPECT_TRUE(e._position.get().is_null());
  EXPECT_FALSE(e.active());
  EXPECT_EQ(e.state(), JorvaneManager::S_IDLE);
  const Json j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "KILL_SWITCH");
  EXPECT_DOUBLE_EQ(j[0]["pnl"].get<double>(), -61.0);  // 60 lost and 1.00 of commission
  EXPECT_DOUBLE_EQ(realized(), -111.0);
}

// The broker's stops cover 60 of the 100 shares held: the first poll puts the other 40 under a
// stop at the catastrophe net, once, and the book then stays covered without more stops.
TEST_F(MonitorMoneyPaths, SharesBeyondWhatTheBrokersStopsCoverGetAStopOfTheirOwn) {
  max_turns = 4;
  auto& e = make(seams());
  open("ABCD", 100, 10.0, 9.5, 12.0);
  e._position.update([](Json& p) { p["order_stop"] = 9.2; });
  ASSERT_EQ(ibkr.set_stop_order("ABCD", 60, 9.2)["ok"], true);
  path("ABCD", {{0, 10.0}, {20, 10.1}});
  e._monitor_loop();

  EXPECT_EQ(count(e, "BROKER_STOP_RESTORED"), 1) << ::testing::PrintToString(codes(e));
  EXPECT_THAT(detail(e, "BROKER_STOP_RESTORED"), HasSubstr("aucun stop broker actif sur 40.0 des 100.0 détenues"));
  EXPECT_DOUBLE_EQ(ibkr.position("ABCD"), 100);
  const auto [stopped, px] = sell_stops_of("ABCD");
  EXPECT_DOUBLE_EQ(stopped, 100);
  EXPECT_DOUBLE_EQ(px, 9.2);
  int stops = 0;
  for (const auto& c : ibkr.calls()) stops += c == "set_stop_order";
  EXPECT_EQ(stops, 2);  // the 60 of the test and the 40 of the monitor
}

// After a restart the engine still holds the record of a short that the broker holds (-100
// shares): the start recovers it and its monitor watches it as a short, closing it by buying
// back once the price stays above the short's stop for two polls.
TEST_F(MonitorMoneyPaths, AShortTheBrokerStillHoldsAfterARestartIsRecoveredAndWatched) {
  EngineSeams s = seams();
  s.position_monitor = [](JorvaneManager& j) { j._monitor_loop(); };
  auto& e = make(s);
  ibkr.set_spread("ABCD", 0.0);
  ibkr.set_price("ABCD", 10.0);
  ibkr.place_limit_order("ABCD", -100, 9.95);
  ASSERT_EQ(ibkr.position("ABCD"), -100);
  e._position.set(Json{{"ticker", "ABCD"}, {"qty", 100}, {"entry_qty", 100}, {"direction", "short"}, {"entry", 10.0},
                       {"stop", 10.5}, {"target", 9.0}, {"order_id", 3}, {"entry_time", clock.epoch()},
                       {"trade_counted", true}});
  path("ABCD", {{0, 10.0}, {22, 10.6}});
  const Json r = e.start("SEMI_AUTO");
  ASSERT_EQ(r["message"], "🔄 JORVANE reprend surveillance ABCD (recovery)") << r.dump();
  EXPECT_THAT(detail(e, "RECOVERY"), HasSubstr("(qty=-100)"));
  // The monitor's thread moves the clock; the bound in real time keeps a fault from hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!e._position.get().is_null() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(e._position.get().is_null()) << ::testing::PrintToString(codes(e));
  e.join_threads();

  EXPECT_EQ(count(e, "STOP_PENDING"), 1);
  EXPECT_EQ(count(e, "STOP_HIT"), 1);
  EXPECT_DOUBLE_EQ(ibkr.position("ABCD"), 0);
  const auto fills = ibkr.fills("ABCD");
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_TRUE(fills[1].buy);
  EXPECT_DOUBLE_EQ(fills[1].price, 10.6);
  const Json j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "STOP_HIT");
  EXPECT_EQ(j[0]["direction"], "short");
  EXPECT_DOUBLE_EQ(j[0]["pnl"].get<double>(), -61.0);  // (10.00 - 10.60) x 100 less 1.00 of commission
}

// The record of a position whose stop filled while no session watched it (the trader's stop could
// not reach the broker): the next start books it from the broker's fills as a trade the broker
// closed, one journal entry and one realized add, and the day's loss limit counts it: within the
// limit the session starts, at it the start is refused.
TEST_F(MonitorMoneyPaths, ARememberedPositionFoundFlatAtStartIsBookedFromItsFills) {
  struct Row {
    const char* name;
    double loss_limit;
    bool starts;
  };
  const std::vector<Row> rows = {{"within the day's limit", -1000, true}, {"the loss reaches the limit", -60, false}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string sym = "RM" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    save_counters(0.0, 1);  // the trade was counted when it opened
    auto& e = make(seams());
    open(sym, 100, 10.0, 9.5, 12.0);
    e._position.update([](Json& p) {
      p["trade_counted"] = true;
      p["pnl"] = -20.0;  // the last poll's figure, not what the fills say
    });
    e._active = false;
    e._state = JorvaneManager::S_IDLE;
    ASSERT_EQ(ibkr.set_stop_order(sym, 100, 9.3)["ok"], true);
    at_price(sym, 9.2, 30);  // through the stop, nobody watching
    ASSERT_DOUBLE_EQ(ibkr.position(sym), 0.0);

    const Json r = e.start("SEMI_AUTO", row.loss_limit);
    EXPECT_EQ(r["ok"], row.starts) << r.dump();
    EXPECT_TRUE(e._position.get().is_null());
    EXPECT_EQ(detail(e, "RECOVERY"), "Position " + sym + " déjà fermée côté broker — nettoyage");
    const Json j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["verdict_title"], "FILLED_BY_BROKER");
    EXPECT_FALSE(j[0]["unconfirmed_close"].get<bool>());
    // The stop sold at the 9.20 the price went to: (9.20 - 10.00) x 100 less 1.00 of commission.
    EXPECT_DOUBLE_EQ(j[0]["pnl"].get<double>(), -81.0);
    EXPECT_DOUBLE_EQ(realized(), -81.0);
    EXPECT_EQ(e._limits.counters().trades_today, 1);
    if (row.starts) {
      EXPECT_TRUE(e.active());
      EXPECT_EQ(e.state(), EngineState::scanning);
    } else {
      EXPECT_EQ(r["daily_limit_reached"], true);
      EXPECT_EQ(r["message"], "🛑 Limite de perte journalière atteinte ($-81.00 / $-60.00) — JORVANE ne démarre pas. "
                              "Reprise demain.");
      EXPECT_FALSE(e.active());
      EXPECT_EQ(e.state(), EngineState::idle);
    }
    expect_book_safe(ibkr, e, sym);
    e.stop();
    e.join_threads();
  }
}

// ---------------------------------------------------------------------------------------------
// a forex short at the real OANDA adapter

// Short 10,000 EUR/USD: the venue fills the order but its answer comes back as a gateway's
// time-out, and the adapter's own position read right after is refused too, so the order answers
// "not confirmed, timed out". The engine reads the position itself, finds -10,000 units held and
// adopts them as the trade; the monitor then watches them as a short (its stop mirrored) and
// buys them back at the stop. Nothing is withdrawn, nothing is sent twice.
using ForexMoneyPaths = SessionFixture;

TEST_F(ForexMoneyPaths, AForexShortWhoseOrderAnswerTimedOutButIsHeldIsAdoptedAndWatched) {
  using namespace std::chrono_literals;
  core::set_journal_clock(&clock);
  core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
  testing::FakeOanda fake;
  fake.set_price("EUR_USD", "1.09990", "1.10010");
  fake.set_candle_open("EUR_USD", "1.10000");
  brokers::OandaBroker::Options o;
  o.base_practice = o.base_live = fake.base_url();
  o.timeout = 5000ms;
  o.log = [](brokers::oanda::LogLevel, const std::string&) {};
  brokers::OandaBroker oanda(o);
  ASSERT_TRUE(oanda.connect(testing::FakeOanda::TOKEN, testing::FakeOanda::ACCOUNT).first);
  EngineSeams s = default_engine_seams(clock);
  s.position_monitor = [](JorvaneManager&) {};  // run below, on this thread
  s.monitor_watchdog = nullptr;
  s.shadow_entry_probe = nullptr;
  s.rescan_or_idle = [](JorvaneManager& j, const std::string&, const std::optional<std::string>&) {
    std::lock_guard g(j._lock);
    j._candidate.set(nullptr);
    j._state = JorvaneManager::S_IDLE;
    j._active = false;
  };
  JorvaneManager jv(&oanda, clock, s);
  jv._market_mode.set("forex");
  jv._active = true;
  jv._state = JorvaneManager::S_FOCUS;
  jv._candidate.set(Json{{"pair", "EURUSD"}, {"entry", 1.1000}, {"stop", 1.1050}, {"target", 1.0900},
                         {"direction", "short"}, {"units", 10000}, {"score", 5}});
  fake.garble_next("order", testing::Garbled::gateway_timeout);
  fake.fail_position_reads("EUR_USD", 503);

  ::testing::internal::CaptureStdout();
  const Json entered = jv._enter_trade();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(entered["ok"].get<bool>()) << entered.dump() << ::testing::PrintToString(codes(jv));
  EXPECT_EQ(count(jv, "ENTER_TIMEOUT"), 1);
  EXPECT_THAT(detail(jv, "ENTRY_ADOPTED"), HasSubstr("EURUSD — 10000 détenus malgré le timeout"));
  EXPECT_EQ(count(jv, "ENTRY_WITHDRAWN"), 0);
  EXPECT_EQ(fake.order_requests().size(), 1u);  // never sent again
  EXPECT_TRUE(fake.close_requests().empty());
  EXPECT_EQ(fake.position("EUR_USD").short_side.units, -10000);
  const Json p = jv._position.get();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["direction"], "short");
  EXPECT_EQ(p["qty"], 10000);
  EXPECT_EQ(jv.state(), JorvaneManager::S_HOLD);

  // The pair climbs to within 0.05 % under the short's stop and stays there: two polls close it.
  const double stop = p["stop"].get<double>();
  ASSERT_GT(stop, p["entry"].get<double>());
  const double near = platform::round_to(stop * 0.9995, 5);
  fake.set_price("EUR_USD", platform::format_fixed(near - 0.00005, 5), platform::format_fixed(near + 0.00005, 5));
  ::testing::internal::CaptureStdout();
  jv._monitor_loop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(jv, "STOP_PENDING"), 1) << ::testing::PrintToString(codes(jv));
  EXPECT_EQ(count(jv, "STOP_HIT"), 1);
  EXPECT_EQ(fake.position("EUR_USD").short_side.units, 0);
  ASSERT_EQ(fake.close_requests().size(), 1u);
  EXPECT_EQ(fake.close_requests()[0], Json::parse(R"({"shortUnits":"ALL"})"));
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "STOP_HIT");
  EXPECT_EQ(j[0]["direction"], "short");
  jv._active = false;
  jv._stop_monitor.set();
  jv.join_threads();
  core::set_journal_clock(nullptr);
}

}  // namespace
}  // namespace zetrona::engine::test
