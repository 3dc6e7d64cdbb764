#include "brokers/trade_buffer.hpp"

namespace zetrona::brokers {

void TradeBuffer::append(const std::string& symbol, const TapeTrade& print) {
  std::lock_guard g(_mu);
  auto& list = _lists[symbol];
  list.push_back(print);
  while (list.size() > _cap) list.pop_front();
}

void TradeBuffer::append(const std::string& symbol, const std::vector<TapeTrade>& prints) {
  std::lock_guard g(_mu);
  auto& list = _lists[symbol];
  for (const auto& p : prints) list.push_back(p);
  while (list.size() > _cap) list.pop_front();
}

std::vector<TapeTrade> TradeBuffer::copy(const std::string& symbol) const {
  std::lock_guard g(_mu);
  auto it = _lists.find(symbol);
  if (it == _lists.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<TapeTrade> TradeBuffer::newest(const std::string& symbol, size_t n) const {
  std::lock_guard g(_mu);
  auto it = _lists.find(symbol);
  if (it == _lists.end()) return {};
  const auto& list = it->second;
  size_t from = list.size() > n ? list.size() - n : 0;
  return {list.begin() + static_cast<std::ptrdiff_t>(from), list.end()};
}

std::vector<TapeTrade> TradeBuffer::since(const std::string& symbol, long long after_seq) const {
  std::lock_guard g(_mu);
  std::vector<TapeTrade> out;
  auto it = _lists.find(symbol);
  if (it == _lists.end()) return out;
  for (const auto& p : it->second)
    if (!p.seq || *p.seq > after_seq) out.push_back(p);
  return out;
}

bool TradeBuffer::has(const std::string& symbol) const {
  std::lock_guard g(_mu);
  return _lists.count(symbol) != 0;
}

size_t TradeBuffer::size(const std::string& symbol) const {
  std::lock_guard g(_mu);
  auto it = _lists.find(symbol);
  return it == _lists.end() ? 0 : it->second.size();
}

std::vector<std::string> TradeBuffer::symbols() const {
  std::lock_guard g(_mu);
  std::vector<std::string> out;
  out.reserve(_lists.size());
  for (const auto& [k, _] : _lists) out.push_back(k);
  return out;
}

void TradeBuffer::discard(const std::string& symbol) {
  std::lock_guard g(_mu);
  _lists.erase(symbol);
}

void TradeBuffer::clear() {
  std::lock_guard g(_mu);
  _lists.clear();
}

}  // namespace zetrona::brokers
