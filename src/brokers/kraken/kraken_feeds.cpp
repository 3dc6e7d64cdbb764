// Subscriptions (ownership rule, no cap), the feed's book, trade and ticker messages, and the depth
// and trade getters.
#include "brokers/kraken/kraken_manager.hpp"

#include "brokers/kraken/kraken_feed_reader.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
  _book_retry.erase(sym);
  note_book_retry_next();
  _ts_buffer.discard(sym);
}

// Book and trade messages are read in place; anything else (acknowledgements, status, tickers,
// lists of messages, shapes the venue does not send) goes through the parsed document.
void KrakenManager::_on_message(const std::string& text, double arrival, bool in_place) {
  try {
    book_retries_due();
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
// until that snapshot comes. A venue that keeps sending a book that does not check is not asked in
// a loop: see `plan_book_retry`.
void KrakenManager::apply_feed(const kr::FeedMessage& f) {
  if (f.kind == kr::FeedMessage::Kind::book) {
    struct Resync {
      std::string symbol, line;
      bool now;
    };
    std::vector<Resync> resync;
    double now = -1;  // read once, only when needed
    auto clock_now = [&] { return now >= 0 ? now : (now = _clock.steady_seconds()); };
    {
      std::lock_guard g(_lock);
      for (const auto& item : f.books) {
        if (!_subscribed.count(item.symbol)) continue;
        if (!f.snapshot && _book_resync.count(item.symbol)) continue;
        auto& book = _l2_book[item.symbol];
        const auto retry = _book_retry.empty() ? _book_retry.end() : _book_retry.find(item.symbol);
        if (f.snapshot) {
          book.snapshot_levels(item.bids, item.asks);
          _book_resync.erase(item.symbol);
          if (retry != _book_retry.end()) retry->second.since = clock_now();
        } else {
          book.update_levels(item.bids, item.asks);
        }
        if (!item.checksum) continue;
        const std::uint32_t ours = book.checksum();
        if (ours == *item.checksum) {
          // A book that has held long enough since its snapshot is sound again.
          if (retry != _book_retry.end() && retry->second.due < 0 && retry->second.since >= 0 &&
              clock_now() - retry->second.since >= _opt.book_retry_reset)
            _book_retry.erase(retry);
          continue;
        }
        _l2_book.erase(item.symbol);
        if (_book_resync.insert(item.symbol).second) {
          auto [line, at_once] =
              plan_book_retry(item.symbol, std::to_string(ours) + " ≠ " + std::to_string(*item.checksum), clock_now());
          resync.push_back({item.symbol, std::move(line), at_once});
        }
      }
    }
    for (const auto& r : resync) {
      print_line(r.line);
      if (r.now) resync_book(r.symbol);
    }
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

namespace {

std::string seconds_text(double s) {
  return s == std::floor(s) && s < 1e9 ? std::to_string(static_cast<long long>(s)) : platform::format_number(s);
}

}  // namespace

// The first snapshot after a failed checksum is asked at once, the next ones after a growing pause;
// after `book_quick_tries` snapshots that did not check, the symbol keeps its trades and ticker
// without a book, said once on the console, and its book is asked again at a slow pace.
std::pair<std::string, bool> KrakenManager::plan_book_retry(const std::string& sym, const std::string& why, double now) {
  BookRetry& r = _book_retry[sym];
  ++r.failures;
  const int quick = std::max(1, _opt.book_quick_tries);
  std::string line = "⚠️ Kraken book " + sym + " : checksum " + why + " — carnet abandonné";
  double delay = 0;
  if (r.failures <= quick) {
    delay = r.failures == 1 ? 0.0 : _opt.book_retry_start * std::pow(2.0, r.failures - 2);
    line += ", nouveau snapshot demandé";
    if (delay > 0)
      line += " dans " + seconds_text(delay) + " s (essai " + std::to_string(r.failures) + "/" + std::to_string(quick) + ")";
  } else {
    delay = _opt.book_retry_slow;
    line += r.failures == quick + 1 ? " : " + std::to_string(quick) +
                                          " snapshots de suite sans checksum juste — symbole gardé sans carnet, "
                                          "nouvel essai toutes les " + seconds_text(delay) + " s"
                                    : " : toujours faux — symbole gardé sans carnet, nouvel essai dans " +
                                          seconds_text(delay) + " s";
  }
  if (delay <= 0) {
    r.due = -1;
  } else {
    r.due = now + delay;
  }
  note_book_retry_next();
  return {line, delay <= 0};
}

void KrakenManager::note_book_retry_next() {
  double next = std::numeric_limits<double>::infinity();
  for (const auto& [sym, r] : _book_retry)
    if (r.due >= 0) next = std::min(next, r.due);
  _book_retry_next.store(next);
}

// The books whose pause has ended are asked again; run by the socket's thread at each message (the
// venue sends one at least every second: a heartbeat when nothing else).
void KrakenManager::book_retries_due() {
  if (!(_book_retry_next.load(std::memory_order_relaxed) < std::numeric_limits<double>::infinity())) return;
  const double now = _clock.steady_seconds();
  if (now < _book_retry_next.load()) return;
  std::vector<std::string> due;
  {
    std::lock_guard g(_lock);
    for (auto& [sym, r] : _book_retry)
      if (r.due >= 0 && r.due <= now) {
        r.due = -1;
        if (_subscribed.count(sym) && _book_resync.count(sym)) due.push_back(sym);
      }
    note_book_retry_next();
  }
  for (const auto& sym : due) resync_book(sym);
}

// The book channel of `sym` again, for a fresh snapshot (the trade and ticker channels stay).
void KrakenManager::resync_book(const std::string& sym) {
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
