// The helpers of the focus phase: the strategy label chosen at the focus start (it sets the focus
// time-out), the entry readiness test of every poll (time-out, the guard's dump check, the
// gardien gate, the entry clamp), and the background runner-picker rescan that reports better
// candidates without acting on them.
#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/gardien_gate.hpp"
#include "selection/jorvane_focus_guard.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace zetrona::engine {

using platform::format_fixed;
using platform::num_or;
using platform::round_to;
using platform::seconds;

namespace {

constexpr double GUARD_TAPE_EVERY_S = 30.0;
constexpr double GARDIEN_LOG_EVERY_S = 30.0;

std::string ticker_of(const Json& c, const char* fallback = "") {
  std::string t = platform::str_or(c, "ticker", "");
  if (t.empty()) t = platform::str_or(c, "pair", fallback);
  return t;
}

}  // namespace

std::string JorvaneManager::_select_strategy() {
  const BrainParams bp = brain_params();
  const std::string tail = " [informatif — l'entrée est décidée par le GARDIEN, ce label ne règle que le timeout]";
  if (bp.strategy != "auto") {
    _focus_timeout_s = bp.focus_timeout;
    _log_event("STRATEGY", "timeout FOCUS " + std::to_string(bp.focus_timeout) + "s — label " + bp.strategy +
                               " (forcé profil)" + tail);
    return bp.strategy;
  }
  const Json c = _candidate.get();
  if (!c.is_object()) return STRAT_MOMENTUM;
  const auto relvol_v = platform::get_number(c, "relvol");
  const double relvol = relvol_v.value_or(0.0);
  const int score = static_cast<int>(num_or(c, "score", 0.0));
  const auto float_v = platform::get_number(c, "float");
  const bool has_float = float_v && *float_v != 0.0;
  const double float_m = has_float ? *float_v / 1e6 : 999.0;
  const std::string float_text = has_float ? format_fixed(float_m, 1) + "M" : "n/d";
  // The relative volume as the candidate carries it (a whole number stays whole).
  std::string relvol_text = "n/d";
  if (relvol_v) {
    const Json& rv = c["relvol"];
    relvol_text = (rv.is_number_integer() ? std::to_string(rv.get<long long>()) : platform::format_number(*relvol_v)) + "x";
  }
  _focus_timeout_s = bp.focus_timeout;
  const std::string head = "timeout FOCUS " + std::to_string(bp.focus_timeout) + "s — label ";
  if (relvol >= 30 && score >= 3) {
    _log_event("STRATEGY", head + "MOMENTUM — RelVol " + relvol_text + " score " + std::to_string(score) + "★" + tail);
    return STRAT_MOMENTUM;
  }
  if (float_m <= 5.0 && relvol >= 10) {
    _log_event("STRATEGY", head + "BREAKOUT (float " + float_text + " + RelVol " + relvol_text + ")" + tail);
    return STRAT_BREAKOUT;
  }
  _log_event("STRATEGY", head + "PULLBACK (RelVol " + relvol_text + " float " + float_text +
                             ") [l'ENTRÉE est décidée par le GARDIEN ; ce label règle le timeout FOCUS, le stop "
                             "contextuel si activé, et le contexte de setup du tape reader]");
  return STRAT_PULLBACK;
}

bool JorvaneManager::_focus_entry_ready(double last, double /*volume*/) {
  const auto label = _strategy.get();
  Json cand = _candidate.get();
  if (!label || !cand.is_object()) return true;
  const std::string ticker = ticker_of(cand, "?");
  const double now = _clock.epoch();

  // Past the time-out the tape alone decides (the focus loop abandons when it still refuses).
  const int timeout = _focus_timeout_s.load();
  if (now - _focus_start_ts.load() > timeout) {
    _log_event("FOCUS_TIMEOUT", *label + " timeout " + std::to_string(timeout) + "s — le tape tranche", "WARN");
    return true;
  }

  const double level = _focus_hold.load();
  if (level > 0.0) {
    try {
      const double level_2 = _focus_hold_2.load();
      const bool e9 = _fc_below_e9.load(), maru = _fc_marubozu.load();
      selection::DumpCheck d = selection::check_dump(last, level, std::nullopt, std::nullopt, 0, level_2, e9, maru);
      if (d.need_tape && now - _focus_tape_ts.load() > GUARD_TAPE_EVERY_S) {
        _focus_tape_ts = now;
        Json burst = _seams.tick_burst_confirm ? _seams.tick_burst_confirm(broker(), ticker) : Json::object();
        d = selection::check_dump(last, level, num_or(burst, "cvd_pct", 0.0), num_or(burst, "aggressor_pct", 50.0),
                                  static_cast<int>(num_or(burst, "n_trades", 0.0)), level_2, e9, maru);
      }
      if (d.abort) {
        _release_focus_tape();
        _log_event("FOCUS_DUMP", ticker + " — " + d.reason, "WARN");
        _log_event("FOCUS_ABANDON",
                   ticker + " — niveau $" + format_fixed(level, 4) + " cassé, retest échoué → abandon (le setup est mort)",
                   "WARN");
        _watchlist_focus_abandon(cand);
        _seams.rescan_or_idle(*this, "focus_dump", std::nullopt);
        return false;
      }
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] focus_guard: ") + e.what());
    }
  }

  selection::GardienVerdict v;
  try {
    auto* b = broker();
    if (!_seams.gardien_ready) throw std::runtime_error("gardien indisponible");
    if (!b) throw std::runtime_error("aucun broker");
    v = _seams.gardien_ready(*b, ticker, last, _clock);
  } catch (const std::exception& e) {
    _log_event("GARDIEN", std::string("erreur ") + e.what() + " — on attend (discipline)", "WARN");
    return false;
  }
  if (!v.go) {
    if (now - _gardien_log_ts.load() >= GARDIEN_LOG_EVERY_S) {
      _gardien_log_ts = now;
      _log_event("GARDIEN", "pas d'arme — " + v.why);
    }
    return false;
  }
  _log_event("FOCUS_TRIGGER", "GARDIEN GO — " + v.why);
  const double entry = _clamp_focus_entry(last);
  _candidate.update([&](Json& c) {
    if (c.is_object()) c["entry"] = entry;
  });
  return true;
}

double JorvaneManager::_clamp_focus_entry(double last) {
  const double px = round_to(last, 4);
  try {
    selection::EntryClamp c = selection::clamp_entry(px, _focus_entry_ref.load(), _focus_hold.load());
    if (c.clamped) _log_event("FOCUS_ENTRY_CLAMP", "⛔ " + c.reason, "WARN");
    return c.entry;
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] clamp_entry: ") + e.what());
    return px;
  }
}

void JorvaneManager::_watchlist_focus_abandon(const Json& cand) {
  if (_market_mode.get() != "intraday") return;
  const std::string ticker = ticker_of(cand);
  if (ticker.empty()) return;
  const double high = _highest_price.load();
  const double prev_high = high > 0.0 ? high : num_or(cand, "high_of_day", 0.0);
  _add_to_watchlist(ticker, "focus_abandon", num_or(cand, "score", 0.0), prev_high,
                    platform::str_or(cand, "catalyst", ""), std::max(3.0, 0.2 * num_or(cand, "relvol", 0.0)));
}

void JorvaneManager::_release_focus_tape() {
  std::string sym;
  _focus_ts_sub.update([&](std::string& s) { std::swap(sym, s); });
  const bool owned = _focus_ts_owned.exchange(false);
  if (sym.empty() || !owned) return;
  try {
    auto* b = broker();
    if (b && b->offers(brokers::Feature::subscribe_symbol)) b->unsubscribe_symbol(sym);
  } catch (const std::exception& e) {
    platform::print_line("[Jorvane] _release_focus_tape " + sym + ": " + e.what());
  }
}

std::pair<int, double> JorvaneManager::_bg_scan_settings() const {
  try {
    auto* b = broker();
    const std::string name = b ? b->name() : "";
    const char* key = (name == "Bitunix" || name == "Kraken") ? "trader_profile_crypto" : "trader_profile_intraday";
    Json s = core::load_config();
    Json p = s.contains(key) && s[key].is_object() ? s[key] : Json::object();
    int n = static_cast<int>(num_or(p, "jv_bg_scan_enabled", 0.0));
    double every = num_or(p, "jv_bg_interval", 0.0);
    if (!(every > 0.0)) every = 60.0;
    return {std::max(0, n), every};
  } catch (...) {
    return {0, 60.0};
  }
}

void JorvaneManager::_background_scan_loop() {
  if (_bg_scan_running.exchange(true)) return;
  struct Done {
    std::atomic<bool>& f;
    ~Done() { f = false; }
  } done{_bg_scan_running};
  auto in_focus = [&] { return _active.load() && _state.load() == S_FOCUS; };
  int count = 0;
  _stop_monitor.wait(seconds(_BG_SCAN_INTERVAL));
  while (in_focus()) {
    auto [allowed, every] = _bg_scan_settings();
    if (allowed <= 0) {
      _log_event("BACKGROUND_SCAN", "Rescan focus desactive (0) — arret thread BG");
      return;
    }
    if (count >= allowed) {
      _log_event("BACKGROUND_SCAN", "Rescan focus max atteint (" + std::to_string(allowed) + "×) — arret thread BG");
      return;
    }
    try {
      const std::string ticker = ticker_of(_candidate.get(), "?");
      const double pnl = num_or(_position.get(), "pnl_pct", 0.0);
      _log_event("BACKGROUND_SCAN", "Runner picker — actuel: " + ticker + " P&L:" + platform::format_signed(pnl, 1) + "%");
      if (!_seams.run_runner_picker_scan) throw std::runtime_error("runner picker indisponible");
      std::string lang = "fr";
      try {
        lang = platform::str_or(core::load_config(), "lang", "fr");
      } catch (...) {
      }
      const std::string text = _seams.run_runner_picker_scan(broker(), ticker, pnl, lang);
      Json r = Json::parse(text);
      if (r.contains("token_stats")) _account_tokens(r["token_stats"], "runner picker", "op");
      if (!in_focus()) return;
      const std::string runner = r.contains("runner") && r["runner"].is_string() ? r["runner"].get<std::string>() : "";
      const int score = static_cast<int>(num_or(r, "score", 0.0));
      const std::string signal = platform::str_or(r, "signal_type", "none");
      const std::string alert = platform::str_or(r, "alert_level", "none");
      const std::string reasoning = platform::str_or(r, "reasoning", "");
      const std::string vs = platform::str_or(r, "vs_position", "");
      std::string cands;
      if (r.contains("candidates") && r["candidates"].is_array())
        for (const auto& c : r["candidates"]) {
          if (!c.is_string()) continue;
          if (!cands.empty()) cands += ", ";
          cands += c.get<std::string>();
        }
      if (!runner.empty() && score >= 50) _last_runner_scores.update([&](auto& m) { m[runner] = score; });
      _log_event("RUNNER_PICKER", "⚡ Scan momentum | candidats: [" + cands + "] | winner: " +
                                      (runner.empty() ? std::string("None") : runner) + " score:" +
                                      std::to_string(score) + " signal:" + signal + " alert:" + alert);
      if (!runner.empty() && score >= 70 && (alert == "confirmed" || alert == "potential") && runner != ticker) {
        const std::string urgency = alert == "confirmed" ? "🔴 RUNNER CONFIRMÉ" : "🟡 Runner potentiel";
        std::string msg = "⚡ [" + urgency + "] " + runner + " score:" + std::to_string(score) + " signal:" + signal +
                          " — " + platform::utf8_cut(reasoning, 100);
        if (!vs.empty()) msg += " | " + vs;
        msg += " -- alerte (repere par le scan BG ; switch via cascade, pas auto)";
        _log_event("BETTER_CANDIDATE", msg, "WARN");
      } else if (!runner.empty() && score >= 50) {
        _log_event("BACKGROUND_SCAN",
                   "⚡ Runner potentiel " + runner + " score:" + std::to_string(score) + " < seuil 70 — surveillance");
      } else {
        _log_event("BACKGROUND_SCAN", "Aucun runner momentum détecté — " + ticker + " reste le meilleur candidat");
      }
    } catch (const std::exception& e) {
      _log_event("BACKGROUND_SCAN", std::string("Erreur: ") + e.what(), "WARN");
    }
    ++count;
    _stop_monitor.wait(seconds(every));
  }
  _log_event("BACKGROUND_SCAN", "Thread background termine");
}

}  // namespace zetrona::engine
