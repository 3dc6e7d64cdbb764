// The public feed's two readers give the same book, prints and quotes: every message the feed
// tests send (recorded from them, plus the number spellings and shapes a reader could take apart
// differently) goes through both, and the adapters' state is compared after each one.
#include "bitunix_rig.hpp"
#include "brokers/bitunix/bitunix_feed_reader.hpp"
#include "build_paths.hpp"

#include <fstream>

namespace zetrona::testing {
namespace {

std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(ZT_TEST_SOURCE_DIR) + "/brokers/bitunix/feed_messages.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string state_of(brokers::BitunixManager& bx, const std::vector<std::string>& symbols) {
  Json out = Json::object();
  for (const auto& s : symbols) {
    Json one = Json::object();
    if (auto snap = bx.get_l2_snapshot(s)) {
      for (const char* side : {"bids", "asks"}) {
        Json levels = Json::array();
        for (const auto& l : side[0] == 'b' ? snap->bids : snap->asks) levels.push_back(Json::array({l.price, l.qty}));
        one[side] = levels;
      }
    } else {
      one["book"] = nullptr;
    }
    Json prints = Json::array();
    for (const auto& p : bx.ts_buffer()->copy(s)) prints.push_back(p.to_json());
    one["prints"] = prints;
    one["quote"] = bx.get_quote(s);
    out[s] = one;
  }
  return out.dump();
}

TEST(BitunixFeedReaders, EveryFeedTestMessageLeavesTheSameBookPrintsAndQuotesThroughBothReaders) {
  const auto lines = fixture_lines();
  ASSERT_GT(lines.size(), 40u);
  BitunixRig in_place, document;
  const std::vector<std::string> symbols{"BTCUSDT", "ETHUSDT"};
  for (auto* rig : {&in_place, &document}) {
    auto& bx = rig->connected();
    for (const auto& s : symbols) ASSERT_TRUE(bx.subscribe_symbol(s));
    ASSERT_TRUE(FakeWsServer::wait([&] { return bx._subscribed_symbols().size() == symbols.size(); }));
  }
  size_t read_in_place = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const double arrival = 1732178880.0 + static_cast<double>(i);
    if (brokers::bitunix::read_public_in_place(lines[i], arrival)) ++read_in_place;
    in_place.bx->_on_public_message(lines[i], arrival, true);
    document.bx->_on_public_message(lines[i], arrival, false);
    ASSERT_EQ(state_of(*in_place.bx, symbols), state_of(*document.bx, symbols)) << "after line " << i + 1 << ": " << lines[i];
  }
  EXPECT_GT(read_in_place, 12u);
}

}  // namespace
}  // namespace zetrona::testing
