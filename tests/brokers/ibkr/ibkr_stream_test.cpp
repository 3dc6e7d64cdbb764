// Trade and depth streaming of the Interactive Brokers adapter against the fake TWS: ownership of
// a symbol's subscription, every print recorded with its side and seq, the row-position depth
// book with its reset, refusals of depth and of tick-by-tick data, unsubscribe and the getters'
// background subscription.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeTws;
using testing::eventually;

class IbkrStreamConcurrency : public ::testing::Test {
 protected:
  IbkrStreamConcurrency() : ib(clock, options()) {}
  IBKRManager::Options options() {
    IBKRManager::Options o;
    o.waits.stream_confirm = 200ms;
    o.background = &background;
    return o;
  }
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(5000ms);
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
    fake.add_contract({"EFGH", 1002});
    ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
  }
  void TearDown() override { background.wait_idle(); }

  // The request id of the newest request `msg_id` for `symbol`.
  std::string req_of(int msg_id, const std::string& symbol) {
    std::string id;
    for (const auto& r : fake.requests_of(msg_id))
      if (r.get("symbol") == symbol) id = r.get("reqId");
    return id;
  }
  void print(const std::string& req, double price, double size, long long time, const std::string& venue = "ISLAND") {
    fake.send_fields({"99", req, "2", std::to_string(time), platform::format_number(price),
                      platform::format_number(size), "0", venue, ""});
  }
  void depth(const std::string& req, int pos, int op, int side, double price, double size, const std::string& mm = "NSDQ") {
    fake.send_fields({"13", "1", req, std::to_string(pos), mm, std::to_string(op), std::to_string(side),
                      platform::format_number(price), platform::format_number(size), "1"});
  }
  size_t prints_of(const std::string& t) { return ib.ts_buffer()->size(t); }

  testing::TempDir dir;
  platform::FakeClock clock{platform::from_epoch(1766323681.0)};
  platform::TrackedExecutor background;
  FakeTws fake;
  IBKRManager ib;
};

TEST_F(IbkrStreamConcurrency, OneOwnerEveryPrintWithItsSideAndTheBook) {
  EXPECT_TRUE(ib.subscribe_symbol("abcd"));
  EXPECT_FALSE(ib.subscribe_symbol("ABCD"));  // already subscribed: not this caller's
  ASSERT_EQ(fake.count(97), 1u);
  const auto tbt = fake.requests_of(97)[0];
  EXPECT_EQ(tbt.get("tickType"), "AllLast");
  EXPECT_EQ(tbt.get("exchange"), "SMART");
  EXPECT_EQ(tbt.get("numberOfTicks"), "0");
  EXPECT_EQ(tbt.get("ignoreSize"), "0");
  ASSERT_EQ(fake.count(10), 1u);
  EXPECT_EQ(fake.requests_of(10)[0].get("numRows"), "10");
  EXPECT_EQ(fake.requests_of(10)[0].get("isSmartDepth"), "1");
  EXPECT_TRUE(ib._l2_active("ABCD"));
  const std::string treq = req_of(97, "ABCD"), dreq = req_of(10, "ABCD");

  // Book: bid 2.00, ask 2.02 (plus an empty row that never shows).
  depth(dreq, 0, 0, 1, 2.00, 300);
  depth(dreq, 0, 0, 0, 2.02, 100);
  depth(dreq, 1, 0, 0, 0.0, 0);
  ASSERT_TRUE(eventually([&] { return ib.get_l2_snapshot("ABCD") && ib.get_l2_snapshot("ABCD")->asks.size() == 1; }));

  const long long t0 = 1766323600;
  for (double px : {2.02, 2.05, 2.00, 2.01, 2.009}) print(treq, px, 100, t0);
  ASSERT_TRUE(eventually([&] { return prints_of("ABCD") == 5; }));
  const auto tape = ib.ts_buffer()->copy("ABCD");
  const Side want[] = {Side::buy, Side::buy, Side::sell, Side::buy, Side::sell};
  for (size_t i = 0; i < tape.size(); ++i) {
    EXPECT_EQ(tape[i].side, want[i]) << tape[i].price;
    EXPECT_DOUBLE_EQ(tape[i].ts, static_cast<double>(t0));
    EXPECT_EQ(tape[i].exchange.value_or("?"), "ISLAND");
    if (i) {
      EXPECT_EQ(*tape[i].seq, *tape[i - 1].seq + 1);  // same second, told apart by seq
    }
  }

  // Depth by row position: insert above the best bid, update it, delete the old one.
  depth(dreq, 0, 0, 1, 2.01, 50);   // bids: 2.01, 2.00
  depth(dreq, 1, 1, 1, 1.99, 75);   // bids: 2.01, 1.99
  depth(dreq, 1, 0, 0, 2.03, 10);   // asks: 2.02, 2.03, (empty)
  depth(dreq, 0, 2, 0, 0, 0);       // asks: 2.03, (empty)
  ASSERT_TRUE(eventually([&] {
    auto s = ib.get_l2_snapshot("ABCD");
    return s && s->bids.size() == 2 && s->bids[1].price == 1.99 && s->asks.size() == 1 && s->asks[0].price == 2.03;
  }));
  auto snap = ib.get_l2_snapshot("ABCD");
  EXPECT_EQ(snap->bids[0].price, 2.01);
  EXPECT_EQ(snap->bids[0].mm.value_or(""), "NSDQ");
  EXPECT_EQ(snap->to_json()["source"], "IBKR_L2_LIVE");
  EXPECT_EQ(snap->to_json()["ticker"], "ABCD");

  // TWS resets the book: nothing until it is rebuilt.
  fake.send_fields({"4", "2", dreq, "317", "Market depth data has been RESET. Please empty deep book contents.", ""});
  ASSERT_TRUE(eventually([&] { return !ib.get_l2_snapshot("ABCD"); }));
  depth(dreq, 0, 0, 1, 1.98, 10);
  ASSERT_TRUE(eventually([&] { return ib.get_l2_snapshot("ABCD").has_value(); }));
  EXPECT_EQ(ib.get_l2_snapshot("ABCD")->bids.size(), 1u);

  EXPECT_EQ(fake.count(97), 1u);  // the getters started nothing more
}

// More rows than the book shows, arriving out of price order (smart depth merges venues): the
// published book holds the ten best of each side, best first, each level with its own size and
// venue.
TEST_F(IbkrStreamConcurrency, ADeepBookPublishesTheTenBestOfEachSideInOrder) {
  ASSERT_TRUE(ib.subscribe_symbol("ABCD"));
  const std::string dreq = req_of(10, "ABCD");
  const int order[] = {7, 2, 11, 0, 5, 9, 13, 1, 4, 12, 8, 3, 10, 6};  // 14 rows a side
  int row = 0;
  for (int i : order) {
    depth(dreq, row, 1, 1, 2.00 - i * 0.01, 100 + i, "B" + std::to_string(i));  // bids 2.00 down to 1.87
    depth(dreq, row, 1, 0, 2.02 + i * 0.01, 200 + i, "A" + std::to_string(i));  // asks 2.02 up to 2.15
    ++row;
  }
  ASSERT_TRUE(eventually([&] {
    auto s = ib.get_l2_snapshot("ABCD");
    // The last row sent (ask "A6") has arrived.
    return s && s->asks.size() == 10 &&
           std::any_of(s->asks.begin(), s->asks.end(), [](const DepthLevel& l) { return l.mm == "A6"; });
  }));
  const auto snap = *ib.get_l2_snapshot("ABCD");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(snap.bids[i].price, 2.00 - i * 0.01);
    EXPECT_DOUBLE_EQ(snap.bids[i].qty, 100 + i);
    EXPECT_EQ(snap.bids[i].mm.value_or(""), "B" + std::to_string(i));
    EXPECT_DOUBLE_EQ(snap.asks[i].price, 2.02 + i * 0.01);
    EXPECT_DOUBLE_EQ(snap.asks[i].qty, 200 + i);
    EXPECT_EQ(snap.asks[i].mm.value_or(""), "A" + std::to_string(i));
  }
}

TEST_F(IbkrStreamConcurrency, CapSeqAcrossSymbolsUnsubscribeAndReconnect) {
  ASSERT_TRUE(ib.subscribe_symbol("ABCD", false));
  EXPECT_EQ(fake.count(10), 0u);  // trades only: no depth line taken
  ASSERT_TRUE(ib.subscribe_symbol("EFGH"));
  const std::string a = req_of(97, "ABCD"), e = req_of(97, "EFGH");
  for (int i = 0; i < 501; ++i) print(a, 1.0 + i * 0.01, 1, 1766323000 + i);
  print(e, 9.0, 5, 0);  // no trade time: the arrival time
  ASSERT_TRUE(eventually([&] { return ib.ts_buffer()->size("EFGH") == 1; }));
  ASSERT_TRUE(eventually([&] { return ib.ts_buffer()->newest("ABCD", 1).at(0).price > 5.99; }));
  const auto tape = ib.ts_buffer()->copy("ABCD");
  ASSERT_EQ(tape.size(), 500u);
  EXPECT_DOUBLE_EQ(tape.front().price, 1.01);  // the first print went
  const auto other = ib.ts_buffer()->copy("EFGH").at(0);
  EXPECT_EQ(*other.seq, 502);
  EXPECT_DOUBLE_EQ(other.ts, clock.epoch());
  EXPECT_EQ(ib.get_time_and_sales("ABCD")->size(), 50u);

  ib.unsubscribe_symbol("abcd");
  EXPECT_FALSE(ib.ts_buffer()->has("ABCD"));
  ASSERT_TRUE(fake.wait_for(98));
  EXPECT_EQ(fake.requests_of(98)[0].get("reqId"), a);
  // A print already in flight after the cancel is dropped, not resurrecting the list.
  print(a, 3.0, 1, 0);
  print(e, 9.1, 5, 0);
  ASSERT_TRUE(eventually([&] { return ib.ts_buffer()->size("EFGH") == 2; }));
  EXPECT_FALSE(ib.ts_buffer()->has("ABCD"));

  ib.disconnect();
  EXPECT_TRUE(ib.ts_buffer()->symbols().empty());
  ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
  ASSERT_TRUE(ib.subscribe_symbol("EFGH"));  // subscribed before the disconnect: ours again
  print(req_of(97, "EFGH"), 9.2, 1, 0);
  ASSERT_TRUE(eventually([&] { return ib.ts_buffer()->size("EFGH") == 1; }));
  EXPECT_EQ(*ib.ts_buffer()->copy("EFGH").at(0).seq, 504);  // never reset
}

TEST_F(IbkrStreamConcurrency, RefusalsOfDepthAndOfTradeData) {
  fake.refuse(10, 309, "Max number (3) of market depth requests has been reached");
  EXPECT_TRUE(ib.subscribe_symbol("ABCD"));  // trades still stream
  EXPECT_FALSE(ib._l2_active("ABCD"));
  EXPECT_FALSE(ib.get_l2_snapshot("ABCD"));
  print(req_of(97, "ABCD"), 2.0, 1, 0);
  ASSERT_TRUE(eventually([&] { return prints_of("ABCD") == 1; }));

  fake.refuse(97, 10190, "Max number of tick-by-tick requests has been reached.");
  EXPECT_FALSE(ib.subscribe_symbol("EFGH"));
  // Nothing stays reserved or streaming: once TWS accepts, the symbol can be subscribed.
  ASSERT_TRUE(fake.wait_for(98));
  EXPECT_FALSE(ib.ts_buffer()->has("EFGH"));
  fake.refuse(97, 0, "");
  fake.refuse(10, 0, "");
  EXPECT_TRUE(ib.subscribe_symbol("EFGH"));
  EXPECT_TRUE(ib._l2_active("EFGH"));

  EXPECT_FALSE(ib.subscribe_symbol("ZZZZ"));  // no such contract
  EXPECT_EQ(fake.count(97), 3u);
}

TEST_F(IbkrStreamConcurrency, GettersStartOneOwnerlessBackgroundSubscription) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(ib.get_l2_snapshot("ABCD"));
    EXPECT_FALSE(ib.get_time_and_sales("ABCD"));
  }
  background.wait_idle();
  EXPECT_EQ(fake.count(97), 1u);
  EXPECT_EQ(fake.count(10), 1u);
  EXPECT_FALSE(ib.subscribe_symbol("ABCD"));  // covered: the caller must not release it
  print(req_of(97, "ABCD"), 2.0, 1, 0);
  ASSERT_TRUE(eventually([&] { return ib.get_time_and_sales("ABCD").has_value(); }));
  background.wait_idle();
  EXPECT_EQ(fake.count(97), 1u);
}

TEST_F(IbkrStreamConcurrency, ConcurrentSubscribersGetExactlyOneOwner) {
  std::atomic<int> owners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      if (ib.subscribe_symbol("ABCD")) owners.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
  EXPECT_EQ(fake.count(97), 1u);
}

TEST_F(IbkrStreamConcurrency, DisconnectedAnswersItsEmptyForms) {
  ib.disconnect();
  EXPECT_FALSE(ib.subscribe_symbol("ABCD"));
  EXPECT_FALSE(ib.get_l2_snapshot("ABCD"));
  EXPECT_FALSE(ib.get_time_and_sales("ABCD"));
  ib.unsubscribe_symbol("ABCD");  // harmless
  background.wait_idle();
  EXPECT_EQ(fake.count(97), 0u);
}

}  // namespace
}  // namespace zetrona::brokers
