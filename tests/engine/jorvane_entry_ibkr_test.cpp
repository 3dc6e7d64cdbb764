// The entry on the real Interactive Brokers adapter over the fake TWS: a stock bracket goes out
// once with its three legs as the fake decodes them, and a forex short enters on the bid with the
// units it sent on the position record.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "jorvane_session_fixture.hpp"

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeTick;
using testing::FakeTws;

struct JorvaneEntryIbkrConcurrency : SessionFixture {
  FakeTws fake;
  std::unique_ptr<brokers::IBKRManager> ib;

  void SetUp() override {
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    clock.set_io_grace(3000ms);
    fake.set_clock(&clock);
    brokers::IBKRManager::Options o;
    o.waits.snapshot = 200ms;
    // A quote is looked at every poll in real time on the loop: kept well inside the clock's grace.
    o.waits.quote_poll = 5ms;
    ib = std::make_unique<brokers::IBKRManager>(clock, o);
  }
  void TearDown() override { ib->disconnect(); }

  EngineSeams seams() {
    EngineSeams s = quiet_seams();
    s.rescan_or_idle = [](JorvaneManager& jv, const std::string&, const std::optional<std::string>&) {
      jv._state = JorvaneManager::S_SCANNING;
    };
    return s;
  }
  static void focus(JorvaneManager& jv, Json cand) {
    jv._active = true;
    jv._state = JorvaneManager::S_FOCUS;
    jv._candidate.set(std::move(cand));
  }
};

TEST_F(JorvaneEntryIbkrConcurrency, StockBracketGoesOutOnceWithItsThreeLegs) {
  fake.add_contract({"SPY", 756733});
  fake.add_contract({"ABCD", 1001});
  fake.set_ticks("ABCD", {{FakeTick::price, 1, "9.99"}, {FakeTick::price, 2, "10.0"}, {FakeTick::price, 4, "10.0"}});
  ASSERT_TRUE(ib->connect("127.0.0.1", fake.port()).first);
  JorvaneManager jv(ib.get(), clock, seams());
  focus(jv, Json{{"ticker", "ABCD"}, {"entry", 10.0}, {"stop", 9.5}, {"target", 11.0}, {"score", 5}});
  const Json r = jv._enter_trade();
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const auto orders = fake.orders();
  ASSERT_EQ(orders.size(), 3u);
  const auto& parent = orders[0];
  EXPECT_EQ(parent.action, "BUY");
  EXPECT_EQ(parent.order_type, "LMT");
  EXPECT_DOUBLE_EQ(std::stod(parent.lmt_price), 10.0);
  EXPECT_EQ(parent.quantity, 200);
  EXPECT_EQ(orders[1].order_type, "STP LMT");
  EXPECT_DOUBLE_EQ(std::stod(orders[1].aux_price), 9.2);  // the catastrophe net, not the risk stop
  EXPECT_EQ(orders[2].order_type, "LMT");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(orders[i].parent_id, parent.id);
    EXPECT_EQ(orders[i].action, "SELL");
    EXPECT_EQ(orders[i].quantity, 200);
  }
  const Json p = jv._position.get();
  EXPECT_EQ(p["order_id"], parent.id);
  EXPECT_EQ(p["stop"], 9.5);
  EXPECT_EQ(p["order_stop"], 9.2);
  EXPECT_EQ(jv.state(), JorvaneManager::S_HOLD);
  jv._active = false;
  jv.join_threads();
}

TEST_F(JorvaneEntryIbkrConcurrency, ForexShortEntersOnTheBidWithItsUnitsOnTheRecord) {
  fake.add_contract({"SPY", 756733});
  const auto eur = testing::FakeContract::eur_usd();
  fake.add_contract(eur);
  fake.set_ticks("EUR.USD", {{FakeTick::price, 1, "1.0899"}, {FakeTick::price, 2, "1.0901"}});
  ASSERT_TRUE(ib->connect("127.0.0.1", fake.port()).first);
  JorvaneManager jv(ib.get(), clock, seams());
  jv._market_mode.set("forex");
  focus(jv, Json{{"pair", "EURUSD"}, {"entry", 1.09}, {"stop", 1.095}, {"target", 1.08}, {"direction", "short"},
                 {"units", 20000}, {"score", 5}});
  const Json r = jv._enter_trade();
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const auto orders = fake.orders();
  ASSERT_GE(orders.size(), 1u);
  EXPECT_EQ(orders[0].action, "SELL");
  EXPECT_EQ(orders[0].sec_type, "CASH");
  EXPECT_DOUBLE_EQ(std::stod(orders[0].lmt_price), 1.0899);  // the bid, not the ask
  EXPECT_EQ(orders[0].quantity, 20000);
  const Json p = jv._position.get();
  EXPECT_EQ(p["ticker"], "EURUSD");
  EXPECT_EQ(p["direction"], "short");
  EXPECT_EQ(p["entry"], 1.0899);
  EXPECT_EQ(p["qty"], 20000);
  EXPECT_EQ(p["entry_qty"], 20000);
  EXPECT_GT(p["stop"].get<double>(), p["entry"].get<double>());
  EXPECT_LT(p["target"].get<double>(), p["entry"].get<double>());
  jv._active = false;
  jv.join_threads();
}

}  // namespace
}  // namespace zetrona::engine::test
