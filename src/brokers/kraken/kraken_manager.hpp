// The Kraken adapter: spot trading in USD pairs, long only, through the exchange's signed REST
// service and its public version 2 WebSocket. The spot account has no position object: the
// balance says how much is held and the local ledger (kraken_positions.json) at what cost.
// The pair table (precision and minimums) is loaded at connect and at most every 6 h, retried at
// most once a minute, and swapped whole so no reader sees half of it. The feed keeps per symbol a
// 10-level book, a trade buffer (`_ts_buffer`, 200 prints keyed by the exchange's `trade_id`) and
// a level-1 ticker that counts only while the socket is open. One supervisor thread rebuilds a
// dropped socket after a back-off (3 s doubling to 60 s, back to 3 s at any open); there is never
// more than one socket. Public REST calls pass one 1.05 s gate; private calls are signed and never
// wait on it. Every container shared between threads is guarded and readers get copies. No
// operation throws.
#pragma once

#include "brokers/adapter.hpp"
#include "brokers/kraken/kraken_ledger.hpp"
#include "brokers/kraken/kraken_rest.hpp"
#include "brokers/kraken/kraken_wire.hpp"
#include "brokers/trade_buffer.hpp"
#include "brokers/ws_feed.hpp"
#include "platform/clock.hpp"
#include "platform/ws_client.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zetrona::brokers {

class KrakenManager final : public BrokerAdapter {
 public:
  // Exchange addresses (`_BASE_REST` without "/0", `_WS_PUBLIC`).
  static constexpr const char* BASE_REST = "https://api.kraken.com";
  static constexpr const char* WS_PUBLIC = "wss://ws.kraken.com/v2";
  static constexpr size_t TS_MAX = 200;              // `_ts_max`
  static constexpr double PAIRS_TTL = 21600.0;       // `_PAIRS_TTL`, seconds
  static constexpr double MIN_24H_USD = 250000.0;    // `_MIN_24H_USD`

  struct Options {
    std::string rest_base = BASE_REST;
    std::string ws_public = WS_PUBLIC;
    std::chrono::milliseconds public_timeout{10000};
    std::chrono::milliseconds private_timeout{15000};
    double public_min_interval = kraken::RestClient::PUBLIC_MIN_INTERVAL;
    platform::WsOptions ws = default_ws();  // protocol pings every 20 s, answered within 10 s
    double backoff_start = 3.0, backoff_max = 60.0;  // seconds
    double resubscribe_gap = 0.25;                   // seconds between re-subscriptions at an open
    double quote_rest_gap = 2.0;                     // seconds between REST quote attempts per symbol
    double bars_ttl = 15.0;                          // seconds a bar list is answered from the cache
    double pairs_retry = 60.0;                       // seconds between two pair-table load attempts
    double fill_wait_step = 0.4;                     // the i-th fill or stop read waits i × this
    // A book whose checksum keeps failing: the first new snapshot is asked at once, the next ones
    // after book_retry_start, then twice that, ...; after book_quick_tries snapshots that did not
    // check, the symbol is kept without a book and asked again every book_retry_slow. A book that
    // has checked for book_retry_reset since its snapshot starts the count again.
    double book_retry_start = 2.0, book_retry_slow = 300.0, book_retry_reset = 60.0;  // seconds
    int book_quick_tries = 3;
    // The ledger file; empty: beside the executable when installed, else the working folder.
    std::filesystem::path ledger_path;
    static platform::WsOptions default_ws() {
      platform::WsOptions o;
      o.ping_interval = std::chrono::milliseconds(20000);
      o.ping_timeout = std::chrono::milliseconds(10000);
      return o;
    }
  };

  explicit KrakenManager(platform::Clock& clock, Options options);
  explicit KrakenManager(platform::Clock& clock = platform::system_clock()) : KrakenManager(clock, Options{}) {}
  ~KrakenManager() override;

  std::string name() const override { return "Kraken"; }
  bool connected() const override { return _connected.load(); }
  std::string status_label() const override;
  std::string data_tier() const override { return connected() ? TIER_1 : TIER_3; }

  // `settings`: `api_key`, `secret_key` (other keys ignored).
  std::pair<bool, std::string> connect(const Json& settings) override;
  std::pair<bool, std::string> connect(const std::string& api_key, const std::string& secret_key);
  std::string disconnect() override;

  // ---- pairs, balances, ledger (kraken_pairs.cpp)
  bool offers(Feature f) const override {
    return f == Feature::subscribe_symbol || f == Feature::ts_buffer || f == Feature::get_bars ||
           f == Feature::pair_spec;
  }
  std::optional<PairSpec> pair_spec(const std::string& symbol) override { return _spec(symbol); }
  std::string buffer_key(const std::string& ticker) const override;
  // Loads the table when due (`force`: now). Raises on a refusal or a transport failure.
  void _load_pairs(bool force = false);
  // The spec of a USD pair of the exchange, loading the table when due (a failure is printed and
  // the table in hand is used); nullopt when the pair is unknown.
  std::optional<PairSpec> _spec(const std::string& ticker);
  std::shared_ptr<const kraken::PairTable> pairs() const;
  // The feed's key of a ticker: its pair's wsname (loading the table when due), else the
  // normalised ticker followed by "/USD".
  std::string to_symbol(const std::string& ticker);
  // Null when unreadable (never an empty map for a failed read).
  std::optional<Json> _balances();
  std::optional<double> _cash_usd();
  kraken::Ledger& ledger() { return _ledger; }
  kraken::RestClient& rest() { return _rest; }
  platform::Clock& clock() const { return _clock; }

  // ---- feed (kraken_feeds.cpp)
  bool subscribe_symbol(const std::string& symbol, bool with_l2 = true) override;
  void unsubscribe_symbol(const std::string& symbol) override;
  const TradeBuffer* ts_buffer() const override { return &_ts_buffer; }
  std::optional<L2Snapshot> get_l2_snapshot(const std::string& ticker) override;
  std::optional<std::vector<TapeTrade>> get_time_and_sales(const std::string& ticker) override;

  // ---- market data (kraken_market.cpp)
  Json get_quote(const std::string& ticker) override;
  Json get_top_gainers(int limit = 10) override;
  std::vector<BrokerBar> get_bars(const std::string& ticker, const std::string& bar_size = "1 min",
                                  const std::string& duration = "1 D") override;

  // ---- trading (kraken_orders.cpp). Long only: a short direction is refused and sends nothing.
  Json place_bracket_order(const std::string& ticker, double qty, double entry, double stop, double target) override;
  Json place_bracket_order(const std::string& ticker, double qty, double entry, double stop, double target,
                           const std::string& direction);
  Json place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth = false) override;
  Json place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth,
                         const std::string& direction);
  Json get_pnl(const std::string& ticker) override;
  Json partial_close(const std::string& ticker, double qty, const std::string& direction = "long") override;
  Json close_position(const std::string& ticker, const std::string& direction = "", bool emergency = false) override;
  Json set_stop_order(const std::string& ticker, double qty, double stop_price) override;
  Json set_stop_order(const std::string& ticker, double qty, double stop_price, const std::string& direction);
  Json set_leverage(const std::string& ticker, int leverage, const std::string& margin_mode = "isolated");
  Json get_fills(const std::string& ticker, const Json& since = nullptr) override;
  // The priced P&L, the unknown-state record, or null when flat.
  Json get_open_position(const std::string& ticker);

  // ---- members other modules and tests read
  bool _ws_ready() const { return _ready.load(); }
  double _ws_backoff_s() const;
  std::vector<std::string> _subscribed_symbols() const;
  std::vector<std::string> _desired_symbols() const;
  size_t socket_count() const { return _feed.alive(); }

  // Feed handler, public for recorded-message tests and benchmarks: one message as the socket
  // delivers it, at `arrival` epoch seconds.
  // `in_place` false: every message through the parsed document (the readers' comparison).
  void _on_message(const std::string& text, double arrival, bool in_place = true);

 private:
  platform::Clock& _clock;
  Options _opt;
  kraken::RestClient _rest;
  kraken::Ledger _ledger;
  std::mutex _conn_mu;  // connect and disconnect, one at a time
  std::atomic<bool> _connected{false};
  std::atomic<bool> _ready{false};
  std::atomic<long long> _gen{0};
  platform::Event _stop;  // interrupts the supervisor's back-off and the re-subscription gaps
  std::thread _ws_pub_thread;

  Backoff _backoff;
  WsFeed _feed;
  std::shared_ptr<platform::WsClient> socket() const { return _feed.socket(); }

  // Pair table, swapped whole.
  mutable std::mutex _pairs_mu;
  std::shared_ptr<const kraken::PairTable> _pairs;
  std::optional<double> _pairs_ts;   // steady seconds of the last successful load
  std::optional<double> _pairs_try;  // steady seconds of the last attempt
  std::mutex _pairs_load_mu;

  // Feed state under `_lock`; `_sub_lock` is always taken before it, never after.
  mutable std::mutex _lock;
  std::mutex _sub_lock;
  std::map<std::string, kraken::Book> _l2_book;
  std::set<std::string> _book_resync;  // books dropped on a checksum mismatch, awaiting their snapshot
  struct BookRetry {
    int failures = 0;          // books that did not check since the symbol's book last held
    double due = -1;           // steady seconds at which the next snapshot is asked; -1: none waiting
    double since = -1;         // steady seconds of the snapshot the book in hand came from
  };
  std::map<std::string, BookRetry> _book_retry;
  // The earliest `due` of `_book_retry` (infinity: none), read by the socket thread at each message.
  std::atomic<double> _book_retry_next{std::numeric_limits<double>::infinity()};
  struct CachedTicker {
    kraken::Ticker t;
    long long epoch = 0;  // the socket open during which it arrived
  };
  std::map<std::string, CachedTicker> _ticker_cache;
  long long _open_epoch = 0;
  std::set<std::string> _subscribed;
  std::set<std::string> _desired;
  TradeBuffer _ts_buffer{TS_MAX};

  // Caches of the market-data operations.
  mutable std::mutex _cache_mu;
  std::map<std::string, double> _last_rest_fallback;
  std::map<std::pair<std::string, int>, std::pair<double, std::vector<BrokerBar>>> _bars_cache;

  // kraken_connection.cpp
  void supervise(long long gen);
  platform::WsCallbacks callbacks(long long gen, std::shared_ptr<std::atomic<bool>> opened);
  void on_open();
  void on_close(int code, const std::string& reason);
  void resubscribe(long long gen, const std::shared_ptr<platform::WsClient>& ws);
  void disconnect_locked();

  // kraken_feeds.cpp
  bool subscribe_impl(const std::string& sym);
  void ensure_subscribed(const std::string& sym);
  void dispatch(const Json& msg, double arrival);
  void dispatch_one(const Json& msg, double arrival);
  void apply_feed(const kraken::FeedMessage& f);
  void resync_book(const std::string& sym);
  // A failed checksum of `sym`'s book: counts it and plans the next snapshot (under `_lock`);
  // answers the console line, and whether to ask now.
  std::pair<std::string, bool> plan_book_retry(const std::string& sym, const std::string& why, double now);
  void book_retries_due();
  void note_book_retry_next();  // under `_lock`

  // kraken_orders.cpp
  // What an order executed. An answer that cannot be an execution (a volume below 0 or beyond the
  // order's, a price not above 0, a negative or unreadable fee, a closed order with nothing
  // executed) is `unreadable`: the fill is unknown, never taken as none or as its values.
  struct Fill {
    double qty = 0, price = 0;
    bool unreadable = false;
    std::string why;  // what made it unreadable
  };
  std::pair<double, std::string> _validate_order(const PairSpec& spec, double qty, double price);
  Fill _read_fill(const std::string& txid, int retries = 3);
  std::string _find_stop_txid(const PairSpec& spec, int retries = 3);
  void _cancel_all_orders(const PairSpec& spec);
  struct Sale {
    bool ok = false;
    std::string txid, error;
    bool unclear = false;  // no clear answer: the sale may have been carried out
  };
  Sale _market_sell(const PairSpec& spec, double qty);
  double _rebuild_avg_cost(const PairSpec& spec, double qty_held);
  std::vector<Json> _trades_history(const PairSpec& spec, std::optional<double> since);
  Json pnl_of(const PairSpec& spec, const std::string& ticker);
  Json position_record(const PairSpec& spec, const std::string& ticker, const std::optional<Json>& balances);
  Json limit_unclear(const PairSpec& spec, const std::string& ticker, const std::string& volume,
                     const std::string& price, const std::string& why);
  Json entry_after_fill(const PairSpec& spec, const std::string& ticker, const std::string& txid, Fill fill,
                        double entry, double stop, double target, bool timed_out);
  void wait_step(int attempt);
};

namespace kraken {
// `_to_symbol` (module function): the wsname of the ticker's pair through `_kraken`, else the
// normalised ticker followed by "/USD" (BTCUSDT, XBTUSD, PF_XBTUSD and BTC/USD give BTC/USD).
std::string _to_symbol(const std::string& ticker);
}  // namespace kraken

// The process-wide adapter `_kraken` (created on first use, never destroyed).
KrakenManager& _kraken();

}  // namespace zetrona::brokers
