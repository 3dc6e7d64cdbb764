// The radar pre-gate: the free front of the engine's candidate search. `momentum_prescan` reads the
// 1-minute bars of every top gainer (no subscription, no model call) and sorts them hot, base or
// dead fade; `tick_burst_confirm` proves real acceleration of the hottest one on a short trades-only
// feed before the engine pays for a scan. The same module gives the focus its FCNH reading (first
// 1-minute candle to make a new high after a pullback) and the 5-minute re-entry context.
//
// Thresholds lean towards passing, except where data is missing: the burst fails closed (no prints,
// no wake-up) and an unavailable re-entry context means no re-entry. No function throws. The one
// piece of state, the re-entry context cache, is guarded by its own lock and answers copies.
#pragma once

#include "brokers/adapter.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace zetrona::selection {

inline constexpr double PREFILTER_MIN_PRICE = 0.5;
inline constexpr double PREFILTER_MAX_PRICE = 10.0;
inline constexpr long long PREFILTER_MIN_VOLUME = 500000;
inline constexpr double PREFILTER_MIN_RELVOL = 3.0;
inline constexpr double PREFILTER_MAX_SPREAD_PCT = 3.0;
inline constexpr double PREFILTER_MIN_VOLUME_USD_CRYPTO = 250000;
inline constexpr double PREFILTER_HOD_DEAD_PCT = 30.0;
inline constexpr double PREFILTER_MOVE_MIN_PCT = 1.5;
inline constexpr int PREFILTER_LONG_WINDOW_MIN = 15;
inline constexpr double PREFILTER_MOVE_15M_PCT = 4.0;
inline constexpr int BURST_DURATION_SEC = 10;
inline constexpr int BURST_MIN_TRADES = 8;
inline constexpr double BURST_CVD_MIN_PCT = 5.0;
inline constexpr double BURST_AGGR_MIN_PCT = 55.0;
inline constexpr double BURST_RECHECK_MOVE_PCT = 15.0;
inline constexpr int PREGATE_MUTE_MAX_PER_HOUR = 3;
inline constexpr int REENTRY_TTL_SEC = 300;  // life of a cached re-entry context
// Characters that mark warrants, rights, units and preferred shares.
inline constexpr const char* NON_COMMON_MARKERS[] = {".", "-", "+", "=", "/"};

// One ticker's 1-minute reading. `ticker`, `price` and `volume` are added by the prescan.
struct MomentumSignals {
  std::string ticker;
  double price = 0;  // 4 decimals
  double volume = 0;
  double ema9_1m = 0;                    // 4 decimals
  std::optional<std::string> ema_slope;  // "rising", "falling", "flat"; empty with too few bars
  double move_1min = 0, move_prev1min = 0, move_2min = 0, move_long = 0;  // 2 decimals
  std::string hot_reason;                // "burst", "soutenu", "grimpeur 15m +x.x%", or empty
  long long vol_last_bar = 0;
  double drop_from_high = 0;             // 1 decimal
  std::optional<double> ext_vs_ema_pct;  // 2 decimals; absent with too few bars
  std::string verdict = "base";          // "hot", "base" or "fade"
  // {ticker, price, volume, ema9_1m, ema_slope, move_1min, move_prev1min, move_2min, move_long,
  //  hot_reason, vol_last_bar, drop_from_high, ext_vs_ema_pct?, verdict}; the first three only
  // when the prescan set them.
  Json to_json() const;
};

struct PrescanResult {
  std::vector<MomentumSignals> hot;  // by move_2min, then move_1min, descending
  std::vector<MomentumSignals> base;
  std::vector<std::string> faded;
  int scanned = 0;
  std::map<std::string, int> rejected;  // "prix bas", "prix haut", "relvol", "volume $", "volume", "spread"
  Json to_json() const;                 // {hot, base, faded, scanned, rejected}
};

struct PrescanOptions {
  std::set<std::string> exclude;  // compared upper-cased
  double min_price = PREFILTER_MIN_PRICE;
  double min_volume = static_cast<double>(PREFILTER_MIN_VOLUME);
  double max_price = PREFILTER_MAX_PRICE;
  double min_relvol = PREFILTER_MIN_RELVOL;
  int limit = 10;  // top gainers fetched and swept
};

struct BurstResult {
  bool accelerating = false;
  double cvd_pct = 0.0;         // 1 decimal
  double aggressor_pct = 50.0;  // 1 decimal
  double tps = 0.0;             // 1 decimal
  int n_trades = 0;
  std::string reason;
  bool insufficient = true;  // too few prints to conclude, and every failure answer
  // True only for the call that created the subscription. With `keep_subscription` the caller
  // then owns it and must release it; a caller that gets false must never release it.
  bool owned = false;
  // False when nothing was read (a refusal or a failure): the count of prints is then unknown,
  // never "none", and `to_json` gives `n_trades` null.
  bool read = true;
  Json to_json() const;  // {accelerating, cvd_pct, aggressor_pct, tps, n_trades, reason, insufficient, owned}
};

struct FcnhResult {
  bool fcnh = false;
  bool pullback_established = false;
  double cur_high = 0, prev_high = 0, pullback_low = 0;  // 4 decimals
  int n_pullback = 0;
  double ema9 = 0;            // 4 decimals
  double ema9_slope_pct = 0;  // 2 decimals
  std::string reason;
  double last_close = 0;  // 4 decimals
  bool below_ema9 = false;
  bool bearish_marubozu = false;
  std::string marubozu_reason;
  Json to_json() const;
};

struct ReentryContext {
  bool available = false;
  double price = 0;    // last 5-minute close
  double vwap_4h = 0;  // 4 decimals: VWAP of today's bars from 04:00 US Eastern; 0 for crypto
  double ema200_5m = 0, ema9_5m = 0;  // 0 when the stack has none
  std::optional<std::string> magnet;  // "BELOW_EMA9", "GLUED", "EXTENDED", "RIDING"
  std::string reason;
  Json to_json() const;  // {available, price, vwap_4h, ema200_5m, ema9_5m, magnet, reason}
};

// `broker` may be null (missing). Every function answers its record and never throws.
PrescanResult momentum_prescan(brokers::BrokerAdapter* broker, const PrescanOptions& options = {});

// Blocks the calling thread for `duration_sec` on `clock`, polling the trade buffer every 0.1 s.
// Subscribes trades only; releases on every way out a subscription it created, unless
// `keep_subscription` (the answer's `owned` then tells the caller it must release it).
BurstResult tick_burst_confirm(brokers::BrokerAdapter* broker, const std::string& ticker,
                               double duration_sec = BURST_DURATION_SEC, bool keep_subscription = false,
                               platform::Clock& clock = platform::system_clock());

FcnhResult detect_fcnh(brokers::BrokerAdapter* broker, const std::string& ticker);

// `force` skips the cache read; the new reading is still stored. Only available contexts are cached.
ReentryContext reentry_context(brokers::BrokerAdapter* broker, const std::string& ticker, bool force = false,
                               platform::Clock& clock = platform::system_clock());
void clear_reentry_cache();

// The running tally of a burst. A print is known by its `seq`, else by (ts, price, qty, side); the
// set of known prints is bounded (past the bound the oldest go, long after they left the symbol's
// list, which holds the newest few hundred). Prints with a non-finite price or quantity are
// unreadable: known, never counted.
class BurstTally {
 public:
  explicit BurstTally(size_t bound = 4096) : _bound(bound == 0 ? 1 : bound) {}
  // Prints already buffered when the burst starts: known, not counted.
  void mark_seen(const std::vector<brokers::TapeTrade>& prints);
  // Counts the prints of one copy of the list that were not known yet.
  void count_new(const std::vector<brokers::TapeTrade>& prints);
  double buy() const { return _buy; }
  double sell() const { return _sell; }
  int count() const { return _count; }

 private:
  struct Key {
    bool by_seq = false;
    long long seq = 0;
    double ts = 0, price = 0, qty = 0;
    bool buy = false;
    bool operator==(const Key& o) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  bool first_time(const brokers::TapeTrade& p);
  size_t _bound;
  std::unordered_set<Key, KeyHash> _known;
  std::deque<Key> _order;
  double _buy = 0, _sell = 0;
  int _count = 0;
};

// ---- internals, exposed for the tests ----
// The last `minutes` 1-minute bars: the broker's own history request (6 s wait, no bar cache) when
// it offers one, else `get_bars`; empty on any error.
std::vector<brokers::BrokerBar> _fetch_1m_bars(brokers::BrokerAdapter& broker, const std::string& ticker,
                                               int minutes = 12);
MomentumSignals _momentum_signals(brokers::BrokerAdapter& broker, const std::string& ticker, double price,
                                  double high);
bool _is_tradable_symbol(const std::string& ticker);
// EMA seeded with the first value (not the SMA-seeded series of the EMA stack); 0 when empty.
double _ema(const std::vector<double>& values, int period = 9);

}  // namespace zetrona::selection
