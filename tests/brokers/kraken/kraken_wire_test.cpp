// The Kraken wire without I/O: the signature (the exchange's documented example), nonces, texts
// of quantities and prices, ticker names and the pair table, feed times, the book and movers.
#include "brokers/kraken/kraken_wire.hpp"
#include "fakes/fake_kraken.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

namespace zetrona::brokers::kraken {
namespace {

using testing::FakeKraken;

TEST(KrakenWire, DocumentedSigningExampleMatchesBothOursAndTheFakesChecker) {
  const std::string secret = "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
  const std::string body = "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
  const std::string expected = "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==";
  EXPECT_EQ(sign_kraken(secret, "/0/private/AddOrder", body, "1616492376594"), expected);
  EXPECT_EQ(FakeKraken::expected_sign(secret, "/0/private/AddOrder", body), expected);
  EXPECT_THROW(sign_kraken("not base64!", "/0/private/Balance", "nonce=1", "1"), std::invalid_argument);
}

TEST(KrakenWire, PostDataKeepsTheGivenOrderAndPutsTheNonceLast) {
  EXPECT_EQ(post_data({{"pair", "XBTUSD"}, {"close[ordertype]", "stop-loss"}, {"close[price]", "95000.0"}}, "17"),
            "pair=XBTUSD&close%5Bordertype%5D=stop-loss&close%5Bprice%5D=95000.0&nonce=17");
  EXPECT_EQ(post_data({}, "5"), "nonce=5");
}

TEST(KrakenWire, NoncesIncreaseAcrossThreadsInOneMillisecondAndWhenTheClockGoesBack) {
  platform::FakeClock clock(platform::from_epoch(1900000000.0));  // above any nonce given before
  std::vector<std::vector<long long>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) got[t].push_back(std::stoll(nonce_kraken(clock)));
    });
  for (auto& th : threads) th.join();
  std::vector<long long> all;
  for (const auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // The clock never moved: the first is the millisecond × 1000 and each next one is one above.
  EXPECT_EQ(all.front(), 1900000000000LL * 1000);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
  const long long before = std::stoll(nonce_kraken(clock));
  clock.set(platform::from_epoch(1900000000.0 - 5.0));
  EXPECT_GT(std::stoll(nonce_kraken(clock)), before);
}

TEST(KrakenWire, QuantitiesRoundDownAndPricesToNearestInFixedText) {
  PairSpec s;
  struct Case {
    int lot;
    double qty;
    const char* text;
  } cases[] = {{8, 0.123456789, "0.12345678"}, {8, 0.00001, "0.00001000"}, {2, 0.29, "0.29"},
               {8, 1e-9, "0.00000000"},        {0, 12.9, "12"},            {4, 123456789.98765, "123456789.9876"}};
  for (const auto& c : cases) {
    s.lot_decimals = c.lot;
    EXPECT_EQ(fmt_qty(s, c.qty), c.text) << c.qty;
    EXPECT_EQ(round_qty(s, c.qty), std::stod(c.text)) << c.qty;
  }
  s.pair_decimals = 1;
  EXPECT_EQ(fmt_price(s, 95000.06), "95000.1");
  s.pair_decimals = 7;
  EXPECT_EQ(fmt_price(s, 0.00000123), "0.0000012");
  EXPECT_EQ(fmt_price(s, 1e-8), "0.0000000");  // never "1e-08"
}

TEST(KrakenWire, TickersNormaliseAndResolveThroughThePairTable) {
  platform::FakeClock clock(platform::from_epoch(1732178880.0));
  FakeKraken fake(clock);
  const PairTable t = parse_asset_pairs(fake.asset_pairs());
  struct Case {
    const char* ticker;
    const char* wsname;  // "" when absent
  } cases[] = {{"DOGE", "DOGE/USD"}, {"XDG", "DOGE/USD"},  {"XDGUSD", "DOGE/USD"}, {"xbtusd", "BTC/USD"},
               {"PF_XBTUSD", "BTC/USD"}, {"BTCUSDT", "BTC/USD"}, {"BTC/USD", "BTC/USD"}, {"XXBTZUSD", ""},
               {"bitcoin", "BTC/USD"}, {" eth ", "ETH/USD"},  {"ADA", ""},            {"ADAUSD", ""},
               {"ETHXBT", ""},         {"XBTEUR", ""},        {"NOPE", ""}};
  for (const auto& c : cases) {
    const PairSpec* s = t.find(c.ticker);
    EXPECT_EQ(s ? s->wsname : "", c.wsname) << c.ticker;
  }
  const PairSpec* btc = t.find("BTC");
  ASSERT_NE(btc, nullptr);
  EXPECT_EQ(btc->altname, "XBTUSD");
  EXPECT_EQ(btc->restname, "XXBTZUSD");
  EXPECT_EQ(btc->base, "BTC");
  EXPECT_EQ(btc->base_rest, "XBT");
  EXPECT_EQ(btc->lot_decimals, 8);
  EXPECT_EQ(btc->pair_decimals, 1);
  EXPECT_DOUBLE_EQ(btc->ordermin, 0.00005);
  // The offline pair and the non-USD pairs are not in the table at all.
  EXPECT_EQ(t.pairs.size(), 4u);
  EXPECT_EQ(normalize_ticker("SOLPERP"), "SOL");
  EXPECT_EQ(normalize_ticker("USD"), "USD");  // a suffix is dropped only from a longer text
}

TEST(KrakenWire, BalanceKeysAreTriedInTheExchangesFormsAndAnUnreadableAmountIsUnknown) {
  const Json b = Json::parse(R"({"ZUSD":"1500.25","XXBT":"0.5","XXDG":"1000","SOL":"x","XETH.F":"2","ADA":"-1"})");
  EXPECT_EQ(asset_balance(b, "USD"), 1500.25);
  EXPECT_EQ(asset_balance(b, "xbt"), 0.5);
  EXPECT_EQ(asset_balance(b, "XDG"), 1000);
  EXPECT_EQ(asset_balance(b, "DOT"), 0.0);  // not held
  EXPECT_EQ(asset_balance(b, "SOL"), std::nullopt);  // present, does not parse
  EXPECT_EQ(asset_balance(b, "ADA"), std::nullopt);  // negative
}

TEST(KrakenWire, FeedTimesAreExactToTheMicrosecond) {
  const double now = 1732178880.5;
  const double t = ts_epoch(Json("2024-11-21T08:48:00.123456789Z"), now);
  EXPECT_EQ(static_cast<long long>(std::floor(t)), 1732178880LL);
  EXPECT_EQ(std::llround((t - std::floor(t)) * 1e6), 123456);
  EXPECT_EQ(ts_epoch(Json("2024-11-21T09:48:00+01:00"), now), 1732178880.0);
  EXPECT_EQ(ts_epoch(Json(1732178000.25), now), 1732178000.25);
  for (const Json& none : {Json(), Json(""), Json("yesterday"), Json("2024-11-21T08:48:00")})
    EXPECT_EQ(ts_epoch(none, now), now) << none.dump();
}

TEST(KrakenWire, BookUpdatesKeepTheTenBestLevelsASide) {
  Book b;
  std::vector<std::pair<double, double>> bids, asks;
  for (int i = 0; i < 10; ++i) {
    bids.emplace_back(100.0 - i, 1.0);
    asks.emplace_back(101.0 + i, 1.0);
  }
  b.snapshot(bids, asks);
  b.update({{99.5, 2.0}}, {{101.5, 0.0}, {100.5, 3.0}});  // an 11th bid; a removal and a better ask
  ASSERT_EQ(b.bid_count(), 10u);
  EXPECT_EQ(b.top_bids().back().price, 92.0);  // 91 was the lowest: it went
  EXPECT_EQ(b.top_bids()[1].price, 99.5);
  EXPECT_EQ(b.top_asks().front().price, 100.5);
  EXPECT_EQ(b.ask_count(), 10u);
  b.snapshot({{50, 0.0}, {49, 1.0}}, {});
  EXPECT_EQ(b.bid_count(), 1u);  // a snapshot keeps only levels above 0
}

TEST(KrakenWire, MoversRankByTheDistanceToTheVwapAboveTheFloor) {
  platform::FakeClock clock(platform::from_epoch(1732178880.0));
  FakeKraken fake(clock);
  const PairTable t = parse_asset_pairs(fake.asset_pairs());
  Json result = Json::object();
  // 249,999 USD and 250,000 USD of 24-hour notional; ETH 5 % over its VWAP just after midnight.
  result["XXBTZUSD"] = FakeKraken::ticker_entry(101.0, 100, 102, 2499.99, 100, 110, 90, 101);
  result["SOLUSD"] = FakeKraken::ticker_entry(101.0, 100, 102, 2500, 100, 101, 95, 100);
  result["XETHZUSD"] = FakeKraken::ticker_entry(105.0, 104, 106, 10000, 100, 106, 106, 104.9);
  result["XXBTZEUR"] = FakeKraken::ticker_entry(200.0, 199, 201, 100000, 100, 210, 90, 100);  // not a table pair
  Json rows = rank_movers(result, t, 250000, 10);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["symbol"], "ETH/USD");
  EXPECT_EQ(rows[0]["change_pct"], 5.0);
  EXPECT_EQ(rows[0]["change_day_pct"], 0.1);
  EXPECT_EQ(rows[0]["range_pos_pct"], 50.0);  // high equals low
  EXPECT_EQ(rows[1]["symbol"], "SOL/USD");
  EXPECT_EQ(rows[1]["ticker"], "SOL");
  EXPECT_EQ(rows[1]["range_pos_pct"], 100.0);  // at its 24-hour high
  EXPECT_EQ(rows[1]["volume_usd"], 250000);
  const std::vector<std::string> keys{"symbol", "ticker", "last", "price", "change_pct", "change_day_pct",
                                      "range_pos_pct", "vwap24", "volume", "volume_usd"};
  std::vector<std::string> got;
  for (const auto& [k, _] : rows[1].items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(rank_movers(result, t, 250000, 1).size(), 1u);
}

TEST(KrakenWire, OhlcTablesAndRows) {
  EXPECT_EQ(ohlc_interval(" 5 MINS "), 5);
  EXPECT_EQ(ohlc_interval("1 day"), 1440);
  EXPECT_EQ(ohlc_interval("4h"), 240);
  EXPECT_EQ(ohlc_interval("2 weeks"), 1);
  EXPECT_EQ(duration_sec("2 d"), 172800);
  EXPECT_EQ(duration_sec("1 M"), 2592000);
  EXPECT_EQ(duration_sec("1 Y"), 86400);
  auto bar = parse_ohlc_row(Json::parse(R"([1732178820,"100.1","101","99.5","100.7","100.4","12.5",42])"));
  ASSERT_TRUE(bar);
  EXPECT_EQ(std::get<long long>(bar->date), 1732178820);
  EXPECT_EQ(bar->field("vwap"), 100.4);
  EXPECT_EQ(bar->field("count"), 42.0);
  EXPECT_EQ(bar->field("other"), std::nullopt);
  EXPECT_EQ(bar->to_json().dump(),
            R"({"date":1732178820,"open":100.1,"high":101.0,"low":99.5,"close":100.7,"vwap":100.4,"volume":12.5,"count":42})");
  auto short_row = parse_ohlc_row(Json::parse(R"([1732178820,"1","1","1","1","1","2"])"));
  ASSERT_TRUE(short_row);
  EXPECT_EQ(short_row->count, 0);
}

}  // namespace
}  // namespace zetrona::brokers::kraken
