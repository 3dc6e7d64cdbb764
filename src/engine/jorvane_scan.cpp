// The scan loop: cycles of the free radar pre-gate over the broker's top gainers, which wakes the
// paid AI scan only for a confirmed acceleration, a requalification, a forced ticker or the
// pre-market pick; a ticker already scored today may go straight to focus on its cached plan.
// Before any AI scan come the day-loss gate and the day's AI cost cap. Every wait is a wait on
// `_stop_monitor`, so a stop ends the loop at once.
#include "engine/jorvane.hpp"

#include "core/config_manager.hpp"
#include "engine/jorvane_text.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

namespace zetrona::engine {

using platform::format_fixed;
using platform::format_signed;

namespace {

constexpr double BURST_RECHECK_MOVE_PCT = 15.0;
constexpr size_t PREGATE_MUTE_MAX_PER_HOUR = 3;
constexpr double GATE_WAIT_S = 60.0;

bool crypto_name(const std::string& n) { return n == "Kraken" || n == "Bitunix"; }

const char* weekday_fr(int wd) {
  static const char* names[] = {"Dim", "Lun", "Mar", "Mer", "Jeu", "Ven", "Sam"};
  return names[(wd % 7 + 7) % 7];
}

std::string demangled(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : ti.name();
  std::free(d);
  return out;
}

std::string ticker_of(const Json& j) { return platform::str_or(j, "ticker", ""); }

std::vector<std::string> tickers_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
    else if (auto t = ticker_of(e); !t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace

void JorvaneManager::_start_scan_thread() {
  const long long sid = ++_scan_session_id;
  _spawn("JvScan", [this, sid] { _scan_loop(sid); });
}

void JorvaneManager::_set_scanning_if_ours() {
  std::lock_guard g(_lock);
  State s = _state.load();
  if (_active.load() && (s == S_IDLE || s == S_SCANNING)) _state = S_SCANNING;
}

void JorvaneManager::_go_idle_if_current(long long sid) {
  std::lock_guard g(_lock);
  if (_scan_session_id.load() != sid) return;
  _active = false;
  _state = S_IDLE;
}

void JorvaneManager::_scan_loop(long long sid) {
  if (_state.load() == S_FOCUS && !_candidate.get().is_null()) {
    _log_event("SCAN_SKIP", "Candidat déjà en attente d'approbation — scan annulé", "WARN");
    return;
  }
  // Weekend: stocks do not trade; crypto and forex go on.
  try {
    auto* b = broker();
    const std::string name = b ? b->name() : std::string();
    platform::ZonedTime et = _clock.eastern();
    if ((et.weekday == 0 || et.weekday == 6) && !crypto_name(name) && _market_mode.get() != "forex") {
      _log_event("AUTO_STOP",
                 std::string("Marché fermé (weekend — ") + weekday_fr(et.weekday) +
                     ") — JORVANE arrêté automatiquement.",
                 "WARN");
      _go_idle_if_current(sid);
      return;
    }
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] weekend guard: ") + e.what());
  }

  ScanCycle c;
  c.session_id = sid;
  while (_active.load()) {
    ScanNext next;
    {
      // A loop a restart made obsolete may find the new loop's turn under way: it waits for the
      // turn on the clock (a turn sleeps on it), looking again at its session meanwhile, never
      // blocked on the lock for the length of someone else's turn.
      std::unique_lock run(_scan_cycle_mu, std::try_to_lock);
      while (!run.owns_lock() && _active.load() && _scan_session_id.load() == sid) {
        _clock.sleep_for(std::chrono::milliseconds(200));
        run.try_lock();
      }
      if (!_active.load()) break;
      if (_scan_session_id.load() != sid) {
        _log_event("SCAN_LOOP_END", "Session obsolete -- boucle scan terminee", "WARN");
        return;
      }
      c.trail.clear();
      c.forced.reset();
      c.bypass_filters = false;
      c.requalify.reset();
      try {
        next = _scan_turn(c);
      } catch (const std::exception& e) {
        std::string trace = "Trace : " + demangled(typeid(e)) + " au tour #" + std::to_string(c.number);
        for (const auto& step : c.trail) trace += " › " + step;
        _log_event("SCAN_EXCEPTION",
                   "[#" + std::to_string(c.number) + "] " + e.what() + " — retry dans 60s\n" + trace, "ERROR");
        _set_scanning_if_ours();
        next = {false, _SCAN_ERROR_DELAY};
      }
    }
    if (next.end) return;
    if (next.wait_s > 0) _stop_monitor.wait(platform::seconds(next.wait_s));
  }
  if (_scan_session_id.load() != sid) return;
  _log_event("SCAN_LOOP_END", "JORVANE arrêté — boucle scan terminée", "WARN");
  std::lock_guard g(_lock);
  State s = _state.load();
  if (!_active.load() && (s == S_IDLE || s == S_SCANNING)) _state = S_IDLE;
}

JorvaneManager::ScanNext JorvaneManager::_scan_turn(ScanCycle& c) {
  const BrainParams bp = brain_params();
  const double loop_wait = bp.loop_interval;
  const double radar_wait = std::min<double>(bp.loop_interval, 60.0);
  auto* b = broker();
  const std::string bname = b ? b->name() : std::string();
  const std::string market = _market_mode.get();

  // Busy: a focus started by an injection or a watchlist trigger.
  {
    std::lock_guard g(_lock);
    State s = _state.load();
    if (s != S_IDLE && s != S_SCANNING) return {false, loop_wait};
  }
  ++c.number;
  c.trail.push_back("cycle");

  // Time gate: the cycle keeps its number.
  if (market == "intraday" && bp.scan_start_hour > 0) {
    try {
      platform::ZonedTime et = _clock.eastern();
      double now_h = et.hour + et.minute / 60.0;
      if (now_h < bp.scan_start_hour) {
        int h = static_cast<int>(std::floor(bp.scan_start_hour));
        int m = static_cast<int>(std::lround((bp.scan_start_hour - h) * 60.0));
        long wait_min = std::lround((bp.scan_start_hour - now_h) * 60.0);
        char when[16];
        std::snprintf(when, sizeof when, "%02dh%02d", h, m);
        _log_event("TIME_GATE", "Marché trop tôt (" + et.format("%H:%M") + " ET) — scan actif à " + when + " ET (~" +
                                    std::to_string(wait_min) + " min)");
        return {false, GATE_WAIT_S};
      }
    } catch (...) {
    }
  }

  // Cool-downs that ran out.
  const double now = _clock.epoch();
  int expired = _rejected_today.update([&](auto& m) { return static_cast<int>(std::erase_if(m, [&](const auto& kv) { return kv.second <= now; })); });
  if (expired > 0) _log_event("COOLDOWN_EXPIRE", std::to_string(expired) + " ticker(s) cooldown expire -- disponibles");

  const std::string label = market == "forex" ? "paires forex" : crypto_name(bname) || market == "crypto" ? "top movers crypto" : "top gainers";
  _log_event("SCAN_START",
             "[#" + std::to_string(c.number) + "] Cycle radar " + label + " — pré-gate (Claude seulement si accélération)");
  c.lang = platform::str_or(core::load_config(), "lang", "fr");

  // The day-loss gate; counters that cannot be read keep the gate shut.
  auto loss_gate = [&](const std::string& what) -> bool {
    DayCounters dc = _limits.counters();
    if (!dc.known) {
      _limits.ensure_giveback_restored();
      dc = _limits.counters();
    }
    if (!dc.known) {
      _log_event("DAILY_LIMIT_REACHED",
                 "🛑 " + what + " annulé — compteurs du jour illisibles (config.json), perte du jour invérifiable.",
                 "WARN");
      return true;
    }
    if (!_loss_limit_hit(dc.session_realized)) return false;
    std::string tail = what == "Scan forex" ? "." : ". Radar gratuit seulement.";
    _log_event("DAILY_LIMIT_REACHED",
               "🛑 " + what + " annulé — limite de perte journalière atteinte (réalisé $" +
                   format_fixed(dc.session_realized, 2) + " ≤ $" + format_fixed(_daily_loss_limit.load(), 2) + ")" + tail,
               "WARN");
    return true;
  };
  auto take_back = [&](double wait) -> ScanNext {
    _set_scanning_if_ours();
    --c.number;
    return {false, wait};
  };

  if (market == "forex") {
    c.trail.push_back("forex");
    if (loss_gate("Scan forex")) return take_back(GATE_WAIT_S);
    if (!_check_cost_cap_gate()) return take_back(radar_wait);
    c.trail.push_back("run_jorvane_scan_forex");
    std::string text = _seams.run_jorvane_scan_forex(c.lang, b, _rejected_today.get());
    return _handle_scan_answer(text, c);
  }

  // The forced ticker of this cycle: the trader's, taken and cleared in one update.
  std::optional<std::string> forced = _bp.update([](BrainParams& p) {
    auto f = p.forced_ticker;
    p.forced_ticker.reset();
    return f;
  });
  if (forced && !forced->empty()) {
    c.forced = platform::to_upper_ascii(*forced);
    c.bypass_filters = true;
    _log_event("FORCED_TICKER", "Scan forcé sur " + *c.forced + " (depuis top gainers)");
  } else if (market == "intraday" && _pm_intel) {
    c.trail.push_back("pm_top_pick");
    Json pick = _pm_intel->get_top_pick();
    const std::string t = ticker_of(pick);
    const bool cooling = !t.empty() && _rejected_today.read([&](const auto& m) { return m.count(t) > 0; });
    if (pick.is_object() && !t.empty() && !platform::bool_or(pick, "traded", false) &&
        !platform::bool_or(pick, "invalidated", false) && !cooling) {
      c.forced = t;
      c.bypass_filters = true;
      _log_event("PM_PRIORITY_INJECT", "🌅 Priority pre-market → " + t + " (" + value_text(pick, "pm_modifier", "") +
                                           " ★" + value_text(pick, "score_jv") + " strategy=" +
                                           value_text(pick, "open_strategy") + " @$" + value_text(pick, "watch_level") +
                                           ")");
    }
  }
  if (!c.forced) {
    c.trail.push_back("radar pre-gate");
    RadarOutcome r = _radar_pregate(c);
    if (r.handed_off) return {true, 0};
    if (!r.hit) {
      if (!r.blind) {
        std::string reason = (crypto_name(bname) || market == "crypto") ? "crypto 24/7 — radar continu" : "séance — radar continu";
        if (_pm_intel) {
          try {
            if (_pm_intel->is_running()) {
              Json ws = _pm_intel->window_status();
              if (platform::bool_or(ws, "in_window", false))
                reason = "fenêtre PM active — PM Intel pilote";
              else if (auto mins = platform::get_number(ws, "minutes_to_next"))
                reason = "prochaine fenêtre PM dans " + std::to_string(static_cast<long long>(*mins)) + "min";
              else
                reason = "fenêtres PM passées — radar continu";
            }
          } catch (...) {
          }
        }
        _log_event("PM_STANDBY",
                   "🌙 Claude au repos — aucun nouveau mover, aucune accélération confirmée (pré-gate continu, gratuit) [" +
                       reason + "]");
      }
      return take_back(radar_wait);
    }
    c.forced = r.forced;
    c.requalify = r.requalify;
  }

  c.trail.push_back("gates");
  if (loss_gate("Scan Claude")) return take_back(GATE_WAIT_S);
  if (!_check_cost_cap_gate()) return take_back(radar_wait);

  // The AI scan.
  ScanRequest req;
  req.lang = c.lang;
  req.broker = b;
  _rejected_today.read([&](const auto& m) {
    for (const auto& [t, _] : m) req.rejected_tickers.insert(t);
  });
  if (_scorecard)
    for (const auto& t : _scorecard->exclude_set()) req.rejected_tickers.insert(t);
  if (c.requalify) req.rejected_tickers.erase(*c.requalify);
  const bool crypto = crypto_name(bname);
  req.broker_mode = crypto ? "crypto" : "stock";
  req.forced_ticker = c.forced;
  req.bypass_filters = c.bypass_filters;
  req.max_candidates = (c.forced || crypto) ? 1 : std::max(1, bp.max_candidates);
  req.add_to_watchlist = [this](const std::string& t, const std::string& reason, double score, double prev_high,
                                const std::string& catalyst, double min_relvol) {
    _add_to_watchlist(t, reason, score, prev_high, catalyst, min_relvol);
  };
  req.top_gainers_limit = 15;
  c.trail.push_back("run_jorvane_scan");
  std::string text = _seams.run_jorvane_scan(req);
  return _handle_scan_answer(text, c);
}

JorvaneManager::RadarOutcome JorvaneManager::_radar_pregate(ScanCycle& c) {
  RadarOutcome out;
  auto* b = broker();
  const std::string bname = b ? b->name() : std::string();
  const bool crypto = crypto_name(bname);
  const BrainParams bp = brain_params();
  const double radar_wait = std::min<double>(bp.loop_interval, 60.0);
  std::vector<std::string> new_names;
  try {
    // 1. A new ET day empties the board memory.
    const std::string today = _clock.eastern().date_key();
    if (_radar_seen_date.get() != today) {
      _radar_seen_today.set({});
      _radar_seen_date.set(today);
      _log_event("RADAR_RESET", "🌅 Nouveau jour " + today + " — mémoire du board réinitialisée");
    }
    // 2. The sweep.
    std::set<std::string> excluded;
    _rejected_today.read([&](const auto& m) {
      for (const auto& [t, _] : m) excluded.insert(t);
    });
    for (const auto& t : _restricted_tickers()) excluded.insert(t);
    c.trail.push_back("momentum_prescan");
    Json pre = _seams.momentum_prescan(b, excluded, bp.radar_discovery_top_n, bp.max_price, bp.min_relvol,
                                       bp.min_volume);
    const Json hot = pre.value("hot", Json::array());
    const Json base = pre.value("base", Json::array());
    const Json faded = pre.value("faded", Json::array());
    const long long scanned = platform::int_or(pre, "scanned", 0);
    out.blind = scanned == 0;

    // 3. Blind streak.
    auto minutes_of = [&](int streak) {
      return std::max(1LL, static_cast<long long>(std::floor(streak * radar_wait / 60.0)));
    };
    int streak = 0;
    if (out.blind) {
      streak = ++_radar_blind_streak;
    } else {
      int previous = _radar_blind_streak.exchange(0);
      if (previous > 0)
        _log_event("RADAR_RECOVERED", "👁️ Radar rétabli — " + std::to_string(previous) + " cycle(s) aveugle(s) (~" +
                                          std::to_string(minutes_of(previous)) + " min), " +
                                          std::to_string(scanned) + " ticker(s) scanné(s)");
    }

    // 4. Board memory.
    std::set<std::string> live;
    for (const auto& t : tickers_of(hot)) live.insert(t);
    for (const auto& t : tickers_of(base)) live.insert(t);
    std::set<std::string> scored = _scorecard ? _scorecard->exclude_set() : std::set<std::string>{};
    _radar_seen_today.update([&](auto& seen) {
      for (const auto& t : live)
        if (!seen.count(t) && !scored.count(t) && !excluded.count(t)) new_names.push_back(t);
      for (const auto& t : live) seen.insert(t);
      for (const auto& t : tickers_of(faded)) seen.insert(t);
    });

    if (hot.is_array() && !hot.empty()) {
      // 5a. Hot tickers are watched.
      Json wl = _daily_watchlist ? _daily_watchlist->snapshot() : Json::object();
      for (const auto& h : hot) {
        const std::string t = ticker_of(h);
        if (t.empty()) continue;
        if (wl.is_object() && wl.contains(t) && platform::str_or(wl[t], "reason", "") == "pregate_hot") continue;
        try {
          _add_to_watchlist(t, "pregate_hot", 0, 0.0, "", 3.0);
        } catch (const std::exception& e) {
          platform::print_line("[Cascade] watchlist add " + t + ": " + e.what());
        }
      }
      // 5b. Burst checks.
      const size_t n = std::max<size_t>(1, static_cast<size_t>(std::max(1, bp.pregate_burst_max)));
      std::string selected;
      Json sel_hot, sel_burst;
      for (size_t i = 0; i < hot.size() && i < n; ++i) {
        const Json& h = hot[i];
        const std::string t = ticker_of(h);
        if (t.empty()) continue;
        std::string detail = "🔎 " + t + " momentum 1-min (move " + format_signed(platform::num_or(h, "move_1min", 0), 1) +
                             "% / 2min " + format_signed(platform::num_or(h, "move_2min", 0), 1) + "% EMA " +
                             value_text(h, "ema_slope");
        if (auto hr = platform::str_or(h, "hot_reason", ""); !hr.empty()) detail += " · " + hr;
        _log_event("PREGATE_HOT", detail + ") — burst tick 10s...");
        c.trail.push_back("tick_burst_confirm " + t);
        Json burst = _seams.tick_burst_confirm(b, t);
        if (platform::bool_or(burst, "accelerating", false)) {
          selected = t, sel_hot = h, sel_burst = burst;
          break;
        }
        const double move2 = std::fabs(platform::num_or(h, "move_2min", 0.0));
        if (move2 >= BURST_RECHECK_MOVE_PCT) {
          _log_event("BURST_RECHECK", "🔁 " + t + " move_2min " + format_fixed(move2, 1) +
                                          "% déjà extrême malgré 1er burst faible (" + value_text(burst, "reason", "") +
                                          ") — 2e burst avant de conclure");
          Json second = _seams.tick_burst_confirm(b, t);
          if (platform::bool_or(second, "accelerating", false)) {
            selected = t, sel_hot = h, sel_burst = second;
            break;
          }
          burst = second;
        }
        if (crypto && platform::bool_or(burst, "insufficient", false)) {
          const double now = _clock.epoch();
          std::optional<size_t> granted = _pregate_mute_wakes.update([&](auto& wakes) -> std::optional<size_t> {
            std::erase_if(wakes, [&](double ts) { return ts <= now - 3600.0; });
            if (wakes.size() >= PREGATE_MUTE_MAX_PER_HOUR) return std::nullopt;
            wakes.push_back(now);
            return wakes.size();
          });
          if (granted) {
            _log_event("PREGATE_MUTE_GO", "🔇 " + t + " tape muette (" + value_text(burst, "reason", "") +
                                              ") — pas de preuve CONTRE, le prix a prouvé le move → réveil autorisé [" +
                                              std::to_string(*granted) + "/3 cette heure]");
            selected = t, sel_hot = h, sel_burst = burst;
            break;
          }
          _log_event("PREGATE_MUTE_CAP", "🔇 " + t +
                                             " tape muette mais plafond atteint (3/h) — pas de réveil, le pré-gate "
                                             "repasse au prochain cycle");
        }
        _log_event("PREGATE_TICK_WEAK", "📡 " + t + " tape faible (" + value_text(burst, "reason", "") + ") — pas de réveil");
      }

      if (!selected.empty()) {
        const std::string& t = selected;
        const bool scored_today = _scorecard && _scorecard->has_been_scored(t);
        const double aggr = platform::num_or(sel_burst, "aggressor_pct", 50.0);
        if (scored_today && _reentry && _reentry->is_session_blocked(t)) {
          // 5c.
          _log_event("SCORECARD_REENTRY_BLOCKED",
                     "⛔ " + t +
                         " — ré-entrée refusée : ticker bloqué pour la session par le ReentryManager (pertes ou manip "
                         "confirmée)",
                     "WARN");
        } else if (scored_today) {
          // 5d.
          c.trail.push_back("reentry_context " + t);
          Json ctx = _seams.reentry_context(b, t);
          if (!platform::bool_or(ctx, "available", false)) {
            _log_event("SCORECARD_REENTRY_NO", "⏸️ " + t + " déjà scoré — contexte 5-min indisponible (" +
                                                   value_text(ctx, "reason", "") +
                                                   ") — refus par prudence, surveillance continue");
          } else {
            Json card = _scorecard->get(t);
            const double price = platform::num_or(ctx, "price", 0.0);
            const double vwap = platform::num_or(ctx, "vwap_4h", 0.0);
            const double ema9 = platform::num_or(ctx, "ema9_5m", 0.0);
            if (platform::str_or(card, "verdict", "") == selection::NOTRADE) {
              auto d = _scorecard->may_requalify(t, price, vwap, ema9);
              if (d.ok) {
                _scorecard->arm_requalify(t);
                _log_event("REQUALIF_GO", "🔁 " + t + " — " + d.reason + " — re-scan Claude CIBLÉ (1 ticker, C-bis)",
                           "WARN");
                out.hit = true;
                out.forced = t;
                out.requalify = t;
              } else {
                _log_event("REQUALIF_NO", "⏸️ " + t + " notrade — " + d.reason + " — surveillance continue (gratuit)");
              }
            } else {
              selection::ReenterContext rc;
              rc.vwap_4h = vwap;
              rc.ema200_5m = platform::num_or(ctx, "ema200_5m", 0.0);
              rc.ema9 = ema9;
              rc.move_1min = platform::num_or(sel_hot, "move_1min", 0.0);
              rc.cvd_pct = platform::num_or(sel_burst, "cvd_pct", 0.0);
              rc.aggressor_pct = aggr;
              rc.n_trades = static_cast<int>(platform::int_or(sel_burst, "n_trades", 0));
              rc.is_crypto = crypto;
              auto d = _scorecard->may_reenter(t, price, rc);
              if (!d.ok) {
                _log_event("SCORECARD_REENTRY_NO",
                           "⏸️ " + t + " déjà scoré — " + d.reason + " — surveillance continue (gratuit)");
              } else {
                // 5e. Direct re-entry on the cached plan.
                Json cardv = d.card.is_null() ? card : d.card;
                double entry = platform::num_or(cardv, "entry", 0.0), stop = platform::num_or(cardv, "stop", 0.0),
                       target = platform::num_or(cardv, "target", 0.0);
                if (!(entry > 0) || !(stop > 0) || !(target > 0)) {
                  _log_event("SCORECARD_REENTRY_NO",
                             "⏸️ " + t +
                                 " — momentum revenu MAIS niveaux absents du cache (entry/stop/target) — pas de FOCUS "
                                 "possible sans repayer Claude");
                } else {
                  c.trail.push_back("get_live_quote " + t);
                  Json q = _seams.get_live_quote(*this, t);
                  const double last = platform::num_or(q, "last", 0.0);
                  const double frac = std::fabs(entry - stop) / entry;
                  if (std::isfinite(last) && last > 0 && frac > 0 && frac < 1) {
                    const double dist = last * frac;
                    double ne = platform::round_to(last, 4), ns = platform::round_to(last - dist, 4),
                           nt = platform::round_to(last + dist * bp.rr_min, 4);
                    if (std::fabs(ne - entry) > 0.02 * entry)
                      _log_event("REENTRY_LEVELS_REBASED",
                                 "🔁 " + t + " — niveaux du cache perimes (entry $" + num_text(entry) + " stop $" +
                                     num_text(stop) + " target $" + num_text(target) +
                                     ") → rebases sur le prix courant $" + format_fixed(last, 4) + " : entry $" +
                                     num_text(ne) + " stop $" + num_text(ns) + " target $" + num_text(nt) +
                                     " (risque " + format_fixed(frac * 100.0, 2) + "% du plan conserve)",
                                 "WARN");
                    entry = ne, stop = ns, target = nt;
                  }
                  _log_event("SCORECARD_REENTRY_OK", "🔄 " + t + " — " + d.reason + " → FOCUS DIRECT (entry $" +
                                                         num_text(entry) + " stop $" + num_text(stop) + " target $" +
                                                         num_text(target) +
                                                         " — score en cache, ZÉRO appel Claude)",
                             "WARN");
                  _scorecard->note_reentry(t);
                  Json cand = Json::object();
                  cand["ticker"] = t;
                  cand["entry"] = entry;
                  cand["stop"] = stop;
                  cand["target"] = target;
                  cand["score"] = cardv.contains("score") && !cardv["score"].is_null() ? cardv["score"] : Json(0);
                  cand["catalyst"] = platform::str_or(cardv, "catalyst", "");
                  cand["verdict_sub"] = "ré-entrée — score en cache";
                  cand["source"] = "scorecard_reentry";
                  bool claimed = false;
                  {
                    std::lock_guard g(_lock);
                    if (_active.load() && _state.load() == S_SCANNING && _candidate.get().is_null() &&
                        _scan_session_id.load() == c.session_id) {
                      _candidate.set(cand);
                      _pending_approval = false;
                      _state = S_FOCUS;
                      claimed = true;
                    }
                  }
                  if (claimed) {
                    _start_focus_thread();
                    out.handed_off = true;
                    return out;
                  }
                  _log_event("SCAN_SKIP", "FOCUS deja actif -- candidat scan ignore (anti double-FOCUS)");
                }
              }
            }
          }
        } else {
          // 5f. A new name: the wave hour may hold it back.
          bool blocked = false;
          try {
            platform::ZonedTime et = _clock.eastern();
            if (auto hour = _seams.is_wave_time(et)) {
              Json ctx = _seams.reentry_context(b, t);
              WaveRequest w;
              w.ticker = t;
              const double cp = platform::num_or(ctx, "price", 0.0);
              w.price = cp > 0 ? cp : platform::num_or(sel_hot, "price", 0.0);
              w.vwap_4h = platform::num_or(ctx, "vwap_4h", 0.0);
              w.pmh = 0.0;
              w.ema9 = platform::num_or(ctx, "ema9_5m", 0.0);
              w.cvd_pct = platform::num_or(sel_burst, "cvd_pct", 0.0);
              w.aggression_pct = aggr;
              w.hour = *hour;
              Json v = _seams.classify_wave(w);
              const std::string verdict = platform::str_or(v, "verdict", "NEUTRE");
              const char* icon = verdict == "OPPORTUNISTE" ? "🟢" : verdict == "PRUDENT" ? "🔴" : "⚪";
              _log_event("WAVE",
                         std::string(icon) + " " + t + " — vague " + std::to_string(*hour) + "h : " + verdict + " — " +
                             platform::utf8_cut(platform::str_or(v, "reason", ""), 120),
                         verdict == "PRUDENT" ? "WARN" : "INFO");
              if (verdict == "PRUDENT") {
                _log_event("WAVE_SKIP", "🔴 " + t + " — vague vendeuse, scan complet NON réveillé (appel Claude évité)",
                           "WARN");
                blocked = true;
              }
            }
          } catch (const std::exception& e) {
            platform::print_line("[Waves] " + t + ": " + e.what());
          }
          if (!blocked) {
            _log_event("RADAR_PROMOTE",
                       "⚡ " + t + " accélération confirmée (" + value_text(sel_burst, "reason", "") +
                           ") — réveil scan complet",
                       "WARN");
            out.hit = true;
            out.forced = t;
          }
        }
      }
    } else if (out.blind) {
      // 6. Nothing scanned.
      if (streak == 1 || streak % 10 == 0)
        _log_event("RADAR_BLIND", "🕳️ Radar AVEUGLE — 0 ticker scanné (" + std::to_string(streak) +
                                      " cycle(s) d'affilée, ~" + std::to_string(minutes_of(streak)) +
                                      " min) — broker=" + (bname.empty() ? std::string("?") : bname) +
                                      " connecté=" + py_bool(b && b->connected()) + " mode=" + _market_mode.get() +
                                      " — ce n'est PAS un marché calme",
                   "WARN");
    } else {
      std::string d = "📡 Pré-gate 1-min : " + std::to_string(scanned) + " scannés — aucun momentum frais (bases:" +
                      std::to_string(base.is_array() ? base.size() : 0) + " fades:" +
                      std::to_string(faded.is_array() ? faded.size() : 0) + ")";
      if (base.is_array() && !base.empty()) {
        const Json* top_long = nullptr;
        const Json* top_1m = nullptr;
        for (const auto& e : base) {
          if (!top_long || platform::num_or(e, "move_long", 0) > platform::num_or(*top_long, "move_long", 0)) top_long = &e;
          if (!top_1m || platform::num_or(e, "move_1min", 0) > platform::num_or(*top_1m, "move_1min", 0)) top_1m = &e;
        }
        if (top_long && platform::num_or(*top_long, "move_long", 0) > 0)
          d += " · top 15m : " + ticker_of(*top_long) + " " + format_signed(platform::num_or(*top_long, "move_long", 0), 1) + "%";
        if (top_1m) d += " · top 1m : " + ticker_of(*top_1m) + " " + format_signed(platform::num_or(*top_1m, "move_1min", 0), 1) + "%";
      }
      auto f = tickers_of(faded);
      if (!f.empty()) {
        d += " · fades : ";
        for (size_t i = 0; i < f.size() && i < 6; ++i) d += (i ? ", " : "") + f[i];
      }
      Json rej = pre.value("rejected", Json::object());
      if (rej.is_object() && !rej.empty()) {
        std::vector<std::pair<std::string, long long>> counts;
        long long total = 0;
        for (auto it = rej.begin(); it != rej.end(); ++it) {
          long long n = it->is_number() ? it->get<long long>() : 0;
          if (n <= 0) continue;
          counts.emplace_back(it.key(), n);
          total += n;
        }
        std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b2) { return a.second > b2.second; });
        if (total > 0) {
          d += " · " + std::to_string(total) + " écartés (";
          for (size_t i = 0; i < counts.size(); ++i)
            d += (i ? " · " : "") + counts[i].first + " " + std::to_string(counts[i].second);
          d += ")";
        }
      }
      _log_event("PREGATE_SCAN", d);
    }
  } catch (const std::exception& e) {
    _log_event("PREGATE_ERROR", std::string("Pré-gate cascade : ") + e.what(), "WARN");
    out.hit = false;
    return out;
  }
  if (!out.hit && !new_names.empty()) {
    std::sort(new_names.begin(), new_names.end());
    std::string names;
    for (size_t i = 0; i < new_names.size(); ++i) names += (i ? ", " : "") + new_names[i];
    _log_event("RADAR_WATCH",
               "👀 " + names + " — nouveau(x) au top 15 MAIS pas d'accélération — surveillance, aucun appel Claude");
  }
  return out;
}

}  // namespace zetrona::engine
