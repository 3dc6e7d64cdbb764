// The focus loop: between choosing a candidate and buying it, the engine polls the candidate's
// quote every 5 s and hands it to the entry only once the price conditions hold and the tape shows
// buyers pushing. It gives up at the day's entry cut-off, on a broken defended level (the dump
// check of the entry readiness), or past its time-out while the tape still refuses.
//
// One focus loop runs at a time. Every loop takes a new focus generation when it starts and holds
// `_focus_run_mu` for its whole run; a loop whose generation is no longer the current one (a newer
// focus start, or the engine's stop) ends at its next poll without touching the state, and its
// wait is cut short. Every way out of the loop releases the trade subscription the focus created.
#include "engine/jorvane.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "selection/jorvane_focus_guard.hpp"

#include <cmath>
#include <exception>
#include <limits>

namespace zetrona::engine {

using platform::format_fixed;
using platform::format_number;
using platform::round_to;

namespace {

constexpr auto FOCUS_POLL = std::chrono::seconds(5);
constexpr double FOCUS_POLL_S = 5.0;

std::string ticker_of(const Json& c, const char* fallback = "") {
  std::string t = platform::str_or(c, "ticker", "");
  if (t.empty()) t = platform::str_or(c, "pair", fallback);
  return t;
}

// A finite number under `key`, else 0.
double finite_or_zero(const Json& j, const char* key) {
  auto v = platform::get_number(j, key);
  return v && std::isfinite(*v) ? *v : 0.0;
}

bool flag(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

}  // namespace

void JorvaneManager::_end_focus_loop() {
  std::lock_guard g(_focus_gen_mu);
  ++_focus_gen;
  _focus_stop.request_stop();
}

std::pair<bool, std::string> JorvaneManager::_entry_tape_veto(const std::string& ticker, double /*last*/) {
  if (!brain_params().entry_tape_veto) return {true, "veto désactivé (profil)"};
  if (!_seams.detect_fcnh || !_seams.focus_tick_burst)
    return {true, "prefilter indispo (module radar absent) — entrée sur trigger prix"};
  auto* b = broker();
  try {
    const Json f = _seams.detect_fcnh(b, ticker);
    _fc_below_e9 = flag(f, "below_ema9");
    _fc_marubozu = flag(f, "bearish_marubozu");
  } catch (const std::exception& e) {
    return {false, std::string("FCNH erreur (") + e.what() + ") — on attend (discipline)"};
  }
  Json burst;
  try {
    burst = _seams.focus_tick_burst(b, ticker, _clock);
    // The subscription stays open for the next bursts; the focus releases it only if one of its
    // bursts created it.
    _focus_ts_sub.set(ticker);
    if (flag(burst, "owned")) _focus_ts_owned = true;
  } catch (const std::exception& e) {
    return {false, std::string("burst tick échoue (") + e.what() + ") — on attend (discipline)"};
  }
  const std::string reason = platform::str_or(burst, "reason", "");
  if (flag(burst, "accelerating")) return {true, "FORCE OK — tick accélère (" + reason + ")"};
  const std::string name = b ? b->name() : "";
  if ((name == "Kraken" || name == "Bitunix") && flag(burst, "insufficient"))
    return {true, "tape muette (" + reason + ") — pas de preuve CONTRE, le gardien a dit GO → entrée"};
  return {false, "tick faible (" + reason + ") — pas de poussée, on attend"};
}

void JorvaneManager::_focus_loop() {
  long long gen = 0;
  std::stop_token stop;
  {
    std::lock_guard g(_focus_gen_mu);
    gen = ++_focus_gen;
    _focus_stop.request_stop();  // the loop before this one stops waiting and sees it is stale
    _focus_stop = std::stop_source();
    stop = _focus_stop.get_token();
  }
  auto ours = [&] { return _focus_gen.load() == gen; };
  // The loop before this one may still be in a broker call or a tape reading that waits on the
  // clock: the wait for its end is taken on the clock too, never blocked on the lock meanwhile.
  std::unique_lock run(_focus_run_mu, std::try_to_lock);
  while (!run.owns_lock()) {
    if (!ours()) return;
    _clock.sleep_for(std::chrono::milliseconds(200));
    run.try_lock();
  }
  auto current = [&] { return ours() && _active.load() && _state.load() == S_FOCUS; };
  auto rescan = [&](const std::string& why, const std::optional<std::string>& cooldown) {
    if (_seams.rescan_or_idle) _seams.rescan_or_idle(*this, why, cooldown);
    else _rescan_or_idle(cooldown);
  };

  const Json cand = _candidate.get();
  if (!ours() || !cand.is_object() || !_active.load()) return;
  const std::string ticker = ticker_of(cand, "?");
  // After a failure no focus or half-begun entry is left behind: the rescan rule, the ticker
  // cooled down.
  auto give_up_after_error = [&] {
    _release_focus_tape();
    bool stuck = false;
    {
      std::lock_guard g(_lock);
      const State s = _state.load();
      stuck = ours() && (s == S_FOCUS || (s == S_ENTRY && _position.get().is_null()));
    }
    if (stuck) rescan("focus_erreur", ticker);
  };

  try {
    // The start: a fresh history, time-out clock and defended level for this candidate.
    const double entry_ref = finite_or_zero(cand, "entry");
    _focus_start_ts = _clock.epoch();
    _highest_price = 0.0;
    _focus_entry_ref = entry_ref;
    _focus_hold = 0.0;
    _focus_hold_2 = 0.0;
    _focus_tape_ts = 0.0;
    _clear_price_history();
    _focus_low = std::numeric_limits<double>::infinity();
    _fc_below_e9 = false;
    _fc_marubozu = false;
    try {
      const selection::HoldLevel h = selection::hold_level(entry_ref, finite_or_zero(cand, "psy_support"), _vwap());
      _focus_hold = h.level;
      _focus_hold_2 = h.level_2;
      if (h.level > 0.0)
        _log_event("FOCUS_GUARD", "🛡️ " + ticker + " — niveau à défendre : $" + format_fixed(h.level, 4) + " (" + h.why +
                                      "). Cassure + dominance vendeur = abandon immédiat.");
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] focus_guard init : ") + e.what());
    }

    const std::string label = _select_strategy();
    _strategy.set(label);
    if (const int override_s = _focus_timeout_override.exchange(0); override_s > 0) {
      _focus_timeout_s = override_s;
      _log_event("ZETRONA_AI_TRADE", "Timeout FOCUS override -> " + std::to_string(override_s) + "s (trade direct)");
    }
    const auto entry_text = [&] {
      auto v = platform::get_number(cand, "entry");
      return v ? format_number(*v) : std::string("None");
    };
    _log_event("FOCUS_LOOP_START", ticker + " — stratégie:" + label + " timeout:" + std::to_string(_focus_timeout_s.load()) +
                                       "s entry:$" + entry_text());

    // What the shadow entry will compare the real entry with.
    _shadow_ema9_5m = 0.0;
    _shadow_limit = 0.0;
    _shadow_focus_min = std::numeric_limits<double>::infinity();
    _shadow_fill_px.set(std::nullopt);
    _shadow_fill_at_s.set(std::nullopt);
    _shadow_plan_fill.set(std::nullopt);
    _shadow_plan_at_s.set(std::nullopt);
    _shadow_plan_px = entry_ref;
    try {
      if (_seams.reentry_context) {
        const Json ctx = _seams.reentry_context(broker(), ticker);
        const double ema9 = finite_or_zero(ctx, "ema9_5m");
        if (ema9 > 0.0) {
          _shadow_ema9_5m = ema9;
          _shadow_limit = round_to(ema9 * 1.02, 4);
        }
      }
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] shadow init " + ticker + ": " + e.what());
    }

    while (current()) {
      try {
        const SessionClock sc = _session_clock();
        if (sc.entry_cutoff) {
          _log_event("FOCUS_CUTOFF", ticker + " — limite d'entrée " + sc.s_entry +
                                         " dépassée → abandon du FOCUS (le radar continue jusqu'à 20:00)",
                     "WARN");
          _release_focus_tape();
          rescan("focus_cutoff", ticker);
          return;
        }
        if (sc.open_bridge) {
          if (!_bridge_logged.exchange(true))
            _log_event("OPEN_BRIDGE", "🌉 " + ticker + " — pont d'ouverture " + sc.s_bridge +
                                          " : aucune entrée pendant la remise à zéro de la cloche. FOCUS maintenu, "
                                          "chrono gelé.");
          // The time-out clock stands still while the bridge holds.
          _focus_start_ts = _focus_start_ts.load() + FOCUS_POLL_S;
          _clock.sleep_for(FOCUS_POLL, stop);
          continue;
        }
        if (_bridge_logged.exchange(false))
          _log_event("OPEN_BRIDGE", "🌉 " + ticker + " — pont d'ouverture terminé, FOCUS reprend");
      } catch (const std::exception& e) {
        platform::print_line(std::string("[Jorvane] cutoff check: ") + e.what());
      }

      double last = 0.0, volume = 0.0;
      try {
        const Json q = _seams.get_live_quote ? _seams.get_live_quote(*this, ticker) : _get_live_quote(ticker);
        last = finite_or_zero(q, "last");
        if (!(last > 0.0)) last = finite_or_zero(q, "ask");
        volume = finite_or_zero(q, "volume");
      } catch (const std::exception&) {
        last = volume = 0.0;
      }
      const double now = _clock.epoch();
      const double elapsed = now - _focus_start_ts.load();
      const int timeout = _focus_timeout_s.load();

      if (last > 0.0) {
        _record_price(last, volume);
        try {
          if (last < _shadow_focus_min.load()) _shadow_focus_min = last;
          if (last < _focus_low.load()) _focus_low = last;
          const double since = round_to(elapsed, 1);
          const double limit = _shadow_limit.load();
          if (limit > 0.0 && last <= limit && !_shadow_fill_px.get()) {
            _shadow_fill_px.set(last);
            _shadow_fill_at_s.set(since);
          }
          const double plan = _shadow_plan_px.load();
          if (plan > 0.0 && last <= plan && !_shadow_plan_fill.get()) {
            _shadow_plan_fill.set(last);
            _shadow_plan_at_s.set(since);
          }
        } catch (...) {
        }

        if (_focus_entry_ready(last, volume)) {
          // The readiness test may itself have given the focus up (a dump): only a focus still ours enters.
          if (!current()) break;
          const auto [go, why] = _entry_tape_veto(ticker, last);
          if (go) {
            _log_event("FOCUS_READY", ticker + " — conditions entrée remplies (stratégie:" + label + ") last:$" +
                                          format_number(last) + " entry:$" + format_number(entry_ref) + " — " + why);
            _release_focus_tape();
            if (_seams.enter_trade) _seams.enter_trade(*this);
            // An entry that returned with the engine still in focus gave nothing back: end by the rescan rule.
            if (current()) rescan("entry_sans_suite", ticker);
            return;
          }
          if (_clock.epoch() - _focus_start_ts.load() > timeout) {
            _log_event("FOCUS_ABANDON", ticker + " — timeout " + std::to_string(timeout) + "s dépassé + tape refuse (" +
                                            why + ") — abandon (pas de confirmation = pas d'entrée)",
                       "WARN");
            _watchlist_focus_abandon(_candidate.get());
            _release_focus_tape();
            rescan("focus_timeout", std::nullopt);
            return;
          }
          _log_event("FOCUS_WAIT",
                     ticker + " — prix OK mais tape dit non (" + why + ") — reste en FOCUS, attend le bon moment");
        }
      } else if (elapsed > timeout) {
        // No price past the time-out (a dead feed; crypto has no cut-off to end it): give up.
        _log_event("FOCUS_ABANDON", ticker + " — timeout " + std::to_string(timeout) +
                                        "s dépassé sans cotation — abandon (pas de prix = pas d'entrée)",
                   "WARN");
        _release_focus_tape();
        rescan("focus_sans_cotation", std::nullopt);
        return;
      }
      _clock.sleep_for(FOCUS_POLL, stop);
    }
  } catch (const std::exception& e) {
    platform::print_line("[Jorvane] _focus_loop " + ticker + ": " + e.what());
    give_up_after_error();
    return;
  } catch (...) {
    platform::print_line("[Jorvane] _focus_loop " + ticker + ": erreur inconnue");
    give_up_after_error();
    return;
  }

  // The state changed, the engine stopped or a newer focus took over.
  bool still_focus = false;
  {
    std::lock_guard g(_lock);
    still_focus = ours() && _state.load() == S_FOCUS;
  }
  if (still_focus) rescan("focus_fin", std::nullopt);
  _release_focus_tape();
  _log_event("FOCUS_LOOP_END", ticker + " — focus loop terminée sans entrée");
}

}  // namespace zetrona::engine
