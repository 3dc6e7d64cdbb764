// Wall time of one simulated radar day, 04:00 to 20:00 US Eastern on a virtual clock: the scan
// loop turns its free pre-gate every minute over a board with one hot ticker whose burst stays weak
// (so every turn logs its events and no AI scan is woken), with the engine's whole event path.
#include "engine/jorvane.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"
#include "quiet_stdout.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace zetrona;

namespace {

void BM_RadarDay(benchmark::State& state) {
  testing::TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  long long cycles = 0;
  for (auto _ : state) {
    platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 4, 0)};
    clock.set_io_grace(std::chrono::milliseconds(0));
    const platform::WallTime end = platform::eastern_to_wall(2026, 12, 21, 20, 0);
    testing::SimBroker broker(clock);
    engine::EngineSeams s = engine::default_engine_seams();
    engine::JorvaneManager* p = nullptr;
    s.momentum_prescan = [&](engine::EngineSeams::Broker, const std::set<std::string>&, int, double, double, double) {
      ++cycles;
      if (clock.now() >= end) {
        p->_active = false;
        p->_stop_monitor.set();
      }
      return Json{{"hot", Json::array({{{"ticker", "ABCD"}, {"price", 2.5}, {"move_1min", 1.2}, {"move_2min", 2.0}}})},
                  {"base", Json::array({{{"ticker", "EFGH"}, {"move_long", 3.0}, {"move_1min", 0.4}}})},
                  {"faded", Json::array({"IJKL"})},
                  {"scanned", 15}};
    };
    s.tick_burst_confirm = [](engine::EngineSeams::Broker, const std::string&) {
      return Json{{"accelerating", false}, {"reason", "CVD faible"}, {"n_trades", 30}};
    };
    QuietStdout quiet;
    engine::JorvaneManager jv(&broker, clock, std::move(s));
    p = &jv;
    jv.start("SEMI_AUTO");
    jv.join_threads();
  }
  state.counters["cycles_per_day"] = benchmark::Counter(static_cast<double>(cycles) / state.iterations());
}
BENCHMARK(BM_RadarDay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
