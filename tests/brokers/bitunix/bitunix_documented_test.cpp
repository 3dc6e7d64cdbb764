// The adapter's requests as the venue publishes them, each checked by the fake: the private
// calls' bodies against the reference's required fields, both shapes of the pending positions,
// the pair's precision on the wire, the kline limit, and what the fake refuses as the venue would.
#include "brokers/bitunix/bitunix_rig.hpp"
#include "brokers/bitunix/bitunix_rules.hpp"

#include "platform/http_client.hpp"

#include <functional>

namespace zetrona::testing {
namespace {

using brokers::BitunixManager;
namespace bx = brokers::bitunix;

Json last_body(FakeBitunix& fake, const std::string& path) {
  auto got = fake.http().requests_to(std::string("/api/v1/futures") + path);
  return got.empty() ? Json() : parse(got.back().body);
}

TEST(BitunixDocumented, EveryPrivateCallCarriesTheReferencesRequiredFields) {
  BitunixRig rig;
  rig.fake->set_market("/market/trading_pairs", "", parse(R"([{"symbol":"BTCUSDT","quotePrecision":1,"basePrecision":4}])"));
  rig.fake->set_mark("BTCUSDT", 90000);
  auto& bx = rig.rest_only();
  // One row per private call: what triggers it, its path, and the fields the reference requires
  // (those it types as text must be text).
  struct Row {
    const char* what;
    std::function<Json()> call;
    const char* path;
    std::vector<const char*> required;
    std::vector<const char*> text;
  };
  const Row rows[] = {
      {"entry", [&] { return bx.place_bracket_order("btc", 0.01, 90000, 89000, 92000); }, "/trade/place_order",
       {"symbol", "qty", "side", "tradeSide", "orderType", "tpPrice", "slPrice"}, {"qty", "tpPrice", "slPrice"}},
      {"stop move", [&] { return bx.set_stop_order("btc", 0.01, 90000); }, "/tpsl/place_order",
       {"symbol", "positionId", "slPrice", "slQty"}, {"positionId", "slPrice", "slQty"}},
      {"partial close", [&] { return bx.partial_close("btc", 0.004); }, "/trade/place_order",
       {"symbol", "qty", "side", "tradeSide", "positionId", "orderType"}, {"qty", "positionId"}},
      {"flash close", [&] { return bx.close_position("btc"); }, "/trade/flash_close_position", {"positionId"},
       {"positionId"}},
      {"limit", [&] { return bx.place_limit_order("btc", 0.01, 90000.04); }, "/trade/place_order",
       {"symbol", "qty", "price", "side", "tradeSide", "orderType"}, {"qty", "price"}},
      {"leverage", [&] { return bx.set_leverage("btc", 5); }, "/account/change_leverage",
       {"marginCoin", "symbol", "leverage"}, {"marginCoin"}},
      {"margin mode", [&] { return bx.set_leverage("btc", 5, "cross"); }, "/account/change_margin_mode",
       {"marginMode", "symbol", "marginCoin"}, {"marginMode"}},
      {"position mode", [&] { return bx.set_position_mode(); }, "/account/change_position_mode", {"positionMode"},
       {"positionMode"}},
  };
  for (const auto& r : rows) {
    Json a = r.call();
    EXPECT_EQ(a["ok"], true) << r.what << " " << a.dump();
    Json body = last_body(*rig.fake, r.path);
    for (const char* f : r.required) EXPECT_TRUE(body.contains(f)) << r.what << " lacks " << f << " " << body.dump();
    for (const char* f : r.text) EXPECT_TRUE(body.contains(f) && body[f].is_string()) << r.what << " " << f;
  }
  // Nothing refused, and nothing went to a path the reference does not have.
  for (const auto& why : rig.fake->rejected()) ADD_FAILURE() << why;
  // What the reference names: the isolated mode spelled ISOLATION, the close on the position's id,
  // the partial close on the position's own side.
  EXPECT_EQ(rig.fake->orders_to("/account/change_margin_mode")[0]["marginMode"], "ISOLATION");
  EXPECT_EQ(rig.fake->orders_to("/account/change_margin_mode")[1]["marginMode"], "CROSS");
  auto closes = rig.fake->orders_to("/trade/place_order");
  EXPECT_EQ(closes[1]["side"], "BUY");
  EXPECT_EQ(closes[1]["qty"], "0.0040");
  EXPECT_EQ(closes[1]["positionId"], rig.fake->orders_to("/trade/flash_close_position")[0]["positionId"]);
  EXPECT_EQ(rig.fake->orders_to("/tpsl/place_order")[0]["slQty"], "0.0100");
  // The one-decimal pair: the limit's 90000.04 goes out as "90000.0".
  EXPECT_EQ(closes.back()["price"], "90000.0");
}

TEST(BitunixDocumented, BothPendingPositionShapesReadToTheSameRecord) {
  Json read[2];
  for (int shape = 0; shape < 2; ++shape) {
    BitunixRig rig;
    rig.fake->set_shape(shape ? FakeBitunix::Shape::older : FakeBitunix::Shape::documented);
    FakeBitunix::Position p{"SELL", 1.5, std::nullopt, 100, 90, 15.123456};
    p.id = "19848247723672";
    rig.fake->set_position("BTCUSDT", p);
    read[shape] = rig.rest_only().get_pnl("btc");
  }
  EXPECT_EQ(read[0]["direction"], "short");
  EXPECT_EQ(read[0]["position_id"], "19848247723672");
  EXPECT_EQ(read[0]["pnl_pct"], 10.0);
  read[0].erase("available");  // the documented row has no `available`
  read[1].erase("available");
  EXPECT_EQ(read[0], read[1]);
  // Sides in any case, both vocabularies.
  struct Side {
    const char* side;
    const char* direction;
  };
  for (const Side& c : {Side{"LONG", "long"}, Side{"long", "long"}, Side{"Buy", "long"}, Side{"buy", "long"},
                        Side{"SHORT", "short"}, Side{"short", "short"}, Side{"SELL", "short"}, Side{"sell", "short"}}) {
    Json ans = parse(std::string(R"({"code":0,"data":[{"positionId":"1","symbol":"BTCUSDT","qty":"1","side":")") +
                     c.side + R"(","avgOpenPrice":"100","markPrice":"101","unrealizedPNL":"1"}]})");
    EXPECT_EQ(bx::pnl_from_positions(ans, "BTCUSDT", "btc")["direction"], c.direction) << c.side;
  }
  Json odd = parse(R"({"code":0,"data":[{"symbol":"BTCUSDT","qty":"1","side":"UP","avgOpenPrice":"1","markPrice":"1"}]})");
  EXPECT_EQ(bx::pnl_from_positions(odd, "BTCUSDT", "btc")["error"], true);
}

TEST(BitunixDocumented, KlineAsksTwoHundredRowsAndTheFakeRefusesMore) {
  BitunixRig rig;
  rig.fake->set_market("/market/kline", "", parse(R"([{"time":1732178880000,"open":1,"high":2,"low":0.5,"close":1.5}])"));
  auto& bx = rig.rest_only();
  for (const char* duration : {"1 D", "2 D", "1 W", "3 M"}) {
    rig.clock.advance(std::chrono::seconds(20));
    ASSERT_EQ(bx.get_bars("btc", "1 min", duration).size(), 1u) << duration;
    EXPECT_EQ(rig.fake->http().requests_to("/api/v1/futures/market/kline").back().params.find("limit")->second, "200");
  }
  Json over = bx.rest().rest_public("GET", "/market/kline", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", "201"}});
  EXPECT_NE(over["code"], 0);
}

TEST(BitunixDocumented, TheFakeRefusesWhatTheVenueWould) {
  BitunixRig rig;
  rig.fake->set_position("BTCUSDT", {"BUY", 1, std::nullopt, 100, 100, 0});
  auto& rest = rig.rest_only().rest();
  struct Case {
    const char* what;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"flash close by symbol and side", "/trade/flash_close_position", R"({"symbol":"BTCUSDT","side":"SELL"})"},
      {"flash close of an unknown id", "/trade/flash_close_position", R"({"positionId":"42"})"},
      {"stop without positionId", "/tpsl/place_order", R"({"symbol":"BTCUSDT","slPrice":"95","slStopType":"MARK_PRICE"})"},
      {"close without positionId", "/trade/place_order",
       R"({"symbol":"BTCUSDT","qty":"1","side":"SELL","tradeSide":"CLOSE","orderType":"MARKET"})"},
      {"qty as a number", "/trade/place_order",
       R"({"symbol":"BTCUSDT","qty":1,"side":"BUY","tradeSide":"OPEN","orderType":"MARKET"})"},
      {"margin mode ISOLATED", "/account/change_margin_mode",
       R"({"symbol":"BTCUSDT","marginMode":"ISOLATED","marginCoin":"USDT"})"},
      {"leverage with marginType", "/account/change_leverage", R"({"symbol":"BTCUSDT","leverage":5,"marginType":"long"})"},
  };
  for (const auto& c : cases) {
    Json a = rest.rest_private("POST", c.path, {}, parse(c.body));
    EXPECT_NE(a["code"], 0) << c.what;
    EXPECT_TRUE(a.contains("msg")) << c.what;
  }
  EXPECT_TRUE(rig.fake->position("BTCUSDT"));
  // A path the reference does not have answers the venue's envelope, as a refusal.
  EXPECT_THROW(rest.rest_private("GET", "/position/pending_positions", {{"symbol", "BTCUSDT"}}), bx::RestError);
  EXPECT_THROW(rest.rest_public("GET", "/market/ticker", {{"symbol", "BTCUSDT"}}), bx::RestError);
  EXPECT_EQ(rig.fake->rejected().size(), std::size(cases) + 2);
}

}  // namespace
}  // namespace zetrona::testing
