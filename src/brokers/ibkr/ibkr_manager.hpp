// The Interactive Brokers adapter: US stocks (and later forex and metals) through TWS or IB
// Gateway. All broker work runs on the event-loop thread of the current connection's TWS client;
// callers submit units of work and wait with the time-outs of `IbkrWaits` on the injected clock.
// Operations never throw: disconnected, unresolvable, timed-out or failed reads answer the empty
// record (or nullopt) after a printed line.
#pragma once

#include "brokers/adapter.hpp"
#include "brokers/depth_book.hpp"
#include "brokers/ibkr/error_table.hpp"
#include "brokers/ibkr/ibkr_trade_rules.hpp"
#include "brokers/ibkr/ibkr_market_data.hpp"
#include "brokers/ibkr/tws/client.hpp"
#include "brokers/order_checks.hpp"
#include "brokers/subscriptions.hpp"
#include "brokers/trade_buffer.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace zetrona::brokers {

// How long callers wait for each kind of work on the loop.
struct IbkrWaits {
  using S = std::chrono::milliseconds;
  S connect{12000};
  S connect_attempt{8000};  // one attempt, on the loop
  S market_data_type{5000};
  S account_summary{10000};
  S quote{10000};
  S short_availability{8000};
  S qualify{5000};          // contract qualification inside a unit
  S quote_ticks{5000};      // first usable quote value inside a unit
  // The quote is looked at once per poll, not at each tick, so ticks of one burst (bid, ask, last,
  // volume) are all in the answer; 0 looks at each tick.
  S quote_poll{100};
  S shortable_ticks{4000};  // shortable-shares value inside a unit
  S disconnect_grace{500};
  S subscribe{10000};
  S unsubscribe{5000};
  // After the trade and depth requests, how long a refusal from TWS may take to arrive before the
  // subscription counts as created (in-loop, real time).
  S stream_confirm{250};
  S pnl{10000};          // get_pnl, get_open_position, get_fills
  S open_qty{4000};      // the quick open-quantity read after a close time-out
  S snapshot{1000};      // one-off market-data snapshot inside a unit
  S commission_grace{500};
  S close{15000};             // close_position, partial_close, set_stop_order, limit and bracket orders
  S cancel_settle{500};       // after cancelling a symbol's orders
  S parent_settle{300};       // after a bracket's parent, before its legs
  S order_check{1500};        // after an order, before reading its status or the position
  S escalation_settle{300};   // after withdrawing the first close order
  S tradable{6000};           // the what-if probe as a whole
  S what_if{3000};            // waiting for the what-if answer, polled every 0.1 s
  S escalation_check{2000};   // after the aggressive close order  // commission reports still missing at the end of the executions
};

class IBKRManager final : public BrokerAdapter {
 public:
  struct Options {
    IbkrWaits waits;
    tws::Connection::Options connection;
    // The instrument asked at connect to learn which market-data type TWS grants.
    std::string market_data_probe = "SPY";
    // Runs the getters' background subscriptions (null: one daemon thread each).
    platform::Executor* background = nullptr;
    IbkrMarketWaits market;  // bars, profiles, gainers and forex
  };
  explicit IBKRManager(platform::Clock& clock, Options options);
  explicit IBKRManager(platform::Clock& clock = platform::system_clock()) : IBKRManager(clock, Options{}) {}
  ~IBKRManager() override;

  std::string name() const override { return "IBKR"; }
  bool connected() const override;
  std::string status_label() const override;
  std::string data_tier() const override;

  // `settings`: `host` (default "127.0.0.1"), `port` (default 7497).
  std::pair<bool, std::string> connect(const Json& settings) override;
  std::pair<bool, std::string> connect(const std::string& host = "127.0.0.1", int port = 7497);
  std::string disconnect() override;

  Json get_quote(const std::string& ticker) override;
  std::optional<double> get_buying_power() override;
  Json get_short_availability(const std::string& ticker) override;
  // {tag: number or text} for BuyingPower, AvailableFunds, NetLiquidation, TotalCashValue.
  Json get_account_summary();

  // Bars, volume profiles, gainers, pulse and forex (ibkr_market.cpp, over IbkrMarketData).
  Json get_top_gainers(int limit = 10) override;
  std::vector<BrokerBar> get_bars(const std::string& ticker, const std::string& bar_size = "1 min",
                                  const std::string& duration = "1 D") override;
  Json get_volume_profile(const std::string& ticker) override;
  Json market_pulse() const override;
  Json get_forex_quote(const std::string& pair) override;
  Json get_forex_board(const std::optional<std::vector<std::string>>& pairs = std::nullopt) override;
  Json place_forex_order(const std::string& pair, double units, const std::string& direction, double entry,
                         double stop, double target, const std::string& order_type = "") override;
  Json close_forex_position(const std::string& pair, const std::string& direction) override;
  Json get_forex_pnl(const std::string& pair) override;
  // The scans' and the radar's own historical requests on this adapter's loop, with their own
  // time-out; intraday bar times carry their zone ("YYYYMMDD HH:MM:SS US/Eastern").
  HistoryAnswer request_history(const tws::Contract& contract, const tws::HistoryQuery& query,
                                platform::Duration timeout);
  // The same for a US stock (SMART, USD), end now, epoch bar times.
  HistoryAnswer request_history(const HistoryRequest& request) override;

  // Built on later layers of this adapter; until then they answer their failure forms.
  Json place_bracket_order(const std::string& ticker, double qty, double entry, double stop, double target) override;
  Json place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth = false) override;
  Json get_pnl(const std::string& ticker) override;
  // A what-if buy at 0.01 that TWS only simulates: refused only on a clear broker refusal, and
  // accepted whenever the answer is missing or inconclusive.
  Json check_tradable(const std::string& ticker, double qty = 1) override;
  // An empty `direction` or `order_type` (not given) reads as "long" and "LMT".
  Json close_position(const std::string& ticker, const std::string& direction = "",
                      bool emergency = false) override;

  bool offers(Feature f) const override {
    return f == Feature::get_short_availability || f == Feature::subscribe_symbol || f == Feature::ts_buffer ||
           f == Feature::get_bars || f == Feature::get_volume_profile || f == Feature::get_forex_board ||
           f == Feature::market_pulse || f == Feature::check_tradable || f == Feature::request_history;
  }

  // Trade prints (tick-by-tick "AllLast") into `_ts_buffer` and the 10-level smart-depth book.
  // True only for the caller whose call created the symbol's trade subscription: it owns it.
  bool subscribe_symbol(const std::string& ticker, bool with_l2 = true) override;
  void unsubscribe_symbol(const std::string& ticker) override;
  const TradeBuffer* ts_buffer() const override { return &_ts_buffer; }
  // Both start an ownerless background subscription when the symbol has none.
  std::optional<L2Snapshot> get_l2_snapshot(const std::string& ticker) override;
  std::optional<std::vector<TapeTrade>> get_time_and_sales(const std::string& ticker) override;
  void _ensure_subscribed_async(const std::string& ticker);

  // Executions of the ticker since `since` (epoch seconds, ISO 8601 text or null).
  Json get_fills(const std::string& ticker, const Json& since = nullptr) override;
  // The ticker's open position afresh from TWS; nullopt when none or unreadable.
  std::optional<ibkr::OpenPositionInfo> get_open_position(const std::string& ticker);
  // Absolute open quantity: 0 when none, -1 when it cannot be read.
  double _safe_open_qty(const std::string& ticker);
  Json partial_close(const std::string& ticker, double qty, const std::string& direction = "long") override;
  // `order_type` "MKT" makes the parent a market order.
  Json place_bracket_order(const std::string& ticker, double qty, double entry, double stop, double target,
                           const std::string& order_type);
  Json set_stop_order(const std::string& ticker, double qty, double stop_price) override;
  // From every open order of the account, asked afresh (reqAllOpenOrders): the stop orders of the
  // ticker on the flattening side that TWS still works, this client's (by their last order
  // status) and another connection's; nullopt when TWS does not answer in time.
  std::optional<double> working_stop_qty(const std::string& ticker, const std::string& direction = "long") override;

  // The per-ticker lock that keeps two close sequences of one ticker apart.
  std::mutex& _close_lock(const std::string& ticker) { return _close_locks.lock(ticker); }
  bool _l2_active(const std::string& ticker) const;

  static BrokerErrorInfo _explain_ibkr_error(int code, const std::string& raw = "");
  static BrokerErrorInfo _extract_reject_reason(const std::vector<OrderLogEntry>& log);

  // Members other subsystems read: the client of the current connection (null when none) and
  // the address of the last connect.
  std::shared_ptr<tws::Client> _ib() const;
  std::string _host() const;
  int _port() const;
  // The host and port of the last connect attempt; nullopt before the first one.
  std::optional<std::pair<std::string, int>> last_connection() const;
  int client_id() const { return _client_id.load(); }
  int market_data_type() const { return _market_data_type.load(); }
  platform::Clock& clock() const { return _clock; }

 private:
  platform::Clock& _clock;
  Options _options;
  std::mutex _lock;  // serialises connect and disconnect
  mutable std::mutex _state_mu;
  std::shared_ptr<tws::Client> _client;
  std::string _host_v = "127.0.0.1";
  int _port_v = 7497;
  bool _has_last = false;
  std::atomic<bool> _connected{false};
  std::atomic<int> _client_id{1};
  std::atomic<int> _market_data_type{3};

  TradeBuffer _ts_buffer{500};
  DepthBook _l2_book;
  SubscriptionTable _subs;
  IbkrMarketData _md;

  ibkr::CloseLocks _close_locks;
  Json stock_pnl(const std::string& ticker);

  struct StreamState;  // one subscribed symbol (ibkr_stream.cpp)
  mutable std::mutex _stream_mu;
  std::unordered_map<std::string, std::shared_ptr<StreamState>> _streams;
  std::set<std::string> _sub_pending;
  std::atomic<long long> _ts_seq{0};  // adapter-wide print counter, never reset
  void clear_streams();
  void cancel_stream_on_loop(tws::Client& c, StreamState& st);  // loop thread

  std::mutex _bp_mu;
  std::optional<std::pair<double, double>> _bp_cache;  // (epoch seconds when read, buying power)

  void teardown_locked();
  std::string probe_market_data_type(const std::shared_ptr<tws::Client>& ib);
  // Resolves `ticker` and streams its market data until `usable` or `limit`; nullopt when the
  // contract does not resolve or the wait ran out. With a `poll`, `usable` is asked once per poll
  // from the stream's start (what arrived in between is all in the answer), else at each tick.
  struct Streamed {
    bool qualified = false;
    tws::Ticker ticker;
  };
  std::optional<Streamed> stream_until(const std::shared_ptr<tws::Client>& ib, const std::string& ticker,
                                       const std::string& generic_ticks, std::chrono::milliseconds limit,
                                       std::chrono::milliseconds wait,
                                       std::function<bool(const tws::Ticker&)> usable,
                                       std::chrono::milliseconds poll = std::chrono::milliseconds{0});
};

// The upper-cased ticker when it looks like one (letters, digits, ".", "-", " "; 12 at most).
// Every entry point that takes a ticker checks it first: nothing else reaches TWS.
std::optional<std::string> clean_ticker(const std::string& raw);

// The process-wide adapter (created on first use, never destroyed).
IBKRManager& _ibkr();

}  // namespace zetrona::brokers
