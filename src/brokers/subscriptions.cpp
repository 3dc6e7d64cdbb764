#include "brokers/subscriptions.hpp"

namespace zetrona::brokers {

bool SubscriptionTable::reserve(const std::string& key, bool with_l2) {
  std::lock_guard g(_mu);
  return _subs.emplace(key, Entry{false, with_l2}).second;
}

bool SubscriptionTable::confirm(const std::string& key) {
  std::lock_guard g(_mu);
  auto it = _subs.find(key);
  if (it == _subs.end()) return false;
  it->second.active = true;
  return true;
}

void SubscriptionTable::abandon(const std::string& key) {
  std::lock_guard g(_mu);
  auto it = _subs.find(key);
  if (it != _subs.end() && !it->second.active) _subs.erase(it);
}

bool SubscriptionTable::release(const std::string& key) {
  std::lock_guard g(_mu);
  return _subs.erase(key) != 0;
}

bool SubscriptionTable::contains(const std::string& key) const {
  std::lock_guard g(_mu);
  return _subs.count(key) != 0;
}

bool SubscriptionTable::active(const std::string& key) const {
  std::lock_guard g(_mu);
  auto it = _subs.find(key);
  return it != _subs.end() && it->second.active;
}

bool SubscriptionTable::with_l2(const std::string& key) const {
  std::lock_guard g(_mu);
  auto it = _subs.find(key);
  return it != _subs.end() && it->second.with_l2;
}

std::vector<std::string> SubscriptionTable::keys() const {
  std::lock_guard g(_mu);
  std::vector<std::string> out;
  for (const auto& [k, _] : _subs) out.push_back(k);
  return out;
}

void SubscriptionTable::clear() {
  std::lock_guard g(_mu);
  _subs.clear();
}

bool FeedStore::subscribe(const std::string& key, bool with_l2, const std::function<bool()>& create,
                          const std::function<void()>& teardown) {
  if (!_subs.reserve(key, with_l2)) return false;
  bool made = false;
  try {
    made = create ? create() : true;
  } catch (...) {
    made = false;
  }
  if (!made) {
    _subs.abandon(key);
    return false;
  }
  if (!_subs.confirm(key)) {
    if (teardown) teardown();
    return false;
  }
  return true;
}

void FeedStore::unsubscribe(const std::string& key, const std::function<void()>& cancel) {
  bool was = _subs.release(key);
  if (was && cancel) cancel();
  _ts_buffer.discard(key);
  _books.discard(key);
}

void FeedStore::clear() {
  _subs.clear();
  _ts_buffer.clear();
  _books.clear();
}

}  // namespace zetrona::brokers
