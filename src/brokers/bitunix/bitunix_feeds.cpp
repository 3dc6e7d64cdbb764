// Subscriptions (ownership, the 12-symbol cap), the public feed's book, trade and ticker updates,
// and the depth and trade getters.
#include "brokers/bitunix/bitunix_manager.hpp"

#include "brokers/bitunix/bitunix_feed_reader.hpp"
#include "platform/print.hpp"

#include <algorithm>

namespace zetrona::brokers {

using platform::print_line;
namespace bx = bitunix;

bool BitunixManager::subscribe_symbol(const std::string& symbol, bool) {
  return subscribe_impl(bx::to_symbol(symbol), true);
}

void BitunixManager::ensure_subscribed(const std::string& sym) {
  bool subscribed;
  {
    std::lock_guard g(_lock);
    subscribed = _subscribed.count(sym) != 0;
  }
  if (!subscribed) subscribe_impl(sym, false);
}

// True only for the call that sent the subscription. Past 12 desired symbols the least recently
// requested one that nobody holds is released; when all the others are held, the newcomer is
// refused rather than taking a subscription from its owner.
bool BitunixManager::subscribe_impl(const std::string& sym, bool owner) {
  std::vector<std::string> evicted;
  bool refused = false;
  {
    std::lock_guard g(_lock);
    const double now = _clock.epoch();
    auto it = std::find_if(_desired.begin(), _desired.end(), [&](const auto& d) { return d.first == sym; });
    if (it != _desired.end())
      it->second = now;
    else
      _desired.emplace_back(sym, now);
    while (_desired.size() > DESIRED_CAP) {
      auto victim = _desired.end();
      for (auto d = _desired.begin(); d != _desired.end(); ++d) {
        if (d->first == sym || _owned.count(d->first)) continue;
        if (victim == _desired.end() || d->second < victim->second) victim = d;
      }
      if (victim == _desired.end()) {
        _desired.erase(std::find_if(_desired.begin(), _desired.end(), [&](const auto& d) { return d.first == sym; }));
        refused = true;
        break;
      }
      evicted.push_back(victim->first);
      _desired.erase(victim);
    }
  }
  for (const auto& v : evicted) {
    unsubscribe_symbol(v);
    print_line("📡 Bitunix — plafond 12 symboles : " + v + " désabonné (LRU)");
  }
  if (refused) {
    print_line("📡 Bitunix — plafond 12 symboles : " + sym + " refusé (12 abonnements détenus)");
    return false;
  }
  std::lock_guard s(_send_mu);
  auto ws = socket_of(Kind::pub);
  {
    std::lock_guard g(_lock);
    if (_subscribed.count(sym) || !ws || !ws->is_open()) return false;
    _subscribed.insert(sym);
  }
  auto r = ws->send(bx::channel_message("subscribe", sym));
  if (!r) {
    {
      std::lock_guard g(_lock);
      _subscribed.erase(sym);
    }
    print_line("⚠️ Bitunix subscribe " + sym + " (re-tenté à l'ouverture WS) : " + r.error);
    return false;
  }
  if (owner) {
    std::lock_guard g(_lock);
    _owned.insert(sym);
  }
  print_line("📡 Bitunix subscribed : " + sym + " (L2 + T&S + ticker)");
  return true;
}

void BitunixManager::unsubscribe_symbol(const std::string& symbol) {
  const std::string sym = bx::to_symbol(symbol);
  std::lock_guard s(_send_mu);
  auto ws = socket_of(Kind::pub);
  {
    std::lock_guard g(_lock);
    _desired.erase(std::remove_if(_desired.begin(), _desired.end(), [&](const auto& d) { return d.first == sym; }),
                   _desired.end());
    _owned.erase(sym);
    if (!_subscribed.count(sym) || !ws) return;  // not carried now: its prints stay
  }
  auto r = ws->send(bx::channel_message("unsubscribe", sym));
  if (!r) print_line("⚠️ Bitunix unsubscribe " + sym + " : " + r.error);
  std::lock_guard g(_lock);
  _subscribed.erase(sym);
  _l2_book.erase(sym);
  _ts_buffer.discard(sym);
}

void BitunixManager::_on_public_message(const std::string& text, double arrival, bool in_place) {
  try {
    if (in_place && dispatch_in_place(text, arrival)) return;
    std::string why;
    auto msg = platform::parse_json(text, &why);
    if (!msg) throw std::runtime_error(why);
    dispatch_public(*msg, arrival);
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ Bitunix WS public parse : ") + e.what());
  }
}

// Depth and trade messages read in place; false for any other message (the caller parses it).
bool BitunixManager::dispatch_in_place(const std::string& text, double arrival) {
  auto m = bx::read_public_in_place(text, arrival);
  if (!m) return false;
  std::lock_guard g(_lock);
  if (!_subscribed.count(m->symbol)) return true;
  if (m->kind == bx::PublicMessage::Kind::depth) {
    _l2_book[m->symbol].apply(m->bids, m->asks);
  } else {
    for (auto& p : m->trades) p.seq = ++_seq;
    _ts_buffer.append(m->symbol, m->trades);
  }
  return true;
}

// Messages of a symbol that is not carried now (late after an unsubscribe) are dropped, so a
// released symbol's book and prints are not rebuilt from them.
void BitunixManager::dispatch_public(const Json& msg, double arrival) {
  if (!msg.is_object()) return;
  const std::string ch = platform::str_or(msg, "ch", "");
  const std::string sym = platform::str_or(msg, "symbol", "");
  static const Json empty = Json::object();
  const Json& data = msg.contains("data") ? msg["data"] : empty;
  if (ch == "depth_books") {
    auto bids = bx::parse_levels(data.is_object() && data.contains("b") ? data["b"] : Json());
    auto asks = bx::parse_levels(data.is_object() && data.contains("a") ? data["a"] : Json());
    std::lock_guard g(_lock);
    if (!_subscribed.count(sym)) return;
    _l2_book[sym].apply(bids, asks);
  } else if (ch == "trade") {
    auto prints = bx::parse_trades(data, arrival);
    std::lock_guard g(_lock);
    if (!_subscribed.count(sym)) return;
    for (auto& p : prints) p.seq = ++_seq;
    _ts_buffer.append(sym, prints);
  } else if (ch == "ticker") {
    auto t = bx::parse_ticker(data);
    if (!bx::sound_ticker(t)) return;  // bid above ask, a negative side or no last: never served
    std::lock_guard g(_lock);
    if (!_subscribed.count(sym)) return;
    _ticker_cache[sym] = {t, _pub_epoch};
  }
}

std::optional<L2Snapshot> BitunixManager::get_l2_snapshot(const std::string& ticker) {
  if (!connected()) return std::nullopt;
  const std::string sym = bx::to_symbol(ticker);
  ensure_subscribed(sym);
  std::lock_guard g(_lock);
  auto it = _l2_book.find(sym);
  if (it == _l2_book.end()) return std::nullopt;
  L2Snapshot snap;
  snap.bids = it->second.top_bids(L2Snapshot::DEPTH);
  snap.asks = it->second.top_asks(L2Snapshot::DEPTH);
  snap.source = "Bitunix_WS";
  return snap;
}

std::optional<std::vector<TapeTrade>> BitunixManager::get_time_and_sales(const std::string& ticker) {
  const std::string sym = bx::to_symbol(ticker);
  if (connected()) ensure_subscribed(sym);
  return _ts_buffer.newest(sym, 50);
}

std::vector<std::string> BitunixManager::_subscribed_symbols() const {
  std::lock_guard g(_lock);
  return {_subscribed.begin(), _subscribed.end()};
}

std::vector<std::string> BitunixManager::_desired_symbols() const {
  std::lock_guard g(_lock);
  auto d = _desired;
  std::stable_sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> out;
  for (const auto& [s, _] : d) out.push_back(s);
  return out;
}

long long BitunixManager::_ts_seq() const {
  std::lock_guard g(_lock);
  return _seq;
}

}  // namespace zetrona::brokers
