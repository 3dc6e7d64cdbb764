// The simulated broker the engine tests run on: it must behave like a broker, or the engine
// tests prove nothing.
#include "fakes/sim_broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zetrona::testing {
namespace {

using namespace std::chrono_literals;
using brokers::Side;
using platform::FakeClock;

struct SimBrokerTest : ::testing::Test {
  FakeClock clock{platform::eastern_to_wall(2025, 6, 2, 9, 30, 0)};
  SimBroker sim{clock};
  platform::WallTime at(int seconds) { return platform::eastern_to_wall(2025, 6, 2, 9, 30, 0) + std::chrono::seconds(seconds); }
};

TEST_F(SimBrokerTest, BracketFillsOnThePathAndItsLegsCancelEachOther) {
  sim.set_spread("ABCD", 0.0);
  sim.set_price_path("ABCD", {{at(0), 2.60}, {at(10), 2.49}, {at(20), 2.70}, {at(30), 2.95}, {at(40), 2.10}});
  Json r = sim.place_bracket_order("ABCD", 100, 2.50, 2.30, 2.90);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["message"], "Bracket order placé — id:" + std::to_string(r["order_id"].get<long long>()));
  EXPECT_EQ(sim.position("ABCD"), 0);  // 2.60 is above the entry
  EXPECT_EQ(sim.working_orders("ABCD").size(), 3u);

  clock.advance(15s);
  EXPECT_EQ(sim.position("ABCD"), 100);
  // One jump over the target and then the stop: the target fills first and cancels the stop.
  clock.advance(30s);
  sim.tick();
  EXPECT_EQ(sim.position("ABCD"), 0);
  auto fills = sim.fills("ABCD");
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_DOUBLE_EQ(fills[0].price, 2.49);
  EXPECT_DOUBLE_EQ(fills[1].price, 2.95);
  EXPECT_TRUE(sim.working_orders("ABCD").empty());

  Json f = sim.get_fills("ABCD");
  EXPECT_TRUE(f["ok"].get<bool>());
  EXPECT_EQ(f["buys"]["qty"], 100);
  EXPECT_EQ(f["sells"]["avg_price"], 2.95);
}

// A bracket whose parent fills in parts: its legs protect what it bought, growing with each fill,
// never the shares still to buy; a leg that sells them all ends the bracket, the parent's rest too.
TEST_F(SimBrokerTest, BracketLegsFollowWhatTheirParentFilled) {
  sim.set_spread("ABCD", 0.0);
  sim.set_price_path("ABCD", {{at(0), 2.50}, {at(10), 2.55}, {at(20), 2.50}, {at(30), 2.95}});
  sim.cap_next_limit_fill("ABCD", 30);
  ASSERT_TRUE(sim.place_bracket_order("ABCD", 100, 2.50, 2.30, 2.90)["ok"].get<bool>());
  auto b = sim.book("ABCD");
  EXPECT_EQ(b.position, 30);
  EXPECT_EQ(b.sell_stops, 30);
  EXPECT_EQ(sim.working_stop_qty("ABCD"), 30);

  clock.advance(15s);  // above the limit: the rest waits
  sim.cap_next_limit_fill("ABCD", 25);
  clock.advance(10s);
  b = sim.book("ABCD");
  EXPECT_EQ(b.position, 55);
  EXPECT_EQ(b.sell_stops, 55);

  clock.advance(10s);  // through the target: it sells the 55 held, and the parent's 45 go with it
  b = sim.book("ABCD");
  EXPECT_EQ(b.position, 0);
  EXPECT_EQ(b.sell_stops, 0);
  EXPECT_TRUE(sim.working_orders("ABCD").empty());
  const auto fills = sim.fills("ABCD");
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[2].qty, 55);
}

TEST_F(SimBrokerTest, PositionReadsLagAndPnlStates) {
  sim.set_price("ABCD", 2.50);
  sim.set_position_lag(8s);
  ASSERT_TRUE(sim.place_limit_order("ABCD", 100, 2.55)["ok"].get<bool>());
  EXPECT_EQ(sim.position("ABCD"), 100);
  EXPECT_EQ(sim.get_pnl("ABCD")["flat"], true);  // the fill is not visible yet
  clock.advance(10s);
  sim.set_price("ABCD", 2.60);
  Json p = sim.get_pnl("ABCD");
  EXPECT_TRUE(p["ok"].get<bool>());
  EXPECT_EQ(p["qty"], 100);
  EXPECT_EQ(p["pnl"], 9.5);  // bought at the ask 2.505

  sim.set_pnl_mode("ABCD", SimBroker::PnlMode::unpriced);
  EXPECT_EQ(sim.get_pnl("ABCD")["quote_unavailable"], true);
  sim.set_pnl_mode("ABCD", SimBroker::PnlMode::unreadable, "Erreur API");
  p = sim.get_pnl("ABCD");
  EXPECT_TRUE(p["error"].get<bool>());
  EXPECT_FALSE(platform::has_key(p, "flat"));
  sim.set_connected(false);
  EXPECT_EQ(sim.get_pnl("ABCD")["message"], "TWS non connecté");
}

TEST_F(SimBrokerTest, TimedOutPlacementStillWorksAtTheBrokerAndRejectionsDoNot) {
  sim.set_price("ABCD", 2.60);
  sim.timeout_next_placement();
  Json r = sim.place_bracket_order("ABCD", 100, 2.50, 2.30, 2.90);
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_TRUE(r["timeout"].get<bool>());
  EXPECT_EQ(sim.working_orders("ABCD").size(), 3u);
  sim.set_price("ABCD", 2.45);
  EXPECT_EQ(sim.position("ABCD"), 100);

  sim.reject_next_placement("Order rejected - reason: not allowed", 201, true);
  r = sim.place_bracket_order("EFGH", 10, 5.0, 4.5, 6.0);
  EXPECT_TRUE(r["rejected"].get<bool>());
  EXPECT_EQ(r["error_code"], 201);
  EXPECT_TRUE(sim.working_orders("EFGH").empty());
}

TEST_F(SimBrokerTest, CloseCancelsLegsAndCanFailToConfirm) {
  sim.set_price("ABCD", 2.50);
  sim.place_bracket_order("ABCD", 100, 2.60, 2.30, 2.90);
  ASSERT_EQ(sim.position("ABCD"), 100);
  sim.fail_next_close(std::nullopt);
  Json c = sim.close_position("ABCD");
  EXPECT_FALSE(c["flat"].get<bool>());
  EXPECT_EQ(c["remaining"], -1);
  EXPECT_EQ(sim.position("ABCD"), 100);

  Json pc = sim.partial_close("ABCD", 40);
  EXPECT_TRUE(pc["ok"].get<bool>());
  EXPECT_EQ(sim.position("ABCD"), 60);
  c = sim.close_position("ABCD");
  EXPECT_TRUE(c["flat"].get<bool>());
  EXPECT_EQ(c["remaining"], 0);
  EXPECT_EQ(sim.position("ABCD"), 0);
}

TEST_F(SimBrokerTest, SubscriptionOwnerReleasesPrints) {
  TapeTrade t;
  t.seq = 1;
  t.price = 2.5;
  t.qty = 100;
  sim.push_print("ABCD", t);  // not subscribed: the feed sends nothing
  EXPECT_EQ(sim.get_time_and_sales("ABCD"), std::nullopt);
  ASSERT_TRUE(sim.subscribe_symbol("abcd"));
  EXPECT_FALSE(sim.subscribe_symbol("ABCD"));
  sim.push_print("ABCD", t);
  EXPECT_EQ(sim.ts_buffer()->size("ABCD"), 1u);
  sim.unsubscribe_symbol("ABCD");
  EXPECT_FALSE(sim.ts_buffer()->has("ABCD"));
}

TEST_F(SimBrokerTest, QuoteStepsOverlayThePathAndCanBeEmpty) {
  sim.set_price("ABCD", 2.0);
  sim.set_quote_steps("ABCD", {nullptr, Json{{"volume", 0}, {"last", nullptr}}, Json{{"volume", 120000}, {"high", 2.6}}});
  EXPECT_EQ(sim.get_quote("ABCD"), Json::object());
  Json q = sim.get_quote("ABCD");
  EXPECT_FALSE(q.contains("last"));
  EXPECT_EQ(q["volume"], 0);
  EXPECT_TRUE(q["bid"].is_number());  // the rest comes from the path
  for (int i = 0; i < 2; ++i) {  // the last step repeats
    q = sim.get_quote("ABCD");
    EXPECT_EQ(q["volume"], 120000);
    EXPECT_DOUBLE_EQ(q["high"].get<double>(), 2.6);
    EXPECT_DOUBLE_EQ(q["last"].get<double>(), 2.0);
  }
  // Without a price path a step is the whole quote.
  sim.set_quote_steps("WXYZ", {Json{{"last", 1.5}, {"volume", 10}, {"junk", nullptr}}});
  EXPECT_EQ(platform::dump_compact(sim.get_quote("WXYZ")), R"({"last":1.5,"volume":10})");
}

TEST_F(SimBrokerTest, HistoryAnswersOnTheClockAfterItsDelayOrTimesOut) {
  EXPECT_TRUE(sim.offers(brokers::Feature::request_history));
  EXPECT_FALSE(sim.offers(brokers::Feature::pair_spec));
  sim.set_bars("ABCD", "5 mins", {BrokerBar{std::string("20250602 09:30:00 US/Eastern"), 2, 2.2, 1.9, 2.1, 500}});
  brokers::HistoryRequest r{"abcd"};
  auto t0 = clock.now();
  auto a = sim.request_history(r);
  EXPECT_TRUE(a.ok);
  ASSERT_EQ(a.bars.size(), 1u);
  EXPECT_EQ(clock.now(), t0);

  sim.set_history_delay("ABCD", 3s);
  a = sim.request_history(r);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(clock.now() - t0, 3s);

  sim.set_history_delay("ABCD", 9s);  // beyond the 8 s wait
  a = sim.request_history(r);
  EXPECT_TRUE(a.timeout);
  EXPECT_TRUE(a.bars.empty());
  EXPECT_EQ(clock.now() - t0, 11s);

  sim.stall_history("ABCD");
  r.wait = 6s;
  a = sim.request_history(r);
  EXPECT_TRUE(a.timeout);
  EXPECT_EQ(clock.now() - t0, 17s);
  EXPECT_EQ(sim.history_requests().size(), 4u);

  brokers::PairSpec spec;
  spec.ordermin = 0.0001;
  sim.set_pair_spec("BTC/USD", spec);
  EXPECT_TRUE(sim.offers(brokers::Feature::pair_spec));
  EXPECT_DOUBLE_EQ(sim.pair_spec("btc/usd")->ordermin, 0.0001);
  EXPECT_EQ(sim.pair_spec("ETH/USD"), std::nullopt);
  sim.set_offer(brokers::Feature::pair_spec, false);
  EXPECT_FALSE(sim.offers(brokers::Feature::pair_spec));
}

TEST_F(SimBrokerTest, TimedFeedArrivesWhenTheClockPassesItsTime) {
  TapeTrade t;
  t.price = 2.5;
  t.qty = 100;
  sim.schedule_print("ABCD", at(-1), t);  // due before the subscription: lost, as on a live feed
  sim.schedule_print("ABCD", at(5), t);
  t.side = Side::sell;
  sim.schedule_print("ABCD", at(2), t);
  sim.schedule_book("ABCD", at(3), {{2.49, 300, ""}}, {{2.51, 200, ""}});
  ASSERT_TRUE(sim.subscribe_symbol("ABCD"));
  EXPECT_EQ(sim.ts_buffer()->size("ABCD"), 0u);
  clock.advance(2s);
  auto list = sim.ts_buffer()->copy("ABCD");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].side, Side::sell);
  EXPECT_DOUBLE_EQ(list[0].ts, platform::to_epoch(at(2)));
  EXPECT_EQ(sim.get_l2_snapshot("ABCD"), std::nullopt);
  clock.advance(3s);
  EXPECT_EQ(sim.ts_buffer()->size("ABCD"), 2u);
  auto book = sim.get_l2_snapshot("ABCD");
  ASSERT_TRUE(book);
  EXPECT_DOUBLE_EQ(book->asks.at(0).price, 2.51);

  EXPECT_EQ(sim.buffer_key(" abcd "), "ABCD");  // the default key of a stock adapter
  sim.unsubscribe_symbol("abcd");
  sim.refuse_subscriptions("ABCD");
  EXPECT_FALSE(sim.subscribe_symbol("ABCD"));
  EXPECT_EQ(sim.releases("ABCD"), 1);
  auto calls = sim.subscription_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].subscribe && calls[0].answer);
  EXPECT_FALSE(calls[1].subscribe);
  EXPECT_TRUE(calls[2].subscribe);
  EXPECT_FALSE(calls[2].answer);
}

TEST(SimBrokerConcurrency, FiftyRacersOneOwner) {
  FakeClock clock{platform::eastern_to_wall(2025, 6, 2, 9, 30, 0)};
  SimBroker sim{clock};
  std::atomic<int> owners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (sim.subscribe_symbol("ABCD")) ++owners;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
  EXPECT_EQ(sim.subscriptions_created(), 1);

  TapeTrade t;
  t.seq = 1;
  sim.push_print("ABCD", t);
  ASSERT_TRUE(sim.ts_buffer()->has("ABCD"));
  sim.unsubscribe_symbol("ABCD");  // the owner's release discards the symbol's prints
  EXPECT_FALSE(sim.ts_buffer()->has("ABCD"));
}

}  // namespace
}  // namespace zetrona::testing
