// The production bindings of the engine's seams.
//
// Every member is bound to the real function except push_refresh_status, which the desktop app
// sets (the page refresh after a trade; empty here, nothing to refresh without a window):
// the scans (run_jorvane_scan, the stock and crypto scan with the engine's watchlist as its
// hand-over and the scan-log upload; run_jorvane_scan_forex, the forex scan without the pairs still
// cooling down), run_tape_confirm (the tape gate), call_claude, scan_error_alert,
// telegram_pending_alert (the Telegram notifier); the radar pre-gate (momentum_prescan,
// tick_burst_confirm, focus_tick_burst, tick_burst_for, detect_fcnh, reentry_context), the waves
// (is_wave_time, classify_wave), float_shares (the fundamentals cache) and make_pm_intel (the
// pre-market list in the data folder, over the engine's own stock scan and model call; built, not
// started); get_live_quote (the engine's quote funnel), gardien_ready, the focus loop, the watchlist
// monitor, the background rescan and its runner picker (run_runner_picker_scan), the approval, its
// time-out, the rescan rule and enter_trade (the entry); shadow_entry_probe (the shadow entry
// line and its 30-minute watch); position_monitor and monitor_watchdog (the engine's monitor),
// close_position (the verified close, with its flat flag), finalize_trade (the reconciled
// finalisation), and the in-trade actions check_halt, try_scale_in, execute_tp1_partial and
// execute_doubt_partial.
#include "engine/engine_seams.hpp"

#include "analysis/tape_confirm.hpp"
#include "core/telegram_notify.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/scanner_funcs.hpp"
#include "engine/jorvane.hpp"
#include "engine/jorvane_premarket_view.hpp"
#include "platform/print.hpp"
#include "selection/jorvane_prefilter.hpp"
#include "selection/jorvane_runner_picker.hpp"
#include "selection/jorvane_scan.hpp"
#include "selection/jorvane_scan_forex.hpp"
#include "selection/jorvane_waves.hpp"


namespace zetrona::engine {

namespace {


}  // namespace

EngineSeams default_engine_seams(platform::Clock& clock) {
  EngineSeams s;
  s.run_jorvane_scan = [clk = &clock](const ScanRequest& r) {
    selection::JorvaneScanArgs a;
    a.lang = r.lang;
    a.ibkr_manager = r.broker;
    a.rejected_tickers = r.rejected_tickers;
    a.broker_mode = r.broker_mode;
    a.forced_ticker = r.forced_ticker;
    a.max_candidates = r.max_candidates;
    a.gainers_limit = r.top_gainers_limit;
    a.bypass_filters = r.bypass_filters;
    if (r.add_to_watchlist)
      a.watchlist_cb = [add = r.add_to_watchlist](const std::string& ticker, const Json& w) {
        add(ticker, platform::str_or(w, "reason", "jv_scan_caution"), platform::num_or(w, "score", 0), 0.0,
            platform::str_or(w, "catalyst", ""), platform::num_or(w, "min_relvol", 3.0));
      };
    selection::ScanSeams seams;
    seams.clock = clk;
    seams.post_scan_log = &core::_post_scan_log;
    return selection::run_jorvane_scan(a, seams);
  };
  s.run_jorvane_scan_forex = [clk = &clock](const std::string& lang, EngineSeams::Broker broker,
                                const std::map<std::string, double>& rejected) {
    selection::ForexScanOptions o;
    o.lang = lang;
    o.broker = broker;
    o.clock = clk;
    for (const auto& [pair, until] : rejected) o.rejected_pairs.push_back(pair);
    return selection::run_jorvane_scan_forex(o);
  };
  s.momentum_prescan = [](EngineSeams::Broker broker, const std::set<std::string>& exclude, int limit,
                           double max_price, double min_relvol, double min_volume) {
    selection::PrescanOptions o;
    o.exclude = exclude;
    o.limit = limit;
    o.max_price = max_price;
    o.min_relvol = min_relvol;
    o.min_volume = min_volume;
    return selection::momentum_prescan(broker, o).to_json();
  };
  s.tick_burst_confirm = [&clock](EngineSeams::Broker broker, const std::string& ticker) {
    return selection::tick_burst_confirm(broker, ticker, selection::BURST_DURATION_SEC, false, clock).to_json();
  };
  s.focus_tick_burst = [](EngineSeams::Broker broker, const std::string& ticker, platform::Clock& clock) {
    return selection::tick_burst_confirm(broker, ticker, selection::BURST_DURATION_SEC, true, clock).to_json();
  };
  s.detect_fcnh = [](EngineSeams::Broker broker, const std::string& ticker) {
    return selection::detect_fcnh(broker, ticker).to_json();
  };
  s.tick_burst_for = [](EngineSeams::Broker broker, const std::string& ticker, double duration,
                        platform::Clock& clock) {
    return selection::tick_burst_confirm(broker, ticker, duration, false, clock).to_json();
  };
  s.reentry_context = [&clock](EngineSeams::Broker broker, const std::string& ticker) {
    return selection::reentry_context(broker, ticker, false, clock).to_json();
  };
  s.is_wave_time = [](const platform::ZonedTime& et) { return selection::is_wave_time(et); };
  s.classify_wave = [](const WaveRequest& w) {
    return selection::classify_wave(w.ticker, w.price, w.vwap_4h, w.pmh, w.ema9, w.cvd_pct, w.aggression_pct, w.hour)
        .to_json();
  };
  s.float_shares = [](const std::string& ticker) -> std::optional<double> {
    return platform::get_number(selection::_fund_profile(ticker), "float_shares");
  };
  s.run_tape_confirm = [&clock](const Json& candidate, EngineSeams::Broker broker, int duration,
                                const std::string& lang, const std::string& min_confidence, const std::string& mode) {
    analysis::TapeConfirmOptions o;
    o.duration_sec = duration;
    o.lang = lang;
    o.min_confidence = min_confidence;
    o.mode = mode;
    o.clock = &clock;  // the window and its polls run on the engine's clock
    return analysis::run_tape_confirm(candidate, broker, o);
  };
  s.call_claude = [](const std::string& skill, const std::string& message, const core::ClaudeCallOptions& options) {
    return core::_call_claude(skill, message, options);
  };
  s.scan_error_alert = [](const std::string& message, long long cycle, int retry) {
    core::send_scan_error_alert(message, cycle, retry);
  };

  // The pre-market list over the engine's own stock scan, model call and log, kept in the data folder.
  s.make_pm_intel = [](JorvaneManager& jv) -> std::shared_ptr<PreMarketView> {
    auto scan = [&jv](const std::string& lang, brokers::BrokerAdapter* broker, const std::set<std::string>& rejected,
                      const std::string& mode) -> Json {
      ScanRequest r;
      r.lang = lang;
      r.broker = broker;
      r.rejected_tickers = rejected;
      r.broker_mode = mode;
      return jv._seams.run_jorvane_scan(r);
    };
    selection::PreMarketIntel::ClaudeFn call = jv._seams.call_claude;
    if (!call)
      call = [](const std::string& skill, const std::string& message, const core::ClaudeCallOptions& options) {
        return core::_call_claude(skill, message, options);
      };
    auto intel = std::make_shared<selection::PreMarketIntel>(
        core::DATA_ROOT(), jv.broker(), scan, call, [](const std::string& name) { return core::_load_skill_file(name); },
        [](const std::string& text) { return core::_extract_json(text); }, jv.log_callback(), jv._scorecard.get(),
        jv._clock);
    return std::make_shared<PreMarketIntelView>(intel);
  };

  s.focus_loop = [](JorvaneManager& jv) { jv._focus_loop(); };
  s.enter_trade = [](JorvaneManager& jv) { return jv._enter_trade(); };
  s.background_scan_loop = [](JorvaneManager& jv) { jv._background_scan_loop(); };
  s.watchlist_monitor = [](JorvaneManager& jv) { jv._watchlist_monitor_loop(); };
  s.approve_trade = [](JorvaneManager& jv) { return jv.approve_trade(); };
  // approval_between_reads stays empty: the approval goes straight from its first reading to its decision.
  s.telegram_pending_alert = [](JorvaneManager& jv, const std::string& label, const Json& cand,
                                const std::string& warning, int timeout, bool auto_approved) {
    jv._telegram_pending_alert(label, cand, warning, timeout, auto_approved);
  };
  s.start_pending_approval_timeout = [](JorvaneManager& jv, const std::string& label, double score) {
    jv._start_pending_approval_timeout(label, score);
  };
  s.rescan_or_idle = [](JorvaneManager& jv, const std::string&, const std::optional<std::string>& cooldown) {
    jv._rescan_or_idle(cooldown);
  };
  s.get_live_quote = [](JorvaneManager& jv, const std::string& symbol) { return jv._get_live_quote(symbol); };
  s.gardien_ready = [](brokers::BrokerAdapter& b, const std::string& ticker, std::optional<double> price,
                       platform::Clock& clock) { return selection::gardien_ready(b, ticker, price, clock); };
  s.run_runner_picker_scan = [](EngineSeams::Broker broker, const std::string& current_position, double pnl_pct,
                                 const std::string& lang) {
    return selection::run_runner_picker_scan(broker, current_position, pnl_pct, lang);
  };
  s.position_monitor = [](JorvaneManager& jv) { jv._monitor_loop(); };
  s.monitor_watchdog = [](JorvaneManager& jv, const std::string& ticker, const std::string& generation,
                          const std::string& direction) { jv._monitor_watchdog(ticker, generation, direction); };
  s.close_position = [](JorvaneManager& jv, const std::string& ticker, const std::string& reason, bool emergency,
                        const std::string& direction) {
    auto [res, flat] = jv._close_verified(ticker, direction, reason, emergency);
    Json out = res.is_object() ? res : Json::object();
    out["flat"] = flat;
    return out;
  };
  s.finalize_trade = [](JorvaneManager& jv, double pnl, const std::string& reason, bool flat, const Json& remaining) {
    jv._finalize_trade("", pnl, reason, flat, remaining);
  };
  s.check_halt = [](JorvaneManager& jv, const std::string& t) { return jv._check_halt(t); };
  s.try_scale_in = [](JorvaneManager& jv, const std::string& t, double last, double entry, double minutes) {
    return jv._try_scale_in(t, last, entry, minutes);
  };
  s.execute_tp1_partial = [](JorvaneManager& jv, const std::string& t, double last, double pnl) {
    return jv._execute_tp1_partial(t, last, pnl);
  };
  s.execute_doubt_partial = [](JorvaneManager& jv, const std::string& t, double last, double pnl,
                               const std::string& guard) { return jv._execute_doubt_partial(t, last, pnl, guard); };
  s.shadow_entry_probe = [](JorvaneManager& jv, const std::string& t, double entry, double stop, double qty) {
    jv._shadow_entry_probe(t, entry, stop, qty);
  };
  return s;
}

}  // namespace zetrona::engine
