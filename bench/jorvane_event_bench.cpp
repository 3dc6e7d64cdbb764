// Cost of one engine event: record, print, and the status record built and serialised for the
// page (ASCII-escaped, as the push sends it), with a realistic status: a position, a candidate, a
// ranked list and a full event log.
#include "engine/jorvane.hpp"

#include "core/cache.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "quiet_stdout.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace zetrona;

namespace {

struct Setup {
  testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2025, 7, 15, 9, 30, 5)};
  std::unique_ptr<testing::SimBroker> sim;
  std::unique_ptr<engine::JorvaneManager> jv;
  size_t bytes = 0;

  Setup() {
    core::override_folders({dir.path(), dir.path(), false});
    sim = std::make_unique<testing::SimBroker>(clock);
    jv = std::make_unique<engine::JorvaneManager>(sim.get(), clock);
    jv->_position.set(Json{{"ticker", "ABCD"}, {"qty", 400}, {"entry", 2.51}, {"stop", 2.38}, {"target", 2.9},
                           {"order_id", 1234}, {"entry_time", 1752586205.0}, {"pnl", 12.5}, {"broker", "IBKR"},
                           {"score", 8.5}, {"strategy", "MOMENTUM"}});
    jv->_candidate.set(Json{{"ticker", "ABCD"}, {"score", 8.5}, {"entry", 2.51}, {"stop", 2.38}, {"target", 2.9},
                            {"rationale", "Cassure du plus haut pré-marché avec volume relatif élevé"}});
    Json ranked = Json::array();
    for (int i = 0; i < 10; ++i)
      ranked.push_back(Json{{"ticker", "T" + std::to_string(i)}, {"score", 5 + i * 0.3}, {"verdict", "WATCH"},
                            {"reason", "Volume en hausse, structure propre au-dessus du VWAP"}});
    jv->_ranked.set(ranked);
    for (int i = 0; i < 60; ++i) jv->_log_event("SCAN_START", "Cycle #" + std::to_string(i) + " — 12 tickers");
    jv->add_listener([this](const Json& status) {
      bytes += status.dump(-1, ' ', true, Json::error_handler_t::replace).size();
    });
  }
};

void BM_LogEvent(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  for (auto _ : state) s.jv->_log_event("FOCUS_WAIT", "ABCD prix 2.49 < entrée 2.51");
  state.counters["status_bytes"] = static_cast<double>(s.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LogEvent)->Unit(benchmark::kMicrosecond);

void BM_StatusDict(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.jv->status_dict());
}
BENCHMARK(BM_StatusDict)->Unit(benchmark::kMicrosecond);

}  // namespace
