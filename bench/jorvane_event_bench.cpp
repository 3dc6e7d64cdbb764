// Cost of one engine event (record, print, and the status text for the page push) and of the
// status record alone, at full size: a position, a candidate, 10 ranked, 50 events shown and the
// whole price history. Each figure has its document twin in the same run: the record built as a
// document and dumped, as the push did before it was written straight to text.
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
    // A full price history: the cap of samples, one poll each, with a rising day volume.
    for (size_t i = 0; i < engine::JorvaneManager::PRICE_HISTORY_CAP; ++i) {
      clock.advance(std::chrono::seconds(5));
      jv->_record_price(2.40 + 0.0001 * static_cast<double>(i % 300), 1'000'000.0 + 250.0 * static_cast<double>(i));
    }
  }
};

// The page push as the program makes it: the status text handed to the window.
void BM_LogEvent(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  s.jv->add_text_listener([&s](std::string_view text) { s.bytes += text.size(); });
  for (auto _ : state) s.jv->_log_event("FOCUS_WAIT", "ABCD prix 2.49 < entrée 2.51");
  state.counters["status_bytes"] = static_cast<double>(s.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LogEvent)->Unit(benchmark::kMicrosecond);

// The same push through the document: the record built, then dumped.
void BM_LogEventDocument(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  s.jv->add_listener([&s](const Json& status) { s.bytes += platform::dump_compact(status).size(); });
  for (auto _ : state) s.jv->_log_event("FOCUS_WAIT", "ABCD prix 2.49 < entrée 2.51");
  state.counters["status_bytes"] = static_cast<double>(s.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LogEventDocument)->Unit(benchmark::kMicrosecond);

// The full status record as the page receives it, written straight to text.
void BM_StatusText(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.jv->status_text());
}
BENCHMARK(BM_StatusText)->Unit(benchmark::kMicrosecond);

// The record as a document, for the callers that read its fields, and the document dumped.
void BM_StatusDict(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.jv->status_dict());
}
BENCHMARK(BM_StatusDict)->Unit(benchmark::kMicrosecond);

void BM_StatusDictDump(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(platform::dump_compact(s.jv->status_dict()));
}
BENCHMARK(BM_StatusDictDump)->Unit(benchmark::kMicrosecond);

}  // namespace
