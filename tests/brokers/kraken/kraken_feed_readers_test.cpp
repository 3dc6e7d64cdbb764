// The two readers of the version 2 feed give the same book, prints and quotes: every message the
// feed tests send (recorded from them, plus the number spellings and shapes a reader could take
// apart differently) goes through both, and the adapters' state is compared after each one.
#include "brokers/kraken/kraken_feed_reader.hpp"
#include "build_paths.hpp"
#include "kraken_rig.hpp"

#include <fstream>

namespace zetrona::testing {
namespace {

using brokers::kraken::read_feed_in_place;

std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(ZT_TEST_SOURCE_DIR) + "/brokers/kraken/feed_messages.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string state_of(brokers::KrakenManager& kr, const std::vector<std::string>& symbols) {
  Json out = Json::object();
  for (const auto& s : symbols) {
    Json one = Json::object();
    if (auto snap = kr.get_l2_snapshot(s)) {
      for (const char* side : {"bids", "asks"}) {
        Json levels = Json::array();
        for (const auto& l : side[0] == 'b' ? snap->bids : snap->asks) levels.push_back(Json::array({l.price, l.qty}));
        one[side] = levels;
      }
    } else {
      one["book"] = nullptr;
    }
    Json prints = Json::array();
    for (const auto& p : kr.ts_buffer()->copy(s)) prints.push_back(p.to_json());
    one["prints"] = prints;
    one["quote"] = kr.get_quote(s);
    out[s] = one;
  }
  return out.dump();
}

TEST(KrakenFeedReaders, EveryFeedTestMessageLeavesTheSameBookPrintsAndQuotesThroughBothReaders) {
  const auto lines = fixture_lines();
  ASSERT_GT(lines.size(), 60u);
  KrakenRig in_place, document;
  const std::vector<std::string> symbols{"BTC/USD", "ETH/USD", "SOL/USD"};
  for (auto* rig : {&in_place, &document}) {
    auto& kr = rig->connected();
    for (const auto& s : symbols) ASSERT_TRUE(kr.subscribe_symbol(s));
  }
  size_t read_in_place = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const double arrival = 1732178880.0 + static_cast<double>(i);
    if (read_feed_in_place(lines[i], arrival)) ++read_in_place;
    in_place.kr->_on_message(lines[i], arrival, true);
    document.kr->_on_message(lines[i], arrival, false);
    ASSERT_EQ(state_of(*in_place.kr, symbols), state_of(*document.kr, symbols)) << "after line " << i + 1 << ": " << lines[i];
  }
  EXPECT_GE(read_in_place, 25u);  // the book and trade messages; the rest went to the document
}

TEST(KrakenFeedReaders, TheInPlaceReaderKeepsTheTextsAsSentAndLeavesOtherShapesToTheDocument) {
  auto m = read_feed_in_place(
      R"({"channel":"book","type":"snapshot","data":[{"symbol":"BTC/USD","bids":[{"price":45283.5,"qty":0.10000000}],)"
      R"("asks":[{"price":"45285.2","qty":-0},{"price":45286,"qty":1.5e-3}],"checksum":3310070434,"timestamp":"t"}]})",
      0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->snapshot);
  ASSERT_EQ(m->books.size(), 1u);
  const auto& b = m->books[0];
  EXPECT_EQ(b.checksum, 3310070434u);
  ASSERT_EQ(b.bids.size(), 1u);
  EXPECT_EQ(b.bids[0].qty_text, "0.10000000");
  EXPECT_EQ(b.bids[0].qty, 0.1);
  ASSERT_EQ(b.asks.size(), 2u);
  EXPECT_EQ(b.asks[0].price_text, "45285.2");
  EXPECT_FALSE(std::signbit(b.asks[0].qty));  // "-0" is the integer 0, as the document reads it
  EXPECT_EQ(b.asks[1].qty_text, "1.5e-3");
  for (const char* other : {
           R"({"method":"subscribe","success":true})", R"({"channel":"heartbeat"})",
           R"({"channel":"ticker","type":"update","data":[{"symbol":"BTC/USD","last":1}]})",
           R"({"data":[],"channel":"book"})",                                        // data before channel
           R"({"channel":"book","data":[{"symbol":"BTC/USD","bids":[[1,2]]}]})",    // levels as lists
           R"({"channel":"book","data":[{"symbol":"A","symbol":"B"}]})",            // a key twice
           R"({"channel":"book","data":[{"symbol":"BTC/USD","bids":[{"price":1e400,"qty":1}]}]})",
           R"({"channel":"trade","data":[{"symbol":"BTC/USD","price":1,"qty":1,"trade_id":1.5}]})",
           R"({"channel":"trade","data":[]} {})", R"([{"channel":"trade","data":[]}])", "not json",
           "\xEF\xBB\xBF{\"channel\":\"trade\",\"data\":[]}"})
    EXPECT_FALSE(read_feed_in_place(other, 0)) << other;
}

}  // namespace
}  // namespace zetrona::testing
