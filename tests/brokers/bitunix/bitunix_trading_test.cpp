// Signing against the fake exchange, the public gate, and the market-data and trading operations.
#include "brokers/bitunix/bitunix_rig.hpp"

#include "platform/http_client.hpp"

#include <thread>

namespace zetrona::testing {
namespace {

using brokers::BitunixManager;
namespace bx = brokers::bitunix;

TEST(BitunixSigning, TheFakesCheckerAgreesWithTheDocumentedExample) {
  // The exchange's example signs the query "id1uid200": the fake rebuilds it from the raw query.
  const std::string body = R"({"uid":"2899","arr":[{"id":1,"name":"maple"},{"id":2,"name":"lily"}]})";
  EXPECT_EQ(FakeBitunix::expected_sign("123456", "20241120123045", "yourApiKey", "uid=200&id=1", body, "yourSecretKey"),
            "00397cd1e52c7dce3258067324363b6361fabc9178a0912b330c138db8745655");
  EXPECT_EQ(FakeBitunix::expected_sign("n", "1", "k", "symbol=A%20B", "", "s"),
            bx::sign("k", "s", "n", "1", bx::build_query_str({{"symbol", "A B"}})));
}

TEST(BitunixSigning, PrivateCallsAreAcceptedAndATamperedByteIsRefused) {
  BitunixRig rig;
  auto& rest = rig.rest_only().rest();
  Json acct = rest.rest_private("GET", "/account", {{"marginCoin", "USDT"}});
  EXPECT_EQ(acct["code"], 0) << acct.dump();
  Json body = Json::object();
  body["symbol"] = "BTCUSDT";
  body["positionMode"] = "ONE_WAY";
  EXPECT_EQ(rest.rest_private("POST", "/account/change_position_mode", {}, body)["code"], 0);
  EXPECT_TRUE(rig.fake->refusals().empty());
  // What went out: the query as signed, the body bytes as signed.
  auto got = rig.fake->http().requests_to("/api/v1/futures/account");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "marginCoin=USDT");
  EXPECT_EQ(got[0].header("nonce").size(), 32u);

  // A request signed for one body and sent with another byte is refused, as is a replayed nonce.
  platform::HttpClient raw(rig.fake->rest_base());
  const std::string ts = std::to_string(static_cast<long long>(rig.clock.epoch() * 1000));
  const std::string n = bx::nonce();
  const std::string signed_body = R"({"positionMode":"ONE_WAY"})";
  const std::string sig = bx::sign(FakeBitunix::KEY, FakeBitunix::SECRET, n, ts, "", signed_body);
  platform::Headers h = {{"api-key", FakeBitunix::KEY}, {"nonce", n}, {"timestamp", ts}, {"sign", sig}};
  auto tampered = raw.post_json("/account/change_position_mode", R"({"positionMode":"HEDGE"})", h);
  EXPECT_NE(parse(tampered.body)["code"], 0);
  auto first = raw.post_json("/account/change_position_mode", signed_body, h);
  EXPECT_EQ(parse(first.body)["code"], 0);
  auto replay = raw.post_json("/account/change_position_mode", signed_body, h);
  EXPECT_NE(parse(replay.body)["code"], 0);
  auto why = rig.fake->refusals();
  ASSERT_EQ(why.size(), 2u);
  EXPECT_EQ(why[0], "signature invalide");
  EXPECT_EQ(why[1], "nonce déjà utilisé");
}

TEST(BitunixSigning, AClockTwoMinutesOffAndARefusedLogin) {
  BitunixRig rig;
  platform::FakeClock ahead(platform::from_epoch(rig.clock.epoch() + 120));
  auto o = rig.options();
  BitunixManager skewed(ahead, o);
  auto [ok, msg] = skewed.connect(FakeBitunix::KEY, FakeBitunix::SECRET);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "Clés invalides : Timestamp expired");
  EXPECT_FALSE(skewed.connected());
  EXPECT_EQ(skewed.connect("  ", "x").second, "Clé API et secret requis");

  rig.fake->refuse_login(true);
  rig.bx = std::make_unique<BitunixManager>(rig.clock, o);
  ASSERT_TRUE(rig.bx->connect(FakeBitunix::KEY, FakeBitunix::SECRET).first);
  ASSERT_TRUE(FakeWsServer::wait([&] {
    for (const auto& r : rig.fake->refusals())
      if (r.rfind("login", 0) == 0) return true;
    return false;
  }));
  ASSERT_TRUE(FakeWsServer::wait([&] { return !rig.fake->ws().received("/private/").empty(); }));
  EXPECT_EQ(rig.bx->status_label(), "🟢 Bitunix ⚠️ priv non-auth");
  EXPECT_EQ(rig.bx->data_tier(), "TIER_1");
  EXPECT_EQ(rig.bx->status_label().find(FakeBitunix::KEY), std::string::npos);
  // Orders still go through REST.
  EXPECT_EQ(rig.bx->set_leverage("btc", 5)["ok"], true);
  // The login the fake refused was well signed: only the scripted refusal stopped it.
  EXPECT_EQ(rig.fake->refusals().back(), "login : refus scripté");
}

TEST(BitunixGateConcurrency, PublicCallsPassOneAtATimeAndPrivateOnesDoNotWait) {
  BitunixRig rig;
  rig.fake->set_market("/market/tickers", "", Json::array());
  auto& rest = rig.rest_only().rest();
  rest.rest_public("GET", "/market/tickers");
  rig.clock.clear_waits();
  // A private call right after a public one goes out at once.
  const double before = rig.clock.epoch();
  rest.rest_private("GET", "/account", {{"marginCoin", "USDT"}});
  EXPECT_TRUE(rig.clock.waits().empty());
  EXPECT_DOUBLE_EQ(rig.fake->arrivals("/account").back(), before);
  // Three threads at once: the later two each wait out the rest of the 0.11 s.
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { rest.rest_public("GET", "/market/tickers"); });
  for (auto& t : ts) t.join();
  auto waits = rig.clock.waits();
  ASSERT_EQ(waits.size(), 3u);  // the first one too: no time has passed since the call before
  for (auto w : waits) EXPECT_NEAR(std::chrono::duration<double>(w).count(), 0.11, 1e-6);
  EXPECT_GE(rig.clock.epoch() - before, 0.33 - 1e-6);
  EXPECT_EQ(rig.fake->calls("/market/tickers"), 4u);
}

TEST(BitunixTrading, EntryRoundsItsExitsAndAPartFillIsPricedOnWhatFilled) {
  BitunixRig rig;
  rig.fake->set_market("/market/trading_pairs", "BTCUSDT", parse(R"([{"symbol":"BTCUSDT","pricePrecision":1}])"));
  rig.fake->set_market("/market/trading_pairs", "PEPEUSDT", parse(R"({"symbol":"PEPEUSDT"})"));
  rig.fake->set_market("/market/trading_pairs", "SHIBUSDT", parse(R"([{"priceStep":"0.0001"}])"));
  rig.fake->set_mark("BTCUSDT", 100);
  rig.fake->set_fill_ratio(0.4);
  auto& bx = rig.rest_only();
  Json r = bx.place_bracket_order("btc", 1.0, 100, 95.04, 110.06);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["stop"], 95.0);
  EXPECT_EQ(r["target"], 110.1);
  EXPECT_EQ(r["direction"], "long");
  auto sent = rig.fake->orders_to("/trade/place_order");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(),
            R"({"symbol":"BTCUSDT","side":"BUY","tradeSide":"OPEN","orderType":"MARKET","qty":"1","tpPrice":"110.1",)"
            R"("slPrice":"95.0","tpStopType":"MARK_PRICE","slStopType":"MARK_PRICE"})");
  Json p = bx.get_pnl("btc");
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["qty"], 0.4);
  EXPECT_EQ(p["avg_cost"], 100.0);

  // No precision field: 6 decimals, and the pair is asked once only.
  rig.fake->set_mark("PEPEUSDT", 0.00001234);
  EXPECT_EQ(bx.place_bracket_order("pepe", 1e6, 0.00001234, 0.0000111111, 0.0000144444, "short")["stop"], 0.000011);
  bx.place_limit_order("pepe", 1e6, 0.0000120001);
  EXPECT_EQ(rig.fake->calls("/market/trading_pairs"), 2u);
  EXPECT_EQ(rig.fake->orders_to("/trade/place_order").back()["price"], "0.000012");
  // A stop that rounds to 0 on a coarse tick sends nothing.
  const size_t before = rig.fake->orders_to("/trade/place_order").size();
  Json zero = bx.place_bracket_order("shib", 1e6, 0.00002, 0.00001, 0.00003);
  EXPECT_EQ(zero["ok"], false);
  EXPECT_NE(zero["message"].get<std::string>().find("non envoyé"), std::string::npos);
  EXPECT_EQ(rig.fake->orders_to("/trade/place_order").size(), before);
}

TEST(BitunixTrading, ClosesReadThePositionAgainAndNeverClaimFlatBlindly) {
  BitunixRig rig;
  auto& bx = rig.rest_only();
  brokers::BrokerAdapter& adapter = bx;
  // A short closed with no direction: the side comes from the position.
  rig.fake->set_position("ETHUSDT", {"SELL", 2, std::nullopt, 3000, 2990, 20});
  Json c = adapter.close_position("eth");
  EXPECT_EQ(c["ok"], true) << c.dump();
  EXPECT_EQ(c["flat"], true);
  const std::string eth_id = rig.fake->orders_to("/trade/flash_close_position").back()["positionId"];
  EXPECT_FALSE(eth_id.empty());
  EXPECT_FALSE(rig.fake->position("ETHUSDT"));
  // Accepted flash close, then an unreadable position: not flat, remaining 0.
  rig.fake->set_position("BTCUSDT", {"BUY", 1, std::nullopt, 100, 101, 1});
  FakeBitunix::Fault garbled;
  garbled.skip = 1;  // the read that names the position passes; the one after the close does not
  garbled.answer = parse(R"({"code":0,"msg":"ok","data":"busy"})");
  rig.fake->fault("/position/get_pending_positions", garbled);
  Json u = bx.close_position("btc", "long");
  EXPECT_EQ(u["ok"], false);
  EXPECT_EQ(u["flat"], false);
  EXPECT_EQ(u["remaining"], 0);
  // A close the exchange refuses: remaining null.
  rig.fake->set_position("SOLUSDT", {"BUY", 3, std::nullopt, 10, 10, 0});
  FakeBitunix::Fault refused;
  refused.answer = parse(R"({"code":20001,"msg":"Système occupé"})");
  rig.fake->fault("/trade/flash_close_position", refused);
  Json r = bx.close_position("sol", "long");
  EXPECT_EQ(r["flat"], false);
  EXPECT_TRUE(r["remaining"].is_null());
  EXPECT_EQ(r["message"], "Système occupé");
  // A partial close reports what remains.
  Json pc = bx.partial_close("sol", 1, "long");
  EXPECT_EQ(pc["ok"], true);
  EXPECT_EQ(pc["remaining"], 2);
  EXPECT_NE(pc["message"].get<std::string>().find("2 restant"), std::string::npos);
  // No position and no direction: nothing to send, flat.
  Json none = adapter.close_position("doge");
  EXPECT_EQ(none["flat"], true);
  // The stop move goes to the TP/SL endpoint, for the quantity asked, at 6 decimals on a pair
  // without precision.
  Json s = bx.set_stop_order("sol", 2, 10.1234567);
  EXPECT_EQ(s["ok"], true) << s.dump();
  EXPECT_EQ(rig.fake->orders_to("/tpsl/place_order").back()["slPrice"], "10.123457");
  EXPECT_EQ(rig.fake->orders_to("/tpsl/place_order").back()["slQty"], "2");
}

TEST(BitunixTrading, RateLimitsAndTimeOutsAreNeverResent) {
  BitunixRig rig;
  rig.fake->set_market("/market/trading_pairs", "", parse(R"([{"pricePrecision":2}])"));
  rig.fake->set_mark("BTCUSDT", 100);
  auto& bx = rig.rest_only();
  FakeBitunix::Fault limited;
  limited.status = 429;
  rig.fake->fault("/position/get_pending_positions", limited);
  Json p = bx.get_pnl("btc");
  EXPECT_EQ(p["error"], true);
  EXPECT_EQ(p["flat"], false);
  EXPECT_NE(p["message"].get<std::string>().find("429"), std::string::npos);
  rig.fake->fault("/trade/place_order", limited);
  Json o = bx.place_bracket_order("btc", 1, 100, 95, 110);
  EXPECT_EQ(o["ok"], false);
  EXPECT_EQ(rig.fake->calls("/trade/place_order"), 1u);
  FakeBitunix::Fault broken;
  broken.not_json = true;
  rig.fake->fault("/market/tickers", broken);
  EXPECT_TRUE(bx.get_top_gainers().empty());

  // The answer comes after the time-out, but the entry went live: reported, not resent.
  FakeBitunix::Fault late;
  late.delay = std::chrono::milliseconds(700);
  rig.fake->fault("/trade/place_order", late);
  Json t = bx.place_bracket_order("btc", 2, 100, 95, 110);
  EXPECT_EQ(t["timeout"], true) << t.dump();
  EXPECT_EQ(t["ok"], true);
  EXPECT_EQ(t["qty"], 2);
  EXPECT_EQ(rig.fake->calls("/trade/place_order"), 2u);
  EXPECT_NE(t["message"].get<std::string>().find("non renvoyé"), std::string::npos);
}

TEST(BitunixMarket, BarCacheAndQuoteThrottleEachMakeOneCall) {
  BitunixRig rig;
  rig.fake->set_market("/market/kline", "BTCUSDT",
                       parse(R"([[1732178940000,"2","3","1","2.5","0.5"],[1732178880000,"1","2","0.5","1.5","10"]])"));
  rig.fake->set_market("/market/tickers", "BTCUSDT",
                       parse(R"([{"symbol":"BTCUSDT","markPrice":"0.0000123","lastPrice":"0.00001234",)"
                             R"("open":"0.00001","quoteVol":"12340","baseVol":"1e9","high":"0.00002","low":"0.00001"}])"));
  rig.fake->set_market("/market/kline", "ETHUSDT", parse(R"({"list":[{"ts":"x","o":1}]})"));
  auto& bx = rig.rest_only();
  auto bars = bx.get_bars("btc", "1 min", "1 D");
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(std::get<long long>(bars[0].date), 1732178880);  // oldest first, seconds
  EXPECT_DOUBLE_EQ(bars[1].volume, 0.5);
  bx.get_bars("btc", "1 min", "2 D");
  EXPECT_EQ(rig.fake->calls("/market/kline"), 1u);
  EXPECT_EQ(rig.fake->http().requests_to("/api/v1/futures/market/kline")[0].query, "interval=1m&limit=200&symbol=BTCUSDT");
  rig.clock.advance(std::chrono::seconds(16));
  bx.get_bars("btc", "1 min", "1 D");
  EXPECT_EQ(rig.fake->calls("/market/kline"), 2u);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(bx.get_bars("eth").empty());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("format de chandelle non reconnu"), std::string::npos);

  Json q = bx.get_quote("btc");
  EXPECT_EQ(q["source"], "Bitunix_REST");
  EXPECT_EQ(q["last"], 0.00001234);
  EXPECT_EQ(q["change_pct"], 23.4);
  EXPECT_TRUE(bx.get_quote("btc").empty());  // within 2 s: no second call
  EXPECT_EQ(rig.fake->calls("/market/tickers"), 1u);
  rig.clock.advance(std::chrono::milliseconds(2100));
  EXPECT_FALSE(bx.get_quote("btc").empty());
  EXPECT_EQ(rig.fake->calls("/market/tickers"), 2u);
}

}  // namespace
}  // namespace zetrona::testing
