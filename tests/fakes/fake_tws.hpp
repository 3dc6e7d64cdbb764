// A loopback TWS for tests: a server on 127.0.0.1 at an ephemeral port speaking the TWS socket
// protocol (the "API\0" handshake, length-prefixed frames of NUL-terminated fields), with its own
// field writer and reader, independent of the client's codec. It scripts accounts, contracts
// (an unknown one answers error 200), live or delayed ticks, account values, positions and
// errors, an order engine (brackets, fills with their executions and commission reports, cancels
// that come too late, rejections after the acknowledgement, positions that lag), and faults:
// silence after accept, error 326, a dropped session, held (late) replies, frames split byte by
// byte or merged into one write. Every request it decoded is recorded.
#pragma once

#include "platform/clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zetrona::testing {

// Field writer of the fake: one frame of NUL-terminated fields behind a 4-byte big-endian length.
std::string tws_frame(const std::vector<std::string>& fields);
// An error message (id 4) as a server of `version` writes it.
std::string tws_error_frame(const std::string& id, int code, const std::string& text, int version);

struct FakeContract {
  FakeContract() = default;
  FakeContract(std::string sym, long long id, std::string name = "", std::string primary = "NASDAQ")
      : symbol(std::move(sym)), con_id(id), primary_exchange(std::move(primary)), long_name(std::move(name)) {}
  std::string symbol;
  long long con_id = 0;
  std::string sec_type = "STK";
  std::string exchange = "SMART";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
  std::string long_name;
  // The euro against the dollar as IDEALPRO lists it.
  static FakeContract eur_usd() {
    FakeContract c("EUR", 12087792, "", "");
    c.sec_type = "CASH";
    c.exchange = "IDEALPRO";
    return c;
  }
};

// One scripted market-data callback, written with its live tick type; the fake sends the delayed
// type instead when it grants delayed data.
struct FakeTick {
  enum Kind { price, size, string, generic } kind = price;
  int type = 0;
  std::string value;
};

struct FakeAccountValue {
  std::string account, key, value, currency;
};

struct FakePosition {
  std::string account, symbol;
  long long con_id = 0;
  std::string position, avg_cost;
  std::string sec_type = "STK", exchange = "NASDAQ", currency = "USD";
};

// Key of a scripted contract, its ticks and its bars: the symbol, or "EUR.USD" for a currency pair.
std::string fake_contract_key(const std::string& symbol, const std::string& sec_type, const std::string& currency);

// One historical bar as the fake sends it (`date` verbatim: epoch seconds or a date text).
struct FakeBar {
  std::string date;
  double open = 0, high = 0, low = 0, close = 0;
  long long volume = 0;
};

// One scanner result.
struct FakeScanRow {
  std::string symbol;
  std::string exchange;  // as the scanner's contract carries it
};

// One execution the fake reports to reqExecutions, with its commission report.
struct FakeExecution {
  std::string symbol;
  long long con_id = 0, order_id = 0;
  std::string exec_id, time, side, shares, price;  // time as TWS stamps it; side "BOT" / "SLD"
  std::string commission;     // empty: no commission report at all
  std::string realized_pnl = "1.7976931348623157E308";  // TWS's "unset"
  bool late_report = false;   // the report comes after execDetailsEnd
};

// The tape and the book of a price point, until the next point. `per_second` trades of `size`
// shares print, evenly spaced from the point's time: a `buy_share` of them lift the ask, the rest
// hit the bid (spread through the run, not bunched). The book stands at the touch: `book_rows`
// rows a side (as many as a depth request asked, at most), one tick apart (0.01; 0.0001 under
// $1), `book_size` shares each.
struct FakeTape {
  double per_second = 0;  // 0: no prints
  long long size = 100;
  double buy_share = 1.0;
  long long book_size = 1000;
  int book_rows = 5;
  std::string exchange = "ISLAND";
};

// One point of a contract's price path: from `at` on (the fake's clock) the contract trades at
// `last`, with this touch (a missing bid or ask stands at the last), when given this day's
// volume (tick 8; at least: a lower figure than the one reached stands), and this tape and book.
// Once a point gave the day's volume, every print of the tape adds its size to it.
struct FakePricePoint {
  platform::WallTime at;
  double last = 0;
  std::optional<double> bid, ask;
  std::optional<long long> volume;
  FakeTape tape{};
};

struct FakeRequest {
  int id = 0;
  std::chrono::steady_clock::time_point at;  // when the fake decoded it
  std::vector<std::string> fields;  // every field after the message id
  // Contract parts of reqMktData / reqContractDetails, and a few other named fields.
  std::string get(const std::string& name) const;
};

class FakeTws {
 public:
  enum class Mode { normal, silent, client_id_in_use };
  enum class WriteMode { per_message, byte_by_byte, merged };

  FakeTws();
  ~FakeTws();
  FakeTws(const FakeTws&) = delete;
  FakeTws& operator=(const FakeTws&) = delete;

  int port() const { return _port; }
  // A loopback port with nothing listening (for refused connections).
  static int unused_port();

  void set_mode(Mode m);
  void set_write_mode(WriteMode m);
  void set_server_version(int v);  // highest version the fake answers (default 193)
  void set_accounts(std::vector<std::string> accounts);
  void add_contract(FakeContract c);
  void set_ticks(const std::string& symbol, std::vector<FakeTick> ticks);
  // 1: live; 3: delayed (with error 10167 when live was asked). Default 1.
  void set_granted_market_data_type(int type);
  void set_account_values(std::vector<FakeAccountValue> values);        // account updates
  void set_account_summary(std::vector<FakeAccountValue> values);       // key = tag
  void set_positions(std::vector<FakePosition> positions);
  // Answers requests with this message id by `handler` (frames of fields for the negotiated
  // version) instead of the built-in script: how tests teach the fake a new request.
  using Handler = std::function<std::vector<std::vector<std::string>>(const FakeRequest&, int version)>;
  void on(int request_id, Handler handler);
  void set_executions(std::vector<FakeExecution> executions);
  // Requests with this message id that the fake does not script otherwise answer error `code`
  // to their request id (0 lifts the refusal): e.g. 309 for depth, 10190 for tick-by-tick.
  void refuse(int request_id, int code, std::string text);
  // Replies to requests with this message id are kept until `release_held`.
  void hold(int request_id);
  void release_held();
  // Sends raw bytes to every live session (malformed frames, injected callbacks).
  void send_raw(const std::string& bytes);
  void send_fields(const std::vector<std::string>& fields) { send_raw(tws_frame(fields)); }
  // Closes every live session.
  void drop_sessions();

  // Historical bars per contract key and bar size (both TRADES and MIDPOINT answer them). An
  // identical request (same contract, end, duration, size, prices and hours) inside 15 s on the
  // fake's clock answers error 162, as TWS paces them.
  void set_bars(const std::string& key, const std::string& bar_size, std::vector<FakeBar> bars);
  // The fake's clock: historical pacing and execution time stamps (default: the system clock).
  void set_clock(platform::Clock* clock);
  // Scanner results per scan code (an unknown code answers an empty scan).
  void set_scan(const std::string& scan_code, std::vector<FakeScanRow> rows);
  // Market-data requests of this contract key answer this error (354: no subscription).
  void set_market_data_error(const std::string& key, int code);
  // Every historical and scanner reply waits this long first (benchmarks).
  void set_reply_delay(std::chrono::milliseconds delay);
  // Orders: a parent order of this contract key is answered `status` ("Inactive", or
  // "Cancelled" as TWS also answers a refused order) and then this error, with its status, held
  // until `release_reasons` (TWS often sends a rejection's reason seconds after the status), or
  // never.
  enum class ReasonTiming { with_status, on_release, never };
  void set_order_rejection(const std::string& key, int code, const std::string& text,
                           ReasonTiming timing = ReasonTiming::with_status, const std::string& status = "Inactive");
  void release_reasons();
  // A late rejection: orders of this contract key (a bracket's parent, or a single order) are
  // acknowledged and work as usual; then TWS cancels them as it does an order refused after its
  // acknowledgement: error `code` with `text` to the order's id (201 "Order rejected - reason:…"),
  // then orderStatus Cancelled for the order and for each of its bracket children still working.
  // It comes once the fake's clock is `after` past the placement (looked at whenever the fake
  // handles a request), or at `release_late_rejections`; what already filled stays filled.
  void set_late_rejection(const std::string& key, int code, const std::string& text,
                          std::optional<platform::Duration> after = std::nullopt);
  // The same for the legs of a bracket whose parent filled: once the clock is `after` past the
  // placement (and the parent has filled), its stop and target still working are cancelled, each
  // with the error and its orderStatus Cancelled, while the shares stay held.
  void set_late_leg_rejection(const std::string& key, int code, const std::string& text, platform::Duration after);
  void release_late_rejections();
  // Later orders of the key are no longer refused (at placement or late); a late rejection
  // already pending for a placed order still comes.
  void lift_rejections(const std::string& key);
  // What-if orders of this contract key: code 0 (the default) answers the margins in an
  // openOrder, another code answers that error (201, 203, 354 ...), -1 answers nothing.
  void set_what_if_answer(const std::string& key, int code, const std::string& text = "");
  // The order engine. A transmitted order (or bracket) works; a market order fills at once, a
  // limit order at once when it is marketable against the scripted bid (tick 1) and ask (tick 2).
  // Every fill sends orderStatus, execDetails, commissionReport and the new position, and is
  // kept for reqExecutions; a filled parent releases its children, a filled child cancels its
  // sibling (one cancels the other). An order of this key fills at most `qty` units by itself
  // (negative: no cap); the rest keeps working.
  void set_fill_cap(const std::string& key, long long qty);
  // Fills a working order now (0: all that is left) at `price` (default: its limit, its stop
  // trigger, or the touch), as the market would.
  void fill_order(long long id, long long qty = 0, std::optional<double> price = std::nullopt);
  // The cancel of this order comes too late: it fills first, and the cancel answers 10148.
  void fill_on_cancel(long long id);
  // After each fill, the next `reads` position answers still give the quantity before it.
  void set_position_lag(int reads);
  // Price path of a contract key on the fake's clock (replacing its earlier path). As the clock
  // passes a point, its last, bid and ask become the contract's price ticks (1, 2, 4: what
  // snapshots and marketable orders read; its volume tick 8), each open streaming market-data request of the
  // contract receives them (as delayed ticks when delayed data was granted), and the working
  // orders the point crosses fill: a buy limit when the ask is at or under its limit, a sell limit
  // when the bid is at or over it (both at their limit), a sell stop when the last is at or under
  // its trigger (a buy stop mirrored; a stop market then trades at the touch, a stop limit rests
  // at its limit). Points passed together are played in order. The path is played before every
  // request the fake handles and by a poller that reads the clock every few milliseconds of real
  // time, so a test only moves its clock; `advance_path` plays it at once.
  // The point's tape prints on the clock to every open tick-by-tick subscription of the contract
  // (reqTickByTickData "AllLast" or "Last", until cancelTickByTickData), as tickByTick trades
  // stamped with their second; a jump of the clock plays only the last two minutes of prints.
  // A depth subscription (reqMktDepth, until cancelMktDepth) receives the book rows of each point
  // as the touch moves: inserted first, then updated in place (updateMktDepthL2 for smart depth,
  // updateMktDepth otherwise).
  void set_price_path(const std::string& key, std::vector<FakePricePoint> points);
  void advance_path();
  // Open streaming market-data requests (reqMktData without snapshot, not cancelled) of a key.
  size_t market_data_subscriptions(const std::string& key) const;
  // Open tick-by-tick and depth subscriptions of a key.
  size_t tick_by_tick_subscriptions(const std::string& key) const;
  size_t depth_subscriptions(const std::string& key) const;
  // Trades printed so far on the tape of a key (whether or not anyone was subscribed).
  long long prints(const std::string& key) const;
  // The signed quantity the fake holds for a contract key (lag aside).
  long long position(const std::string& key) const;
  // Orders received, by id, with their fields as named by the protocol.
  struct FakeOrder {
    long long id = 0, parent_id = 0;
    std::string key, symbol, sec_type, exchange, currency, action, order_type, lmt_price, aux_price, tif,
        outside_rth, short_sale_slot, designated_location, status;
    long long quantity = 0, filled = 0;
    double avg_price = 0.0;
    bool transmit = true;
    bool what_if = false;  // simulated only: never working
    bool triggered = false;  // a stop whose trigger the price path crossed
    int client_id = 0;     // the API client whose session placed it
  };
  std::vector<FakeOrder> orders() const;
  // The position of a key and the shares under its submitted sell stops, read at one instant: a
  // check of one against the other while the client trades must read them here. The fills of the
  // key's orders so far come with them, in the order they traded.
  struct Book {
    long long position = 0;
    long long sell_stops = 0;
    std::vector<FakeExecution> executions;
  };
  Book book(const std::string& key) const;

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_of(int id) const;
  size_t count(int id) const;
  // Blocks (real time, bounded) until `n` requests of `id` arrived and were handled; answers whether they did.
  bool wait_for(int id, size_t n = 1, int max_ms = 5000) const;
  int negotiated_version() const { return _negotiated.load(); }
  std::string handshake_text() const;
  int sessions() const { return _sessions.load(); }

 private:
  struct Session;
  void accept_loop();
  void serve(std::shared_ptr<Session> s);
  void handle(const std::shared_ptr<Session>& s, const std::vector<std::string>& msg);
  void write(const std::shared_ptr<Session>& s, const std::string& bytes);
  std::string contract_details(int req, const FakeContract& c, int version) const;
  // Historical and scanner requests (fake_tws_market.cpp); called with `_mu` held.
  bool handle_market(const FakeRequest& r, int version, std::string& out);
  // Orders (fake_tws_orders.cpp); called with `_mu` held.
  bool handle_order(const FakeRequest& r, int version, std::string& out);
  std::string cancel_order(long long id, int version);
  // The late rejections now due (every pending one when `all`), as frames; takes `_mu`.
  std::string take_late_rejections(bool all);
  std::string release_bracket(long long parent_id);
  std::string fill_locked(FakeOrder& o, long long qty, double price);
  double default_fill_price(const FakeOrder& o) const;
  std::optional<double> marketable_price(const FakeOrder& o) const;
  std::string positions_frames();
  std::string execution_frame(const std::string& req, const FakeExecution& e, int version) const;
  static std::string commission_frame(const FakeExecution& e);
  // Working orders of `client_id` (reqOpenOrders), or of every client when it is nullopt
  // (reqAllOpenOrders).
  std::string open_orders_frames(std::optional<int> client_id) const;
  long long next_valid_id() const;
  std::string open_order_frame(const FakeOrder& o, int version, bool margins) const;

  int _listen = -1;
  int _port = 0;
  std::thread _accept;
  std::atomic<bool> _stop{false};
  std::atomic<int> _negotiated{0};
  std::atomic<int> _sessions{0};

  mutable std::mutex _mu;
  mutable std::condition_variable _cv;
  Mode _mode = Mode::normal;
  std::atomic<WriteMode> _write_mode{WriteMode::per_message};
  int _server_version = 193;
  std::vector<std::string> _accounts{"DU111111"};
  std::map<std::string, FakeContract> _contracts;
  std::map<std::string, std::vector<FakeTick>> _ticks;
  int _granted = 1;
  int _asked_type = 0;
  std::vector<FakeAccountValue> _account_values, _account_summary;
  std::vector<FakePosition> _positions;
  std::map<int, Handler> _handlers;
  std::vector<FakeExecution> _executions;
  std::set<int> _held_ids;
  std::map<int, std::pair<int, std::string>> _refusals;
  std::vector<std::pair<std::weak_ptr<Session>, std::string>> _held;
  std::vector<FakeRequest> _requests;
  std::vector<std::shared_ptr<Session>> _live;
  std::vector<std::thread> _threads;
  std::string _handshake;
  std::map<std::string, std::vector<FakeBar>> _bars;  // key|bar size
  std::map<std::string, std::vector<FakeScanRow>> _scans;
  std::map<std::string, int> _md_errors;
  std::map<std::string, double> _history_seen;  // request signature -> pacing time
  platform::Clock* _clock = nullptr;
  std::chrono::milliseconds _reply_delay{0};
  std::map<std::string, std::pair<int, std::string>> _order_rejections;
  std::map<std::string, long long> _fill_caps;
  std::map<std::string, std::pair<int, std::string>> _what_if_answers;
  std::map<std::string, ReasonTiming> _reason_timings;
  std::map<std::string, std::string> _rejection_statuses;
  std::string _held_reasons;
  struct LateRejection {
    int code = 0;
    std::string text;
    std::optional<platform::Duration> after;
    bool legs_after_fill = false;  // the legs of a filled parent, not the parent
  };
  std::map<std::string, LateRejection> _late_rejections;  // by contract key
  struct PendingRejection {
    long long id = 0;
    LateRejection rejection;
    platform::WallTime placed;
  };
  std::vector<PendingRejection> _pending_rejections;
  std::map<long long, FakeOrder> _orders;
  std::set<long long> _fill_on_cancel;
  int _position_lag = 0;
  std::map<std::string, std::pair<std::string, int>> _stale_positions;  // key -> shown quantity, reads left
  long long _exec_seq = 0;
  int _caller_client = 0;  // client id of the session whose request is being handled

  // Price paths (fake_tws_path.cpp).
  struct PathState {
    std::vector<FakePricePoint> points;
    size_t next = 0;  // first point not yet played
    // The tape of the last point played: its next print's number and time.
    std::optional<FakePricePoint> current;
    long long print_no = 0;
    long long printed = 0;
  };
  struct MarketDataSub {
    std::weak_ptr<Session> session;
    const Session* owner = nullptr;
    std::string req, key;
    int granted = 1;
  };
  struct StreamSub {
    std::weak_ptr<Session> session;
    const Session* owner = nullptr;
    std::string req, key;
    std::string tick_type;  // tick-by-tick: "1" Last, "2" AllLast
    bool smart = false;     // depth: smart depth (updateMktDepthL2)
    int rows = 0;           // depth: rows asked
    int bid_rows = 0, ask_rows = 0;  // depth: rows sent so far
    int version = 0;
  };
  std::map<std::string, PathState> _paths;
  std::map<std::string, long long> _day_volume;  // by key, once a point gave one
  std::vector<MarketDataSub> _md_subs;
  std::vector<StreamSub> _tbt_subs, _depth_subs;
  // Tick-by-tick and depth requests and their cancels (fake_tws_path.cpp); called with `_mu`
  // held; false when `r` is none of them.
  bool handle_stream(const std::shared_ptr<Session>& s, const FakeRequest& r, int version, std::string& out);
  std::string book_frames_locked(StreamSub& sub, const FakePricePoint& pt);
  std::mutex _path_mu;  // one path replay at a time, its frames sent before the next one
  std::thread _path_poller;
  void path_poll_loop();
  // Called with `_mu` held: the frames of the orders of `key` this touch crosses.
  std::string cross_orders_locked(const std::string& key, double last, double bid, double ask);
  void add_market_data_sub(const std::shared_ptr<Session>& s, const std::string& req, const std::string& key,
                           int granted);
  void cancel_market_data_sub(const Session* s, const std::string& req);
};

}  // namespace zetrona::testing
