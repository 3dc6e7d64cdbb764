// Time of one trade finalisation whose exit is rebuilt from the broker's execution rows: with 1,000
// rows (600 one-share entry fills, 399 one-share partial sells, the close of the last 201), the
// exit covers more than the position held at the end, so the P&L is rebuilt from the newest rows
// (each row's time parsed, the rows sorted, commissions prorated); with 2 rows (one entry, one
// exit) the broker's figure is taken as it is. Both read the fills from the in-process broker
// and book the trade in an empty journal; their difference is the rebuild's share.
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "engine/jorvane.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"
#include "quiet_stdout.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

using namespace zetrona;
using std::chrono::seconds;

namespace {

void BM_FinalizeFromFills(benchmark::State& state) {
  const bool many = state.range(0) >= 1000;
  testing::TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  core::save_config({{"lang", "fr"}});
  platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 10, 0)};
  core::set_journal_clock(&clock);
  testing::SimBroker broker(clock, "IBKR");
  engine::EngineSeams s = engine::default_engine_seams(clock);
  s.rescan_or_idle = [](engine::JorvaneManager&, const std::string&, const std::optional<std::string>&) {};
  s.background_scan_loop = [](engine::JorvaneManager&) {};
  s.watchlist_monitor = [](engine::JorvaneManager&) {};
  QuietStdout quiet;
  engine::JorvaneManager jv(&broker, clock, std::move(s));

  // The executions: entry rows, partial sells, then the close.
  const std::string t = "ABCD";
  const double entry_time = clock.epoch();
  broker.set_spread(t, 0.0);
  broker.set_price(t, 2.00);
  const int buys = many ? 600 : 1;
  const int partials = many ? 399 : 0;
  for (int i = 0; i < buys; ++i) {
    clock.advance(seconds(1));
    broker.place_limit_order(t, many ? 1 : 201, 2.05);
  }
  broker.set_price(t, 2.10);
  for (int i = 0; i < partials; ++i) {
    clock.advance(seconds(1));
    broker.partial_close(t, 1);
  }
  clock.advance(seconds(1));
  broker.close_position(t);
  clock.advance(seconds(5));
  const size_t rows = broker.get_fills(t, entry_time)["fills"].size();

  const Json pos{{"ticker", t},       {"qty", 201},          {"entry_qty", many ? 600 : 201},
                 {"direction", "long"}, {"entry", 2.00},     {"signal_entry", 2.00},
                 {"posted_limit", 2.05}, {"stop", 1.90},     {"target", 2.40},
                 {"order_id", 100},     {"entry_time", entry_time}, {"pnl", 20.1},
                 {"pnl_pct", 5.0},      {"score", 7},        {"scan_source", "jorvane"},
                 {"partial_pnl", many ? 39.9 : 0.0}, {"tp1_done", many}};
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(core::_journal_file());
    jv._position.set(pos);
    jv._active = true;
    jv._state = engine::JorvaneManager::S_HOLD;
    state.ResumeTiming();
    jv._finalize_trade(t, 20.1, "TARGET_HIT", true, Json(nullptr), std::nullopt);
  }
  // The last finalisation's path: 1 when it rebuilt the P&L from the rows.
  int rebuilt = 0;
  for (const auto& e : jv.log_tail(20)) rebuilt += e.event == "RECON_REBUILT";
  state.counters["fill_rows"] = static_cast<double>(rows);
  state.counters["rebuilt"] = rebuilt > 0 ? 1 : 0;
  jv._active = false;
  jv.join_threads();
  core::set_journal_clock(nullptr);
}
BENCHMARK(BM_FinalizeFromFills)->Arg(2)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
