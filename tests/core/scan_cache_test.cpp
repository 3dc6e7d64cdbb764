#include "core/scan_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace zetrona;

namespace {

class ScanCacheTest : public ::testing::Test {
 protected:
  platform::FakeClock clock{platform::local_to_wall(2026, 3, 10, 9, 30)};
  core::ScanCache cache{clock};
};

TEST_F(ScanCacheTest, TwentyFirstTickerEvictsTheOldest) {
  for (int i = 0; i < 20; ++i) {
    cache.set("intraday", "T" + std::to_string(i), {{"n", i}});
    clock.advance(std::chrono::seconds(1));
  }
  cache.set("intraday", "T0", {{"n", 100}});  // already present: replaced, nothing evicted
  clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(cache.get("intraday", "T" + std::to_string(i))->empty()) << i;

  cache.set("intraday", "NEW", {{"n", 21}});  // T0 was stored again last: T1 is now the earliest
  EXPECT_TRUE(cache.get("intraday", "T1")->empty());
  EXPECT_EQ(*cache.get("intraday", "T0"), Json({{"n", 100}}));
  EXPECT_EQ(*cache.get("intraday", "NEW"), Json({{"n", 21}}));
  EXPECT_FALSE(cache.get("intraday", "T2")->empty());
  // Modes are apart.
  EXPECT_TRUE(cache.get("crypto", "NEW")->empty());
}

TEST_F(ScanCacheTest, EqualStampsEvictTheFirstInserted) {
  for (int i = 0; i < 20; ++i) cache.set("forex", "P" + std::to_string(i), {{"i", i}});
  cache.set("forex", "LAST", {{"i", 99}});
  EXPECT_TRUE(cache.get("forex", "P0")->empty());
  EXPECT_FALSE(cache.get("forex", "P1")->empty());
}

TEST_F(ScanCacheTest, VerdictOfTheDayIsGoneAfterMidnight) {
  clock.set(platform::local_to_wall(2026, 3, 10, 23, 59));
  cache.set("crypto", "BTC", {{"verdict_class", "trade"}});
  EXPECT_EQ((*cache.get("crypto", "BTC"))["verdict_class"], "trade");
  clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(cache.get("crypto", "BTC")->empty());
  EXPECT_EQ(cache.today(), "2026-03-11");
}

TEST_F(ScanCacheTest, ReadAnswersTheCachedRecordItself) {
  cache.set("intraday", "ABC", {{"score", 5}});
  (*cache.get("intraday", "ABC"))["score"] = 8;
  EXPECT_EQ((*cache.get("intraday", "ABC"))["score"], 8);
}

TEST_F(ScanCacheTest, UnknownModeFailsUntilCleared) {
  EXPECT_THROW(cache.get("options", "ABC"), std::out_of_range);
  EXPECT_THROW(cache.set("options", "ABC", Json::object()), std::out_of_range);
  EXPECT_EQ(cache.clear("options"), std::vector<std::string>{"options"});
  EXPECT_TRUE(cache.get("options", "ABC")->empty());
  cache.set("options", "ABC", {{"x", 1}});
  cache.set("intraday", "ABC", {{"x", 2}});
  EXPECT_EQ(cache.clear(), (std::vector<std::string>{"intraday", "crypto", "forex", "alpha-board", "options"}));
  EXPECT_TRUE(cache.get("options", "ABC")->empty());
  EXPECT_TRUE(cache.get("intraday", "ABC")->empty());
}

TEST_F(ScanCacheTest, ProcessCacheRunsOnTheInjectedClock) {
  core::set_scan_cache_clock(&clock);
  core::_cache_set("alpha-board", "XYZ", {{"ok", true}});
  EXPECT_EQ((*core::_cache_get("alpha-board", "XYZ"))["ok"], true);
  EXPECT_EQ(core::_today_str(), "2026-03-10");
  ::testing::internal::CaptureStdout();
  core::clear_scan_cache("alpha-board");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🗑️ Cache vidé : alpha-board\n");
  EXPECT_TRUE(core::_cache_get("alpha-board", "XYZ")->empty());
  core::set_scan_cache_clock(nullptr);
}

TEST(ScanCacheConcurrency, StoresAndReadsFromManyThreads) {
  core::ScanCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        std::string tk = "T" + std::to_string((t * 7 + i) % 30);
        cache.set("intraday", tk, {{"t", t}});
        (void)cache.get("intraday", tk);
      }
    });
  for (auto& th : threads) th.join();
  int held = 0;
  for (int i = 0; i < 30; ++i) held += cache.get("intraday", "T" + std::to_string(i))->empty() ? 0 : 1;
  EXPECT_EQ(held, 20);
}

}  // namespace
