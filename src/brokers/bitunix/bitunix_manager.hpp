// The Bitunix adapter: USDT perpetual futures through the exchange's signed REST service and its
// public and private WebSockets. The public feed keeps per symbol a local depth book, a trade
// buffer (`_ts_buffer`, 200 prints, numbered adapter-wide) and a level-1 ticker; the private feed
// logs in and reports order, position, TP/SL and balance events to the log. Each socket has one
// supervisor thread that rebuilds it after a back-off (3 s doubling to 60 s, back to 3 s at any
// open). Subscriptions follow the ownership rule of the interface and are capped at 12 symbols.
// Every container shared between threads is guarded and readers get copies. No operation throws.
#pragma once

#include "brokers/adapter.hpp"
#include "brokers/bitunix/bitunix_rest.hpp"
#include "brokers/bitunix/bitunix_rules.hpp"
#include "brokers/bitunix/bitunix_wire.hpp"
#include "brokers/trade_buffer.hpp"
#include "brokers/ws_feed.hpp"
#include "platform/clock.hpp"
#include "platform/ws_client.hpp"

#include <atomic>
#include <chrono>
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

class BitunixManager final : public BrokerAdapter {
 public:
  // Exchange addresses (`_BASE_REST`, `_WS_PUBLIC`, `_WS_PRIVATE`).
  static constexpr const char* BASE_REST = "https://fapi.bitunix.com/api/v1/futures";
  static constexpr const char* WS_PUBLIC = "wss://fapi.bitunix.com/public/";
  static constexpr const char* WS_PRIVATE = "wss://fapi.bitunix.com/private/";
  static constexpr size_t DESIRED_CAP = 12;  // `_DESIRED_CAP`
  static constexpr size_t TS_MAX = 200;      // `_ts_max`

  struct Options {
    std::string rest_base = BASE_REST;
    std::string ws_public = WS_PUBLIC;
    std::string ws_private = WS_PRIVATE;
    std::chrono::milliseconds rest_timeout{8000};
    platform::WsOptions ws;  // protocol pings every 15 s, answered within 10 s
    std::chrono::milliseconds keepalive{20000};  // the app-level ping; 0: no keep-alive thread
    double backoff_start = 3.0, backoff_max = 60.0;  // seconds
    double resubscribe_gap = 0.25;                   // seconds between re-subscriptions at an open
    double quote_rest_gap = 2.0;                     // seconds between REST quote attempts per symbol
    double bars_ttl = 15.0;                          // seconds a bar list is answered from the cache
  };

  explicit BitunixManager(platform::Clock& clock, Options options);
  explicit BitunixManager(platform::Clock& clock = platform::system_clock()) : BitunixManager(clock, Options{}) {}
  ~BitunixManager() override;

  std::string name() const override { return "Bitunix"; }
  bool connected() const override { return _connected.load(); }
  std::string status_label() const override;
  std::string data_tier() const override { return connected() ? TIER_1 : TIER_3; }

  // `settings`: `api_key`, `secret_key` (other keys ignored).
  std::pair<bool, std::string> connect(const Json& settings) override;
  std::pair<bool, std::string> connect(const std::string& api_key, const std::string& secret_key);
  std::string disconnect() override;
  Json set_position_mode(const std::string& mode = "ONE_WAY");

  // ---- feeds (bitunix_feeds.cpp)
  bool offers(Feature f) const override {
    return f == Feature::subscribe_symbol || f == Feature::ts_buffer || f == Feature::get_bars;
  }
  bool subscribe_symbol(const std::string& symbol, bool with_l2 = true) override;
  void unsubscribe_symbol(const std::string& symbol) override;
  const TradeBuffer* ts_buffer() const override { return &_ts_buffer; }
  std::optional<L2Snapshot> get_l2_snapshot(const std::string& ticker) override;
  std::optional<std::vector<TapeTrade>> get_time_and_sales(const std::string& ticker) override;

  // ---- market data (bitunix_market.cpp)
  Json get_quote(const std::string& ticker) override;
  Json get_top_gainers(int limit = 10) override;
  std::vector<BrokerBar> get_bars(const std::string& ticker, const std::string& bar_size = "1 min",
                                  const std::string& duration = "1 D") override;

  // ---- trading (bitunix_orders.cpp). Without a direction an entry is long; a close without one
  // takes its side from the open position.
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
  // The priced P&L, or null.
  Json get_open_position(const std::string& ticker);

  // ---- members other modules read
  bool _ws_ready() const { return _ready.load(); }
  bool _ws_priv_authenticated() const { return _priv_auth.load(); }
  double _ws_backoff_s() const;
  std::vector<std::string> _subscribed_symbols() const;
  std::vector<std::string> _desired_symbols() const;  // oldest request first
  long long _ts_seq() const;
  // The precision record of a symbol (the price tick, the price and quantity decimals), fetched
  // once from the trading pairs.
  bitunix::PairSpec _pair_spec(const std::string& symbol);
  std::optional<double> _price_tick(const std::string& symbol);
  double _round_price(const std::string& symbol, double price);
  bitunix::RestClient& rest() { return _rest; }
  platform::Clock& clock() const { return _clock; }

  // Feed handlers, public for recorded-message tests and benchmarks: one public message as the
  // socket delivers it, at `arrival` epoch seconds.
  // `in_place` false: every message through the parsed document (the readers' comparison).
  void _on_public_message(const std::string& text, double arrival, bool in_place = true);

 private:
  enum class Kind { pub, priv };
  struct Socket;

  platform::Clock& _clock;
  Options _opt;
  bitunix::RestClient _rest;
  std::mutex _conn_mu;  // connect and disconnect, one at a time
  std::atomic<bool> _connected{false};
  std::atomic<bool> _ready{false};
  std::atomic<bool> _priv_auth{false};
  std::atomic<long long> _gen{0};
  platform::Event _stop_ping;  // stops the keep-alive and interrupts the supervisors' back-off
  std::thread _pub_thread, _priv_thread, _ping_thread;

  Backoff _backoff;  // one for both sockets
  WsFeed _feed_pub, _feed_priv;
  std::shared_ptr<platform::WsClient> socket_of(Kind k) const;

  // Feed state under `_lock`.
  mutable std::mutex _lock;
  std::map<std::string, bitunix::LocalBook> _l2_book;
  long long _seq = 0;  // `_ts_seq`: never reset
  struct CachedTicker {
    bitunix::Ticker t;
    long long epoch = 0;  // the public socket's open during which it arrived
  };
  std::map<std::string, CachedTicker> _ticker_cache;
  long long _pub_epoch = 0;  // counts the public socket's opens
  std::set<std::string> _subscribed;
  std::vector<std::pair<std::string, double>> _desired;  // symbol, time of the last request
  std::set<std::string> _owned;  // symbols whose subscriber still holds them
  TradeBuffer _ts_buffer{TS_MAX};
  std::mutex _send_mu;  // subscribe, unsubscribe and re-subscription sends, one at a time

  // Caches of the market-data operations.
  mutable std::mutex _cache_mu;
  std::map<std::string, double> _last_rest_fallback;
  std::map<std::string, bitunix::PairSpec> _symbol_specs;
  std::map<std::pair<std::string, std::string>, std::pair<double, std::vector<BrokerBar>>> _bars_cache;

  // bitunix_connection.cpp
  void supervise(Kind k, long long gen);
  void keepalive(long long gen);
  platform::WsCallbacks callbacks(Kind k, long long gen, std::shared_ptr<std::atomic<bool>> opened);
  void on_public_open();
  void on_public_close(int code, const std::string& reason);
  void on_private_open(const std::shared_ptr<platform::WsClient>& ws);
  void on_private_message(const std::shared_ptr<platform::WsClient>& ws, const std::string& text);
  void resubscribe(long long gen, const std::shared_ptr<platform::WsClient>& ws);
  void stop_threads();

  // bitunix_feeds.cpp
  bool subscribe_impl(const std::string& symbol, bool owner);
  void ensure_subscribed(const std::string& symbol);
  void answer_ping(platform::WsClient& ws, const Json& msg);
  void dispatch_public(const Json& msg, double arrival);
  bool dispatch_in_place(const std::string& text, double arrival);
  void disconnect_locked();

  // The feed's last for `symbol` while the socket that brought it is open.
  std::optional<double> cached_last(const std::string& symbol) const;

  // bitunix_orders.cpp
  // `text` with the API key and the secret masked (venues quote them back in refusals).
  std::string scrubbed(const std::string& text) const;
  // The refusal of a ticker whose exchange symbol is not a plain instrument name; nullopt when fine.
  std::optional<std::string> symbol_refusal(const std::string& ticker) const;
  // The pending position of `ticker`, `position_id` narrowing the read to one position.
  Json read_position(const std::string& ticker, const std::string& position_id);
  Json position_after_timeout(const std::string& ticker);
};

// `_to_symbol` (module function).
inline std::string _to_symbol(const std::string& ticker) { return bitunix::to_symbol(ticker); }

// The process-wide adapter `_bitunix` (created on first use, never destroyed).
BitunixManager& _bitunix();

}  // namespace zetrona::brokers
