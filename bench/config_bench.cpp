// Settings load and save on a 30 KB settings file.
#include "core/config_manager.hpp"
#include "fakes/test_support.hpp"

#include <benchmark/benchmark.h>

using namespace zetrona;

namespace {
struct Fixture {
  zetrona::testing::TempDir dir;
  Fixture() {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    Json big = Json::object();
    for (int i = 0; i < 300; ++i) big["trader_profile_" + std::to_string(i)] = {{"capital", 1000 + i}, {"risk", 1.5},
                                                                               {"note", std::string(40, 'n')}};
    core::save_config(big);
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}
}  // namespace

static void BM_load_config(benchmark::State& st) {
  fixture();
  for (auto _ : st) benchmark::DoNotOptimize(core::load_config());
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(fixture().dir / "config.json"));
}
BENCHMARK(BM_load_config)->Unit(benchmark::kMicrosecond);

static void BM_save_config(benchmark::State& st) {
  fixture();
  int i = 0;
  for (auto _ : st) core::save_config({{"lang", ++i % 2 ? "fr" : "en"}});
}
BENCHMARK(BM_save_config)->Unit(benchmark::kMicrosecond);
