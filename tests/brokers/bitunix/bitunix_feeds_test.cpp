// The two sockets against the fake exchange: subscriptions and their cap, a drop and the
// rebuild, the back-off, a silent peer, pings both ways and the private events.
#include "brokers/bitunix/bitunix_rig.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace zetrona::testing {
namespace {

using brokers::BitunixManager;

Json prints(int n, double first_price) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back(Json{{"p", std::to_string(first_price + i)}, {"q", "0.5"}, {"m", i % 2 == 0}, {"t", 1732178880000LL + i}});
  return list;
}

bool has_sub(FakeBitunix& f, const std::string& s) { return f.public_subscriptions().count(s) != 0; }

std::vector<double> long_waits(platform::FakeClock& c) {
  std::vector<double> out;
  for (auto w : c.waits()) {
    double s = std::chrono::duration<double>(w).count();
    if (s >= 1.0) out.push_back(s);
  }
  return out;
}

TEST(BitunixFeeds, SubscribeBeforeOpenIsSentAtOpenAndTheThirteenthEvicts) {
  BitunixRig rig;
  rig.fake->ws().set_refuse(true);
  auto o = rig.options();
  rig.bx = std::make_unique<BitunixManager>(rig.clock, o);
  auto& bx = *rig.bx;
  ASSERT_TRUE(bx.connect(FakeBitunix::KEY, FakeBitunix::SECRET).first);
  EXPECT_FALSE(bx.subscribe_symbol("btc"));  // no open socket: desired, owned by nobody
  rig.fake->ws().set_refuse(false);
  ASSERT_TRUE(FakeWsServer::wait([&] { return has_sub(*rig.fake, "BTCUSDT"); }));
  EXPECT_FALSE(bx.subscribe_symbol("btc"));  // already carried

  // Eleven more that nobody owns (the getters subscribe by themselves), then a 13th.
  for (int i = 0; i < 11; ++i) bx.get_l2_snapshot("C" + std::to_string(i));
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->public_subscriptions().size() == 12; }));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(bx.subscribe_symbol("new"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("📡 Bitunix — plafond 12 symboles : BTCUSDT désabonné (LRU)"), std::string::npos) << out;
  ASSERT_TRUE(FakeWsServer::wait([&] { return !has_sub(*rig.fake, "BTCUSDT") && has_sub(*rig.fake, "NEWUSDT"); }));
  EXPECT_EQ(bx._desired_symbols().size(), 12u);

  // When the others are all held, a newcomer is refused instead of taking one from its owner.
  for (int i = 0; i < 11; ++i) bx.unsubscribe_symbol("C" + std::to_string(i));
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(bx.subscribe_symbol("H" + std::to_string(i)));
  EXPECT_FALSE(bx.subscribe_symbol("late"));
  auto desired = bx._desired_symbols();
  EXPECT_EQ(std::count(desired.begin(), desired.end(), "LATEUSDT"), 0);
  EXPECT_EQ(desired.size(), 12u);
}

TEST(BitunixFeeds, ADropEmptiesTheBookKeepsBuffersAndResubscribesApart) {
  BitunixRig rig;
  rig.clock.set_io_grace(std::chrono::milliseconds(200));  // the fake stamps arrivals before a wait moves time
  rig.fake->set_book("BTCUSDT", parse(R"([["100","1"],["99","2"]])"), parse(R"([["101","1"]])"));
  auto& bx = rig.connected();
  ASSERT_TRUE(bx.subscribe_symbol("btc"));
  ASSERT_TRUE(bx.subscribe_symbol("eth"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.get_l2_snapshot("btc").has_value(); }));
  // A change after the snapshot.
  rig.fake->push_depth("BTCUSDT", parse(R"([["99","0"],["98","3"]])"), parse(R"([])"));
  rig.fake->push_trades("BTCUSDT", prints(100, 100));
  rig.fake->push_ticker("BTCUSDT", parse(R"({"last":"100.5","bid1":"100","ask1":"101","open":"100"})"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.ts_buffer()->size("BTCUSDT") == 100 && bx.get_quote("btc").contains("source"); }));
  auto snap = *bx.get_l2_snapshot("btc");
  ASSERT_EQ(snap.bids.size(), 2u);
  EXPECT_EQ(snap.bids[1].price, 98);
  EXPECT_EQ(snap.source, "Bitunix_WS");
  EXPECT_EQ(bx.get_quote("btc")["source"], "Bitunix_WS");
  EXPECT_EQ(bx.get_time_and_sales("btc")->size(), 50u);

  rig.clock.clear_waits();
  rig.fake->ws().drop_all("/public/");
  ASSERT_TRUE(FakeWsServer::wait([&] { return !bx._ws_ready(); }));
  EXPECT_EQ(bx.ts_buffer()->size("BTCUSDT"), 100u);  // prints stay
  // Reopened after the back-off, both symbols sent again 0.25 s apart on the fake's clock.
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->subscribe_arrivals("ETHUSDT").size() == 2; }));
  double gap = rig.fake->subscribe_arrivals("ETHUSDT")[1] - rig.fake->subscribe_arrivals("BTCUSDT")[1];
  EXPECT_GE(gap, 0.25 - 1e-6);
  EXPECT_EQ(long_waits(rig.clock), std::vector<double>{3.0});
  // The book was emptied at the drop: rebuilt from the new snapshot, without the change before it.
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.get_l2_snapshot("btc").has_value(); }));
  auto fresh = *bx.get_l2_snapshot("btc");
  ASSERT_EQ(fresh.bids.size(), 2u);
  EXPECT_EQ(fresh.bids[1].price, 99);
  // 150 prints on the kept 100: the newest 200, numbered on from before the drop.
  rig.fake->push_trades("BTCUSDT", prints(150, 1000));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx._ts_seq() == 250; }));
  auto kept = bx.ts_buffer()->copy("BTCUSDT");
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(*kept.front().seq, 51);
  EXPECT_EQ(*kept.back().seq, 250);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return *a.seq < *b.seq; }));
  EXPECT_DOUBLE_EQ(kept.back().ts, 1732178880.149);
  EXPECT_EQ(kept.back().side, brokers::Side::buy);  // m false: the buyer took the offer

  // Unsubscribe drops the symbol's book and prints; a second release is harmless.
  bx.unsubscribe_symbol("btc");
  EXPECT_EQ(bx.ts_buffer()->size("BTCUSDT"), 0u);
  bx.unsubscribe_symbol("btc");
  EXPECT_EQ(bx.disconnect(), "Déconnecté");
  EXPECT_EQ(bx.status_label(), "🔴 Bitunix non connecté");
  EXPECT_EQ(bx.data_tier(), "TIER_3");
}

TEST(BitunixFeeds, BackOffDoublesToSixtyAndComesBackToThreeAtAnOpen) {
  BitunixRig rig;
  auto& bx = rig.connected();
  rig.clock.clear_waits();
  rig.fake->ws().set_refuse(true);
  rig.fake->ws().drop_all("/public/");
  ASSERT_TRUE(FakeWsServer::wait([&] { return long_waits(rig.clock).size() >= 7; }, std::chrono::seconds(10)));
  rig.fake->ws().set_refuse(false);
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx._ws_ready(); }, std::chrono::seconds(10)));
  EXPECT_EQ(bx._ws_backoff_s(), 3.0);
  rig.fake->ws().drop_all("/public/");
  ASSERT_TRUE(FakeWsServer::wait([&] { return !bx._ws_ready(); }));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx._ws_ready(); }, std::chrono::seconds(10)));
  auto w = long_waits(rig.clock);
  ASSERT_GE(w.size(), 8u);
  EXPECT_EQ(std::vector<double>(w.begin(), w.begin() + 7), (std::vector<double>{3, 6, 12, 24, 48, 60, 60}));
  for (size_t i = 7; i + 1 < w.size(); ++i) EXPECT_EQ(w[i], 60.0);
  EXPECT_EQ(w.back(), 3.0);
}

TEST(BitunixFeeds, ASilentServerIsClosedAndItsQuoteLeavesTheCache) {
  BitunixRig rig;
  auto o = rig.options();
  o.ws.ping_interval = std::chrono::milliseconds(100);
  o.ws.ping_timeout = std::chrono::milliseconds(150);
  o.ws.handshake_timeout = std::chrono::milliseconds(300);
  rig.fake->set_market("/market/tickers", "", parse(R"([{"symbol":"BTCUSDT","lastPrice":"99","open":"98"}])"));
  auto& bx = rig.connected(o);
  ASSERT_TRUE(bx.subscribe_symbol("btc"));
  rig.fake->push_ticker("BTCUSDT", parse(R"({"last":"100.5","bid1":"100","ask1":"101"})"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.get_quote("btc").value("source", "") == "Bitunix_WS"; }));
  auto t0 = std::chrono::steady_clock::now();
  rig.fake->ws().set_silent(true);
  ASSERT_TRUE(FakeWsServer::wait([&] { return !bx._ws_ready(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100 + 150 + 1500));
  rig.clock.advance(std::chrono::seconds(3));
  Json q = bx.get_quote("btc");
  EXPECT_EQ(q.value("source", ""), "Bitunix_REST");  // a dead feed is never served as live
}

TEST(BitunixFeeds, PingsBothWaysAndPrivateEventsAreLogged) {
  BitunixRig rig;
  auto o = rig.options();
  o.keepalive = std::chrono::milliseconds(20000);
  auto& bx = rig.connected(o);
  (void)bx;
  // A server ping without a value is answered with the current whole seconds. The keep-alive
  // moves the fake clock on its own thread meanwhile: the answer lies between the two readings.
  const long long before = static_cast<long long>(rig.clock.epoch());
  rig.fake->ping_public(Json());
  ASSERT_TRUE(FakeWsServer::wait([&] {
    for (const auto& r : rig.fake->ws().received("/public/"))
      if (parse(r.text).value("op", "") == "pong") return true;
    return false;
  }));
  const long long after = static_cast<long long>(rig.clock.epoch());
  for (const auto& r : rig.fake->ws().received("/public/")) {
    Json m = parse(r.text);
    if (m.value("op", "") == "pong") {
      EXPECT_GE(m["pong"].get<long long>(), before);
      EXPECT_LE(m["pong"].get<long long>(), after);
    }
  }
  // The keep-alive pings both sockets on its 20 s rhythm (the fake clock runs it at once).
  ASSERT_TRUE(FakeWsServer::wait([&] {
    auto has_ping = [&](const std::string& path) {
      for (const auto& r : rig.fake->ws().received(path))
        if (parse(r.text).value("op", "") == "ping") return true;
      return false;
    };
    return has_ping("/public/") && has_ping("/private/");
  }));
  ::testing::internal::CaptureStdout();
  rig.fake->push_private(parse(R"({"ch":"order","data":{"orderStatus":"FILLED","symbol":"BTCUSDT","orderId":"77"}})"));
  rig.fake->push_private(parse(R"({"ch":"balance","data":{}})"));
  rig.fake->push_private(parse(R"({"weird":1})"));
  FakeWsServer::wait([] { return false; }, std::chrono::milliseconds(200));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("📋 Bitunix order [FILLED] BTCUSDT : 77"), std::string::npos) << out;
  EXPECT_NE(out.find("💰 Bitunix balance update : equity=? USDT"), std::string::npos);
  EXPECT_NE(out.find("🔎 Bitunix WS privé — message non reconnu"), std::string::npos);
}

TEST(BitunixFeedsConcurrency, FiftyRacingSubscribersGiveOneOwner) {
  BitunixRig rig;
  auto& bx = rig.connected();
  std::atomic<int> owners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 50; ++i) ts.emplace_back([&] { owners += bx.subscribe_symbol("btc") ? 1 : 0; });
  for (auto& t : ts) t.join();
  // Readers copy the buffer and the book while the feed writes.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      bx.ts_buffer()->copy("BTCUSDT");
      bx.get_l2_snapshot("btc");
      bx.get_quote("btc");
    }
  });
  rig.fake->push_trades("BTCUSDT", prints(30, 1));
  rig.fake->push_depth("BTCUSDT", parse(R"([["1","1"]])"), parse(R"([["2","1"]])"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.ts_buffer()->size("BTCUSDT") == 30; }));
  stop = true;
  reader.join();
  EXPECT_EQ(owners.load(), 1);
  int sent = 0;
  for (const auto& r : rig.fake->ws().received("/public/"))
    if (parse(r.text).value("op", "") == "subscribe") ++sent;
  EXPECT_EQ(sent, 1);
}

TEST(BitunixFeeds, WssWithTheRunTimeAuthorityAndAWrongHostRefused) {
  BitunixRig rig(true);
  auto o = rig.options();
  o.ws.extra_ca_pem = rig.fake->ws().ca_pem();
  auto& bx = rig.connected(o);
  EXPECT_TRUE(bx.subscribe_symbol("btc"));
  bx.disconnect();
  // The same server under a name its certificate does not carry is never opened.
  o.ws_public = "wss://127.0.0.1:" + std::to_string(rig.fake->ws().port()) + "/public/";
  BitunixManager wrong(rig.clock, o);
  rig.clock.clear_waits();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(wrong.connect(FakeBitunix::KEY, FakeBitunix::SECRET).first);
  // The refused socket ends and its supervisor waits out a back-off.
  FakeWsServer::wait([&] { return !long_waits(rig.clock).empty(); }, std::chrono::seconds(10));
  EXPECT_FALSE(wrong._ws_ready());
  wrong.disconnect();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Bitunix WS public error : WebSocket : certificat"), std::string::npos) << out;
}

}  // namespace
}  // namespace zetrona::testing
