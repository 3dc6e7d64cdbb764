// The fake TWS's price path, read through the real client and adapter: quotes and open streams
// follow the path as the clock passes its points (live and delayed tick types), a bracket's legs
// fill when the path crosses them (the take-profit leg resting under its target), and stops
// trigger on the last price only, mirrored for a short, a gapped stop limit resting at its limit;
// the path's tape prints to the trade stream and its book to the depth stream.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakePricePoint;
using testing::FakeTape;
using testing::FakeTws;

// Waits (real time, bounded) for what the loopback delivers.
bool eventually(const std::function<bool()>& cond, int max_ms = 5000) {
  for (int i = 0; i < max_ms / 2; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

class FakeTwsPathConcurrency : public ::testing::Test {
 protected:
  FakeTwsPathConcurrency() : ib(clock, options()) {}
  static IBKRManager::Options options() {
    IBKRManager::Options o;
    o.waits.snapshot = 200ms;
    return o;
  }
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(500ms);
    fake.set_clock(&clock);
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
  }
  void TearDown() override { ib.disconnect(); }
  void connect() { ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first); }
  // A point `s` seconds after the test's start.
  FakePricePoint at(int s, double last, std::optional<double> bid = std::nullopt,
                    std::optional<double> ask = std::nullopt, std::optional<long long> volume = std::nullopt) {
    return {t0 + std::chrono::seconds(s), last, bid, ask, volume};
  }
  // Moves the clock to `s` seconds after the start and lets the fake play the path.
  void move_to(int s) {
    clock.set(t0 + std::chrono::seconds(s));
    fake.advance_path();
  }
  FakeTws::FakeOrder order(long long id) {
    for (const auto& o : fake.orders())
      if (o.id == id) return o;
    return {};
  }

  testing::TempDir dir;
  const platform::WallTime t0 = platform::eastern_to_wall(2025, 12, 22, 10, 15);
  platform::FakeClock clock{t0};
  FakeTws fake;
  IBKRManager ib;
};

TEST_F(FakeTwsPathConcurrency, QuotesAndStreamsFollowThePathLiveOrDelayed) {
  for (int granted : {1, 3}) {
    SCOPED_TRACE(granted);
    FakeTws peer;
    peer.set_clock(&clock);
    peer.add_contract({"ABCD", 1001});
    peer.set_granted_market_data_type(granted);
    clock.set(t0);
    peer.set_price_path("ABCD", {at(0, 10.0, 9.99, 10.01), at(30, 10.5, 10.49, 10.51, 250000), at(60, 10.2)});
    tws::Client client(clock, {});
    client.start();
    auto up = client.call<tws::Client::ConnectOutcome>(12s, [&](const auto& reply) {
      client.connect_attempt("127.0.0.1", peer.port(), 7, [reply](tws::Client::ConnectOutcome o) { reply->set(o); });
    });
    ASSERT_TRUE(up && up->ok);
    auto md = client.call<int>(2s, [&](const auto& reply) {
      reply->set(client.req_mkt_data(tws::Contract::stock("ABCD"), "", false));
    });
    ASSERT_TRUE(md);
    // The stream's ticker once its last and ask read these (loopback delivery, bounded).
    auto seen = [&](double last, double ask) -> std::optional<tws::Ticker> {
      for (int i = 0; i < 2000; ++i) {
        if (auto t = client.ticker(*md); t && t->last == last && t->ask == ask) return t;
        std::this_thread::sleep_for(1ms);
      }
      return std::nullopt;
    };
    auto first = seen(10.0, 10.01);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bid, 9.99);
    EXPECT_EQ(peer.market_data_subscriptions("ABCD"), 1u);
    clock.set(t0 + 31s);  // the poller notices the clock; nothing else is asked of the fake
    auto second = seen(10.5, 10.51);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bid, 10.49);
    EXPECT_EQ(second->ask, 10.51);
    EXPECT_EQ(second->volume, 250000);
    clock.set(t0 + 61s);
    auto third = seen(10.2, 10.2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->bid, 10.2);  // no touch given: it stands at the last
    const auto ticks = peer.requests_of(1);
    ASSERT_EQ(ticks.size(), 1u);  // one stream, no new request
    client.call<bool>(2s, [&](const auto& reply) {
      client.cancel_mkt_data(*md);
      reply->set(true);
    });
    ASSERT_TRUE(peer.wait_for(2));
    EXPECT_EQ(peer.market_data_subscriptions("ABCD"), 0u);
    client.stop();
  }
}

TEST_F(FakeTwsPathConcurrency, BracketLegsFillAsThePathCrossesThem) {
  fake.set_price_path("ABCD", {at(0, 10.2, 10.19, 10.21), at(60, 10.0, 9.99, 10.0), at(120, 11.0, 10.9, 11.01),
                               at(180, 10.96, 10.95, 10.97)});
  connect();
  EXPECT_EQ(ib.get_quote("ABCD")["bid"], 10.19);
  const Json placed = ib.place_bracket_order("ABCD", 100, 10.0, 9.5, 11.0);
  ASSERT_TRUE(placed["ok"].get<bool>()) << placed.dump();
  const long long parent = placed["order_id"].get<long long>();
  EXPECT_EQ(order(parent).status, "Submitted");  // the ask is above the limit
  EXPECT_EQ(order(parent).filled, 0);

  move_to(60);  // the ask comes down to the limit
  EXPECT_EQ(order(parent).status, "Filled");
  EXPECT_EQ(order(parent).avg_price, 10.0);
  EXPECT_EQ(fake.position("ABCD"), 100);
  EXPECT_EQ(order(parent + 1).status, "Submitted");
  EXPECT_EQ(order(parent + 2).lmt_price, "10.94");

  move_to(120);  // the last at the target, the bid under the resting leg: nothing trades
  EXPECT_EQ(order(parent + 2).status, "Submitted");
  EXPECT_EQ(fake.position("ABCD"), 100);
  EXPECT_EQ(ib.get_quote("ABCD")["bid"], 10.9);

  move_to(180);  // the bid reaches the leg: it fills at its limit and the stop goes
  EXPECT_EQ(order(parent + 2).status, "Filled");
  EXPECT_EQ(order(parent + 2).avg_price, 10.94);
  EXPECT_EQ(order(parent + 1).status, "Cancelled");
  EXPECT_EQ(fake.position("ABCD"), 0);
  const Json fills = ib.get_fills("ABCD");
  ASSERT_TRUE(fills["ok"].get<bool>()) << fills.dump();
  EXPECT_EQ(fills["sells"]["qty"], 100);
  EXPECT_EQ(fills["sells"]["avg_price"], 10.94);
  EXPECT_EQ(fills["buys"]["avg_price"], 10.0);
}

TEST_F(FakeTwsPathConcurrency, StopsTriggerOnTheLastAndMirrorForAShort) {
  struct Case {
    const char* name;
    const char* held;
    double stop;
    std::vector<FakePricePoint> path;  // played one point a minute from minute 1
    int fills_at;                      // the point at which the stop trades (-1: never)
    double price;
  };
  const std::vector<Case> cases = {
      {"long: a bid under the trigger is no trigger", "100", 9.5, {at(60, 9.6, 9.4, 9.61), at(120, 9.5, 9.45, 9.51)}, 1, 9.45},
      {"short: bought back once the last reaches it", "-100", 10.5, {at(60, 10.4, 10.39, 10.6), at(120, 10.5, 10.49, 10.55)}, 1, 10.55},
      {"long gapped through: rests at its limit", "100", 9.5, {at(60, 9.0, 8.99, 9.01), at(120, 9.45, 9.41, 9.46)}, 1, 9.41},
      {"long never reached", "100", 9.5, {at(60, 9.7, 9.69, 9.71), at(120, 9.51, 9.2, 9.52)}, -1, 0},
  };
  fake.set_price_path("ABCD", {at(0, 10.0, 9.99, 10.01)});
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    move_to(0);
    fake.set_positions({{"DU111111", "ABCD", 1001, c.held, "10.0"}});
    std::vector<FakePricePoint> path = {at(0, 10.0, 9.99, 10.01)};
    path.insert(path.end(), c.path.begin(), c.path.end());
    fake.set_price_path("ABCD", path);
    const Json r = ib.set_stop_order("ABCD", 100, c.stop);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const long long id = r["order_id"].get<long long>();
    for (size_t i = 0; i < c.path.size(); ++i) {
      move_to(static_cast<int>(60 * (i + 1)));
      const bool filled = c.fills_at >= 0 && static_cast<int>(i) >= c.fills_at;
      EXPECT_EQ(order(id).status, filled ? "Filled" : "Submitted") << "point " << i;
    }
    if (c.fills_at >= 0) {
      EXPECT_DOUBLE_EQ(order(id).avg_price, c.price);
      EXPECT_EQ(fake.position("ABCD"), 0);
    } else {
      ib.close_position("ABCD");  // withdraws the stop before the next case
    }
  }
}

// The adapter's own trade and depth streams read the path: three buys in four at the ask (each
// adding to the day's volume), then sellers at the new bid once the touch moved, the book
// following it; a jump of the clock plays only the last two minutes; the cancels end both streams.
TEST_F(FakeTwsPathConcurrency, TheTapePrintsToTheTradeStreamAndTheBookFollowsTheTouch) {
  auto busy = at(0, 10.0, 9.99, 10.01, 250000);
  busy.tape = FakeTape{4, 200, 0.75};
  auto selling = at(10, 10.1, 10.09, 10.11);
  selling.tape = FakeTape{2, 100, 0.0};
  selling.tape.book_rows = 3;
  fake.set_price_path("ABCD", {busy, selling});
  connect();
  move_to(0);
  ASSERT_TRUE(ib.subscribe_symbol("ABCD", true));
  EXPECT_EQ(fake.tick_by_tick_subscriptions("ABCD"), 1u);
  EXPECT_EQ(fake.depth_subscriptions("ABCD"), 1u);
  EXPECT_EQ(fake.requests_of(97).at(0).get("tickType"), "AllLast");
  auto book_at = [&](double bid, size_t rows) {
    return eventually([&] {
      auto b = ib.get_l2_snapshot("ABCD");
      return b && b->bids.size() == rows && b->asks.size() == rows && b->bids[0].price == bid;
    });
  };
  ASSERT_TRUE(book_at(9.99, 5));  // the book stands at once, one cent a row
  auto book = *ib.get_l2_snapshot("ABCD");
  EXPECT_DOUBLE_EQ(book.bids[4].price, 9.95);
  EXPECT_DOUBLE_EQ(book.asks[4].price, 10.05);
  EXPECT_DOUBLE_EQ(book.asks[0].qty, 1000);

  auto prints = [&] { return ib.ts_buffer()->copy("ABCD"); };
  move_to(5);  // 0.25 s apart: twenty prints after the subscription
  ASSERT_TRUE(eventually([&] { return prints().size() == 20; })) << prints().size();
  int buys = 0;
  for (const auto& p : prints()) {
    buys += p.side == Side::buy;
    EXPECT_DOUBLE_EQ(p.price, p.side == Side::buy ? 10.01 : 9.99);
    EXPECT_DOUBLE_EQ(p.qty, 200);
    EXPECT_EQ(p.exchange, "ISLAND");
  }
  EXPECT_EQ(buys, 15);
  EXPECT_EQ(ib.get_quote("ABCD")["volume"], 250000 + 21 * 200);  // the day's volume grows with the prints
  EXPECT_DOUBLE_EQ(prints().back().ts, platform::to_epoch(t0) + 5);

  move_to(12);  // the rest of the first tape, then the sellers at 10.09
  ASSERT_TRUE(eventually([&] { return prints().size() == 44; })) << prints().size();
  ASSERT_TRUE(book_at(10.09, 3));  // two rows a side deleted
  const auto all = prints();
  for (size_t i = 39; i < all.size(); ++i) {
    EXPECT_EQ(all[i].side, Side::sell);
    EXPECT_DOUBLE_EQ(all[i].price, 10.09);
  }

  const long long before = fake.prints("ABCD");
  move_to(612);  // ten minutes on: only the last two play
  EXPECT_EQ(fake.prints("ABCD") - before, 241);
  ASSERT_TRUE(eventually([&] { return prints().size() == 44 + 241; })) << prints().size();
  EXPECT_DOUBLE_EQ(prints()[44].ts, platform::to_epoch(t0) + 612 - 120);
  EXPECT_DOUBLE_EQ(prints().back().ts, platform::to_epoch(t0) + 612);

  ib.unsubscribe_symbol("ABCD");
  ASSERT_TRUE(fake.wait_for(98) && fake.wait_for(11));
  EXPECT_EQ(fake.tick_by_tick_subscriptions("ABCD"), 0u);
  EXPECT_EQ(fake.depth_subscriptions("ABCD"), 0u);
}

}  // namespace
}  // namespace zetrona::brokers
