#include "selection/jorvane_prefilter.hpp"

#include "analysis/ema_stack.hpp"
#include "fakes/sim_broker.hpp"
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace zetrona;
using brokers::BrokerBar;
using namespace selection;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr long long NOW = 1704469000;  // 2024-01-05 10:36:40 US Eastern

struct Ohlc {
  double open, high, low, close;
  long long volume = 1000;
};

std::vector<BrokerBar> bars1(const std::vector<Ohlc>& specs) {
  std::vector<BrokerBar> out;
  const long long first = (NOW / 60) * 60 - 60 * static_cast<long long>(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    auto& b = out.emplace_back();
    b.date = first + 60 * static_cast<long long>(i);
    b.open = specs[i].open;
    b.high = specs[i].high;
    b.low = specs[i].low;
    b.close = specs[i].close;
    b.volume = specs[i].volume;
  }
  return out;
}

struct PrefilterTest : ::testing::Test {
  platform::FakeClock clock{platform::from_epoch(static_cast<double>(NOW))};
  zetrona::testing::SimBroker sim{clock};
};

}  // namespace

TEST(Prefilter, EmaIsSeededWithTheFirstValue) {
  const std::vector<double> v{1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(_ema(v, 3), 3.125);
  EXPECT_DOUBLE_EQ(*analysis::ema_last(v, 3), 3.0);  // the stack's SMA-seeded EMA differs
  EXPECT_DOUBLE_EQ(_ema({}), 0.0);
  EXPECT_DOUBLE_EQ(_ema({7.5}), 7.5);

  for (const char* t : {"ABC", "BTC", "A1"}) EXPECT_TRUE(_is_tradable_symbol(t)) << t;
  for (const char* t : {"", "BRK.B", "ABC-W", "XY+", "AB=C", "BTC/USD"}) EXPECT_FALSE(_is_tradable_symbol(t)) << t;
}

TEST_F(PrefilterTest, FcnhTable) {
  struct Case {
    const char* name;
    std::vector<Ohlc> bars;
    bool fcnh, established;
    int n_pullback;
    bool below_ema9, marubozu;
    const char* reason;
  };
  const Case cases[] = {
      {"three bars", {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}, false, false, 0, false, false,
       "3 barres 1-min < 4 — insuffisant"},
      {"a zero low", {{1, 1, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}, false, false, 0, false, false,
       "barres incomplètes (high/low/close)"},
      {"a NaN close", {{1, 1, 1, 1}, {1, 1, 1, NaN}, {1, 1, 1, 1}, {1, 1, 1, 1}}, false, false, 0, false, false,
       "barres incomplètes (high/low/close)"},
      {"single lower high",
       {{10, 10.0, 9.9, 10}, {10, 10.1, 9.9, 10}, {10, 9.9, 9.8, 9.9}, {10, 10.2, 9.9, 10.1}},
       false, false, 1, false, false, "repli non établi (1 bougie(s) descendante(s), <2)"},
      {"new high after two lower highs",
       {{9.5, 10.0, 9.4, 9.5}, {9.6, 9.8, 9.5, 9.6}, {9.55, 9.6, 9.45, 9.55}, {9.6, 9.9, 9.6, 9.85}},
       true, true, 2, false, false,
       "FCNH ✓ high $9.9000 > préc $9.6000, close $9.8500 ≥ EMA9 $9.5908 après repli 2 bougies (creux $9.4000)"},
      {"new high under the EMA9",
       {{10, 10.0, 9.5, 10.0}, {9.8, 9.8, 9.5, 9.7}, {9.6, 9.6, 9.4, 9.5}, {9.6, 9.9, 9.5, 9.6}},
       false, true, 2, true, false, "FCNH rejeté — close $9.6000 sous EMA9 $9.8016 (cogne-la-tête, pas de reclaim)"},
      {"new high on a falling EMA9",
       {{10, 10.0, 9.8, 10.0}, {9, 9.8, 8.9, 9.0}, {9, 9.6, 8.9, 9.0}, {9.0, 9.9, 9.0, 9.9}},
       false, true, 2, false, false,
       "FCNH rejeté — EMA9 $9.6920 descendante (-3.08%) (downtrend, pas de repli sain)"},
      {"new high that undercut the pullback low",
       {{9.5, 10.0, 9.4, 9.5}, {9.6, 9.8, 9.5, 9.6}, {9.55, 9.6, 9.45, 9.55}, {9.6, 9.9, 9.3, 9.85}},
       false, true, 2, false, false,
       "pas encore de FCNH (high $9.9000 vs préc $9.6000) — repli 2 bougies établi, on attend le nouveau high"},
      {"bearish marubozu",
       {{10.3, 10.3, 10.1, 10.2}, {10.2, 10.2, 10.0, 10.1}, {10.1, 10.1, 9.9, 10.0}, {10.0, 10.05, 9.5, 9.52}},
       false, true, 2, true, true,
       "pas encore de FCNH (high $10.0500 vs préc $10.1000) — repli 2 bougies établi, on attend le nouveau high"},
  };
  for (const auto& c : cases) {
    sim.set_bars("ABC", "1 min", bars1(c.bars));
    const auto r = detect_fcnh(&sim, "abc");
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.fcnh, c.fcnh) << c.name;
    EXPECT_EQ(r.pullback_established, c.established) << c.name;
    EXPECT_EQ(r.n_pullback, c.n_pullback) << c.name;
    EXPECT_EQ(r.below_ema9, c.below_ema9) << c.name;
    EXPECT_EQ(r.bearish_marubozu, c.marubozu) << c.name;
  }
  const auto last = detect_fcnh(&sim, "ABC");
  EXPECT_EQ(last.marubozu_reason,
            "bougie bearish corps 87% du range, mèche basse 4% — rejet net, les vendeurs tiennent jusqu'à la clôture");
  EXPECT_DOUBLE_EQ(last.pullback_low, 9.9);
  EXPECT_DOUBLE_EQ(last.cur_high, 10.05);

  // Only the last 15 bars are read: the walk stops at the window's second bar.
  std::vector<Ohlc> long_run{{99, 100, 98, 99}};
  for (double h = 20; h >= 7; h -= 1) long_run.push_back({h - 0.2, h, h - 0.5, h - 0.2});
  long_run.push_back({6.3, 6.5, 6.0, 6.3});
  sim.set_bars("ABC", "1 min", bars1(long_run));
  EXPECT_EQ(detect_fcnh(&sim, "ABC").n_pullback, 13);
  EXPECT_EQ(detect_fcnh(nullptr, "ABC").reason, "0 barres 1-min < 4 — insuffisant");
}

namespace {

std::vector<BrokerBar> closes1(const std::vector<double>& closes) {
  std::vector<Ohlc> specs;
  for (double c : closes) specs.push_back({c, c + 0.01, c - 0.01, c, 5000});
  return bars1(specs);
}

Json gainer(const std::string& t, double price, double volume, double relvol) {
  return Json{{"ticker", t}, {"price", price}, {"volume", volume}, {"relvol", relvol}};
}

const std::vector<double> kRising{4.5, 4.55, 4.6, 4.65, 4.7, 4.75, 4.8, 4.85, 4.9, 4.95};

std::vector<double> rising_then(std::vector<double> tail) {
  auto v = kRising;
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

}  // namespace

TEST_F(PrefilterTest, PrescanFiltersInOrderAndFilesEachVerdict) {
  sim.set_gainers(Json::array({
      gainer("LOWP", 0.49, 1e6, 5), gainer("HIGHP", 10.01, 1e6, 5), gainer("RELV", 5, 1e6, 2.9),
      gainer("THIN", 5, 4e5, 5), gainer("WIDE", 5, 1e6, 5), gainer("EDGE", 5, 1e6, 5), gainer("excl", 5, 1e6, 5),
      Json{{"market_closed", true}, {"message", "Marché fermé (20:05 ET)"}},
      Json{{"symbol", "sout"}, {"price", 5.0803}, {"volume", 1e6}, {"relvol", 4}},
      gainer("BRST", 5.0, 1e6, 5), gainer("BASE", 9.99, 1e6, 5), gainer("FADE", 6.9, 1e6, 5),
      gainer("W.S", 5.075, 1e6, 5), gainer("AB/C", 5.075, 1e6, 5), gainer("BEYOND", 5, 1e6, 5),
  }));
  sim.set_quote_steps("WIDE", {Json{{"spread_pct", 3.01}}});
  sim.set_quote_steps("EDGE", {Json{{"spread_pct", 3.0}}});
  sim.set_quote_steps("FADE", {Json{{"high", 10.0}}});
  sim.set_quote_steps("BRST", {Json{{"price", 5.075}, {"volume", 2e6}}});  // the quote wins over the row
  sim.set_bars("EDGE", "1 min", closes1(std::vector<double>(12, 5.0)));
  sim.set_bars("SOUT", "1 min", closes1(rising_then({5.0, 5.05, 5.0803})));
  sim.set_bars("BRST", "1 min", closes1(rising_then({5.0, 5.075})));
  sim.set_bars("BASE", "1 min", closes1(std::vector<double>(12, 10.0)));
  sim.set_bars("FADE", "1 min", closes1(kRising));
  sim.set_bars("W.S", "1 min", closes1(rising_then({5.0, 5.075})));
  sim.set_bars("AB/C", "1 min", closes1(rising_then({5.0, 5.075})));

  PrescanOptions o;
  o.exclude = {"EXCL"};
  o.limit = 14;
  const auto r = momentum_prescan(&sim, o);
  EXPECT_EQ(r.rejected, (std::map<std::string, int>{
                            {"prix bas", 1}, {"prix haut", 1}, {"relvol", 1}, {"volume", 1}, {"spread", 1}}));
  ASSERT_EQ(r.hot.size(), 2u);
  EXPECT_EQ(r.hot[0].ticker, "BRST");  // the larger two-minute move first
  EXPECT_EQ(r.hot[0].hot_reason, "burst");
  EXPECT_DOUBLE_EQ(r.hot[0].price, 5.075);
  EXPECT_DOUBLE_EQ(r.hot[0].volume, 2e6);
  EXPECT_EQ(r.hot[1].ticker, "SOUT");
  EXPECT_EQ(r.hot[1].hot_reason, "soutenu");
  EXPECT_DOUBLE_EQ(r.hot[1].move_1min, 0.6);
  EXPECT_DOUBLE_EQ(r.hot[1].move_prev1min, 1.0);
  EXPECT_EQ(r.faded, std::vector<std::string>{"FADE"});
  std::map<std::string, MomentumSignals> base;
  for (const auto& s : r.base) base[s.ticker] = s;
  ASSERT_EQ(base.size(), 4u);  // EDGE, BASE and the two non-common symbols; BEYOND is past the limit
  EXPECT_EQ(base["BASE"].ema_slope, "flat");
  EXPECT_DOUBLE_EQ(*base["BASE"].ext_vs_ema_pct, -0.1);
  for (const char* t : {"W.S", "AB/C"}) {
    EXPECT_EQ(base[t].ema_slope, "rising") << t;
    EXPECT_DOUBLE_EQ(base[t].move_1min, 1.5) << t;  // a burst, but never hot
  }
  EXPECT_EQ(r.scanned, 7);
  EXPECT_DOUBLE_EQ(r.to_json()["hot"][0]["drop_from_high"].get<double>(), 0.0);

  // Each ticker's bars came from the broker's own 12-minute history request.
  const auto asked = sim.history_requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].duration, "720 S");
  EXPECT_EQ(asked[0].bar_size, "1 min");
  EXPECT_FALSE(asked[0].use_rth);
  EXPECT_EQ(asked[0].wait, std::chrono::seconds(6));

  // Falling EMA with the price under it is a fade whatever the last move.
  sim.set_gainers(Json::array({gainer("DOWN", 8.0, 1e6, 5)}));
  sim.set_bars("DOWN", "1 min", closes1({10, 9.9, 9.8, 9.7, 9.6, 9.5, 9.4, 9.3, 9.2, 8.0, 8.5}));
  EXPECT_EQ(momentum_prescan(&sim).faded, std::vector<std::string>{"DOWN"});
  sim.set_connected(false);
  EXPECT_EQ(momentum_prescan(&sim).scanned, 0);
  EXPECT_EQ(momentum_prescan(nullptr).scanned, 0);
}

TEST_F(PrefilterTest, CryptoPrescanHasNoPriceBoundsAndCountsDollars) {
  zetrona::testing::SimBroker kr{clock, "Kraken"};
  kr.set_offer(brokers::Feature::request_history, false);  // bars come from get_bars
  std::vector<double> climb;
  for (int i = 0; i < 25; ++i) climb.push_back(100 + 0.3 * i);
  kr.set_gainers(Json::array({
      Json{{"symbol", "PENNY"}, {"price", 0.49}, {"volume", 1e7}, {"volume_usd", 4.9e6}},
      Json{{"symbol", "DEAR"}, {"price", 10.01}, {"volume", 1e5}},
      Json{{"symbol", "SMALL"}, {"price", 10.0}, {"volume", 20000}},
      Json{{"symbol", "CLIMB"}, {"price", 107.2}, {"volume", 1e5}},
  }));
  kr.set_bars("CLIMB", "1 min", closes1(climb));
  const auto r = momentum_prescan(&kr);
  EXPECT_EQ(r.rejected, (std::map<std::string, int>{{"volume $", 1}}));
  EXPECT_EQ(r.scanned, 3);
  ASSERT_EQ(r.hot.size(), 1u);
  EXPECT_EQ(r.hot[0].ticker, "CLIMB");
  EXPECT_EQ(r.hot[0].hot_reason, "grimpeur 15m +4.4%");
  EXPECT_DOUBLE_EQ(r.hot[0].move_long, 4.38);  // the last of 20 bars against the one 15 earlier
  EXPECT_TRUE(kr.history_requests().empty());
}

namespace {

brokers::TapeTrade print(std::optional<long long> seq, double price, double qty, bool buy, double ts = 0) {
  brokers::TapeTrade p;
  p.seq = seq;
  p.price = price;
  p.qty = qty;
  p.side = buy ? brokers::Side::buy : brokers::Side::sell;
  p.ts = ts;
  return p;
}

}  // namespace

TEST_F(PrefilterTest, BurstCountsOnlyNewPrintsOverTheWholeWindow) {
  const auto t0 = clock.now();
  using std::chrono::milliseconds;
  // Eight prints inside the window: 55 bought, 45 sold.
  long long seq = 100;
  for (int i = 0; i < 8; ++i)
    sim.schedule_print("ABC", t0 + milliseconds(500 + 1000 * i), print(seq++, 2.0, i < 4 ? 13.75 : 11.25, i < 4));
  sim.schedule_print("ABC", t0 + milliseconds(10500), print(seq++, 2.0, 1000, true));  // after the window
  auto r = tick_burst_confirm(&sim, "abc", 10, false, clock);
  EXPECT_TRUE(r.accelerating) << r.reason;
  EXPECT_FALSE(r.insufficient);
  EXPECT_EQ(r.n_trades, 8);
  EXPECT_DOUBLE_EQ(r.cvd_pct, 10.0);
  EXPECT_DOUBLE_EQ(r.aggressor_pct, 55.0);
  EXPECT_DOUBLE_EQ(r.tps, 0.8);
  EXPECT_EQ(r.reason, "CVD +10.0% / aggr 55% — accélération confirmée");
  EXPECT_TRUE(r.owned);
  EXPECT_EQ(sim.releases("ABC"), 1);
  // It polled every 0.1 s for the whole window.
  int polls = 0;
  for (auto w : clock.waits()) polls += w == milliseconds(100);
  EXPECT_EQ(polls, 100);

  // Seven prints are too few to conclude, whatever they say.
  const auto t1 = clock.now();
  // The print that came after the first window counts in this one: six more make seven.
  for (int i = 0; i < 6; ++i) sim.schedule_print("ABC", t1 + milliseconds(1300 + 1000 * i), print(seq++, 2.0, 50, true));
  r = tick_burst_confirm(&sim, "ABC", 10, false, clock);
  EXPECT_FALSE(r.accelerating);
  EXPECT_TRUE(r.insufficient);
  EXPECT_EQ(r.n_trades, 7);
  EXPECT_EQ(r.reason, "7 trades < 8 — CVD non fiable, PAS de réveil (fail-closed : pas de preuve = pas de dépense)");

  // A balanced tape concludes without acceleration.
  const auto t2 = clock.now();
  for (int i = 0; i < 10; ++i) sim.schedule_print("ABC", t2 + milliseconds(200 + 900 * i), print(seq++, 2.0, 10, i % 2));
  r = tick_burst_confirm(&sim, "ABC", 10, false, clock);
  EXPECT_FALSE(r.accelerating);
  EXPECT_FALSE(r.insufficient);
  EXPECT_EQ(r.reason, "CVD +0.0% / aggr 50% — pas d'accélération");

  // More prints than the buffer holds: every one is counted because the buffer is read all along.
  const auto t3 = clock.now();
  for (int i = 0; i < 700; ++i) sim.schedule_print("ABC", t3 + milliseconds(10 + 14 * i), print(seq++, 2.0, 1, true));
  r = tick_burst_confirm(&sim, "ABC", 10, false, clock);
  EXPECT_EQ(r.n_trades, 700);
}

TEST_F(PrefilterTest, BurstKnowsPrintsBySeqElseByTheirValues) {
  ASSERT_TRUE(sim.subscribe_symbol("ABC", false));  // another reader owns the feed
  const auto t0 = clock.now();
  for (int i = 0; i < 20; ++i) sim.push_print("ABC", print(i, 2.0, 100, true, platform::to_epoch(t0)));
  using std::chrono::milliseconds;
  // Re-sent prints: the same seq with other values, the same values without seq.
  sim.schedule_print("ABC", t0 + milliseconds(1000), print(50, 2.0, 5, false));
  sim.schedule_print("ABC", t0 + milliseconds(2000), print(50, 2.1, 7, true));
  sim.schedule_print("ABC", t0 + milliseconds(3000), print(std::nullopt, 2.0, 5, false, 1.5));
  sim.schedule_print("ABC", t0 + milliseconds(4000), print(std::nullopt, 2.0, 5, false, 1.5));
  sim.schedule_print("ABC", t0 + milliseconds(5000), print(std::nullopt, 2.0, 5, true, 1.5));   // other side
  sim.schedule_print("ABC", t0 + milliseconds(6000), print(std::nullopt, 2.0, 6, false, 1.5));  // other size
  sim.schedule_print("ABC", t0 + milliseconds(7000), print(51, NaN, 5, true));                  // unreadable
  auto r = tick_burst_confirm(&sim, "ABC", 10, false, clock);
  EXPECT_EQ(r.n_trades, 4);  // the 20 buffered before the call are not counted
  EXPECT_FALSE(r.owned);
  EXPECT_EQ(sim.releases("ABC"), 0);  // never released by a caller that does not own it
  EXPECT_TRUE(r.insufficient);
}

TEST_F(PrefilterTest, BurstReleasesOnlyWhatItCreatedAndWasNotAskedToKeep) {
  struct Breaking : zetrona::testing::SimBroker {
    using SimBroker::SimBroker;
    bool broken = false;
    std::string buffer_key(const std::string& t) const override {
      if (broken) throw std::runtime_error("flux coupé");
      return SimBroker::buffer_key(t);
    }
  };
  for (bool already : {false, true})
    for (bool keep : {false, true})
      for (bool error : {false, true}) {
        Breaking b{clock};
        b.broken = error;
        if (already) {
          ASSERT_TRUE(b.subscribe_symbol("ABC", false));
        }
        const auto r = tick_burst_confirm(&b, "ABC", 1, keep, clock);
        const std::string at = "already=" + std::to_string(already) + " keep=" + std::to_string(keep) +
                               " error=" + std::to_string(error);
        EXPECT_EQ(r.owned, !already) << at;
        EXPECT_EQ(b.releases("ABC"), !already && !keep ? 1 : 0) << at;
        if (error) {
          EXPECT_EQ(r.reason,
                    "erreur burst (flux coupé) — PAS de réveil (fail-closed : aucune donnée = aucune preuve)")
              << at;
          EXPECT_TRUE(r.insufficient);
          EXPECT_FALSE(r.accelerating);
          EXPECT_TRUE(r.to_json()["n_trades"].is_null()) << at;  // nothing read: no count, not 0
        } else {
          EXPECT_EQ(r.to_json()["n_trades"], 0) << at;  // read, and nothing printed
        }
      }

  // Refusals answer the defaults without touching the feed.
  zetrona::testing::SimBroker off{clock};
  off.set_connected(false);
  for (auto* r : {&off, static_cast<zetrona::testing::SimBroker*>(nullptr)}) {
    const auto b = tick_burst_confirm(r, "ABC", 10, false, clock);
    EXPECT_EQ(b.reason, "broker/ticker invalide");
    EXPECT_TRUE(b.insufficient);
    EXPECT_TRUE(b.to_json()["n_trades"].is_null());
    EXPECT_DOUBLE_EQ(b.aggressor_pct, 50.0);
  }
  EXPECT_EQ(tick_burst_confirm(&sim, " ", 10, false, clock).reason, "broker/ticker invalide");
  sim.set_offer(brokers::Feature::subscribe_symbol, false);
  EXPECT_EQ(tick_burst_confirm(&sim, "ABC", 10, false, clock).reason, "broker sans souscription tick");
  EXPECT_TRUE(off.subscription_calls().empty());
}

TEST_F(PrefilterTest, CryptoBurstReadsTheAdaptersOwnSymbolKey) {
  // A crypto adapter keys its feed by its exchange symbol.
  struct Venue : zetrona::testing::SimBroker {
    using SimBroker::SimBroker;
    std::string buffer_key(const std::string& t) const override { return SimBroker::buffer_key(t) + "USDT"; }
    bool subscribe_symbol(const std::string& t, bool l2) override { return SimBroker::subscribe_symbol(buffer_key(t), l2); }
    void unsubscribe_symbol(const std::string& t) override { SimBroker::unsubscribe_symbol(buffer_key(t)); }
  } venue{clock, "Bitunix"};
  const auto t0 = clock.now();
  for (int i = 0; i < 9; ++i)
    venue.schedule_print("BTCUSDT", t0 + std::chrono::milliseconds(200 + 1000 * i), print(i, 60000, 0.5, true));
  const auto r = tick_burst_confirm(&venue, "btc", 10, false, clock);
  EXPECT_EQ(r.n_trades, 9);
  EXPECT_TRUE(r.accelerating);
  EXPECT_EQ(venue.releases("BTCUSDT"), 1);
}

TEST_F(PrefilterTest, ReentryContextCryptoBranchAndBrokersWithoutHistory) {
  clear_reentry_cache();
  zetrona::testing::SimBroker kr{clock, "Kraken"};
  std::vector<BrokerBar> b5;
  for (int i = 0; i < 12; ++i) {
    BrokerBar b;
    b.date = NOW - 300LL * (12 - i);
    b.open = b.close = 100.0 + i;
    b.high = b.close + 1;
    b.low = b.close - 1;
    b.volume = 10;
    b5.push_back(b);
  }
  kr.set_bars("BTC", "5 mins", std::vector<BrokerBar>(b5.begin(), b5.begin() + 5));
  EXPECT_EQ(reentry_context(&kr, "btc", false, clock).reason, "5 barres 5-min — insuffisant");
  kr.set_bars("BTC", "5 mins", b5);
  const auto c = reentry_context(&kr, "btc", false, clock);
  ASSERT_TRUE(c.available);
  EXPECT_EQ(c.reason, "12 barres 5-min (crypto, sans VWAP)");
  EXPECT_DOUBLE_EQ(c.vwap_4h, 0.0);
  EXPECT_DOUBLE_EQ(c.price, 111.0);
  EXPECT_TRUE(kr.history_requests().empty());

  sim.set_offer(brokers::Feature::request_history, false);
  const auto none = reentry_context(&sim, "ABC", false, clock);
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.reason, "broker sans boucle d'événements TWS (IBKR) — contexte indisponible");
  EXPECT_EQ(reentry_context(nullptr, "ABC", false, clock).reason, "broker/ticker invalide");

  // A stalled history answer is unavailable after the 8 s wait and is not kept.
  sim.set_offer(brokers::Feature::request_history, true);
  sim.set_bars("ABC", "5 mins", b5);
  sim.stall_history("ABC");
  EXPECT_EQ(reentry_context(&sim, "ABC", false, clock).reason, "0 barres — insuffisant");
  ASSERT_FALSE(sim.history_requests().empty());
  EXPECT_EQ(sim.history_requests().back().wait, std::chrono::seconds(8));
  EXPECT_EQ(sim.history_requests().back().duration, "2 D");
  sim.set_history_delay("ABC", std::chrono::seconds(1));
  EXPECT_TRUE(reentry_context(&sim, "ABC", false, clock).available);
}
