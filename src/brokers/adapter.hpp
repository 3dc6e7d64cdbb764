// The one interface every broker sits behind. The engine, the scans, the tape gate and the bridge
// hold a broker only as a `BrokerAdapter` and exchange the records of records.hpp with it.
// No operation throws: a failure is a record with `ok` false and a French `message` (reads answer
// an empty record, an empty list or nullopt). Adapters are process-wide and called from many
// threads at once; each one states its own threading.
//
// Orders: every order entry point (`place_bracket_order`, `place_limit_order`,
// `place_forex_order`, `set_stop_order`, `partial_close`) refuses a quantity or a price that is
// not a finite number above 0, and a symbol it does not accept, with `ok` false and a French
// `message` before anything reaches the broker (brokers/order_checks.hpp holds the checks). An
// answer always describes the order that was sent: a quantity the venue trades in whole units
// goes out as the whole units below it (never rounded up), is refused below one unit, and is
// echoed as sent.
#pragma once

#include "brokers/records.hpp"
#include "brokers/trade_buffer.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::brokers {

// Operations beyond the core interface that only some adapters offer. Callers ask `offers()`
// first and otherwise go without.
enum class Feature {
  subscribe_symbol,    // subscribe_symbol / unsubscribe_symbol
  ts_buffer,           // ts_buffer(): the trade buffer
  get_bars,
  get_volume_profile,
  get_short_availability,
  check_tradable,
  get_forex_board,
  market_pulse,        // market_pulse(): the last MarketPulse
  request_history,     // request_history(): the caller's own historical request
  pair_spec,           // pair_spec(): a crypto pair's order minimums
};

class BrokerAdapter {
 public:
  // Data tiers (text values equal to their names). `data_tier` may also answer "LIVE".
  static constexpr const char* TIER_1 = "TIER_1";  // live depth and trade prints
  static constexpr const char* TIER_2 = "TIER_2";  // level 1 only (the default)
  static constexpr const char* TIER_3 = "TIER_3";  // no live feed
  static constexpr const char* TIER_LIVE = "LIVE";

  BrokerAdapter() = default;
  BrokerAdapter(const BrokerAdapter&) = delete;
  BrokerAdapter& operator=(const BrokerAdapter&) = delete;
  virtual ~BrokerAdapter() = default;

  // 1-4. Properties. `name` is "IBKR", "Bitunix", "Kraken" or "Oanda".
  virtual std::string name() const = 0;
  virtual bool connected() const = 0;
  virtual std::string status_label() const = 0;
  virtual std::string data_tier() const { return TIER_2; }

  // 5-6. `settings` holds the adapter's own named settings (stocks: `host`, `port`).
  virtual std::pair<bool, std::string> connect(const Json& settings) = 0;
  virtual std::string disconnect() = 0;

  // 7. BrokerQuote, or the empty record.
  virtual Json get_quote(const std::string& ticker) = 0;
  // 8. List of GainerRow (possibly the single market-closed row).
  virtual Json get_top_gainers(int limit = 10) = 0;
  // 9-10. OrderResult.
  virtual Json place_bracket_order(const std::string& ticker, double qty, double entry, double stop,
                                   double target) = 0;
  virtual Json place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth = false) = 0;
  // 11. PnlReport.
  virtual Json get_pnl(const std::string& ticker) = 0;
  // 12. CloseResult. `direction` "long" or "short"; empty means "not given" and each adapter applies
  // its own default. `emergency` closes at any price.
  virtual Json close_position(const std::string& ticker, const std::string& direction = "",
                              bool emergency = false) = 0;

  // 13. Top of the book; nullopt when not offered, not connected or empty.
  virtual std::optional<L2Snapshot> get_l2_snapshot(const std::string& ticker);
  // 14. The newest 50 prints, oldest first; nullopt when not offered.
  virtual std::optional<std::vector<TapeTrade>> get_time_and_sales(const std::string& ticker);
  // 15. Buying power; nullopt when unknown or disconnected.
  virtual std::optional<double> get_buying_power();
  // 16. FillsReport. `since`: epoch seconds, an ISO 8601 text, or null (the whole session).
  virtual Json get_fills(const std::string& ticker, const Json& since = nullptr);
  // 17. PartialCloseResult; by default closes the whole position (`qty` unused).
  virtual Json partial_close(const std::string& ticker, double qty, const std::string& direction = "long");
  // 18. {ok, message}.
  virtual Json set_stop_order(const std::string& ticker, double qty, double stop_price);
  // How much of `ticker`'s position of `direction` the venue's working stop orders (on the side
  // that flattens it) cover now; nullopt when this adapter cannot tell, the default. An order
  // the venue has not yet answered counts as working: a stop is never doubled on a guess.
  virtual std::optional<double> working_stop_qty(const std::string& ticker, const std::string& direction = "long");
  // 19. ForexQuote, or the empty record.
  virtual Json get_forex_quote(const std::string& pair);
  // 20. OrderResult. An empty `order_type` means "not given": each adapter applies its own default.
  virtual Json place_forex_order(const std::string& pair, double units, const std::string& direction, double entry,
                                 double stop, double target, const std::string& order_type = "");
  // 21. CloseResult.
  virtual Json close_forex_position(const std::string& pair, const std::string& direction);
  // 22. PnlReport in its forex form.
  virtual Json get_forex_pnl(const std::string& pair);

  // ---- optional operations (see Feature) ----
  virtual bool offers(Feature) const { return false; }

  // True only when this very call created the symbol's trade (and, with `with_l2`, depth)
  // subscription; that caller alone releases it with `unsubscribe_symbol`, which also discards
  // the symbol's prints and book for every reader.
  virtual bool subscribe_symbol(const std::string& symbol, bool with_l2 = true);
  virtual void unsubscribe_symbol(const std::string& symbol);
  // The key of `ticker`'s list in `ts_buffer()` and of its book: the upper-cased, trimmed ticker
  // by default; the crypto adapters answer their exchange symbol ("BTCUSDT", "BTC/USD").
  virtual std::string buffer_key(const std::string& ticker) const;
  // The trade buffer (`_ts_buffer`) keyed by the adapter's symbol key; nullptr when not offered.
  virtual const TradeBuffer* ts_buffer() const { return nullptr; }
  // Bars in time order (oldest first); empty when unavailable. Sizes and durations in use:
  // "1 min"/"1 D", "5 mins"/"2 D", "5 mins"/"1 D", "1 day"/"1 Y".
  virtual std::vector<BrokerBar> get_bars(const std::string& ticker, const std::string& bar_size = "1 min",
                                          const std::string& duration = "1 D");
  // VolumeProfile, ShortAvailability, TradableCheck: the empty record when not offered.
  virtual Json get_volume_profile(const std::string& ticker);
  virtual Json get_short_availability(const std::string& ticker);
  virtual Json check_tradable(const std::string& ticker, double qty = 1);
  // List of ForexBoardRow; `pairs` nullopt for the adapter's own list.
  virtual Json get_forex_board(const std::optional<std::vector<std::string>>& pairs = std::nullopt);
  // The last MarketPulse, or null before the second gainers fetch.
  virtual Json market_pulse() const { return nullptr; }
  // The caller's own historical request with its own wait and no bar cache (the scans and the
  // radar). Not offered: {ok false, error "Historique non supporté par ce broker"}.
  virtual HistoryAnswer request_history(const HistoryRequest& request);
  // The pair's trading rules (`ordermin`, `costmin`); nullopt when not offered or unknown.
  virtual std::optional<PairSpec> pair_spec(const std::string& symbol);

  // True for the crypto adapters.
  bool is_crypto() const;
};

// True when `tier` counts as live data for the engine ("LIVE", "PAPER", TIER_1, TIER_2).
bool is_live_tier(const std::string& tier);

}  // namespace zetrona::brokers
