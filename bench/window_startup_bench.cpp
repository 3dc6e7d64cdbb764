// The desktop program under a private X server: time from process start to the page's first
// callback (a push from a bridge worker reaching the page), and the cost of building one push.
#include "app/scanner_api.hpp"
#include "fakes/child_process.hpp"
#include "fakes/test_support.hpp"

#include <benchmark/benchmark.h>

#include <sstream>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
bool log_has(const fs::path& folder, const std::string& needle) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind("zetrona_debug_", 0) == 0 &&
        zetrona::testing::slurp(e.path()).find(needle) != std::string::npos)
      return true;
  return false;
}
}  // namespace

static void BM_start_to_first_callback(benchmark::State& st) {
  zetrona::testing::XvfbDisplay x;
  if (!x.ok()) {
    st.SkipWithError("Xvfb indisponible");
    return;
  }
  for (auto _ : st) {
    zetrona::testing::TempDir dir;
    fs::create_directories(dir / "app/ui");
    fs::copy_file(fs::path(ZETRONA_BINARY_DIR) / "zetrona", dir / "app/zetrona");
    fs::copy_file(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/window_page.html", dir / "app/ui/index.html");
    auto start = std::chrono::steady_clock::now();
    zetrona::testing::ChildProcess app({(dir / "app/zetrona").string()},
                                       {{"DISPLAY", x.display()},
                                        {"HOME", (dir / "home").string()},
                                        {"LOCALAPPDATA", (dir / "local").string()},
                                        {"APPDATA", std::nullopt},
                                        {"NO_AT_BRIDGE", "1"},
            // No session bus here: without this, every start autolaunches one (seconds, and a
            // daemon left behind).
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"ZETRONA_INSTANCE_LOCK", "ZetronaAI_test_" + dir.path().filename().string()}});
    bool seen = zetrona::testing::wait_until([&] { return log_has(dir / "app", "FIRST_CALLBACK"); }, 60s);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    app.terminate();
    if (!seen) {
      st.SkipWithError("la page n'a pas reçu de callback");
      return;
    }
    st.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_start_to_first_callback)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

static void BM_push_script_10k(benchmark::State& st) {
  Json rec = Json::object();
  for (int i = 0; i < 100; ++i) rec["k" + std::to_string(i)] = "valeur `" + std::to_string(i) + "` ${x} \\ é" + std::string(60, 'v');
  std::string text = platform::dump_compact(rec);
  for (auto _ : st) benchmark::DoNotOptimize(app::push_script(app::page_callbacks::CmdResult, text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_push_script_10k);
