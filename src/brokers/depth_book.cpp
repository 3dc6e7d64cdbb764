#include "brokers/depth_book.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::brokers {

namespace {
std::vector<DepthLevel> clean(std::vector<DepthLevel> levels, bool bids) {
  std::erase_if(levels, [](const DepthLevel& l) { return !(std::isfinite(l.price) && l.price > 0.0); });
  std::stable_sort(levels.begin(), levels.end(), [bids](const DepthLevel& a, const DepthLevel& b) {
    return bids ? a.price > b.price : a.price < b.price;
  });
  if (levels.size() > L2Snapshot::DEPTH) levels.resize(L2Snapshot::DEPTH);
  return levels;
}
}  // namespace

void DepthBook::set_bids(const std::string& symbol, std::vector<DepthLevel> levels) {
  auto side = clean(std::move(levels), true);
  std::lock_guard g(_mu);
  _books[symbol].bids = std::move(side);
}

void DepthBook::set_asks(const std::string& symbol, std::vector<DepthLevel> levels) {
  auto side = clean(std::move(levels), false);
  std::lock_guard g(_mu);
  _books[symbol].asks = std::move(side);
}

void DepthBook::set_book(const std::string& symbol, std::vector<DepthLevel> bids, std::vector<DepthLevel> asks) {
  auto b = clean(std::move(bids), true);
  auto a = clean(std::move(asks), false);
  std::lock_guard g(_mu);
  auto& s = _books[symbol];
  s.bids = std::move(b);
  s.asks = std::move(a);
}

std::optional<L2Snapshot> DepthBook::snapshot(const std::string& symbol, const std::string& source,
                                              const std::optional<std::string>& ticker) const {
  L2Snapshot snap;
  {
    std::lock_guard g(_mu);
    auto it = _books.find(symbol);
    if (it == _books.end() || (it->second.bids.empty() && it->second.asks.empty())) return std::nullopt;
    snap.bids = it->second.bids;
    snap.asks = it->second.asks;
  }
  snap.source = source;
  snap.ticker = ticker;
  return snap;
}

bool DepthBook::has(const std::string& symbol) const {
  std::lock_guard g(_mu);
  return _books.count(symbol) != 0;
}

void DepthBook::discard(const std::string& symbol) {
  std::lock_guard g(_mu);
  _books.erase(symbol);
}

void DepthBook::clear() {
  std::lock_guard g(_mu);
  _books.clear();
}

}  // namespace zetrona::brokers
