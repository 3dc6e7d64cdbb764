// Soak of the stock adapter's streaming path on loopback: 5 symbols at 500 prints/s each plus
// 5,000 depth updates/s through the fake TWS, while 4 readers copy the tape (newest 50) and the
// book of every symbol 10 times a second. Runs 60 s (a 5 s run is registered for a quick check:
// --benchmark_filter=BM_StreamSoak/5).
//
// Every print's size is its number in its symbol's feed (1, 2, 3, ...), so the checks know which
// print they hold without trusting `seq`. Reported:
// - seq_gaps: must be 0. Counts every place where a reader's copy of a symbol is not the symbol's
//   prints in feed order with rising `seq`s, where a copy's newest `seq` is below the same reader's
//   previous copy of that symbol, where the watcher (below) finds a print missing or out of order,
//   and every hole or repeat in the adapter-wide `seq`s of all prints.
// - prints_lost: prints sent that the watcher never saw in the buffer (it would also miss prints
//   if it stalled for a whole buffer's worth, 1 s of one symbol's feed, which then shows here).
// - delay_us_p50/p99/max: per print, from the instant just before the fake TWS writes the burst
//   holding it to the socket until a reader first finds it in the trade buffer. A watcher thread
//   polls the newest print of every symbol without pause and stamps each print when a copy holding
//   it returns. The figure therefore covers the socket write and the loopback hop, the client's
//   read, decode and dispatch of the frames ahead of it in its burst (75 frames in all), the side
//   inference and the append, plus at most one watcher round: an upper bound on the delay from
//   frame read to reader-visible print.
// - delay_us_p99_lead: the same for the prints that open each burst (the first symbol's), which
//   wait behind at most 4 frames: the pipeline without the queue of the burst's other frames.
// - copy_us_mean/max: one reader's copy of one symbol's tape and book.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"
#include "platform/secret_store.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>

namespace {

using namespace zetrona;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::array<const char*, 5> SYMBOLS = {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE"};
constexpr int BURSTS_PER_S = 100;        // one burst every 10 ms
constexpr int PRINTS_PER_BURST = 5;      // per symbol: 500 prints/s
constexpr int DEPTH_PER_BURST = 10;      // per symbol: 5,000 depth updates/s in all
constexpr size_t READER_COPY = 50;

long long ns_since(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// The print's number in its symbol's feed.
long long number_of(const brokers::TapeTrade& p) { return static_cast<long long>(p.qty); }

// `next` is the print right after `prev` in the symbol's feed and has a higher `seq`.
bool follows(const brokers::TapeTrade& prev, const brokers::TapeTrade& next) {
  return prev.seq && next.seq && *next.seq > *prev.seq && number_of(next) == number_of(prev) + 1;
}

void atomic_max(std::atomic<long long>& a, long long v) {
  long long prev = a.load();
  while (v > prev && !a.compare_exchange_weak(prev, v)) {
  }
}

// The `q` quantile of sorted samples, in microseconds.
double quantile_us(const std::vector<long long>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  const auto i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1e3;
}

void BM_StreamSoak(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  const int bursts = seconds * BURSTS_PER_S;
  const long long per_symbol = static_cast<long long>(bursts) * PRINTS_PER_BURST;
  testing::TempDir dir;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  testing::FakeTws fake;
  fake.add_contract({"SPY", 1});
  long long con = 100;
  for (const char* s : SYMBOLS) fake.add_contract({s, ++con});
  platform::SystemClock clock;
  brokers::IBKRManager::Options o;
  o.waits.stream_confirm = 50ms;
  brokers::IBKRManager ib(clock, o);
  if (!ib.connect("127.0.0.1", fake.port()).first) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<std::string> tick_req, depth_req;
  for (const char* s : SYMBOLS) {
    ib.subscribe_symbol(s);
    for (const auto& r : fake.requests_of(97))
      if (r.get("symbol") == s) tick_req.push_back(r.get("reqId"));
    for (const auto& r : fake.requests_of(10))
      if (r.get("symbol") == s) depth_req.push_back(r.get("reqId"));
  }
  if (tick_req.size() != SYMBOLS.size() || depth_req.size() != SYMBOLS.size()) {
    state.SkipWithError("subscriptions missing");
    return;
  }
  const brokers::TradeBuffer& tape = *ib.ts_buffer();

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long long> gaps{0}, copies{0}, copy_ns_max{0}, copy_ns_sum{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&] {
        std::array<long long, SYMBOLS.size()> last_newest{};
        while (!stop.load()) {
          for (size_t i = 0; i < SYMBOLS.size(); ++i) {
            const auto t0 = Steady::now();
            auto prints = tape.newest(SYMBOLS[i], READER_COPY);
            auto book = ib.get_l2_snapshot(SYMBOLS[i]);
            const long long ns = ns_since(t0, Steady::now());
            benchmark::DoNotOptimize(book);
            copies.fetch_add(1);
            copy_ns_sum.fetch_add(ns);
            atomic_max(copy_ns_max, ns);
            for (size_t k = 1; k < prints.size(); ++k)
              if (!follows(prints[k - 1], prints[k])) gaps.fetch_add(1);
            if (!prints.empty()) {
              const long long newest = prints.back().seq.value_or(0);
              if (newest < last_newest[i]) gaps.fetch_add(1);
              last_newest[i] = newest;
            }
          }
          std::this_thread::sleep_for(100ms);
        }
      });

    // The watcher: the first instant each print is visible, by symbol and print number.
    std::vector<std::vector<Steady::time_point>> visible(SYMBOLS.size(),
                                                         std::vector<Steady::time_point>(per_symbol));
    std::vector<long long> seqs;  // every print's seq, as the watcher met them
    seqs.reserve(static_cast<size_t>(per_symbol) * SYMBOLS.size());
    std::atomic<long long> seen{0};
    std::thread watcher([&] {
      std::array<std::optional<brokers::TapeTrade>, SYMBOLS.size()> last;
      while (!stop.load()) {
        for (size_t i = 0; i < SYMBOLS.size(); ++i) {
          const long long after = last[i] ? last[i]->seq.value_or(0) : 0;
          auto top = tape.newest(SYMBOLS[i], 1);
          if (top.empty() || top[0].seq.value_or(0) <= after) continue;
          auto fresh = tape.since(SYMBOLS[i], after);
          const auto now = Steady::now();
          for (const auto& p : fresh) {
            if (last[i] ? !follows(*last[i], p) : number_of(p) != 1) gaps.fetch_add(1);
            const long long n = number_of(p);
            if (n >= 1 && n <= per_symbol && visible[i][n - 1] == Steady::time_point{}) {
              visible[i][n - 1] = now;
              seen.fetch_add(1);
            }
            if (p.seq) seqs.push_back(*p.seq);
            last[i] = p;
          }
        }
        std::this_thread::yield();
      }
    });

    // The feed: every 10 ms, 5 prints and 10 depth updates per symbol, written as one burst.
    std::vector<Steady::time_point> written(static_cast<size_t>(bursts));
    const long long sent = per_symbol * static_cast<long long>(SYMBOLS.size());
    const auto start = Steady::now();
    const long long base = 1766323000;
    for (int tick = 0; tick < bursts; ++tick) {
      std::string burst;
      for (size_t i = 0; i < SYMBOLS.size(); ++i) {
        for (int k = 0; k < PRINTS_PER_BURST; ++k) {
          const double px = 2.0 + ((tick * PRINTS_PER_BURST + k) % 40) * 0.01;
          const long long number = static_cast<long long>(tick) * PRINTS_PER_BURST + k + 1;
          burst += testing::tws_frame({"99", tick_req[i], "2", std::to_string(base + tick / BURSTS_PER_S),
                                       platform::format_number(px), std::to_string(number), "0", "ISLAND", ""});
        }
        for (int k = 0; k < DEPTH_PER_BURST; ++k) {
          const int side = k % 2;
          const double px = side ? 1.99 - k * 0.01 : 2.41 + k * 0.01;
          burst += testing::tws_frame({"13", "1", depth_req[i], std::to_string(k / 2), "NSDQ", tick == 0 ? "0" : "1",
                                       std::to_string(side), platform::format_number(px), "300", "1"});
        }
      }
      written[static_cast<size_t>(tick)] = Steady::now();
      fake.send_raw(burst);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 / BURSTS_PER_S * (tick + 1)));
    }
    // Let the loop drain, bounded.
    for (int i = 0; i < 200 && seen.load() < sent; ++i) std::this_thread::sleep_for(10ms);
    const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    stop.store(true);
    for (auto& t : readers) t.join();
    watcher.join();

    // Every print took exactly one seq, and the seqs of all prints leave no hole.
    std::sort(seqs.begin(), seqs.end());
    long long seq_faults = 0;
    for (size_t k = 1; k < seqs.size(); ++k)
      if (seqs[k] != seqs[k - 1] + 1) seq_faults += seqs[k] == seqs[k - 1] ? 1 : seqs[k] - seqs[k - 1] - 1;

    // Sorted delays of the prints of symbols [from, to).
    auto delays_of = [&](size_t from, size_t to) {
      std::vector<long long> out;
      out.reserve(static_cast<size_t>(per_symbol) * (to - from));
      for (size_t i = from; i < to; ++i)
        for (long long n = 0; n < per_symbol; ++n)
          if (visible[i][n] != Steady::time_point{})
            out.push_back(ns_since(written[static_cast<size_t>(n / PRINTS_PER_BURST)], visible[i][n]));
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto delays = delays_of(0, SYMBOLS.size());

    state.counters["prints_per_s"] = static_cast<double>(seen.load()) / elapsed;
    state.counters["prints_lost"] = static_cast<double>(sent - seen.load());
    state.counters["seq_gaps"] = static_cast<double>(gaps.load() + seq_faults);
    state.counters["delay_us_p50"] = quantile_us(delays, 0.50);
    state.counters["delay_us_p99"] = quantile_us(delays, 0.99);
    state.counters["delay_us_max"] = delays.empty() ? 0.0 : static_cast<double>(delays.back()) / 1e3;
    state.counters["delay_us_p99_lead"] = quantile_us(delays_of(0, 1), 0.99);
    state.counters["reader_copies"] = static_cast<double>(copies.load());
    state.counters["copy_us_mean"] = copies.load() ? copy_ns_sum.load() / 1e3 / copies.load() : 0.0;
    state.counters["copy_us_max"] = copy_ns_max.load() / 1e3;
  }
  ib.disconnect();
}
BENCHMARK(BM_StreamSoak)->Arg(5)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
