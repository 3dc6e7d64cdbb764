// What the scan loop does with the answer of an AI scan: the re-entry veto, the trader's approval
// (with the automatic approval of pumps), the tape gate and the broker's tradability check before
// focus; the pace after an empty scan; one alert per run of failing scans. The candidate is claimed
// in one hold that re-checks the engine is still active and scanning with no candidate, so a focus
// taken meanwhile by another path is never overwritten.
#include "engine/jorvane.hpp"

#include "core/config_manager.hpp"
#include "engine/jorvane_text.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zetrona::engine {

using platform::format_fixed;

namespace {

bool crypto_name(const std::string& n) { return n == "Kraken" || n == "Bitunix"; }

std::string label_of(const Json& cand) {
  std::string t = platform::str_or(cand, "ticker", "");
  if (t.empty()) t = platform::str_or(cand, "pair", "");
  return t.empty() ? "?" : t;
}

double score_of(const Json& cand) {
  double s = platform::num_or(cand, "score", 0.0);
  return std::isfinite(s) ? s : 0.0;
}

}  // namespace

int JorvaneManager::_scorecard_record_ranked(const Json& ranked, const std::string& source) {
  if (!_scorecard || !ranked.is_array() || ranked.empty()) return 0;
  int n = 0;
  for (const auto& r : ranked) {
    try {
      std::string t = platform::str_or(r, "ticker", "");
      if (t.empty()) t = platform::str_or(r, "pair", "");
      if (t.empty()) continue;
      const std::string vc = platform::str_or(r, "verdict_class", "");
      const char* verdict = (vc == "notrade" || vc == "disqualified") ? selection::NOTRADE : selection::SCORED;
      _scorecard->record(t, verdict, platform::num_or(r, "score", 0.0), platform::num_or(r, "entry", 0.0),
                         platform::num_or(r, "stop", 0.0), platform::num_or(r, "target", 0.0),
                         platform::str_or(r, "verdict_sub", ""), platform::str_or(r, "catalyst", ""), source);
      ++n;
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] scorecard record: ") + e.what());
    }
  }
  return n;
}

JorvaneManager::ScanNext JorvaneManager::_handle_scan_answer(const std::string& text, ScanCycle& c) {
  c.trail.push_back("answer");
  auto parsed = platform::parse_json(text);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("réponse du scan illisible");
  const Json answer = *parsed;
  const std::string status = platform::str_or(answer, "status", "");
  const Json cand0 = answer.value("candidate", Json(nullptr));
  const bool with_candidate = status == "ok" && cand0.is_object() && !cand0.empty();
  const bool empty_answer = status == "no_candidate" || status == "no_trade";
  const std::string cyc = "[#" + std::to_string(c.number) + "]";

  // Every answer's cost is accounted once, whatever happens to it next.
  if (answer.contains("token_stats"))
    _account_tokens(answer["token_stats"],
                    cyc + (with_candidate ? " candidat retenu" : empty_answer ? " scan sans candidat" : " scan en erreur"),
                    "scan");

  if (!_active.load() || _scan_session_id.load() != c.session_id) {
    _log_event("SCAN_ABORTED", "JORVANE arrêté pendant le scan — candidat ignoré", "WARN");
    return {true, 0};
  }
  // A real answer ends a run of failures (an "ok" without candidate is itself a failure).
  if (with_candidate || status == "no_candidate") _scan_error_alerted = false;

  const BrainParams bp = brain_params();
  const double loop_wait = bp.loop_interval;
  auto* b = broker();
  const std::string bname = b ? b->name() : std::string();
  const std::string market = _market_mode.get();
  const Json ranked = answer.value("ranked", Json::array());

  // ---- error path ----
  if (!with_candidate && !empty_answer) {
    const std::string msg = platform::str_or(answer, "message", "Erreur inconnue");
    _log_event("SCAN_ERROR", cyc + " " + msg + " — retry dans 60s", "ERROR");
    if (!_scan_error_alerted.exchange(true)) {
      try {
        if (_seams.scan_error_alert) _seams.scan_error_alert(msg, c.number, 60);
      } catch (...) {
      }
    }
    _set_scanning_if_ours();
    return {false, _SCAN_ERROR_DELAY};
  }

  // ---- empty path ----
  if (empty_answer) {
    const std::string msg = platform::str_or(answer, "message", "Aucun candidat");
    bool looping = bp.loop_enabled;
    try {
      Json prof = core::load_config().value("trader_profile_intraday", Json::object());
      if (prof.is_object() && prof.contains("jv_loop_enabled")) {
        const Json& v = prof["jv_loop_enabled"];
        std::string s = v.is_string() ? v.get<std::string>() : v.is_boolean() ? (v.get<bool>() ? "true" : "false")
                                                                               : platform::dump_compact(v);
        s = platform::to_lower_ascii(platform::trim(s));
        looping = !(s == "false" || s == "0" || s == "off");
      }
    } catch (...) {
    }
    double wait = loop_wait;
    if (market == "intraday") wait = std::min(wait, 60.0);
    if (market == "forex" && !platform::bool_or(answer, "kill_zone_active", true)) {
      const double mins = platform::num_or(answer, "minutes_to_next_kz", 999.0);
      wait = mins > 120 ? 1800.0 : mins > 30 ? 300.0 : 60.0;
    }
    if (!looping) {
      _log_event("NO_CANDIDATE", cyc + " " + msg + " — boucle désactivée, scan arrêté", "WARN");
      _go_idle_if_current(c.session_id);
      return {true, 0};
    }
    _log_event("NO_CANDIDATE", cyc + " " + msg + " — prochain cycle radar dans " + num_text(wait).substr(0, num_text(wait).find(".0") == num_text(wait).size() - 2 ? num_text(wait).size() - 2 : std::string::npos) + "s", "WARN");
    _scorecard_record_ranked(ranked, "jv_scan");
    try {
      _watchlist_purge_notrade(ranked);
    } catch (...) {
    }
    _set_scanning_if_ours();
    if (c.number >= 2 && market == "intraday" && _daily_watchlist && !_daily_watchlist->snapshot().empty() &&
        !_wl_monitor_active.exchange(true)) {
      _spawn("WLMonitor", [this] {
        struct Done {
          std::atomic<bool>& f;
          ~Done() { f = false; }
        } done{_wl_monitor_active};
        if (_seams.watchlist_monitor) _seams.watchlist_monitor(*this);
      });
    }
    return {false, wait};
  }

  // ---- candidate path ----
  Json cand = cand0;
  const std::string ticker = platform::str_or(cand, "ticker", "");
  const std::string label = label_of(cand);
  _scorecard_record_ranked(ranked, "jv_scan");
  try {
    _watchlist_purge_notrade(ranked);
  } catch (...) {
  }

  // A plan out of order for its direction is never read on the tape nor focused: its bracket would
  // be refused at the entry anyway, after the tape window and the focus had run for nothing.
  {
    const std::string dir = platform::to_lower_ascii(platform::str_or(cand, "direction", "long"));
    const double entry = platform::num_or(cand, "entry", 0.0), stop = platform::num_or(cand, "stop", 0.0),
                 target = platform::num_or(cand, "target", 0.0);
    if (entry > 0 && !selection::plan_in_order(dir, entry, stop, target)) {
      _log_event("BRACKET_INVALID", label + " — plan incohérent (" + dir + " : entry $" + num_text(entry) +
                                        " · stop $" + num_text(stop) + " · target $" + num_text(target) +
                                        ") → candidat écarté avant le tape, rescan",
                 "ERROR");
      return {false, loop_wait};
    }
  }

  // Re-entry veto on a ticker exited earlier today.
  if (platform::str_or(cand, "scan_source", "") != "manual" && !ticker.empty() && _reentry &&
      _reentry->has_exits(ticker)) {
    c.trail.push_back("reentry gate " + ticker);
    selection::ReentryResult r =
        _reentry->gate(ticker, platform::num_or(cand, "price", 0.0), platform::num_or(cand, "relvol", 0.0));
    if (r.token_stats) _account_tokens(*r.token_stats, "re-entry check (scan)", "op");
    if (!r.allow) {
      _log_event("REENTRY_DENIED", ticker + " re-entry refusé — " + r.pattern + ": " + r.reason);
      if (r.wait_minutes > 0) {
        const double until = _clock.epoch() + r.wait_minutes * 60.0;
        _rejected_today.update([&](auto& m) { m[ticker] = until; });
      }
      return {false, std::min(30.0, loop_wait)};
    }
    _log_event("REENTRY_APPROVED", ticker + " re-entry autorisé — " + r.pattern);
  }

  // Claim the candidate and the focus together.
  if (!platform::has_key(cand, "scan_source")) cand["scan_source"] = "jorvane";
  {
    std::lock_guard g(_lock);
    const bool free = _active.load() && _state.load() == S_SCANNING && _candidate.get().is_null() &&
                      _scan_session_id.load() == c.session_id;
    if (free) {
      _candidate.set(cand);
      _state = S_FOCUS;
    }
    if (!free) {
      // Logged below, outside the lock.
      cand = nullptr;
    }
  }
  if (cand.is_null()) {
    _log_event("SCAN_SKIP", "FOCUS deja actif -- candidat scan ignore (anti double-FOCUS)");
    return {false, loop_wait};
  }
  _ranked.set(ranked);

  // Releases our focus back to scanning (drops the candidate).
  auto release = [&] {
    std::lock_guard g(_lock);
    if (_active.load() && _state.load() == S_FOCUS && !_pending_approval.load()) {
      _candidate.set(nullptr);
      _qty_override = 0;
      _state = S_SCANNING;
    }
  };

  // ---- approval ----
  if (platform::bool_or(cand, "pending_approval", false)) {
    std::string warning = platform::str_or(cand, "approval_rationale", "");
    if (warning.empty()) warning = platform::str_or(cand, "verdict_sub", "");
    {
      std::lock_guard g(_lock);
      if (!_active.load() || _state.load() != S_FOCUS) return {true, 0};
      _pending_approval = true;
      _pending_approval_ts = _clock.epoch();
    }
    const int timeout = brain_params().jv_pending_timeout;  // read before the reload
    _load_brain_params();
    const BrainParams fresh = brain_params();
    bool automatic = fresh.auto_approve_pumps;
    const double score = score_of(cand);
    const double min_score = std::isfinite(fresh.min_score) ? fresh.min_score : 0.0;
    if (automatic && score < min_score) {
      automatic = false;
      _log_event("AUTO_APPROVE_BLOCKED",
                 "⛔ " + label + " — score " + format_fixed(score, 1) + "★ < plancher profil " +
                     format_fixed(min_score, 1) +
                     "★ : auto-approbation refusée, le candidat reste EN ATTENTE de ton bouton (" +
                     std::to_string(timeout) + "s).",
                 "WARN");
    }
    _log_event("PENDING_APPROVAL",
               "⏸️ " + label + " — PUMP " + (automatic ? "auto-approuvé (paper)" : "en attente") + " (" +
                   std::to_string(timeout) + "s) — " + warning,
               "WARN");
    try {
      if (_seams.telegram_pending_alert) _seams.telegram_pending_alert(*this, label, cand, warning, timeout, automatic);
    } catch (...) {
    }
    if (automatic) {
      _log_event("AUTO_APPROVE", "🤖 " + label + " — entrée directe pump (paper) avec protections momentum_only");
      _seams.approve_trade(*this);
    } else {
      _seams.start_pending_approval_timeout(*this, label, score);
    }
    return {true, 0};
  }

  // ---- notes, protection ----
  if (auto note = platform::str_or(cand, "session_note", ""); !note.empty()) _log_event("SESSION_NOTE", "⏳ " + note);
  if (auto note = platform::str_or(cand, "pmh_note", ""); !note.empty()) _log_event("PMH_NOTE", "📈 " + note);
  if (_protection_mode.load() && static_cast<long long>(std::trunc(score_of(cand))) < 4) {
    _log_event("PROTECTION_SKIP", label + " score " + std::to_string(static_cast<long long>(std::trunc(score_of(cand)))) +
                                      "★ < A+ (4★) — mode protection actif (daily target atteint), skip");
    release();
    if (!bp.loop_enabled) {
      _go_idle_if_current(c.session_id);
      return {true, 0};
    }
    return {false, loop_wait};
  }

  // ---- tape gate ----
  if (_seams.run_tape_confirm) {
    c.trail.push_back("tape gate " + label);
    try {
      Json settings = core::load_config();
      Json prof = settings.value(crypto_name(bname) ? "trader_profile_crypto" : "trader_profile_intraday", Json::object());
      if (!prof.is_object()) prof = Json::object();
      const std::string min_conf = platform::str_or(prof, "tape_min_confidence", "MEDIUM");
      const int duration = static_cast<int>(platform::int_or(prof, "tape_duration", 20));
      _log_event("TAPE_CONFIRM", "Lecture tape " + label + " (" + std::to_string(duration) + "s)...");
      if (c.forced && _pm_intel) {
        Json pick = _pm_intel->get_top_pick();
        if (platform::str_or(pick, "ticker", "") == ticker && !ticker.empty()) {
          cand["scan_source"] = "premarket";
          cand["bull_trap_risk"] = platform::str_or(pick, "bull_trap_risk", "LOW");
          cand["open_strategy"] = platform::str_or(pick, "open_strategy", "MOMENTUM");
        }
      }
      Json v = _seams.run_tape_confirm(cand, b, duration, c.lang, min_conf, "entry");
      cand["tape_confirm"] = v;
      _candidate.update([&](Json& held) {
        if (held.is_object() && platform::str_or(held, "ticker", "") == ticker) held = cand;
      });
      if (v.is_object() && v.contains("token_stats")) _account_tokens(v["token_stats"], "tape-entrée", "op");
      const Json metrics = v.value("metrics", Json::object());
      auto n_trades = platform::get_number(v, "ts_trades");
      if (!n_trades || *n_trades == 0) n_trades = platform::get_number(metrics, "n_trades");
      const std::string source = platform::str_or(cand, "scan_source", "jorvane");
      std::string signal = value_text(v, "local_signal", "");
      if (signal.empty()) signal = value_text(v, "verdict", "?");
      _log_event("TAPE_DETAIL", "📊 " + label + " | " +
                                    (n_trades ? std::to_string(static_cast<long long>(*n_trades)) : std::string("?")) +
                                    " trades | CVD " + value_text(metrics, "cvd_pct") + "% | Aggr " +
                                    value_text(metrics, "aggressor_ratio") + "% | Signal " + signal + " | " +
                                    (source == "manual" ? "Chemin B (seuils stricts)" : "Chemin A (standards)") +
                                    " | scan_source=" + source +
                                    (platform::bool_or(metrics, "ts_l2_conflict", false) ? " ⚡CONFLIT T&S/L2" : ""));
      const std::string confidence = platform::str_or(v, "confidence", "LOW");
      const double cooldown_until = _clock.epoch() + bp.cooldown_min * 60.0;
      const double relvol = platform::num_or(cand, "relvol", 0.0);
      const double hod = platform::num_or(cand, "high_of_day", 0.0);
      const std::string catalyst = platform::str_or(cand, "catalyst", "");
      if (!platform::bool_or(v, "go", true)) {
        _log_event("TAPE_REJECTED", label + " — tape=" + platform::str_or(v, "verdict", "WAIT") + " conf=" +
                                        platform::str_or(v, "confidence", "LOW") + " — " +
                                        platform::str_or(v, "reason", "tape WAIT") + " — rescan",
                   "WARN");
        _rejected_today.update([&](auto& m) { m[label] = cooldown_until; });
        if (score_of(cand) >= 4 && market == "intraday")
          _add_to_watchlist(ticker, "tape_rejected", score_of(cand), hod, catalyst, std::max(3.0, relvol * 0.25));
        release();
        if (!bp.loop_enabled) {
          _log_event("NO_CANDIDATE",
                     "Tape rejeté · boucle désactivée — scan arrêté. Active la boucle pour rescanner automatiquement.",
                     "WARN");
          _go_idle_if_current(c.session_id);
          return {true, 0};
        }
        return {false, loop_wait};
      }
      double trades = n_trades && *n_trades > 0 ? *n_trades : 99.0;
      if (trades < 50 && confidence == "MEDIUM" && market == "intraday") {
        _log_event("TAPE_THIN", label + " tape " + std::to_string(static_cast<long long>(trades)) +
                                    " trades conf MEDIUM -> watchlist",
                   "WARN");
        _add_to_watchlist(ticker, "tape_rejected", score_of(cand), hod, catalyst, std::max(5.0, relvol * 0.3));
        _rejected_today.update([&](auto& m) { m[label] = cooldown_until; });
        release();
        return {false, loop_wait};
      }
      _log_event("TAPE_CONFIRMED", label + " tape=" + platform::str_or(v, "verdict", "?") + " conf=" + confidence + " ok");
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] ⚠️ tape_confirm erreur : ") + e.what() + " — continuer sans gate");
    }
  }

  const std::string tier = b ? b->data_tier() : std::string("NONE");
  _log_event("CANDIDATE_FOUND", label + " score:" + value_text(cand, "score") + " entry:" + value_text(cand, "entry") +
                                    " stop:" + value_text(cand, "stop") + " target:" + value_text(cand, "target") +
                                    " tier:" + tier);
  _spawn("JvBgScan", [this] {
    if (_seams.background_scan_loop) _seams.background_scan_loop(*this);
  });
  if (cand.contains("flags") && cand["flags"].is_array()) {
    for (const auto& f : cand["flags"]) {
      if (!f.is_string()) continue;
      if (f == "momentum_only")
        _log_event("MOMENTUM_ONLY",
                   "⚠️ " + label + " — momentum_only — FOCUS automatique, surveillance tape + prochaine fenêtre PM Intel");
      if (f == "squeeze_setup") {
        const double sq = platform::num_or(cand, "squeeze_score", 0.0);
        const std::string n = value_text(cand, "squeeze_score", "0");
        if (sq >= 80)
          _log_event("SQUEEZE_AUTO", "🚀 " + label + " — short squeeze A+ (squeeze_score " + n +
                                         ") — auto-exécution, carburant short + tape confirmés");
        else
          _log_event("SQUEEZE_SUB_AP", "ℹ️ " + label + " — squeeze_score " + n + " (sub-A+) — AUTO maintenu, tape ok");
      }
    }
  }
  if (!_active.load()) return {true, 0};

  // ---- tradability ----
  if (b && b->offers(brokers::Feature::check_tradable) && !ticker.empty()) {
    c.trail.push_back("check_tradable " + ticker);
    try {
      Json t = b->check_tradable(ticker);
      if (t.is_object() && t.contains("tradable") && !platform::bool_or(t, "tradable", true)) {
        const std::string reason = platform::str_or(t, "reason", platform::str_or(t, "message", "refus broker"));
        _log_event("BROKER_REFUSAL",
                   "🚫 " + ticker + " — IBKR REFUSE LE SYMBOLE, avant même le FOCUS : " + reason +
                       " ⚠️ CE N'EST PAS UN BUG ZETRONA. Ticker écarté, on passe au suivant.",
                   "ERROR");
        try {
          if (_scorecard)
            _scorecard->record(ticker, selection::NOTRADE, 0, 0, 0, 0, platform::utf8_cut(reason, 120), "",
                               "broker_refusal_precheck");
        } catch (...) {
        }
        _seams.rescan_or_idle(*this, "broker_refusal", ticker);
        return {true, 0};
      }
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] check_tradable " + ticker + ": " + e.what());
    }
  }
  // The focus may have been taken from this loop meanwhile (a rescan, a stop): hand over only ours.
  {
    std::lock_guard g(_lock);
    if (!_active.load() || _state.load() != S_FOCUS || platform::str_or(_candidate.get(), "ticker", "") != ticker)
      return {true, 0};
  }
  _log_event("FOCUS", tier + " — lancement focus loop, stratégie auto");
  _start_focus_thread();
  return {true, 0};
}

}  // namespace zetrona::engine
