// Subscriptions (ownership rule, no cap), the feed's book, trade and ticker messages, and the depth
// and trade getters.
#include "brokers/kraken/kraken_manager.hpp"

#include "brokers/kraken/kraken_feed_reader.hpp"
#include "platform/print.hpp"

#include <algorithm>

#include <map>

namespace zetrona::brokers {

using platform::print_line;
namespace kr = kraken;

bool KrakenManager::subscribe_symbol(const std::string& symbol, bool) { return subscribe_impl(to_symbol(symbol)); }

void KrakenManager::ensure_subscribed(const std::string& sym) {
  bool subscribed;
  {
    std::lock_guard g(_lock);
    subscribed = _subscribed.count(sym) != 0;
  }
  if (!subscribed) subscribe_impl(sym);  // the caller owns nothing
}

// True only for the call that sent the subscription. A symbol asked while the socket is down stays
// desired and is subscribed at the next open, with no owner.
bool KrakenManager::subscribe_impl(const std::string& sym) {
  {
    std::lock_guard g(_lock);
    _desired.insert(sym);
    if (_subscribed.count(sym)) return false;
  }
  auto ws = socket();
  if (!ws || !ws->is_open()) return false;
  std::string error;
  {
    std::lock_guard s(_sub_lock);
    {
      std::lock_guard g(_lock);
      if (_subscribed.count(sym) || !_ready) return false;
      _subscribed.insert(sym);  // before the sends: the snapshot may come back at once
    }
    for (const auto& m : kr::symbol_messages("subscribe", sym)) {
      auto r = ws->send(m);
      if (!r) {
        error = r.error;
        break;
      }
    }
    if (!error.empty()) {
      std::lock_guard g(_lock);
      _subscribed.erase(sym);
    }
  }
  if (!error.empty()) {
    print_line("⚠️ Kraken subscribe " + sym + " (re-tenté à l'ouverture WS) : " + error);
    return false;
  }
  print_line("📡 Kraken subscribed : " + sym + " (L2 + T&S + ticker)");
  return true;
}

void KrakenManager::unsubscribe_symbol(const std::string& symbol) {
  const std::string sym = to_symbol(symbol);
  std::lock_guard s(_sub_lock);
  auto ws = socket();
  {
    std::lock_guard g(_lock);
    _desired.erase(sym);
    if (!_subscribed.count(sym) || !ws) return;  // not carried now: its prints and book stay
  }
  for (const auto& m : kr::symbol_messages("unsubscribe", sym)) {
    auto r = ws->send(m);
    if (!r) {
      print_line("⚠️ Kraken unsubscribe " + sym + " : " + r.error);
      break;
    }
  }
  std::lock_guard g(_lock);
  _subscribed.erase(sym);
  _l2_book.erase(sym);
  _book_resync.erase(sym);
  _ts_buffer.discard(sym);
}

// Book and trade messages are read in place; anything else (acknowledgements, status, tickers,
// lists of messages, shapes the venue does not send) goes through the parsed document.
void KrakenManager::_on_message(const std::string& text, double arrival, bool in_place) {
  try {
    thread_local kr::FeedMessage scratch;  // its lists keep their room from message to message
    if (in_place && kr::read_feed_in_place(text, arrival, scratch)) {
      apply_feed(scratch);
      return;
    }
    std::string why;
    auto msg = platform::parse_json(text, &why);
    if (!msg) throw std::runtime_error(why);
    dispatch(*msg, arrival);
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ Kraken WS parse : ") + e.what());
  }
}

void KrakenManager::dispatch(const Json& msg, double arrival) {
  if (msg.is_array()) {
    for (const auto& m : msg) dispatch_one(m, arrival);
  } else {
    dispatch_one(msg, arrival);
  }
}

// Data of a symbol that is not carried now (late after an unsubscribe or a drop) is dropped, so a
// released symbol's book and prints are not rebuilt from it. A book whose checksum differs from
// the venue's after a message is dropped and asked again with a snapshot; its updates are ignored
// until that snapshot comes.
void KrakenManager::apply_feed(const kr::FeedMessage& f) {
  if (f.kind == kr::FeedMessage::Kind::book) {
    std::vector<std::pair<std::string, std::string>> resync;  // symbol, why
    {
      std::lock_guard g(_lock);
      for (const auto& item : f.books) {
        if (!_subscribed.count(item.symbol)) continue;
        if (!f.snapshot && _book_resync.count(item.symbol)) continue;
        auto& book = _l2_book[item.symbol];
        if (f.snapshot) {
          book.snapshot_levels(item.bids, item.asks);
          _book_resync.erase(item.symbol);
        } else {
          book.update_levels(item.bids, item.asks);
        }
        if (!item.checksum) continue;
        const std::uint32_t ours = book.checksum();
        if (ours == *item.checksum) continue;
        _l2_book.erase(item.symbol);
        if (_book_resync.insert(item.symbol).second)
          resync.emplace_back(item.symbol, std::to_string(ours) + " ≠ " + std::to_string(*item.checksum));
      }
    }
    for (const auto& [sym, why] : resync) resync_book(sym, why);
    return;
  }
  std::vector<std::pair<std::string, std::vector<TapeTrade>>> groups;  // in order of arrival
  for (const auto& [sym, t] : f.trades) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == sym; });
    if (it == groups.end()) {
      groups.emplace_back(sym, std::vector<TapeTrade>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(t);
  }
  std::lock_guard g(_lock);
  for (const auto& [sym, prints] : groups)
    if (_subscribed.count(sym)) _ts_buffer.append(sym, prints);
}

// The book channel of `sym` again, for a fresh snapshot (the trade and ticker channels stay).
void KrakenManager::resync_book(const std::string& sym, const std::string& why) {
  print_line("⚠️ Kraken book " + sym + " : checksum " + why + " — carnet abandonné, nouveau snapshot demandé");
  auto ws = socket();
  if (!ws) return;
  for (const char* method : {"unsubscribe", "subscribe"}) {
    auto r = ws->send(kr::channel_message(method, "book", sym));
    if (!r) {
      print_line("⚠️ Kraken book " + sym + " : " + r.error);
      return;
    }
  }
}

void KrakenManager::dispatch_one(const Json& msg, double arrival) {
  if (!msg.is_object()) return;
  const std::string channel = platform::str_or(msg, "channel", "");
  if (msg.contains("method") || channel == "status" || channel == "heartbeat" || channel == "pong") {
    if (msg.contains("success") && msg["success"].is_boolean() && !msg["success"].get<bool>())
      print_line("❌ Kraken WS refus : " + platform::str_or(msg, "error", msg.dump()));
    return;
  }
  if (auto f = kr::read_feed(msg, arrival)) {
    apply_feed(*f);
    return;
  }
  if (!msg.contains("data")) return;
  Json items = msg["data"];
  if (items.is_object()) items = Json::array({items});
  if (!items.is_array()) return;
  if (channel == "ticker") {
    for (const auto& item : items) {
      const std::string sym = item.is_object() ? platform::str_or(item, "symbol", "") : "";
      if (sym.empty()) continue;
      auto t = kr::parse_feed_ticker(item);
      std::lock_guard g(_lock);
      if (!kr::sound(t)) {
        _ticker_cache.erase(sym);  // a crossed or negative ticker is never served, nor the one before it
        continue;
      }
      if (_subscribed.count(sym)) _ticker_cache[sym] = {t, _open_epoch};
    }
  }
}

std::optional<L2Snapshot> KrakenManager::get_l2_snapshot(const std::string& ticker) {
  const std::string sym = to_symbol(ticker);
  if (connected()) ensure_subscribed(sym);
  std::lock_guard g(_lock);
  auto it = _l2_book.find(sym);
  if (it == _l2_book.end()) return std::nullopt;
  L2Snapshot snap;
  snap.bids = it->second.top_bids(L2Snapshot::DEPTH);
  snap.asks = it->second.top_asks(L2Snapshot::DEPTH);
  snap.source = "Kraken_WS";
  return snap;
}

std::optional<std::vector<TapeTrade>> KrakenManager::get_time_and_sales(const std::string& ticker) {
  const std::string sym = to_symbol(ticker);
  if (connected()) ensure_subscribed(sym);
  return _ts_buffer.newest(sym, 50);
}

std::vector<std::string> KrakenManager::_subscribed_symbols() const {
  std::lock_guard g(_lock);
  return {_subscribed.begin(), _subscribed.end()};
}

std::vector<std::string> KrakenManager::_desired_symbols() const {
  std::lock_guard g(_lock);
  return {_desired.begin(), _desired.end()};
}

}  // namespace zetrona::brokers
