// A close against orders of more than one API client: TWS lists a client's own orders to
// reqOpenOrders and every client's to reqAllOpenOrders, and lets a client cancel only its own.
// After the adapter moved to a new client id (error 326), the legs of a bracket placed under
// the old one keep working; the close must see them and must not call the ticker flat.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeTick;
using testing::FakeTws;

class IbkrCloseClientsConcurrency : public ::testing::Test {
 protected:
  IbkrCloseClientsConcurrency() : ib(clock, options()) {}
  static IBKRManager::Options options() {
    IBKRManager::Options o;
    // The forex operations pause on the loop in real time: kept short here.
    o.market.parent_settle = 10ms;
    o.market.order_check = 50ms;
    o.market.cancel_settle = 10ms;
    return o;
  }
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(500ms);
    clock.set(platform::eastern_to_wall(2025, 12, 22, 10, 15));
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
    // The entry fills at once at the ask; the take-profit and the stop stay working.
    fake.set_ticks("ABCD", {{FakeTick::price, 1, "4.99"}, {FakeTick::price, 2, "5.00"}});
  }
  std::vector<FakeTws::FakeOrder> working() const {
    std::vector<FakeTws::FakeOrder> out;
    for (const auto& o : fake.orders())
      if (o.status == "Submitted" || o.status == "PreSubmitted") out.push_back(o);
    return out;
  }
  // The session drops and the next connect finds the client id taken: the adapter moves on.
  void reconnect_under_the_next_client_id() {
    fake.drop_sessions();
    for (int i = 0; i < 2000 && ib.connected(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(ib.connected());
    fake.set_mode(FakeTws::Mode::client_id_in_use);
    ASSERT_FALSE(ib.connect("127.0.0.1", fake.port()).first);
    fake.set_mode(FakeTws::Mode::normal);
    ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
    ASSERT_EQ(fake.requests_of(71).back().get("clientId"), "2");
  }

  testing::TempDir dir;
  platform::FakeClock clock{platform::from_epoch(1766323681.0)};
  FakeTws fake;
  IBKRManager ib;
};

TEST_F(IbkrCloseClientsConcurrency, LegsOfAnEarlierClientIdKeepTheCloseFromReportingFlat) {
  ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
  const Json placed = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
  ASSERT_TRUE(placed["ok"]) << placed.dump();
  ASSERT_EQ(fake.position("ABCD"), 100);
  const long long parent = placed["order_id"].get<long long>();
  ASSERT_EQ(working().size(), 2u);  // stop and take-profit of client 1

  reconnect_under_the_next_client_id();
  const size_t cancels = fake.count(4);
  const Json r = ib.close_position("ABCD");
  EXPECT_EQ(fake.position("ABCD"), 0);  // what was held is sold
  EXPECT_EQ(r["flat"], false) << r.dump();
  EXPECT_EQ(r["ok"], false);
  const std::string msg = r["message"].get<std::string>();
  EXPECT_NE(msg.find("ids " + std::to_string(parent + 1) + " (client 1), " + std::to_string(parent + 2) +
                     " (client 1) : à annuler dans TWS"),
            std::string::npos)
      << msg;
  EXPECT_GE(fake.count(16), 1u);       // every client's open orders were asked
  EXPECT_EQ(fake.count(4), cancels);   // no cancel aimed at another client's id
  EXPECT_EQ(working().size(), 2u);     // the legs are still there, and the answer says so

  // Had it tried, TWS would have refused: another client's order is unknown to this one.
  auto c = ib._ib();
  ASSERT_TRUE(c->call<bool>(2s, [&](const auto& reply) {
    tws::Params p;
    p.set("orderId", parent + 1);
    reply->set(c->connection().send(tws::Out::cancel_order, p));
  }));
  ASSERT_TRUE(fake.wait_for(4, cancels + 1));
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    for (const auto& e : c->recent_errors()) refused = refused || (e.code == 10147 && e.id == parent + 1);
    if (!refused) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(working().size(), 2u);
}

TEST_F(IbkrCloseClientsConcurrency, WithBothLegsItsOwnTheCloseIsFlatAndNothingWorks) {
  ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
  reconnect_under_the_next_client_id();
  const Json placed = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
  ASSERT_TRUE(placed["ok"]) << placed.dump();
  ASSERT_EQ(working().size(), 2u);
  const Json r = ib.close_position("ABCD");
  EXPECT_EQ(r["flat"], true) << r.dump();
  EXPECT_EQ(r["cancelled"], 2);
  EXPECT_EQ(fake.position("ABCD"), 0);
  EXPECT_TRUE(working().empty());
}

TEST_F(IbkrCloseClientsConcurrency, AForexCloseSeesTheBracketOfAnEarlierClientIdToo) {
  fake.add_contract(testing::FakeContract::eur_usd());
  ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
  const Json placed = ib.place_forex_order("EURUSD", 10000, "long", 1.0500, 1.0450, 1.0600);
  ASSERT_TRUE(placed["ok"]) << placed.dump();
  ASSERT_EQ(working().size(), 3u);  // nothing filled: the whole bracket works

  reconnect_under_the_next_client_id();
  const Json r = ib.close_forex_position("EURUSD", "long");
  EXPECT_EQ(r["flat"], false) << r.dump();
  EXPECT_NE(r["message"].get<std::string>().find("3 ordre(s) d'une autre connexion TWS"), std::string::npos)
      << r.dump();
  EXPECT_EQ(working().size(), 3u);
}

}  // namespace
}  // namespace zetrona::brokers
