// Hot paths of the Bitunix adapter against the fake exchange on loopback.
// - BM_DepthMessage / BM_TradeMessage: one recorded public message (15 levels a side; 5 prints)
//   decoded and applied to the book or the trade buffer, as the socket thread does; items/s is
//   messages per second. `/in_place:1` is the socket's reader, `/in_place:0` the parsed document
//   (the reader before it, and still the one of messages read elsewhere), in the same run.
// - BM_Sign: the request signature; BM_CachedQuote: get_quote answered from the feed's ticker.
// - BM_Soak/60 (BM_Soak/5 for a quick check): 12 symbols, 2,000 depth and 1,000 trade messages a
//   second in all through the fake's socket, 4 readers copying every symbol's buffer and book 10
//   times a second. Reported: messages_per_s (the rate the fake kept), seq_gaps (holes or repeats
//   in the adapter-wide numbering seen by a watcher that polls every symbol's buffer; must be 0),
//   prints_lost, and delay_us_p50/p99 from the fake's write of a trade message to the first copy
//   that holds its prints.
#include "brokers/bitunix/bitunix_manager.hpp"
#include "fakes/fake_bitunix.hpp"
#include "platform/numbers.hpp"

#include "feed_soak.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace zetrona;
using Steady = std::chrono::steady_clock;

struct Rig {
  platform::FakeClock clock{platform::from_epoch(1732178880.0)};
  testing::FakeBitunix fake{clock};
  std::unique_ptr<brokers::BitunixManager> bx;
  Rig() {
    brokers::BitunixManager::Options o;
    o.rest_base = fake.rest_base();
    o.ws_public = fake.ws_public();
    o.ws_private = fake.ws_private();
    o.keepalive = std::chrono::milliseconds(0);
    bx = std::make_unique<brokers::BitunixManager>(clock, o);
    bx->connect(testing::FakeBitunix::KEY, testing::FakeBitunix::SECRET);
    testing::FakeWsServer::wait([&] { return bx->_ws_ready(); });
  }
  ~Rig() { bx->disconnect(); }
};

std::string depth_message(int i) {
  Json b = Json::array(), a = Json::array();
  for (int k = 0; k < 15; ++k) {
    b.push_back({platform::format_fixed(100.0 - k * 0.1 - (i % 7) * 0.01, 2), "1.25"});
    a.push_back({platform::format_fixed(100.1 + k * 0.1 + (i % 7) * 0.01, 2), "0.75"});
  }
  Json m = {{"ch", "depth_books"}, {"symbol", "BTCUSDT"}, {"ts", 1732178884994LL}, {"data", {{"b", b}, {"a", a}}}};
  return m.dump();
}

std::string trade_message(const std::string& sym, long long t0, int n, double price) {
  Json d = Json::array();
  for (int k = 0; k < n; ++k)
    d.push_back({{"p", platform::format_fixed(price + k * 0.01, 2)}, {"q", "0.01"}, {"m", k % 2 == 0}, {"t", t0 + k}});
  Json m = {{"ch", "trade"}, {"symbol", sym}, {"ts", t0}, {"data", d}};
  return m.dump();
}

void BM_DepthMessage(benchmark::State& st) {
  Rig rig;
  rig.bx->subscribe_symbol("btc");
  testing::FakeWsServer::wait([&] { return rig.bx->_subscribed_symbols().size() == 1; });
  std::vector<std::string> msgs;
  for (int i = 0; i < 64; ++i) msgs.push_back(depth_message(i));
  size_t i = 0;
  const bool in_place = st.range(0) == 1;
  for (auto _ : st) rig.bx->_on_public_message(msgs[i++ & 63], 1732178885.0, in_place);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DepthMessage)->ArgName("in_place")->Arg(1)->Arg(0);

void BM_TradeMessage(benchmark::State& st) {
  Rig rig;
  rig.bx->subscribe_symbol("btc");
  testing::FakeWsServer::wait([&] { return rig.bx->_subscribed_symbols().size() == 1; });
  const std::string msg = trade_message("BTCUSDT", 1732178884994LL, 5, 100.0);
  const bool in_place = st.range(0) == 1;
  for (auto _ : st) rig.bx->_on_public_message(msg, 1732178885.0, in_place);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TradeMessage)->ArgName("in_place")->Arg(1)->Arg(0);

void BM_Sign(benchmark::State& st) {
  const std::string body = R"({"symbol":"BTCUSDT","side":"BUY","tradeSide":"OPEN","orderType":"MARKET","qty":0.01})";
  for (auto _ : st)
    benchmark::DoNotOptimize(brokers::bitunix::sign("key", "secret", "0123456789abcdef0123456789abcdef",
                                                    "1732178884994", "", body));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_CachedQuote(benchmark::State& st) {
  Rig rig;
  rig.bx->subscribe_symbol("btc");
  rig.fake.push_ticker("BTCUSDT", Json{{"last", "100.5"}, {"bid1", "100.4"}, {"ask1", "100.6"}, {"open", "99"}});
  testing::FakeWsServer::wait([&] { return rig.bx->get_quote("btc").value("source", "") == "Bitunix_WS"; });
  for (auto _ : st) benchmark::DoNotOptimize(rig.bx->get_quote("btc"));
}
BENCHMARK(BM_CachedQuote)->Unit(benchmark::kMicrosecond);

void BM_Soak(benchmark::State& st) {
  const int seconds = static_cast<int>(st.range(0));
  Rig rig;
  std::vector<std::string> syms;
  for (int i = 0; i < 12; ++i) {
    syms.push_back("S" + std::to_string(i) + "USDT");
    rig.bx->subscribe_symbol(syms.back());
  }
  testing::FakeWsServer::wait([&] { return rig.bx->_subscribed_symbols().size() == 12; });
  std::atomic<bool> stop{false};
  SoakReaders readers(*rig.bx, syms);
  // Each trade message's prints carry its send instant (steady µs) as their price.
  std::mutex mu;
  std::vector<double> delays_us;
  std::map<long long, int> seen_seq;
  long long gaps = 0, prints_seen = 0;
  std::thread watcher([&] {
    std::map<std::string, long long> last;
    while (!stop) {
      for (const auto& s : syms) {
        for (const auto& p : rig.bx->ts_buffer()->since(s, last[s])) {
          const long long now_us = steady_us();
          std::lock_guard g(mu);
          if (++seen_seq[*p.seq] > 1) ++gaps;
          last[s] = *p.seq;
          ++prints_seen;
          delays_us.push_back(static_cast<double>(now_us) - p.price);
        }
      }
    }
  });
  long long sent_prints = 0, sent_messages = 0;
  double pushing_s = 0;
  for (auto _ : st) {
    auto start = Steady::now();
    const int ticks = seconds * 100;  // every 10 ms: 20 depth + 10 trade messages
    for (int t = 0; t < ticks; ++t) {
      for (int k = 0; k < 20; ++k) {
        const auto& s = syms[static_cast<size_t>((t * 20 + k) % 12)];
        rig.fake.push_depth(s, Json::array({{"100.0", std::to_string(1 + k)}}), Json::array({{"100.1", "1"}}));
      }
      for (int k = 0; k < 10; ++k) {
        const auto& s = syms[static_cast<size_t>((t * 10 + k) % 12)];
        const double us = static_cast<double>(steady_us());
        Json d = Json::array();
        for (int q = 0; q < 2; ++q) d.push_back({{"p", us}, {"q", "0.01"}, {"m", false}, {"t", 1732178884994LL}});
        rig.fake.push_trades(s, d);
        sent_prints += 2;
      }
      sent_messages += 30;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (t + 1)));
    }
    pushing_s = std::chrono::duration<double>(Steady::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  stop = true;
  const long long copies = readers.stop();
  watcher.join();
  std::lock_guard g(mu);
  // Seq numbers must cover 1..max without holes.
  long long expect = 1;
  for (const auto& [seq, n] : seen_seq) {
    if (seq != expect) gaps += seq - expect;
    expect = seq + 1;
  }
  report_soak(st, delays_us, gaps, sent_prints - prints_seen, copies);
  st.counters["messages_per_s"] = static_cast<double>(sent_messages) / pushing_s;
}
BENCHMARK(BM_Soak)->Arg(5)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
