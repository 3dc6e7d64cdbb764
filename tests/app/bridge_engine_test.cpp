// The engine's controls through the bridge, on a test engine and four in-process brokers: the
// start's checks and broker choice (an active engine untouched), the forced ticker, the approval
// and direct-trade overrides, the status callback, the injection's auto-start, the kill-zone clock,
// the pre-market status and the sample pushes.
#include "bridge_fixture.hpp"

#include "platform/paths.hpp"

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

}  // namespace
}  // namespace zetrona::app::test
