// The scan loop on scripted radar, burst and scan seams: the weekend and time gates, the forced
// ticker, the radar cascade (second burst, silent-tape wake-ups, requalification, direct re-entry,
// blind streak) and the cost cap. Each test ends the loop from a seam (the last turn sees a quiet
// board) and joins it.
#include "engine/jorvane_text.hpp"
#include "jorvane_session_fixture.hpp"
#include "platform/text.hpp"

namespace zetrona::engine::test {
namespace {

using JorvaneScan = ScanFixture;

TEST_F(JorvaneScan, WeekendStopsStocksButNotCrypto) {
  clock.set(platform::eastern_to_wall(2026, 12, 26, 11, 0));  // a Saturday
  JorvaneManager* p = nullptr;
  {
    JorvaneManager jv(&ibkr, clock, radar(p, {board(Json::array())}, 1));
    p = &jv;
    ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
    jv.join_threads();
    EXPECT_EQ(detail(jv, "AUTO_STOP"), "Marché fermé (weekend — Sam) — JORVANE arrêté automatiquement.");
    EXPECT_FALSE(jv.active());
    EXPECT_EQ(jv.state(), EngineState::idle);
    EXPECT_EQ(prescans.load(), 0);
  }
  SimBroker kraken(clock, "Kraken");
  JorvaneManager jv(&kraken, clock, radar(p, {board(Json::array())}, 1));
  p = &jv;
  jv._market_mode.set("crypto");
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(count(jv, "AUTO_STOP"), 0);
  EXPECT_GE(prescans.load(), 1);
  EXPECT_NE(detail(jv, "SCAN_START").find("Cycle radar top movers crypto"), std::string::npos);
}

TEST_F(JorvaneScan, TimeGateWaitsAMinuteAndKeepsTheCycleNumber) {
  core::save_config({{"trader_profile_intraday", {{"jv_scan_start_hour", 9.5}}}});
  clock.set(platform::eastern_to_wall(2026, 12, 21, 8, 0));
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&ibkr, clock, radar(p, {board(Json::array())}, 1));
  p = &jv;
  int gates = 0;
  jv.add_listener([&](const Json& st) {
    if (st["log"].back()["event"] == "TIME_GATE" && ++gates == 2) {
      jv._active = false;
      jv._stop_monitor.set();
    }
  });
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  auto gate = details(jv, "TIME_GATE");
  ASSERT_EQ(gate.size(), 2u);
  EXPECT_EQ(gate[0], "Marché trop tôt (08:00 ET) — scan actif à 09h30 ET (~90 min)");
  EXPECT_EQ(gate[1], "Marché trop tôt (08:01 ET) — scan actif à 09h30 ET (~89 min)");
  auto waits = clock.waits();
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::seconds(60)), waits.end());
  EXPECT_EQ(prescans.load(), 0);
}

TEST_F(JorvaneScan, AForcedTickerIsScannedOnceWithFiltersBypassed) {
  core::save_config({{"trader_profile_intraday", {{"jv_max_candidates", 3}}}});
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&ibkr, clock, radar(p, {board(Json::array({hot("WXYZ")}))}, 1,
                                        [](const std::string&) { return burst(true); }));
  p = &jv;
  jv.set_forced_ticker("ABCD");
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  // The first scan got the ticker: it survived the start's reload (the status would race the scan
  // thread, which takes the ticker as soon as it runs).
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].forced_ticker, "ABCD");
  EXPECT_TRUE(requests[0].bypass_filters);
  EXPECT_EQ(requests[0].max_candidates, 1);
  EXPECT_EQ(detail(jv, "FORCED_TICKER"), "Scan forcé sur ABCD (depuis top gainers)");
  // The next cycle goes through the radar; its promoted ticker keeps its filters.
  EXPECT_EQ(requests[1].forced_ticker, "WXYZ");
  EXPECT_FALSE(requests[1].bypass_filters);
  EXPECT_EQ(requests[1].max_candidates, 1);
  EXPECT_TRUE(jv.status_dict()["forced_ticker"].is_null());
  EXPECT_EQ(count(jv, "FORCED_TICKER"), 1);
}

TEST_F(JorvaneScan, AnExtremeMoveGetsASecondBurstBeforeTheNextHotTicker) {
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&ibkr, clock, radar(p, {board(Json::array({hot("AAAA", 18.0), hot("BBBB", 4.0)}))}, 1));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(std::vector<std::string>(bursts.begin(), bursts.begin() + 3), (std::vector<std::string>{"AAAA", "AAAA", "BBBB"}));
  EXPECT_EQ(detail(jv, "BURST_RECHECK"),
            "🔁 AAAA move_2min 18.0% déjà extrême malgré 1er burst faible (CVD faible) — 2e burst avant de conclure");
  EXPECT_EQ(detail(jv, "PREGATE_HOT"), "🔎 AAAA momentum 1-min (move +2.0% / 2min +18.0% EMA rising · burst) — burst tick 10s...");
  EXPECT_EQ(scans.load(), 0);
  EXPECT_EQ(count(jv, "PM_STANDBY"), 2);  // this cycle and the quiet last one
  EXPECT_TRUE(jv.get_watchlist().dump().find("pregate_hot") != std::string::npos);
}

TEST_F(JorvaneScan, SilentCryptoTapeWakesTheScanThreeTimesAnHour) {
  SimBroker kraken(clock, "Kraken");
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&kraken, clock, radar(p, {board(Json::array({hot("BTC/USD")}))}, 4,
                                          [](const std::string&) { return burst(false, true); }));
  p = &jv;
  jv._market_mode.set("crypto");
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  auto go = details(jv, "PREGATE_MUTE_GO");
  ASSERT_EQ(go.size(), 3u);
  EXPECT_NE(go[2].find("réveil autorisé [3/3 cette heure]"), std::string::npos);
  EXPECT_EQ(count(jv, "PREGATE_MUTE_CAP"), 1);
  EXPECT_EQ(count(jv, "PREGATE_TICK_WEAK"), 1);
  EXPECT_EQ(scans.load(), 3);
}

TEST_F(JorvaneScan, ANotradeThatRequalifiesIsScannedAlone) {
  JorvaneManager* p = nullptr;
  EngineSeams s = radar(p, {board(Json::array({hot("ABCD")}))}, 1, [](const std::string&) { return burst(true); });
  s.reentry_context = [](EngineSeams::Broker, const std::string&) {
    return Json{{"available", true}, {"price", 2.6}, {"vwap_4h", 2.4}, {"ema9_5m", 2.5}, {"ema200_5m", 2.0}};
  };
  JorvaneManager jv(&ibkr, clock, std::move(s));
  p = &jv;
  jv._scorecard->record("ABCD", selection::NOTRADE, 2);
  jv._scorecard->record("EFGH", selection::SCORED, 4);
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].forced_ticker, "ABCD");
  EXPECT_EQ(requests[0].rejected_tickers, std::set<std::string>{"EFGH"});
  EXPECT_EQ(level(jv, "REQUALIF_GO"), "WARN");
}

TEST_F(JorvaneScan, AScoredTickerReentersOnItsRebasedPlanWithoutAnAiCall) {
  JorvaneManager* p = nullptr;
  EngineSeams s = radar(p, {board(Json::array({hot("ABCD")}))}, 5, [](const std::string&) { return burst(true); });
  s.reentry_context = [](EngineSeams::Broker, const std::string&) {
    return Json{{"available", true}, {"price", 2.5}, {"vwap_4h", 2.2}, {"ema9_5m", 2.3}, {"ema200_5m", 2.0}};
  };
  s.get_live_quote = [](JorvaneManager&, const std::string&) { return Json{{"last", 2.50}}; };
  JorvaneManager jv(&ibkr, clock, std::move(s));
  p = &jv;
  jv._scorecard->record("ABCD", selection::SCORED, 4, 2.00, 1.80, 2.40, "plan", "FDA");
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(scans.load(), 0);
  EXPECT_EQ(prescans.load(), 1);  // the scan thread ended at the hand-off
  EXPECT_EQ(jv.state(), EngineState::focus);
  EXPECT_EQ(focus_calls.load(), 1);
  Json c = jv.candidate();
  EXPECT_EQ(c["entry"], 2.5);
  EXPECT_EQ(c["stop"], 2.25);
  EXPECT_EQ(c["target"], 3.0);
  EXPECT_EQ(c["source"], "scorecard_reentry");
  EXPECT_EQ(detail(jv, "REENTRY_LEVELS_REBASED"),
            "🔁 ABCD — niveaux du cache perimes (entry $2.0 stop $1.8 target $2.4) → rebases sur le prix courant "
            "$2.5000 : entry $2.5 stop $2.25 target $3.0 (risque 10.00% du plan conserve)");
  EXPECT_NE(detail(jv, "SCORECARD_REENTRY_OK").find("→ FOCUS DIRECT (entry $2.5 stop $2.25 target $3.0"), std::string::npos);
  jv.stop();
}

// The radar's real burst on the broker's prints: buyers only slightly ahead (CVD +6 %, aggressor
// 53 %) pass the CVD floor but not the aggressor floor, and the model is not woken; a tape that
// passes both wakes it.
TEST_F(JorvaneScan, ABurstWakesTheModelOnlyWhenCvdAndAggressorSharePassBoth) {
  struct Row {
    double buy, sell;  // volume of each of five bought and five sold prints
    int scans;
    const char* reason;
  };
  const Row rows[] = {{10.6, 9.4, 0, "CVD +6.0% / aggr 53% — pas d'accélération"},
                      {11.0, 9.0, 1, "CVD +10.0% / aggr 55% — accélération confirmée"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    scans = 0;
    prescans = 0;
    JorvaneManager* p = nullptr;
    EngineSeams s = radar(p, {board(Json::array({hot("ABCD")}))}, 1);
    s.tick_burst_confirm = [this, row, real = default_engine_seams(clock).tick_burst_confirm](EngineSeams::Broker b,
                                                                                              const std::string& t) {
      // Ten prints inside the coming 10 s window, as the feed would bring them.
      const auto t0 = clock.now();
      for (int i = 0; i < 10; ++i) {
        brokers::TapeTrade pr;
        pr.seq = 1000 + i;
        pr.price = 2.5;
        pr.side = i % 2 ? brokers::Side::sell : brokers::Side::buy;
        pr.qty = i % 2 ? row.sell : row.buy;
        ibkr.schedule_print(t, t0 + std::chrono::milliseconds(400 + 900 * i), pr);
      }
      Json r = real(b, t);
      std::lock_guard g(smu);
      bursts.push_back(platform::str_or(r, "reason", ""));
      return r;
    };
    JorvaneManager jv(&ibkr, clock, std::move(s));
    p = &jv;
    ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
    jv.join_threads();
    {
      std::lock_guard g(smu);
      ASSERT_FALSE(bursts.empty());
      EXPECT_EQ(bursts.back(), row.reason);
      bursts.clear();
    }
    EXPECT_EQ(scans.load(), row.scans);
    EXPECT_EQ(count(jv, "PREGATE_TICK_WEAK"), 1 - row.scans);
    EXPECT_EQ(count(jv, "RADAR_PROMOTE"), row.scans);
  }
}

TEST_F(JorvaneScan, ABlindRadarWarnsOnTheFirstAndEveryTenthCycle) {
  std::vector<Json> boards(10, board(Json::array(), 0));
  boards.push_back(board(Json::array(), 5));
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&ibkr, clock, radar(p, boards, 11));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  auto blind = details(jv, "RADAR_BLIND");
  ASSERT_EQ(blind.size(), 2u);
  EXPECT_EQ(blind[0], "🕳️ Radar AVEUGLE — 0 ticker scanné (1 cycle(s) d'affilée, ~1 min) — broker=IBKR connecté=True "
                      "mode=intraday — ce n'est PAS un marché calme");
  EXPECT_NE(blind[1].find("(10 cycle(s) d'affilée, ~10 min)"), std::string::npos);
  EXPECT_EQ(detail(jv, "RADAR_RECOVERED"), "👁️ Radar rétabli — 10 cycle(s) aveugle(s) (~10 min), 5 ticker(s) scanné(s)");
  EXPECT_EQ(count(jv, "PM_STANDBY"), 2);  // blind cycles stay quiet; cycle 11 and the quiet last one
}

TEST_F(JorvaneScan, TheCostCapKeepsTheRadarFreeAndTheCycleNumber) {
  core::save_config({{"jv_daily_cost_date", "2026-12-21"}, {"jv_daily_cost", 25.0}});
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&ibkr, clock, radar(p, {board(Json::array({hot("ABCD")}))}, 3,
                                        [](const std::string&) { return burst(true); }));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(scans.load(), 0);
  EXPECT_EQ(count(jv, "COST_CAP_REACHED"), 1);
  EXPECT_EQ(count(jv, "RADAR_PROMOTE"), 3);
  for (const auto& d : details(jv, "SCAN_START")) EXPECT_TRUE(platform::starts_with(d, "[#1] ")) << d;
}

}  // namespace
}  // namespace zetrona::engine::test
