// The watchlist monitor: a free background watch over the day's watchlist. Every 30 s it reads
// each entry's quote; a ticker whose volume bursts while its price rises either goes straight to
// focus (the engine is scanning) or is marked as alerting (the engine is busy, or the entry may
// only alert), which feeds the agent switch.
#include "engine/jorvane.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

#include <algorithm>
#include <exception>

namespace zetrona::engine {

using platform::format_fixed;
using platform::num_or;
using platform::round_to;

namespace {

constexpr double WL_PASS_S = 30.0;
constexpr double VOL_TRIGGER_PCT = 50.0;
constexpr double VOL_DELTA_CAP = 9999.0;
constexpr double SPREAD_MAX_PCT = 5.0;
constexpr double MIN_AUTO_PRICE = 0.5;

// Entries kept for their alert only: they never open a trade from the monitor.
bool alert_only_reason(const std::string& reason) {
  return reason == "manual" || reason == "zetrona_ai" || reason == "notrade_requalif" || reason == "pending_timeout";
}

double positive(const Json& q, const char* key, const char* fallback_key = nullptr) {
  double v = num_or(q, key, 0.0);
  if (!(v > 0.0) && fallback_key) v = num_or(q, fallback_key, 0.0);
  return v > 0.0 ? v : 0.0;
}

}  // namespace

bool JorvaneManager::_watchlist_monitor_pass(std::map<std::string, double>& baselines) {
  const bool busy = _state.load() != S_SCANNING;
  Json wl = get_watchlist();
  if (!wl.is_array() || wl.empty()) {
    _log_event("WATCHLIST_MONITOR", "👀 Watchlist vide — monitor arrêté");
    return true;
  }

  struct Trigger {
    Json entry;
    std::string ticker;
    double price = 0, ask = 0, vol_delta = 0, change = 0, composite = 0;
  };
  std::optional<Trigger> best;
  for (const auto& e : wl) {
    const std::string ticker = platform::str_or(e, "ticker", "");
    if (ticker.empty()) continue;
    try {
      double score = num_or(e, "score", 0.0);
      if (!(score > 0.0)) score = 1.0;
      Json q = _get_live_quote(ticker);
      const double price = positive(q, "last", "ask");
      if (!(price > 0.0)) continue;
      const double volume = num_or(q, "volume", 0.0);
      double ask = positive(q, "ask");
      if (!(ask > 0.0)) ask = price;
      double bid = positive(q, "bid");
      if (!(bid > 0.0)) bid = price;
      // The first pass of a ticker only sets its baseline.
      double vol_delta = 0.0;
      auto base = baselines.find(ticker);
      if (base != baselines.end() && base->second > 0.0)
        vol_delta = std::min(VOL_DELTA_CAP, (volume - base->second) / base->second * 100.0);
      baselines[ticker] = volume;
      if (_reentry && _reentry->has_exits(ticker)) {
        try {
          _reentry->push_tick(ticker, price, static_cast<long long>(volume));
        } catch (...) {
        }
      }
      const double prev_close = positive(q, "close", "prev_close");
      const double change = prev_close > 0.0 ? (price - prev_close) / prev_close * 100.0 : 0.0;
      const double spread = ask > 0.0 ? (ask - bid) / ask * 100.0 : 99.0;
      if (!(vol_delta >= VOL_TRIGGER_PCT && change > 0.0 && spread < SPREAD_MAX_PCT)) continue;
      const double composite = vol_delta * score + change;
      // Strictly larger: the first of two equal triggers wins.
      if (composite > 0.0 && (!best || composite > best->composite))
        best = Trigger{e, ticker, price, ask, vol_delta, change, composite};
    } catch (const std::exception& ex) {
      platform::print_line("[Jorvane] watchlist monitor " + ticker + ": " + ex.what());
    }
  }
  if (!best) return false;

  const BrainParams bp = brain_params();
  const std::string& ticker = best->ticker;
  bool alert_only = busy;
  const double entry = round_to(best->ask, 4);
  if (entry < MIN_AUTO_PRICE || entry > bp.max_price) {
    const std::string max_text = std::isinf(bp.max_price) ? "any" : platform::format_number(bp.max_price);
    _log_event("WATCHLIST_MONITOR",
               "👀 " + ticker + " — prix $" + format_fixed(entry, 4) + " hors range auto ($0.5-$" + max_text +
                   ") → alerte seulement",
               "WARN");
    alert_only = true;
  }
  if (alert_only_reason(platform::str_or(best->entry, "reason", ""))) alert_only = true;

  const double stop = round_to(entry * (1.0 - bp.risk_pct / 100.0), 4);
  const double target = round_to(entry + (entry - stop) * bp.rr_min, 4);
  double score = num_or(best->entry, "score", 0.0);
  if (!(score > 0.0)) score = 3.0;
  std::string catalyst = platform::str_or(best->entry, "catalyst", "");
  if (catalyst.empty()) catalyst = "watchlist";
  Json cand{{"ticker", ticker},
            {"entry", entry},
            {"stop", stop},
            {"target", target},
            {"score", score},
            {"relvol", 0},
            {"vol_delta_pct", round_to(best->vol_delta, 1)},
            {"change_pct", round_to(best->change, 2)},
            {"catalyst", catalyst},
            {"verdict_class", "WATCHLIST_TRIGGER"},
            {"scan_source", "watchlist"},
            {"direction", "long"},
            {"market_mode", "stock"},
            {"float", 0},
            {"quote_ts", _clock.epoch()}};
  _log_event("WATCHLIST_TRIGGER",
             "👀 " + ticker + " — vol +" + format_fixed(best->vol_delta, 0) + "% en 30s · price " +
                 platform::format_signed(best->change, 1) + "% " +
                 (alert_only ? "[ALERTE — trade actif]" : "— FOCUS direct (scan_source=watchlist)"),
             "WARN");

  if (!alert_only && _reentry && _reentry->has_exits(ticker)) {
    try {
      selection::ReentryResult r = _reentry->gate(ticker, best->price);
      if (r.token_stats) _account_tokens(*r.token_stats, "re-entry check (watchlist)", "op");
      if (r.allow) {
        _log_event("REENTRY_APPROVED", ticker + " re-entry watchlist — " + r.pattern + ": " + r.reason);
      } else {
        _log_event("REENTRY_DENIED", ticker + " trigger watchlist refusé — " + r.pattern + ": " + r.reason, "WARN");
        alert_only = true;
      }
    } catch (const std::exception& ex) {
      _log_event("REENTRY_DENIED", ticker + " gate reentry en erreur — trigger bloqué : " + ex.what(), "ERROR");
      alert_only = true;
    }
  }

  if (alert_only) {
    if (_daily_watchlist) _daily_watchlist->set_alert(ticker, round_to(best->vol_delta, 1), round_to(best->change, 2));
    return false;
  }
  // The hand-off: only a scanning, active engine with no candidate of its own takes the trigger,
  // so a scan, an injection or an approval that took the focus first keeps it.
  bool taken = false;
  {
    std::lock_guard g(_lock);
    if (_state.load() == S_SCANNING && _active.load() && _candidate.get().is_null()) {
      _candidate.set(cand);
      _state = S_FOCUS;
      taken = true;
    }
  }
  if (!taken) return false;
  _start_focus_thread();
  return true;
}

void JorvaneManager::_watchlist_monitor_loop() {
  try {
    const size_t n = _daily_watchlist ? _daily_watchlist->snapshot().size() : 0;
    _log_event("WATCHLIST_MONITOR", "👀 Surveillance " + std::to_string(n) + " tickers — check toutes les 30s");
    // Ticker -> the cumulative volume of its last pass; empty at start, so no first-pass trigger.
    std::map<std::string, double> baselines;
    while (_active.load() && !_stop_monitor.is_set()) {
      if (_watchlist_monitor_pass(baselines)) break;
      _stop_monitor.wait(platform::seconds(WL_PASS_S));
    }
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] watchlist monitor: ") + e.what());
  }
  {
    std::lock_guard g(_lock);
    _wl_monitor_active = false;
  }
  _log_event("WATCHLIST_MONITOR", "👀 Monitor watchlist arrete");
}

}  // namespace zetrona::engine
