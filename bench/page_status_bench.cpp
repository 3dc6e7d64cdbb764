// The Jorvane panel's status rendering in chromium at the engine's busiest push rate: a status
// with 50 events and 15 ranked rows, 20 pushes a second. Counters: mean and p99 push-to-render
// time in milliseconds (bench/page_status_bench.js does the measuring).
#include "platform/json.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include "build_paths.hpp"

namespace fs = std::filesystem;

static void BM_status_push_to_render_20_per_s(benchmark::State& st) {
  const fs::path src = fs::path(ZT_TEST_SOURCE_DIR).parent_path();
  const std::string cmd = "ZT_PAGE_HELPER='" + (fs::path(ZT_HELPER_DIR) / "page_bridge").string() + "' node '" +
                          (src / "bench" / "page_status_bench.js").string() + "' 200 2>&1";
  for (auto _ : st) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      st.SkipWithError("node introuvable");
      return;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    auto r = zetrona::platform::parse_json(out.substr(0, out.find('\n')));
    if (!r || !r->contains("p99_ms")) {
      st.SkipWithError(("mesure impossible : " + out.substr(0, 300)).c_str());
      return;
    }
    st.counters["mean_ms"] = (*r)["mean_ms"].get<double>();
    st.counters["p99_ms"] = (*r)["p99_ms"].get<double>();
    st.counters["pushes"] = (*r)["n"].get<double>();
  }
}
BENCHMARK(BM_status_push_to_render_20_per_s)->Iterations(1)->Unit(benchmark::kMillisecond);
