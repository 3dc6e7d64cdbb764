// Journal writes at its cap of 500 entries: adding a trade and attaching broker fills (each a
// locked read, change and atomic rewrite of the whole file).
#include "core/cache.hpp"
#include "core/journal.hpp"
#include "fakes/test_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace zetrona;

namespace {

Json trade_data() {
  return {{"jorvane", true},      {"reason", "TARGET_HIT"}, {"pnl", 38.0},          {"entry", 2.02},
          {"signal_entry", 2.0},  {"posted_limit", 2.02},   {"intended_qty", 2000}, {"entry_time", 1000.0},
          {"stop", 1.95},         {"target", 2.4},          {"direction", "long"},  {"broker", "IBKR"},
          {"tier", "TIER_1"},     {"highest", 2.41},        {"tp1_done", true},     {"scaling", 1}};
}

struct Fixture {
  zetrona::testing::TempDir dir;
  std::string last_id;
  Fixture() {
    core::override_folders({dir.path(), dir.path(), false});
    std::fflush(stdout);
    for (int i = 0; i < 500; ++i) last_id = core::_add_to_journal("T" + std::to_string(i), trade_data()).value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

static void BM_journal_add_at_500(benchmark::State& st) {
  fixture();
  for (auto _ : st) benchmark::DoNotOptimize(core::_add_to_journal("ABCD", trade_data()));
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(fixture().dir / "journal.json"));
}
BENCHMARK(BM_journal_add_at_500)->Unit(benchmark::kMillisecond);

static void BM_journal_fills_update_at_500(benchmark::State& st) {
  auto& f = fixture();
  std::string id = core::_add_to_journal("FILL", trade_data()).value();
  Json report = {{"buys", {{"avg_price", 2.03}, {"qty", 2000}}}, {"sells", {{"avg_price", 2.38}, {"qty", 2000}}},
                 {"commission", 2.5}, {"realized_pnl", 41.5}, {"entry_fill_time", 1030.0},
                 {"entry_fill_time_wall", 1030.0}, {"broker", "IBKR"}};
  for (auto _ : st) benchmark::DoNotOptimize(core::update_journal_fills(id, report));
  (void)f;
}
BENCHMARK(BM_journal_fills_update_at_500)->Unit(benchmark::kMillisecond);
