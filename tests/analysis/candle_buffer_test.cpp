// Tick candles, the level engine's walk around a round number, the buffer's signals and the
// feeder draining a live trade buffer.
#include "analysis/candle_buffer.hpp"

#include "fakes/child_process.hpp"
#include "fakes/sim_broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zetrona::analysis {
namespace {

using namespace std::chrono_literals;
using brokers::Side;
using brokers::TapeTrade;

TEST(CandleSeries, BucketsLateTradesAndUnreadablePrints) {
  CandleSeries s(10);
  s.ingest_trade(2.0, 100, "buy", 100.0);
  s.ingest_trade(2.1, 50, "sell", 105.0);
  s.ingest_trade(2.05, 10, "buy", 111.0);
  s.ingest_trade(9.9, 10, "buy", 99.0);  // an earlier bucket: dropped
  s.ingest_trade(std::numeric_limits<double>::quiet_NaN(), 10, "buy", 112.0);
  s.ingest_trade(2.05, std::numeric_limits<double>::infinity(), "buy", 112.0);
  auto done = s.completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].bucket, 10);
  EXPECT_EQ(done[0].to_json(), (Json::parse(R"({"res":10,"o":2.0,"h":2.1,"l":2.0,"c":2.1,"vol":150.0,"cvd":50.0,
      "cvd_pct":33.3,"n":2,"start_ts":100.0})")));
  ASSERT_TRUE(s.forming());
  EXPECT_EQ(s.forming()->bucket, 11);
  EXPECT_EQ(s.forming()->n_trades, 1);
  EXPECT_EQ(s.forming()->volume, 10);
}

Candle bar(double o, double h, double l, double c, double buy = 100, double sell = 50, double vol = 0) {
  Candle b;
  b.res = 10;
  b.open = o;
  b.high = h;
  b.low = l;
  b.close = c;
  b.buy_vol = buy;
  b.sell_vol = sell;
  b.volume = vol > 0 ? vol : buy + sell;
  b.n_trades = 10;
  return b;
}

// Each row walks an engine at 2.00 from APPROACH and names the event of every candle.
TEST(LevelEngine, OneEventPerTransition) {
  struct Step {
    Candle c;
    std::optional<VolCtx> ctx = std::nullopt;
    std::optional<double> pivot_low = std::nullopt;
  };
  const Step brk{bar(1.98, 2.05, 1.98, 2.04)}, retest{bar(2.04, 2.08, 2.02, 2.06)},
      held{bar(2.06, 2.07, 2.03, 2.05)};
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;  // "" for none
    const char* state;
  };
  const VolCtx quiet{100, false}, building{100, true};
  std::vector<Row> rows = {
      {"the 2.00 walk to FCMH and its invalidation",
       {brk, retest, held, {bar(2.05, 2.10, 2.04, 2.09)}, {bar(2.09, 2.09, 1.98, 1.99)}},
       {"BREAK", "RETEST_START", "HELD", "FCMH", "FCMH_INVALIDATED"}, S_REJECTED},
      {"break fails", {brk, {bar(2.04, 2.05, 1.97, 1.98)}}, {"BREAK", "BREAK_FAILED"}, S_REJECTED},
      {"beyond 2.30 without a retest", {brk, {bar(2.04, 2.35, 2.10, 2.33)}}, {"BREAK", "EXTENDED_NO_RETEST"}, S_EXT_NO_RT},
      {"quiet candle above the zone", {brk, {bar(2.04, 2.12, 2.05, 2.10)}}, {"BREAK", ""}, S_BROKEN},
      {"rejected in the retest", {brk, retest, {bar(2.05, 2.06, 1.97, 1.99)}}, {"BREAK", "RETEST_START", "REJECTED"}, S_REJECTED},
      {"wick through, then held",
       {brk, retest, {bar(2.05, 2.06, 1.99, 2.02)}, held},
       {"BREAK", "RETEST_START", "WICK_THROUGH", "HELD"}, S_HELD},
      {"a lower low than the previous pivot low is no hold",
       {brk, retest, {held.c, std::nullopt, 2.025}}, {"BREAK", "RETEST_START", ""}, S_RETESTING},
      {"selling in the pullback is no hold",
       {brk, retest, {bar(2.06, 2.07, 2.03, 2.05, 10, 400)}}, {"BREAK", "RETEST_START", ""}, S_RETESTING},
      {"rejected after the hold", {brk, retest, held, {bar(2.05, 2.06, 1.97, 1.98)}},
       {"BREAK", "RETEST_START", "HELD", "REJECTED_AFTER_HELD"}, S_REJECTED},
      {"no new high", {brk, retest, held, {bar(2.05, 2.08, 2.04, 2.07)}}, {"BREAK", "RETEST_START", "HELD", ""}, S_HELD},
      {"new high on building volume", {brk, retest, held, {bar(2.05, 2.10, 2.04, 2.06), building}},
       {"BREAK", "RETEST_START", "HELD", "FCMH"}, S_FCMH},
      {"spike held",
       {brk, retest, held, {bar(2.05, 2.12, 2.04, 2.11, 400, 100), quiet}, {bar(2.11, 2.13, 2.08, 2.12), quiet}},
       {"BREAK", "RETEST_START", "HELD", "FCMH_PENDING_SPIKE", "FCMH"}, S_FCMH},
      {"spike rejected",
       {brk, retest, held, {bar(2.05, 2.12, 2.04, 2.11, 400, 100), quiet}, {bar(2.11, 2.11, 2.02, 2.03), quiet}},
       {"BREAK", "RETEST_START", "HELD", "FCMH_PENDING_SPIKE", "SPIKE_REJECTED"}, S_HELD},
      {"spike unresolved",
       {brk, retest, held, {bar(2.05, 2.12, 2.04, 2.11, 400, 100), quiet}, {bar(2.11, 2.11, 2.06, 2.08), quiet},
        {bar(2.08, 2.11, 2.06, 2.09), quiet}},
       {"BREAK", "RETEST_START", "HELD", "FCMH_PENDING_SPIKE", "", "SPIKE_UNRESOLVED"}, S_HELD},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LevelEngine e(2.0, 3);
    std::vector<std::string> got;
    for (const Step& s : r.steps) {
      auto ev = e.on_completed_bar(s.c, s.pivot_low, s.ctx);
      got.push_back(ev ? (*ev)["event"].get<std::string>() : "");
    }
    EXPECT_EQ(got, r.events);
    EXPECT_EQ(e.state(), r.state);
    EXPECT_EQ(e.entry_armed().is_null(), e.state() != S_FCMH);
  }
}

TEST(LevelEngine, ArmedRecordOfTheCloseMode) {
  LevelEngine e(2.0, 3);
  e.on_completed_bar(bar(1.98, 2.05, 1.98, 2.04), std::nullopt);
  e.on_completed_bar(bar(2.04, 2.08, 2.02, 2.06), std::nullopt);
  auto held = e.on_completed_bar(bar(2.06, 2.07, 2.03, 2.05), std::nullopt);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (Json::parse(R"({"event":"HELD","level":2.0,"pb_low":2.02,"pb_high":2.08,"retrace_pct":0.75,
      "pb_cvd":100.0,"wick_through":0})")));
  auto fcmh = e.on_completed_bar(bar(2.05, 2.10, 2.04, 2.09), std::nullopt);
  ASSERT_TRUE(fcmh);
  EXPECT_EQ(e.entry_armed(), (Json::parse(R"({"level":2.0,"strength":3,"fcmh_high":2.1,"pb_low":2.02,"ext_high":2.08,
      "retrace_pct":0.75,"shallow_ok":false,"pb_cvd":100.0,"vol_mode":"close","vol_building":false,"low_vol":true,
      "wick_through":0,"stop_suggest":1.994,"bar_cvd":50.0})")));
}

// Five trades make one 10 s candle that is not thin: open, high, low, close, close.
void candle(CandleBuffer& b, double t0, double o, double h, double l, double c, Side side = Side::buy) {
  std::vector<TapeTrade> ts;
  double t = t0;
  for (double p : {o, h, l, c, c}) {
    TapeTrade x;
    x.price = p;
    x.qty = 100;
    x.side = side;
    x.ts = t += 1;
    ts.push_back(x);
  }
  b.ingest(ts);
}

TEST(CandleBuffer, WalkArmsFcmhThenANewEngineAfterTheInvalidation) {
  platform::FakeClock clock{platform::from_epoch(1000)};
  CandleBuffer b("abcd", {10}, 2, {}, clock);
  EXPECT_EQ(b.series(10).min_trades(), 5);
  EXPECT_EQ(CandleBuffer("X", {10, 60}, 2, 7).series(60).min_trades(), 7);
  candle(b, 1000, 1.94, 1.96, 1.93, 1.95);  // engine at 2.00
  candle(b, 1010, 1.98, 2.05, 1.98, 2.04);
  candle(b, 1020, 2.04, 2.08, 2.02, 2.06);
  candle(b, 1030, 2.06, 2.07, 2.03, 2.05);
  candle(b, 1040, 2.05, 2.10, 2.04, 2.09);
  candle(b, 1050, 2.09, 2.09, 2.09, 2.09);  // completes the FCMH candle
  Json ready = b.fcmh_ready();
  ASSERT_FALSE(ready.is_null()) << b.signals().dump();
  EXPECT_EQ(ready["res"], 10);
  EXPECT_EQ(ready["vol_mode"], "close");
  Json sig = b.signals();
  EXPECT_EQ(sig["symbol"], "ABCD");
  EXPECT_EQ(sig["resolutions"]["10"]["level_state"], "FCMH");
  EXPECT_TRUE(sig["resolutions"]["10"].contains("entry_armed"));

  candle(b, 1060, 2.05, 2.05, 1.98, 1.99);  // completes the 2.09 candle (no new high): still FCMH
  candle(b, 1070, 2.01, 2.02, 2.00, 2.01);  // completes the 1.99 close: invalidated
  candle(b, 1080, 2.01, 2.02, 2.00, 2.01);  // completes a candle closing at 2.01: a new engine
  std::vector<std::string> names;
  for (const auto& e : b.events()) names.push_back(e["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"BREAK", "RETEST_START", "HELD", "FCMH", "FCMH_INVALIDATED"}));
  sig = b.signals();
  EXPECT_EQ(sig["resolutions"]["10"]["level_state"], "APPROACH");
  EXPECT_EQ(sig["resolutions"]["10"]["active_level"], 2.5);
  EXPECT_FALSE(sig["resolutions"]["10"].contains("entry_armed"));
  EXPECT_TRUE(b.fcmh_ready().is_null());
  EXPECT_EQ(b.events().back()["res"], 10);
}

TEST(CandleBuffer, TwoThinCandlesVetoTheArmedResolution) {
  platform::FakeClock clock{platform::from_epoch(1000)};
  CandleBuffer b("ABCD", {10, 60}, 2, {}, clock);
  EXPECT_EQ(b.series(60).min_trades(), 15);
  candle(b, 1000, 1.94, 1.96, 1.93, 1.95);
  candle(b, 1010, 1.98, 2.05, 1.98, 2.04);
  candle(b, 1020, 2.04, 2.08, 2.02, 2.06);
  candle(b, 1030, 2.06, 2.07, 2.03, 2.05);
  candle(b, 1040, 2.05, 2.10, 2.04, 2.09);
  candle(b, 1050, 2.09, 2.09, 2.09, 2.09);
  ASSERT_FALSE(b.fcmh_ready().is_null());
  // One thin candle does not veto; two do.
  auto thin = [&](double t) {
    TapeTrade x;
    x.price = 2.08;
    x.qty = 10;
    x.ts = t;
    b.ingest(std::vector<TapeTrade>{x});
  };
  thin(1061);
  thin(1071);  // completes the first thin candle
  EXPECT_FALSE(b.fcmh_ready().is_null());
  thin(1081);
  EXPECT_TRUE(b.fcmh_ready().is_null());
  EXPECT_TRUE(b.signals()["resolutions"]["10"]["liquidity"]["veto"].get<bool>());
  EXPECT_EQ(b.signals()["resolutions"]["10"]["level_state"], "FCMH");  // thin candles are not fed
}

TEST(CandleSeries, PivotsCompressionAndLiquidity) {
  CandleSeries s(10, 240, 2, 5);
  EXPECT_EQ(s.liquidity_state(), (Json{{"thin_count", 0}, {"veto", false}, {"window", 0}, {"warming", true}}));
  const double highs[] = {2.0, 2.1, 2.3, 2.1, 2.0, 2.2, 2.2};
  double t = 0;
  for (double h : highs) {
    for (int i = 0; i < 5; ++i) s.ingest_trade(i == 2 ? h : 1.9, 10, "buy", t + i);
    t += 10;
  }
  s.ingest_trade(1.9, 10, "buy", t);
  auto ph = s.pivot_highs();
  ASSERT_EQ(ph.size(), 1u);  // 2.2 twice is not strictly above its neighbour
  EXPECT_EQ(ph[0].i, 2);
  EXPECT_EQ(ph[0].price, 2.3);
  EXPECT_EQ(s.compression(), (Json{{"compressing", false}}));  // 7 < 12 candles
  EXPECT_EQ(s.compression(3)["range_ratio"], 0.875);
  EXPECT_EQ(s.liquidity_state()["avg_trades"], 5.0);
}

TEST(CandleFeeder, SeenSetKeepsTheNewestIdentities) {
  platform::FakeClock clock{platform::from_epoch(1.75e9)};
  testing::SimBroker sim{clock};
  CandleBuffer b("ABCD", {10}, 2, {}, clock);
  CandleFeeder f(sim, b, 1.0, clock);
  ASSERT_TRUE(sim.subscribe_symbol("ABCD"));
  long long n = 0;
  auto burst = [&] {  // 500 prints without seq: a full list
    for (int i = 0; i < 500; ++i, ++n) {
      TapeTrade t;
      t.price = 2.0 + (n % 7) * 0.01;
      t.qty = 1 + n % 3;
      t.ts = 1.75e9 + n * 0.01;
      sim.push_print("ABCD", t);
    }
    f.drain();
  };
  for (int i = 0; i < 10; ++i) burst();
  EXPECT_EQ(f.seen_count(), 5000u);
  burst();
  EXPECT_EQ(f.seen_count(), 2500u);  // cut to the newest 2,500 past 5,000
  f.drain();                          // the list's prints are among the kept ones
  long long ingested = 0;
  for (const auto& c : b.series(10).completed()) ingested += c.n_trades;
  if (auto c = b.series(10).forming()) ingested += c->n_trades;
  EXPECT_EQ(ingested, n);
}

// The feeder thread against a writer thread: every print ingested once, the owned feed released
// on stop.
TEST(CandleFeederConcurrency, WriterAndFeederIngestEachPrintOnce) {
  for (bool with_seq : {true, false}) {
    SCOPED_TRACE(with_seq);
    platform::FakeClock clock{platform::from_epoch(1.75e9)};
    testing::SimBroker sim{clock};
    CandleBuffer b("ABCD", {10, 60}, 2, {}, clock);
    CandleFeeder f(sim, b, 1.0, clock);
    f.start();
    f.start();  // nothing while running
    ASSERT_TRUE(f.running());
    constexpr int N = 3000;
    std::thread writer([&] {
      for (int i = 0; i < N; ++i) {
        TapeTrade t;
        if (with_seq) t.seq = i + 1;
        t.price = 2.0 + (i % 11) * 0.01;
        t.qty = 100;
        t.side = i % 2 ? Side::buy : Side::sell;
        t.ts = 1.75e9 + i * 0.05;
        sim.push_print("ABCD", t);
        // The trade buffer keeps the newest 500 prints: a feeder descheduled for longer than the
        // writer takes to push 500 would find the oldest gone, as a real poll would past a list a
        // second. The writer waits for the feeder after each half list, so the run checks that no
        // print is lost or counted twice between polls, not how fast this machine schedules.
        if ((i + 1) % 250 == 0)
          ASSERT_TRUE(testing::wait_until([&] { return f.seen_count() == static_cast<size_t>(i + 1); }, 20000ms));
        else if (i % 5 == 0)
          std::this_thread::sleep_for(1ms);
      }
    });
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      while (reading) {
        b.signals();
        b.fcmh_ready();
      }
    });
    writer.join();
    // Bounded wait for the feeder's thread to see the last prints.
    EXPECT_TRUE(testing::wait_until([&] { return f.seen_count() == static_cast<size_t>(N); }, 20000ms));
    f.stop();
    reading = false;
    reader.join();
    EXPECT_FALSE(f.running());
    EXPECT_EQ(sim.releases("ABCD"), 1);
    f.stop();
    EXPECT_EQ(sim.releases("ABCD"), 1);  // once
    long long ingested = 0;
    for (const auto& c : b.series(10).completed()) ingested += c.n_trades;
    if (auto c = b.series(10).forming()) ingested += c->n_trades;
    EXPECT_EQ(ingested, N);  // each print once
  }
}

}  // namespace
}  // namespace zetrona::analysis
