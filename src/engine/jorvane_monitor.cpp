// The position monitor: one thread owns the open position until it is closed. It polls the
// broker's P&L every 5 seconds (after a 20-second fill wait), counts the trade, enforces the night
// close, the day's loss limit, halts, the risk stop confirmed on two polls, the target with its
// partial and runner, and the tape exits. A watchdog beside it sends one directed emergency close
// when the monitor stops turning (a broker call that never returns). It counts from the monitor's
// latest sign of life: the start of a turn or any of the turn's own calls that answered, so only
// one call that hangs past its threshold fires it, never a turn of slow calls that each answer.
//
// Every exit goes through the closing claim of jorvane_close.cpp: the monitor ends as soon as the
// position's generation moves (another caller closed it, or it was finalised).
//
// Also here: the hold-mode tape exit with its vetoes, the EMA9 structure of closed bars and the
// nearest round number.
#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "engine/jorvane_text.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

namespace zetrona::engine {

using platform::format_fixed;
using platform::round_to;
using platform::seconds;

namespace {

std::string ticker_of(const Json& pos) {
  return platform::str_or(pos, "ticker", platform::str_or(pos, "pair", ""));
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string signed_fixed(double x, int d) { return (x >= 0 ? "+" : "") + format_fixed(x, d); }

bool is_flat_answer(const Json& r) {
  if (platform::bool_or(r, "flat", false)) return true;
  const std::string m = platform::str_or(r, "message", "");
  return platform::contains(m, "Aucune position") || platform::contains(m, "No position");
}

// The monitor's one position: what it was given at start and what it learnt since.
struct MonitorRun {
  JorvaneManager& jv;
  std::string ticker, direction, generation;
  bool is_short = false;
  double stop0 = 0, target0 = 0, entry = 0, start_ts = 0;
  double est_pnl = 0;
  int absences = 0;
  bool priced_once = false;
  bool stop_lost = false;  // the broker stop was found missing and put back (or tried) once

  // Stop and target tests mirrored for a short.
  // Prices multiplied in binary carry noise: the edge itself counts (10.01 is at 10.00 x 1.001).
  static constexpr double EPS = 1e-9;
  bool at_or_beyond_stop(double last, double stop) const {
    if (!(last > 0) || !(stop > 0)) return false;
    return is_short ? last >= stop * 0.999 - EPS : last <= stop * 1.001 + EPS;
  }
  bool target_met(double last, double target) const {
    if (!(last > 0) || !(target > 0)) return false;
    return is_short ? last <= target * 1.001 + EPS : last >= target * 0.999 - EPS;
  }

  enum class Next { go_on, wait5, wait10, leave };

  // An exit through the closing claim; the loop ends whatever the claim answers.
  Next exit(const std::string& reason) {
    jv._close_after_fill(ticker, est_pnl, reason);
    return Next::leave;
  }

  // True when this monitor is an orphan (the engine's position is another ticker): its own
  // ticker is closed at the broker, verified, with the banner when it stays open.
  bool orphan() {
    Json pos = jv._position.get();
    if (!pos.is_object()) return false;
    const std::string other = ticker_of(pos);
    if (upper(other) == upper(ticker)) return false;
    jv._log_event("MONITOR_ORPHAN",
                  "⚠️ " + ticker + " orphelin — position active=" + other + " — fermeture urgence", "ERROR");
    try {
      auto [res, flat] = jv._close_verified(ticker, direction, "MONITOR_ORPHAN", true);
      if (!flat)
        jv._close_failed.set(Json{{"ticker", ticker},
                                  {"reason", "MONITOR_ORPHAN"},
                                  {"remaining", res.contains("remaining") ? res["remaining"] : Json(nullptr)},
                                  {"ts", jv._clock.epoch()}});
    } catch (const std::exception& e) {
      jv._log_event("MONITOR_ORPHAN_ERROR", e.what(), "ERROR");
    }
    return true;
  }

  Json read_pnl(brokers::BrokerAdapter& b) {
    if (jv._market_mode.get() == "forex") return b.get_forex_pnl(ticker);
    return b.get_pnl(ticker);
  }

  // Runner trail start after the partial; false when the position ended meanwhile.
  bool start_runner(double last) {
    if (!jv._set_state_if_current(generation, JorvaneManager::S_RUNNER)) return false;
    const double ema = jv._ema(9);
    const double trail = ema > 0 ? ema : last;
    jv._runner_trail = trail;
    jv._log_event("RUNNER_START", "Runner actif -- trail EMA9 $" + format_fixed(trail, 4));
    return true;
  }

  void keep_broker_stop(brokers::BrokerAdapter& b, const Json& pos, double held);

  Next turn();
};

// What the entry left under a broker stop (its bracket's stop leg) stays under one: when the
// venue reports fewer shares covered than are held (it cancelled the legs after the fill, say),
// the rest goes back under a protective stop, once per loss; found covered again, a later loss
// is mended again. The stop goes where the broker's stop stood: the break-even once the partials
// moved the stop there, else the bracket's catastrophe net. A broker that cannot tell changes
// nothing, and neither does a position the entry did not protect at the broker.
//
// Only the shares the trade booked are this restore's to cover: a scale-in tranche that filled
// between two polls is covered by the scale-in when it books it, never twice.
void MonitorRun::keep_broker_stop(brokers::BrokerAdapter& b, const Json& pos, double broker_held) {
  if (is_short || !(broker_held > 0) || !pos.is_object() || !pos.contains("order_stop") ||
      jv._market_mode.get() == "forex")
    return;
  const double held = std::min(broker_held, std::fabs(platform::num_or(pos, "qty", broker_held)));
  if (!(held > 0)) return;
  JorvaneManager::ActionScope act(jv, generation);
  if (!act.live()) return;
  const std::optional<double> covered = b.working_stop_qty(ticker, direction);
  jv._monitor_progress();
  if (!covered) return;
  if (*covered + 1e-9 >= held) {
    stop_lost = false;
    return;
  }
  if (stop_lost) return;
  stop_lost = true;
  const double risk_stop = platform::num_or(pos, "stop", stop0);
  const double net = platform::num_or(pos, "order_stop", risk_stop);
  const double level = jv._px_unit_protective(risk_stop >= entry && entry > 0 ? risk_stop : net, direction);
  const double missing = held - *covered;
  if (!act.may_send()) return;
  const Json r = act.stop(b, ticker, missing, level, direction);
  const std::string what = ticker + " — aucun stop broker actif sur " + num_text(missing) + " des " + num_text(held) +
                           " détenues";
  if (platform::bool_or(r, "ok", false))
    jv._log_event("BROKER_STOP_RESTORED", "🛡️ " + what + " → stop de protection reposé @ $" + format_fixed(level, 4),
                  "WARN");
  else
    jv._log_event("BROKER_STOP_MISSING",
                  "🚨 " + what + " → stop de protection NON reposé : " + platform::str_or(r, "message", "?") +
                      " — stop mental seul actif",
                  "ERROR");
}

MonitorRun::Next MonitorRun::turn() {
  auto* b = jv.broker();
  if (!b) return Next::wait5;
  const BrainParams bp = jv.brain_params();

  // 4. The P&L.
  Json r = read_pnl(*b);
  jv._monitor_progress();
  if (jv._position_generation() != generation) return Next::leave;  // finalised while the call ran
  if (!platform::bool_or(r, "ok", false)) {
    if (r.is_object() && platform::bool_or(r, "error", false) == false && is_flat_answer(r)) {
      ++absences;
      if (absences <= 3) {
        jv._log_event("FILL_PENDING",
                      "Position absente TWS -- retry " + std::to_string(absences) + "/3 dans 10s", "WARN");
        return Next::wait10;
      }
      // A position never priced may still have a working parent: its orders are withdrawn
      // first (the close cancels them), and whatever filled meanwhile is closed with them.
      if (!priced_once) {
        auto claim = jv._claim_close(ticker);
        if (!claim) return Next::leave;
        auto [res, flat] = jv._close_verified(ticker, direction, "FILLED_BY_BROKER", false);
        jv._log_event("POSITION_CLOSED",
                      "get_pnl: position absente TWS apres retries -- PnL: $" + format_fixed(est_pnl, 2));
        jv._finalize_trade(ticker, est_pnl, "FILLED_BY_BROKER", flat,
                           res.contains("remaining") ? res["remaining"] : Json(nullptr));
        return Next::leave;
      }
      jv._log_event("POSITION_CLOSED",
                    "get_pnl: position absente TWS apres retries -- PnL: $" + format_fixed(est_pnl, 2));
      jv._finalize_trade(ticker, est_pnl, "FILLED_BY_BROKER");
      return Next::leave;
    }
    return Next::wait5;  // unreadable or unpriced: never an exit
  }

  // 5. A priced report.
  absences = 0;
  priced_once = true;
  // Counted once per position: a position taken back by a recovery was counted when it opened.
  if (!jv._trade_counted.exchange(true)) {
    jv._limits.count_trade();
    jv._position.update([&](Json& p) {
      if (p.is_object() && upper(ticker_of(p)) == upper(ticker)) p["trade_counted"] = true;
    });
  }

  // 6. Forex reports carry `units`.
  const double last = platform::num_or(r, "last", 0.0);
  const double pnl = platform::num_or(r, "pnl", 0.0);
  const double pnl_pct = platform::num_or(r, "pnl_pct", 0.0);
  std::optional<double> qty = platform::get_number(r, "qty");
  if (!qty) qty = platform::get_number(r, "units");
  est_pnl = pnl;

  // 7. The night close (never on a crypto broker).
  if (!b->is_crypto()) {
    try {
      const SessionClock sc = jv._session_clock();
      if (sc.force_close) {
        jv._log_event("FORCE_CLOSE",
                      ticker + " — " + sc.s_close +
                          " atteint, position encore ouverte → fermeture forcée (pas d'overnight)",
                      "WARN");
        return exit("FORCE_CLOSE_EOD");
      }
      if (sc.warn_close && !jv._close_warned.exchange(true)) {
        jv._log_event("FORCE_CLOSE_WARN",
                      ticker + " encore ouvert — fermeture forcée à " + sc.s_close + " (dans <15 min)", "WARN");
        if (jv._seams.scan_error_alert)
          jv._seams.scan_error_alert("⏰ " + ticker + " encore ouvert — fermeture forcée à " + sc.s_close +
                                         " (pas d'overnight). PnL ~$" + format_fixed(pnl, 2),
                                     0, 0);
      }
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] fermeture de nuit : ") + e.what());
    }
  }

  // 8. Volume and the technicals.
  // A quote without a volume (or none at all) leaves the interval unknown, never "nothing traded".
  double volume = std::numeric_limits<double>::quiet_NaN();
  try {
    Json q = jv._seams.get_live_quote ? jv._seams.get_live_quote(jv, ticker) : Json::object();
    if (auto v = platform::get_number(q, "volume"); v && std::isfinite(*v)) volume = *v;
  } catch (const std::exception&) {
  }
  jv._monitor_progress();
  if (last > 0) jv._record_price(last, volume);

  // 9. The record and the day's open P&L.
  const std::string gen = generation;
  bool ours = false;
  jv._position.update([&](Json& p) {
    if (!p.is_object() || upper(ticker_of(p)) != upper(ticker)) return;
    ours = true;
    p["pnl"] = round_to(pnl, 2);
    p["pnl_pct"] = round_to(pnl_pct, 2);
    p["last"] = round_to(last, 4);
  });
  if (!ours || jv._position_generation() != gen) return Next::leave;
  jv._daily_pnl = pnl;

  // 10. The day's loss limit: the engine's stop closes and finalises.
  if (jv._check_kill_switch()) return Next::leave;

  // 11. Empty at the broker (a priced report that does say 0).
  if (qty && *qty == 0) {
    jv._log_event("POSITION_CLOSED", "Broker: position vide");
    jv._finalize_trade(ticker, est_pnl, "FILLED_BY_BROKER");
    return Next::leave;
  }

  // 12.
  const double elapsed_min = (jv._clock.epoch() - start_ts) / 60.0;
  Json pos = jv._position.get();
  if (qty) {
    keep_broker_stop(*b, pos, std::fabs(*qty));
    jv._monitor_progress();
  }
  const double stop = platform::num_or(pos, "stop", stop0);
  const double target = platform::num_or(pos, "target", target0);

  // 13. Halts.
  if (jv._seams.check_halt) {
    const auto halt = jv._seams.check_halt(jv, ticker);
    jv._monitor_progress();
    if (halt == "HALT_UP") {
      if (bp.halt_up == "sell100") {
        jv._log_event("HALT_UP", "HALT UP — vente 100% (profil: sell100)", "WARN");
        return exit("HALT_UP_EXIT");
      }
      jv._log_event("HALT_UP", "HALT UP — hold/runner (profil: " + bp.halt_up + ")", "WARN");
    } else if (halt == "HALT_DOWN") {
      jv._log_event("HALT_DOWN", "HALT DOWN détecté — sortie d'urgence", "ERROR");
      return exit("HALT_DOWN_EXIT");
    } else if (halt == "HALT_LULD" && !jv._luld_alerted.exchange(true)) {
      jv._log_event("HALT_LULD", ticker +
                                     " -- halt LULD (limit up/down), quotes geles -- position gardee, re-evaluation a "
                                     "la reprise.",
                    "WARN");
    }
  }

  const auto state = jv._state.load();
  auto stop_rule = [&](bool runner) -> std::optional<Next> {
    const std::string tag = runner ? "runner " : "";
    if (at_or_beyond_stop(last, stop)) {
      const int streak = ++jv._stop_hit_streak;
      if (streak >= 2) {
        jv._log_event("STOP_HIT", tag + "last:" + num_text(last) + " stop:" + num_text(stop) + " PnL:$" +
                                      format_fixed(pnl, 2) + " (confirmé sur 2 polls)",
                      "WARN");
        jv._stop_hit_streak = 0;
        return exit("STOP_HIT");
      }
      jv._log_event("STOP_PENDING", "⏳ " + ticker + " " + tag + "last:" + num_text(last) + " ≤ stop:" +
                                        num_text(stop) + " — confirmation au prochain poll (1/2)",
                    "WARN");
    } else if (jv._stop_hit_streak.load() > 0 && last > 0) {
      jv._stop_hit_streak = 0;
      jv._log_event("STOP_RECOVER", "↩️ " + ticker + " " + tag + "last:" + num_text(last) +
                                        " repassé au-dessus du stop " + num_text(stop) +
                                        " — tick isolé, position conservée");
    }
    return std::nullopt;
  };
  auto tp1 = [&]() -> Next {
    const bool done = jv._seams.execute_tp1_partial && jv._seams.execute_tp1_partial(jv, ticker, last, pnl);
    jv._monitor_progress();
    if (!done) return Next::go_on;
    return start_runner(last) ? Next::wait5 : Next::leave;
  };

  // 14. Holding.
  if (state == JorvaneManager::S_HOLD) {
    const bool tape_exit = jv._tape_exit_check(ticker, pnl, entry, last, target, false, start_ts);
    jv._monitor_progress();
    if (tape_exit) return exit("TAPE_EXIT");

    // The position switch.
    const double now = jv._clock.epoch();
    if (jv._continuous_session.load() && pnl_pct > -0.5 && now - jv._switch_check_ts.load() >= 120.0) {
      Json wl = jv.get_watchlist();
      const Json* best = nullptr;
      double best_delta = -std::numeric_limits<double>::infinity();
      if (wl.is_array())
        for (const auto& e : wl) {
          if (!platform::bool_or(e, "alert", false)) continue;
          if (upper(platform::str_or(e, "ticker", "")) == upper(ticker)) continue;
          const double d = platform::num_or(e, "vol_delta_pct", 0.0);
          if (d > best_delta) {
            best_delta = d;
            best = &e;
          }
        }
      if (best) {
        jv._switch_check_ts = now;
        const Json alert = *best;
        const std::string alert_ticker = platform::str_or(alert, "ticker", "");
        if (jv._agent_switch_check(ticker, pnl, pnl_pct, alert_ticker, alert)) {
          jv._log_event("SWITCH_POSITION", "🔀 Agent recommande switch " + ticker + "→" + alert_ticker, "WARN");
          jv._close_after_fill(ticker, est_pnl, "SWITCH_POSITION");
          Json q = jv._seams.get_live_quote ? jv._seams.get_live_quote(jv, alert_ticker) : Json::object();
          double px = platform::num_or(q, "ask", 0.0);
          if (!(px > 0)) px = platform::num_or(q, "last", 0.0);
          Json cand = Json::object();
          cand["ticker"] = alert_ticker;
          const double e = round_to(px, 4);
          const double s = round_to(e * (1 - bp.risk_pct / 100.0), 4);
          cand["entry"] = e;
          cand["stop"] = s;
          cand["target"] = round_to(e + (e - s) * bp.rr_min, 4);
          cand["scan_source"] = "watchlist";
          cand["direction"] = "long";
          cand["market_mode"] = "stock";
          cand["score"] = alert.contains("score") && !alert["score"].is_null() ? alert["score"] : Json(3);
          cand["verdict_class"] = "switch";
          cand["relvol"] = 0;
          cand["float"] = 0;
          cand["catalyst"] = platform::str_or(alert, "catalyst", "");
          cand["quote_ts"] = now;
          jv._spawn("JvSwitch", [&jvr = jv, cand] { jvr.inject_candidate(cand, "intraday"); });
          return Next::leave;
        }
      }
    }

    if (auto n = stop_rule(false)) return *n;

    if (jv._scaling_enabled.load() && (is_short ? last < entry : last > entry) && jv._seams.try_scale_in) {
      jv._seams.try_scale_in(jv, ticker, last, entry, elapsed_min);
      jv._monitor_progress();
    }

    if (target_met(last, target)) {
      jv._log_event("TARGET_HIT",
                    "last:" + num_text(last) + " target:" + num_text(target) + " PnL:$" + format_fixed(pnl, 2));
      if (!jv._set_state_if_current(generation, JorvaneManager::S_TP1)) return Next::leave;
      if (platform::bool_or(pos, "extended_hours", false)) return exit("TARGET_HIT_EXT");
      if (tp1() == Next::go_on) return exit("TARGET_HIT");
    }
    return Next::wait5;
  }

  // 15. A target whose partial did not go through on the previous turn.
  if (state == JorvaneManager::S_TP1) {
    if (jv._tp1_done.load()) return start_runner(last) ? Next::wait5 : Next::leave;
    if (tp1() == Next::go_on) return exit("TP1_FAILED");
    return Next::wait5;
  }

  // 16. The runner.
  if (state == JorvaneManager::S_RUNNER) {
    if (platform::get_number(pos, "stop"))
      if (auto n = stop_rule(true)) return *n;
    auto [ema_state, ema] = jv._ema9_state(ticker);
    jv._monitor_progress();
    if (ema > 0) jv._runner_trail = ema;
    if (ema_state == "BROKEN") {
      jv._log_event("RUNNER_EMA9_BREAK",
                    "corps sous EMA9 $" + format_fixed(ema, 4) + " — fin du trail PnL:$" + format_fixed(pnl, 2),
                    "WARN");
      return exit("RUNNER_EMA9_BREAK");
    }
    const bool tape_exit = jv._tape_exit_check(ticker, pnl, entry, last, target, true, start_ts);
    jv._monitor_progress();
    if (tape_exit) return exit("TAPE_EXIT_RUNNER");
    if (jv._halt_detected.load() && (is_short ? last < entry : last > entry)) {
      if (bp.halt_up == "sell100") {
        jv._log_event("RUNNER_HALT_UP", "Halt up runner — vente 100% (profil) PnL:$" + format_fixed(pnl, 2), "WARN");
        return exit("HALT_UP_RUNNER");
      }
      jv._log_event("RUNNER_HALT_UP", "Halt up runner — hold (profil) PnL:$" + format_fixed(pnl, 2), "WARN");
    }
    const long long minute = static_cast<long long>(elapsed_min);
    if (minute > 0 && minute % 2 == 0)
      jv._log_event("RUNNER_UPDATE", "$" + format_fixed(last, 4) + " EMA9-trail:$" +
                                         format_fixed(jv._runner_trail.load(), 4) + " high:$" +
                                         format_fixed(jv._highest_price.load(), 4) + " PnL:$" + format_fixed(pnl, 2));
  }
  return Next::wait5;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// the monitor

void JorvaneManager::_monitor_loop() {
  Json pos = _position.get();
  if (!pos.is_object()) return;
  MonitorRun run{*this, ticker_of(pos), platform::str_or(pos, "direction", "long"), _position_generation()};
  run.is_short = run.direction == "short";
  run.stop0 = platform::num_or(pos, "stop", 0.0);
  run.target0 = platform::num_or(pos, "target", 0.0);
  run.entry = platform::num_or(pos, "entry", 0.0);
  run.start_ts = _clock.epoch();

  if (run.orphan()) return;
  auto* b = broker();
  _log_event("MONITOR_START", "Surveillance " + run.ticker + " polling L1 5s — tier:" +
                                  (b ? b->data_tier() : std::string("N/A")) +
                                  " strategy:" + _strategy.get().value_or("N/A"));
  _last_monitor_poll_ts = _clock.epoch();
  _monitor_watchdog_fired = false;
  _luld_alerted = false;
  _trade_counted = platform::bool_or(pos, "trade_counted", false);
  _close_warned = false;
  if (_seams.monitor_watchdog) {
    auto wd = _seams.monitor_watchdog;
    _spawn("JvWatchdog", [this, wd, t = run.ticker, g = run.generation, d = run.direction] { wd(*this, t, g, d); });
  }

  bool first = true;
  while (_active.load() && !_stop_monitor.is_set()) {
    if (_position_generation() != run.generation) break;  // closed or replaced elsewhere
    _last_monitor_poll_ts = _clock.epoch();
    ++_monitor_turns;
    if (first) {
      first = false;
      if (_stop_monitor.wait(seconds(20))) break;
    }
    if (run.orphan()) break;
    MonitorRun::Next next = MonitorRun::Next::wait5;
    try {
      next = run.turn();
    } catch (const std::exception& e) {
      _log_event("MONITOR_ERROR", e.what(), "ERROR");
    }
    if (next == MonitorRun::Next::leave) break;

    // 18. Ticks for the re-entry veto.
    if (_reentry) {
      try {
        if (auto* br = broker(); br && _position_generation() == run.generation) {
          Json q = br->get_quote(run.ticker);
          _monitor_progress();
          double px = platform::num_or(q, "last", 0.0);
          if (!(px > 0)) px = platform::num_or(q, "price", 0.0);
          if (px > 0)
            _reentry->push_tick(run.ticker, px, static_cast<long long>(platform::num_or(q, "volume", 0.0)));
        }
      } catch (const std::exception&) {
      }
    }
    _stop_monitor.wait(seconds(next == MonitorRun::Next::wait10 ? 10 : 5));
  }
  _log_event("MONITOR_END", "Fin " + run.ticker);
}

void JorvaneManager::_monitor_watchdog(const std::string& ticker, const std::string& generation,
                                       const std::string& direction) {
  const double threshold = brain_params().monitor_watchdog_s > 0 ? brain_params().monitor_watchdog_s : 90.0;
  const double every = std::min(15.0, std::max(5.0, threshold / 3.0));
  while (_active.load() && !_stop_monitor.is_set() && _position_generation() == generation) {
    if (_stop_monitor.wait(seconds(every))) return;
    if (!_active.load() || _position_generation() != generation) return;
    const double age = _clock.epoch() - _last_monitor_poll_ts.load();
    if (age <= threshold || _monitor_watchdog_fired.exchange(true)) continue;
    const std::string frozen = "GEL monitor " + ticker + " : aucun passage de boucle depuis " + format_fixed(age, 0) +
                               "s (seuil " + format_fixed(threshold, 0) + "s)";
    // One directed emergency close under the position's claim; the claim holder finalises, so a
    // monitor that never comes back does not leave the trade open in the engine. A claim already
    // taken (the monitor or the stop is closing it) means no close from here, and none announced.
    if (!_claim_close(ticker)) {
      platform::print_line("[Jorvane] " + frozen + " -- fermeture déjà en cours, pas de fermeture d'urgence");
      return;
    }
    _log_event("MONITOR_WATCHDOG",
               frozen + " -- appel broker probablement bloque -- tentative de fermeture d'urgence.", "ERROR");
    try {
      auto [res, flat] = _close_verified(ticker, direction, "MONITOR_WATCHDOG", true);
      if (!flat)
        _log_event("MONITOR_WATCHDOG_ERROR",
                   ticker + " -- fermeture d'urgence echouee : " + platform::str_or(res, "message", "non confirmée"),
                   "ERROR");
      _finalize_trade(ticker, _daily_pnl.load(), "MONITOR_WATCHDOG", flat,
                      res.contains("remaining") ? res["remaining"] : Json(nullptr),
                      platform::str_or(res, "message", ""));
    } catch (const std::exception& e) {
      _log_event("MONITOR_WATCHDOG_ERROR", ticker + " -- fermeture d'urgence echouee : " + e.what(), "ERROR");
    }
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// readings

std::pair<bool, double> JorvaneManager::_nearest_psych_level(double price, double tolerance_pct) {
  if (!(price > 0) || !std::isfinite(price)) return {false, 0.0};
  double step = 10.0;
  if (price < 2) step = 0.10;
  else if (price < 5) step = 0.25;
  else if (price < 20) step = 0.50;
  else if (price < 50) step = 5.0;
  const double level = round_to(std::nearbyint(price / step) * step, 4);  // half-way goes to the even multiple
  return {std::fabs(price - level) <= price * tolerance_pct / 100.0, level};
}

std::pair<std::string, double> JorvaneManager::_ema9_state(const std::string& ticker) {
  auto* b = broker();
  if (!b || !b->connected() || !b->offers(brokers::Feature::get_bars)) return {"UNKNOWN", 0.0};
  std::string tf = brain_params().ema9_exit_tf;
  for (auto& c : tf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string size = (tf == "5m" || tf == "5min" || tf == "5 mins" || tf == "5 min") ? "5 mins" : "1 min";
  std::vector<brokers::BrokerBar> bars;
  try {
    bars = b->get_bars(ticker, size, "1 D");
  } catch (const std::exception&) {
    return {"UNKNOWN", 0.0};
  }
  if (!bars.empty()) bars.pop_back();  // the bar still forming
  if (bars.size() < 10) return {"UNKNOWN", 0.0};
  double ema = bars.front().close, before = ema;
  for (size_t i = 1; i < bars.size(); ++i) {
    before = ema;
    ema = bars[i].close * 0.2 + ema * 0.8;
  }
  const auto& lastbar = bars.back();
  const bool broken = lastbar.open < before && lastbar.close < ema;
  return {broken ? "BROKEN" : "INTACT", round_to(ema, 4)};
}

bool JorvaneManager::_tape_exit_check(const std::string& ticker, double pnl, double /*entry*/, double last, double target,
                                      bool strict, double entry_ts) {
  Json pos = _position.get();
  const bool is_short = platform::str_or(pos, "direction", "long") == "short";
  const double now = _clock.epoch();
  // 1. The target zone.
  const bool tp_zone =
      target > 0 && last > 0 && (is_short ? last <= target * (2.0 - 0.985) : last >= target * 0.985);
  const double age = entry_ts > 0 ? now - entry_ts : 0.0;

  // 2. Shakeout guards.
  std::string guard;
  bool early_pm = false;
  if (!strict && !tp_zone && entry_ts > 0) {
    bool open_window = false;
    try {
      const int m = _clock.eastern().minutes_of_day();
      early_pm = m < 7 * 60;
      open_window = m >= 9 * 60 + 30 && m <= 10 * 60;
    } catch (const std::exception&) {
    }
    const double vwap = _vwap();
    if (age < (open_window ? 600 : 300) && vwap > 0 && last > vwap)
      guard = open_window ? "open window 9h30-10h + >VWAP" : "jeune + >VWAP";
    if (guard.empty() && age < 600) {
      auto [near, level] = _nearest_psych_level(last);
      if (near && last >= level * 0.997) guard = "niveau psy $" + format_fixed(level, 4);
    }
    if (guard.empty() && age < 900) {
      Json cand = _candidate.get();
      double high = platform::num_or(cand, "pmh", 0.0);
      if (!(high > 0)) high = platform::num_or(cand, "high_of_day", 0.0);
      if (!(high > 0)) high = _highest_price.load();
      if (high > 0 && last > 0) {
        const double dist = (high - last) / high * 100.0;
        if (dist > 0 && dist < 3.0) guard = format_fixed(dist, 1) + "% sous PMH/HOD $" + format_fixed(high, 4);
      }
    }
  }

  // 3. Cadence.
  const double every = tp_zone ? 8.0 : (strict ? 45.0 : 30.0);
  if (now - _last_tape_check_ts.load() < every) return false;
  _last_tape_check_ts = now;

  // 4. No tape judge on crypto and forex.
  const std::string mode = _market_mode.get();
  auto* b = broker();
  if (mode == "crypto" || mode == "forex" || (b && b->is_crypto())) {
    const double hb = age < 600 ? 150 : (age < 3600 ? 300 : 900);
    if (now - _last_nojudge_hb_ts.load() >= hb) {
      _last_nojudge_hb_ts = now;
      const double stop = platform::num_or(pos, "stop", 0.0);
      std::string text = "🔇 " + ticker + " — " + (strict ? "RUNNER" : "HOLD") + " " +
                         std::to_string(static_cast<long long>(age / 60)) + "min · last $" + format_fixed(last, 8) +
                         " · stop $" + format_fixed(stop, 8);
      if (last > 0 && stop > 0) text += " (marge " + signed_fixed((last - stop) / last * 100.0, 2) + "%)";
      text += " · P&L $" + format_fixed(pnl, 2) + " — tape désactivé (" + mode + "), stop de risque + bracket seuls juges";
      _log_event("NO_TAPE_JUDGE", text);
    }
    return false;
  }

  try {
    if (!_seams.run_tape_confirm || !b) return false;
    // The engine keeps the position's trade feed for the whole trade: it subscribes before the
    // first reading and releases at the end only what it created.
    if (_hold_ts_sub.get() != ticker) {
      _hold_ts_sub.set(ticker);
      _hold_ts_owned = b->offers(brokers::Feature::subscribe_symbol) && b->subscribe_symbol(ticker);
    }
    // 5.
    Json ctx = _candidate.get();
    if (!ctx.is_object()) ctx = Json{{"ticker", ticker}};
    ctx["tp"] = target;
    ctx["target"] = target;
    if (age < 180 && pos.contains("setup_context") && !pos["setup_context"].is_null()) {
      ctx["entry_setup"] = pos["setup_context"];
      ctx["entry_vwap"] = pos.contains("entry_vwap") ? pos["entry_vwap"] : Json(nullptr);
      ctx["hold_age_sec"] = static_cast<long long>(age);
    }
    std::string lang = "fr";
    try {
      lang = platform::str_or(core::load_config(), "lang", "fr");
    } catch (const std::exception&) {
    }
    Json v = _seams.run_tape_confirm(ctx, b, tp_zone ? 6 : 8, lang, "LOW", "hold");
    _monitor_progress();
    if (v.is_object() && v.contains("token_stats")) _account_tokens(v["token_stats"], "tape-sortie");
    const std::string action = platform::str_or(v, "action", "HOLD");
    const bool exit_flag = platform::bool_or(v, "exit", false);
    const std::string conf = platform::str_or(v, "confidence", "MEDIUM");
    std::string note = platform::str_or(v, "live_rr_note", "");
    if (note.empty()) note = platform::str_or(v, "tape_summary", "");
    Json metrics = v.contains("metrics") && v["metrics"].is_object() ? v["metrics"] : Json::object();
    const std::string cvd = metrics.contains("cvd_pct") ? value_text(metrics, "cvd_pct", "?") : "?";

    // 6-7.
    if (platform::bool_or(metrics, "micro_pullback", false)) {
      if (!guard.empty())
        _log_event("TAPE_HOLD", ticker + " micro-pullback près " + guard + " (CVD " + cvd + "%) — maintien");
      return false;
    }
    if (!exit_flag || action == "HOLD") {
      if (!guard.empty())
        _log_event("TAPE_HOLD",
                   ticker + " tape OK près " + guard + " (CVD " + cvd + "% conf " + conf + ") — maintien");
      return false;
    }
    // 8.
    const bool solo = _session_clock().tape_solo;
    const double stop = platform::num_or(pos, "stop", 0.0);
    const bool near_stop = stop > 0 && (is_short ? last >= stop * (2.0 - 1.005) : last <= stop * 1.005);
    auto doubt = [&](const std::string& name) {
      if (_seams.execute_doubt_partial) _seams.execute_doubt_partial(*this, ticker, last, pnl, name);
    };
    // 9.
    if (!solo && !guard.empty() && conf != "HIGH") {
      _log_event("SHAKEOUT_GUARD", ticker + " tape " + action + " conf " + conf + " près " + guard +
                                       " — sortie vetoée (HIGH requis), tape lu — maintien");
      doubt("SHAKEOUT_GUARD");
      return false;
    }
    // 10.
    if (!solo && early_pm && !strict && !tp_zone && conf != "HIGH") {
      _log_event("SHAKEOUT_GUARD",
                 ticker + " early pre-market — conf " + conf + " insuffisante (HIGH requis avant 7h) — maintien");
      doubt("SHAKEOUT_GUARD_EARLY_PM");
      return false;
    }
    // 11.
    if (strict && action == "TAKE_PROFIT" && conf == "LOW") return false;
    // 12.
    if (!solo && action == "CUT" && !strict && !tp_zone && entry_ts > 0 && age < 90 && !near_stop) {
      _log_event("GRACE_HOLD", ticker + " CUT " + conf + " mais entrée fraîche (" + format_fixed(age, 0) +
                                   "s < 90s) loin du stop ($" + format_fixed(stop, 4) +
                                   ") — tape lu, sortie reportée");
      doubt("GRACE_HOLD");
      return false;
    }
    // 13.
    if (action == "CUT") {
      const std::string tf = brain_params().ema9_exit_tf;
      if (!tp_zone && !solo) {
        auto [st, ema] = _ema9_state(ticker);
        if (!near_stop && st == "INTACT") {
          _log_event("EMA9_HOLD", ticker + " CUT " + conf + " mais structure EMA9(" + tf + ") intacte — EMA9 $" +
                                      format_fixed(ema, 4) + " vs last $" + format_fixed(last, 4) +
                                      " (pas de close-corps sous EMA9)" + (strict ? " [runner]" : "") +
                                      " — sortie déléguée au close sous EMA9");
          doubt("EMA9_HOLD");
          return false;
        }
        _log_event("EMA9_PASS", ticker + " CUT " + conf + " laissé passer — structure EMA9(" + tf + ") = " + st +
                                    " (EMA9 $" + format_fixed(ema, 4) + " vs last $" + format_fixed(last, 4) + ")" +
                                    (near_stop ? " · prix collé au stop" : ""));
      } else {
        _log_event("EMA9_PASS", ticker + " CUT " + conf + " laissé passer — veto EMA9 non applicable " +
                                    (tp_zone ? "(zone TP)" : "(tape_solo après 15:50)"));
      }
    }
    // 14.
    _log_event("TAPE_EXIT", "⚠️ " + ticker + " — " + action + " (conf:" + conf + (tp_zone ? " · zone TP" : "") +
                                ") PnL estimé:$" + format_fixed(pnl, 2) +
                                " (avant réconciliation, voir CLOSE) — sortie tape, sans attendre TP/stop | " + note,
               "WARN");
    return true;
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] tape exit ") + ticker + " : " + e.what());
    return false;
  }
}

}  // namespace zetrona::engine
