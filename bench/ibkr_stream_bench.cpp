// Soak of the stock adapter's streaming path on loopback: 5 symbols at 500 prints/s each plus
// 5,000 depth updates/s through the fake TWS, while 4 readers copy the tape (newest 50) and the
// book of every symbol 10 times a second. Bounded to a few seconds of wall time. Reports the
// prints recorded per second, what was lost, and the readers' copy times.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"
#include "platform/secret_store.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace zetrona;
using namespace std::chrono_literals;

const char* SYMBOLS[] = {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE"};

void BM_StreamSoak(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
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

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long long> copies{0}, copy_ns_max{0}, copy_ns_sum{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&] {
        while (!stop.load()) {
          for (const char* s : SYMBOLS) {
            const auto t0 = std::chrono::steady_clock::now();
            auto tape = ib.ts_buffer()->newest(s, 50);
            auto book = ib.get_l2_snapshot(s);
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count();
            benchmark::DoNotOptimize(tape);
            benchmark::DoNotOptimize(book);
            copies.fetch_add(1);
            copy_ns_sum.fetch_add(ns);
            long long prev = copy_ns_max.load();
            while (ns > prev && !copy_ns_max.compare_exchange_weak(prev, ns)) {
            }
          }
          std::this_thread::sleep_for(100ms);
        }
      });

    // The feed: every 10 ms, 5 prints per symbol and 50 depth updates, written as one burst.
    long long sent = 0;
    const auto start = std::chrono::steady_clock::now();
    long long base = 1766323000;
    for (int tick = 0; tick < seconds * 100; ++tick) {
      std::string burst;
      for (size_t i = 0; i < tick_req.size(); ++i) {
        for (int k = 0; k < 5; ++k) {
          const double px = 2.0 + ((tick * 5 + k) % 40) * 0.01;
          burst += testing::tws_frame({"99", tick_req[i], "2", std::to_string(base + tick / 100),
                                       platform::format_number(px), "100", "0", "ISLAND", ""});
          ++sent;
        }
        for (int k = 0; k < 10; ++k) {
          const int side = k % 2;
          const double px = side ? 1.99 - k * 0.01 : 2.41 + k * 0.01;
          burst += testing::tws_frame({"13", "1", depth_req[i], std::to_string(k / 2), "NSDQ", tick == 0 ? "0" : "1",
                                       std::to_string(side), platform::format_number(px), "300", "1"});
        }
      }
      fake.send_raw(burst);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
    }
    // Let the loop drain, bounded.
    long long seen = 0;
    const long long first_seq = 0;
    for (int i = 0; i < 200; ++i) {
      seen = 0;
      for (const char* s : SYMBOLS) {
        auto last = ib.ts_buffer()->newest(s, 1);
        if (!last.empty()) seen = std::max(seen, *last[0].seq);
      }
      if (seen - first_seq >= sent) break;
      std::this_thread::sleep_for(10ms);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    for (auto& t : readers) t.join();
    state.counters["prints_per_s"] = static_cast<double>(seen) / elapsed;
    state.counters["prints_lost"] = static_cast<double>(sent - seen);
    state.counters["reader_copies"] = static_cast<double>(copies.load());
    state.counters["copy_us_mean"] = copies.load() ? copy_ns_sum.load() / 1e3 / copies.load() : 0.0;
    state.counters["copy_us_max"] = copy_ns_max.load() / 1e3;
  }
  ib.disconnect();
}
BENCHMARK(BM_StreamSoak)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
