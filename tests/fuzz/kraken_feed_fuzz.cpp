// libFuzzer target: arbitrary bytes as Kraken version 2 socket messages (one a line, at most 16),
// each read as the feed reads it: in place first, the parsed document for what that leaves, then
// applied to the symbol's book. Promised: a message read in place is valid JSON that the document
// reader reads to the same levels, checksum and prints; after every message each book has at
// most ten levels a side, every level's price and quantity finite and above 0, and no bid at or
// above the best ask; every print's price and quantity are finite and above 0 and its time finite.
#include "brokers/kraken/kraken_feed_reader.hpp"
#include "brokers/kraken/kraken_wire.hpp"
#include "fuzz_check.hpp"
#include "platform/json_parse.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

using namespace zetrona;
namespace kr = zetrona::brokers::kraken;

namespace {

constexpr double NOW = 1732178880.0;

bool positive(double x) { return std::isfinite(x) && x > 0; }

void same_levels(const std::vector<kr::FeedLevel>& a, const std::vector<kr::FeedLevel>& b) {
  ZT_FUZZ_CHECK(a.size() == b.size(), "both readers keep the same levels");
  for (size_t i = 0; i < a.size(); ++i)
    ZT_FUZZ_CHECK(a[i].price == b[i].price && a[i].qty == b[i].qty && !std::signbit(a[i].qty) == !std::signbit(b[i].qty),
                  "both readers read a level's numbers alike");
}

void same_message(const kr::FeedMessage& a, const kr::FeedMessage& b) {
  ZT_FUZZ_CHECK(a.kind == b.kind && a.snapshot == b.snapshot, "both readers read the channel and type alike");
  ZT_FUZZ_CHECK(a.books.size() == b.books.size() && a.trades.size() == b.trades.size(), "both readers keep the same items");
  for (size_t i = 0; i < a.books.size(); ++i) {
    ZT_FUZZ_CHECK(a.books[i].symbol == b.books[i].symbol && a.books[i].checksum == b.books[i].checksum,
                  "both readers read a book item's symbol and checksum alike");
    same_levels(a.books[i].bids, b.books[i].bids);
    same_levels(a.books[i].asks, b.books[i].asks);
  }
  for (size_t i = 0; i < a.trades.size(); ++i) {
    const auto &x = a.trades[i], &y = b.trades[i];
    ZT_FUZZ_CHECK(x.first == y.first && x.second.price == y.second.price && x.second.qty == y.second.qty &&
                      x.second.side == y.second.side && x.second.seq == y.second.seq &&
                      (x.second.ts == y.second.ts || (std::isnan(x.second.ts) && std::isnan(y.second.ts))),
                  "both readers read a print alike");
  }
}

void check_book(const kr::Book& b) {
  const auto bids = b.top_bids(100), asks = b.top_asks(100);
  ZT_FUZZ_CHECK(bids.size() <= kr::Book::DEPTH && asks.size() <= kr::Book::DEPTH, "at most ten levels a side");
  for (const auto* side : {&bids, &asks})
    for (const auto& l : *side) ZT_FUZZ_CHECK(positive(l.price) && positive(l.qty), "a level's price and quantity are finite and above 0");
  if (!bids.empty() && !asks.empty()) ZT_FUZZ_CHECK(bids.front().price < asks.front().price, "the book is never crossed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::map<std::string, kr::Book> books;
  for (int n = 0; n < 16 && !all.empty(); ++n) {
    const size_t cut = all.find('\n');
    const std::string text(all.substr(0, cut));
    all = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    auto fast = kr::read_feed_in_place(text, NOW);
    auto doc = platform::parse_json(text);
    std::optional<kr::FeedMessage> slow;
    if (doc) slow = kr::read_feed(*doc, NOW);
    if (fast) {
      ZT_FUZZ_CHECK(doc.has_value(), "a message read in place is JSON the document reader takes");
      ZT_FUZZ_CHECK(slow.has_value(), "a message read in place is one the document reader reads");
      same_message(*fast, *slow);
    }
    const kr::FeedMessage* f = fast ? &*fast : slow ? &*slow : nullptr;
    if (!f) continue;
    for (const auto& item : f->books) {
      auto& b = books[item.symbol];
      if (f->snapshot)
        b.snapshot_levels(item.bids, item.asks);
      else
        b.update_levels(item.bids, item.asks);
      (void)b.checksum();
      check_book(b);
    }
    for (const auto& [sym, t] : f->trades) {
      ZT_FUZZ_CHECK(!sym.empty(), "a print names its symbol");
      ZT_FUZZ_CHECK(positive(t.price) && positive(t.qty) && std::isfinite(t.ts), "a print's price, size and time are finite, price and size above 0");
    }
  }
  return 0;
}
