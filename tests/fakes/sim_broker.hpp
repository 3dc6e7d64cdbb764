// An in-process broker for engine and selection tests. It behaves like a broker rather than a stub:
// it keeps per-symbol positions and working orders, places brackets (a parent limit with a stop
// and a target leg that cancel each other), fills orders against a scripted price path on the
// test's clock, reads positions with a lag, and can be told to time out a placement after it
// reached the broker, reject one with a message (at once, or later once acknowledged), block its
// P&L reads, or answer P&L unreadable or unpriced.
//
// Time only moves with the clock: every call first replays the price path up to `clock.now()`,
// filling whatever the prices crossed, in order. Long bracket and limit orders only (a negative
// limit quantity sells). As at the stock broker, a partial close first cancels every working
// order of the symbol (the caller re-protects what is left) and `set_stop_order` adds one more
// stop beside the working ones, for at most what is held (a stop already crossed triggers at once).
#pragma once

#include "brokers/adapter.hpp"
#include "brokers/subscriptions.hpp"
#include "platform/clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zetrona::testing {

using brokers::BrokerBar;
using brokers::TapeTrade;

class SimBroker : public brokers::BrokerAdapter {
 public:
  enum class Kind { limit, stop, market };
  enum class Status { held, working, filled, cancelled };
  struct Order {
    long long id = 0;
    long long parent_id = 0;  // bracket legs: the parent's id
    std::string symbol;
    Kind kind = Kind::limit;
    bool buy = true;
    double qty = 0;
    double price = 0;         // limit or stop price
    Status status = Status::working;
    double fill_price = 0;
    platform::WallTime filled_at{};
    double filled = 0;        // shares filled so far (a limit order may fill in parts)
  };
  struct Fill {
    long long order_id = 0;
    std::string symbol;
    bool buy = true;
    double qty = 0;
    double price = 0;
    double commission = 0;
    platform::WallTime at{};
  };
  struct PricePoint {
    platform::WallTime at;
    double price;
  };
  enum class PnlMode { normal, unreadable, unpriced };

  explicit SimBroker(platform::Clock& clock, std::string name = "IBKR");

  // ---- script ----
  void set_connected(bool on);
  void set_tier(std::string tier);
  // The price of `symbol` from each point's time on (the last point at or before now counts).
  void set_price_path(const std::string& symbol, std::vector<PricePoint> path);
  void set_price(const std::string& symbol, double price);  // from now on
  void set_spread(const std::string& symbol, double spread);  // absolute; bid/ask around the price
  // Position reads (get_pnl, position_seen) see fills only once they are this old.
  void set_position_lag(platform::Duration lag);
  // The next placement reaches the broker (its orders work) but the answer is a time-out.
  void timeout_next_placement(std::string message = "Timeout placement — vérifie les ordres dans TWS");
  // The next placement is rejected with this message (its orders never work).
  void reject_next_placement(std::string message, int error_code = 0, bool broker_refusal = false);
  void set_pnl_mode(const std::string& symbol, PnlMode mode, std::string message = "Erreur lecture P&L");
  // The next close leaves `remaining` open (nullopt: the remainder cannot be read).
  void fail_next_close(std::optional<double> remaining, std::string message = "Fermeture non confirmée",
                       int times = 1);
  // A late rejection: the venue acknowledged the orders, then, once the clock reaches `at`,
  // cancels every working or held order of `symbol` with an error code (as an order status with
  // an error does). Orders filled before `at` stay filled.
  void reject_working_at(const std::string& symbol, platform::WallTime at, int error_code = 201,
                         std::string message = "Ordre rejeté par le broker");
  struct LateRejection {
    std::string symbol;
    platform::WallTime at;
    int error_code = 0;
    std::string message;
    int cancelled = 0;  // orders it cancelled (once delivered)
  };
  // The late rejections delivered so far (of `symbol`, or all), in order.
  std::vector<LateRejection> late_rejections(const std::string& symbol = "");
  // The next close throws (a broken adapter), before anything reaches the broker.
  void throw_next_close(std::string what = "socket fermée");
  // A call held at the door, as a call out on a slow link: from now on the calls of `op`
  // (get_pnl, get_quote, place_bracket_order, place_limit_order, partial_close, set_stop_order,
  // close_position, working_stop_qty, get_fills) wait, outside the broker's lock, until `release_call(op)`, and
  // then reach the broker. With `times` > 0 only that many of the next calls wait.
  void block_call(const std::string& op, int times = -1);
  void release_call(const std::string& op);
  int blocked(const std::string& op) const;  // calls of `op` waiting now
  // A slow link that answers: from now on each call of `op` (the calls above, and get_bars)
  // takes `d` on the clock before it reaches the broker (zero: at once again).
  void delay_call(const std::string& op, platform::Duration d);
  // From now on get_pnl calls block until `release_pnl`.
  void block_pnl() { block_call("get_pnl"); }
  void release_pnl() { release_call("get_pnl"); }
  int pnl_blocked() const { return blocked("get_pnl"); }
  void set_commission_per_share(double c);
  // From now on `partial_close` closes the whole position and answers the full close, as the
  // interface's default does for a broker without partial exits.
  void set_partial_closes_whole(bool on);
  // The next fill of a limit order of `symbol` takes only `qty` (a partial fill): the rest keeps
  // working under the same id, its `qty` now what is left, and fills when the price next allows
  // (a bracket leg's sibling then covers only what is left). A bracket's parent that fills in part
  // arms its legs for the shares it bought, and they grow with each later fill of the parent (the
  // legs protect what is held, never the shares still to buy); a leg that sells them all ends the
  // bracket, the parent's unfilled rest with it.
  void cap_next_limit_fill(const std::string& symbol, double qty);
  // Queue position: the next limit order of `symbol` does not fill on the prints that reach it
  // (the shares ahead of it in the queue take them); it rests, and fills whole at its limit once
  // `after` has passed, unless it was withdrawn meanwhile.
  void rest_next_limit(const std::string& symbol, platform::Duration after);
  void set_buying_power(std::optional<double> bp);
  void set_bars(const std::string& symbol, const std::string& bar_size, std::vector<BrokerBar> bars);
  void set_gainers(Json rows);
  // Quote script of `symbol`: each get_quote answers the next step (the last one repeats). A
  // step's keys replace those of the quote built from the price path (a null value removes the
  // key); a null step answers the empty record.
  void set_quote_steps(const std::string& symbol, std::vector<Json> steps);
  // Scripting a volume profile, borrow data or a pair spec makes the adapter offer it.
  void set_volume_profile(const std::string& symbol, Json profile);
  void set_short_availability(const std::string& symbol, Json borrow);
  void set_pair_spec(const std::string& symbol, brokers::PairSpec spec);
  // Offers (or withdraws) an optional operation whatever was scripted.
  void set_offer(brokers::Feature f, bool on);
  // History answers (request_history) come from the bars of `set_bars` after this delay on the
  // clock; a delay beyond the caller's wait is a time-out, as is a stall (no answer at all).
  void set_history_delay(const std::string& symbol, platform::Duration delay);
  void stall_history(const std::string& symbol);
  // The history requests received, in order.
  std::vector<brokers::HistoryRequest> history_requests() const;
  // Feed: a print reaches the trade buffer only while the symbol is subscribed.
  void push_print(const std::string& symbol, TapeTrade print);
  void push_book(const std::string& symbol, std::vector<brokers::DepthLevel> bids,
                 std::vector<brokers::DepthLevel> asks);
  // Timed feed: the print (or book) enters the buffer once the clock reaches `at`, if the symbol
  // is subscribed then (else it is lost, as on a live feed). A print without `ts` gets `at`.
  // Due items are delivered whenever the broker is read (ts_buffer, get_l2_snapshot, tick...).
  void schedule_print(const std::string& symbol, platform::WallTime at, TapeTrade print);
  void schedule_book(const std::string& symbol, platform::WallTime at, std::vector<brokers::DepthLevel> bids,
                     std::vector<brokers::DepthLevel> asks);
  // From now on `subscribe_symbol(symbol)` fails (answers false, creates nothing).
  void refuse_subscriptions(const std::string& symbol, bool refuse = true);
  // From now on `subscribe_symbol(symbol)` throws (a broken feed of the adapter), creating nothing.
  void break_subscriptions(const std::string& symbol, bool broken = true);
  // Replays the price path and delivers the timed feed up to now.
  void tick();

  // ---- what happened (each replays the path up to now first) ----
  double position(const std::string& symbol);       // true position
  double position_seen(const std::string& symbol);  // what a read shows now (lagged)
  std::vector<Order> orders(const std::string& symbol = "");
  std::vector<Order> working_orders(const std::string& symbol);
  // The position and the shares under working sell stops, read at one instant: two separate reads
  // can straddle a stop that triggers between them.
  struct Book {
    double position = 0;
    double sell_stops = 0;
  };
  Book book(const std::string& symbol);
  // Every order and every fill of `symbol`, read at one instant.
  struct Record {
    std::vector<Order> orders;
    std::vector<Fill> fills;
  };
  Record record(const std::string& symbol);
  std::vector<Fill> fills(const std::string& symbol = "");
  std::vector<std::string> calls() const;  // operation names, in call order
  int subscriptions_created() const;
  struct SubscriptionCall {
    std::string symbol;    // as keyed
    bool subscribe = true; // false: unsubscribe_symbol
    bool answer = false;   // what subscribe_symbol answered (false for an unsubscribe)
  };
  std::vector<SubscriptionCall> subscription_calls() const;  // in call order
  int releases(const std::string& symbol) const;            // unsubscribe_symbol calls for it

  // ---- BrokerAdapter ----
  std::string name() const override;
  bool connected() const override;
  std::string status_label() const override;
  std::string data_tier() const override;
  std::pair<bool, std::string> connect(const Json& settings) override;
  std::string disconnect() override;
  Json get_quote(const std::string& ticker) override;
  Json get_top_gainers(int limit = 10) override;
  Json place_bracket_order(const std::string& ticker, double qty, double entry, double stop, double target) override;
  Json place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth = false) override;
  Json get_pnl(const std::string& ticker) override;
  Json close_position(const std::string& ticker, const std::string& direction = "long",
                      bool emergency = false) override;
  std::optional<brokers::L2Snapshot> get_l2_snapshot(const std::string& ticker) override;
  std::optional<std::vector<TapeTrade>> get_time_and_sales(const std::string& ticker) override;
  std::optional<double> get_buying_power() override;
  Json get_fills(const std::string& ticker, const Json& since = nullptr) override;
  Json partial_close(const std::string& ticker, double qty, const std::string& direction = "long") override;
  Json set_stop_order(const std::string& ticker, double qty, double stop_price) override;
  // From the book: the working stops on the side that flattens the position (a bracket's stop
  // leg once its parent filled, the stops given since).
  std::optional<double> working_stop_qty(const std::string& ticker, const std::string& direction = "long") override;

  bool offers(brokers::Feature f) const override;
  bool subscribe_symbol(const std::string& symbol, bool with_l2 = true) override;
  void unsubscribe_symbol(const std::string& symbol) override;
  const brokers::TradeBuffer* ts_buffer() const override;
  std::vector<BrokerBar> get_bars(const std::string& ticker, const std::string& bar_size = "1 min",
                                  const std::string& duration = "1 D") override;
  Json get_volume_profile(const std::string& ticker) override;
  Json get_short_availability(const std::string& ticker) override;
  brokers::HistoryAnswer request_history(const brokers::HistoryRequest& request) override;
  std::optional<brokers::PairSpec> pair_spec(const std::string& symbol) override;

 private:
  struct Placement {
    enum { none, timeout, reject } kind = none;
    std::string message;
    int error_code = 0;
    bool broker_refusal = false;
  };
  struct PnlScript {
    PnlMode mode = PnlMode::normal;
    std::string message;
  };
  struct CloseScript {
    bool armed = false;
    int times = 0;  // closes left to fail
    std::optional<double> remaining;
    std::string message;
  };

  // All private helpers expect `_mu` held.
  void call(const char* op);
  Json path_quote(const std::string& symbol, double price);  // the quote built from the price path
  void replay_locked();
  // Delivers the late rejections due before `upto` (at or before it when `inclusive`).
  void deliver_late_rejections(platform::WallTime upto, bool inclusive);
  void fill_rested(platform::WallTime upto, bool inclusive);  // resting limits whose queue is through
  void apply_price(const std::string& symbol, double price, platform::WallTime at);
  std::optional<double> price_at(const std::string& symbol, platform::WallTime t) const;
  double spread_of(const std::string& symbol) const;
  void fill(Order& o, double price, platform::WallTime at);
  int cancel_working(const std::string& symbol);
  double position_locked(const std::string& symbol) const;
  double seen_locked(const std::string& symbol) const;
  std::optional<double> avg_cost_locked(const std::string& symbol) const;
  Placement take_placement();
  // Moves the timed prints and books that are due into the feed (takes `_feed_mu`, not `_mu`).
  void deliver_due() const;

  std::vector<LateRejection> _late_pending, _late_done;  // under _mu
  // Waits at the door of `op` while its gate is closed.
  void gate(const char* op);
  struct Gate {
    bool closed = false;
    int times = -1;  // calls left to hold (-1: every call)
    int waiting = 0;
    long long opened = 0;  // moves at every release
  };
  mutable std::mutex _block_mu;
  std::condition_variable _block_cv;
  std::map<std::string, Gate> _gates;  // under _block_mu
  std::map<std::string, platform::Duration> _delays;  // under _block_mu
  std::optional<std::string> _close_throw;  // under _mu
  platform::Clock& _clock;
  const std::string _name;
  mutable std::mutex _mu;
  bool _connected = true;
  std::string _tier = "TIER_1";
  std::map<std::string, std::vector<PricePoint>> _paths;
  // Each path's running high and low, point by point (built on the first quote after a change).
  std::map<std::string, std::vector<std::pair<double, double>>> _path_range;
  std::map<std::string, double> _spreads;
  std::map<std::string, PnlScript> _pnl;
  std::map<std::string, std::map<std::string, std::vector<BrokerBar>>> _bars;
  platform::Duration _lag{0};
  Placement _next;
  CloseScript _close;
  double _commission_per_share = 0.005;
  bool _partial_whole = false;
  std::map<std::string, double> _limit_caps;
  std::map<std::string, platform::Duration> _rest_next;  // rest_next_limit, by symbol
  std::map<long long, platform::WallTime> _resting;      // order id -> when its queue is through
  std::optional<double> _buying_power = 25000.0;
  Json _gainers = Json::array();
  std::vector<Order> _orders;
  std::vector<Fill> _fills;
  std::vector<std::string> _calls;
  platform::WallTime _replayed_to;
  long long _next_id = 1;
  int _subs_created = 0;
  std::map<std::string, std::vector<Json>> _quote_steps;
  std::map<std::string, size_t> _quote_step_at;
  std::map<std::string, Json> _profiles, _borrow;
  std::map<std::string, brokers::PairSpec> _specs;
  std::map<brokers::Feature, bool> _offer_overrides;
  std::map<std::string, std::optional<platform::Duration>> _history_delay;  // nullopt: stalled
  std::vector<brokers::HistoryRequest> _history_requests;
  std::vector<SubscriptionCall> _sub_calls;
  std::vector<std::string> _refused;
  std::vector<std::string> _broken_subs;
  mutable brokers::FeedStore _feeds{500};
  struct Timed {
    platform::WallTime at;
    std::string symbol;
    std::optional<TapeTrade> print;
    std::vector<brokers::DepthLevel> bids, asks;
  };
  mutable std::mutex _feed_mu;
  mutable std::vector<Timed> _timed;  // sorted by `at` (stable)
};

}  // namespace zetrona::testing
