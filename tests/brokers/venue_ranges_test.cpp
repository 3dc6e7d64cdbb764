// Numbers past a type's range, extreme but finite values and impossible values in the REST answers
// of the crypto and forex venues, each through the adapter against its fake: every row comes out
// unreadable (an empty quote, no bar, no mover row, the P&L's unknown state, an error record),
// never as a wrapped integer or an infinite value. Each table starts with a sound row that the
// same call reads, so a row that comes out empty does so for its value alone.
#include "bitunix/bitunix_rig.hpp"
#include "brokers/bitunix/bitunix_rules.hpp"
#include "brokers/kraken/kraken_wire.hpp"
#include "brokers/oanda/oanda_broker.hpp"
#include "fakes/fake_oanda.hpp"
#include "kraken/kraken_rig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace zetrona::testing {
namespace {

using namespace std::chrono_literals;

// Every number of a record is finite.
void expect_finite(const Json& j, const std::string& where) {
  if (j.is_number_float()) {
    EXPECT_TRUE(std::isfinite(j.get<double>())) << where;
  }
  if (j.is_structured())
    for (auto it = j.begin(); it != j.end(); ++it) expect_finite(*it, where);
}

// ---- Bitunix ----------------------------------------------------------------------------------

struct BitunixRow {
  const char* what;
  const char* path;     // the answer scripted there, whole
  const char* answer;
  std::function<Json(brokers::BitunixManager&)> call;
  bool readable;  // the sound control rows read; the others are unreadable
};

Json bars_json(const std::vector<brokers::BrokerBar>& bars) {
  Json a = Json::array();
  for (const auto& b : bars) a.push_back(b.to_json());
  return a;
}

// Whether what the call answered holds a value: a quote with a price, a bar, a mover, a priced P&L.
bool holds(const Json& j) {
  if (j.is_array()) return !j.empty();
  if (j.contains("ok") && j.contains("flat")) return j["ok"] == true;
  return j.contains("price") || j.contains("last");
}

TEST(VenueRanges, BitunixReadsNoWrappedOrInfiniteValue) {
  auto quote = [](brokers::BitunixManager& b) { return b.get_quote("btc"); };
  auto bars = [](brokers::BitunixManager& b) { return bars_json(b.get_bars("btc", "1 min", "1 D")); };
  auto movers = [](brokers::BitunixManager& b) { return b.get_top_gainers(10); };
  auto pnl = [](brokers::BitunixManager& b) { return b.get_pnl("btc"); };
  const char* TICKERS = "/market/tickers";
  const char* KLINE = "/market/kline";
  const char* POS = "/position/get_pending_positions";
  const BitunixRow rows[] = {
      {"sound ticker", TICKERS, R"({"code":0,"data":[{"symbol":"BTCUSDT","lastPrice":"100","open":"90"}]})", quote, true},
      {"code 0.5 is no success", TICKERS, R"({"code":0.5,"data":[{"symbol":"BTCUSDT","lastPrice":"100"}]})", quote, false},
      {"code \"0.5\" is no success", TICKERS, R"({"code":"0.5","data":[{"symbol":"BTCUSDT","lastPrice":"100"}]})", quote,
       false},
      {"code 1e300", TICKERS, R"({"code":1e300,"data":[{"symbol":"BTCUSDT","lastPrice":"100"}]})", quote, false},
      {"code 2^64-1", TICKERS, R"({"code":18446744073709551615,"data":[{"symbol":"BTCUSDT","lastPrice":"100"}]})", quote,
       false},
      {"change past the range", TICKERS, R"({"code":0,"data":[{"symbol":"BTCUSDT","lastPrice":"1e300","open":"1e-300"}]})",
       quote, false},
      {"sound bar", KLINE, R"({"code":0,"data":[[1732178820000,"100","101","99","100.5","3"]]})", bars, true},
      {"bar time 1.7e87", KLINE, R"({"code":0,"data":[[1.7e87,"100","101","99","100.5","3"]]})", bars, false},
      {"bar time -60", KLINE, R"({"code":0,"data":[{"time":-60,"open":1,"high":1,"low":1,"close":1}]})", bars, false},
      {"bar at price 0", KLINE, R"({"code":0,"data":[[1732178820,"0","101","99","100.5"]]})", bars, false},
      {"bar high below low", KLINE, R"({"code":0,"data":[[1732178820,"100","99","101","100"]]})", bars, false},
      {"bar code 0.5", KLINE, R"({"code":0.5,"data":[[1732178820,"100","101","99","100.5"]]})", bars, false},
      {"sound mover", TICKERS, R"({"code":0,"data":[{"symbol":"BTCUSDT","last":"100","open":"90","quoteVol":"5"}]})",
       movers, true},
      {"mover change past the range", TICKERS,
       R"({"code":0,"data":[{"symbol":"BTCUSDT","last":"1e300","open":"1e-300","quoteVol":"5"}]})", movers, false},
      {"mover at price 0", TICKERS, R"({"code":0,"data":[{"symbol":"BTCUSDT","last":"0","open":"90","quoteVol":"5"}]})",
       movers, false},
      {"sound position", POS,
       R"({"code":0,"data":[{"positionId":"1","symbol":"BTCUSDT","qty":"1","side":"LONG","avgOpenPrice":"100","markPrice":"101"}]})",
       pnl, true},
      {"position code 0.5", POS,
       R"({"code":0.5,"data":[{"positionId":"1","symbol":"BTCUSDT","qty":"1","side":"LONG","avgOpenPrice":"100","markPrice":"101"}]})",
       pnl, false},
      {"P&L percentage past the range", POS,
       R"({"code":0,"data":[{"positionId":"1","symbol":"BTCUSDT","qty":"1","side":"LONG","avgOpenPrice":"1e-300","markPrice":"1e300"}]})",
       pnl, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    BitunixRig rig;
    FakeBitunix::Fault f;
    f.answer = Json::parse(row.answer);
    f.times = -1;
    rig.fake->fault(row.path, f);
    Json got = row.call(rig.rest_only());
    EXPECT_EQ(holds(got), row.readable) << got.dump();
    expect_finite(got, row.what);
    if (!row.readable && got.contains("flat")) {
      EXPECT_EQ(got["flat"], false) << got.dump();  // unknown, never flat
    }
  }
}

TEST(VenueRanges, ABitunixOrderAnsweredWithACodeThatDoesNotReadIsInDoubtNeverRefusedOrResent) {
  for (const char* code : {"0.5", "1e300", "null"}) {
    SCOPED_TRACE(code);
    BitunixRig rig;
    rig.fake->set_mark("BTCUSDT", 100);
    FakeBitunix::Fault f;
    f.answer = Json::parse(std::string(R"({"code":)") + code + R"(,"msg":"","data":{"orderId":"7"}})");
    rig.fake->fault("/trade/place_order", f);
    Json a = rig.rest_only().place_bracket_order("btc", 2, 100, 95, 110);
    EXPECT_EQ(a["timeout"], true) << a.dump();  // read from the position, not taken as a refusal
    EXPECT_TRUE(a["position"].is_object()) << a.dump();
    EXPECT_EQ(rig.fake->calls("/trade/place_order"), 1u);
  }
}

TEST(VenueRanges, ABitunixPriceStepBelowTheSmallestTickNeverGivesAnInfinitePrice) {
  // "1e-320" divides a price past the double range: the step is unreadable and the price goes out
  // at 6 decimals, as for a pair that gives no step. Straight in, the rounding refuses the step.
  BitunixRig rig;
  rig.fake->set_market("/market/trading_pairs", "BTCUSDT", parse(R"([{"symbol":"BTCUSDT","priceStep":"1e-320"}])"));
  auto& bx = rig.rest_only();
  Json r = bx.place_limit_order("btc", 1, 100.1234567);
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_FALSE(rig.fake->orders_to("/trade/place_order").empty());
  EXPECT_EQ(rig.fake->orders_to("/trade/place_order").back()["price"], "100.123457");
  EXPECT_TRUE(std::isnan(brokers::bitunix::round_price(100, 1e-320)));
  EXPECT_TRUE(std::isnan(brokers::bitunix::round_price(100, 1e-13)));
  EXPECT_EQ(brokers::bitunix::round_price(100.05, 0.1), 100.0);
}

// ---- Kraken -----------------------------------------------------------------------------------

TEST(VenueRanges, KrakenReadsNoWrappedOrInfiniteValue) {
  struct Row {
    const char* what;
    std::function<void(FakeKraken&)> seed;
    std::function<Json(brokers::KrakenManager&)> call;
    bool readable;
  };
  const double now = 1732178880.0;
  auto ohlc = [](Json row) { return [row](FakeKraken& f) { f.set_ohlc("XXBTZUSD", Json::array({row})); }; };
  auto bars = [](brokers::KrakenManager& k) { return bars_json(k.get_bars("BTC", "1 min", "1 D")); };
  auto movers = [](brokers::KrakenManager& k) { return k.get_top_gainers(10); };
  auto quote = [](brokers::KrakenManager& k) { return k.get_quote("BTC"); };
  auto ticker = [](double last, double vol, double vwap, double open) {
    return [=](FakeKraken& f) {
      for (const char* key : {"XETHZUSD", "XDGUSD", "SOLUSD"}) f.set_ticker(key, Json::object());
      f.set_ticker("XXBTZUSD", FakeKraken::ticker_entry(last, last * 0.999, last * 1.001, vol, vwap, last * 1.1,
                                                        last * 0.9, open));
    };
  };
  const Row rows[] = {
      {"sound bar", ohlc(Json::array({now - 60, "100", "101", "99", "100.5", "100.2", "3", 7})), bars, true},
      {"bar time 1.7e87", ohlc(Json::array({1.7e87, "100", "101", "99", "100.5", "100.2", "3", 7})), bars, false},
      {"trade count 1.7e87", ohlc(Json::array({now - 60, "100", "101", "99", "100.5", "100.2", "3", 1.7e87})), bars,
       false},
      {"trade count 2.5", ohlc(Json::array({now - 60, "100", "101", "99", "100.5", "100.2", "3", 2.5})), bars, false},
      {"bar at price 0", ohlc(Json::array({now - 60, "0", "101", "99", "100.5", "100.2", "3", 7})), bars, false},
      {"sound mover", ticker(100, 1e4, 100, 99), movers, true},
      {"volume × VWAP past an integer", ticker(1e10, 1e10, 1e10, 1e10), movers, false},
      {"volume × VWAP past the range", ticker(1e300, 1e300, 1e300, 1e300), movers, false},
      {"distance to the VWAP past the range", ticker(1e300, 1e306, 1e-300, 1e300), movers, false},
      {"sound quote", ticker(100, 1e4, 100, 99), quote, true},
      {"change past the range", ticker(1e300, 1e4, 100, 1e-300), quote, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    KrakenRig rig;
    row.seed(*rig.fake);
    Json got = row.call(rig.rest_only());
    EXPECT_EQ(holds(got), row.readable) << got.dump();
    expect_finite(got, row.what);
    for (const auto& m : got.is_array() ? got : Json::array())
      if (m.contains("volume_usd")) {
        EXPECT_GE(m["volume_usd"].get<long long>(), 250000) << m.dump();
      }
  }
}

TEST(VenueRanges, KrakenFillsWorthPastTheRangeDoNotRead) {
  // A buy of 1e200 at 1e200 is worth past the double range; a trade at a negative price is none.
  for (const char* buy_vol : {"0.01", "1e200"}) {
    SCOPED_TRACE(buy_vol);
    const bool huge = std::string(buy_vol) == "1e200";
    KrakenRig rig;
    FakeKraken::Fault f;
    f.times = -1;
    f.body = std::string(R"({"error":[],"result":{"count":3,"trades":{)") +
             R"("T1":{"pair":"XXBTZUSD","type":"buy","price":")" + (huge ? "1e200" : "100000") + R"(","vol":")" +
             buy_vol + R"(","time":1732178800,"fee":"0.1"},)" +
             R"("T2":{"pair":"XXBTZUSD","type":"sell","price":"100000","vol":"0.01","time":1732178850,"fee":"0.1"},)" +
             R"("T3":{"pair":"XXBTZUSD","type":"buy","price":"-5","vol":"0.01","time":1732178860,"fee":"0"}}}})";
    rig.fake->fault("/0/private/TradesHistory", f);
    Json got = rig.rest_only().get_fills("BTC");
    EXPECT_EQ(got["ok"], !huge) << got.dump();
    expect_finite(got, "fills");
    if (!huge) {
      EXPECT_EQ(got["fills"].size(), 2u) << got.dump();
    }
  }
}

TEST(VenueRanges, KrakenEntryWhoseExecutionRecordIsImpossibleIsInDoubtNeverTakenAsRead) {
  // The buy of 0.01 fills on the exchange; QueryOrders then answers the record patched so.
  struct Row {
    const char* what;
    Json patch;
    bool readable;
  };
  const Row rows[] = {
      {"sound", Json::object(), true},
      {"volume below 0", {{"vol_exec", "-0.01000000"}}, false},
      {"volume beyond the order's", {{"vol_exec", "0.02000000"}}, false},
      {"price of 0", {{"price", "0"}}, false},
      {"negative price", {{"price", "-5"}}, false},
      {"negative fee", {{"fee", "-0.1"}}, false},
      {"fee past the double range", {{"fee", "1e999"}}, false},
      {"fee no number", {{"fee", "n/a"}}, false},
      {"closed with nothing executed", {{"status", "closed"}, {"vol_exec", "0.00000000"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    KrakenRig rig;
    rig.fake->patch_order_reads(row.patch);
    auto& k = rig.rest_only();
    ::testing::internal::CaptureStdout();
    Json r = k.place_bracket_order("BTC", 0.01, 100000, 95000, 110000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Either way the position held is tracked at what the balance grew by, and protected.
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["qty"], 0.01) << r.dump();
    EXPECT_DOUBLE_EQ(k.ledger().get("BTC/USD").qty, 0.01);
    EXPECT_FALSE(k.ledger().get("BTC/USD").stop_txid.empty());
    EXPECT_EQ(r.contains("timeout"), !row.readable) << r.dump();
    EXPECT_EQ(out.find("exécution illisible") != std::string::npos, !row.readable) << out;
    expect_finite(r, row.what);
  }
  // An impossible record and no growth of the balance: no fill is made up and none is denied.
  KrakenRig rig;
  rig.fake->set_fill_mode(FakeKraken::FillMode::never);
  rig.fake->patch_order_reads({{"vol_exec", "-1"}});
  auto& k = rig.rest_only();
  Json r = k.place_bracket_order("BTC", 0.01, 100000, 95000, 110000);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["timeout"], true);
  EXPECT_FALSE(r["order_id"].get<std::string>().empty());
  EXPECT_NE(r["message"].get<std::string>().find("exécution illisible (volume exécuté illisible)"), std::string::npos)
      << r.dump();
  EXPECT_EQ(r["position"]["flat"], true) << r.dump();
  EXPECT_TRUE(k.ledger().get("BTC/USD").empty());
}

TEST(VenueRanges, KrakenLeavesOutAPairWhosePrecisionDoesNotReadAndRefusesImpossibleTimes) {
  KrakenRig rig;
  rig.fake->set_pair("XXBTZUSD", Json{{"altname", "XBTUSD"}, {"wsname", "XBT/USD"}, {"lot_decimals", 4294967297.0},
                                      {"pair_decimals", 1}, {"ordermin", "0.0001"}});
  rig.fake->set_pair("XETHZUSD", Json{{"altname", "ETHUSD"}, {"wsname", "ETH/USD"}, {"lot_decimals", 8},
                                      {"pair_decimals", 2.5}});
  rig.fake->set_pair("SOLUSD", Json{{"altname", "SOLUSD"}, {"wsname", "SOL/USD"}, {"lot_decimals", 8},
                                    {"pair_decimals", 2}, {"ordermin", "-1"}});
  auto& k = rig.rest_only();
  EXPECT_FALSE(k._spec("BTC"));  // 4294967297 decimals would wrap to 1 in an int
  EXPECT_FALSE(k._spec("ETH"));
  EXPECT_FALSE(k._spec("SOL"));
  ASSERT_TRUE(k._spec("DOGE"));
  EXPECT_EQ(k.place_limit_order("BTC", 0.01, 90000)["ok"], false);
  EXPECT_EQ(rig.fake->calls("/0/private/AddOrder"), 0u);

  namespace kr = brokers::kraken;
  EXPECT_TRUE(kr::parse_rfc3339("2024-02-29T12:00:00Z"));  // a leap day
  for (const char* t : {"2024-02-31T12:00:00Z", "2023-02-29T12:00:00Z", "2024-04-31T00:00:00Z",
                        "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00+01:60"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(kr::parse_rfc3339(t));
    EXPECT_EQ(kr::ts_epoch(Json(t), 42.0), 42.0);  // the arrival stands in for it
  }
}

// ---- OANDA ------------------------------------------------------------------------------------

TEST(VenueRanges, OandaReadsNoNegativeSpreadNoInfiniteMidAndNoFractionalUnits) {
  FakeOanda fake;
  brokers::OandaBroker::Options opt;
  opt.base_practice = opt.base_live = fake.base_url();
  opt.timeout = 2000ms;
  opt.log = [](brokers::oanda::LogLevel, const std::string&) {};
  brokers::OandaBroker b(opt);
  ASSERT_TRUE(b.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
  for (auto i : brokers::oanda::FOREX_PAIRS) fake.set_price(std::string(i), "", "");

  fake.set_price("EUR_USD", "1.08500", "1.08520");    // sound
  fake.set_price("GBP_USD", "1.27020", "1.27000");    // bid above ask
  fake.set_price("USD_CAD", "1.7e308", "1.7e308");    // a mid past the range if summed whole
  fake.set_price("AUD_USD", "1e-300", "1.7e308");     // a spread past the range
  fake.set_candle_open("EUR_USD", "1e-307");          // a change past the range
  fake.set_candle_open("USD_CAD", "1.7e308");

  EXPECT_TRUE(b.get_forex_quote("EURUSD").contains("last"));
  Json crossed = b.get_forex_quote("GBPUSD");
  EXPECT_EQ(crossed.value("error", ""), "No usable price for GBP_USD (bid above ask)") << crossed.dump();
  Json huge = b.get_forex_quote("USDCAD");
  ASSERT_TRUE(huge.contains("last")) << huge.dump();
  EXPECT_DOUBLE_EQ(huge["last"].get<double>(), 1.7e308);
  EXPECT_TRUE(b.get_forex_quote("AUDUSD").contains("error"));

  Json movers = b.get_top_gainers(9);
  for (const auto& m : movers) {
    EXPECT_NE(m["instrument"], "GBP_USD");
    EXPECT_NE(m["instrument"], "AUD_USD");
    EXPECT_GE(m["spread_pips"].get<double>(), 0.0) << m.dump();
    expect_finite(m, "mover");
  }
  for (const auto& row : b.get_forex_board()) {
    SCOPED_TRACE(row.dump());
    expect_finite(row, "board");
    if (row["pair"] == "EURUSD") {
      EXPECT_TRUE(row["change_pct"].is_null());
    }
    if (row["pair"] == "GBPUSD") {
      EXPECT_TRUE(row["price"].is_null());
    }
    if (row["pair"] == "USDCAD") {
      EXPECT_EQ(row["change_pct"], 0.0);
    }
  }

  // Positions: fractional units and a P&L past the range are unknown, never flat or infinite.
  const std::string path = std::string("/v3/accounts/") + FakeOanda::ACCOUNT + "/positions/EUR_USD";
  struct Pos {
    const char* what;
    const char* body;
    bool priced;
  };
  const Pos positions[] = {
      {"sound", R"({"position":{"long":{"units":"1000","averagePrice":"1.08","unrealizedPL":"5"},"short":{"units":"0"}}})",
       true},
      {"1.5 units", R"({"position":{"long":{"units":"1.5","averagePrice":"1.08","unrealizedPL":"5"},"short":{"units":"0"}}})",
       false},
      {"P&L past the range",
       R"({"position":{"long":{"units":"1000","averagePrice":"1.08","unrealizedPL":"1e308"},"short":{"units":"-10","unrealizedPL":"1e308"}}})",
       false},
      {"cost of 1e-307",
       R"({"position":{"long":{"units":"1000","averagePrice":"1e-307","unrealizedPL":"5"},"short":{"units":"0"}}})",
       false},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.what);
    const std::string body = p.body;
    fake.http().on("GET", path, [body](const RecordedRequest&) { return ScriptedAnswer{200, body, "application/json", {}}; });
    Json got = b.get_forex_pnl("EURUSD");
    EXPECT_EQ(got["ok"], p.priced) << got.dump();
    EXPECT_EQ(got["flat"], false) << got.dump();
    expect_finite(got, p.what);
  }
}

}  // namespace
}  // namespace zetrona::testing
