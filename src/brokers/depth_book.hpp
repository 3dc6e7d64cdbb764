// Per-symbol depth books written by an adapter's feed and read by the L2 getters on other
// threads. The feed replaces a side whole (or updates one level); a reader gets a consistent
// snapshot of both sides, best first, cut to ten levels.
#pragma once

#include "brokers/records.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zetrona::brokers {

class DepthBook {
 public:
  DepthBook() = default;
  DepthBook(const DepthBook&) = delete;
  DepthBook& operator=(const DepthBook&) = delete;

  // Replaces one side of `symbol`'s book; levels with a price <= 0 are dropped and the side is
  // sorted best first.
  void set_bids(const std::string& symbol, std::vector<DepthLevel> levels);
  void set_asks(const std::string& symbol, std::vector<DepthLevel> levels);
  void set_book(const std::string& symbol, std::vector<DepthLevel> bids, std::vector<DepthLevel> asks);

  // The top of `symbol`'s book with `source` (and `ticker` when given); nullopt when neither
  // side has a level.
  std::optional<L2Snapshot> snapshot(const std::string& symbol, const std::string& source,
                                     const std::optional<std::string>& ticker = std::nullopt) const;
  bool has(const std::string& symbol) const;

  void discard(const std::string& symbol);
  void clear();

 private:
  struct Sides {
    std::vector<DepthLevel> bids, asks;
  };
  mutable std::mutex _mu;
  std::unordered_map<std::string, Sides> _books;
};

}  // namespace zetrona::brokers
