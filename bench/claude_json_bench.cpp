// JSON extraction of model answers: a clean fenced answer (one parse) and a broken one that runs
// every repair step, on a scan answer of about 6 KB.
#include "core/claude_client.hpp"

#include <benchmark/benchmark.h>

using namespace zetrona;

namespace {
std::string scan_answer(bool broken) {
  std::string body = "{\n  \"ticker\": \"ABCD\",\n  \"ranked\": [\n";
  for (int i = 0; i < 40; ++i) {
    body += "    {\"ticker\": \"T" + std::to_string(i) + "\", \"score\": " + std::to_string(i % 10) +
            ", \"reason\": \"volume relatif élevé, catalyseur du jour, float faible\", \"ok\": true}";
    body += i < 39 ? ",\n" : (broken ? ",\n" : "\n");
  }
  body += "  ],\n  \"verdict\": \"go\"\n";
  // Broken: a trailing comma above, a missing comma here and a cut-off end.
  if (broken) body += "  \"note\": \"entrée sur cassure\"\n  \"detail\": \"le volume mont";
  else body += "}";
  return "Voici l'analyse :\n```json\n" + body + "\n```\n";
}
}  // namespace

static void BM_extract_json_clean(benchmark::State& st) {
  std::string raw = scan_answer(false);
  for (auto _ : st) benchmark::DoNotOptimize(core::_extract_json(raw));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * raw.size()));
}
BENCHMARK(BM_extract_json_clean);

static void BM_extract_json_repaired(benchmark::State& st) {
  std::string raw = scan_answer(true);
  for (auto _ : st) benchmark::DoNotOptimize(core::_extract_json(raw));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * raw.size()));
}
BENCHMARK(BM_extract_json_repaired);

static void BM_scan_json(benchmark::State& st) {
  std::string raw = scan_answer(false);
  std::string doc = raw.substr(raw.find('{'), raw.rfind('}') - raw.find('{') + 1);
  for (auto _ : st) benchmark::DoNotOptimize(core::scan_json(doc));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_scan_json);
