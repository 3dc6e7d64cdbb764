// The session clock, the rescan rule, and a candidate's approval, rejection and approval time-out.
#include "core/telegram_notify.hpp"
#include "engine/jorvane_session_fixture.hpp"
#include "fakes/fake_telegram.hpp"
#include "platform/threads.hpp"

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;

struct ApprovalTest : SessionFixture {
  std::atomic<int> scan_threads{0};
  EngineSeams seams() {
    EngineSeams s = quiet_seams();
    // A scan loop that only counts its start.
    s.run_jorvane_scan = [this](const ScanRequest&) {
      ++scan_threads;
      return std::string(R"({"status":"no_candidate","message":"Aucun candidat"})");
    };
    return s;
  }
  JorvaneManager jv{&ibkr, clock, seams()};

  // A candidate waiting for approval, its quote read `age` seconds ago.
  void pending(double age = 0, Json extra = Json::object()) {
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    Json c{{"ticker", "ABCD"}, {"entry", 2.00}, {"stop", 1.80}, {"target", 2.40}, {"score", 4.6},
           {"quote_ts", clock.epoch() - age}};
    c.update(extra);
    jv._candidate.set(c);
    jv._pending_approval = true;
  }
  ~ApprovalTest() override {
    jv.stop();
    jv.join_threads();
  }
};

TEST_F(ApprovalTest, SessionClockOnStocksAndNoneOnCrypto) {
  struct Case {
    int h, m;
    bool solo, cutoff, close, warn, bridge;
  };
  for (Case c : {Case{9, 27, false, false, false, false, false}, Case{9, 28, false, false, false, false, true},
                 Case{9, 31, false, false, false, false, true}, Case{9, 32, false, false, false, false, false},
                 Case{15, 50, true, false, false, false, false}, Case{18, 0, true, true, false, false, false},
                 Case{18, 45, true, true, false, true, false}, Case{19, 0, true, true, true, false, false}}) {
    clock.set(platform::eastern_to_wall(2026, 12, 21, c.h, c.m, 10));
    SessionClock sc = jv._session_clock();
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m));
    EXPECT_EQ(sc.now_hhmm, c.h * 60 + c.m);
    EXPECT_EQ(sc.tape_solo, c.solo);
    EXPECT_EQ(sc.entry_cutoff, c.cutoff);
    EXPECT_EQ(sc.force_close, c.close);
    EXPECT_EQ(sc.warn_close, c.warn);
    EXPECT_EQ(sc.open_bridge, c.bridge);
  }
  EXPECT_EQ(jv._session_clock().s_bridge, "09:28-09:32");
  SimBroker kraken{clock, "Kraken"};
  jv.set_broker(&kraken);
  SessionClock sc = jv._session_clock();
  EXPECT_FALSE(sc.entry_cutoff || sc.force_close || sc.tape_solo || sc.warn_close || sc.open_bridge);
  EXPECT_EQ(sc.now_hhmm, 0);
  jv.set_broker(&ibkr);
}

TEST_F(ApprovalTest, RescanRuleAndAbort) {
  jv._active = true;
  jv._state = JorvaneManager::S_FOCUS;
  jv._candidate.set(Json{{"ticker", "ABCD"}});
  jv._rescan_or_idle(std::string("ABCD"));
  EXPECT_EQ(jv.state(), JorvaneManager::S_SCANNING);
  EXPECT_TRUE(jv.candidate().is_null());
  EXPECT_DOUBLE_EQ(jv._rejected_today.get().at("ABCD"), clock.epoch() + 30 * 60);
  jv.stop();
  jv.join_threads();

  // A direct trade never rescans: its focus ends idle and inactive.
  jv._active = true;
  jv._state = JorvaneManager::S_FOCUS;
  jv._session_owner.set(std::string("zetrona_ai"));
  jv._candidate.set(Json{{"ticker", "WXYZ"}});
  jv._rescan_or_idle(std::nullopt, false);
  EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
  EXPECT_FALSE(jv.active());
  EXPECT_EQ(jv.candidate().value("ticker", ""), "WXYZ");  // kept when asked
  EXPECT_FALSE(jv._rejected_today.get().count("WXYZ"));

  jv._active = true;
  jv._state = JorvaneManager::S_ENTRY;
  jv._abort_to_idle();
  EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
  EXPECT_FALSE(jv.active());
  EXPECT_TRUE(jv.candidate().is_null());
}

TEST_F(ApprovalTest, AStaleQuoteIsRefreshedKeepingThePlansProportions) {
  pending(120);
  ibkr.set_price("ABCD", 2.10);
  Json r = jv.approve_trade();
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r.value("message", ""), "ABCD approuvé ✅ — JORVANE en FOCUS (entrée au meilleur setup)");
  Json c = jv.candidate();
  EXPECT_DOUBLE_EQ(c.value("entry", 0.0), 2.1);
  EXPECT_DOUBLE_EQ(c.value("stop", 0.0), 1.89);
  EXPECT_DOUBLE_EQ(c.value("target", 0.0), 2.52);
  EXPECT_TRUE(c.value("stale_quote", false));
  EXPECT_EQ(c.value("quote_age_seconds", 0), 120);
  EXPECT_DOUBLE_EQ(c.value("quote_ts", 0.0), clock.epoch());
  EXPECT_EQ(detail(jv, "STALE_QUOTE"), "Quote age 120s > 90s — re-fetch L1 frais");
  EXPECT_EQ(detail(jv, "QUOTE_REFRESHED"), "L1 frais — entry 2.0→2.1 stop 1.8→1.89 target 2.4→2.52");
  EXPECT_FALSE(jv._pending_approval.load());
  jv.join_threads();
  EXPECT_EQ(focus_calls.load(), 1);
  // A second approval finds nothing waiting.
  EXPECT_EQ(jv.approve_trade().value("message", ""), "État invalide : FOCUS");
  EXPECT_EQ(focus_calls.load(), 1);
}

TEST_F(ApprovalTest, TheTradersValuesWinAndNonFiniteOnesCountAsAbsent) {
  pending(10);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json r = jv.approve_trade(2.05, nan, -1.0, 300);
  EXPECT_TRUE(r.value("ok", false));
  Json c = jv.candidate();
  EXPECT_DOUBLE_EQ(c.value("entry", 0.0), 2.05);
  EXPECT_DOUBLE_EQ(c.value("stop", 0.0), 1.80);
  EXPECT_DOUBLE_EQ(c.value("target", 0.0), 2.40);
  EXPECT_FALSE(c.value("stale_quote", true));
  EXPECT_EQ(jv._qty_override.load(), 300);
  EXPECT_EQ(detail(jv, "TRADE_APPROVED"), "ABCD entry:2.05 stop:1.8 target:2.4 → FOCUS (JORVANE cherche le meilleur timing)");
}

TEST_F(ApprovalTest, ApprovalIsRefusedWithoutAWaitingCandidate) {
  // An injected candidate in focus without waiting.
  jv._active = true;
  jv._state = JorvaneManager::S_FOCUS;
  jv._candidate.set(Json{{"ticker", "ABCD"}});
  EXPECT_EQ(jv.approve_trade(), (Json{{"ok", false}, {"message", "État invalide : FOCUS"}}));
  jv._state = JorvaneManager::S_SCANNING;
  EXPECT_EQ(jv.approve_trade().value("message", ""), "État invalide : SCANNING");
  EXPECT_EQ(focus_calls.load(), 0);
}

TEST_F(ApprovalTest, Rejection) {
  EXPECT_EQ(jv.reject_trade(), (Json{{"ok", false}, {"message", "Aucun candidat"}}));
  // A held position is never dropped here.
  jv._state = JorvaneManager::S_HOLD;
  jv._candidate.set(Json{{"ticker", "ABCD"}});
  EXPECT_EQ(jv.reject_trade().value("message", ""), "État invalide : HOLD");
  EXPECT_EQ(jv.candidate().value("ticker", ""), "ABCD");

  pending();
  Json r = jv.reject_trade();
  EXPECT_EQ(r, (Json{{"ok", true}, {"message", "ABCD rejeté — rescan"}}));
  EXPECT_EQ(jv.state(), JorvaneManager::S_SCANNING);
  EXPECT_TRUE(jv.candidate().is_null());
  EXPECT_FALSE(jv._pending_approval.load());
  EXPECT_TRUE(jv._rejected_today.get().count("ABCD"));
  jv.stop();
  jv.join_threads();

  pending();
  jv._active = false;
  EXPECT_EQ(jv.reject_trade().value("message", ""), "ABCD rejeté — JORVANE arrêté");
  EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
}

TEST_F(ApprovalTest, AnUnansweredCandidateTimesOutToTheWatchlistAndTheScanResumes) {
  jv._bp.update([](BrainParams& p) { p.jv_pending_timeout = 60; });
  pending();
  const double t0 = clock.epoch();
  jv._start_pending_approval_timeout("ABCD", 4.6);
  // The cool-down is the time-out's last mark before the new scan.
  for (int i = 0; i < 5000 && !jv._rejected_today.get().count("ABCD"); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(count(jv, "PENDING_TIMEOUT"), 1);
  EXPECT_EQ(detail(jv, "PENDING_TIMEOUT"), "⏱️ ABCD — aucune approbation en 60s → watchlist (alert-only) + reprise du scan");
  EXPECT_GE(clock.epoch() - t0, 60.0);
  EXPECT_EQ(jv.state(), JorvaneManager::S_SCANNING);
  EXPECT_TRUE(jv.candidate().is_null());
  Json e = jv._daily_watchlist->snapshot()["ABCD"];
  EXPECT_EQ(e.value("reason", ""), "pending_timeout");
  EXPECT_DOUBLE_EQ(e.value("score", 0.0), 4.0);
  EXPECT_DOUBLE_EQ(e.value("min_relvol", 0.0), 3.0);
  EXPECT_TRUE(jv._rejected_today.get().count("ABCD"));
  // The approval that comes late is refused and starts nothing.
  EXPECT_EQ(jv.approve_trade().value("message", ""), "État invalide : SCANNING");
  EXPECT_EQ(focus_calls.load(), 0);
}

TEST_F(ApprovalTest, AnOlderCandidatesTimeOutNeverDropsANewerOne) {
  jv._bp.update([](BrainParams& p) { p.jv_pending_timeout = 30; });
  // A newer candidate takes the wait over at the same clock second: time stands still while this
  // thread starts both (the first wait's sleeps would otherwise run its 30 s out before the second
  // begins on a slow machine).
  clock.set_wait_mode(platform::FakeClock::WaitMode::park);
  {
    platform::Clock::Track me(clock);
    pending();
    jv._start_pending_approval_timeout("OLD", 3);
    pending(0, Json{{"ticker", "NEW"}});
    jv._start_pending_approval_timeout("NEW", 3);
  }
  for (int i = 0; i < 5000 && count(jv, "PENDING_TIMEOUT") == 0; ++i) std::this_thread::sleep_for(1ms);
  jv.stop();
  jv.join_threads();
  EXPECT_EQ(count(jv, "PENDING_TIMEOUT"), 1);
  EXPECT_NE(detail(jv, "PENDING_TIMEOUT").find("NEW"), std::string::npos);
}

// A time-out acts only on a candidate still waiting in focus. Once the engine has moved on with
// the flag still set (the entry took the candidate, or an order is out), the time-out that comes
// after drops nothing, lists nothing, cools nothing down and starts no scan.
TEST_F(ApprovalTest, ATimeOutThatFiresAfterTheEngineLeftFocusDropsNothing) {
  core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
  jv._bp.update([](BrainParams& p) { p.jv_pending_timeout = 30; });
  std::atomic<int> radar_turns{0};
  jv.seams().momentum_prescan = [&](EngineSeams::Broker, const std::set<std::string>&, int, double, double, double) {
    ++radar_turns;
    jv._active = false;
    jv._stop_monitor.set();
    return Json{{"hot", Json::array()}, {"base", Json::array()}, {"faded", Json::array()}, {"scanned", 12}};
  };
  struct Row {
    const char* name;
    std::function<void(ApprovalTest&)> move_on;
    JorvaneManager::State state;
  };
  const Row rows[] = {
      {"after the entry",
       [](ApprovalTest& t) {
         t.ibkr.set_price("ABCD", 2.00);
         ::testing::internal::CaptureStdout();
         const Json r = t.jv._enter_trade();
         ::testing::internal::GetCapturedStdout();
         ASSERT_EQ(r["ok"], true) << r.dump();
       },
       JorvaneManager::S_HOLD},
      {"while the entry's order is out",
       [](ApprovalTest& t) {
         std::lock_guard g(t.jv._lock);
         t.jv._state = JorvaneManager::S_ENTRY;
       },
       JorvaneManager::S_ENTRY},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    jv.clear_log();
    pending();
    row.move_on(*this);
    ASSERT_EQ(jv.state(), row.state);
    ASSERT_TRUE(jv._pending_approval.load());
    const Json cand = jv.candidate();
    const Json pos = jv._position.get();
    const long long scan_session = jv._scan_session_id.load();
    const double t0 = clock.epoch();
    jv._start_pending_approval_timeout("ABCD", 4.6);
    // The time-out runs its whole wait and ends (a scan it started would end at its first radar turn).
    jv.join_threads();
    EXPECT_GE(clock.epoch() - t0, 30.0);
    EXPECT_EQ(jv._scan_session_id.load(), scan_session);  // no scan started
    EXPECT_EQ(radar_turns.load(), 0);
    EXPECT_EQ(count(jv, "PENDING_TIMEOUT"), 0);
    EXPECT_EQ(jv.state(), row.state);
    EXPECT_EQ(jv.candidate(), cand);
    EXPECT_EQ(jv._position.get(), pos);
    EXPECT_FALSE(jv._daily_watchlist->snapshot().contains("ABCD"));
    EXPECT_FALSE(jv._rejected_today.get().count("ABCD"));
    jv._position.set(nullptr);
  }
}

TEST_F(ApprovalTest, ThePendingAlertReachesTelegramWithTheFallBackKeys) {
  constexpr const char* kToken = "123456:AAH-pendingTOKEN";
  testing::FakeTelegram bot{kToken, "42"};
  platform::TrackedExecutor executor;
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  secrets->set("telegram_bot_token", kToken);
  core::set_secret_store(secrets);
  core::set_telegram_executor(&executor);
  core::save_config({{"lang", "fr"}, {"telegram_chat_id", "42"}, {"telegram_api_url", bot.base_url()}});
  // No `price`, `change_pct` or `relvol`: the entry, `chg` and `rel_vol` stand in.
  jv._telegram_pending_alert("ABCD", Json{{"entry", 2.0}, {"chg", 12.5}, {"rel_vol", 8.0}}, "float serré", 180, false);
  executor.wait_idle();
  core::set_telegram_executor(nullptr);
  ASSERT_EQ(bot.messages().size(), 1u);
  EXPECT_TRUE(bot.violations().empty());
  const std::string text = bot.messages()[0].text;
  EXPECT_EQ(bot.messages()[0].chat_id, "42");
  for (const char* part : {"⏸️ PUMP EN ATTENTE — ABCD", "$2.0000", "+12.5%", "RelVol 8x", "🧠 float serré",
                           "Approbation manuelle requise (180s)"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

}  // namespace
}  // namespace zetrona::engine::test
