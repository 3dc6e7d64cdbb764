// One trade through the engine on the real Bitunix adapter against the fake exchange in its
// documented mode: the entry goes out with its stop and target, the first partial sells part of
// the position and moves its stop to break-even, and the close flashes the rest out. Every call
// names the position by the id the adapter read back, and the fake refuses nothing.
#include "brokers/bitunix/bitunix_manager.hpp"
#include "fakes/fake_bitunix.hpp"
#include "fakes/fake_ws_server.hpp"
#include "jorvane_session_fixture.hpp"

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeBitunix;
using testing::FakeWsServer;

struct JorvaneTradeBitunix : SessionFixture {
  std::unique_ptr<FakeBitunix> fake;
  std::unique_ptr<brokers::BitunixManager> bx;

  void SetUp() override {
    core::save_config({{"lang", "fr"}, {"trader_profile_crypto", {{"capital", 10000}, {"risk", 1}}}});
    fake = std::make_unique<FakeBitunix>(clock);
    fake->set_market("/market/trading_pairs", "",
                     Json::parse(R"([{"symbol":"BTCUSDT","quotePrecision":1,"basePrecision":4}])"));
    fake->set_mark("BTCUSDT", 90000);
    brokers::BitunixManager::Options o;
    o.rest_base = fake->rest_base();
    o.ws_public = fake->ws_public();
    o.ws_private = fake->ws_private();
    o.rest_timeout = 2000ms;
    o.keepalive = 0ms;
    bx = std::make_unique<brokers::BitunixManager>(clock, o);
  }
  void TearDown() override {
    if (bx) bx->disconnect();
    bx.reset();
    fake.reset();
  }
  EngineSeams seams() {
    EngineSeams s = quiet_seams();
    s.rescan_or_idle = [](JorvaneManager& jv, const std::string&, const std::optional<std::string>&) {
      jv._state = JorvaneManager::S_SCANNING;
    };
    return s;
  }
};

TEST_F(JorvaneTradeBitunix, EntryStopMovePartialAndFlashCloseOnTheDocumentedCalls) {
  ASSERT_TRUE(bx->connect(FakeBitunix::KEY, FakeBitunix::SECRET).first);
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx->_ws_ready(); }));
  ASSERT_TRUE(bx->subscribe_symbol("BTC"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return fake->public_subscriptions().count("BTCUSDT") == 1; }));
  fake->push_ticker("BTCUSDT", Json::parse(R"({"last":"90000","bid1":"89999.9","ask1":"90000.1","open":"88000"})"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx->get_quote("BTC").value("source", "") == "Bitunix_WS"; }));

  JorvaneManager jv(bx.get(), clock, seams());
  jv._market_mode.set("crypto");
  jv._active = true;
  jv._state = JorvaneManager::S_FOCUS;
  jv._candidate.set(Json{{"ticker", "BTC"}, {"entry", 90000.0}, {"stop", 89100.0}, {"target", 92000.0}, {"score", 6}});
  const Json r = jv._enter_trade();
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(jv.state(), JorvaneManager::S_HOLD);
  auto held = fake->position("BTCUSDT");
  ASSERT_TRUE(held);
  const std::string id = held->id;
  ASSERT_TRUE(held->sl_price);  // the entry carried its stop
  auto entry = fake->orders_to("/trade/place_order").at(0);
  EXPECT_EQ(entry["tradeSide"], "OPEN");
  EXPECT_TRUE(entry["qty"].is_string());
  EXPECT_TRUE(entry["slPrice"].is_string());
  EXPECT_TRUE(entry["tpPrice"].is_string());
  const double qty = held->qty;

  // The target's partial: part sold on the position's id, the stop moved to break-even for the rest.
  fake->set_mark("BTCUSDT", 91500);
  ASSERT_TRUE(jv._execute_tp1_partial("BTC", 91500, 10.0));
  auto partial = fake->orders_to("/trade/place_order").at(1);
  EXPECT_EQ(partial["tradeSide"], "CLOSE");
  EXPECT_EQ(partial["positionId"], id);
  auto stop = fake->orders_to("/tpsl/place_order").at(0);
  EXPECT_EQ(stop["positionId"], id);
  held = fake->position("BTCUSDT");
  ASSERT_TRUE(held);
  EXPECT_LT(held->qty, qty);
  EXPECT_EQ(std::stod(stop["slQty"].get<std::string>()), held->qty);  // the stop covers what is held
  const double entered = jv._position.get()["entry"].get<double>();  // the ask it entered at
  EXPECT_EQ(held->sl_price, entered);                                 // break-even
  EXPECT_EQ(jv._position.get()["stop"], entered);

  // The close: the flash close on the id, read back flat by the same id.
  auto [answer, flat] = jv._close_verified("BTC", "long", "TEST_EXIT", false);
  EXPECT_TRUE(flat) << answer.dump();
  EXPECT_EQ(fake->orders_to("/trade/flash_close_position").at(0)["positionId"], id);
  EXPECT_FALSE(fake->position("BTCUSDT"));
  const auto reads = fake->http().requests_to("/api/v1/futures/position/get_pending_positions");
  ASSERT_FALSE(reads.empty());
  EXPECT_NE(reads.back().query.find("positionId=" + id), std::string::npos);
  for (const auto& why : fake->rejected()) ADD_FAILURE() << why;
  jv._active = false;
  jv._stop_monitor.set();
  jv.join_threads();
}

}  // namespace
}  // namespace zetrona::engine::test
