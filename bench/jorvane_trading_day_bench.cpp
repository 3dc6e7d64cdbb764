// One whole trading day, 09:30 to 16:00 US Eastern, on a virtual clock whose waits park until their
// deadline (each engine thread keeps its own cadence): the in-process broker quotes every
// second along a scripted path, the scan answers a candidate on a new ticker after each trade,
// and the real engine takes it through focus, the bracket entry, the position monitor with its
// watchdog and tape exits, the verified close and the finalisation with its journal entry. The
// readings that would need a live feed (bursts, the tape, the gardien) answer "go"; the model is
// never called. Reported: wall time and CPU time of the day, monitor turns, trades. With
// ZT_BENCH_LOG set the engine's events stay on the standard output.
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "engine/jorvane.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"
#include "quiet_stdout.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

using namespace zetrona;
using std::chrono::seconds;

namespace {

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The scripted day: a new ticker after each trade (or after a refusal put the last one aside),
// quoted every second from the moment it is offered. Even tickers climb through the target and
// fall back through the runner's break-even stop; odd ones fade through their stop. Every path
// ends under any stop, so no trade outlives its hour.
struct Day {
  platform::FakeClock& clock;
  testing::SimBroker& broker;
  std::mutex mu;
  int offered = 0;
  std::string current;

  Day(platform::FakeClock& c, testing::SimBroker& b) : clock(c), broker(b) {}

  std::string candidate(const std::set<std::string>& excluded) {
    std::lock_guard g(mu);
    if (!current.empty() && !excluded.count(current) && broker.fills(current).empty()) return current;
    char name[16];
    std::snprintf(name, sizeof name, "TK%03d", ++offered);
    current = name;
    const bool winner = offered % 2 == 0;
    std::vector<testing::SimBroker::PricePoint> path;
    const auto t0 = clock.now();
    for (int s = 0; s <= 3600; ++s) {
      double px;
      if (s < 120)
        px = 1.96 + 0.04 * s / 120.0;
      else if (winner)
        px = s < 720 ? 2.00 + 0.10 * (s - 120) / 600.0 : std::max(2.10 - 0.25 * (s - 720) / 900.0, 1.85);
      else
        px = std::max(2.00 - 0.15 * (s - 120) / 300.0, 1.85);
      px += 0.002 * std::sin(s / 7.0);  // a little noise: the quote is never frozen
      path.push_back({t0 + seconds(s), std::round(px * 1000.0) / 1000.0});
    }
    broker.set_spread(current, 0.01);
    broker.set_price_path(current, std::move(path));
    return current;
  }
};

void BM_TradingDay(benchmark::State& state) {
  testing::TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  core::save_config({{"lang", "fr"},
                     {"trader_profile_intraday",
                      {{"capital", 10000}, {"risk", 1}, {"jv_loop_enabled", true}, {"jv_continuous_session", true}}}});
  long long turns = 0, trades = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 9, 30), platform::FakeClock::WaitMode::park};
    clock.set_io_grace(std::chrono::milliseconds(0));
    core::set_journal_clock(&clock);
    const platform::WallTime last_offer = platform::eastern_to_wall(2026, 12, 21, 15, 30);
    const platform::WallTime end = platform::eastern_to_wall(2026, 12, 21, 16, 0);
    testing::SimBroker broker(clock, "IBKR");
    broker.set_tier("TIER_1");
    Day day(clock, broker);
    engine::EngineSeams s = engine::default_engine_seams(clock);
    engine::JorvaneManager* p = nullptr;
    using Broker = engine::EngineSeams::Broker;
    s.momentum_prescan = [&](Broker, const std::set<std::string>& exclude, int, double, double, double) {
      if (clock.now() >= end) {
        p->_active = false;
        p->_stop_monitor.set();
        return Json{{"hot", Json::array()}, {"base", Json::array()}, {"faded", Json::array()}, {"scanned", 0}};
      }
      if (clock.now() >= last_offer)
        return Json{{"hot", Json::array()}, {"base", Json::array()}, {"faded", Json::array()}, {"scanned", 15}};
      const std::string t = day.candidate(exclude);
      return Json{{"hot", Json::array({{{"ticker", t}, {"price", 1.98}, {"move_1min", 1.2}, {"move_2min", 2.5}}})},
                  {"base", Json::array()},
                  {"faded", Json::array()},
                  {"scanned", 15}};
    };
    s.tick_burst_confirm = [](Broker, const std::string&) {
      return Json{{"accelerating", true}, {"cvd_pct", 30.0}, {"aggressor_pct", 66.0}, {"n_trades", 80},
                  {"reason", "CVD +30%"}};
    };
    s.run_jorvane_scan = [&](const engine::ScanRequest& r) {
      const std::string t = r.forced_ticker.value_or("");
      Json cand{{"ticker", t},   {"entry", 2.00},  {"stop", 1.90},       {"target", 2.40},
                {"score", 5},    {"relvol", 25.0}, {"high_of_day", 2.05}, {"catalyst", "FDA"},
                {"price", 1.99}, {"psy_support", 1.95}};
      return platform::dump_compact(Json{{"status", "ok"}, {"candidate", cand}, {"ranked", Json::array({cand})}});
    };
    s.run_tape_confirm = [](const Json&, Broker, int, const std::string&, const std::string&, const std::string& mode) {
      if (mode == "hold") return Json{{"verdict", "HOLD"}, {"confidence", "MEDIUM"}, {"go", true}};
      return Json{{"go", true}, {"verdict", "BUY"}, {"confidence", "HIGH"}, {"ts_trades", 120}};
    };
    s.gardien_ready = [](brokers::BrokerAdapter&, const std::string&, std::optional<double>, platform::Clock&) {
      selection::GardienVerdict v;
      v.go = true;
      v.why = "reprise VWAP";
      return v;
    };
    s.detect_fcnh = [](Broker, const std::string&) {
      return Json{{"fcnh", false}, {"below_ema9", false}, {"bearish_marubozu", false}};
    };
    s.focus_tick_burst = [](Broker, const std::string&, platform::Clock& c) {
      c.sleep_for(seconds(10));  // a burst reads the tape for 10 s
      return Json{{"accelerating", true}, {"cvd_pct", 30.0}, {"aggressor_pct", 66.0}, {"n_trades", 80},
                  {"reason", "CVD +30%"}, {"owned", false}};
    };
    s.tick_burst_for = [](Broker, const std::string&, double duration, platform::Clock& c) {
      c.sleep_for(platform::seconds(duration));
      return Json{{"accelerating", false}, {"n_trades", 40}, {"reason", "normal"}};
    };
    s.reentry_context = [](Broker, const std::string&) { return Json{{"available", true}, {"ema9_5m", 1.95}}; };
    s.float_shares = [](const std::string&) -> std::optional<double> { return 8e6; };
    s.make_pm_intel = [](engine::JorvaneManager&) -> std::shared_ptr<engine::PreMarketView> { return nullptr; };
    s.is_wave_time = [](const platform::ZonedTime&) -> std::optional<int> { return std::nullopt; };
    s.scan_error_alert = [](const std::string&, long long, int) {};
    s.telegram_pending_alert = [](engine::JorvaneManager&, const std::string&, const Json&, const std::string&, int,
                                  bool) {};
    s.background_scan_loop = [](engine::JorvaneManager&) {};
    s.watchlist_monitor = [](engine::JorvaneManager&) {};
    s.run_runner_picker_scan = nullptr;

    const bool keep_log = std::getenv("ZT_BENCH_LOG") != nullptr;
    std::optional<QuietStdout> quiet;
    if (!keep_log) quiet.emplace();
    {
      engine::JorvaneManager jv(&broker, clock, std::move(s));
      p = &jv;
      const auto w0 = std::chrono::steady_clock::now();
      const double c0 = cpu_seconds();
      jv.start("AUTO", -100000.0, true);  // a continuous session, no day-loss stop
      jv.join_threads();
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
      cpu += cpu_seconds() - c0;
      turns += jv._monitor_turns.load();
      trades += static_cast<long long>(core::_load_journal_raw().size());
    }
    core::set_journal_clock(nullptr);
    std::filesystem::remove(core::_journal_file());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_s"] = cpu / n;
  state.counters["monitor_turns"] = static_cast<double>(turns) / n;
  state.counters["trades"] = static_cast<double>(trades) / n;
}
BENCHMARK(BM_TradingDay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
