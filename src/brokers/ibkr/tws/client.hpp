// The TWS API client: requests and their replies routed by request id, and the state that TWS
// pushes (managed accounts, next order id, positions, account values, market-data tickers). All
// requests and callbacks run on the connection's loop thread; other threads submit work with
// `call`, which waits on the injected clock. A call whose wait runs out cancels its work on the
// loop (its request ids stop being routed), so a reply arriving later is dropped and changes
// nothing.
#pragma once

#include "brokers/ibkr/tws/codec.hpp"
#include "brokers/ibkr/tws/connection.hpp"
#include "platform/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zetrona::brokers::tws {

struct ApiError {
  int id = -1;
  int code = 0;
  std::string message;
  std::string advanced;  // advanced order-reject JSON, when sent
};

struct ContractDetails {
  Contract contract;
  std::string marketName, longName, industry, category, stockType, validExchanges, orderTypes, timeZoneId,
      tradingHours, liquidHours;
  std::optional<double> minTick;
};

// No account holds more than 10^12 shares or units of anything: an amount past it (or none, or
// not a number) is no reading of what is held.
inline constexpr double kMaxPositionAmount = 1e12;

struct Position {
  std::string account;
  Contract contract;
  // nullopt: the amount TWS sent does not read (absent, unset, not finite or past
  // kMaxPositionAmount); what is held is then unknown, never flat.
  std::optional<double> position;
  std::optional<double> avgCost;
};

// One execution with its commission report once TWS sent it.
struct Fill {
  Contract contract;
  long long orderId = 0;
  std::string execId, time, acctNumber, exchange, side;
  double shares = 0.0, price = 0.0, cumQty = 0.0, avgPrice = 0.0;
  bool has_report = false;
  std::optional<double> commission, realizedPNL;  // absent when unreadable or "unset"
};

struct AccountValue {
  std::string key, value, currency, account;
};

// Level-1 state of one market-data request; delayed ticks fill the same fields as live ones.
struct Ticker {
  Contract contract;
  std::optional<double> bid, ask, last, high, low, close, open, volume, bidSize, askSize, lastSize;
  std::optional<double> shortable, shortableShares;
  std::optional<double> lastTradeTime;  // epoch seconds of the last trade (real-time volume tick)
  std::optional<double> updateTime;     // epoch seconds of the last update of any field
  int marketDataType = 0;               // as TWS reported it for this request (0: not told)
  bool snapshotEnd = false;
};

// One caller's pending answer. `set` runs on the loop; the first answer wins.
template <class T>
class Reply {
 public:
  void set(T value) {
    {
      std::lock_guard g(_mu);
      if (_done || _cancelled) return;
      _value = std::move(value);
      _done = true;
    }
    _cv.notify_all();
  }
  bool cancelled() const {
    std::lock_guard g(_mu);
    return _cancelled;
  }
  bool done() const {
    std::lock_guard g(_mu);
    return _done;
  }
  // Loop side: runs when the caller gives up (request cancellations, handler removal).
  void on_cancel(std::function<void()> fn) { _cleanup.push_back(std::move(fn)); }
  void run_cancel() {
    auto fns = std::move(_cleanup);
    _cleanup.clear();
    for (auto& f : fns) f();
  }

  // Caller side.
  std::optional<T> wait(platform::Clock& clock, platform::Duration d) {
    std::unique_lock lk(_mu);
    if (clock.wait_for(lk, _cv, d, [this] { return _done; })) return _value;
    _cancelled = true;
    return std::nullopt;
  }

 private:
  mutable std::mutex _mu;
  std::condition_variable_any _cv;
  std::optional<T> _value;
  bool _done = false;
  bool _cancelled = false;
  std::vector<std::function<void()>> _cleanup;  // loop thread only
};

class Client {
 public:
  struct Options {
    Connection::Options connection;
    std::chrono::milliseconds attempt_timeout{8000};  // one connection attempt, on the loop
  };
  explicit Client(platform::Clock& clock, Options options);
  explicit Client(platform::Clock& clock) : Client(clock, Options{}) {}
  ~Client();

  platform::Clock& clock() const { return _clock; }
  Connection& connection() { return _conn; }

  // Starts the loop thread (once).
  void start();
  bool loop_running() const { return _conn.loop_running(); }
  void stop();
  // The API client id of the current (or last) connection attempt.
  int client_id() const { return _client_id.load(); }
  // True while the socket is up and the session has not ended.
  bool is_connected() const { return _conn.socket_open() && _session_up.load(); }

  // Submits `work` to the loop and waits up to `wait` on the injected clock. On time-out the
  // reply's cancellations run on the loop and nullopt is answered.
  template <class T>
  std::optional<T> call(platform::Duration wait, std::function<void(const std::shared_ptr<Reply<T>>&)> work) {
    auto reply = std::make_shared<Reply<T>>();
    _conn.post([reply, work = std::move(work)] {
      if (!reply->cancelled()) work(reply);
    });
    auto v = reply->wait(_clock, wait);
    if (!v) _conn.post([reply] { reply->run_cancel(); });
    return v;
  }

  // ---- loop side

  struct ConnectOutcome {
    bool ok = false;
    std::string error;
    std::vector<std::string> accounts;
  };
  // One connection attempt: socket, handshake, startApi, next valid id and managed accounts, then
  // the initial state (positions, open orders, executions, account download) before `done`.
  void connect_attempt(const std::string& host, int port, int client_id, std::function<void(ConnectOutcome)> done);
  void disconnect_now();

  int next_request_id() { return _next_req_id++; }
  // Routes every message carrying `req_id` (and errors addressed to it) to `handler`.
  void route(int req_id, std::function<void(const Message&)> handler);
  void unroute(int req_id);

  // Answers the matching contracts, or the error TWS sent (200: no such contract).
  int req_contract_details(const Contract& c,
                           std::function<void(std::vector<ContractDetails>, std::optional<ApiError>)> done);
  // Starts streaming (or a snapshot); the ticker lives until `cancel_mkt_data`.
  int req_mkt_data(const Contract& c, const std::string& generic_ticks, bool snapshot,
                   std::function<void(const Ticker&)> on_update = nullptr);
  void cancel_mkt_data(int req_id);
  int req_account_summary(const std::string& tags,
                          std::function<void(std::vector<AccountValue>, std::optional<ApiError>)> done);
  void req_market_data_type(int type);
  void req_current_time(std::function<void(long long)> done);
  void req_ids();
  // Asks TWS for every position again; `done` runs at positionEnd, once the client's positions
  // are the ones just sent (a position TWS no longer reports is gone).
  void refresh_positions(std::function<void()> done);
  // Asks TWS for today's executions of this client's account; `done` runs at their end.
  void req_executions(std::function<void()> done);

  // ---- any thread (copies)
  std::vector<std::string> managed_accounts() const;
  long long next_order_id() const;
  std::vector<Position> positions() const;
  // Executions in the order TWS sent them, each with its commission report when one came.
  std::vector<Fill> fills() const;
  std::vector<AccountValue> account_values() const;
  std::optional<Ticker> ticker(int req_id) const;
  std::vector<ApiError> recent_errors() const;
  // Last market-data type TWS granted on any request (1 live, 2 frozen, 3 delayed, 4 delayed
  // frozen), 0 when not told yet.
  int granted_market_data_type() const { return _granted_type.load(); }

  // Hooks, called on the loop.
  std::function<void(int req_id, int type)> on_market_data_type;
  std::function<void(const ApiError&)> on_error;
  std::function<void(const std::string&)> on_closed;
  // Order status, open orders, their end, and every error addressed to an id (orders included).
  std::function<void(const Message&)> on_order_message;

 private:
  platform::Clock& _clock;
  Options _options;
  Connection _conn;
  std::atomic<bool> _session_up{false};
  std::atomic<int> _granted_type{0};
  std::atomic<int> _client_id{0};
  int _next_req_id = 1;  // loop thread only
  std::unordered_map<int, std::function<void(const Message&)>> _routes;
  std::vector<std::function<void(long long)>> _current_time_waiters;
  std::vector<std::function<void()>> _position_waiters;
  bool _positions_refreshing = false;
  std::map<std::pair<std::string, long long>, Position> _fresh_positions;

  mutable std::mutex _mu;  // guards the state below
  std::vector<std::string> _accounts;
  long long _next_order_id = 0;
  std::map<std::pair<std::string, long long>, Position> _positions;
  std::map<std::tuple<std::string, std::string, std::string>, AccountValue> _account_values;
  std::unordered_map<int, Ticker> _tickers;
  std::vector<ApiError> _errors;
  std::vector<Fill> _fills;
  std::unordered_map<std::string, size_t> _fill_index;  // execId -> index in `_fills`

  struct Attempt;
  std::shared_ptr<Attempt> _attempt;

  void on_message(const Message& m);
  void on_unreadable(const Message& m);  // a frame of a known message that does not decode
  void keep_position(Position p, std::string_view amount_text);
  void on_tick(const Message& m);
  void finish_attempt(bool ok, const std::string& error);
  void check_attempt();
};

}  // namespace zetrona::brokers::tws
