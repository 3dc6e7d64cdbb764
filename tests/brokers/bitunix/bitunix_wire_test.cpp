// The wire and the trading rules on fixed inputs: the exchange's documented signing example, the
// query forms, the feed readers, the book, and the tables of rounding, candles and P&L.
#include "brokers/bitunix/bitunix_rules.hpp"
#include "brokers/bitunix/bitunix_wire.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zetrona::brokers::bitunix {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(BitunixWire, SignsTheExchangesDocumentedExample) {
  // The example of the exchange's signature page; the values were checked with an independent
  // SHA-256 (Python's hashlib).
  const std::string body = R"({"uid":"2899","arr":[{"id":1,"name":"maple"},{"id":2,"name":"lily"}]})";
  EXPECT_EQ(sign("yourApiKey", "yourSecretKey", "123456", "20241120123045", "id1uid200", body),
            "00397cd1e52c7dce3258067324363b6361fabc9178a0912b330c138db8745655");
  // A login signs with empty query and body.
  EXPECT_EQ(sign("k", "s", "n", "1"), sign("k", "s", "n", "1", "", ""));
  EXPECT_EQ(sign("k", "s", "n", "1").size(), 64u);
}

TEST(BitunixWire, SymbolsQueriesAndNonces) {
  EXPECT_EQ(to_symbol(" eth "), "ETHUSDT");
  EXPECT_EQ(to_symbol("btc"), "BTCUSDT");
  EXPECT_EQ(to_symbol("ETHUSDT"), "ETHUSDT");
  EXPECT_EQ(to_symbol("BTCUSDC"), "BTCUSDC");
  EXPECT_EQ(build_query_str({{"marginCoin", "USDT"}}), "marginCoinUSDT");
  EXPECT_EQ(build_query_str({{"symbol", "ETHUSDT"}, {"limit", "5"}}), "limit5symbolETHUSDT");
  EXPECT_EQ(build_query_str({{"a", "1"}, {"Z", "2"}}), "Z2a1");  // code-point order: upper case first
  EXPECT_EQ(build_query_str({}), "");
  // Sent percent-encoded, signed decoded.
  EXPECT_EQ(url_query({{"symbol", "A B&C"}, {"limit", "5"}}), "limit=5&symbol=A%20B%26C");
  EXPECT_EQ(build_query_str({{"symbol", "A B&C"}}), "symbolA B&C");
  auto n = nonce();
  EXPECT_EQ(n.size(), 32u);
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(n, nonce());
  // Bodies: compact, keys in the order given, non-ASCII escaped, numbers as numbers.
  Json b = Json::object();
  b["symbol"] = "BTCUSDT";
  b["qty"] = 0.5;
  b["note"] = "é";
  EXPECT_EQ(body_text(b), R"({"symbol":"BTCUSDT","qty":0.5,"note":"\u00e9"})");
  EXPECT_EQ(body_text(Json::object()), "");
}

TEST(BitunixWire, ChannelMessagesInWireOrder) {
  EXPECT_EQ(channel_message("subscribe", "BTCUSDT"),
            R"({"op":"subscribe","args":[{"symbol":"BTCUSDT","ch":"depth_books"},{"symbol":"BTCUSDT","ch":"trade"},)"
            R"({"symbol":"BTCUSDT","ch":"ticker"}]})");
  EXPECT_EQ(login_message("K", "1700000000", "N", "S"),
            R"({"op":"login","args":[{"apiKey":"K","timestamp":"1700000000","nonce":"N","sign":"S"}]})");
  EXPECT_EQ(private_subscribe_message(),
            R"({"op":"subscribe","args":[{"ch":"order"},{"ch":"position"},{"ch":"balance"},{"ch":"tpsl"}]})");
  EXPECT_EQ(ping_message(1732519687), R"({"op":"ping","ping":1732519687})");
  EXPECT_EQ(pong_message(Json(1732519690)), R"({"op":"pong","pong":1732519690})");
}

TEST(BitunixWire, SidesTradesAndTickers) {
  const std::pair<const char*, const char*> sides[] = {{"true", "sell"}, {"false", "buy"}, {"\"true\"", "sell"},
                                                       {"\" 1 \"", "sell"}, {"0", "buy"}, {"\"BUY\"", "buy"},
                                                       {"\"Sell\"", "sell"}, {"\"X\"", "x"}};
  for (auto [m, want] : sides) EXPECT_EQ(normalize_side(j(m)), want) << m;
  // t in ms becomes seconds, t in seconds stays, no t takes the arrival time.
  auto prints = parse_trades(j(R"([{"p":"100.5","q":"2","m":true,"t":1732178884994},
                                   {"p":101,"q":0.25,"m":false,"t":1732178885},
                                   {"p":102,"q":1,"m":"false"},
                                   {"p":"x","q":1}])"),
                             1732178886.5);
  ASSERT_EQ(prints.size(), 3u);
  EXPECT_EQ(prints[0].side, Side::sell);
  EXPECT_DOUBLE_EQ(prints[0].ts, 1732178884.994);
  EXPECT_DOUBLE_EQ(prints[1].ts, 1732178885.0);
  EXPECT_DOUBLE_EQ(prints[2].ts, 1732178886.5);
  EXPECT_FALSE(prints[0].seq);
  auto t = parse_ticker(j(R"({"last":"105","bid1":"104.9","ask1":"105.1","vol24h":"1234.5","open":"100"})"));
  EXPECT_DOUBLE_EQ(t.change_pct, 5.0);
  EXPECT_DOUBLE_EQ(t.high, 0.0);
  EXPECT_DOUBLE_EQ(parse_ticker(j(R"({"last":"105"})")).change_pct, 0.0);  // no open
}

TEST(BitunixWire, BookTakesTheSnapshotThenChangesAndNeverCrosses) {
  LocalBook b;
  b.apply(parse_levels(j(R"([["100","1"],["99","2"],["98","3"]])")),
          parse_levels(j(R"([["101","1"],["102","2"],[103,3]])")));
  // A change: 99 goes, 97 comes, 102 updated.
  b.apply(parse_levels(j(R"([["99","0"],["97","4"]])")), parse_levels(j(R"([["102","5"]])")));
  auto bids = b.top_bids(10), asks = b.top_asks(10);
  ASSERT_EQ(bids.size(), 3u);
  EXPECT_EQ(bids[0].price, 100);
  EXPECT_EQ(bids[2].price, 97);
  EXPECT_EQ(asks[1].qty, 5);
  // A bid at 102 means the asks at 101 and 102 are gone; the stale side never survives a cross.
  b.apply(parse_levels(j(R"([["102","1"]])")), {});
  EXPECT_EQ(b.top_bids(1)[0].price, 102);
  EXPECT_EQ(b.top_asks(1)[0].price, 103);
  // Sides stay bounded whatever the feed sends.
  LocalBook big;
  std::vector<std::pair<double, double>> many;
  for (int i = 1; i <= 1000; ++i) many.emplace_back(i, 1);
  big.apply(many, {});
  EXPECT_EQ(big.bid_count(), LocalBook::MAX_LEVELS);
  EXPECT_EQ(big.top_bids(1)[0].price, 1000);
  // Unreadable levels are skipped.
  EXPECT_EQ(parse_levels(j(R"([["a","1"],["1"],[0,1],["5","-1"],["5","2"]])")).size(), 1u);
}

TEST(BitunixRules, RoundingTable) {
  struct Case {
    double price;
    std::optional<double> tick;
    double want;
  };
  const Case cases[] = {
      {100.125, 0.25, 100.0},     // 400.5 ticks: the half goes to the even multiple
      {100.375, 0.25, 100.5},     // 401.5 ticks -> 402
      {0.123456789, 0.0001, 0.1235},
      {0.00001234, 0.00000001, 0.00001234},  // a coin far below 0.0001 keeps its digits
      {0.00001234, std::nullopt, 0.000012},  // no tick: 6 decimals
      {42123.456, 0.1, 42123.5},
      {0.35, 0.1, 0.4},  // 3.5 ticks once the binary quotient 3.4999999999999996 is snapped
      {0.25, 0.1, 0.2},  // a true half goes to the even tick
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_price(c.price, c.tick), c.want) << c.price;
  // The precision fields: a whole pricePrecision counts decimals, anything else is the step.
  EXPECT_DOUBLE_EQ(*price_tick(j(R"({"pricePrecision":2})")), 0.01);
  EXPECT_DOUBLE_EQ(*price_tick(j(R"({"pricePrecision":"5"})")), 0.00001);
  EXPECT_DOUBLE_EQ(*price_tick(j(R"({"pricePrecision":"0.5"})")), 0.5);
  EXPECT_DOUBLE_EQ(*price_tick(j(R"({"pricePrecision":0,"priceStep":"0.1"})")), 0.1);
  EXPECT_DOUBLE_EQ(*price_tick(j(R"({"tickSize":0.005})")), 0.005);
  EXPECT_FALSE(price_tick(j(R"({"symbol":"X"})")));
  EXPECT_EQ(pair_row(j(R"([{"a":1},{"a":2}])")), j(R"({"a":1})"));
  EXPECT_TRUE(pair_row(j("[]")).is_null());
}

TEST(BitunixRules, KlineShapesTable) {
  struct Case {
    const char* row;
    std::optional<long long> date;
    double volume;
  };
  const Case cases[] = {
      {R"([1732178880000,"1","2","0.5","1.5","10.25"])", 1732178880, 10.25},  // positional, ms
      {R"([1732178880,1,2,0.5,1.5])", 1732178880, 0},                          // no volume
      {R"({"time":1732178880000,"open":"1","high":"2","low":"0.5","close":"1.5","baseVol":"3"})", 1732178880, 3},
      {R"({"ts":"","t":1732178880,"o":1,"h":2,"l":0.5,"c":1.5,"v":4})", 1732178880, 4},  // empty text skipped
      {R"({"openTime":1732178880999,"openPrice":1,"highPrice":2,"lowPrice":0.5,"last":1.5,"quoteVol":7})", 1732178880,
       7},
      {R"({"time":1,"open":1,"high":2,"low":0.5})", std::nullopt, 0},  // no close
      {R"({"time":"x","open":1,"high":2,"low":0.5,"close":1})", std::nullopt, 0},
      {R"([1,2,3])", std::nullopt, 0},
      {R"("row")", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto b = parse_bar(j(c.row));
    ASSERT_EQ(b.has_value(), c.date.has_value()) << c.row;
    if (!b) continue;
    EXPECT_EQ(std::get<long long>(b->date), *c.date) << c.row;
    EXPECT_DOUBLE_EQ(b->volume, c.volume) << c.row;
    EXPECT_DOUBLE_EQ(*b->field("close"), 1.5);
  }
  // Fractional volume stays; a whole one writes as an integer.
  EXPECT_EQ(parse_bar(j("[1,1,2,0.5,1.5,10.25]"))->to_json()["volume"], 10.25);
  EXPECT_TRUE(parse_bar(j("[1,1,2,0.5,1.5,10]"))->to_json()["volume"].is_number_integer());
  EXPECT_EQ(kline_rows(j(R"({"list":[1]})")), j("[1]"));
  EXPECT_EQ(kline_rows(j(R"({"klines":[2]})")), j("[2]"));
  EXPECT_EQ(kline_rows(j(R"({"other":[3]})")), j("[]"));
  EXPECT_EQ(kline_interval(" 5 Mins "), "5m");
  EXPECT_EQ(kline_interval("60 mins"), "1h");
  EXPECT_EQ(kline_interval("weird"), "1m");
  EXPECT_EQ(kline_limit(" 2 d "), 200);  // the venue serves 200 rows at most
  EXPECT_EQ(kline_limit("1 Y"), 200);
}

TEST(BitunixRules, PnlTable) {
  const std::string ok_pos = R"({"code":0,"data":{"positionList":[
      {"symbol":"ETHUSDT","qty":"0","total":"0","available":"0"},
      {"symbol":"BTCUSDT","qty":"0","total":"1.5","available":"0","side":"SELL","entryPrice":"100",
       "markPrice":"90","unrealizedPNL":"15.123456"}]}})";
  Json p = pnl_from_positions(j(ok_pos.c_str()), "BTCUSDT", "btc");
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["qty"], 1.5);  // counted on the total, never on `available` alone
  EXPECT_EQ(p["available"], 0);
  EXPECT_EQ(p["direction"], "short");
  EXPECT_EQ(p["pnl"], 15.1235);
  EXPECT_EQ(p["pnl_pct"], 10.0);
  Json flat = pnl_from_positions(j(ok_pos.c_str()), "ETHUSDT", "eth");
  EXPECT_EQ(flat["flat"], true);
  EXPECT_NE(flat["message"].get<std::string>().find("Aucune position"), std::string::npos);
  EXPECT_EQ(pnl_from_positions(j(R"({"code":0,"data":[]})"), "BTCUSDT", "btc")["flat"], true);  // no row
  for (const char* bad : {R"({"code":0,"data":"none"})", R"({"code":0,"data":{}})",
                          R"({"code":10007,"msg":"Signature error"})", R"({"msg":"x"})",
                          R"({"code":1,"msg":"Aucune position"})"}) {
    Json u = pnl_from_positions(j(bad), "BTCUSDT", "btc");
    EXPECT_EQ(u["error"], true) << bad;
    EXPECT_EQ(u["flat"], false) << bad;
    EXPECT_TRUE(u["qty"].is_null()) << bad;
    EXPECT_EQ(u["message"].get<std::string>().find("Aucune position"), std::string::npos) << bad;
  }
}

TEST(BitunixRules, MoversAndQuotes) {
  Json tickers = j(R"([{"symbol":"A","last":"110","open":"100","quoteVol":"5"},
                      {"symbol":"B","last":"120","open":"100","quoteVol":"0"},
                      {"symbol":"C","last":"130","open":"0","quoteVol":"1"},
                      {"symbol":"D","last":"121","open":"110","quoteVol":"9"}])");
  Json g = rank_gainers(tickers, 2);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0]["symbol"], "A");  // 10 % ties D's 10 %: the exchange's order holds
  EXPECT_EQ(g[1]["symbol"], "D");
  EXPECT_EQ(g[0]["volume"], 5);
  Ticker t;
  t.last = 0.00001234;
  t.bid = 0.0000123;
  t.ask = 0.0000124;
  Json q = quote_json(t, "Bitunix_WS");
  EXPECT_EQ(q["price"], 0.00001234);  // not cut to 4 decimals
  EXPECT_EQ(q["spread_pct"], 0.81);
  EXPECT_EQ(quote_json(Ticker{}, "x")["spread_pct"], 0.0);
}

}  // namespace
}  // namespace zetrona::brokers::bitunix
