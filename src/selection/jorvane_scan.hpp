// Jorvane's stock and crypto scan, its candidate half: the broker's top gainers, minus those in
// cool-down, ranked, checked one by one against live level-1 data, the hard guards and the
// trader-profile thresholds, and enriched (5-minute structure, fundamentals, after-hours origin,
// borrow data) into `ScanCandidate` records. The model call that scores them is the scan's other
// half; this half answers either an early `JorvaneScanResult` or the named candidate record it
// consumes. Also the helpers the scans and the runner picker share: the US Eastern clock, the
// common-stock test, the canonical ticker key, the tradable-quantity rule and the fundamentals
// cache (one lookup per ticker per local day, failures included).
//
// Runs on the caller's thread and blocks it (quotes, up to 8 s of bars per stock row, up to 3 s
// of warm-up per crypto row, fundamentals). The caches are guarded; readers get copies.
#pragma once

#include "brokers/adapter.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace zetrona::selection {

// Module switches: a price under the 5-minute EMA9 is flagged, not rejected; borrow data is read.
inline constexpr bool JV_DUMP_GATE_SHADOW = true;
inline constexpr bool JV_BORROW_ENABLED = true;

// ---------------------------------------------------------------------------------------------
// Helpers

// Now in US Eastern time (fixed UTC-5 without the time-zone database).
platform::ZonedTime _now_et(const platform::Clock& clock = platform::system_clock());
// Not empty, and neither a blank nor a dot ("GLU PRA", "AMPG.RT.A" are not common stock).
bool _is_common_stock(const std::string& tk);
// The key of a ticker across venues: BTC, XBT, BTCUSDT, BTC/USD, PF_XBTUSD all give BTC.
std::string _canon_ticker(const std::string& t);
// Crypto: rounded to 8 decimals, never below 0; stocks: the whole part, at least 1.
double _qty_unit(double qty, bool is_crypto);
// A plan's prices in order for its direction ("short", else long): a positive entry, a stop on the
// risk side of it and a target on the reward side, every price positive and finite. A stop or a
// target of exactly 0 is one the plan leaves to the engine and is not judged.
bool plan_in_order(const std::string& direction, double entry, double stop, double target);

// The company lookup behind the fundamentals cache: {float_shares?, mcap?, sector?, shortName?}
// of a ticker, or an error text.
struct FundLookup {
  bool ok = false;
  std::string error;
  Json record = Json::object();
};
using FundFetchFn = std::function<FundLookup(const std::string& ticker)>;

// Fundamentals per ticker for the machine's local day: {float_shares (whole, when positive),
// mcap (when positive), sector ("N/D"), shortName (the ticker)}; the empty record stands for
// unknown. A failure is cached for the day too. Safe from any thread.
class FundamentalsCache {
 public:
  explicit FundamentalsCache(FundFetchFn fetch, platform::Clock& clock = platform::system_clock());
  Json get(const std::string& ticker);
  std::string date() const;

 private:
  FundFetchFn _fetch;
  platform::Clock& _clock;
  mutable std::mutex _mu;
  std::string _date;
  std::map<std::string, Json> _data;
  std::map<std::string, std::shared_ptr<std::mutex>> _inflight;  // one lookup per ticker at a time
};

// The process-wide cache over the company-information client (setting `company_info_url`).
FundamentalsCache& fund_cache();
// Replaces the process-wide cache (tests, tools).
void set_fund_cache(std::shared_ptr<FundamentalsCache> cache);
Json _fund_profile(const std::string& ticker);

// Memories shared with the runner picker: the relative volume seen at its previous run, and each
// accepted float. Process-wide, guarded, never cleared.
class TickerMemory {
 public:
  void set(const std::string& ticker, double value);
  std::optional<double> get(const std::string& ticker) const;
  std::map<std::string, double> snapshot() const;

 private:
  mutable std::mutex _mu;
  std::map<std::string, double> _map;
};
TickerMemory& relvol_memory();
TickerMemory& float_memory();

// ---------------------------------------------------------------------------------------------
// The candidate half

// The six thresholds of the trader profile (disabled: ceilings infinite, floors 0, float absent).
struct ScanProfile {
  std::string jv_hours = "extended";
  double max_price = 20;
  double jv_min_relvol = 5;
  double jv_mcap_max = 500e6;
  std::optional<double> jv_float_max = 20e6;
  long long jv_min_volume = 250000;
  double jv_min_score = 3.0;
  std::optional<double> capital;
  Json raw = Json::object();  // the profile as read
};
// The profile of this broker mode from the settings (`trader_profile_crypto` or
// `trader_profile_intraday`, else `trader_profile`), with `_thr`'s rules.
ScanProfile read_scan_profile(const Json& settings, const std::string& broker_mode);
// One threshold: absent → the default; null, "any" or "" → nullopt (disabled); a number or
// numeric text × unit; anything else → the default × unit.
std::optional<double> _thr(const Json& profile, const std::string& key, double fallback, double unit = 1.0);

struct RejectionNote {
  std::string reason;
  std::string kind;  // "profil" (a trader-profile threshold) or "dur" (a hard guard)
};

// One enriched candidate.
struct ScanCandidate {
  std::string ticker;
  double price = 0, mcap = 0;
  long long volume = 0, avg_vol = 0;
  double relvol = 0, relvol_intraday = 0;
  double float_shares = 0;  // `float`
  std::string float_str = "N/D";
  bool float_warn = false;
  double bid = 0, ask = 0, spread_pct = 0;
  double high_of_day = 0, low_of_day = 0, drop_from_high = 0;
  double change_pct = 0, prev_close = 0;
  std::string exchange = "N/D", sector = "N/D", shortName;
  bool is_fresh_runner = true;
  double ema9_5m = 0, ema26_5m = 0, ema200_5m = 0;
  std::optional<std::string> ema9_5m_slope;
  std::optional<double> ext_above_ema9_pct;
  std::optional<std::string> magnet, stack_order;
  double clean_score = 0;
  bool below_regime = false;
  std::string regime_note;
  double pmh = 0, pml = 0, vwap_4h = 0;
  double psy_support = 0;
  int psy_support_str = 0;
  std::optional<double> dist_support_pct;
  bool dump_shadow = false;
  std::string ah_origin, ah_origin_note;
  double quote_ts = 0;
  bool has_borrow = false;  // the three borrow fields are present
  Json shortable_shares, hard_to_borrow, fee_rate;
  Json to_json() const;  // the record's keys in order (`float` for float_shares)
};

struct ScanCandidates {
  std::vector<ScanCandidate> candidates;
  int scanned = 0;            // gainer rows after the cool-down filter
  std::string scan_time;      // "%B %d %Y %H:%M ET"
  std::string date_text;      // "%B %d %Y"
  bool is_premarket = false;  // before 09:30 ET
  bool open_bridge = false;
  bool market_hours = false;  // 09:30 to 15:59 ET
  std::string broker_mode = "stock";
  std::string lang = "fr";
  brokers::BrokerAdapter* broker = nullptr;
  ScanProfile profile;
  std::map<std::string, RejectionNote> notes;  // by upper-cased ticker
};

using WatchlistFn = std::function<void(const std::string& ticker, const Json& args)>;

struct JorvaneScanArgs {
  std::string lang = "fr";
  brokers::BrokerAdapter* ibkr_manager = nullptr;  // null: the venue's process-wide adapter
  std::optional<std::set<std::string>> rejected_tickers;
  std::string broker_mode = "stock";  // or "crypto"
  std::optional<std::string> forced_ticker;
  std::optional<int> max_candidates = 3;  // below 1 or null: 3
  WatchlistFn watchlist_cb;
  int gainers_limit = 15;
  bool bypass_filters = true;  // a forced row skips the guards and thresholds
};

// What the scan reads besides the broker; unset members use the program's own.
struct ScanSeams {
  platform::Clock* clock = nullptr;
  std::function<Json()> load_settings;                                      // core::load_config
  std::function<Json(const std::string&)> fund_profile;                    // _fund_profile
  std::function<brokers::BrokerAdapter*(const std::string& mode)> default_broker;  // the singletons
  // The model half: the scan log of a retained candidate (ticker, mode, record); empty: none is sent.
  std::function<void(const std::string& ticker, const std::string& mode, const Json& record)> post_scan_log;
  // Where answers that failed to parse are kept (unset: ~/.zetrona/raw_fails).
  std::optional<std::filesystem::path> raw_dump_dir;
};

// An early `JorvaneScanResult` (status, message, candidate null, ranked empty, scanned, and
// skip_kind/target_lost for a lost forced ticker), or the candidates for the model call.
using CandidateHalf = std::variant<Json, ScanCandidates>;
CandidateHalf collect_scan_candidates(const JorvaneScanArgs& args, const ScanSeams& seams = {});

// The early answer record.
Json early_scan_result(const std::string& status, const std::string& message, int scanned);

// ---------------------------------------------------------------------------------------------
// The model half, and the whole scan

// One candidate's prompt line, numbered from 1; `daily_context` is the formatted ladder when built.
std::string _candidate_line(int number, const ScanCandidate& c, bool crypto,
                            const std::optional<std::string>& daily_context = std::nullopt);

// The candidates' ranking by the model: prompt, call (one retry after an answer that does not
// parse, its raw text kept), ticker resynchronisation, winner or approval candidate (scanned
// tickers only), entry cap, minimum target, quantity by score, cost into `cost_jv`, scan log and
// watchlist hand-over. Answers the `JorvaneScanResult`; never throws.
Json scan_model_half(ScanCandidates& cands, const JorvaneScanArgs& args, const ScanSeams& seams = {});

// The whole stock and crypto scan: the candidate half, then the model half. Answers the
// `JorvaneScanResult` as JSON text (non-ASCII written as is). Never throws.
std::string run_jorvane_scan(const JorvaneScanArgs& args = {}, const ScanSeams& seams = {});

}  // namespace zetrona::selection
