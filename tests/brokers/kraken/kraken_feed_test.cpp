// The Kraken version 2 feed against the fake exchange's socket: the three channels of a symbol,
// the 10-level book, prints keyed by `trade_id` from mixed-symbol messages, the re-subscription at
// an open (never twice), a drop that empties the book and stops serving the ticker, the back-off,
// and a silent server closed by the ping deadline.
#include "kraken_rig.hpp"

#include <thread>

namespace zetrona::testing {
namespace {

using brokers::KrakenManager;

std::vector<double> long_waits(platform::FakeClock& c) {
  std::vector<double> out;
  for (auto w : c.waits()) {
    double s = std::chrono::duration<double>(w).count();
    if (s >= 1.0) out.push_back(s);
  }
  return out;
}

Json levels(std::initializer_list<std::pair<double, double>> l) {
  Json a = Json::array();
  for (const auto& [p, q] : l) a.push_back(Json{{"price", p}, {"qty", q}});
  return a;
}

Json trade(const std::string& sym, double price, long long id, const std::string& ts = "2024-11-21T08:48:00.123456789Z") {
  return Json{{"symbol", sym}, {"side", "sell"}, {"price", price}, {"qty", 0.5}, {"ord_type", "market"},
              {"trade_id", id}, {"timestamp", ts}};
}

TEST(KrakenFeed, ASymbolGetsItsThreeChannelsAndTheBookKeepsItsTenBestLevels) {
  KrakenRig rig;
  Json bids = Json::array(), asks = Json::array();
  for (int i = 0; i < 10; ++i) {
    bids.push_back(Json::array({100.0 - i, 1.0}));
    asks.push_back(Json::array({101.0 + i, 1.0}));
  }
  rig.fake->set_book("BTC/USD", bids, asks);
  auto& kr = rig.connected();
  ASSERT_TRUE(kr.subscribe_symbol("XBTUSD"));
  EXPECT_FALSE(kr.subscribe_symbol("btc"));  // already carried: this caller owns nothing
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr.get_l2_snapshot("btc").has_value(); }));
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->socket_messages().size() == 3; }));
  std::vector<std::string> sent;
  for (const auto& m : rig.fake->socket_messages()) sent.push_back(m.dump());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"method":"subscribe","params":{"channel":"book","symbol":["BTC/USD"],"depth":10,"snapshot":true}})");
  EXPECT_EQ(sent[1], R"({"method":"subscribe","params":{"channel":"trade","symbol":["BTC/USD"],"snapshot":false}})");
  EXPECT_EQ(sent[2], R"({"method":"subscribe","params":{"channel":"ticker","symbol":["BTC/USD"],"snapshot":true}})");

  // An update that brings an 11th bid: the lowest goes (the exchange sends no removal for it).
  rig.fake->push(Json{{"channel", "book"}, {"type", "update"},
                      {"data", Json::array({Json{{"symbol", "BTC/USD"}, {"bids", levels({{99.5, 2}})},
                                                 {"asks", levels({{101, 0}})}}})}});
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr.get_l2_snapshot("btc")->asks.front().price == 102; }));
  auto snap = *kr.get_l2_snapshot("btc");
  ASSERT_EQ(snap.bids.size(), 10u);
  EXPECT_EQ(snap.bids[1].price, 99.5);
  EXPECT_EQ(snap.bids.back().price, 92);
  EXPECT_EQ(snap.asks.size(), 9u);
  EXPECT_EQ(snap.source, "Kraken_WS");
}

TEST(KrakenFeed, TradesOfMixedSymbolsTopLevelListsAndSingleObjectsFillEachBuffer) {
  KrakenRig rig;
  auto& kr = rig.connected();
  ASSERT_TRUE(kr.subscribe_symbol("BTC"));
  ASSERT_TRUE(kr.subscribe_symbol("ETH"));
  const double start = rig.clock.epoch();
  ::testing::internal::CaptureStdout();
  // Acks, heartbeats and a refusal carry no data; one message mixes the two symbols; a list of
  // messages and a single-object `data` are read the same way; an item without a symbol is skipped.
  rig.fake->push_text("not json");
  rig.fake->push(Json{{"method", "subscribe"}, {"success", false}, {"error", "Currency pair not supported NOPE/USD"}});
  rig.fake->push(Json{{"channel", "heartbeat"}});
  rig.fake->push(Json{{"channel", "trade"}, {"type", "update"},
                      {"data", Json::array({trade("BTC/USD", 100000, 7), trade("ETH/USD", 3000, 70),
                                            trade("BTC/USD", 100001, 8, ""), Json{{"price", 1}, {"qty", 1}}})}});
  rig.fake->push(Json::array({Json{{"channel", "trade"}, {"type", "update"}, {"data", trade("ETH/USD", 3001, 71)}},
                              Json{{"channel", "ticker"}, {"type", "update"},
                                   {"data", Json{{"symbol", "ETH/USD"}, {"last", 3001.0}, {"bid", 3000.5},
                                                 {"ask", 3001.5}, {"volume", 1200.0}, {"change_pct", 1.234567},
                                                 {"high", 3100.0}, {"low", 2900.0}}}}}));
  ASSERT_TRUE(FakeWsServer::wait([&] {
    return kr.ts_buffer()->size("BTC/USD") == 2 && kr.ts_buffer()->size("ETH/USD") == 2 &&
           kr.get_quote("ETH").value("source", "") == "Kraken_WS";
  }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("❌ Kraken WS refus : Currency pair not supported NOPE/USD"), std::string::npos) << out;
  EXPECT_NE(out.find("⚠️ Kraken WS parse : "), std::string::npos) << out;
  auto btc = kr.ts_buffer()->copy("BTC/USD");
  EXPECT_EQ(*btc[0].seq, 7);
  EXPECT_EQ(*btc[1].seq, 8);
  EXPECT_EQ(btc[0].side, brokers::Side::sell);
  EXPECT_EQ(std::llround((btc[0].ts - 1732178880.0) * 1e6), 123456);
  EXPECT_GE(btc[1].ts, start);  // no time: the arrival
  EXPECT_LE(btc[1].ts, rig.clock.epoch());
  EXPECT_EQ(*kr.get_time_and_sales("eth")->back().seq, 71);
  Json q = kr.get_quote("ETH");
  EXPECT_EQ(q["change_pct"], 1.2346);
  EXPECT_EQ(q["spread_pct"], 0.03);
  EXPECT_EQ(q["price"], 3001.0);
}

TEST(KrakenFeed, ASubscribeDuringTheResubscriptionAnswersFalseAndOneSetIsSent) {
  KrakenRig rig;
  auto o = rig.options();
  o.resubscribe_gap = 0.25;
  auto& kr = rig.connected(o);
  ASSERT_TRUE(kr.subscribe_symbol("BTC"));
  ASSERT_TRUE(kr.subscribe_symbol("ETH"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->subscribes("ticker", "ETH/USD") == 1; }));
  // The gaps of the re-subscription last long enough in real time for a caller to come in.
  rig.clock.set_io_grace(std::chrono::milliseconds(1000));
  rig.fake->ws().drop_all("/v2");
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->subscribes("book", "BTC/USD") == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(rig.fake->subscribes("book", "ETH/USD"), 1u);  // still in the gap after BTC
  EXPECT_FALSE(kr.subscribe_symbol("ETH"));                // waited for the re-subscription, then found it sent
  EXPECT_FALSE(kr.subscribe_symbol("BTC"));
  EXPECT_EQ(rig.fake->subscribes("book", "ETH/USD"), 2u);
  EXPECT_EQ(rig.fake->subscribes("trade", "ETH/USD"), 2u);
  EXPECT_EQ(rig.fake->subscribes("book", "BTC/USD"), 2u);
  EXPECT_EQ(kr.socket_count(), 1u);
}

TEST(KrakenFeed, ADropEmptiesTheBookKeepsThePrintsAndStopsServingTheTicker) {
  KrakenRig rig;
  rig.fake->set_book("BTC/USD", Json::parse("[[100, 1]]"), Json::parse("[[101, 1]]"));
  auto& kr = rig.connected();
  ASSERT_TRUE(kr.subscribe_symbol("BTC"));
  // The ticker goes first on the one connection: once the print is in, the ticker is too.
  rig.fake->push(Json{{"channel", "ticker"}, {"type", "snapshot"},
                      {"data", Json::array({Json{{"symbol", "BTC/USD"}, {"last", 100.5}, {"bid", 100.0}, {"ask", 101.0}}})}});
  rig.fake->push(Json{{"channel", "trade"}, {"type", "update"}, {"data", Json::array({trade("BTC/USD", 100, 1)})}});
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr.get_l2_snapshot("btc") && kr.ts_buffer()->size("BTC/USD") == 1; }));
  EXPECT_EQ(kr.get_quote("btc").value("source", ""), "Kraken_WS");
  rig.fake->ws().set_refuse(true);
  rig.fake->ws().drop_all("/v2");
  ASSERT_TRUE(FakeWsServer::wait([&] { return !kr._ws_ready(); }));
  EXPECT_FALSE(kr.get_l2_snapshot("btc"));
  EXPECT_EQ(kr.ts_buffer()->size("BTC/USD"), 1u);
  EXPECT_EQ(kr._desired_symbols(), std::vector<std::string>{"BTC/USD"});
  // The reconnection's back-off sleeps move the clock on its own thread meanwhile: the second
  // try is checked as throttled only when it came within 2 s of the first.
  const double before = rig.clock.steady_seconds();
  Json q = kr.get_quote("btc");
  EXPECT_EQ(q.value("source", ""), "Kraken_REST");  // a dead feed is never served as live
  EXPECT_EQ(q["last"], 100000.0);
  EXPECT_EQ(rig.fake->http().requests_to("/0/public/Ticker").back().query, "pair=XBTUSD");
  const Json again = kr.get_quote("btc");
  if (rig.clock.steady_seconds() - before < 2.0) {
    EXPECT_EQ(again, Json::object());  // a second REST try within 2 s: nothing
    EXPECT_EQ(rig.fake->calls("/0/public/Ticker"), 1u);
  }
  EXPECT_LE(kr.socket_count(), 1u);
}

TEST(KrakenFeed, BackOffDoublesToSixtyAndComesBackToThreeAtAnOpen) {
  KrakenRig rig;
  auto& kr = rig.connected();
  rig.clock.clear_waits();
  rig.fake->ws().set_refuse(true);
  rig.fake->ws().drop_all("/v2");
  ASSERT_TRUE(FakeWsServer::wait([&] { return long_waits(rig.clock).size() >= 7; }, std::chrono::seconds(10)));
  EXPECT_LE(kr.socket_count(), 1u);
  rig.fake->ws().set_refuse(false);
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr._ws_ready(); }, std::chrono::seconds(10)));
  EXPECT_EQ(kr._ws_backoff_s(), 3.0);
  rig.fake->ws().drop_all("/v2");
  ASSERT_TRUE(FakeWsServer::wait([&] { return !kr._ws_ready(); }));
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr._ws_ready(); }, std::chrono::seconds(10)));
  auto w = long_waits(rig.clock);
  ASSERT_GE(w.size(), 8u);
  EXPECT_EQ(std::vector<double>(w.begin(), w.begin() + 7), (std::vector<double>{3, 6, 12, 24, 48, 60, 60}));
  EXPECT_EQ(w.back(), 3.0);
  EXPECT_EQ(rig.fake->ws().open_connections("/v2").size(), 1u);
}

TEST(KrakenFeed, ASilentServerIsClosedWithinThePingAndItsDeadline) {
  KrakenRig rig;
  auto o = rig.options();
  o.ws.ping_interval = std::chrono::milliseconds(100);
  o.ws.ping_timeout = std::chrono::milliseconds(150);
  o.ws.handshake_timeout = std::chrono::milliseconds(300);
  auto& kr = rig.connected(o);
  auto t0 = std::chrono::steady_clock::now();
  rig.fake->ws().set_silent(true);
  ASSERT_TRUE(FakeWsServer::wait([&] { return !kr._ws_ready(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100 + 150 + 1500));
}

TEST(KrakenFeed, DisconnectKeepsThePairTableAndUnsubscribeReleasesTheSymbol) {
  KrakenRig rig;
  auto& kr = rig.connected();
  ASSERT_TRUE(kr.subscribe_symbol("ETH"));
  rig.fake->push(Json{{"channel", "trade"}, {"type", "update"}, {"data", Json::array({trade("ETH/USD", 3000, 1)})}});
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr.ts_buffer()->size("ETH/USD") == 1; }));
  kr.unsubscribe_symbol("eth");
  EXPECT_EQ(kr.ts_buffer()->size("ETH/USD"), 0u);
  ASSERT_TRUE(FakeWsServer::wait([&] {
    size_t n = 0;
    for (const auto& m : rig.fake->socket_messages()) n += m.value("method", "") == "unsubscribe";
    return n == 3;
  }));
  EXPECT_EQ(kr.disconnect(), "Déconnecté");
  EXPECT_EQ(kr.to_symbol("ETH"), "ETH/USD");
  EXPECT_EQ(kr.to_symbol("xdgusd"), "DOGE/USD");
}

}  // namespace
}  // namespace zetrona::testing
