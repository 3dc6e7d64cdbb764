// The session clock with the day's time limits, the two exits from a phase without trade (the
// rescan rule and the abort to idle), and the approval of a candidate waiting in focus: the
// trader's approval or rejection and the time-out that drops an unanswered candidate.
//
// Approval, rejection and the time-out race for one pending candidate. Each decides under `_lock`;
// the time-out thread carries the number of its wait, so a time-out started for an earlier
// candidate never drops a newer one even when the clock shows the same second.
#include "core/telegram_notify.hpp"
#include "engine/jorvane.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

#include <cmath>
#include <exception>

namespace zetrona::engine {

using platform::format_number;
using platform::num_or;
using platform::round_to;

namespace {

constexpr double STALE_QUOTE_S = 90.0;

std::string ticker_of(const Json& c, const char* fallback = "") {
  std::string t = platform::str_or(c, "ticker", "");
  if (t.empty()) t = platform::str_or(c, "pair", fallback);
  return t;
}

// "HH:MM" in minutes since midnight; `fallback` when absent, empty or unreadable.
int hhmm(const std::string& text, int fallback) {
  const auto colon = text.find(':');
  if (text.empty() || colon == std::string::npos) return fallback;
  auto h = platform::parse_number(text.substr(0, colon));
  auto m = platform::parse_number(text.substr(colon + 1));
  if (!h || !m) return fallback;
  return static_cast<int>(*h) * 60 + static_cast<int>(*m);
}

std::optional<double> given(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0.0) return v;
  return std::nullopt;
}

std::optional<double> first_number(const Json& c, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto v = platform::get_number(c, k)) return v;
  return std::nullopt;
}

}  // namespace

SessionClock JorvaneManager::_session_clock() const {
  SessionClock sc;
  auto* b = broker();
  const std::string name = b ? b->name() : "";
  if (name == "Kraken" || name == "Bitunix") return sc;  // crypto has no session limits
  try {
    const BrainParams bp = brain_params();
    const int now = _clock.eastern().minutes_of_day();
    sc.now_hhmm = now;
    const int solo = hhmm(bp.eod_exit, 15 * 60 + 50);
    const int cutoff = hhmm(bp.entry_cutoff, 18 * 60);
    const int close = hhmm(bp.force_close, 19 * 60);
    const int b0 = hhmm(bp.open_bridge_start, 9 * 60 + 28);
    const int b1 = hhmm(bp.open_bridge_end, 9 * 60 + 32);
    auto text = [](const std::string& s, const char* d) { return s.empty() ? std::string(d) : s; };
    sc.s_solo = text(bp.eod_exit, "15:50");
    sc.s_entry = text(bp.entry_cutoff, "18:00");
    sc.s_close = text(bp.force_close, "19:00");
    sc.s_bridge = text(bp.open_bridge_start, "09:28") + "-" + text(bp.open_bridge_end, "09:32");
    sc.tape_solo = now >= solo;
    sc.entry_cutoff = now >= cutoff;
    sc.force_close = now >= close;
    sc.warn_close = close - 15 <= now && now < close;
    sc.open_bridge = b0 <= now && now < b1;
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] _session_clock: ") + e.what());
  }
  return sc;
}

void JorvaneManager::_rescan_or_idle(const std::optional<std::string>& cooldown_ticker, bool clear_candidate) {
  const BrainParams bp = brain_params();
  if (cooldown_ticker && !cooldown_ticker->empty()) {
    const double until = _clock.epoch() + bp.cooldown_min * 60.0;
    _rejected_today.update([&](auto& m) { m[*cooldown_ticker] = until; });
  }
  bool rescan = false;
  {
    std::lock_guard g(_lock);
    if (clear_candidate) {
      _candidate.set(nullptr);
      _qty_override = 0;
      _pending_approval = false;
    }
    const auto owner = _session_owner.get();
    // A direct trade ("zetrona_ai") never rescans: after its focus the engine is idle.
    rescan = _active.load() && bp.loop_enabled && !(owner && *owner == "zetrona_ai");
    _state = rescan ? S_SCANNING : S_IDLE;
    if (!rescan) _active = false;
  }
  if (rescan) _start_scan_thread();
}

void JorvaneManager::_abort_to_idle(bool clear_candidate) {
  std::lock_guard g(_lock);
  _state = S_IDLE;
  _active = false;
  if (clear_candidate) {
    _candidate.set(nullptr);
    _qty_override = 0;
    _pending_approval = false;
  }
}

Json JorvaneManager::approve_trade(std::optional<double> entry, std::optional<double> stop, std::optional<double> target,
                                   std::optional<double> qty) {
  // A quantity is a whole, finite, bounded number of shares (0 or less: none).
  if (qty && (!std::isfinite(*qty) || *qty > MAX_TRADER_QTY))
    return Json{{"ok", false}, {"message", "Quantité invalide — nombre d'actions entre 1 et 10000000"}};
  // Values that are absent, not finite or not above 0 are none.
  entry = given(entry);
  stop = given(stop);
  target = given(target);
  qty = given(qty);
  const Json seen = _candidate.get();
  if (_state.load() != S_FOCUS || !seen.is_object() || !_pending_approval.load())
    return Json{{"ok", false}, {"message", std::string("État invalide : ") + state_name(_state.load())}};
  if (_seams.approval_between_reads) _seams.approval_between_reads(*this);
  {
    std::lock_guard g(_lock);
    // The decision is on the candidate the trader saw: a time-out that took it, and a newer one
    // waiting in its place, make this approval void.
    if (_state.load() != S_FOCUS || !_pending_approval.load() || _candidate.get() != seen) {
      _log_event("APPROVE_ABORT", "Approbation annulee -- pending-timeout a repris la main", "WARN");
      return Json{{"ok", false}, {"message", "Approbation annulee -- timeout deja traite"}};
    }
    _pending_approval = false;
  }

  Json cand = seen;
  const std::string ticker = ticker_of(cand, "?");
  const double now = _clock.epoch();
  const double qts = num_or(cand, "quote_ts", 0.0);
  const double age = qts > 0.0 ? now - qts : 999.0;
  cand["quote_age_seconds"] = static_cast<long long>(age);
  if (age > STALE_QUOTE_S) {
    _log_event("STALE_QUOTE", "Quote age " + platform::format_fixed(age, 0) + "s > 90s — re-fetch L1 frais", "WARN");
    cand["stale_quote"] = true;
    try {
      Json q = _get_live_quote(ticker);
      double px = num_or(q, "last", 0.0);
      if (!(px > 0.0)) px = num_or(q, "ask", 0.0);
      const double old_entry = num_or(cand, "entry", 0.0);
      if (px > 0.0 && old_entry > 0.0) {
        const int dec = _market_mode.get() == "forex" ? 5 : 4;
        const double old_stop = num_or(cand, "stop", 0.0), old_target = num_or(cand, "target", 0.0);
        const double new_entry = round_to(px, dec);
        const double new_stop = round_to(px * old_stop / old_entry, dec);
        const double new_target = round_to(px * old_target / old_entry, dec);
        cand["entry"] = new_entry;
        cand["stop"] = new_stop;
        cand["target"] = new_target;
        cand["quote_ts"] = now;
        _log_event("QUOTE_REFRESHED", "L1 frais — entry " + format_number(old_entry) + "→" + format_number(new_entry) +
                                          " stop " + format_number(old_stop) + "→" + format_number(new_stop) +
                                          " target " + format_number(old_target) + "→" + format_number(new_target));
      }
    } catch (const std::exception& e) {
      platform::print_line(std::string("quote refresh error: ") + e.what());
    }
  } else {
    cand["stale_quote"] = false;
  }
  if (entry) cand["entry"] = *entry;
  if (stop) cand["stop"] = *stop;
  if (target) cand["target"] = *target;
  // The quantity is this candidate's: it goes with the record, and with it when it is dropped.
  if (qty && std::trunc(*qty) >= 1) {
    const auto q = static_cast<long long>(std::trunc(*qty));
    cand["_qty_override"] = q;
    _qty_override = q;
  }
  _candidate.set(cand);
  auto text = [&](const char* k) {
    auto v = platform::get_number(cand, k);
    return v ? format_number(*v) : std::string("None");
  };
  _log_event("TRADE_APPROVED", ticker + " entry:" + text("entry") + " stop:" + text("stop") + " target:" + text("target") +
                                   " → FOCUS (JORVANE cherche le meilleur timing)");
  _start_focus_thread();
  return Json{{"ok", true}, {"message", ticker + " approuvé ✅ — JORVANE en FOCUS (entrée au meilleur setup)"}};
}

Json JorvaneManager::reject_trade() {
  const Json seen = _candidate.get();
  if (!seen.is_object()) return Json{{"ok", false}, {"message", "Aucun candidat"}};
  std::string ticker;
  bool active = false;
  {
    std::lock_guard g(_lock);
    // A candidate being entered or traded is never dropped here.
    if (_state.load() != S_FOCUS)
      return Json{{"ok", false}, {"message", std::string("État invalide : ") + state_name(_state.load())}};
    const Json cur = _candidate.get();
    if (!cur.is_object()) return Json{{"ok", false}, {"message", "Aucun candidat"}};
    ticker = ticker_of(cur, "?");
    _pending_approval = false;
    _candidate.set(nullptr);
    _qty_override = 0;
    active = _active.load();
    if (!active) _state = S_IDLE;
    else _state = S_SCANNING;
  }
  if (!active) {
    _log_event("TRADE_REJECTED", ticker + " — annulé (JORVANE arrêté)", "WARN");
    return Json{{"ok", true}, {"message", ticker + " rejeté — JORVANE arrêté"}};
  }
  const double until = _clock.epoch() + brain_params().cooldown_min * 60.0;
  _rejected_today.update([&](auto& m) { m[ticker] = until; });
  _log_event("TRADE_REJECTED", ticker + " — rescan", "WARN");
  _start_scan_thread();
  return Json{{"ok", true}, {"message", ticker + " rejeté — rescan"}};
}

void JorvaneManager::_start_pending_approval_timeout(const std::string& label, double score) {
  // The wait's identity: a later start (a newer candidate) makes this one stale.
  const long long wait_id = ++_pending_wait_id;
  const int timeout = brain_params().jv_pending_timeout;
  _spawn("JvPendingTimeout", [this, wait_id, timeout, label, score] {
    auto over = [&] { return !_pending_approval.load() || !_active.load() || _pending_wait_id.load() != wait_id; };
    const double start = _clock.steady_seconds();
    while (_clock.steady_seconds() - start < timeout) {
      if (over()) return;
      _clock.sleep_for(std::chrono::seconds(1));
    }
    Json cand;
    {
      std::lock_guard g(_lock);
      if (over() || _state.load() != S_FOCUS) return;
      _pending_approval = false;
      cand = _candidate.get();
      _candidate.set(nullptr);
      _qty_override = 0;
      _state = S_SCANNING;
    }
    const std::string ticker = ticker_of(cand, label.c_str());
    _log_event("PENDING_TIMEOUT",
               "⏱️ " + label + " — aucune approbation en " + std::to_string(timeout) +
                   "s → watchlist (alert-only) + reprise du scan",
               "WARN");
    try {
      _add_to_watchlist(ticker, "pending_timeout", std::floor(score), 0.0, "", 3.0);
    } catch (const std::exception& e) {
      platform::print_line(std::string("pending_timeout watchlist error: ") + e.what());
    }
    const double until = _clock.epoch() + brain_params().cooldown_min * 60.0;
    _rejected_today.update([&](auto& m) { m[ticker] = until; });
    _start_scan_thread();
  });
}

void JorvaneManager::_telegram_pending_alert(const std::string& label, const Json& cand, const std::string& warning,
                                             int timeout_s, bool auto_approved) {
  try {
    core::PendingAlert a;
    a.ticker = label;
    a.price = first_number(cand, {"price", "entry"});
    a.change_pct = first_number(cand, {"change_pct", "chg", "change"});
    a.relvol = first_number(cand, {"relvol", "rel_vol"});
    a.rationale = warning;
    a.timeout = timeout_s;
    a.auto_approved = auto_approved;
    core::send_pending_alert(a);
  } catch (const std::exception& e) {
    platform::print_line(std::string("[TELEGRAM] alerte pending ignorée : ") + e.what());
  }
}

}  // namespace zetrona::engine
