// Every call the engine makes into selection, analysis, the model and the engine phases built in
// their own files goes through one `EngineSeams`. It is a list of bindings and nothing more: the
// defaults (`default_engine_seams`) are the real functions; tests fill the fields with
// scripted peers. An empty field means "not available" where the caller has a path for that (the
// tape gate, the float lookup, the shadow probe, the page refresh).
// The engine reads its seams from many threads; they are set before a session starts.
#pragma once

#include "brokers/adapter.hpp"
#include "core/claude_client.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "selection/gardien_gate.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace zetrona::engine {

class JorvaneManager;
class PreMarketView;

// The arguments of one stock or crypto AI scan.
struct ScanRequest {
  std::string lang = "fr";
  brokers::BrokerAdapter* broker = nullptr;
  std::set<std::string> rejected_tickers;
  std::string broker_mode = "stock";  // "stock" or "crypto"
  std::optional<std::string> forced_ticker;
  bool bypass_filters = false;
  int max_candidates = 1;
  // _add_to_watchlist(ticker, reason, score, prev_high, catalyst, min_relvol)
  std::function<void(const std::string&, const std::string&, double, double, const std::string&, double)>
      add_to_watchlist;
  int top_gainers_limit = 15;
};

// The arguments of one wave reading.
struct WaveRequest {
  std::string ticker;
  double price = 0.0;
  double vwap_4h = 0.0;
  double pmh = 0.0;
  double ema9 = 0.0;
  double cvd_pct = 0.0;
  double aggression_pct = 50.0;
  int hour = 0;
};

struct EngineSeams {
  using Broker = brokers::BrokerAdapter*;

  // ---- the scans (each answers the JSON text of its result record) ----
  std::function<std::string(const ScanRequest&)> run_jorvane_scan;
  std::function<std::string(const std::string& lang, Broker, const std::map<std::string, double>& rejected)>
      run_jorvane_scan_forex;

  // ---- the radar and the waves ----
  // PrescanResult {hot, base, faded, scanned, rejected}
  std::function<Json(Broker, const std::set<std::string>& exclude, int limit, double max_price, double min_relvol,
                     double min_volume)>
      momentum_prescan;
  std::function<Json(Broker, const std::string& ticker)> tick_burst_confirm;  // BurstResult
  // The focus's burst: on the engine's clock, keeping the trade subscription open; the answer's
  // `owned` says whether this call created it (the focus then releases it). Empty: no burst.
  std::function<Json(Broker, const std::string& ticker, platform::Clock&)> focus_tick_burst;  // BurstResult
  // The first-candle-new-high reading of the focus's entry veto. Empty: the radar module is
  // not available and the price trigger enters alone.
  std::function<Json(Broker, const std::string& ticker)> detect_fcnh;  // FcnhResult
  // A burst of a given length on the engine's clock (the halt confirmation reads 5 s).
  std::function<Json(Broker, const std::string& ticker, double duration_sec, platform::Clock&)> tick_burst_for;
  std::function<Json(Broker, const std::string& ticker)> reentry_context;     // ReentryContext
  std::function<std::optional<int>(const platform::ZonedTime& et)> is_wave_time;
  std::function<Json(const WaveRequest&)> classify_wave;  // WaveVerdict

  // ---- readings (empty: not available) ----
  // TapeVerdict of (candidate, broker, duration s, lang, min confidence, mode "entry"/"hold")
  std::function<Json(const Json& candidate, Broker, int duration_sec, const std::string& lang,
                     const std::string& min_confidence, const std::string& mode)>
      run_tape_confirm;
  std::function<std::optional<double>(const std::string& ticker)> float_shares;
  // The gardien gate (the real one by default).
  std::function<selection::GardienVerdict(brokers::BrokerAdapter&, const std::string& ticker, std::optional<double> price,
                                          platform::Clock&)>
      gardien_ready;
  // The light runner-picker rescan: RunnerPickerResult as JSON text.
  std::function<std::string(Broker, const std::string& current_position, double current_pnl_pct,
                            const std::string& lang)>
      run_runner_picker_scan;

  // ---- the model and the alerts ----
  std::function<std::pair<std::string, core::TokenStats>(const std::string& system, const std::string& message,
                                                         const core::ClaudeCallOptions& options)>
      call_claude;
  std::function<void(const std::string& message, long long cycle, int retry_sec)> scan_error_alert;
  std::function<std::shared_ptr<PreMarketView>(JorvaneManager&)> make_pm_intel;

  // ---- the phases the engine hands over to ----
  // Run on their own engine thread (the engine starts and joins it).
  std::function<void(JorvaneManager&)> focus_loop;
  std::function<void(JorvaneManager&)> position_monitor;
  std::function<void(JorvaneManager&)> background_scan_loop;
  std::function<void(JorvaneManager&)> watchlist_monitor;
  // Run on the caller's thread.
  std::function<Json(JorvaneManager&)> approve_trade;
  // Called by the approval between its first reading of the waiting candidate and its decision
  // under the lock (a test holds it there while the time-out and a newer candidate come in).
  // Empty in production: nothing is called.
  std::function<void(JorvaneManager&)> approval_between_reads;
  // The entry of the candidate in focus, on the focus thread: {ok, message} (an OrderResult as the
  // broker answered it on a refusal). It leaves the engine in its next state itself.
  std::function<Json(JorvaneManager&)> enter_trade;
  std::function<void(JorvaneManager&, const std::string& label, const Json& candidate, const std::string& warning,
                     int timeout_s, bool auto_approved)>
      telegram_pending_alert;
  std::function<void(JorvaneManager&, const std::string& label, double score)> start_pending_approval_timeout;
  std::function<void(JorvaneManager&, const std::string& reason, const std::optional<std::string>& cooldown_ticker)>
      rescan_or_idle;
  std::function<Json(JorvaneManager&, const std::string& symbol)> get_live_quote;  // BrokerQuote or {}
  // The shadow-entry probe at the moment of an order (ticker, entry, stop, qty); empty: none.
  std::function<void(JorvaneManager&, const std::string& ticker, double entry, double stop, double qty)>
      shadow_entry_probe;
  // CloseResult of the verified close (ticker, reason, emergency, direction).
  std::function<Json(JorvaneManager&, const std::string& ticker, const std::string& reason, bool emergency,
                     const std::string& direction)>
      close_position;
  // Finalises the trade after a close (P&L, reason, flat, remaining).
  std::function<void(JorvaneManager&, double pnl, const std::string& reason, bool flat, const Json& remaining)>
      finalize_trade;

  // ---- the in-trade actions the position monitor calls (on its own thread) ----
  // "HALT_UP", "HALT_DOWN", "HALT_LULD" or nothing.
  std::function<std::optional<std::string>(JorvaneManager&, const std::string& ticker)> check_halt;
  // (ticker, last, entry, elapsed minutes) -> a tranche was bought.
  std::function<bool(JorvaneManager&, const std::string&, double, double, double)> try_scale_in;
  // (ticker, last, pnl) -> the partial was sold (false: close the whole position).
  std::function<bool(JorvaneManager&, const std::string&, double, double)> execute_tp1_partial;
  // (ticker, last, pnl, guard name) -> the doubt partial was sold.
  std::function<bool(JorvaneManager&, const std::string&, double, double, const std::string&)> execute_doubt_partial;
  // The watchdog beside a position monitor (ticker, generation, direction); empty: none.
  std::function<void(JorvaneManager&, const std::string&, const std::string&, const std::string&)> monitor_watchdog;
  // The page refresh after a trade ends (set by the app); empty: nothing.
  std::function<void()> push_refresh_status;
};

// The production bindings. engine_seams.cpp lists what each field is bound to. The
// scans read their time from `clock`, and the radar's burst and re-entry context wait and age on it
// (the engine's own when the engine builds them); it must outlive the seams.
EngineSeams default_engine_seams(platform::Clock& clock = platform::system_clock());

}  // namespace zetrona::engine
