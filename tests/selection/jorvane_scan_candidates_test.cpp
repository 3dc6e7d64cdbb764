// The candidate half of the stock and crypto scan on the simulated broker: the hours gate across
// daylight saving, the ranking, the volume floors and their override, the open bridge, the
// profile thresholds, the lost forced ticker, the shadow dump, the crypto warm-up and the pair
// minimum.
#include "selection/jorvane_scan.hpp"

#include "fakes/sim_broker.hpp"
#include "selection/jorvane_waves.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace zetrona::selection;
using namespace std::chrono_literals;
using platform::eastern_to_wall;
using zetrona::testing::SimBroker;

namespace {

struct Stock {
  std::string ticker;
  double price = 2.0;
  long long volume = 2'000'000;
  long long avg = 100'000;      // 30-day average: relvol = volume ÷ avg
  double change = 12.0;         // the scanner row's change
  double change_vs_close = 12.0;  // the volume profile's
  double float_shares = 0;
};

class ScanTest : public ::testing::Test {
 protected:
  void at(int month, int h, int m) { clock.set(eastern_to_wall(2026, month, 14, h, m)); }
  // A price since long ago, so the clock may go back and forth.
  static void price(SimBroker& b, const std::string& t, double p) { b.set_price_path(t, {{platform::from_epoch(0), p}}); }
  void add(const Stock& s) {
    price(sim, s.ticker, s.price);
    sim.set_volume_profile(s.ticker, {{"cum_volume", s.volume},
                                      {"avg_vol_30d", s.avg},
                                      {"relvol_intraday", 0.0},
                                      {"change_pct", s.change_vs_close},
                                      {"prev_close", s.price / (1 + s.change_vs_close / 100)}});
    if (s.float_shares > 0) funds[s.ticker] = {{"float_shares", s.float_shares}, {"sector", "Tech"}, {"shortName", s.ticker}};
    rows.push_back({{"ticker", s.ticker}, {"exchange", "NASDAQ"}, {"change_pct", s.change},
                    {"relvol", s.avg ? static_cast<double>(s.volume) / s.avg : 0.0}, {"volume", s.volume}});
  }
  CandidateHalf scan(JorvaneScanArgs args = {}) {
    sim.set_gainers(rows);
    if (!args.ibkr_manager) args.ibkr_manager = broker ? broker : &sim;
    ScanSeams seams;
    seams.clock = &clock;
    seams.load_settings = [this] { return settings; };
    seams.fund_profile = [this](const std::string& t) { return funds.count(t) ? funds[t] : Json::object(); };
    seams.default_broker = [](const std::string&) { return nullptr; };
    return collect_scan_candidates(args, seams);
  }
  static std::vector<std::string> tickers(const CandidateHalf& h) {
    std::vector<std::string> out;
    if (auto* c = std::get_if<ScanCandidates>(&h))
      for (const auto& x : c->candidates) out.push_back(x.ticker);
    return out;
  }
  void profile(Json p) { settings["trader_profile_intraday"] = std::move(p); }

  platform::FakeClock clock{eastern_to_wall(2026, 7, 14, 10, 30)};
  SimBroker sim{clock};
  brokers::BrokerAdapter* broker = nullptr;
  Json settings = Json::object();
  Json rows = Json::array();
  std::map<std::string, Json> funds;
};

TEST_F(ScanTest, HoursGateAcrossDaylightSaving) {
  SimBroker kraken{clock, "Kraken"};
  price(kraken, "BTC/USD", 60000);
  kraken.set_quote_steps("BTC/USD", {Json{{"volume", 1200}}});
  kraken.set_gainers(Json::array({{{"ticker", "BTC/USD"}, {"change_pct", 3.0}}}));
  for (int month : {7, 1}) {
    at(month, 3, 59);
    add({"ACME"});
    auto early = scan();
    ASSERT_TRUE(std::holds_alternative<Json>(early));
    EXPECT_EQ(platform::dump_compact(std::get<Json>(early)),
              R"({"status":"no_candidate","message":"Hors heures autorisées (03:59 ET) — JORVANE actif 4h00–20h00 ET","candidate":null,"ranked":[],"scanned":0})")
        << month;
    JorvaneScanArgs crypto;
    crypto.broker_mode = "crypto";
    crypto.ibkr_manager = &kraken;
    auto c = scan(crypto);
    EXPECT_EQ(tickers(c), std::vector<std::string>{"BTC/USD"}) << month;
    at(month, 4, 0);
    EXPECT_EQ(tickers(scan()), std::vector<std::string>{"ACME"}) << month;
    rows = Json::array();
  }
  // The other windows' texts; an unknown value never allows.
  at(7, 16, 30);
  add({"ACME"});
  profile({{"jv_hours", "premarket"}});
  EXPECT_EQ(std::get<Json>(scan())["message"], "Hors heures autorisées (16:30 ET) — JORVANE actif 4h00–16h00 ET");
  profile({{"jv_hours", "market"}});
  EXPECT_EQ(std::get<Json>(scan())["message"], "Hors heures autorisées (16:30 ET) — JORVANE actif 9h30–16h00 ET");
  profile({{"jv_hours", "postmarket"}});
  EXPECT_EQ(tickers(scan()), std::vector<std::string>{"ACME"});
  profile({{"jv_hours", "toujours"}});
  EXPECT_EQ(std::get<Json>(scan())["message"], "Hors heures autorisées (16:30 ET) — JORVANE actif ");
}

TEST_F(ScanTest, NoBrokerNoGainersAndCoolDown) {
  JorvaneScanArgs crypto;
  crypto.broker_mode = "crypto";
  broker = nullptr;
  sim.set_connected(false);
  EXPECT_EQ(std::get<Json>(scan())["message"], "IBKR non connecté ou aucun gainer disponible.");
  // No crypto adapter in this build: the crypto scan without a broker has none.
  ScanSeams seams;
  seams.clock = &clock;
  seams.load_settings = [] { return Json::object(); };
  seams.default_broker = [](const std::string&) { return nullptr; };
  auto none = collect_scan_candidates(crypto, seams);
  EXPECT_EQ(platform::dump_compact(std::get<Json>(none)),
            R"({"status":"error","message":"broker non connecté ou aucun gainer disponible.","candidate":null,"ranked":[],"scanned":0})");
  sim.set_connected(true);
  add({"ACME"});
  JorvaneScanArgs args;
  args.rejected_tickers = std::set<std::string>{"ACME"};
  EXPECT_EQ(std::get<Json>(scan(args))["status"], "error");
}

TEST_F(ScanTest, RankingByMoveAndRelativeVolume) {
  add({"SLOW", 2.0, 2'000'000, 400'000, 30.0});  // 30 × ln(6) ≈ 53.8
  add({"FAST", 2.0, 4'000'000, 100'000, 20.0});  // 20 × ln(41) ≈ 74.3
  add({"MID", 2.0, 1'000'000, 100'000, 25.0});   // 25 × ln(11) ≈ 59.9
  JorvaneScanArgs args;
  args.max_candidates = 5;
  EXPECT_EQ(tickers(scan(args)), (std::vector<std::string>{"FAST", "MID", "SLOW"}));
  // All within ±1 %: by relative volume alone; a missing relvol reads 1.
  rows = Json::array();
  add({"A", 2.0, 2'000'000, 400'000, 0.5});
  add({"B", 2.0, 3'000'000, 100'000, -0.9});
  add({"C", 2.0, 1'000'000, 100'000, 0.0});
  EXPECT_EQ(tickers(scan(args)), (std::vector<std::string>{"B", "C", "A"}));
  // A forced ticker moves to the front; max_candidates below 1 counts as 3.
  args.forced_ticker = " a ";
  args.max_candidates = 0;
  EXPECT_EQ(tickers(scan(args)), (std::vector<std::string>{"A", "B", "C"}));
  args.max_candidates = 1;
  EXPECT_EQ(tickers(scan(args)), (std::vector<std::string>{"A"}));
}

TEST_F(ScanTest, VolumeFloorsByTimeOfDay) {
  struct Case {
    int h, m;
    long long stock, penny;
  } cases[] = {{6, 30, 50'000, 100'000}, {8, 0, 250'000, 500'000}, {11, 0, 500'000, 1'000'000}};
  for (int month : {7, 1})
    for (const auto& c : cases) {
      at(month, c.h, c.m);
      rows = Json::array();
      // At the floor passes, one share under it fails; relvol high so only the volume decides.
      add({"TWO", 2.0, c.stock, 1000});
      add({"TWOX", 2.0, c.stock - 1, 1000});
      add({"PEN", 0.80, c.penny, 1000});
      add({"PENX", 0.80, c.penny - 1, 1000});
      JorvaneScanArgs args;
      args.max_candidates = 4;
      auto got = tickers(scan(args));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"PEN", "TWO"})) << month << " " << c.h << ":" << c.m;
    }
}

TEST_F(ScanTest, OpenBridgeAndTheRelativeOverride) {
  // 09:32: relvol 1.2 but +18 % against the close passes the bridge; at 09:36 the floor rejects it.
  add({"GAP", 2.0, 600'000, 500'000, 18.0, 18.0});
  for (auto [m, pass] : {std::pair{32, true}, std::pair{36, false}}) {
    at(7, 9, m);
    auto h = scan();
    EXPECT_EQ(!tickers(h).empty(), pass) << m;
    if (pass) {
      EXPECT_TRUE(std::get<ScanCandidates>(h).open_bridge);
    }
  }
  // 10:00 belongs to the bridge as written.
  at(7, 10, 0);
  EXPECT_EQ(tickers(scan()), std::vector<std::string>{"GAP"});

  // 08:00, base 1,000,000: 600,000 shares are 4 % of a 15 M float; relvol 6 passes, 3 fails.
  profile({{"jv_min_volume", 1000000}});
  at(1, 8, 0);
  rows = Json::array();
  add({"OVR", 2.0, 600'000, 100'000, 12, 12, 15e6});
  add({"LOW", 2.0, 600'000, 200'000, 11, 11, 15e6});
  JorvaneScanArgs args;
  args.max_candidates = 3;
  EXPECT_EQ(tickers(scan(args)), std::vector<std::string>{"OVR"});
}

TEST_F(ScanTest, ProfileValuesAnyAndJunk) {
  add({"DEAR", 50.0, 2'000'000, 100'000});
  profile({{"max_price", "any"}});
  EXPECT_EQ(tickers(scan()), std::vector<std::string>{"DEAR"});
  profile({{"max_price", "abc"}});
  EXPECT_EQ(std::get<Json>(scan())["message"], "Aucun ticker ne passe les filtres (prix, MCap, RelVol).");
  // The float: a float above the ceiling warns, above its hard limit (+30 %) rejects; a float
  // worth less than $1 M is discarded as unknown.
  profile(Json::object());
  rows = Json::array();
  add({"WARN", 2.0, 2'000'000, 100'000, 10, 10, 25e6});
  add({"HUGE", 2.0, 2'000'000, 100'000, 9, 9, 27e6});
  add({"TINY", 2.0, 2'000'000, 100'000, 8, 8, 400e3});
  JorvaneScanArgs args;
  args.max_candidates = 3;
  auto h = scan(args);
  ASSERT_EQ(tickers(h), (std::vector<std::string>{"WARN", "TINY"}));
  const auto& c = std::get<ScanCandidates>(h).candidates;
  EXPECT_EQ(c[0].float_str, "25.0M ⚠️FLOAT>");
  EXPECT_TRUE(c[0].float_warn);
  EXPECT_EQ(c[1].float_shares, 0);
  EXPECT_EQ(c[1].float_str, "N/D");
  EXPECT_EQ(std::get<ScanCandidates>(h).notes.at("HUGE").reason, "Float 27.0M > limite 26.0M (profil 20M +30%)");
  EXPECT_EQ(std::get<ScanCandidates>(h).notes.at("HUGE").kind, "profil");
}

// A move is dead from 30 % under its high: judged on the drop itself, not on the one decimal the
// record shows (29.96 % is alive), and 30 % in binary (29.999...) is 30 %.
TEST_F(ScanTest, DeadMoveFromThirtyPercentUnderTheHigh) {
  const struct {
    const char* ticker;
    double drop;
    bool kept;
  } cases[] = {{"DRPA", 29.96, true}, {"DRPB", 30.0, false}, {"DRPC", 29.999999999999996, false}};
  for (const auto& c : cases) {
    add({c.ticker, 2.0});
    sim.set_quote_steps(c.ticker, {Json{{"drop_from_high_pct", c.drop}}});
  }
  JorvaneScanArgs args;
  args.max_candidates = 3;
  auto h = scan(args);
  ASSERT_EQ(tickers(h), std::vector<std::string>{"DRPA"});
  const auto& out = std::get<ScanCandidates>(h);
  EXPECT_DOUBLE_EQ(out.candidates[0].drop_from_high, 30.0);  // the record's one decimal
  for (const auto& c : cases) {
    if (c.kept) continue;
    EXPECT_NE(out.notes.at(c.ticker).reason.find("MOVE TERMINÉ : prix $2.0 chute 30.0% depuis high"),
              std::string::npos)
        << out.notes.at(c.ticker).reason;
  }
}

TEST_F(ScanTest, LostForcedTickerCancelsTheScan) {
  add({"OKAY", 2.0});
  add({"PRICY", 25.0});
  JorvaneScanArgs args;
  args.forced_ticker = "pricy";
  args.bypass_filters = false;  // a targeted row keeps every guard
  auto h = scan(args);
  ASSERT_TRUE(std::holds_alternative<Json>(h));
  EXPECT_EQ(platform::dump_compact(std::get<Json>(h)),
            R"({"status":"no_candidate","message":"PRICY priorisé par le radar puis écarté par TON PROFIL TRADER : prix $25.00 hors range (plafond profil $20.00) — réglable dans Settings > Profil. Scan annulé (substitution évitée : OKAY).","candidate":null,"ranked":[],"scanned":2,"skip_kind":"profil","target_lost":"PRICY"})");
  // A forced row skips the thresholds.
  args.bypass_filters = true;
  EXPECT_EQ(tickers(scan(args)), (std::vector<std::string>{"PRICY", "OKAY"}));
  // Absent from the gainers: the default reason, a hard guard.
  args.forced_ticker = "GONE";
  h = scan(args);
  EXPECT_EQ(std::get<Json>(h)["message"],
            "GONE priorisé par le radar puis écarté par une garde INTERNE du scan : motif non capturé — voir ⛔/💀 "
            "ci-dessus — aucun réglage ne la contrôle. Scan annulé (substitution évitée : OKAY).");
  EXPECT_EQ(std::get<Json>(h)["skip_kind"], "dur");
  // With nothing passing, the generic answer comes first.
  rows = Json::array();
  add({"PRICY", 25.0});
  args.bypass_filters = false;
  args.forced_ticker = "PRICY";
  EXPECT_EQ(std::get<Json>(scan(args))["message"], "Aucun ticker ne passe les filtres (prix, MCap, RelVol).");
}

TEST_F(ScanTest, StructureShadowDumpAndBorrow) {
  at(7, 10, 30);
  add({"DUMP", 2.0});
  // Today's 5-minute bars from 04:00 drift down from 2.30 to 2.05; the price is 2.00.
  std::vector<brokers::BrokerBar> bars;
  const auto day0 = eastern_to_wall(2026, 7, 13, 15, 0);
  for (int i = 0; i < 12; ++i) {  // yesterday's last hour
    const long long ts = static_cast<long long>(platform::to_epoch(day0 + std::chrono::minutes(5 * i)));
    bars.push_back({ts, 2.0, 2.02, 1.98, 2.0, 10000});
  }
  const auto day1 = eastern_to_wall(2026, 7, 14, 4, 0);
  for (int i = 0; i < 30; ++i) {
    const double c = 2.30 - i * 0.25 / 29;
    const long long ts = static_cast<long long>(platform::to_epoch(day1 + std::chrono::minutes(5 * i)));
    bars.push_back({ts, c + 0.005, c + 0.01, c - 0.01, c, 20000});
  }
  sim.set_bars("DUMP", "5 mins", bars);
  sim.set_short_availability("DUMP", {{"shortable_shares", 50000}, {"fee_rate", 12.5}, {"hard_to_borrow", true}});
  auto h = scan();
  ASSERT_EQ(tickers(h), std::vector<std::string>{"DUMP"});
  const auto& c = std::get<ScanCandidates>(h).candidates[0];
  EXPECT_TRUE(c.dump_shadow);
  EXPECT_EQ(c.magnet, "BELOW_EMA9");
  EXPECT_GT(c.ema9_5m, c.price);
  EXPECT_EQ(c.ema9_5m_slope, "falling");
  EXPECT_DOUBLE_EQ(c.high_of_day, 2.31);
  EXPECT_DOUBLE_EQ(c.pmh, 2.31);
  EXPECT_GT(c.vwap_4h, 2.0);
  EXPECT_GT(c.pml, 2.0);
  EXPECT_DOUBLE_EQ(c.drop_from_high, 13.4);
  EXPECT_EQ(c.psy_support, 1.5);
  EXPECT_FALSE(c.is_fresh_runner);  // the last three bars fall over 1 %
  EXPECT_EQ(c.ah_origin, selection::FRESH_CATALYST);  // +15.5 % over yesterday's close by 06:00
  EXPECT_TRUE(c.has_borrow);
  EXPECT_EQ(c.to_json()["hard_to_borrow"], true);
  // The request: 2 days of 5-minute bars, extended hours, an 8 s wait.
  auto reqs = sim.history_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].duration, "2 D");
  EXPECT_EQ(reqs[0].bar_size, "5 mins");
  EXPECT_FALSE(reqs[0].use_rth);
  EXPECT_EQ(reqs[0].wait, std::chrono::nanoseconds(8s));

  // Bars held past the wait: the row keeps its default fields and goes on.
  sim.stall_history("DUMP");
  const auto t0 = clock.now();
  h = scan();
  ASSERT_EQ(tickers(h), std::vector<std::string>{"DUMP"});
  const auto& d = std::get<ScanCandidates>(h).candidates[0];
  EXPECT_EQ(clock.now() - t0, std::chrono::nanoseconds(8s));
  EXPECT_FALSE(d.dump_shadow);
  EXPECT_EQ(d.magnet, std::nullopt);
  EXPECT_EQ(d.ema9_5m, 0);
  EXPECT_EQ(d.pmh, 0);
  EXPECT_TRUE(d.is_fresh_runner);
}

TEST_F(ScanTest, CryptoWarmUpAndPairMinimum) {
  SimBroker kraken{clock, "Kraken"};
  price(kraken, "BTC/USD", 60000);
  price(kraken, "ETH/USD", 3000);
  // The volume is 0 on the first read and two re-reads, then there.
  kraken.set_quote_steps("ETH/USD", {Json::object(), Json::object(), Json::object(), Json{{"volume", 900}}});
  kraken.set_quote_steps("BTC/USD", {Json{{"volume", 1500}}});
  brokers::PairSpec btc;
  btc.ordermin = 0.0001;  // 6 $ at 60,000
  kraken.set_pair_spec("BTC/USD", btc);
  kraken.set_gainers(Json::array({{{"ticker", "BTC/USD"}, {"change_pct", 5.0}}, {{"ticker", "ETH/USD"}, {"change_pct", 4.0}}}));
  settings["trader_profile_crypto"] = {{"capital", 5}};
  JorvaneScanArgs args;
  args.broker_mode = "crypto";
  args.ibkr_manager = &kraken;
  clock.clear_waits();
  const auto t0 = clock.now();
  auto h = scan(args);
  ASSERT_EQ(tickers(h), std::vector<std::string>{"ETH/USD"});
  EXPECT_EQ(clock.now() - t0, std::chrono::nanoseconds(3s));  // three 1 s re-reads, virtual only
  EXPECT_EQ(clock.waits(), (std::vector<platform::Duration>{1s, 1s, 1s}));
  const auto& out = std::get<ScanCandidates>(h);
  EXPECT_EQ(out.notes.at("BTC/USD").reason,
            "minimum broker 0.00010000 (6.00 $) > capital 5.00 $ — paire intradable à cette taille");
  EXPECT_EQ(out.notes.at("BTC/USD").kind, "dur");
  EXPECT_TRUE(kraken.history_requests().empty());  // no stock steps for crypto

  // Still no volume after three re-reads: rejected unscored, forced or not.
  kraken.set_quote_steps("ETH/USD", {Json::object()});
  settings["trader_profile_crypto"] = {{"capital", 100}};
  args.forced_ticker = "ETH/USD";
  h = scan(args);
  ASSERT_TRUE(std::holds_alternative<Json>(h));
  EXPECT_NE(std::get<Json>(h)["message"].get<std::string>().find(
                "données live absentes (prix/vol=0 après 3 relectures) — quote pas prête, skip SANS scorer"),
            std::string::npos);
}

}  // namespace
