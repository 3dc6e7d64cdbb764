// libFuzzer target: arbitrary bytes as Bitunix public socket messages (one a line, at most 16),
// each read as the feed reads it: in place first, the parsed document (`parse_levels`,
// `parse_trades`) for what that leaves, then applied to the symbol's book. Promised: a message
// read in place is valid JSON that the document readers read to the same levels and prints; after
// every message each book holds no level at or below 0 or not finite and no bid at or above the
// best ask; every print's price and quantity are finite and above 0 and its time finite.
#include "brokers/bitunix/bitunix_feed_reader.hpp"
#include "brokers/bitunix/bitunix_wire.hpp"
#include "fuzz_check.hpp"
#include "platform/json_parse.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

using namespace zetrona;
namespace bx = zetrona::brokers::bitunix;

namespace {

constexpr double NOW = 1732178880.0;

bool positive(double x) { return std::isfinite(x) && x > 0; }

// What the adapter's document dispatch reads of a depth or trade message.
std::optional<bx::PublicMessage> read_document(const Json& msg) {
  if (!msg.is_object()) return std::nullopt;
  const std::string ch = platform::str_or(msg, "ch", "");
  if (ch != "depth_books" && ch != "trade") return std::nullopt;
  bx::PublicMessage m;
  m.symbol = platform::str_or(msg, "symbol", "");
  static const Json empty = Json::object();
  const Json& data = msg.contains("data") ? msg["data"] : empty;
  if (ch == "depth_books") {
    m.kind = bx::PublicMessage::Kind::depth;
    m.bids = bx::parse_levels(data.is_object() && data.contains("b") ? data["b"] : Json());
    m.asks = bx::parse_levels(data.is_object() && data.contains("a") ? data["a"] : Json());
  } else {
    m.kind = bx::PublicMessage::Kind::trade;
    m.trades = bx::parse_trades(data, NOW);
  }
  return m;
}

void check_book(const bx::LocalBook& b) {
  const auto bids = b.top_bids(1000), asks = b.top_asks(1000);
  for (const auto* side : {&bids, &asks})
    for (const auto& l : *side) ZT_FUZZ_CHECK(positive(l.price) && positive(l.qty), "a level's price and quantity are finite and above 0");
  if (!bids.empty() && !asks.empty()) ZT_FUZZ_CHECK(bids.front().price < asks.front().price, "the book is never crossed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::map<std::string, bx::LocalBook> books;
  for (int n = 0; n < 16 && !all.empty(); ++n) {
    const size_t cut = all.find('\n');
    const std::string text(all.substr(0, cut));
    all = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    auto fast = bx::read_public_in_place(text, NOW);
    auto doc = platform::parse_json(text);
    std::optional<bx::PublicMessage> slow;
    if (doc) slow = read_document(*doc);
    if (fast) {
      ZT_FUZZ_CHECK(slow.has_value(), "a message read in place is JSON the document readers read");
      ZT_FUZZ_CHECK(fast->kind == slow->kind && fast->symbol == slow->symbol, "both readers read the channel and symbol alike");
      ZT_FUZZ_CHECK(fast->bids == slow->bids && fast->asks == slow->asks, "both readers keep the same levels");
      ZT_FUZZ_CHECK(fast->trades.size() == slow->trades.size(), "both readers keep the same prints");
      for (size_t i = 0; i < fast->trades.size(); ++i) {
        const auto &x = fast->trades[i], &y = slow->trades[i];
        ZT_FUZZ_CHECK(x.price == y.price && x.qty == y.qty && x.side == y.side && x.ts == y.ts, "both readers read a print alike");
      }
    }
    const bx::PublicMessage* m = fast ? &*fast : slow ? &*slow : nullptr;
    if (!m) continue;
    if (m->kind == bx::PublicMessage::Kind::depth) {
      auto& b = books[m->symbol];
      b.apply(m->bids, m->asks);
      check_book(b);
    }
    for (const auto& t : m->trades)
      ZT_FUZZ_CHECK(positive(t.price) && positive(t.qty) && std::isfinite(t.ts), "a print's price, size and time are finite, price and size above 0");
  }
  return 0;
}
