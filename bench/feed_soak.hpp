// What the exchange feed soaks share: readers that copy every symbol's trade buffer and book ten
// times a second while the feed writes, the steady clock in microseconds that the trade messages
// carry as their price, and the report of the soak's counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

inline long long steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Four threads copying each symbol's buffer and book every 100 ms until `stop`.
template <class Adapter>
class SoakReaders {
 public:
  SoakReaders(Adapter& adapter, const std::vector<std::string>& symbols) {
    for (int r = 0; r < 4; ++r)
      _threads.emplace_back([this, &adapter, &symbols] {
        while (!_stop) {
          for (const auto& s : symbols) {
            benchmark::DoNotOptimize(adapter.ts_buffer()->copy(s));
            benchmark::DoNotOptimize(adapter.get_l2_snapshot(s));
            ++_copies;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
  }
  ~SoakReaders() { stop(); }
  SoakReaders(const SoakReaders&) = delete;
  SoakReaders& operator=(const SoakReaders&) = delete;
  // Stops and joins the readers; answers how many copies they made.
  long long stop() {
    _stop = true;
    for (auto& t : _threads)
      if (t.joinable()) t.join();
    return _copies.load();
  }

 private:
  std::atomic<bool> _stop{false};
  std::atomic<long long> _copies{0};
  std::vector<std::thread> _threads;
};

// seq_gaps, prints_lost, delay_us_p50 / delay_us_p99 (of `delays_us`, sorted here) and reader_copies.
inline void report_soak(benchmark::State& st, std::vector<double>& delays_us, long long gaps, long long lost,
                        long long copies) {
  std::sort(delays_us.begin(), delays_us.end());
  auto pct = [&](double q) { return delays_us.empty() ? 0.0 : delays_us[static_cast<size_t>(q * (delays_us.size() - 1))]; };
  st.counters["seq_gaps"] = static_cast<double>(gaps);
  st.counters["prints_lost"] = static_cast<double>(lost);
  st.counters["delay_us_p50"] = pct(0.5);
  st.counters["delay_us_p99"] = pct(0.99);
  st.counters["reader_copies"] = static_cast<double>(copies);
}
