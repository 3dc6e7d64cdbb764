// Jorvane, the one-position trading engine. This header holds its skeleton: the seven states and
// the flags beside them, the members every engine file works on, the working parameters, the
// live-data check, the status record and the event log. The scan loop, focus, entry, monitor and
// close live in their own files as members of the same class.
//
// Locking rules every engine file keeps:
//  - `_lock` guards the hand-offs of `_state`, `_active`, `_candidate` and `_pending_approval`: a
//    decision that reads one and writes another is made inside one hold. It is never held across
//    an order, a quote, a model call, a sleep or a status push.
//  - The session AI counters and the day's trading counters live in `_limits`, whose own
//    `_cost_lock` serialises their read-modify-write.
//  - Everything the status record reads is an atomic or a `Guarded` value with its own short
//    lock, so `status_dict` never takes `_lock` or `_cost_lock` and may run from any thread,
//    including one that holds `_lock` (an event logged inside a hand-off).
//  - Status listeners are called on the thread that logged the event, outside every engine lock.
//    A listener must not block: the page push hands the text to the window's own loop and returns.
#pragma once

#include "brokers/adapter.hpp"
#include "engine/brain_params.hpp"
#include "engine/engine_seams.hpp"
#include "engine/jorvane_limits.hpp"
#include "engine/jorvane_watchlist.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "selection/jorvane_reentry.hpp"
#include "selection/jorvane_scorecard.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zetrona::engine {

enum class EngineState : unsigned char { idle, scanning, focus, entry, hold, tp1, runner };
const char* state_name(EngineState s);  // "IDLE", "SCANNING", ...

// What the engine uses of the pre-market satellite (the engine wraps the real one:
// `PreMarketIntelView`, engine/jorvane_premarket_view.hpp).
class PreMarketView {
 public:
  virtual ~PreMarketView() = default;
  virtual bool is_running() const = 0;
  virtual Json get_priority_candidates() const = 0;  // a list
  virtual Json get_top_pick() const = 0;             // a record with `ticker`, or null
  // {in_window, minutes_to_next (null after the last window), running}; asked while it runs.
  virtual Json window_status() const { return nullptr; }
  virtual void stop() {}
  virtual void mark_traded(const std::string&) {}
  // PreMarketStatus: {running, windows_done, confirmed, neutral, top_pick, watchlist, monitor_log}
  virtual Json get_status() const { return Json::object(); }
};

// The day's time limits at the current US Eastern time (all false on a crypto broker).
struct SessionClock {
  bool tape_solo = false;     // at or after `eod_exit`: the tape alone judges exits
  bool entry_cutoff = false;  // at or after `entry_cutoff`: no new entry
  bool force_close = false;   // at or after `force_close`: open positions are closed
  bool warn_close = false;    // within the 15 minutes before `force_close`
  bool open_bridge = false;   // inside the opening bridge: no entry
  int now_hhmm = 0;           // minutes since midnight ET (0 when not computed)
  std::string s_solo = "15:50", s_entry = "18:00", s_close = "19:00", s_bridge = "09:28-09:32";
};

// One entry of the event log.
struct EventLogEntry {
  std::string ts;      // "HH:MM:SS ET"
  std::string level;   // INFO, WARN, ERROR
  std::string event;   // upper-snake-case code
  std::string detail;  // French text
  std::optional<std::string> owner;
  Json to_json() const;  // {ts, level, event, detail, owner}
};

class JorvaneManager {
 public:
  using State = EngineState;
  static constexpr State S_IDLE = State::idle;
  static constexpr State S_SCANNING = State::scanning;
  static constexpr State S_FOCUS = State::focus;
  static constexpr State S_ENTRY = State::entry;
  static constexpr State S_HOLD = State::hold;
  static constexpr State S_TP1 = State::tp1;
  static constexpr State S_RUNNER = State::runner;

  static constexpr const char* STRAT_MOMENTUM = "MOMENTUM";
  static constexpr const char* STRAT_BREAKOUT = "BREAKOUT";
  static constexpr const char* STRAT_PULLBACK = "PULLBACK";

  static constexpr double _SCAN_RETRY_DELAY = 120.0;  // s
  static constexpr double _SCAN_ERROR_DELAY = 60.0;   // s
  static constexpr double _BG_SCAN_INTERVAL = 60.0;   // s
  // The event log keeps this many newest entries (the status shows 50, the phone 30).
  static constexpr size_t EVENT_LOG_CAP = 1000;

  using StatusListener = std::function<void(const Json& status)>;
  using StatusTextListener = std::function<void(std::string_view status_text)>;

  // Without seams, the production ones on the engine's clock.
  explicit JorvaneManager(brokers::BrokerAdapter* broker = nullptr, platform::Clock& clock = platform::system_clock());
  JorvaneManager(brokers::BrokerAdapter* broker, platform::Clock& clock, EngineSeams seams);
  JorvaneManager(const JorvaneManager&) = delete;
  JorvaneManager& operator=(const JorvaneManager&) = delete;
  ~JorvaneManager();

  // ---- properties ----
  brokers::BrokerAdapter* broker() const { return _broker.load(); }
  State state() const { return _state.load(); }
  bool active() const { return _active.load(); }
  Json position() const { return _position.get(); }
  Json candidate() const { return _candidate.get(); }
  platform::Clock& clock() const { return _clock; }

  // Attaches a broker (a running session uses it from its next call) and logs BROKER_SET.
  void set_broker(brokers::BrokerAdapter* broker);

  // (ok, message or nullopt): may the engine trade on the attached broker's data?
  std::pair<bool, std::optional<std::string>> _data_live_ok() const;

  // The status record (42 keys); no NaN or infinity at any depth. Takes no engine lock.
  Json status_dict() const;
  // The same record as compact JSON text, byte for byte `dump_compact(status_dict())`, written
  // without building the record: what the page push and the status methods send.
  std::string status_text() const;

  // Records, prints and pushes one event.
  // The callback form handed to the satellites.
  selection::EventLogFn log_callback();
  void _log_event(const std::string& event, const std::string& detail = "", const std::string& level = "INFO");
  // The newest `n` entries of the event log, oldest first.
  std::vector<EventLogEntry> log_tail(size_t n) const;
  size_t log_size() const;
  void clear_log();

  // Listeners receive the status record after every event. Answers an id for `remove_listener`.
  // A text listener gets it as `status_text`; the record is only built when a record listener
  // is attached.
  int add_listener(StatusListener listener);
  int add_text_listener(StatusTextListener listener);
  void remove_listener(int id);

  // Rebuilds `_bp` from the settings' trader profile (keeps the forced ticker).
  void _load_brain_params();
  BrainParams brain_params() const { return _bp.get(); }
  void set_forced_ticker(std::optional<std::string> ticker);

  // The technicals snapshot of the status record (empty until a price is sampled), as a record
  // or written into the status text.
  Json _get_technicals_snapshot() const;
  void _write_technicals_snapshot(platform::JsonWriter& w) const;
  struct Resistances {
    std::optional<double> round_level, session_high, high_j1;
  };
  struct TechnicalsReading {
    size_t n_samples = 0;
    double price = 0, ema9 = 0, ema20 = 0, vwap = 0, vol_5min = 0, highest = 0;
    Resistances resistances;
  };
  std::optional<TechnicalsReading> _technicals_reading() const;  // nullopt without a sample
  Resistances _resistances() const;
  Resistances _resistances_at(double price, size_t n_samples, double high) const;
  static Json resistances_json(const Resistances& r);

  // ---- price history and technicals (jorvane_technicals.cpp) ----
  // One sample per poll of the focus loop and the position monitor. `volume` is the quote's
  // cumulative day volume; the history keeps the volume traded since the previous sample.
  void _record_price(double price, double volume = 0);
  double _ema(int period) const;        // 4 decimals; 0.0 with fewer samples than the period
  double _vwap() const;                 // anchored at the first sample; 0.0 without volume
  double _vol_avg_5min() const;         // mean of the newest 60 interval volumes
  Json _resistance_levels() const;      // {round_level, session_high, high_j1}, each when known
  std::optional<double> _recent_swing_low(const std::string& ticker);  // 1-minute low pivot
  void _reset_technicals();
  // Empties the three lists and forgets the last cumulative volume (the focus start).
  void _clear_price_history();
  struct PriceHistoryCopy {
    std::vector<double> prices, volumes, ts;
    std::optional<double> last_cum_vol;
  };
  PriceHistoryCopy _price_history_copy() const;

  // ---- quote funnel and watchlist monitor (jorvane_quotes.cpp, jorvane_wl_monitor.cpp) ----
  // The one way every engine phase reads a quote: ForexQuote in forex, else BrokerQuote; the
  // empty record without a connected broker or on a failure.
  Json _get_live_quote(const std::string& symbol);
  // Logs a quote whose feed or last trade is old, at most once a minute per symbol.
  void _quote_age_probe(const std::string& symbol, const Json& quote);
  // The "WLMonitor" thread body, and one of its passes (true: the monitor ends).
  void _watchlist_monitor_loop();
  bool _watchlist_monitor_pass(std::map<std::string, double>& baselines);

  // ---- focus helpers (jorvane_focus_helpers.cpp) ----
  std::string _select_strategy();  // sets `_focus_timeout_s`
  bool _focus_entry_ready(double last, double volume);
  double _clamp_focus_entry(double last);
  void _background_scan_loop();
  // Releases the focus's trade subscription when the focus's bursts created it; idempotent.
  void _release_focus_tape();
  // An intraday candidate given up in focus goes on the daily watchlist ("focus_abandon").
  void _watchlist_focus_abandon(const Json& candidate);
  // (rescans allowed per focus, seconds between them) from the crypto or intraday profile.
  std::pair<int, double> _bg_scan_settings() const;

  // ---- focus loop (jorvane_focus.cpp) ----
  // The focus thread's body: polls the candidate every 5 s until it enters, gives up or is
  // superseded. One loop runs at a time; a later start makes the running one end at its next poll.
  void _focus_loop();
  // (go, reason): may the focus enter now on the tape? Fails closed.
  std::pair<bool, std::string> _entry_tape_veto(const std::string& ticker, double last);
  // Makes the running focus loop stale and ends its wait at once (the engine's stop).
  void _end_focus_loop();

  // ---- session clock, exits and approval (jorvane_approval.cpp) ----
  SessionClock _session_clock() const;
  void _rescan_or_idle(const std::optional<std::string>& cooldown_ticker = std::nullopt, bool clear_candidate = true);
  void _abort_to_idle(bool clear_candidate = true);
  Json approve_trade(std::optional<double> entry = std::nullopt, std::optional<double> stop = std::nullopt,
                     std::optional<double> target = std::nullopt, std::optional<double> qty = std::nullopt);
  Json reject_trade();
  void _start_pending_approval_timeout(const std::string& label, double score = 0);
  void _telegram_pending_alert(const std::string& label, const Json& candidate, const std::string& warning,
                               int timeout_s, bool auto_approved);

  // ---- day limits (jorvane_daystate.cpp; the counters live in `_limits`) ----
  void _account_tokens(const Json& token_stats, const std::string& context = "", const std::string& kind = "op");
  void _account_tokens(const core::TokenStats& token_stats, const std::string& context = "",
                       const std::string& kind = "op") {
    _limits.account_tokens(token_stats, context, kind);
  }
  platform::ZonedTime _now_et() const { return _limits.now_et(); }
  std::string _et_today_str() const { return _limits.et_today_str(); }
  void _accrue_daily_cost(double cost) { _limits.accrue_daily_cost(cost); }
  CostCheck _daily_cost_exceeded() { return _limits.daily_cost_exceeded(); }
  bool _check_cost_cap_gate() { return _limits.check_cost_cap_gate(); }
  std::string _session_market_key() const { return _limits.session_market_key(); }
  void _restore_or_reset_daily_giveback() { _limits.restore_or_reset_daily_giveback(); }
  void _ensure_giveback_restored() { _limits.ensure_giveback_restored(); }
  void _persist_daily_giveback() { _limits.persist_daily_giveback(); }

  // ---- restricted tickers and daily watchlist (jorvane_daystate.cpp) ----
  Json _restricted_load() { return _restricted.load(); }
  std::set<std::string> _restricted_tickers();  // for the attached broker
  void _restricted_add(const std::string& ticker, const std::string& reason);
  void _add_to_watchlist(const std::string& ticker, const std::string& reason, double score = 0,
                         double prev_high = 0.0, const std::string& catalyst = "", double min_relvol = 5.0);
  Json get_watchlist();
  int _watchlist_purge_notrade(const Json& ranked);
  Json remove_from_watchlist(const std::string& ticker);
  Json clear_watchlist();

  // ---- sessions (jorvane_start.cpp) ----
  // Opens an autonomous session. {ok, message, tier, data_warning} (+ daily_limit_reached).
  Json start(const std::string& mode = "AUTO", double loss_limit = -100.0, bool loop_mode = false);
  // Ends the session from any state and closes an open position. {ok, message}.
  Json stop();
  // Puts a caller's candidate straight into focus. {ok, message}.
  Json inject_candidate(const Json& candidate, const std::string& market_mode = "intraday");
  // The trader's direct trade on one ticker. {ok, message} and, on success, `candidate`.
  Json jv_trade_ticker(const std::string& ticker, double entry = 0, double stop = 0, double target = 0,
                       double qty = 0, double scaling_pct = 100.0);
  // The broker session's daily refresh (a disconnect and reconnect of the adapter): in one hold of
  // `_lock`, marks it running only while the engine is inactive, holds no position and is in no
  // entry or trade state, and answers whether it did; until `end_gateway_refresh`, `start` and the
  // direct trade are refused.
  bool begin_gateway_refresh();
  void end_gateway_refresh();
  bool gateway_refresh_running() const { return _gateway_refresh.load(); }
  static constexpr const char* GATEWAY_REFRESH_REFUSAL =
      "Rafraîchissement de la session IB Gateway en cours — démarrage impossible, réessaie dans quelques secondes";
  // The day-loss kill switch: true when the engine was stopped.
  bool _check_limits();
  // True when `day` (USD) is at or below a set loss limit (a limit of 0 is none).
  bool _loss_limit_hit(double day) const;

  // ---- money rules (jorvane_rearm.cpp) ----
  bool _should_rearm();
  bool _agent_switch_check(const std::string& current_ticker, double pnl_usd, double pnl_pct,
                           const std::string& alert_ticker, const Json& alert_entry);
  bool _check_kill_switch() { return _check_limits(); }

  // ---- scan loop (jorvane_scan.cpp, jorvane_scan_results.cpp) ----
  // Advances the scan session and starts a scan loop for it.
  void _start_scan_thread();
  void _scan_loop(long long session_id);
  // One cycle of a scan loop (its counted number, its forced ticker, the steps it went through).
  struct ScanCycle {
    long long session_id = 0;
    long long number = 0;
    std::string lang = "fr";
    std::optional<std::string> forced;      // the ticker forced this cycle
    bool bypass_filters = false;            // forced by the trader or the pre-market list
    std::optional<std::string> requalify;   // the notrade ticker re-scanned alone
    std::vector<std::string> trail;         // steps reached, shown with an exception
  };
  // What the loop does after a turn: end the thread, or wait this long on `_stop_monitor`.
  struct ScanNext {
    bool end = false;
    double wait_s = 0.0;
  };
  struct RadarOutcome {
    bool hit = false;         // wake the AI scan on `forced`
    bool blind = false;       // the radar scanned nothing
    bool handed_off = false;  // a direct re-entry took the engine to focus
    std::optional<std::string> forced, requalify;
  };
  ScanNext _scan_turn(ScanCycle& c);
  RadarOutcome _radar_pregate(ScanCycle& c);
  ScanNext _handle_scan_answer(const std::string& text, ScanCycle& c);
  // "SCANNING" under the lock, unless another path took the engine meanwhile.
  void _set_scanning_if_ours();
  // "IDLE" and inactive under the lock, when the loop's session is still the current one.
  void _go_idle_if_current(long long session_id);
  int _scorecard_record_ranked(const Json& ranked, const std::string& source = "jv_scan");

  // ---- entry and sizing (jorvane_entry.cpp, jorvane_sizing.cpp) ----
  // The whole entry of the candidate in focus: one order at the broker, the position record, "HOLD"
  // and the monitor; or a refusal event and the rescan rule. {ok, message}, or the broker's
  // OrderResult when the broker refused the order. Called by the focus loop on its own thread.
  Json _enter_trade();
  Json _enter_trade_steps();  // the pipeline itself; `_enter_trade` catches what escapes it
  // Position size of a stock or crypto entry from the trader profile (read afresh); 0: no trade.
  double _calc_qty(double entry, double stop);
  // Tranche 1, 2, 3 = 50 %, 30 %, 20 % of `total_qty` through `_qty_unit`.
  double _calc_tranche_qty(double total_qty, int tranche);
  // (quantity, "") when the filter is off or the round-trip commission acceptable; (0, reason) to skip.
  std::pair<double, std::string> _apply_commission_filter(double qty, double entry);
  // (minimum quantity, minimum cost USD) the broker sets for the pair; (0, 0) when it sets none.
  std::pair<double, double> _broker_min_qty(const std::string& ticker);
  bool _is_crypto_broker() const;
  double _qty_unit(double qty) const;  // crypto: 8 decimals, >= 0; else the whole part, >= 1
  double _px_unit(double price) const; // crypto: unchanged; else 2 decimals
  // A follow-up stop at `price` rounded on the protective side of it: never above a long's
  // entry, never below a short's (the same precision as `_px_unit`).
  double _px_unit_protective(double price, const std::string& direction) const;
  bool _is_extended_hours() const;     // outside 09:30-16:00 ET
  struct SpreadRead {
    double spread_pct = 0.0;
    bool wide = false;
    double ask = 0.0;
    double bid = 0.0;  // kept for a short's entry
  };
  SpreadRead _check_spread(const std::string& ticker);
  // The trader profile the sizing reads (crypto for a crypto broker, else intraday).
  Json _sizing_profile() const;

  // ---- in-trade actions (jorvane_in_trade.cpp; called by the position monitor) ----
  // "HALT_UP", "HALT_DOWN", "HALT_LULD" once confirmed, else nullopt.
  std::optional<std::string> _check_halt(const std::string& ticker);
  // True when a tranche was bought (filled) at the broker.
  bool _try_scale_in(const std::string& ticker, double last, double entry, double elapsed_min);
  // True when the partial was sold; false asks the monitor to close the whole position.
  bool _execute_tp1_partial(const std::string& ticker, double last, double pnl);
  // True when half of a profitable position was sold after a vetoed tape exit.
  bool _execute_doubt_partial(const std::string& ticker, double last, std::optional<double> pnl,
                              const std::string& guard_name);

  // ---- engine threads (jorvane_threads.cpp) ----
  // Starts `fn` on a named engine thread; the engine joins it at destruction.
  void _spawn(const std::string& name, std::function<void()> fn);
  void _start_focus_thread();
  void _start_monitor_thread();
  bool _monitor_alive() const { return _monitor_running.load(); }
  // One of the monitor's calls answered: the watchdog counts from now.
  void _monitor_progress() { _last_monitor_poll_ts = _clock.epoch(); }
  // Joins every engine thread (the loops must be ending: stop first).
  void join_threads();

  // ---- position monitor and tape exits (jorvane_monitor.cpp) ----
  // The monitor thread body: owns the current position until its generation ends.
  void _monitor_loop();
  // The watchdog beside one monitor: one directed emergency close when the monitor stops turning.
  void _monitor_watchdog(const std::string& ticker, const std::string& generation, const std::string& direction);
  // True when the tape orders an exit now (hold-mode tape gate and its vetoes).
  bool _tape_exit_check(const std::string& ticker, double pnl, double entry, double last = 0.0, double target = 0.0,
                        bool strict = false, double entry_ts = 0.0);
  // ("INTACT" | "BROKEN" | "UNKNOWN", EMA9 of the closed bars, 4 decimals; 0.0 with UNKNOWN).
  std::pair<std::string, double> _ema9_state(const std::string& ticker);
  // (near, level): the nearest round number of `price` and whether it lies within tolerance.
  static std::pair<bool, double> _nearest_psych_level(double price, double tolerance_pct = 0.8);

  // ---- close, reconciliation and finalisation (jorvane_close.cpp) ----
  // One closing claim per position generation: the first caller that claims the current position
  // closes and finalises it; any other caller does nothing. The claim belongs to the thread that
  // took it, so a finalisation on that thread goes through.
  struct ClosingClaim {
    std::string generation;
    Json position;
  };
  // The current position's generation ("" without a position).
  std::string _position_generation() const;
  std::optional<ClosingClaim> _claim_close(const std::string& ticker = "");
  // (the last CloseResult or an empty record, flat): at most two close calls.
  std::pair<Json, bool> _close_verified(const std::string& ticker, const std::string& direction,
                                        const std::string& reason, bool emergency = false);
  // Claims the position, closes it verified and finalises it. False when another caller holds it.
  bool _close_after_fill(const std::string& ticker, double pnl, const std::string& reason, bool emergency = false);
  // Books the trade and forgets the position; then re-arms or ends the session, unless
  // `settle_session` is false (a start booking a remembered position decides that itself).
  void _finalize_trade(const std::string& ticker, double pnl, const std::string& reason, bool confirmed_flat = true,
                       const Json& remaining = nullptr, const std::optional<std::string>& close_message = std::nullopt,
                       bool settle_session = true);
  // In-trade actions (partials, scale-in tranches, break-even and restored stops) on the position
  // of generation `gen`. `_action_begin` re-checks under `_lock` that the session is active, the
  // generation current and no closing claim taken, and marks the action in flight; a closing
  // claim on that generation then waits for `_action_end` (at most `ACTION_WAIT_S`) or voids the
  // action. Before each further order the action asks `_action_may_send` (no claim waiting, not
  // void); what it writes afterwards goes through `_action_write`, applied only while its
  // generation is current and the action not void.
  static constexpr double ACTION_WAIT_S = 30.0;
  bool _action_begin(const std::string& gen);
  bool _action_may_send(const std::string& gen);
  bool _action_write(const std::string& gen, const std::function<void()>& write);
  void _action_end(const std::string& gen);
  // Moves the state (the monitor's "TP1" and "RUNNER") only while `gen` is current and unclaimed.
  bool _set_state_if_current(const std::string& gen, State s);
  // One action's lifetime on the monitor's thread.
  class ActionScope {
   public:
    ActionScope(JorvaneManager& jv, std::string gen) : _jv(jv), _gen(std::move(gen)), _live(_jv._action_begin(_gen)) {}
    ~ActionScope() {
      if (_live) _jv._action_end(_gen);
    }
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;
    bool live() const { return _live; }
    // Each step of an action follows a broker call that answered: the monitor is alive.
    bool may_send() {
      if (!_live || !_jv._action_may_send(_gen)) return false;
      _jv._monitor_progress();
      return true;
    }
    bool write(const std::function<void()>& w) {
      if (!_live || !_jv._action_write(_gen, w)) return false;
      _jv._monitor_progress();
      return true;
    }
    // A stop for this action's position: none once a claim waits or the action is void. A stop
    // that answers (or throws) after a close voided the action may sit beside what that close
    // left: it is settled through `_void_action_orders`.
    Json stop(brokers::BrokerAdapter& b, const std::string& ticker, double qty, double price,
              const std::string& direction = "long");
    const std::string& generation() const { return _gen; }

   private:
    JorvaneManager& _jv;
    std::string _gen;
    bool _live;
  };
  // What an in-trade action of generation `gen` left at the broker after a close voided it: with
  // `sell_all` (a tranche bought for no trade) the ticker is closed; otherwise a stop it placed
  // late is a surplus when more shares are under stops than held, and the ticker's orders are
  // withdrawn through a close (the voiding close wanted the ticker flat). While that close has
  // not reached its finalisation, the finalisation does it after its own stop, never beside it.
  // A new trade on the ticker owns its orders: nothing is withdrawn then. A withdrawal that fails
  // marks the close-failed banner `orders_working`.
  void _void_action_orders(const std::string& gen, const std::string& ticker, const std::string& direction,
                           bool sell_all);
  void _withdraw_void_orders(const std::string& ticker, const std::string& direction, bool sell_all);
  // The later sweep: reconciles journal entries still on an estimate; answers how many.
  int reconcile_journal(bool today_only = true);
  // True when a standing close failure forbids a new entry on `ticker` (lifted when the failed
  // ticker reads flat at the broker).
  bool _close_failed_blocks_entry();
  // The banner lifts once the broker reads the ticker flat and, when a scale-in tranche was left
  // working at the trade's end, once its orders are withdrawn.
  bool _close_failed_lifts(brokers::BrokerAdapter& b, const std::string& ticker, const Json& banner);

  // ---- shadow entries and post-exit watch (jorvane_shadow.cpp) ----
  void _shadow_write(const std::string& kind, const Json& payload);
  void _shadow_entry_probe(const std::string& ticker, double entry, double stop, double qty);
  void _shadow_watch(const std::string& ticker, const std::string& kind, double base, const Json& meta = nullptr,
                     double window_min = 30);
  void _spawn_post_exit_watch(const std::string& ticker, const std::string& entry_id, const std::string& direction,
                              const std::string& reason);

  EngineSeams& seams() { return _seams; }

  // ---- members (the engine's files work on them directly) ----
  platform::Clock& _clock;
  std::atomic<brokers::BrokerAdapter*> _broker;
  std::atomic<State> _state{S_IDLE};
  std::atomic<bool> _active{false};
  std::atomic<bool> _gateway_refresh{false};  // written under `_lock`
  platform::Guarded<std::string> _mode{"AUTO"};
  platform::Guarded<Json> _position{nullptr};
  platform::Guarded<Json> _candidate{nullptr};
  std::atomic<bool> _pending_approval{false};
  platform::Guarded<Json> _close_failed{nullptr};

  std::atomic<double> _daily_pnl{0.0};
  std::atomic<double> _daily_loss_limit{-100.0};
  std::atomic<bool> _trade_counted{false};
  std::atomic<int> _max_trades_day{0};
  std::atomic<int> _max_trades_hot{0};
  std::atomic<double> _daily_target{0.0};
  std::atomic<double> _daily_giveback{0.3};
  std::atomic<double> _per_trade_risk{0.0};
  std::atomic<bool> _protection_mode{false};
  std::atomic<bool> _continuous_session{false};
  platform::Guarded<std::string> _focus_ts_sub;
  std::atomic<long long> _scan_session_id{0};

  std::mutex _lock;
  platform::Event _stop_monitor;
  // Session AI counters (cost, tokens, scans, ops, last TokenStats) and the day's trades,
  // realized P&L, peak and give-back day.
  DailyLimits _limits;
  RestrictedList _restricted{_clock};

  std::atomic<double> _last_tape_check_ts{0.0};
  platform::Guarded<Json> _ranked{Json::array()};
  platform::Guarded<std::optional<std::string>> _session_owner;
  platform::Guarded<std::map<std::string, double>> _rejected_today;  // ticker -> expiry (epoch s)
  platform::Guarded<std::string> _market_mode{"intraday"};
  // Satellites, built by the constructor (each may be null when it could not be built).
  std::unique_ptr<selection::ScoreCard> _scorecard;
  std::unique_ptr<DailyWatchlist> _daily_watchlist;
  std::shared_ptr<PreMarketView> _pm_intel;
  std::unique_ptr<selection::ReentryManager> _reentry;
  platform::Guarded<std::map<std::string, double>> _last_runner_scores;
  platform::Guarded<std::set<std::string>> _radar_seen_today;
  platform::Guarded<std::optional<std::string>> _radar_seen_date;
  std::atomic<bool> _scaling_enabled{false};
  std::atomic<int> _max_scale_ins{2};
  std::atomic<int> _scale_ins_done{0};
  std::atomic<double> _original_qty{0.0};
  std::atomic<int> _stop_hit_streak{0};
  // A scale-in tranche the broker accepted but has not filled yet: {tranche, qty, price}; null.
  platform::Guarded<Json> _scale_pending{nullptr};
  std::atomic<int> _focus_timeout_s{480};
  std::atomic<double> _highest_price{0.0};
  std::atomic<double> _focus_low{std::numeric_limits<double>::infinity()};
  platform::Guarded<std::optional<std::string>> _strategy;
  std::atomic<double> _focus_start_ts{0.0};
  std::atomic<bool> _bg_scan_running{false};
  std::atomic<bool> _tp1_done{false};
  std::atomic<bool> _doubt_lock_done{false};
  std::atomic<double> _runner_trail{0.0};
  std::atomic<bool> _halt_detected{false};
  platform::Guarded<Json> _halt_pending{nullptr};
  platform::Guarded<std::map<std::string, double>> _quote_age_seen;
  std::atomic<double> _last_nojudge_hb_ts{0.0};
  platform::Guarded<BrainParams> _bp;
  std::atomic<bool> _loop_mode{false};  // the loop mode given at the last start
  EngineSeams _seams;
  // The trader's quantity (approval or direct trade), shown here while its candidate lives: the
  // sizing reads the candidate's own `_qty_override`, and every drop of the candidate clears this.
  std::atomic<long long> _qty_override{0};           // 0: none
  // The largest quantity the trader may type (shares or units).
  static constexpr double MAX_TRADER_QTY = 10'000'000.0;
  std::atomic<int> _focus_timeout_override{0};       // 0: none (used by the next focus start)
  std::atomic<bool> _scan_error_alerted{false};
  std::atomic<double> _pending_approval_ts{0.0};
  std::atomic<bool> _wl_monitor_active{false};
  std::atomic<int> _radar_blind_streak{0};
  platform::Guarded<std::vector<double>> _pregate_mute_wakes;  // epoch s of silent-tape wake-ups
  std::atomic<bool> _monitor_running{false};
  // Position monitor members.
  // Epoch seconds of the monitor's latest sign of life: the start of its turn, and each of the
  // turn's own calls (P&L, quotes, stop checks, halt burst, hold reading, bars, the in-trade
  // actions' orders) that answered. The watchdog measures from it, so a turn of slow calls that
  // each answer never reads as frozen; one call that hangs does.
  std::atomic<double> _last_monitor_poll_ts{0.0};
  std::atomic<bool> _monitor_watchdog_fired{false};
  std::atomic<bool> _luld_alerted{false};
  std::atomic<bool> _close_warned{false};
  std::atomic<double> _switch_check_ts{0.0};
  std::atomic<long long> _monitor_turns{0};  // every monitor turn since start-up
  // The hold-mode tape readings subscribed the position's trades themselves.
  std::atomic<bool> _hold_ts_owned{false};
  platform::Guarded<std::string> _hold_ts_sub;
  // Closing claims: the generation counter moves at every finalisation.
  std::atomic<long long> _position_gen{0};
  mutable std::mutex _claim_mu;
  std::string _claimed_generation;        // under _claim_mu
  std::thread::id _claim_owner;           // under _claim_mu
  std::string _finalized_generation;      // under _claim_mu
  // The in-trade action in flight (its generation, "" none), its thread, and whether a claim that
  // stopped waiting for it voided it; all under _claim_mu.
  std::string _action_generation;
  std::thread::id _action_owner;
  bool _action_void = false;
  std::condition_variable_any _action_cv;
  // The settlements of voided actions left for their close's finalisation (under _claim_mu).
  struct VoidOrders {
    std::string gen, ticker, direction;
    bool sell_all = false;
  };
  std::vector<VoidOrders> _void_orders_pending;
  // Held over the finalisation's reading of what stops cover and the close-failed stop it places,
  // and over a voided action's check of the stops against what is held and its withdrawal: each
  // would otherwise miss the other's stop. Only the finalisation's step 2 and those settlements
  // take it, and nothing else is locked inside it.
  std::mutex _void_orders_mu;
  std::mutex _shadow_mu;                  // one whole line per shadow write
  // Ends the shadow and post-exit watches at destruction only (the engine's stop does not). The
  // watches sleep on the clock with its token: a plain timer, interruptible at the engine's end.
  std::stop_source _watch_stop;
  // The price history: three parallel lists, oldest first, of at most PRICE_HISTORY_CAP samples,
  // and the last cumulative volume seen. All four change together under `_history_mu`.
  static constexpr size_t PRICE_HISTORY_CAP = 2000;
  mutable std::mutex _history_mu;
  std::deque<double> _price_history, _volume_history, _ts_history;
  std::optional<double> _last_cum_vol;
  // Focus working values (the focus loop sets them at each focus start).
  std::atomic<double> _focus_entry_ref{0.0};
  std::atomic<double> _focus_hold{0.0};
  std::atomic<double> _focus_hold_2{0.0};
  std::atomic<double> _focus_tape_ts{0.0};
  std::atomic<double> _gardien_log_ts{0.0};
  std::atomic<bool> _fc_below_e9{false};
  std::atomic<bool> _fc_marubozu{false};
  std::atomic<bool> _focus_ts_owned{false};  // the focus's burst created `_focus_ts_sub`
  std::atomic<long long> _pending_wait_id{0};  // the current approval wait
  std::atomic<bool> _bridge_logged{false};     // the opening-bridge notice of this bridge was logged
  // What the focus saw, for the shadow entry: the 5-minute EMA9 and the shadow limit at the focus
  // start (0: unknown), the lowest focus price, the plan entry, and the first prices at or under the
  // shadow limit and the plan with their seconds since the focus start (empty: never reached).
  std::atomic<double> _shadow_ema9_5m{0.0};
  std::atomic<double> _shadow_limit{0.0};
  std::atomic<double> _shadow_focus_min{std::numeric_limits<double>::infinity()};
  std::atomic<double> _shadow_plan_px{0.0};
  platform::Guarded<std::optional<double>> _shadow_fill_px, _shadow_fill_at_s, _shadow_plan_fill, _shadow_plan_at_s;
  // The focus generation: advanced by every focus loop's start and by the engine's stop; a loop
  // whose number is not the current one ends at its next poll. `_focus_stop` ends the current
  // loop's wait (both under `_focus_gen_mu`). `_focus_run_mu` is held by a loop for its whole run;
  // a newer loop waits for it on the clock (the older one may be inside a broker call that hangs).
  std::atomic<long long> _focus_gen{0};
  std::mutex _focus_gen_mu;
  std::stop_source _focus_stop;
  platform::ClockMutex _focus_run_mu{_clock};
  // Held by a scan loop while it runs one cycle (never during its waits): two loops never scan
  // at once, and a loop whose session moved on never starts another cycle. The cycle holds it
  // across its broker calls, so a loop of the next session waits for it on the clock.
  platform::ClockMutex _scan_cycle_mu{_clock};

 private:
  void _build_satellites();

  struct EngineThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex _threads_mu;
  std::vector<std::shared_ptr<EngineThread>> _threads;

  mutable std::mutex _log_mu;
  std::deque<EventLogEntry> _log;
  mutable std::mutex _listeners_mu;
  struct Listener {
    StatusListener record;     // one of the two is set
    StatusTextListener text;
  };
  std::vector<std::pair<int, std::shared_ptr<const Listener>>> _listeners;
  int _next_listener_id = 1;
};

// The one engine of the process, created on first use on the Interactive Brokers adapter and
// never destroyed; every other module reaches the engine through it.
JorvaneManager& _jorvane();

// Replaces every NaN and infinity in `value`, at any depth of objects and arrays, by null.
void null_non_finite(Json& value);

}  // namespace zetrona::engine
