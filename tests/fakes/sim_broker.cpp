#include "fakes/sim_broker.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <stdexcept>
#include <cmath>

namespace zetrona::testing {

using brokers::CloseResult;
using brokers::OrderResult;
using brokers::PnlReport;
using platform::WallTime;

namespace {
std::string key(const std::string& s) { return platform::to_upper_ascii(platform::trim(s)); }
}  // namespace

SimBroker::SimBroker(platform::Clock& clock, std::string name)
    : _clock(clock), _name(std::move(name)), _replayed_to(clock.now()) {}

// ---------------------------------------------------------------------------------------------
// script

void SimBroker::set_connected(bool on) {
  std::lock_guard g(_mu);
  _connected = on;
}

void SimBroker::set_tier(std::string tier) {
  std::lock_guard g(_mu);
  _tier = std::move(tier);
}

void SimBroker::set_price_path(const std::string& symbol, std::vector<PricePoint> path) {
  std::lock_guard g(_mu);
  replay_locked();
  std::stable_sort(path.begin(), path.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  _paths[key(symbol)] = std::move(path);
  _path_range.erase(key(symbol));
  replay_locked();
}

void SimBroker::set_price(const std::string& symbol, double price) {
  std::lock_guard g(_mu);
  replay_locked();
  auto& path = _paths[key(symbol)];
  WallTime now = _clock.now();
  std::erase_if(path, [&](const PricePoint& p) { return p.at >= now; });
  path.push_back({now, price});
  _path_range.erase(key(symbol));
  apply_price(key(symbol), price, now);
}

void SimBroker::set_spread(const std::string& symbol, double spread) {
  std::lock_guard g(_mu);
  _spreads[key(symbol)] = spread;
}

void SimBroker::set_position_lag(platform::Duration lag) {
  std::lock_guard g(_mu);
  _lag = lag;
}

void SimBroker::timeout_next_placement(std::string message) {
  std::lock_guard g(_mu);
  _next = {Placement::timeout, std::move(message), 0, false};
}

void SimBroker::reject_next_placement(std::string message, int error_code, bool broker_refusal) {
  std::lock_guard g(_mu);
  _next = {Placement::reject, std::move(message), error_code, broker_refusal};
}

void SimBroker::set_pnl_mode(const std::string& symbol, PnlMode mode, std::string message) {
  std::lock_guard g(_mu);
  _pnl[key(symbol)] = {mode, std::move(message)};
}

void SimBroker::fail_next_close(std::optional<double> remaining, std::string message, int times) {
  std::lock_guard g(_mu);
  _close = {true, std::max(times, 1), remaining, std::move(message)};
}

void SimBroker::set_commission_per_share(double c) {
  std::lock_guard g(_mu);
  _commission_per_share = c;
}

void SimBroker::set_partial_closes_whole(bool on) {
  std::lock_guard g(_mu);
  _partial_whole = on;
}

void SimBroker::cap_next_limit_fill(const std::string& symbol, double qty) {
  std::lock_guard g(_mu);
  _limit_caps[key(symbol)] = qty;
}

void SimBroker::rest_next_limit(const std::string& symbol, platform::Duration after) {
  std::lock_guard g(_mu);
  _rest_next[key(symbol)] = after;
}

void SimBroker::set_buying_power(std::optional<double> bp) {
  std::lock_guard g(_mu);
  _buying_power = bp;
}

void SimBroker::set_bars(const std::string& symbol, const std::string& bar_size, std::vector<BrokerBar> bars) {
  std::lock_guard g(_mu);
  _bars[key(symbol)][bar_size] = std::move(bars);
}

void SimBroker::set_gainers(Json rows) {
  std::lock_guard g(_mu);
  _gainers = std::move(rows);
}

void SimBroker::set_quote_steps(const std::string& symbol, std::vector<Json> steps) {
  std::lock_guard g(_mu);
  _quote_steps[key(symbol)] = std::move(steps);
  _quote_step_at[key(symbol)] = 0;
}

void SimBroker::set_volume_profile(const std::string& symbol, Json profile) {
  std::lock_guard g(_mu);
  _profiles[key(symbol)] = std::move(profile);
}

void SimBroker::set_short_availability(const std::string& symbol, Json borrow) {
  std::lock_guard g(_mu);
  _borrow[key(symbol)] = std::move(borrow);
}

void SimBroker::set_pair_spec(const std::string& symbol, brokers::PairSpec spec) {
  std::lock_guard g(_mu);
  _specs[key(symbol)] = std::move(spec);
}

void SimBroker::set_offer(brokers::Feature f, bool on) {
  std::lock_guard g(_mu);
  _offer_overrides[f] = on;
}

void SimBroker::set_history_delay(const std::string& symbol, platform::Duration delay) {
  std::lock_guard g(_mu);
  _history_delay[key(symbol)] = delay;
}

void SimBroker::stall_history(const std::string& symbol) {
  std::lock_guard g(_mu);
  _history_delay[key(symbol)] = std::nullopt;
}

std::vector<brokers::HistoryRequest> SimBroker::history_requests() const {
  std::lock_guard g(_mu);
  return _history_requests;
}

void SimBroker::push_print(const std::string& symbol, TapeTrade print) {
  std::string k = key(symbol);
  if (!_feeds.subscriptions().active(k)) return;
  _feeds.trades().append(k, print);
}

void SimBroker::push_book(const std::string& symbol, std::vector<brokers::DepthLevel> bids,
                          std::vector<brokers::DepthLevel> asks) {
  std::string k = key(symbol);
  if (!_feeds.subscriptions().active(k)) return;
  _feeds.books().set_book(k, std::move(bids), std::move(asks));
}

void SimBroker::schedule_print(const std::string& symbol, platform::WallTime at, TapeTrade print) {
  if (print.ts == 0.0) print.ts = platform::to_epoch(at);
  Timed t{at, key(symbol), std::move(print), {}, {}};
  std::lock_guard g(_feed_mu);
  // A feed scheduled in time order (the common case) goes at the end.
  if (_timed.empty() || !(at < _timed.back().at)) {
    _timed.push_back(std::move(t));
    return;
  }
  auto pos = std::upper_bound(_timed.begin(), _timed.end(), at, [](WallTime a, const Timed& b) { return a < b.at; });
  _timed.insert(pos, std::move(t));
}

void SimBroker::schedule_book(const std::string& symbol, platform::WallTime at, std::vector<brokers::DepthLevel> bids,
                              std::vector<brokers::DepthLevel> asks) {
  std::lock_guard g(_feed_mu);
  Timed t{at, key(symbol), std::nullopt, std::move(bids), std::move(asks)};
  auto pos = std::upper_bound(_timed.begin(), _timed.end(), at, [](WallTime a, const Timed& b) { return a < b.at; });
  _timed.insert(pos, std::move(t));
}

void SimBroker::refuse_subscriptions(const std::string& symbol, bool refuse) {
  std::lock_guard g(_mu);
  std::erase(_refused, key(symbol));
  if (refuse) _refused.push_back(key(symbol));
}

void SimBroker::break_subscriptions(const std::string& symbol, bool broken) {
  std::lock_guard g(_mu);
  std::erase(_broken_subs, key(symbol));
  if (broken) _broken_subs.push_back(key(symbol));
}

void SimBroker::deliver_due() const {
  std::lock_guard g(_feed_mu);
  const WallTime now = _clock.now();
  size_t n = 0;
  for (; n < _timed.size() && _timed[n].at <= now; ++n) {
    Timed& t = _timed[n];
    if (!_feeds.subscriptions().active(t.symbol)) continue;
    if (t.print)
      _feeds.trades().append(t.symbol, *t.print);
    else
      _feeds.books().set_book(t.symbol, std::move(t.bids), std::move(t.asks));
  }
  _timed.erase(_timed.begin(), _timed.begin() + static_cast<std::ptrdiff_t>(n));
}

const brokers::TradeBuffer* SimBroker::ts_buffer() const {
  deliver_due();
  return &_feeds.trades();
}

void SimBroker::tick() {
  deliver_due();
  std::lock_guard g(_mu);
  replay_locked();
}

// ---------------------------------------------------------------------------------------------
// what happened

double SimBroker::position(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  return position_locked(key(symbol));
}

double SimBroker::position_seen(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  return seen_locked(key(symbol));
}

std::vector<SimBroker::Order> SimBroker::orders(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  std::vector<Order> out;
  for (const auto& o : _orders)
    if (symbol.empty() || o.symbol == key(symbol)) out.push_back(o);
  return out;
}

std::vector<SimBroker::Order> SimBroker::working_orders(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  std::vector<Order> out;
  for (const auto& o : _orders)
    if (o.symbol == key(symbol) && (o.status == Status::working || o.status == Status::held)) out.push_back(o);
  return out;
}

SimBroker::Book SimBroker::book(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  Book b;
  b.position = position_locked(key(symbol));
  for (const auto& o : _orders)
    if (o.symbol == key(symbol) && (o.status == Status::working || o.status == Status::held) &&
        o.kind == Kind::stop && !o.buy)
      b.sell_stops += o.qty;
  return b;
}

SimBroker::Record SimBroker::record(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  Record r;
  const std::string k = key(symbol);
  for (const auto& o : _orders)
    if (o.symbol == k) r.orders.push_back(o);
  for (const auto& f : _fills)
    if (f.symbol == k) r.fills.push_back(f);
  return r;
}

std::vector<SimBroker::Fill> SimBroker::fills(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  std::vector<Fill> out;
  for (const auto& f : _fills)
    if (symbol.empty() || f.symbol == key(symbol)) out.push_back(f);
  return out;
}

std::vector<std::string> SimBroker::calls() const {
  std::lock_guard g(_mu);
  return _calls;
}

int SimBroker::subscriptions_created() const {
  std::lock_guard g(_mu);
  return _subs_created;
}

// ---------------------------------------------------------------------------------------------
// the market

void SimBroker::call(const char* op) {
  _calls.emplace_back(op);
  replay_locked();
}

std::optional<double> SimBroker::price_at(const std::string& symbol, WallTime t) const {
  auto it = _paths.find(symbol);
  if (it == _paths.end()) return std::nullopt;
  // Paths are kept in time order: the last point at or before `t`.
  const auto& path = it->second;
  auto after = std::upper_bound(path.begin(), path.end(), t, [](WallTime a, const PricePoint& p) { return a < p.at; });
  if (after == path.begin()) return std::nullopt;
  return std::prev(after)->price;
}

double SimBroker::spread_of(const std::string& symbol) const {
  auto it = _spreads.find(symbol);
  return it == _spreads.end() ? 0.01 : it->second;
}

void SimBroker::replay_locked() {
  WallTime now = _clock.now();
  if (now <= _replayed_to) {
    deliver_late_rejections(now, true);
    fill_rested(now, true);
    return;
  }
  // Every path point crossed since the last replay, in time order, so a spike between two calls
  // still triggers the stop it touched.
  std::vector<std::pair<WallTime, std::string>> steps;
  for (const auto& [sym, path] : _paths) {
    auto from = std::upper_bound(path.begin(), path.end(), _replayed_to,
                                 [](WallTime a, const PricePoint& p) { return a < p.at; });
    for (auto p = from; p != path.end() && p->at <= now; ++p) steps.emplace_back(p->at, sym);
  }
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, sym] : steps) {
    // Late rejections due before this price step cancel first (orders filled earlier stay).
    deliver_late_rejections(at, false);
    fill_rested(at, false);
    if (auto px = price_at(sym, at)) apply_price(sym, *px, at);
  }
  deliver_late_rejections(now, true);
  fill_rested(now, true);
  _replayed_to = now;
}

void SimBroker::deliver_late_rejections(WallTime upto, bool inclusive) {
  std::stable_sort(_late_pending.begin(), _late_pending.end(),
                   [](const LateRejection& a, const LateRejection& b) { return a.at < b.at; });
  while (!_late_pending.empty() && (inclusive ? _late_pending.front().at <= upto : _late_pending.front().at < upto)) {
    LateRejection r = std::move(_late_pending.front());
    _late_pending.erase(_late_pending.begin());
    r.cancelled = cancel_working(r.symbol);
    _late_done.push_back(std::move(r));
  }
}

void SimBroker::fill_rested(WallTime upto, bool inclusive) {
  std::vector<std::pair<WallTime, long long>> due;
  for (const auto& [id, at] : _resting)
    if (inclusive ? at <= upto : at < upto) due.emplace_back(at, id);
  std::sort(due.begin(), due.end());
  for (const auto& [at, id] : due) {
    _resting.erase(id);
    for (auto& o : _orders)
      if (o.id == id && o.status == Status::working) fill(o, o.price, at);
  }
}

void SimBroker::apply_price(const std::string& symbol, double price, WallTime at) {
  double half = spread_of(symbol) / 2.0;
  double bid = price - half, ask = price + half;
  // Parents first, so a bracket whose entry fills at this price arms its legs for the same price.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < _orders.size(); ++i) {
      Order& o = _orders[i];
      if (o.symbol != symbol || o.status != Status::working) continue;
      if ((pass == 0) != (o.parent_id == 0)) continue;
      if (_resting.count(o.id)) continue;  // its queue is not through yet
      bool hit = false;
      double fill_px = price;
      switch (o.kind) {
        case Kind::market:
          hit = true;
          fill_px = o.buy ? ask : bid;
          break;
        case Kind::limit:
          hit = o.buy ? ask <= o.price : bid >= o.price;
          fill_px = o.buy ? std::min(ask, o.price) : std::max(bid, o.price);
          break;
        case Kind::stop:
          hit = o.buy ? ask >= o.price : bid <= o.price;
          fill_px = o.buy ? ask : bid;
          break;
      }
      if (hit && o.kind == Kind::limit) {
        auto cap = _limit_caps.find(symbol);
        if (cap != _limit_caps.end() && cap->second < o.qty) {
          const double part = cap->second;
          _limit_caps.erase(cap);
          _fills.push_back({o.id, o.symbol, o.buy, part, fill_px, part * _commission_per_share, at});
          o.qty -= part;  // the rest works on
          o.filled += part;
          const long long id = o.id;
          for (auto& x : _orders) {
            if (x.status != Status::working && x.status != Status::held) continue;
            if (o.parent_id == 0 && x.parent_id == id) {
              // A bracket's parent that fills in part releases its legs for what it bought: they
              // protect (and take profit on) the shares held, and grow with each later fill.
              x.qty = x.status == Status::held ? part : x.qty + part;
              x.status = Status::working;
            } else if (o.parent_id != 0 && x.parent_id == o.parent_id && x.id != id) {
              // A bracket's legs cancel each other by what fills: a take-profit that sold some
              // shares leaves its stop on the rest only.
              x.qty = std::max(0.0, x.qty - part);
            }
          }
          continue;
        }
      }
      if (hit) fill(o, fill_px, at);
    }
  }
}

void SimBroker::fill(Order& o, double price, WallTime at) {
  o.status = Status::filled;
  o.fill_price = price;
  o.filled_at = at;
  o.filled += o.qty;
  _fills.push_back({o.id, o.symbol, o.buy, o.qty, price, o.qty * _commission_per_share, at});
  const long long id = o.id, parent = o.parent_id;
  for (auto& other : _orders) {
    if (other.status != Status::working && other.status != Status::held) continue;
    if (other.parent_id == id) {  // legs arm, for every share the parent bought
      other.qty = other.status == Status::held ? o.filled : other.qty + o.qty;
      other.status = Status::working;
    } else if (parent != 0 && other.parent_id == parent && other.id != id) {
      other.status = Status::cancelled;  // one leg filled: the other goes
    } else if (parent != 0 && other.id == parent) {
      // A leg that sold every share the parent bought ends the bracket: what the parent did not
      // buy yet is cancelled with it.
      other.status = Status::cancelled;
    }
  }
}

int SimBroker::cancel_working(const std::string& symbol) {
  int n = 0;
  for (auto& o : _orders)
    if (o.symbol == symbol && (o.status == Status::working || o.status == Status::held)) {
      o.status = Status::cancelled;
      ++n;
    }
  return n;
}

double SimBroker::position_locked(const std::string& symbol) const {
  double q = 0;
  for (const auto& f : _fills)
    if (f.symbol == symbol) q += f.buy ? f.qty : -f.qty;
  return q;
}

double SimBroker::seen_locked(const std::string& symbol) const {
  WallTime cutoff = _clock.now() - std::chrono::duration_cast<WallTime::duration>(_lag);
  double q = 0;
  for (const auto& f : _fills)
    if (f.symbol == symbol && f.at <= cutoff) q += f.buy ? f.qty : -f.qty;
  return q;
}

std::optional<double> SimBroker::avg_cost_locked(const std::string& symbol) const {
  // Average price of the lots still held (first in, first out): buys for a long, sells for a short.
  double held = seen_locked(symbol);
  if (held == 0) return std::nullopt;
  const bool long_side = held > 0;
  WallTime cutoff = _clock.now() - std::chrono::duration_cast<WallTime::duration>(_lag);
  std::vector<std::pair<double, double>> lots;  // qty, price
  for (const auto& f : _fills) {
    if (f.symbol != symbol || f.at > cutoff) continue;
    if (f.buy == long_side) {
      lots.emplace_back(f.qty, f.price);
    } else {
      double left = f.qty;
      while (left > 0 && !lots.empty()) {
        double take = std::min(left, lots.front().first);
        lots.front().first -= take;
        left -= take;
        if (lots.front().first <= 0) lots.erase(lots.begin());
      }
    }
  }
  double q = 0, v = 0;
  for (const auto& [lq, lp] : lots) {
    q += lq;
    v += lq * lp;
  }
  if (q <= 0) return std::nullopt;
  return v / q;
}

SimBroker::Placement SimBroker::take_placement() {
  Placement p = _next;
  _next = {};
  return p;
}

// ---------------------------------------------------------------------------------------------
// BrokerAdapter

std::string SimBroker::name() const { return _name; }

bool SimBroker::connected() const {
  std::lock_guard g(_mu);
  return _connected;
}

std::string SimBroker::status_label() const {
  std::lock_guard g(_mu);
  return _connected ? "🟢 " + _name + " simulé" : "🔴 " + _name + " déconnecté";
}

std::string SimBroker::data_tier() const {
  std::lock_guard g(_mu);
  return _connected ? _tier : std::string(TIER_3);
}

std::pair<bool, std::string> SimBroker::connect(const Json&) {
  std::lock_guard g(_mu);
  _calls.emplace_back("connect");
  _connected = true;
  return {true, "Connecté"};
}

std::string SimBroker::disconnect() {
  {
    std::lock_guard g(_mu);
    _calls.emplace_back("disconnect");
    _connected = false;
  }
  _feeds.clear();
  return "Déconnecté";
}

Json SimBroker::get_quote(const std::string& ticker) {
  gate("get_quote");
  std::lock_guard g(_mu);
  call("get_quote");
  std::string k = key(ticker);
  if (!_connected) return Json::object();
  std::optional<Json> step;
  if (auto it = _quote_steps.find(k); it != _quote_steps.end() && !it->second.empty()) {
    size_t& at = _quote_step_at[k];
    step = it->second[std::min(at, it->second.size() - 1)];
    ++at;
    if (step->is_null()) return Json::object();
  }
  auto px = price_at(k, _clock.now());
  if (!px) {
    if (!step) return Json::object();
    Json q = Json::object();
    for (auto& [name, v] : step->items())
      if (!v.is_null()) q[name] = v;
    return q;
  }
  Json q = path_quote(k, *px);
  if (step)
    for (auto& [name, v] : step->items()) {
      if (v.is_null()) q.erase(name);
      else q[name] = v;
    }
  return q;
}

Json SimBroker::path_quote(const std::string& k, double price) {
  auto px = std::optional<double>(price);
  double half = spread_of(k) / 2.0;
  brokers::BrokerQuote q;
  q.bid = *px - half;
  q.ask = *px + half;
  q.last = *px;
  double hi = *px, lo = *px;
  // The day's range so far: the path's high and low up to its last point at or before now.
  const auto& path = _paths[k];
  auto& range = _path_range[k];
  if (range.size() != path.size()) {
    range.clear();
    range.reserve(path.size());
    for (const auto& p : path)
      range.emplace_back(range.empty() ? p.price : std::max(range.back().first, p.price),
                         range.empty() ? p.price : std::min(range.back().second, p.price));
  }
  const WallTime now = _clock.now();
  auto after = std::upper_bound(path.begin(), path.end(), now, [](WallTime a, const PricePoint& p) { return a < p.at; });
  if (after != path.begin()) {
    const auto& [h, l] = range[static_cast<size_t>(after - path.begin()) - 1];
    hi = std::max(hi, h);
    lo = std::min(lo, l);
  }
  q.high = hi;
  q.low = lo;
  q.volume = 0;
  q.feed_ts = q.trade_ts = _clock.epoch();
  return q.to_json();
}

Json SimBroker::get_top_gainers(int limit) {
  std::lock_guard g(_mu);
  call("get_top_gainers");
  if (!_connected) return Json::array();
  Json out = Json::array();
  for (const auto& r : _gainers) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(r);
  }
  return out;
}

Json SimBroker::place_bracket_order(const std::string& ticker, double qty, double entry, double stop, double target) {
  gate("place_bracket_order");
  std::lock_guard g(_mu);
  call("place_bracket_order");
  if (!_connected) return OrderResult::failed("TWS non connecté");
  if (!(qty > 0) || !(stop < entry) || !(target > entry)) return OrderResult::failed("Bracket invalide");
  std::string k = key(ticker);
  Placement p = take_placement();
  long long parent = _next_id++;
  if (p.kind == Placement::reject) {
    _orders.push_back({parent, 0, k, Kind::limit, true, qty, entry, Status::cancelled});
    return OrderResult::bracket_rejected(parent, p.message, p.error_code, p.broker_refusal, p.message);
  }
  _orders.push_back({parent, 0, k, Kind::limit, true, qty, entry, Status::working});
  _orders.push_back({_next_id++, parent, k, Kind::stop, false, qty, stop, Status::held});
  _orders.push_back({_next_id++, parent, k, Kind::limit, false, qty, target, Status::held});
  // A marketable entry fills at once.
  if (auto px = price_at(k, _clock.now())) apply_price(k, *px, _clock.now());
  if (p.kind == Placement::timeout) return OrderResult::timed_out(p.message);
  return OrderResult::bracket_placed(parent, k, qty, entry, stop, target);
}

Json SimBroker::place_limit_order(const std::string& ticker, double qty, double price, bool) {
  gate("place_limit_order");
  std::lock_guard g(_mu);
  call("place_limit_order");
  if (!_connected) return OrderResult::failed("TWS non connecté");
  if (qty == 0 || !(price > 0)) return OrderResult::failed("Ordre limite invalide");
  std::string k = key(ticker);
  Placement p = take_placement();
  long long id = _next_id++;
  if (p.kind == Placement::reject) {
    _orders.push_back({id, 0, k, Kind::limit, qty > 0, std::fabs(qty), price, Status::cancelled});
    return OrderResult::failed(p.message);
  }
  _orders.push_back({id, 0, k, Kind::limit, qty > 0, std::fabs(qty), price, Status::working});
  if (auto rest = _rest_next.find(k); rest != _rest_next.end()) {
    _resting[id] = _clock.now() + std::chrono::duration_cast<WallTime::duration>(rest->second);
    _rest_next.erase(rest);
  }
  if (auto px = price_at(k, _clock.now())) apply_price(k, *px, _clock.now());
  if (p.kind == Placement::timeout) return OrderResult::timed_out(p.message);
  return OrderResult::limit_placed(id);
}

void SimBroker::reject_working_at(const std::string& symbol, platform::WallTime at, int error_code,
                                  std::string message) {
  std::lock_guard g(_mu);
  replay_locked();
  _late_pending.push_back({key(symbol), at, error_code, std::move(message), 0});
  replay_locked();
}

std::vector<SimBroker::LateRejection> SimBroker::late_rejections(const std::string& symbol) {
  std::lock_guard g(_mu);
  replay_locked();
  std::vector<LateRejection> out;
  for (const auto& r : _late_done)
    if (symbol.empty() || r.symbol == key(symbol)) out.push_back(r);
  return out;
}

void SimBroker::throw_next_close(std::string what) {
  std::lock_guard g(_mu);
  _close_throw = std::move(what);
}

void SimBroker::block_call(const std::string& op, int times) {
  std::lock_guard g(_block_mu);
  Gate& gt = _gates[op];
  gt.closed = times != 0;
  gt.times = times;
}

void SimBroker::release_call(const std::string& op) {
  {
    std::lock_guard g(_block_mu);
    Gate& gt = _gates[op];
    gt.closed = false;
    ++gt.opened;
  }
  _block_cv.notify_all();
}

int SimBroker::blocked(const std::string& op) const {
  std::lock_guard g(_block_mu);
  auto it = _gates.find(op);
  return it == _gates.end() ? 0 : it->second.waiting;
}

void SimBroker::delay_call(const std::string& op, platform::Duration d) {
  std::lock_guard g(_block_mu);
  _delays[op] = d;
}

void SimBroker::gate(const char* op) {
  platform::Duration delay{0};
  {
    std::lock_guard g(_block_mu);
    if (auto it = _delays.find(op); it != _delays.end()) delay = it->second;
  }
  if (delay > platform::Duration(0)) _clock.sleep_for(delay);
  std::unique_lock b(_block_mu);
  auto it = _gates.find(op);
  if (it == _gates.end() || !it->second.closed) return;
  Gate& gt = it->second;
  if (gt.times > 0 && --gt.times == 0) gt.closed = false;  // this call is the last one held
  const long long at = gt.opened;
  ++gt.waiting;
  _block_cv.wait(b, [&] { return gt.opened != at; });
  --gt.waiting;
}

Json SimBroker::get_pnl(const std::string& ticker) {
  gate("get_pnl");
  std::lock_guard g(_mu);
  call("get_pnl");
  std::string k = key(ticker);
  if (!_connected) return PnlReport::unknown(k, "TWS non connecté");
  auto script = _pnl.find(k);
  PnlMode mode = script == _pnl.end() ? PnlMode::normal : script->second.mode;
  if (mode == PnlMode::unreadable) return PnlReport::unknown(k, script->second.message);
  double qty = seen_locked(k);
  if (qty == 0) return PnlReport::flat(k);
  auto avg = avg_cost_locked(k);
  auto px = price_at(k, _clock.now());
  if (mode == PnlMode::unpriced || !px || !avg) return PnlReport::open_without_price(k, qty, avg);
  return PnlReport::priced(k, qty, *avg, *px);
}

Json SimBroker::close_position(const std::string& ticker, const std::string&, bool) {
  gate("close_position");
  std::lock_guard g(_mu);
  call("close_position");
  std::string k = key(ticker);
  if (_close_throw) {
    std::string what = *_close_throw;
    _close_throw.reset();
    throw std::runtime_error(what);
  }
  CloseResult r;
  if (!_connected) {
    r.remaining = -1;
    r.message = "TWS non connecté";
    return r.to_json();
  }
  r.cancelled = cancel_working(k);
  r.escalated = false;
  if (_close.armed) {
    CloseScript s = _close;
    if (--_close.times <= 0) _close = {};
    r.remaining = s.remaining ? std::optional<double>(*s.remaining) : std::optional<double>(-1);
    r.message = s.message;
    return r.to_json();
  }
  double held = position_locked(k);
  if (held != 0) {
    long long id = _next_id++;
    _orders.push_back({id, 0, k, Kind::market, held < 0, std::fabs(held), 0, Status::working});
    auto px = price_at(k, _clock.now());
    if (!px) {
      r.remaining = std::fabs(held);
      r.message = "Pas de prix pour fermer " + k;
      return r.to_json();
    }
    apply_price(k, *px, _clock.now());
  }
  r.flat = position_locked(k) == 0;
  r.remaining = std::fabs(position_locked(k));
  r.message = r.flat ? "Position " + k + " fermée" : "Position " + k + " encore ouverte";
  return r.to_json();
}

Json SimBroker::partial_close(const std::string& ticker, double qty, const std::string& direction) {
  gate("partial_close");
  bool whole = false;
  {
    std::lock_guard g(_mu);
    whole = _partial_whole;
    if (whole) _calls.emplace_back("partial_close");
  }
  if (whole) return close_position(ticker, direction);
  std::lock_guard g(_mu);
  call("partial_close");
  std::string k = key(ticker);
  brokers::PartialCloseResult r;
  if (!_connected) {
    r.message = "TWS non connecté";
    return r.to_json();
  }
  // The symbol's working orders go first: the bracket legs no longer match what will be held.
  r.cancelled = cancel_working(k);
  double held = position_locked(k);
  double q = std::min(std::fabs(qty), std::fabs(held));
  if (!(q > 0)) {
    r.message = "Aucune quantité à vendre pour " + k;
    return r.to_json();
  }
  Placement p = take_placement();
  if (p.kind == Placement::reject) {
    r.rejected = true;
    r.message = p.message;
    return r.to_json();
  }
  long long id = _next_id++;
  _orders.push_back({id, 0, k, Kind::market, held < 0, q, 0, Status::working});
  if (auto px = price_at(k, _clock.now())) apply_price(k, *px, _clock.now());
  r.sold_qty = q;
  r.status = "Filled";
  for (const auto& f : _fills)
    if (f.order_id == id) {
      r.avg_fill_price = f.price;
      r.commission = f.commission;
    }
  if (p.kind == Placement::timeout) {
    r.timeout = true;
    r.message = p.message;
    return r.to_json();
  }
  r.ok = true;
  r.message = "Vente partielle " + platform::format_number(q) + " " + k;
  return r.to_json();
}

Json SimBroker::set_stop_order(const std::string& ticker, double qty, double stop_price) {
  gate("set_stop_order");
  std::lock_guard g(_mu);
  call("set_stop_order");
  std::string k = key(ticker);
  if (!_connected) return OrderResult::failed("TWS non connecté");
  // A stop protects what is held, on the side that flattens it, never beyond it.
  const double held = position_locked(k);
  const double send = std::min(std::fabs(qty), std::fabs(held));
  if (!(send > 0) || !(stop_price > 0))
    return OrderResult::failed("Stop non placé — aucune position ouverte sur " + k);
  long long id = _next_id++;
  _orders.push_back({id, 0, k, Kind::stop, held < 0, send, stop_price, Status::working});
  // A stop already crossed triggers at once, as at the venue.
  if (auto px = price_at(k, _clock.now())) apply_price(k, *px, _clock.now());
  Json j = Json::object();
  j["ok"] = true;
  j["order_id"] = id;
  j["message"] = "Stop placé à " + platform::format_number(stop_price);
  return j;
}

std::optional<double> SimBroker::working_stop_qty(const std::string& ticker, const std::string& direction) {
  gate("working_stop_qty");
  std::lock_guard g(_mu);
  call("working_stop_qty");
  replay_locked();
  if (!_connected) return std::nullopt;
  const std::string k = key(ticker);
  const bool buy = direction == "short";
  double covered = 0;
  for (const auto& o : _orders)
    if (o.symbol == k && o.kind == Kind::stop && o.buy == buy && o.status == Status::working) covered += o.qty;
  return covered;
}

std::optional<brokers::L2Snapshot> SimBroker::get_l2_snapshot(const std::string& ticker) {
  deliver_due();
  {
    std::lock_guard g(_mu);
    call("get_l2_snapshot");
    if (!_connected) return std::nullopt;
  }
  std::string k = key(ticker);
  return _feeds.books().snapshot(k, "SIM_L2", k);
}

std::optional<std::vector<TapeTrade>> SimBroker::get_time_and_sales(const std::string& ticker) {
  deliver_due();
  {
    std::lock_guard g(_mu);
    call("get_time_and_sales");
    if (!_connected) return std::nullopt;
  }
  std::string k = key(ticker);
  if (!_feeds.trades().has(k)) return std::nullopt;
  return _feeds.trades().newest(k, 50);
}

std::optional<double> SimBroker::get_buying_power() {
  std::lock_guard g(_mu);
  call("get_buying_power");
  return _connected ? _buying_power : std::nullopt;
}

Json SimBroker::get_fills(const std::string& ticker, const Json& since) {
  gate("get_fills");
  std::lock_guard g(_mu);
  call("get_fills");
  std::string k = key(ticker);
  brokers::FillsReport r;
  r.broker = _name;
  if (!_connected) {
    r.message = "Non connecté";
    return r.to_json();
  }
  auto from = brokers::parse_fills_since(since);
  if (!from.ok) {
    r.message = "Date 'since' illisible";
    return r.to_json();
  }
  r.queried = true;
  for (const auto& f : _fills) {
    if (f.symbol != k) continue;
    double at = platform::to_epoch(f.at);
    if (from.epoch && at < *from.epoch) continue;
    brokers::FillRow row;
    row.side = f.buy ? brokers::Side::buy : brokers::Side::sell;
    row.price = f.price;
    row.qty = f.qty;
    row.time = platform::utc_parts(f.at).format("%Y-%m-%dT%H:%M:%S") + "+00:00";
    row.commission = f.commission;
    r.fills.push_back(row);
    if (f.buy && (!r.entry_fill_time || at < *r.entry_fill_time)) r.entry_fill_time = r.entry_fill_time_wall = at;
    if (!f.buy && (!r.exit_fill_time || at > *r.exit_fill_time)) r.exit_fill_time = at;
  }
  r.message = r.fills.empty() ? "Aucun fill trouvé pour " + k : "ok";
  return r.to_json();
}

bool SimBroker::offers(brokers::Feature f) const {
  using brokers::Feature;
  std::lock_guard g(_mu);
  if (auto it = _offer_overrides.find(f); it != _offer_overrides.end()) return it->second;
  switch (f) {
    case Feature::subscribe_symbol:
    case Feature::ts_buffer:
    case Feature::get_bars:
    case Feature::request_history:
      return true;
    case Feature::get_volume_profile:
      return !_profiles.empty();
    case Feature::get_short_availability:
      return !_borrow.empty();
    case Feature::pair_spec:
      return !_specs.empty();
    default:
      return false;
  }
}

bool SimBroker::subscribe_symbol(const std::string& symbol, bool with_l2) {
  deliver_due();
  const std::string k = key(symbol);
  bool refused = false;
  {
    std::lock_guard g(_mu);
    _calls.emplace_back("subscribe_symbol");
    if (!_connected) {
      _sub_calls.push_back({k, true, false});
      return false;
    }
    refused = std::find(_refused.begin(), _refused.end(), k) != _refused.end();
    if (std::find(_broken_subs.begin(), _broken_subs.end(), k) != _broken_subs.end()) {
      _sub_calls.push_back({k, true, false});
      throw std::runtime_error("flux de ticks coupé");
    }
  }
  bool ok = _feeds.subscribe(k, with_l2, [this, refused] {
    if (refused) return false;
    std::lock_guard g(_mu);
    ++_subs_created;
    return true;
  });
  std::lock_guard g(_mu);
  _sub_calls.push_back({k, true, ok});
  return ok;
}

void SimBroker::unsubscribe_symbol(const std::string& symbol) {
  deliver_due();
  const std::string k = key(symbol);
  {
    std::lock_guard g(_mu);
    _calls.emplace_back("unsubscribe_symbol");
    _sub_calls.push_back({k, false, false});
  }
  _feeds.unsubscribe(k);
}

std::vector<SimBroker::SubscriptionCall> SimBroker::subscription_calls() const {
  std::lock_guard g(_mu);
  return _sub_calls;
}

int SimBroker::releases(const std::string& symbol) const {
  std::lock_guard g(_mu);
  const std::string k = key(symbol);
  return static_cast<int>(std::count_if(_sub_calls.begin(), _sub_calls.end(),
                                        [&](const SubscriptionCall& c) { return !c.subscribe && c.symbol == k; }));
}

std::vector<BrokerBar> SimBroker::get_bars(const std::string& ticker, const std::string& bar_size,
                                           const std::string&) {
  gate("get_bars");
  std::lock_guard g(_mu);
  call("get_bars");
  if (!_connected) return {};
  auto it = _bars.find(key(ticker));
  if (it == _bars.end()) return {};
  auto b = it->second.find(bar_size);
  return b == it->second.end() ? std::vector<BrokerBar>{} : b->second;
}

Json SimBroker::get_volume_profile(const std::string& ticker) {
  std::lock_guard g(_mu);
  call("get_volume_profile");
  auto it = _profiles.find(key(ticker));
  return !_connected || it == _profiles.end() ? Json::object() : it->second;
}

Json SimBroker::get_short_availability(const std::string& ticker) {
  std::lock_guard g(_mu);
  call("get_short_availability");
  auto it = _borrow.find(key(ticker));
  return !_connected || it == _borrow.end() ? Json::object() : it->second;
}

brokers::HistoryAnswer SimBroker::request_history(const brokers::HistoryRequest& request) {
  brokers::HistoryAnswer a;
  std::optional<platform::Duration> delay = platform::Duration{0};
  {
    std::lock_guard g(_mu);
    call("request_history");
    _history_requests.push_back(request);
    const std::string k = key(request.ticker);
    if (!_connected) {
      a.error = "Non connecté";
      return a;
    }
    if (auto it = _history_delay.find(k); it != _history_delay.end()) delay = it->second;
    if (auto it = _bars.find(k); it != _bars.end())
      if (auto b = it->second.find(request.bar_size); b != it->second.end()) a.bars = b->second;
  }
  // The answer arrives after its delay; the caller gives up at the end of its wait.
  if (!delay || *delay > request.wait) {
    _clock.sleep_for(request.wait);
    brokers::HistoryAnswer late;
    late.timeout = true;
    late.error = "Timeout historique " + request.ticker;
    return late;
  }
  if (delay->count() > 0) _clock.sleep_for(*delay);
  a.ok = true;
  return a;
}

std::optional<brokers::PairSpec> SimBroker::pair_spec(const std::string& symbol) {
  std::lock_guard g(_mu);
  call("pair_spec");
  auto it = _specs.find(key(symbol));
  if (it == _specs.end()) return std::nullopt;
  return it->second;
}

}  // namespace zetrona::testing
