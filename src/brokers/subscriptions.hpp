// Ownership of trade and depth subscriptions. A symbol's subscription belongs to the one caller
// whose `subscribe_symbol` created it; only that caller releases it. The reservation is taken
// under a lock before any network work, so of many threads subscribing the same new symbol at
// once exactly one is told it owns it.
#pragma once

#include "brokers/depth_book.hpp"
#include "brokers/trade_buffer.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zetrona::brokers {

class SubscriptionTable {
 public:
  // Reserves `key` when no subscription exists or is being created. True for exactly one of
  // concurrent callers, who must then `confirm` or `abandon` it.
  bool reserve(const std::string& key, bool with_l2);
  // The reserved subscription now exists. False when it was released meanwhile (the caller tears
  // down what it just created).
  bool confirm(const std::string& key);
  // The reserved subscription could not be created.
  void abandon(const std::string& key);
  // Removes `key` (created or being created); answers whether it was there.
  bool release(const std::string& key);

  bool contains(const std::string& key) const;  // created or being created
  bool active(const std::string& key) const;    // created
  bool with_l2(const std::string& key) const;
  std::vector<std::string> keys() const;
  void clear();

 private:
  struct Entry {
    bool active = false;
    bool with_l2 = false;
  };
  mutable std::mutex _mu;
  std::unordered_map<std::string, Entry> _subs;
};

// The feed state of a streaming adapter: its trade buffer, its books and the subscriptions that
// fill them, kept together so that releasing a symbol always discards its prints and book.
class FeedStore {
 public:
  explicit FeedStore(size_t trade_cap = 500) : _ts_buffer(trade_cap) {}

  TradeBuffer& trades() { return _ts_buffer; }
  const TradeBuffer& trades() const { return _ts_buffer; }
  DepthBook& books() { return _books; }
  const DepthBook& books() const { return _books; }
  SubscriptionTable& subscriptions() { return _subs; }
  const SubscriptionTable& subscriptions() const { return _subs; }

  // True only when this call created `key`'s subscription: it reserved the key and `create` (run
  // outside every lock: it talks to the broker) answered true. `teardown` undoes a creation whose
  // key was released while it ran.
  bool subscribe(const std::string& key, bool with_l2, const std::function<bool()>& create,
                 const std::function<void()>& teardown = {});
  // Cancels `key`'s subscription (`cancel` runs outside every lock when the key was subscribed)
  // and discards its prints and book.
  void unsubscribe(const std::string& key, const std::function<void()>& cancel = {});
  // Everything goes (disconnect).
  void clear();

 private:
  TradeBuffer _ts_buffer;
  DepthBook _books;
  SubscriptionTable _subs;
};

}  // namespace zetrona::brokers
