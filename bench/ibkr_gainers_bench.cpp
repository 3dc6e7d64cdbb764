// Wall time of one gainers fetch with 30 enriched rows against the loopback fake TWS, which
// answers every historical and scanner request after 5 ms. Each row costs a contract check and
// two historical requests, so the client's 45-messages-per-second throttle sets most of the time.
#include "brokers/ibkr/ibkr_market_data.hpp"
#include "fakes/fake_tws.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace zetrona;
using namespace std::chrono_literals;

void BM_TopGainers30Enriched(benchmark::State& state) {
  auto& clock = platform::system_clock();
  testing::FakeTws fake;
  fake.set_reply_delay(5ms);
  std::vector<testing::FakeScanRow> gainers, surging;
  for (int i = 0; i < 40; ++i) {
    const std::string t = "T" + std::to_string(i);
    testing::FakeContract c;
    c.symbol = t;
    c.con_id = 1000 + i;
    fake.add_contract(c);
    const std::string now = std::to_string(static_cast<long long>(clock.epoch()) - 600);
    fake.set_bars(t, "5 mins", {{now, 2.0, 2.2, 1.9, 2.1, 100000}});
    fake.set_bars(t, "1 day", {{"20260306", 1.8, 1.9, 1.7, 1.8, 500000}, {"20260309", 1.9, 2.0, 1.8, 1.9, 600000}});
    (i < 30 ? gainers : surging).push_back({t, "NASDAQ"});
  }
  fake.set_scan("TOP_PERC_GAIN", gainers);
  fake.set_scan("TOP_TRADE_RATE", surging);
  auto client = std::make_shared<brokers::tws::Client>(clock);
  client->start();
  auto ok = client->call<brokers::tws::Client::ConnectOutcome>(12s, [&](const auto& reply) {
    client->connect_attempt("127.0.0.1", fake.port(), 1,
                            [reply](brokers::tws::Client::ConnectOutcome o) { reply->set(o); });
  });
  if (!ok || !ok->ok) {
    state.SkipWithError("fake TWS did not connect");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    // A fresh adapter: no cached profile, every row asks TWS (one run: TWS paces repeats).
    brokers::IbkrMarketData md(clock, [&] { return client; }, nullptr);
    auto out = md.get_top_gainers(30);
    rows = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  client->stop();
}
BENCHMARK(BM_TopGainers30Enriched)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
