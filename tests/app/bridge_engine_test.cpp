// The engine's controls through the bridge, on a test engine and four in-process brokers: the
// start's checks and broker choice (an active engine untouched), the forced ticker, the approval
// and direct-trade overrides, the status callback, the injection's auto-start, the kill-zone clock,
// the pre-market status and the sample pushes.
#include "bridge_fixture.hpp"

#include "core/journal.hpp"
#include "engine/jorvane_book_invariant.hpp"
#include "platform/paths.hpp"

#include <thread>

namespace zetrona::app::test {
namespace {

using EngineBridge = BridgeFixture;

TEST_F(EngineBridge, StartRefusalsLeaveTheEngineAsItWas) {
  struct Case {
    std::string name;
    std::function<void(EngineBridge&)> setup;
    Json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"clé de 9 caractères", [](EngineBridge&) { core::save_config({{"anthropic_api_key", " 123456789 "}}); },
       Json::array({"SEMI_AUTO", "-100", "", "intraday"}), START_NO_KEY},
      {"risque 0",
       [](EngineBridge&) { core::save_config({{"trader_profile_intraday", Json{{"capital", 5000}, {"risk", 0}}}}); },
       Json::array({"SEMI_AUTO", "-100", "", "intraday"}), START_NO_PROFILE},
      {"crypto sans broker", [](EngineBridge&) {}, Json::array({"SEMI_AUTO", "-100", "", "crypto"}), START_NO_CRYPTO},
      {"perte abc", [](EngineBridge&) {}, Json::array({"SEMI_AUTO", "abc", "", "intraday"}),
       "❌ Perte max du jour invalide : « abc » n'est pas un nombre"},
      {"IBKR déconnecté", [](EngineBridge& f) { f.ibkr.set_connected(false); },
       Json::array({"SEMI_AUTO", "-100", "", "intraday"}), START_NO_IBKR},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ready_to_start();
    core::save_config({{"trader_profile_crypto", Json{{"capital", 100}, {"risk", 1}}}});
    ibkr.set_connected(true);
    jv._market_mode.set("intraday");
    k.setup(*this);
    const int sets = count(jv, "BROKER_SET");
    Json r = call_async("jorvane_start", k.args, "_onJvStartResult");
    EXPECT_EQ(r, (Json{{"ok", false}, {"message", k.message}}));
    EXPECT_FALSE(jv.active());
    EXPECT_EQ(jv.broker(), &ibkr);
    EXPECT_EQ(jv._market_mode.get(), "intraday");
    EXPECT_EQ(count(jv, "BROKER_SET"), sets);
  }
}

TEST_F(EngineBridge, StartPicksTheBrokerByMarketAndNeverTouchesAnActiveEngine) {
  ready_to_start("trader_profile");  // only the fallback profile: its values are used
  oanda.set_connected(true);
  Json r = call_async("jorvane_start", Json::array({"SEMI_AUTO", "-150", "  abc ", "forex"}), "_onJvStartResult");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(jv.broker(), &ibkr);  // IBKR before OANDA
  EXPECT_EQ(jv._market_mode.get(), "forex");
  EXPECT_EQ(jv.brain_params().forced_ticker, "ABC");  // kept through the start's rebuild
  EXPECT_DOUBLE_EQ(jv._daily_loss_limit.load(), -150.0);

  // A second start while it runs: refused before the broker or the market moves.
  kraken.set_connected(true);
  core::save_config({{"trader_profile_crypto", Json{{"capital", 100}, {"risk", 1}}}});
  r = call_async("jorvane_start", Json::array({"SEMI_AUTO", "-100", "", "crypto"}), "_onJvStartResult");
  EXPECT_EQ(r, (Json{{"ok", false}, {"message", START_ACTIVE}}));
  EXPECT_EQ(jv.broker(), &ibkr);
  EXPECT_EQ(jv._market_mode.get(), "forex");
  EXPECT_EQ(call_async("jorvane_stop", Json::array(), "_onJvStopResult")["ok"], true);

  // Crypto with both: Kraken first.
  bitunix.set_connected(true);
  r = call_async("jorvane_start", Json::array({"SEMI_AUTO", "-100", "", "crypto", "true"}), "_onJvStartResult");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(jv.broker(), &kraken);
  EXPECT_TRUE(jv._loop_mode.load());
}

TEST_F(EngineBridge, ApprovalOverridesAllOrNone) {
  struct Case {
    Json args;
    double entry, stop;
    long long qty;
  };
  const std::vector<Case> cases = {
      {Json::array({"2.05", "1.9", "0", "300"}), 2.05, 1.9, 300},
      {Json::array({"abc", "1.9", "2.6", "300"}), 2.0, 1.8, 0},  // one unreadable: nothing counts
      {Json::array({"0", "-1", "0", "2.7"}), 2.0, 1.8, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    jv._active = true;
    jv._state = engine::JorvaneManager::S_FOCUS;
    jv._candidate.set(Json{{"ticker", "ABCD"}, {"entry", 2.0}, {"stop", 1.8}, {"target", 2.4}, {"quote_ts", clock.epoch()}});
    jv._pending_approval = true;
    jv._qty_override = 0;
    Json r = call_async("jorvane_approve", k.args, "_onJvApproveResult");
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_DOUBLE_EQ(jv.candidate()["entry"].get<double>(), k.entry);
    EXPECT_DOUBLE_EQ(jv.candidate()["stop"].get<double>(), k.stop);
    EXPECT_EQ(jv._qty_override.load(), k.qty);
    jv.join_threads();
  }
}

TEST_F(EngineBridge, DirectTradeQuantityAndUnreadableValues) {
  ready_to_start();
  ibkr.set_price("ABCD", 3.0);
  Json r = call("jv_trade_ticker", Json::array({"abcd", "0", "2.5", "0", "2.7", "0"}));
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(jv._qty_override.load(), 2);
  EXPECT_DOUBLE_EQ(r["candidate"]["stop"].get<double>(), 2.5);
  jv.stop();
  jv.join_threads();
  r = call("jv_trade_ticker", Json::array({"ABCD", "x"}));
  EXPECT_EQ(r, (Json{{"ok", false},
                     {"message", "❌ Trade direct refusé — prix d'entrée illisible : « x » n'est pas un nombre."}}));
}

// The trader's bad numbers, through the bridge and the engine on the in-process broker: each is
// refused with the French text naming its field, the engine stays idle, no focus starts and the
// broker receives no order. The stored profile stays as it was sent.
TEST_F(EngineBridge, BadTraderNumbersAreRefusedBeforeAnySessionOrOrder) {
  const std::string fix = " — un nombre positif est requis. Corrige le profil puis relance.";
  const std::string capital = "❌ Capital du profil trader invalide : « ";
  const std::string risk = "❌ Risque par trade (%) du profil trader invalide : « ";
  const std::string above = " » — au-dessus de 100 % du capital. Corrige le profil puis relance.";
  auto trade = [](const std::string& field, const std::string& v) {
    return "❌ Trade direct refusé — " + field + " invalide : « " + v + " » — un nombre positif est requis (0 = aucun).";
  };
  struct Case {
    std::string name;
    Json profile;        // the intraday profile saved before the call
    std::string method;  // "start" (bridge), "engine" (the engine's own start) or "trade"
    Json args;
    std::string message;
  };
  const Json good = {{"capital", 5000}, {"risk", 1}};
  const Json start = Json::array({"SEMI_AUTO", "-100", "", "intraday"});
  const std::vector<Case> cases = {
      {"capital négatif", {{"capital", -5000}, {"risk", 1}}, "start", start, capital + "-5000 »" + fix},
      {"capital en texte", {{"capital", "cinq mille"}, {"risk", 1}}, "start", start, capital + "cinq mille »" + fix},
      {"capital infini", {{"capital", "inf"}, {"risk", 1}}, "start", start, capital + "inf »" + fix},
      {"risque négatif", {{"capital", 5000}, {"risk", -1}}, "start", start, risk + "-1 »" + fix},
      {"risque 500 %", {{"capital", 5000}, {"risk", 500}}, "start", start, risk + "500" + above},
      {"moteur : capital négatif", {{"capital", -5000}, {"risk", 1}}, "engine", Json(), capital + "-5000 »" + fix},
      {"moteur : risque 500 %", {{"capital", 5000}, {"risk", "500"}}, "engine", Json(), risk + "500" + above},
      {"trade : entrée négative", good, "trade", Json::array({"ABCD", "-3", "0", "0", "0", "100"}), trade("prix d'entrée", "-3.0")},
      {"trade : stop négatif", good, "trade", Json::array({"ABCD", "0", "-2.5", "0", "0", "100"}), trade("stop", "-2.5")},
      {"trade : objectif négatif", good, "trade", Json::array({"ABCD", "0", "0", "-4", "0", "100"}), trade("objectif", "-4.0")},
      {"trade : quantité négative", good, "trade", Json::array({"ABCD", "0", "0", "0", "-100", "100"}), trade("quantité", "-100.0")},
      {"trade : scaling négatif", good, "trade", Json::array({"ABCD", "0", "0", "0", "100", "-50"}), trade("scaling (%)", "-50.0")},
      {"trade : risque 500 %", {{"capital", 5000}, {"risk", 500}}, "trade", Json::array({"ABCD"}), risk + "500" + above},
  };
  ibkr.set_price("ABCD", 3.0);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ready_to_start();
    core::save_config({{"trader_profile_intraday", k.profile}});
    Json r = k.method == "start"    ? call_async("jorvane_start", k.args, "_onJvStartResult")
             : k.method == "engine" ? jv.start("AUTO")
                                    : call("jv_trade_ticker", k.args);
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["message"], k.message);
    EXPECT_FALSE(jv.active());
    EXPECT_EQ(jv.state(), engine::JorvaneManager::S_IDLE);
    EXPECT_TRUE(jv.candidate().is_null());
    EXPECT_EQ(count(jv, "START") + count(jv, "ZETRONA_AI_TRADE"), 0);
    EXPECT_EQ(core::load_config()["trader_profile_intraday"], k.profile);  // as sent
  }
  jv.join_threads();
  EXPECT_EQ(focus_calls.load(), 0);
  for (const auto& c : ibkr.calls()) EXPECT_EQ(c.find("place"), std::string::npos) << c;

  // A positive loss limit is a loss: the start goes on and says how it read it.
  ready_to_start();
  Json r = call_async("jorvane_start", Json::array({"SEMI_AUTO", "500", "", "intraday"}), "_onJvStartResult");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_DOUBLE_EQ(jv._daily_loss_limit.load(), -500.0);
  EXPECT_NE(r["message"].get<std::string>().find("\nℹ️ Perte max du jour saisie $500.00 : lue comme une perte, limite $-500.00."),
            std::string::npos)
      << r;
}

TEST_F(EngineBridge, StatusGoesToOneOfItsTwoCallbacks) {
  // A page-given name never reaches a script: anything but the second name is the first.
  for (std::string name : {"_onJvStatusResult", "alert(1)//", "_onJvL2StatusResult"}) {
    window->clear();
    api.call("jorvane_status", Json::array({name, "crypto"}));
    workers.wait_idle();
    auto scripts = window->taken();
    ASSERT_EQ(scripts.size(), 1u);
    const std::string expect = name == "_onJvL2StatusResult" ? "window._onJvL2StatusResult(`" : "window._onJvStatusResult(`";
    EXPECT_EQ(scripts[0].rfind(expect, 0), 0u) << scripts[0];
  }
  EXPECT_EQ(jv._market_mode.get(), "crypto");  // an idle engine takes the market
  jv._active = true;
  call_async("jorvane_status", Json::array({"_onJvStatusResult", "forex"}), "_onJvStatusResult");
  EXPECT_EQ(jv._market_mode.get(), "crypto");  // a running one keeps it
  jv._active = false;
}

TEST_F(EngineBridge, InjectionChecksAndStartsBeforeInjecting) {
  const std::string cand = R"({"ticker": "ABCD", "entry": 2.0, "stop": 1.8, "target": 2.4, "score": 7})";
  EXPECT_EQ(call_async("jorvane_inject_candidate", Json::array({"{x", "intraday"}), "_onJvInjectResult")["message"]
                .get<std::string>()
                .rfind("JSON invalide : ", 0),
            0u);
  // No key and profile: the auto-start is refused with its reason, nothing starts.
  EXPECT_EQ(call_async("jorvane_inject_candidate", Json::array({cand, "intraday"}), "_onJvInjectResult"),
            (Json{{"ok", false}, {"message", START_NO_KEY}}));
  ready_to_start("trader_profile_crypto");
  EXPECT_EQ(call_async("jorvane_inject_candidate", Json::array({cand, "crypto"}), "_onJvInjectResult"),
            (Json{{"ok", false}, {"message", "Broker crypto non connecté"}}));
  EXPECT_FALSE(jv.active());
  ready_to_start();
  Json r = call_async("jorvane_inject_candidate", Json::array({cand, "intraday"}), "_onJvInjectResult");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_TRUE(jv.active());
  EXPECT_EQ(jv.candidate()["ticker"], "ABCD");
}

TEST_F(EngineBridge, KillZoneClockAndForexScanSkipsCoolingPairs) {
  struct Case {
    platform::WallTime at;
    bool active;
    Json zone, next;
    bool closed;
    std::string time;
  };
  const std::vector<Case> cases = {
      {platform::utc_to_wall(2026, 12, 26, 8, 0), true, "London", nullptr, true, "08:00 UTC"},  // a Saturday
      {platform::utc_to_wall(2026, 12, 22, 11, 30), false, nullptr, "New York 13:00 UTC", false, "11:30 UTC"},
  };
  for (const auto& k : cases) {
    clock.set(k.at);
    Json s = call_async("get_forex_kill_zone_status", Json::array(), "_onForexKillZoneResult");
    EXPECT_EQ(s, (Json{{"active", k.active}, {"kill_zone_name", k.zone}, {"time_utc", k.time},
                       {"next_kill_zone", k.next}, {"market_closed", k.closed}}));
  }
  std::map<std::string, double> seen;
  jv.seams().run_jorvane_scan_forex = [&](const std::string&, engine::EngineSeams::Broker, const std::map<std::string, double>& r) {
    seen = r;
    return std::string(R"({"status":"no_candidate"})");
  };
  const double now = clock.epoch();
  jv._rejected_today.set({{"EURUSD", now + 600}, {"GBPUSD", now - 1}});
  jv._market_mode.set("forex");
  EXPECT_EQ(call_async("jorvane_scan", Json::array(), "_onJorvaneForexScanResult")["status"], "no_candidate");
  EXPECT_EQ(seen, (std::map<std::string, double>{{"EURUSD", now + 600}}));
}

TEST_F(EngineBridge, ReconciliationAnswersItsCountAndTheCloseFailedRecord) {
  window->clear();
  api.call("jv_reconcile_journal", Json::array());
  workers.wait_idle();
  ASSERT_EQ(window->taken().size(), 1u);
  const std::string pushed = window->taken()[0];
  EXPECT_NE(pushed.find("window._onJvReconcileResult(`{\"ok\":true,"), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("\"reconciled\":0"), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("\"close_failed\":null"), std::string::npos) << pushed;
}

TEST_F(EngineBridge, PremarketStatusAndSamples) {
  auto saved = jv._pm_intel;
  jv._pm_intel = nullptr;
  window->clear();
  api.call("get_premarket_status", Json::array());
  workers.wait_idle();
  ASSERT_EQ(window->taken().size(), 1u);
  EXPECT_EQ(window->taken()[0],
            "if(typeof window._onGetPremarketStatus==='function')window._onGetPremarketStatus(`{\"error\":\"PreMarketIntel "
            "non initialisé\",\"running\":false}`)");
  EXPECT_EQ(call("get_jv_status_pm_fields"), Json::parse(R"({"pm_intel_running": false, "pm_priority_count": 0, "pm_top_pick": null})"));
  // A running list: its three status fields and its own status text.
  struct View final : engine::PreMarketView {
    bool is_running() const override { return true; }
    Json get_priority_candidates() const override { return Json::array({Json::object(), Json::object()}); }
    Json get_top_pick() const override { return Json{{"ticker", "ABCD"}}; }
    Json get_status() const override { return Json{{"running", true}, {"windows_done", 1}}; }
  };
  jv._pm_intel = std::make_shared<View>();
  EXPECT_EQ(call("get_jv_status_pm_fields"), Json::parse(R"({"pm_intel_running": true, "pm_priority_count": 2, "pm_top_pick": "ABCD"})"));
  EXPECT_EQ(app::get_premarket_status(jv), R"({"running":true,"windows_done":1})");
  jv._pm_intel = saved;

  window->clear();
  EXPECT_EQ(call("debug_premarket_test"), (Json{{"ok", true}, {"message", "Test pre-market UI envoyé"}}));
  EXPECT_EQ(call("debug_premarket_end"), (Json{{"ok", true}, {"message", "Test pre-market END envoyé"}}));
  auto pushes = pushed("_onPreMarketIntelUpdate");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0]["watchlist"].size(), 3u);
  EXPECT_EQ(pushes[0]["watchlist"][2]["invalidation"], "sous $6.90");
  EXPECT_EQ(pushes[1], Json::parse(R"({"type": "premarket_intel_end", "windows": [1,2,3,4], "final_watchlist": []})"));
  for (const auto& s : window->taken()) EXPECT_EQ(s.rfind("if(typeof window._onPreMarketIntelUpdate==='function')", 0), 0u);
}

// A trade is open when the broker link drops: the page's STOP cannot close it (the position stays
// remembered under the venue's stop leg, nothing journaled), and once the link is back the page's
// START takes it back. A position the broker still holds is watched again (monitor running, every
// share under the broker's stop) until the engine's stop closes it; one whose stop filled while
// the engine was stopped is booked from the broker's fills, and a booked loss that reaches the
// day's limit refuses the session. Either way one journal entry and one realized add.
TEST_F(EngineBridge, AStartTakesBackAPositionTheStopCouldNotClose) {
  using namespace std::chrono_literals;
  enum class Then { watched, booked, refused };
  struct Row {
    const char* name;
    double while_stopped;  // the price while the engine is stopped
    const char* loss;      // the page's day-loss limit
    Then then;
    const char* reason;    // the journalled reason
  };
  const std::vector<Row> rows = {
      {"still held: watched, then stopped out", 10.00, "-1000", Then::watched, "STOP_HIT"},
      {"its stop filled while the engine was stopped", 9.00, "-1000", Then::booked, "FILLED_BY_BROKER"},
      {"its stop filled, the loss reaches the day's limit", 9.00, "-60", Then::refused, "FILLED_BY_BROKER"},
  };
  struct JournalClock {
    explicit JournalClock(platform::Clock* c) { core::set_journal_clock(c); }
    ~JournalClock() { core::set_journal_clock(nullptr); }
  } journal_clock(&clock);
  ready_to_start();
  jv.seams().position_monitor = [](engine::JorvaneManager& e) { e._monitor_loop(); };
  jv.seams().monitor_watchdog = nullptr;  // its waits would only add up on the clock while a poll is held
  jv.seams().rescan_or_idle = [](engine::JorvaneManager& e, const std::string&, const std::optional<std::string>&) {
    std::lock_guard g(e._lock);
    e._candidate.set(nullptr);
    e._state = engine::JorvaneManager::S_IDLE;
    e._active = false;
  };
  auto closes = [&] {
    int n = 0;
    for (const auto& c : ibkr.calls()) n += c == "close_position";
    return n;
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string sym = "SB" + std::string(1, static_cast<char>('A' + n++));
    std::atomic<bool> overstopped{false};
    // The engine's threads move the clock; the test follows them, bounded in real time.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    auto follow = [&](const std::function<bool()>& done) {
      for (;;) {
        if (!engine::test::stops_within_held(ibkr, sym)) overstopped = true;
        if (done()) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
      }
    };
    save_counters(0.0, 0);
    jv._limits.restore_or_reset_daily_giveback();
    jv.clear_log();
    ibkr.set_connected(true);
    ibkr.set_spread(sym, 0.0);
    ibkr.set_price(sym, 10.00);
    std::vector<Json> steps;
    for (int i = 0; i < 4000; ++i) steps.push_back(Json{{"volume", 100000 + 700 * i}});
    ibkr.set_quote_steps(sym, std::move(steps));

    // The trade: the engine's own entry (bracket, stop leg at the broker) and its monitor.
    jv._market_mode.set("intraday");
    jv._daily_loss_limit = -1e9;
    jv._stop_monitor.clear();
    jv._active = true;
    jv._state = engine::JorvaneManager::S_FOCUS;
    jv._candidate.set(Json{{"ticker", sym}, {"entry", 10.0}, {"stop", 9.5}, {"target", 11.0}, {"score", 6}});
    jv._enter_trade();
    ASSERT_TRUE(follow([&] { return platform::bool_or(jv.position(), "trade_counted", false); }));

    // The link drops with a poll out; the page's STOP cannot reach the broker.
    const int closes_before = closes();
    ibkr.block_call("get_pnl");
    ASSERT_TRUE(follow([&] { return ibkr.blocked("get_pnl") == 1; }));
    ibkr.set_connected(false);
    EXPECT_EQ(call_async("jorvane_stop", Json::array(), "_onJvStopResult"),
              (Json{{"ok", true}, {"message", "JORVANE arrete"}}));
    ibkr.release_call("get_pnl");
    ASSERT_TRUE(follow([&] { return !jv._monitor_alive(); }));
    EXPECT_EQ(jv.position()["ticker"], sym);
    EXPECT_FALSE(jv.active());
    EXPECT_EQ(jv.state(), engine::EngineState::idle);
    EXPECT_EQ(closes(), closes_before);
    engine::test::expect_book_safe(ibkr, jv, sym, {false});

    ibkr.set_price(sym, row.while_stopped);
    ibkr.tick();
    ibkr.set_connected(true);
    const Json started =
        call_async("jorvane_start", Json::array({"SEMI_AUTO", row.loss, "", "intraday"}), "_onJvStartResult");
    switch (row.then) {
      case Then::watched: {
        EXPECT_EQ(started["message"], "🔄 JORVANE reprend surveillance " + sym + " (recovery)") << started;
        EXPECT_TRUE(jv.active());
        EXPECT_EQ(jv.state(), engine::EngineState::hold);
        EXPECT_TRUE(jv._monitor_alive());
        const auto book = ibkr.book(sym);
        EXPECT_GT(book.position, 0.0);
        EXPECT_GE(book.sell_stops, book.position);
        // Under the engine's stop, above the broker's: the recovered monitor closes it.
        ibkr.set_price(sym, 9.40);
        ASSERT_TRUE(follow([&] { return jv.position().is_null() && !jv._monitor_alive(); }));
        EXPECT_FALSE(jv.active());
        EXPECT_EQ(closes(), closes_before + 1);
        break;
      }
      case Then::booked:
        EXPECT_EQ(started["ok"], true) << started;
        EXPECT_EQ(started["message"], "JORVANE démarre — IBKR TIER_1 mode SEMI_AUTO");
        EXPECT_TRUE(jv.position().is_null());
        EXPECT_EQ(jv.state(), engine::EngineState::scanning);
        EXPECT_EQ(call_async("jorvane_stop", Json::array(), "_onJvStopResult")["ok"], true);
        break;
      case Then::refused:
        EXPECT_EQ(started["ok"], false) << started;
        EXPECT_EQ(started["daily_limit_reached"], true);
        EXPECT_TRUE(jv.position().is_null());
        EXPECT_FALSE(jv.active());
        break;
    }
    jv.join_threads();
    EXPECT_FALSE(overstopped.load()) << "more shares under sell stops than held";
    EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
    int entries = 0;
    for (const auto& e : core::_load_journal_raw())
      if (platform::str_or(e, "ticker", "") == sym) {
        ++entries;
        EXPECT_EQ(e["verdict_title"], row.reason);
        EXPECT_LT(e["pnl"].get<double>(), 0.0);
      }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(jv._limits.counters().trades_today, 1);  // counted when it opened, never again
    engine::test::expect_book_safe(ibkr, jv, sym);
  }
}

}  // namespace
}  // namespace zetrona::app::test
