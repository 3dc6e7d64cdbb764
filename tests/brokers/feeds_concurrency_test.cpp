// The trade buffer and the subscription table under concurrent use (run under TSan too).
#include "brokers/subscriptions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zetrona::brokers {
namespace {

TapeTrade print(long long seq) {
  TapeTrade t;
  t.seq = seq;
  t.price = 2.5 + static_cast<double>(seq % 7) * 0.01;
  t.qty = 100;
  t.side = seq % 2 ? Side::buy : Side::sell;
  t.ts = 1750000000.0 + static_cast<double>(seq) / 1000.0;
  return t;
}

TEST(TradeBufferConcurrency, ReadersAlwaysSeeAConsistentNewestList) {
  TradeBuffer buf(500);
  constexpr long long N = 100000;
  std::atomic<bool> done{false};
  std::atomic<long> copies{0}, bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        auto list = buf.copy("ABCD");
        if (list.size() > 500) ++bad;
        for (size_t i = 1; i < list.size(); ++i)
          if (*list[i].seq != *list[i - 1].seq + 1) {
            ++bad;
            break;
          }
        ++copies;
      }
    });
  for (long long s = 1; s <= N; ++s) buf.append("ABCD", print(s));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(copies.load(), 0);
  auto last = buf.copy("ABCD");
  ASSERT_EQ(last.size(), 500u);
  EXPECT_EQ(*last.front().seq, N - 499);  // the newest 500 are kept
  EXPECT_EQ(*last.back().seq, N);
  EXPECT_EQ(buf.newest("ABCD", 50).size(), 50u);
  EXPECT_EQ(*buf.newest("ABCD", 50).front().seq, N - 49);
  EXPECT_EQ(buf.since("ABCD", N - 3).size(), 3u);
}

TEST(SubscriptionConcurrency, ExactlyOneRacerOwnsANewSymbol) {
  FeedStore feeds;
  std::atomic<int> creations{0}, owners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      bool mine = feeds.subscribe("ABCD", true, [&] {
        ++creations;
        return true;
      });
      if (mine) ++owners;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
  EXPECT_EQ(creations.load(), 1);
  EXPECT_TRUE(feeds.subscriptions().active("ABCD"));

  feeds.trades().append("ABCD", print(1));
  int cancels = 0;
  feeds.unsubscribe("ABCD", [&] { ++cancels; });
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(feeds.trades().has("ABCD"));
  EXPECT_FALSE(feeds.subscriptions().contains("ABCD"));
}

TEST(SubscriptionConcurrency, FailedCreationLeavesTheSymbolFree) {
  FeedStore feeds;
  EXPECT_FALSE(feeds.subscribe("ABCD", false, [] { return false; }));
  EXPECT_FALSE(feeds.subscribe("EFGH", false, []() -> bool { throw std::runtime_error("down"); }));
  EXPECT_TRUE(feeds.subscribe("ABCD", false, [] { return true; }));
  EXPECT_FALSE(feeds.subscribe("ABCD", false, [] { return true; }));  // second caller: not the owner

  // Released while being created: the creator is told it owns nothing and tears down.
  int teardowns = 0;
  bool owned = feeds.subscribe(
      "WXYZ", true,
      [&] {
        feeds.unsubscribe("WXYZ");
        return true;
      },
      [&] { ++teardowns; });
  EXPECT_FALSE(owned);
  EXPECT_EQ(teardowns, 1);
}

}  // namespace
}  // namespace zetrona::brokers
