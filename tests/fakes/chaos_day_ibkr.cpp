// The chaos day's venue through the real Interactive Brokers adapter and the fake TWS: the day's
// market becomes the fake's price path (its touch, its day volume, its tape and book per regime,
// a halt's frozen touch), its bars and its scans; the venue faults are the fake's own (the
// placement's replies held past the adapter's wait, a rejection at placement or after the
// acknowledgement of the parent or of the legs, fills capped to a part, the sessions dropped and
// the link brought back, position reads held or lagging). A thin door in front of the adapter
// holds or hangs a call while the trader acts and checks every order against the engine's state
// at the moment it is sent; everything else is the adapter's own work over the socket.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "fakes/chaos_market.hpp"
#include "fakes/fake_tws.hpp"
#include "platform/numbers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace zetrona::testing {

using platform::WallTime;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

std::string fmt(double x) { return platform::format_number(x); }

double on_tick(double px) { return platform::round_to(px, px >= 1.0 ? 2 : 4); }

constexpr int kPlaceOrder = 3, kReqPositions = 61;

// The door in front of the adapter: every call goes to the IB adapter; a few can be held (until
// the driver releases them, outside the clock: time stands still) or hung (on the clock), a
// placement or a close can carry a fault the fake applies to that call alone, and each order is
// checked against the engine's state when it is sent.
class IbDoor : public brokers::BrokerAdapter {
 public:
  IbDoor(platform::Clock& clock, FakeTws& fake, brokers::IBKRManager& ib) : _clk(clock), _fake(fake), _ib(ib) {}

  std::atomic<engine::JorvaneManager*> jv{nullptr};
  ChaosCloses closes;
  std::atomic<bool> timeout_armed{false}, reject_armed{false}, drop_on_close{false};
  mutable std::mutex mu;
  std::map<std::string, platform::Duration> hangs;  // under mu
  std::optional<std::optional<double>> fail_close;  // under mu: the shares a close leaves (nullopt: all)
  std::map<std::string, long long> caps;            // under mu: the fill caps of the partial-fill faults
  std::vector<std::string> broken;                  // under mu
  size_t reported = 0;                              // under mu
  int brackets = 0;                                 // under mu
  std::optional<WallTime> link_back;                // under mu: when a dropped link comes back

  void block(const std::string& op) {
    std::lock_guard g(_gate_mu);
    _gates[op].closed = true;
  }
  void release(const std::string& op) {
    {
      std::lock_guard g(_gate_mu);
      Gate& gt = _gates[op];
      gt.closed = false;
      ++gt.opened;
    }
    _gate_cv.notify_all();
  }
  int blocked(const std::string& op) const {
    std::lock_guard g(_gate_mu);
    auto it = _gates.find(op);
    return it == _gates.end() ? 0 : it->second.waiting;
  }

  // ---- the adapter's face ----
  std::string name() const override { return _ib.name(); }
  bool connected() const override { return _ib.connected(); }
  std::string status_label() const override { return _ib.status_label(); }
  std::string data_tier() const override { return _ib.data_tier(); }
  // The engine's own reconnects go to the fake, wherever the settings point.
  std::pair<bool, std::string> connect(const Json&) override { return _ib.connect("127.0.0.1", _fake.port()); }
  std::string disconnect() override { return _ib.disconnect(); }

  Json get_quote(const std::string& t) override {
    door("get_quote");
    return _ib.get_quote(t);
  }
  Json get_top_gainers(int limit) override { return _ib.get_top_gainers(limit); }
  Json place_bracket_order(const std::string& t, double qty, double entry, double stop, double target) override {
    check_entry(t, qty, entry, stop);
    const bool reject = reject_armed.exchange(false);
    if (reject)
      _fake.set_order_rejection(t, 201, "Order rejected - reason:Insufficient margin",
                                FakeTws::ReasonTiming::with_status, "Inactive");
    const bool timeout = timeout_armed.exchange(false);
    if (timeout) _fake.hold(kPlaceOrder);
    Json r = _ib.place_bracket_order(t, qty, entry, stop, target);
    if (timeout) _fake.release_held();
    if (reject) _fake.lift_rejections(t);
    return r;
  }
  Json place_limit_order(const std::string& t, double qty, double price, bool outside_rth) override {
    door("place_limit_order");
    if (qty > 0) check_in_trade(t, "a tranche buy of " + fmt(qty));
    const bool timeout = timeout_armed.exchange(false);
    if (timeout) _fake.hold(kPlaceOrder);
    Json r = _ib.place_limit_order(t, qty, price, outside_rth);
    if (timeout) _fake.release_held();
    return r;
  }
  Json get_pnl(const std::string& t) override {
    door("get_pnl");
    return _ib.get_pnl(t);
  }
  Json close_position(const std::string& t, const std::string& dir, bool em) override {
    ChaosCloses::Scope out(closes, t, _clk);
    door("close_position");
    const auto fault = take_close_fault(t);
    if (drop_on_close.exchange(false)) drop(seconds(5));
    Json r = _ib.close_position(t, dir, em);
    end_close_fault(t, fault);
    return r;
  }
  Json partial_close(const std::string& t, double qty, const std::string& dir) override {
    door("partial_close");
    const auto fault = take_close_fault(t);
    Json r = _ib.partial_close(t, qty, dir);
    end_close_fault(t, fault);
    return r;
  }
  std::optional<brokers::L2Snapshot> get_l2_snapshot(const std::string& t) override { return _ib.get_l2_snapshot(t); }
  std::optional<std::vector<brokers::TapeTrade>> get_time_and_sales(const std::string& t) override {
    return _ib.get_time_and_sales(t);
  }
  std::optional<double> get_buying_power() override { return _ib.get_buying_power(); }
  Json get_fills(const std::string& t, const Json& since) override {
    door("get_fills");
    return _ib.get_fills(t, since);
  }
  Json set_stop_order(const std::string& t, double qty, double px) override {
    door("set_stop_order");
    check_in_trade(t, "a stop of " + fmt(qty));
    return _ib.set_stop_order(t, qty, px);
  }
  std::optional<double> working_stop_qty(const std::string& t, const std::string& dir) override {
    door("working_stop_qty");
    return _ib.working_stop_qty(t, dir);
  }
  Json get_forex_quote(const std::string& p) override { return _ib.get_forex_quote(p); }
  Json place_forex_order(const std::string& p, double u, const std::string& d, double e, double s, double t,
                         const std::string& ot) override {
    return _ib.place_forex_order(p, u, d, e, s, t, ot);
  }
  Json close_forex_position(const std::string& p, const std::string& d) override {
    return _ib.close_forex_position(p, d);
  }
  Json get_forex_pnl(const std::string& p) override { return _ib.get_forex_pnl(p); }
  bool offers(brokers::Feature f) const override { return _ib.offers(f); }
  bool subscribe_symbol(const std::string& s, bool l2) override { return _ib.subscribe_symbol(s, l2); }
  void unsubscribe_symbol(const std::string& s) override { _ib.unsubscribe_symbol(s); }
  std::string buffer_key(const std::string& t) const override { return _ib.buffer_key(t); }
  const brokers::TradeBuffer* ts_buffer() const override { return _ib.ts_buffer(); }
  std::vector<brokers::BrokerBar> get_bars(const std::string& t, const std::string& s, const std::string& d) override {
    return _ib.get_bars(t, s, d);
  }
  Json get_volume_profile(const std::string& t) override { return _ib.get_volume_profile(t); }
  Json get_short_availability(const std::string& t) override { return _ib.get_short_availability(t); }
  Json check_tradable(const std::string& t, double q) override { return _ib.check_tradable(t, q); }
  Json get_forex_board(const std::optional<std::vector<std::string>>& p) override { return _ib.get_forex_board(p); }
  Json market_pulse() const override { return _ib.market_pulse(); }
  brokers::HistoryAnswer request_history(const brokers::HistoryRequest& r) override { return _ib.request_history(r); }
  std::optional<brokers::PairSpec> pair_spec(const std::string& s) override { return _ib.pair_spec(s); }

  // The sessions drop; the link comes back after `d` (the driver brings it back).
  void drop(platform::Duration d) {
    _fake.drop_sessions();
    std::lock_guard g(mu);
    const WallTime back = _clk.now() + d;
    if (!link_back || *link_back < back) link_back = back;
  }

 private:
  struct Gate {
    bool closed = false;
    int waiting = 0;
    long long opened = 0;
  };

  // A hung call answers only after its hang on the clock; a held one waits for its release.
  void door(const char* op) {
    platform::Duration d{0};
    {
      std::lock_guard g(mu);
      if (auto it = hangs.find(op); it != hangs.end()) {
        d = it->second;
        hangs.erase(it);
      }
    }
    if (d > platform::Duration(0)) _clk.sleep_for(d);
    // The day's driver is the one who releases a held call: its own calls (the trader's direct
    // actions) pass.
    if (std::this_thread::get_id() == _driver) return;
    std::unique_lock b(_gate_mu);
    auto it = _gates.find(op);
    if (it == _gates.end() || !it->second.closed) return;
    Gate& gt = it->second;
    gt.closed = false;  // this call is the one held
    const long long at = gt.opened;
    ++gt.waiting;
    _gate_cv.wait(b, [&] { return gt.opened != at; });
    --gt.waiting;
  }

  // A close that does not flatten: its orders fill only down to the shares it is to leave.
  std::optional<long long> take_close_fault(const std::string& t) {
    std::optional<std::optional<double>> f;
    {
      std::lock_guard g(mu);
      f.swap(fail_close);
    }
    if (!f) return std::nullopt;
    const long long held = std::llabs(_fake.book(t).position);
    const long long cap = *f ? std::max(0LL, held - std::llround(**f)) : 0;
    _fake.set_fill_cap(t, cap);
    return cap;
  }
  void end_close_fault(const std::string& t, const std::optional<long long>& fault) {
    if (!fault) return;
    std::lock_guard g(mu);
    auto it = caps.find(t);
    _fake.set_fill_cap(t, it == caps.end() ? -1 : it->second);
  }

  void flag(const std::string& what) {
    std::lock_guard g(mu);
    broken.push_back(what);
  }
  // An in-trade order is for the position the engine holds now, never for one it finalised.
  void check_in_trade(const std::string& t, const std::string& what) {
    auto* e = jv.load();
    if (!e) return;
    const Json pos = e->_position.get();
    if (platform::str_or(pos, "ticker", "") != t)
      flag(what + " sent for " + t + " while the engine holds " +
           (pos.is_object() ? platform::str_or(pos, "ticker", "?") : std::string("no position")));
  }
  // An entry within the capital cap and the risk budget (a typed quantity is held to the capital
  // cap only), and none once the day's loss limit is reached.
  void check_entry(const std::string& t, double qty, double entry, double order_stop) {
    {
      std::lock_guard g(mu);
      ++brackets;
    }
    auto* e = jv.load();
    if (!e) return;
    const Json cand = e->_candidate.get();
    const Json prof = core::load_config().value("trader_profile_intraday", Json::object());
    const double capital = platform::num_or(prof, "capital", 0.0);
    const double risk = platform::num_or(prof, "risk", 0.0);
    if (capital > 0 && qty * entry > capital * 0.97 + entry + 1e-6)
      flag("entry of " + fmt(qty) + " " + t + " @ " + fmt(entry) + " above the capital cap of " + fmt(capital));
    const bool typed = platform::get_number(cand, "_qty_override").has_value();
    const double plan_stop = platform::num_or(cand, "stop", order_stop);
    const double rps = entry - std::min(plan_stop, entry);
    if (!typed && risk > 0 && capital > 0 && rps > 0 && qty * rps > capital * risk / 100.0 + rps + 1e-6)
      flag("entry of " + fmt(qty) + " " + t + " risks " + fmt(qty * rps) + " over a budget of " +
           fmt(capital * risk / 100.0));
    const auto c = e->_limits.counters();
    const double limit = e->_daily_loss_limit.load();
    if (c.known && limit < 0 && c.session_realized <= limit)
      flag("entry of " + t + " with the day at " + fmt(c.session_realized) + " past its loss limit " + fmt(limit));
    if (!typed && e->_qty_override.load() != 0)
      flag("entry of " + t + " with a typed quantity " + std::to_string(e->_qty_override.load()) +
           " its candidate does not carry");
  }

  platform::Clock& _clk;
  FakeTws& _fake;
  brokers::IBKRManager& _ib;
  mutable std::mutex _gate_mu;
  std::condition_variable _gate_cv;
  std::map<std::string, Gate> _gates;  // under _gate_mu
  const std::thread::id _driver = std::this_thread::get_id();  // built on the day's driver
};

brokers::IBKRManager::Options adapter_options() {
  brokers::IBKRManager::Options o;
  // Looked at on the adapter's loop in real time: kept inside the clock's grace.
  o.waits.quote_poll = milliseconds(1);
  o.waits.stream_confirm = milliseconds(2);
  // The day runs many times faster than real time: TWS's 50 messages a real second would hold
  // the requests of many virtual minutes in the adapter's queue. The fake paces none.
  o.connection.max_messages_per_second = 1000000;
  return o;
}

class IbVenue : public ChaosVenue {
 public:
  IbVenue(platform::FakeClock& clock, std::uint64_t seed, WallTime open, WallTime close, int tickers,
          milliseconds grace)
      : _clock(clock), _grace(grace), _market(seed, open, close, tickers), _rng(seed ^ 0x1bull),
        _ib(clock, adapter_options()), _door(clock, _fake, _ib), _open(open) {
    _market.set_clock(&clock);
    _fake.set_clock(&clock);
    _fake.add_contract({"SPY", 756733});
    std::vector<FakeScanRow> scan;
    long long con = 4001;
    for (const auto& t : _market.tickers()) {
      const auto& k = _market.ticker(t);
      _fake.add_contract({t, con++});
      scan.push_back({t, "NASDAQ"});
      _fake.set_ticks(t, {{FakeTick::price, 9, fmt(k.prev_close)},
                          {FakeTick::generic, 46, "3.0"},
                          {FakeTick::generic, 89, std::to_string(static_cast<long long>(k.float_shares / 20))}});
      _fake.set_price_path(t, path_of(k));
    }
    _fake.set_scan("TOP_PERC_GAIN", scan);
    _fake.set_scan("TOP_TRADE_RATE", scan);
    set_bars();
    link_up();
  }
  ~IbVenue() override {
    _fake.release_held();
    _ib.disconnect();
  }

  brokers::BrokerAdapter* adapter() override { return &_door; }
  ChaosMarket& market() override { return _market; }
  void attach(engine::JorvaneManager* jv) override { _door.jv = jv; }

  void after_wake() override {
    const WallTime now = _clock.now();
    set_bars();
    std::optional<WallTime> back;
    {
      std::lock_guard g(_door.mu);
      back = _door.link_back;
    }
    if (back && now >= *back) {
      link_up();
      std::lock_guard g(_door.mu);
      if (_door.link_back == back) _door.link_back.reset();
    }
    if (_positions_back && now >= *_positions_back) {
      _fake.release_held();
      _positions_back.reset();
    }
    if (_lag_back && now >= *_lag_back) {
      _fake.set_position_lag(0);
      _lag_back.reset();
    }
    for (auto it = _late_lift.begin(); it != _late_lift.end();) {
      if (now >= it->second) {
        _fake.lift_rejections(it->first);
        it = _late_lift.erase(it);
      } else {
        ++it;
      }
    }
    std::lock_guard g(_door.mu);
    for (auto it = _cap_lift.begin(); it != _cap_lift.end();) {
      if (now >= it->second) {
        _door.caps.erase(it->first);
        _fake.set_fill_cap(it->first, -1);
        it = _cap_lift.erase(it);
      } else {
        ++it;
      }
    }
  }
  void heal() override {
    {
      std::lock_guard g(_door.mu);
      _door.hangs.clear();
      _door.fail_close.reset();
      _door.link_back.reset();
      for (const auto& [t, cap] : _door.caps) _fake.set_fill_cap(t, -1);
      _door.caps.clear();
    }
    _door.timeout_armed = false;
    _door.reject_armed = false;
    _door.drop_on_close = false;
    _cap_lift.clear();
    for (const auto& [t, at] : _late_lift) _fake.lift_rejections(t);
    _late_lift.clear();
    _fake.set_position_lag(0);
    _lag_back.reset();
    _positions_back.reset();
    _fake.release_held();
    link_up();
  }

  // ---- faults ----
  void timeout_next_placement() override { _door.timeout_armed = true; }
  void reject_next_placement() override { _door.reject_armed = true; }
  // The orders placed in the next minutes are refused once `at` is that far past their placement:
  // the parent (with its legs still held), or the legs of a filled parent.
  void reject_working_at(const std::string& sym, WallTime at) override {
    const auto after = std::max(platform::Duration(seconds(1)), at - _clock.now());
    if (_rng.chance(0.5))
      _fake.set_late_rejection(sym, 201, "Order rejected - reason:The contract is not available for trading", after);
    else
      _fake.set_late_leg_rejection(sym, 201, "Order rejected - reason:Stop price revision is disallowed", after);
    _late_lift[sym] = _clock.now() + minutes(10);
  }
  void cap_next_limit_fill(const std::string& sym, double qty) override {
    std::lock_guard g(_door.mu);
    _door.caps[sym] = std::llround(qty);
    _fake.set_fill_cap(sym, std::llround(qty));
    _cap_lift[sym] = _clock.now() + minutes(5);
  }
  void drop_link(platform::Duration d) override { _door.drop(d); }
  void hang_next(const std::string& op, platform::Duration d) override {
    std::lock_guard g(_door.mu);
    _door.hangs[op] = d;
  }
  void fail_next_close(std::optional<double> remaining) override {
    std::lock_guard g(_door.mu);
    _door.fail_close = remaining;
  }
  // The adapter throws nothing a venue can make it throw: the link drops under the close instead.
  void throw_next_close() override { _door.drop_on_close = true; }
  // Position reads go unanswered for a while (every ticker's: TWS answers them as one list).
  void pnl_unreadable(const std::string&, platform::Duration d) override {
    _fake.hold(kReqPositions);
    const WallTime back = _clock.now() + d;
    if (!_positions_back || *_positions_back < back) _positions_back = back;
  }
  void position_lag(platform::Duration d) override {
    _fake.set_position_lag(1 + static_cast<int>(std::chrono::duration_cast<seconds>(d).count() / 10));
    _lag_back = _clock.now() + minutes(10);
  }
  void block_call(const std::string& op) override { _door.block(op); }
  void release_call(const std::string& op) override { _door.release(op); }
  int blocked(const std::string& op) const override { return _door.blocked(op); }

  // ---- what happened ----
  bool closing(const std::string& sym) override { return _door.closes.running(sym, _clock.now()); }
  ChaosBook book(const std::string& sym) override {
    ChaosBook out;
    const FakeTws::Book b = _fake.book(sym);  // the position, its stops and its fills at one instant
    std::set<long long> parents_with_legs;
    for (const auto& o : _fake.orders())
      if (o.parent_id != 0) parents_with_legs.insert(o.parent_id);
    std::set<long long> in_position;
    long long held = 0;
    for (const auto& e : b.executions) {
      const bool buy = e.side == "BOT";
      const long long qty = std::atoll(e.shares.c_str());
      const double px = std::atof(e.price.c_str()), fee = std::atof(e.commission.c_str());
      held += buy ? qty : -qty;
      out.cash += (buy ? -1 : 1) * static_cast<double>(qty) * px - fee;
      ++out.fills;
      if (buy && parents_with_legs.count(e.order_id)) in_position.insert(e.order_id);
      if (held == 0) in_position.clear();
    }
    out.entries_in_position = static_cast<int>(in_position.size());
    out.position = static_cast<double>(b.position);
    out.sell_stops = static_cast<double>(b.sell_stops);
    return out;
  }
  std::vector<std::string> violations() override {
    std::lock_guard g(_door.mu);
    std::vector<std::string> out(_door.broken.begin() + static_cast<std::ptrdiff_t>(_door.reported),
                                 _door.broken.end());
    _door.reported = _door.broken.size();
    return out;
  }
  int entries() const override {
    std::lock_guard g(_door.mu);
    return _door.brackets;
  }
  std::string book_text() override {
    std::ostringstream o;
    const auto orders = _fake.orders();
    for (const auto& t : _market.tickers()) {
      const auto b = _fake.book(t);
      o << "    " << t << ": position " << b.position << ", " << b.sell_stops << " under sell stops\n";
      for (const auto& ord : orders) {
        if (ord.key != t || ord.what_if) continue;
        o << "      #" << ord.id << (ord.parent_id ? " leg of #" + std::to_string(ord.parent_id) : std::string())
          << " " << ord.order_type << " " << ord.action << " " << ord.quantity << " @ "
          << (ord.order_type == "LMT" ? ord.lmt_price : ord.aux_price) << " " << ord.status << " filled "
          << ord.filled << " (client " << ord.client_id << ")\n";
      }
      for (const auto& e : b.executions)
        o << "      fill of #" << e.order_id << " " << e.side << " " << e.shares << " @ " << e.price << " at "
          << e.time << "\n";
    }
    return o.str();
  }

 private:
  // The day's path as the fake plays it: the touch around the last, the day's volume, a tape and
  // a book per regime (none printing in a halt, whose touch stands at the last).
  static std::vector<FakePricePoint> path_of(const ChaosMarket::Ticker& k) {
    std::vector<FakePricePoint> out;
    out.reserve(k.path.size());
    for (size_t i = 0; i < k.path.size(); ++i) {
      const double last = k.path[i].price;
      const int regime = k.regime[i];
      FakePricePoint p;
      p.at = k.path[i].at;
      p.last = last;
      if (regime == ChaosMarket::halt) {
        p.bid = p.ask = last;
      } else {
        p.bid = on_tick(std::max(0.0001, last - k.spread / 2));
        p.ask = on_tick(*p.bid + k.spread);
      }
      p.volume = static_cast<long long>(k.cum_volume[i]);
      FakeTape tape;
      tape.size = 100 * static_cast<long long>(1 + i % 5);
      switch (regime) {
        case ChaosMarket::halt: tape.per_second = 0; break;
        case ChaosMarket::burst: tape.per_second = 4, tape.buy_share = 0.8; break;
        case ChaosMarket::dump: tape.per_second = 4, tape.buy_share = 0.2; break;
        case ChaosMarket::trend: tape.per_second = 1.0 / 3, tape.buy_share = 0.58; break;
        default: tape.per_second = 1.0 / 3, tape.buy_share = 0.5; break;
      }
      p.tape = tape;
      out.push_back(p);
    }
    return out;
  }

  // The bars the fake answers follow the path to the minute now; the daily bars end with today's.
  void set_bars() {
    const WallTime now = _clock.now();
    const auto minute = std::chrono::duration_cast<minutes>(now - _open).count();
    if (minute == _bars_minute) return;
    _bars_minute = minute;
    auto fake_bars = [](const std::vector<brokers::BrokerBar>& bars) {
      std::vector<FakeBar> out;
      for (const auto& b : bars) {
        const auto* epoch = std::get_if<long long>(&b.date);
        out.push_back({epoch ? std::to_string(*epoch) : std::get<std::string>(b.date), b.open, b.high, b.low, b.close,
                       static_cast<long long>(b.volume)});
      }
      return out;
    };
    for (const auto& t : _market.tickers()) {
      const auto& k = _market.ticker(t);
      _fake.set_bars(t, "1 min", fake_bars(_market.bars(t, 60, now)));
      _fake.set_bars(t, "5 mins", fake_bars(_market.bars(t, 300, now)));
      _fake.set_bars(t, "15 mins", fake_bars(_market.bars(t, 900, now)));
      std::vector<FakeBar> daily;
      for (int d = 30; d >= 1; --d) {
        const auto et = platform::eastern_parts(_open - std::chrono::hours(24 * d));
        char day[16];
        std::snprintf(day, sizeof day, "%04d%02d%02d", et.year, et.month, et.day);
        daily.push_back({day, k.prev_close, k.prev_close * 1.02, k.prev_close * 0.98, k.prev_close, 150000});
      }
      const auto today = _market.bars(t, 86400, now);
      if (!today.empty()) {
        const auto et = platform::eastern_parts(_open);
        char day[16];
        std::snprintf(day, sizeof day, "%04d%02d%02d", et.year, et.month, et.day);
        const auto& b = today.back();
        daily.push_back({day, b.open, b.high, b.low, b.close, static_cast<long long>(b.volume)});
      }
      _fake.set_bars(t, "1 day", daily);
    }
  }

  // (Re)connects the adapter; the handshake's replies get a wider grace than the day's calls.
  void link_up() {
    if (_ib.connected()) return;
    _clock.set_io_grace(milliseconds(200));
    _ib.connect("127.0.0.1", _fake.port());
    _clock.set_io_grace(_grace);
  }

  platform::FakeClock& _clock;
  milliseconds _grace;
  ChaosMarket _market;
  ChaosRng _rng;
  FakeTws _fake;
  brokers::IBKRManager _ib;
  IbDoor _door;
  WallTime _open;
  long long _bars_minute = -1;
  std::optional<WallTime> _positions_back, _lag_back;
  std::map<std::string, WallTime> _late_lift, _cap_lift;
};

}  // namespace

std::unique_ptr<ChaosVenue> make_chaos_venue_ibkr(platform::FakeClock& clock, std::uint64_t seed, WallTime open,
                                                  WallTime close, int tickers, milliseconds grace) {
  return std::make_unique<IbVenue>(clock, seed, open, close, tickers, grace);
}

}  // namespace zetrona::testing
