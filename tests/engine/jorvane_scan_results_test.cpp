// What the scan loop does with a scan's answer: errors and their one alert, the re-entry veto,
// approval, protection, the tape gate's floors, the pace of empty answers and the cost accounted.
#include "core/telegram_notify.hpp"
#include "fakes/fake_telegram.hpp"
#include "jorvane_session_fixture.hpp"
#include "platform/text.hpp"

namespace zetrona::engine::test {
namespace {

using testing::FakeTelegram;

struct JorvaneScanResults : ScanFixture {
  // The radar promotes ABCD every cycle; the scan answers `answers` in turn (the last repeats);
  // the loop ends after `cycles` radar turns.
  EngineSeams scripted(JorvaneManager*& p, std::vector<std::string> answers, int cycles,
                       const std::string& ticker = "ABCD") {
    EngineSeams s = radar(p, {board(Json::array({hot(ticker)}))}, cycles, [](const std::string&) { return burst(true); });
    s.run_jorvane_scan = [this, answers](const ScanRequest& r) {
      int n = ++scans;
      {
        std::lock_guard g(smu);
        requests.push_back(r);
      }
      return answers[std::min<size_t>(n - 1, answers.size() - 1)];
    };
    return s;
  }
  static std::string cand(double score, Json extra = Json::object(), const std::string& ticker = "ABCD") {
    Json c = {{"ticker", ticker}, {"score", score}, {"entry", 2.5}, {"stop", 2.3}, {"target", 2.9},
              {"price", 2.5},    {"relvol", 20},   {"high_of_day", 2.6}, {"catalyst", "FDA"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return platform::dump_compact(Json{{"status", "ok"}, {"candidate", c}, {"ranked", Json::array()}});
  }
  static Json watch(JorvaneManager& jv, const std::string& t) {
    for (const auto& e : jv.get_watchlist())
      if (e["ticker"] == t) return e;
    return nullptr;
  }
};

TEST_F(JorvaneScanResults, AFailingRunAlertsOnceAndAgainAfterAnEmptyScan) {
  constexpr const char* kToken = "123456:AAH-scanTOKEN";
  FakeTelegram bot{kToken, "42"};
  platform::TrackedExecutor executor;
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  secrets->set("telegram_bot_token", kToken);
  core::set_secret_store(secrets);
  core::set_telegram_executor(&executor);
  core::save_config({{"telegram_chat_id", "42"}, {"telegram_api_url", bot.base_url()}});
  const std::string err = R"({"status":"error","message":"API surchargée"})";
  JorvaneManager* p = nullptr;
  EngineSeams s = scripted(p, {err, R"({"status":"ok","candidate":null})", err,
                               R"({"status":"no_candidate","message":"Rien"})", err},
                           5);
  s.scan_error_alert = default_engine_seams().scan_error_alert;
  {
    JorvaneManager jv(&ibkr, clock, std::move(s));
    p = &jv;
    ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
    jv.join_threads();
    EXPECT_EQ(count(jv, "SCAN_ERROR"), 4);
    EXPECT_EQ(detail(jv, "SCAN_ERROR"), "[#1] API surchargée — retry dans 60s");
    EXPECT_EQ(level(jv, "SCAN_ERROR"), "ERROR");
  }
  executor.wait_idle();
  core::set_telegram_executor(nullptr);
  EXPECT_EQ(bot.messages().size(), 2u);
  auto waits = clock.waits();
  EXPECT_EQ(std::count(waits.begin(), waits.end(), std::chrono::seconds(60)), 5);  // 4 errors, 1 empty scan
}

TEST_F(JorvaneScanResults, AReentryDenialCoolsTheTickerDownAndWaitsHalfAMinute) {
  JorvaneManager* p = nullptr;
  EngineSeams s = scripted(p, {cand(4)}, 1);
  auto scan = s.run_jorvane_scan;
  s.run_jorvane_scan = [&, scan](const ScanRequest& r) {
    // A losing exit earlier today (start empties the veto's day), its own cool-down long over.
    p->_reentry->record_exit("ABCD", "loss", 2.4, -50.0, "STOP_HIT");
    clock.advance(std::chrono::minutes(5));
    return scan(r);
  };
  s.call_claude = [](const std::string&, const std::string&, const core::ClaudeCallOptions&) {
    core::TokenStats ts;
    ts.usage = core::TokenStats::Usage::reported;
    ts.input = 300, ts.output = 40, ts.cost_usd = 0.0015;
    return std::make_pair(std::string(R"({"reentry":"WAIT","wait_minutes":20,"pattern":"TRAP","reason":"piège"})"), ts);
  };
  JorvaneManager jv(&ibkr, clock, std::move(s));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(detail(jv, "REENTRY_DENIED"), "ABCD re-entry refusé — TRAP: piège");
  auto waits = clock.waits();
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::seconds(30)), waits.end());
  // The cool-down keeps ABCD out of the radar's next sweep and of the scan.
  EXPECT_EQ(scans.load(), 1);
  Json st = jv.status_dict();
  EXPECT_EQ(st["session_scans"], 0);  // the answer carried no cost
  EXPECT_EQ(st["session_ops"], 1);    // the veto's model call
}

TEST_F(JorvaneScanResults, PumpsBelowTheFloorWaitForTheTrader) {
  core::save_config({{"trader_profile_intraday", {{"jv_auto_approve_pumps", true}, {"jv_min_score", 3}}}});
  for (double score : {2.5, 3.0}) {
    std::atomic<int> approvals{0}, timeouts{0};
    JorvaneManager* p = nullptr;
    EngineSeams s = scripted(p, {cand(score, {{"pending_approval", true}, {"approval_rationale", "pump sans catalyseur"}})}, 3);
    auto approve = s.approve_trade;
    s.approve_trade = [&, approve](JorvaneManager& jv) {
      ++approvals;
      return approve(jv);
    };
    s.start_pending_approval_timeout = [&](JorvaneManager&, const std::string&, double) { ++timeouts; };
    JorvaneManager jv(&ibkr, clock, std::move(s));
    p = &jv;
    ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
    jv.join_threads();
    SCOPED_TRACE(score);
    EXPECT_EQ(scans.load(), 1);  // the scan thread ends at the approval
    if (score < 3) {
      EXPECT_EQ(detail(jv, "AUTO_APPROVE_BLOCKED"),
                "⛔ ABCD — score 2.5★ < plancher profil 3.0★ : auto-approbation refusée, le candidat reste EN ATTENTE de "
                "ton bouton (180s).");
      EXPECT_EQ(detail(jv, "PENDING_APPROVAL"), "⏸️ ABCD — PUMP en attente (180s) — pump sans catalyseur");
      EXPECT_EQ(timeouts.load(), 1);
      EXPECT_EQ(approvals.load(), 0);
      EXPECT_TRUE(jv._pending_approval.load());
    } else {
      EXPECT_EQ(detail(jv, "PENDING_APPROVAL"), "⏸️ ABCD — PUMP auto-approuvé (paper) (180s) — pump sans catalyseur");
      EXPECT_EQ(count(jv, "AUTO_APPROVE"), 1);
      EXPECT_EQ(approvals.load(), 1);
      EXPECT_EQ(timeouts.load(), 0);
      EXPECT_EQ(focus_calls.load(), 1);
    }
    EXPECT_EQ(jv.state(), EngineState::focus);
    jv.stop();
    scans = 0, prescans = 0, focus_calls = 0;
  }
}

TEST_F(JorvaneScanResults, ProtectionKeepsOnlyAPlusCandidates) {
  JorvaneManager* p = nullptr;
  EngineSeams s = scripted(p, {cand(3), cand(4)}, 3);
  auto scan = s.run_jorvane_scan;
  s.run_jorvane_scan = [&p, scan](const ScanRequest& r) {
    p->_protection_mode = true;
    return scan(r);
  };
  s.run_tape_confirm = [](const Json&, EngineSeams::Broker, int, const std::string&, const std::string&,
                          const std::string&) {
    return Json{{"go", true}, {"verdict", "LONG"}, {"confidence", "HIGH"}, {"ts_trades", 120}, {"metrics", Json::object()}};
  };
  JorvaneManager jv(&ibkr, clock, std::move(s));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(detail(jv, "PROTECTION_SKIP"), "ABCD score 3★ < A+ (4★) — mode protection actif (daily target atteint), skip");
  EXPECT_EQ(count(jv, "TAPE_CONFIRMED"), 1);
  EXPECT_EQ(count(jv, "FOCUS"), 1);
  EXPECT_EQ(focus_calls.load(), 1);
  EXPECT_EQ(jv.candidate()["score"], 4);
  jv.stop();
}

// A plan whose stop sits on the wrong side of its entry never reaches the tape gate nor the focus;
// the next cycle's sound plan does.
TEST_F(JorvaneScanResults, APlanOutOfOrderIsDroppedBeforeTheTapeGate) {
  JorvaneManager* p = nullptr;
  EngineSeams s = scripted(p, {cand(4, {{"stop", 2.6}}), cand(4, {{"direction", "short"}, {"target", 2.6}}), cand(4)}, 3);
  std::atomic<int> tape_reads{0};
  s.run_tape_confirm = [&tape_reads](const Json&, EngineSeams::Broker, int, const std::string&, const std::string&,
                                     const std::string&) {
    ++tape_reads;
    return Json{{"go", true}, {"verdict", "LONG"}, {"confidence", "HIGH"}, {"ts_trades", 120}, {"metrics", Json::object()}};
  };
  JorvaneManager jv(&ibkr, clock, std::move(s));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(count(jv, "BRACKET_INVALID"), 2);
  EXPECT_EQ(level(jv, "BRACKET_INVALID"), "ERROR");
  std::string details;
  for (const auto& e : jv.log_tail(1000))
    if (e.event == "BRACKET_INVALID") details += e.detail + "\n";
  for (const char* line : {"ABCD — plan incohérent (long : entry $2.5 · stop $2.6 · target $2.9) → candidat écarté",
                           "ABCD — plan incohérent (short : entry $2.5 · stop $2.3 · target $2.6)"})
    EXPECT_NE(details.find(line), std::string::npos) << details;
  EXPECT_EQ(tape_reads.load(), 1);
  EXPECT_EQ(focus_calls.load(), 1);
  EXPECT_DOUBLE_EQ(jv.candidate()["stop"].get<double>(), 2.3);
  jv.stop();
}

TEST_F(JorvaneScanResults, TapeRejectionsAndThinTapesGoToTheWatchlist) {
  struct Case {
    std::string broker;
    double relvol;
    Json verdict;
    double min_relvol;  // 0: not on the watchlist
    bool focus;
  };
  const std::vector<Case> cases = {
      {"IBKR", 20, {{"go", false}, {"verdict", "WAIT"}, {"confidence", "LOW"}, {"reason", "vendeurs"}}, 5.0, false},
      {"IBKR", 8, {{"go", false}}, 3.0, false},
      {"IBKR", 20, {{"go", true}, {"verdict", "LONG"}, {"confidence", "MEDIUM"}, {"ts_trades", 40}}, 6.0, false},
      {"Kraken", 20, {{"go", true}, {"verdict", "LONG"}, {"confidence", "MEDIUM"}, {"ts_trades", 40}}, 0.0, true},
  };
  for (const auto& c : cases) {
    SimBroker b(clock, c.broker);
    JorvaneManager* p = nullptr;
    EngineSeams s = scripted(p, {cand(4, {{"relvol", c.relvol}})}, 1);
    Json v = c.verdict;
    s.run_tape_confirm = [v](const Json&, EngineSeams::Broker, int, const std::string&, const std::string&,
                             const std::string&) { return v; };
    JorvaneManager jv(&b, clock, std::move(s));
    p = &jv;
    if (c.broker == "Kraken") jv._market_mode.set("crypto");
    jv.clear_watchlist();
    ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
    jv.join_threads();
    SCOPED_TRACE(c.broker + " " + v.dump());
    Json w = watch(jv, "ABCD");
    if (c.min_relvol > 0) {
      ASSERT_TRUE(w.is_object()) << jv.get_watchlist();
      EXPECT_EQ(w["reason"], "tape_rejected");
      EXPECT_EQ(w["min_relvol"], c.min_relvol);
      double until = jv._rejected_today.get()["ABCD"];
      EXPECT_GE(until - clock.epoch(), 25 * 60.0);
      EXPECT_EQ(focus_calls.load(), 0);
    } else {
      EXPECT_EQ(focus_calls.load(), 1);
      EXPECT_EQ(jv.state(), EngineState::focus);
    }
    jv.stop();
    focus_calls = 0, scans = 0, prescans = 0;
  }
}

TEST_F(JorvaneScanResults, EmptyAnswersSetThePace) {
  {  // "off" as text switches the loop off after an empty scan.
    core::save_config({{"trader_profile_intraday", {{"jv_loop_enabled", "off"}}}});
    JorvaneManager* p = nullptr;
    JorvaneManager jv(&ibkr, clock, scripted(p, {R"({"status":"no_candidate"})"}, 5));
    p = &jv;
    ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
    jv.join_threads();
    EXPECT_EQ(detail(jv, "NO_CANDIDATE"), "[#1] Aucun candidat — boucle désactivée, scan arrêté");
    EXPECT_FALSE(jv.active());
    EXPECT_EQ(jv.state(), EngineState::idle);
    EXPECT_EQ(scans.load(), 1);
  }
  core::save_config({{"trader_profile_intraday", Json::object()}});
  {  // From the second counted cycle on, one watchlist monitor watches the (radar-fed) watchlist.
    std::atomic<int> monitors{0}, at_scan{0};
    JorvaneManager* p = nullptr;
    EngineSeams s = scripted(p, {R"({"status":"no_candidate"})"}, 4);
    s.watchlist_monitor = [&](JorvaneManager& jv) {
      ++monitors;
      at_scan = scans.load();
      while (jv.active()) jv._stop_monitor.wait(std::chrono::seconds(60));
    };
    JorvaneManager jv(&ibkr, clock, std::move(s));
    p = &jv;
    ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
    jv.join_threads();
    EXPECT_EQ(monitors.load(), 1);
    EXPECT_GE(at_scan.load(), 2);  // not after the first counted cycle
    EXPECT_EQ(detail(jv, "NO_CANDIDATE"), "[#1] Aucun candidat — prochain cycle radar dans 60s");
    scans = 0, prescans = 0;
  }
  {  // Forex outside the kill zones waits for the next one.
    SimBroker oanda(clock, "Oanda");
    oanda.set_tier("TIER_2");
    std::atomic<int> calls{0};
    JorvaneManager* p = nullptr;
    EngineSeams s = quiet_seams();
    s.run_jorvane_scan_forex = [&](const std::string&, EngineSeams::Broker, const std::map<std::string, double>&) {
      int n = ++calls;
      if (n == 3) halt(*p);
      double mins = n == 1 ? 45 : 125;
      return platform::dump_compact(
          Json{{"status", "no_candidate"}, {"kill_zone_active", false}, {"minutes_to_next_kz", mins},
               {"token_stats", {{"input", 1000}, {"output", 100}, {"cost_usd", 0.0123}}}});
    };
    JorvaneManager jv(&oanda, clock, std::move(s));
    p = &jv;
    jv._market_mode.set("forex");
    clock.clear_waits();
    ASSERT_TRUE(jv.start("AUTO")["ok"]);
    jv.join_threads();
    auto waits = clock.waits();
    EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::seconds(300)), waits.end());
    EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::seconds(1800)), waits.end());
    EXPECT_EQ(detail(jv, "NO_CANDIDATE"), "[#1] Aucun candidat — prochain cycle radar dans 300s");
    Json st = jv.status_dict();
    EXPECT_EQ(st["session_scans"], 3);  // the aborted third answer is accounted too
    EXPECT_EQ(st["session_cost_usd"], 0.0369);
  }
}

// A broker that refuses the symbol before any focus.
struct RefusingBroker : SimBroker {
  using SimBroker::SimBroker;
  bool offers(brokers::Feature f) const override {
    return f == brokers::Feature::check_tradable || SimBroker::offers(f);
  }
  Json check_tradable(const std::string&, double) override {
    return Json{{"tradable", false}, {"reason", "No trading permissions for this contract"}};
  }
};

TEST_F(JorvaneScanResults, ABrokerRefusalSkipsTheTickerBeforeFocus) {
  RefusingBroker b(clock, "IBKR");
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&b, clock, scripted(p, {cand(4)}, 1));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  EXPECT_EQ(level(jv, "BROKER_REFUSAL"), "ERROR");
  EXPECT_NE(detail(jv, "BROKER_REFUSAL").find("IBKR REFUSE LE SYMBOLE, avant même le FOCUS : No trading permissions"),
            std::string::npos);
  EXPECT_EQ(jv._scorecard->get("ABCD")["verdict"], selection::NOTRADE);
  EXPECT_EQ(jv._scorecard->get("ABCD")["source"], "broker_refusal_precheck");
  EXPECT_EQ(jv._rejected_today.get().count("ABCD"), 1u);
  EXPECT_EQ(focus_calls.load(), 0);
  EXPECT_EQ(count(jv, "FOCUS"), 0);
}

TEST_F(JorvaneScanResults, AnUnreadableAnswerIsAnExceptionWithItsTrace) {
  JorvaneManager* p = nullptr;
  JorvaneManager jv(&ibkr, clock, scripted(p, {"pas du json"}, 1));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  jv.join_threads();
  std::string d = detail(jv, "SCAN_EXCEPTION");
  EXPECT_TRUE(platform::starts_with(d, "[#1] réponse du scan illisible — retry dans 60s\nTrace : std::runtime_error au tour #1"))
      << d;
  EXPECT_NE(d.find("› run_jorvane_scan › answer"), std::string::npos) << d;
}

}  // namespace
}  // namespace zetrona::engine::test
