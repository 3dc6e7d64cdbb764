// Cost of the readings the focus loop makes every 5 s (five-minute structure plus level pressure)
// and of one daily context, on the bar counts they see in a session.
#include "analysis/daily_context.hpp"
#include "analysis/level_pressure.hpp"
#include "analysis/structure_5m.hpp"
#include "platform/clock.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace zetrona::analysis;
using zetrona::brokers::BrokerBar;

namespace {

constexpr long long T0 = 1704465000;  // 2024-01-05 09:30 US Eastern

std::vector<BrokerBar> session(int n, int step, bool as_text) {
  std::vector<BrokerBar> bars;
  for (int i = 0; i < n; ++i) {
    const long long start = T0 + static_cast<long long>(step) * i;
    BrokerBar b;
    if (as_text)
      b.date = zetrona::platform::eastern_parts(zetrona::platform::from_epoch(static_cast<double>(start)))
                   .format("%Y%m%d %H:%M:%S");
    else
      b.date = start;
    const double c = 5.0 + 0.4 * std::sin(i * 0.07) + 0.001 * i;
    b.open = c - 0.01;
    b.close = c;
    b.high = c + 0.03;
    b.low = c - 0.04;
    b.volume = 1000 + (i * 37) % 900;
    bars.push_back(b);
  }
  return bars;
}

void StructureAndPressure(benchmark::State& state) {
  const bool as_text = state.range(0) != 0;
  const auto five = session(400, 300, as_text);
  const auto one = session(960, 60, as_text);
  const double now = static_cast<double>(T0 + 960 * 60 + 30);
  for (auto _ : state) {
    auto s = read_structure_5m(five, 5.3, now);
    auto p = read_level_pressure(one, 5.5, now);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel(as_text ? "dates as text" : "dates as epoch seconds");
}
BENCHMARK(StructureAndPressure)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void DailyContext252(benchmark::State& state) {
  std::vector<BrokerBar> raw;
  for (int i = 0; i < 252; ++i) {
    BrokerBar b;
    b.date = zetrona::platform::utc_parts(zetrona::platform::from_epoch(1672531200.0 + 86400.0 * i)).date_key();
    const double c = 3.0 + 1.5 * std::sin(i * 0.05);
    b.open = c;
    b.close = c + 0.02;
    b.high = c + 0.3;
    b.low = c - 0.25;
    b.volume = 2'000'000 + (i * 7919) % 500'000;
    raw.push_back(b);
  }
  for (auto _ : state) {
    auto bars = completed_daily_bars(raw, {2100, 1, 1});
    auto ctx = compute_daily_context("ABC", bars, 2.1, 0);
    auto text = format_for_prompt(ctx);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(DailyContext252)->Unit(benchmark::kMicrosecond);

}  // namespace
