#include "brokers/depth_book.hpp"

#include <gtest/gtest.h>

namespace zetrona::brokers {
namespace {

TEST(DepthBook, SnapshotIsBestFirstCutToTenAndNullWhenEmpty) {
  DepthBook books;
  EXPECT_EQ(books.snapshot("ABCD", "IBKR_L2_LIVE"), std::nullopt);
  std::vector<DepthLevel> bids, asks;
  for (int i = 0; i < 14; ++i) {
    bids.push_back({2.40 + i * 0.01, 100.0 + i, ""});
    asks.push_back({2.70 - i * 0.01, 100.0 + i, ""});
  }
  bids.push_back({0.0, 500, ""});  // a level without a price never shows
  books.set_book("ABCD", bids, asks);
  auto snap = books.snapshot("ABCD", "IBKR_L2_LIVE", std::string("ABCD"));
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->bids.size(), 10u);
  ASSERT_EQ(snap->asks.size(), 10u);
  EXPECT_DOUBLE_EQ(snap->bids.front().price, 2.53);
  EXPECT_DOUBLE_EQ(snap->bids.back().price, 2.44);
  EXPECT_DOUBLE_EQ(snap->asks.front().price, 2.57);
  EXPECT_EQ(snap->to_json()["ticker"], "ABCD");

  books.set_bids("ABCD", {});
  books.set_asks("ABCD", {});
  EXPECT_EQ(books.snapshot("ABCD", "IBKR_L2_LIVE"), std::nullopt);
}

}  // namespace
}  // namespace zetrona::brokers
