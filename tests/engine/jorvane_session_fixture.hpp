// A small engine fixture for the session tests: a data folder with its settings, a Monday 10:00 ET
// virtual clock, an in-process broker, and seams that record what the engine handed over.
#pragma once


#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"
#include "selection/jorvane_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace zetrona::engine::test {

using platform::FakeClock;
using testing::SimBroker;
using testing::TempDir;

struct SessionFixture : ::testing::Test {
  TempDir dir;
  FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 10, 0)};  // a Monday
  SimBroker ibkr{clock, "IBKR"};
  std::atomic<int> focus_calls{0};
  std::atomic<int> monitor_calls{0};
  std::atomic<int> prescans{0};
  std::atomic<int> scans{0};
  std::mutex mu;
  std::vector<std::string> closes;  // "ticker reason emergency direction"

  SessionFixture() {
    core::override_folders({dir.path(), dir.path(), false});
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    core::save_config({{"lang", "fr"}});
    ibkr.set_tier("TIER_1");
  }
  // A test may bind the process-wide fundamentals cache to this fixture's clock: put the
  // program's own back before the clock goes.
  ~SessionFixture() override { selection::set_fund_cache(nullptr); }

  // Seams that hand nothing to the real phases: focus and the monitor are counted, the radar sees
  // a quiet board, the close goes to the broker and is recorded.
  EngineSeams quiet_seams() {
    EngineSeams s = default_engine_seams(clock);
    s.focus_loop = [this](JorvaneManager&) { ++focus_calls; };
    s.position_monitor = [this](JorvaneManager&) { ++monitor_calls; };
    s.run_tape_confirm = nullptr;  // tests that read the tape script it
    // The background watches wait on the test's clock: off unless a test starts them.
    s.background_scan_loop = [](JorvaneManager&) {};
    s.watchlist_monitor = [](JorvaneManager&) {};
    s.shadow_entry_probe = nullptr;  // its 30-minute watch would move the shared clock under the test
    s.momentum_prescan = [this](EngineSeams::Broker, const std::set<std::string>&, int, double, double, double) {
      ++prescans;
      return Json{{"hot", Json::array()}, {"base", Json::array()}, {"faded", Json::array()}, {"scanned", 12}};
    };
    s.run_jorvane_scan = [this](const ScanRequest&) {
      ++scans;
      return std::string(R"({"status":"no_candidate","message":"Aucun candidat"})");
    };
    s.scan_error_alert = [](const std::string&, long long, int) {};
    s.telegram_pending_alert = [](JorvaneManager&, const std::string&, const Json&, const std::string&, int, bool) {};
    auto close = s.close_position;
    s.close_position = [this, close](JorvaneManager& jv, const std::string& t, const std::string& reason, bool em,
                                     const std::string& dir) {
      {
        std::lock_guard g(mu);
        closes.push_back(t + " " + reason + " " + (em ? "emergency" : "normal") + " " + dir);
      }
      return close(jv, t, reason, em, dir);
    };
    return s;
  }

  static int count(const JorvaneManager& jv, const std::string& code) {
    int n = 0;
    for (const auto& e : jv.log_tail(1000)) n += e.event == code;
    return n;
  }
  static std::string detail(const JorvaneManager& jv, const std::string& code) {
    for (const auto& e : jv.log_tail(1000))
      if (e.event == code) return e.detail;
    return "";
  }
  static std::string level(const JorvaneManager& jv, const std::string& code) {
    for (const auto& e : jv.log_tail(1000))
      if (e.event == code) return e.level;
    return "";
  }
  static std::vector<std::string> codes(const JorvaneManager& jv) {
    std::vector<std::string> out;
    for (const auto& e : jv.log_tail(1000)) out.push_back(e.event);
    return out;
  }
  // Puts a held position of `qty` shares of `ticker` at the broker and in the engine.
  void hold(JorvaneManager& jv, const std::string& ticker, double qty, double price = 5.0) {
    ibkr.set_price(ticker, price);
    ibkr.place_limit_order(ticker, qty, price + 0.05);
    jv._position.set(Json{{"ticker", ticker}, {"qty", qty}, {"entry", price}, {"direction", "long"}});
  }
  static void save_counters(double realized, int trades = 1, const std::string& market = "intraday") {
    core::save_config({{"jv_session_date_" + market, "2026-12-21"},
                       {"jv_session_trades_" + market, trades},
                       {"jv_session_realized_" + market, realized},
                       {"jv_session_peak_" + market, std::max(0.0, realized)}});
  }
};

// Scripted radar, bursts and scans for the scan-loop tests.
struct ScanFixture : SessionFixture {
  std::mutex smu;
  std::vector<ScanRequest> requests;
  std::vector<std::string> bursts;

  // Ends the loop from inside one of its calls (no lock is held there).
  static void halt(JorvaneManager& jv) {
    jv._active = false;
    jv._stop_monitor.set();
  }
  static Json hot(const std::string& t, double move2 = 3.0, double move1 = 2.0, double price = 2.5) {
    return Json{{"ticker", t}, {"price", price}, {"move_1min", move1}, {"move_2min", move2}, {"ema_slope", "rising"},
                {"hot_reason", "burst"}};
  }
  static Json board(Json hot_list, long long scanned = 15) {
    return Json{{"hot", std::move(hot_list)}, {"base", Json::array()}, {"faded", Json::array()}, {"scanned", scanned}};
  }
  static Json burst(bool acc, bool insufficient = false) {
    return Json{{"accelerating", acc}, {"cvd_pct", 25.0}, {"aggressor_pct", 64.0}, {"tps", 3.2},
                {"n_trades", insufficient ? 2 : 40}, {"reason", acc ? "CVD +25%" : "CVD faible"},
                {"insufficient", insufficient}};
  }
  // Seams whose radar answers `boards` in turn (the last one repeats) and halts after `cycles` calls.
  EngineSeams radar(JorvaneManager*& jvp, std::vector<Json> boards, int cycles,
                    std::function<Json(const std::string&)> burst_of = nullptr) {
    EngineSeams s = quiet_seams();
    s.momentum_prescan = [this, &jvp, boards, cycles](EngineSeams::Broker, const std::set<std::string>&, int, double,
                                                       double, double) {
      int n = ++prescans;
      if (n > cycles) {  // the last turn sees a quiet board
        halt(*jvp);
        return board(Json::array(), 1);
      }
      return boards[std::min<size_t>(n - 1, boards.size() - 1)];
    };
    s.tick_burst_confirm = [this, burst_of](EngineSeams::Broker, const std::string& t) {
      {
        std::lock_guard g(smu);
        bursts.push_back(t);
      }
      return burst_of ? burst_of(t) : burst(false);
    };
    s.run_jorvane_scan = [this](const ScanRequest& r) {
      ++scans;
      {
        std::lock_guard g(smu);
        requests.push_back(r);
      }
      return std::string(R"({"status":"no_candidate","message":"Aucun candidat"})");
    };
    return s;
  }
  std::vector<std::string> details(const JorvaneManager& jv, const std::string& code) {
    std::vector<std::string> out;
    for (const auto& e : jv.log_tail(1000))
      if (e.event == code) out.push_back(e.detail);
    return out;
  }
};

}  // namespace zetrona::engine::test
