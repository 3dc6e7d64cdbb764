// Races for one candidate: approval against its time-out, a watchlist trigger against an
// injection and an approval, two focus starts at once, and the engine's stop against its waits.
#include "engine/jorvane_session_fixture.hpp"

#include "fakes/eventually.hpp"

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;

Json candidate(const std::string& ticker = "ABCD") {
  return Json{{"ticker", ticker}, {"entry", 5.10}, {"stop", 4.90}, {"target", 5.60}, {"score", 4}, {"relvol", 25.0}};
}

struct FocusConcurrency : SessionFixture {
  std::atomic<int> running{0}, most{0};

  // Focus loops counted, with the most that ever ran at once.
  EngineSeams counted() {
    EngineSeams s = quiet_seams();
    s.focus_loop = [this](JorvaneManager&) {
      const int n = ++running;
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      ++focus_calls;
      std::this_thread::yield();
      --running;
    };
    return s;
  }
  // The real focus loop on a tape that never pushes, ending by its time-out.
  EngineSeams real_focus() {
    EngineSeams s = quiet_seams();
    s.focus_loop = [](JorvaneManager& jv) { jv._focus_loop(); };
    s.gardien_ready = [](brokers::BrokerAdapter&, const std::string&, std::optional<double>, platform::Clock&) {
      selection::GardienVerdict v;
      v.why = "pas de setup";
      return v;
    };
    s.detect_fcnh = [](EngineSeams::Broker, const std::string&) { return Json::object(); };
    s.focus_tick_burst = [](EngineSeams::Broker, const std::string&, platform::Clock&) {
      return Json{{"accelerating", false}, {"n_trades", 40}, {"reason", "calme"}, {"insufficient", false}};
    };
    s.reentry_context = [](EngineSeams::Broker, const std::string&) { return Json{{"available", false}}; };
    s.rescan_or_idle = [](JorvaneManager& jv, const std::string&, const std::optional<std::string>&) {
      jv._abort_to_idle();
    };
    return s;
  }
  static void finish(JorvaneManager& jv) {
    jv._active = false;
    jv._stop_monitor.set();
    jv._end_focus_loop();
    jv.join_threads();
    jv._stop_monitor.clear();
  }
};

TEST_F(FocusConcurrency, ApprovalAgainstTheTimeOutHasOneWinner) {
  JorvaneManager jv(&ibkr, clock, counted());
  jv._bp.update([](BrainParams& p) { p.jv_pending_timeout = 1; });
  int approved = 0, timed_out = 0;
  for (int i = 0; i < 1000; ++i) {
    jv.clear_log();
    focus_calls = 0;
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    jv._candidate.set(candidate());
    jv._pending_approval = true;
    std::latch go(2);
    Json answer;
    std::thread trader([&] {
      go.arrive_and_wait();
      answer = jv.approve_trade();
    });
    go.arrive_and_wait();
    jv._start_pending_approval_timeout("ABCD", 4);
    trader.join();
    // The approval has decided; the time-out either lost or already took the candidate.
    const bool ok = answer.value("ok", false);
    if (ok) {
      // A lost time-out ends at its next step; the engine stays in focus for the approved entry.
      EXPECT_EQ(jv.state(), JorvaneManager::S_FOCUS);
    }
    finish(jv);
    const int timeouts = count(jv, "PENDING_TIMEOUT");
    ASSERT_EQ((ok ? 1 : 0) + timeouts, 1) << "iteration " << i << " " << answer.dump();
    ASSERT_EQ(focus_calls.load(), ok ? 1 : 0) << "iteration " << i;
    approved += ok;
    timed_out += timeouts;
  }
  EXPECT_LE(most.load(), 1);
  EXPECT_EQ(approved + timed_out, 1000);
}

// The scan hands AAAA for approval; the trader's approval reads it and is held before its
// decision while AAAA's time-out drops it and the rescan hands NEWR for approval in its place. The
// approval meant for AAAA is refused and never applied to NEWR, which the trader has not seen and
// which keeps waiting; the trader's next approval takes NEWR.
struct ApprovalRaceConcurrency : ScanFixture {
  static std::string pending_answer(const std::string& ticker) {
    Json c = {{"ticker", ticker}, {"score", 4},     {"entry", 2.5},       {"stop", 2.3},
              {"target", 2.9},    {"price", 2.5},   {"relvol", 20},       {"high_of_day", 2.6},
              {"catalyst", "FDA"}, {"pending_approval", true}, {"approval_rationale", "pump"}};
    return platform::dump_compact(Json{{"status", "ok"}, {"candidate", c}, {"ranked", Json::array()}});
  }
};

TEST_F(ApprovalRaceConcurrency, AnApprovalHeldWhileTheTimeOutAndANewerCandidateComeInIsRefused) {
  JorvaneManager* p = nullptr;
  EngineSeams s = radar(p, {board(Json::array({hot("AAAA")})), board(Json::array({hot("NEWR")}))}, 2,
                        [](const std::string&) { return burst(true); });
  s.run_jorvane_scan = [this](const ScanRequest& r) {
    ++scans;
    return pending_answer(r.forced_ticker.value_or("?"));
  };
  // AAAA's real time-out is started by the test once the approval is held; NEWR's wait is only
  // counted (it must not run out under the test).
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> start_first_timeout;
  int newer_waits = 0;
  bool held = false, release = false, hold_once = true;
  s.start_pending_approval_timeout = [&](JorvaneManager& jv, const std::string& label, double score) {
    std::lock_guard g(mu);
    if (label == "AAAA")
      start_first_timeout = [&jv, label, score] { jv._start_pending_approval_timeout(label, score); };
    else
      ++newer_waits;
  };
  s.approval_between_reads = [&](JorvaneManager&) {
    std::unique_lock g(mu);
    if (!hold_once) return;
    hold_once = false;
    held = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"jv_pending_timeout", 30}}}});
  JorvaneManager jv(&ibkr, clock, std::move(s));
  p = &jv;
  ASSERT_TRUE(jv.start("SEMI_AUTO")["ok"]);
  auto first_waiting = [&] {
    std::lock_guard g(mu);
    return static_cast<bool>(start_first_timeout);
  };
  ASSERT_TRUE(testing::eventually(first_waiting));
  ASSERT_EQ(jv.candidate()["ticker"], "AAAA");
  ASSERT_TRUE(jv._pending_approval.load());

  Json answer;
  std::thread trader([&] { answer = jv.approve_trade(); });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return held; }));
  }
  start_first_timeout();
  const bool newer = testing::eventually([&] {
    std::lock_guard g(mu);
    return newer_waits == 1;
  });
  const Json handed = jv.candidate();  // NEWR as the scan handed it
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  trader.join();
  ASSERT_TRUE(newer);
  EXPECT_EQ(count(jv, "PENDING_TIMEOUT"), 1);

  EXPECT_EQ(answer, (Json{{"ok", false}, {"message", "Approbation annulee -- timeout deja traite"}}));
  EXPECT_EQ(count(jv, "APPROVE_ABORT"), 1);
  EXPECT_EQ(count(jv, "TRADE_APPROVED"), 0);
  EXPECT_EQ(focus_calls.load(), 0);
  // NEWR waits as the scan handed it: untouched and still pending.
  EXPECT_EQ(jv.state(), EngineState::focus);
  EXPECT_TRUE(jv._pending_approval.load());
  EXPECT_EQ(handed["ticker"], "NEWR");
  EXPECT_EQ(jv.candidate(), handed);

  // The trader, now shown NEWR, approves it.
  EXPECT_EQ(jv.approve_trade()["ok"], true);
  EXPECT_TRUE(testing::eventually([&] { return focus_calls.load() == 1; }));
  EXPECT_EQ(jv.candidate()["ticker"], "NEWR");
  jv.stop();
  jv.join_threads();
}

TEST_F(FocusConcurrency, ATriggerAnInjectionAndAnApprovalNeverGiveTwoFocuses) {
  JorvaneManager jv(&ibkr, clock, real_focus());
  auto quote = [](double volume) {
    return Json{{"last", 5.4}, {"bid", 5.35}, {"ask", 5.4}, {"volume", volume}, {"close", 5.0}};
  };
  ibkr.set_price("INJ", 2.0);
  for (int i = 0; i < 200; ++i) {
    clock.set(platform::eastern_to_wall(2026, 12, 21, 10, 0));
    jv.clear_log();
    jv._add_to_watchlist("RISE", "gap", 3);
    ibkr.set_quote_steps("RISE", {quote(1'600'000)});  // +60 % on the baseline below
    std::map<std::string, double> base{{"RISE", 1'000'000}};
    jv._active = true;
    {
      std::lock_guard g(jv._lock);
      jv._state = JorvaneManager::S_SCANNING;
      jv._candidate.set(nullptr);
    }
    std::latch go(3);
    bool triggered = false;
    Json injected, approved;
    std::thread monitor([&] {
      go.arrive_and_wait();
      triggered = jv._watchlist_monitor_pass(base);
    });
    std::thread page([&] {
      go.arrive_and_wait();
      injected = jv.inject_candidate(Json{{"ticker", "INJ"}, {"entry", 2.0}, {"stop", 1.8}, {"target", 2.4}});
    });
    std::thread phone([&] {
      go.arrive_and_wait();
      approved = jv.approve_trade();
    });
    monitor.join();
    page.join();
    phone.join();
    finish(jv);
    const bool inj = injected.value("ok", false);
    ASSERT_NE(triggered, inj) << "iteration " << i << " " << injected.dump();
    ASSERT_FALSE(approved.value("ok", true)) << approved.dump();
    ASSERT_LE(count(jv, "FOCUS_LOOP_START"), 1) << "iteration " << i;
  }
}

TEST_F(FocusConcurrency, TwoFocusStartsNeverRunTwoLoopsAtOnce) {
  JorvaneManager jv(&ibkr, clock, real_focus());
  ibkr.set_price("ABCD", 5.10);
  for (int i = 0; i < 100; ++i) {
    clock.set(platform::eastern_to_wall(2026, 12, 21, 10, 0));  // far from the cut-off
    jv.clear_log();
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    jv._candidate.set(candidate());
    std::latch go(2);
    std::thread approval([&] {
      go.arrive_and_wait();
      jv._start_focus_thread();
    });
    go.arrive_and_wait();
    jv._start_focus_thread();
    approval.join();
    jv.join_threads();  // the surviving loop ends by its time-out
    // Each loop logs its start and its end; a loop that ran beside another would show two starts
    // in a row.
    std::vector<std::string> seen;
    for (const auto& e : jv.log_tail(1000))
      if (e.event == "FOCUS_LOOP_START" || e.event == "FOCUS_LOOP_END" || e.event == "FOCUS_ABANDON")
        seen.push_back(e.event);
    for (size_t k = 1; k < seen.size(); ++k)
      ASSERT_FALSE(seen[k] == "FOCUS_LOOP_START" && seen[k - 1] == "FOCUS_LOOP_START") << "iteration " << i;
    ASSERT_EQ(count(jv, "FOCUS_ABANDON"), 1) << "iteration " << i;
    ASSERT_EQ(jv.state(), JorvaneManager::S_IDLE);
    finish(jv);
  }
}

TEST_F(FocusConcurrency, StopEndsEveryWait) {
  // Waits hold in real time until something ends them: only the stop can.
  clock.set_io_grace(std::chrono::milliseconds(60'000));
  core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"jv_bg_scan_enabled", 3}}}});
  EngineSeams s = quiet_seams();
  s.background_scan_loop = [](JorvaneManager& jv) { jv._background_scan_loop(); };
  s.watchlist_monitor = [](JorvaneManager& jv) { jv._watchlist_monitor_loop(); };
  JorvaneManager jv(&ibkr, clock, std::move(s));
  jv._add_to_watchlist("CALM", "gap", 3);
  ibkr.set_price("CALM", 3.0);
  jv._active = true;
  jv._state = JorvaneManager::S_FOCUS;
  jv._candidate.set(candidate());
  jv._spawn("JvBgScan", [&jv] { jv._seams.background_scan_loop(jv); });
  jv._spawn("WLMonitor", [&jv] { jv._seams.watchlist_monitor(jv); });
  for (int i = 0; i < 5000 && clock.waiting() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.waiting(), 2);  // the rescan's first minute and the monitor's pass
  jv.stop();
  jv.join_threads();
  for (auto w : clock.waits()) EXPECT_LT(w, std::chrono::seconds(30)) << "a wait ran out instead of ending";
  EXPECT_EQ(clock.waiting(), 0);
  EXPECT_EQ(count(jv, "RUNNER_PICKER"), 0);
  std::vector<std::string> ends;
  for (const auto& e : jv.log_tail(1000))
    if (e.detail == "Thread background termine" || e.detail == "👀 Monitor watchlist arrete") ends.push_back(e.detail);
  EXPECT_EQ(ends.size(), 2u);
}

}  // namespace
}  // namespace zetrona::engine::test
