// Per-symbol lists of trade prints, written by an adapter's feed thread and read by the tape
// gate, the radar, the candle feeder and the tick-density probe on other threads. Each list holds
// the newest `cap` prints, oldest first. A reader always gets a consistent copy: a list is never
// seen while a print is being appended or the list trimmed.
#pragma once

#include "brokers/records.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zetrona::brokers {

class TradeBuffer {
 public:
  explicit TradeBuffer(size_t cap = 500) : _cap(cap == 0 ? 1 : cap) {}
  TradeBuffer(const TradeBuffer&) = delete;
  TradeBuffer& operator=(const TradeBuffer&) = delete;

  size_t cap() const { return _cap; }

  // Appends one print to `symbol`'s list (creating it); past the cap the oldest prints go.
  void append(const std::string& symbol, const TapeTrade& print);
  void append(const std::string& symbol, const std::vector<TapeTrade>& prints);

  // A copy of `symbol`'s list, oldest first; empty when the symbol has none.
  std::vector<TapeTrade> copy(const std::string& symbol) const;
  // The newest `n` prints, oldest first.
  std::vector<TapeTrade> newest(const std::string& symbol, size_t n) const;
  // The prints whose `seq` is above `after_seq` (prints without `seq` are all returned), oldest
  // first: what a poller has not seen yet.
  std::vector<TapeTrade> since(const std::string& symbol, long long after_seq) const;

  bool has(const std::string& symbol) const;
  size_t size(const std::string& symbol) const;
  std::vector<std::string> symbols() const;

  // Drops `symbol`'s list (unsubscribe) or every list (disconnect).
  void discard(const std::string& symbol);
  void clear();

 private:
  const size_t _cap;
  mutable std::mutex _mu;
  std::unordered_map<std::string, std::deque<TapeTrade>> _lists;
};

}  // namespace zetrona::brokers
