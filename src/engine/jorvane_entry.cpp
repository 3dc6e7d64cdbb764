// The entry: the candidate in focus becomes one open position. The pipeline re-checks the day's
// loss limit, the broker and the state, claims "FOCUS" -> "ENTRY" under `_lock`, settles the stop
// (contextual stop, realignment on the real ask, the broker's catastrophe net), sizes from the
// trader profile, places exactly one order and, once the broker accepted it, builds the position
// record, sets "HOLD" and starts the monitor. Every refusal is an event and hands the engine back
// to the rescan rule (the ticker on cool-down) or ends the session.
//
// An order whose answer timed out may still have reached the broker: the position is read, shares
// held are adopted as the trade, and otherwise the symbol's orders are withdrawn through the
// verified close before the rescan. A session stopped while the order went out does not leave a
// position nobody watches: it is closed and finalised at once.
#include "engine/jorvane.hpp"

#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace zetrona::engine {

using platform::format_fixed;
using platform::format_number;
using platform::num_or;
using platform::round_to;

namespace {

Json answer(bool ok, const std::string& message) { return Json{{"ok", ok}, {"message", message}}; }

std::string qty_text(double q) {
  return q == std::trunc(q) && std::fabs(q) < 1e15 ? platform::format_int(static_cast<long long>(q)) : format_number(q);
}

// A quantity with thousands separators and 8 decimals ("1,234.50000000").
std::string min_qty_text(double q) {
  std::string fixed = format_fixed(q, 8);
  const auto dot = fixed.find('.');
  const long long whole = static_cast<long long>(std::trunc(q));
  return platform::with_thousands(whole) + (dot == std::string::npos ? std::string() : fixed.substr(dot));
}

Json num_or_null_nonzero(const Json& c, const char* key) {
  auto v = platform::get_number(c, key);
  if (!v || *v == 0.0 || !std::isfinite(*v)) return nullptr;
  return *v;
}

Json copy_or_null(const Json& c, const char* key) {
  if (c.is_object() && c.contains(key)) return c.at(key);
  return nullptr;
}

}  // namespace

Json JorvaneManager::_enter_trade() {
  try {
    return _enter_trade_steps();
  } catch (const std::exception& e) {
    // Nothing stays claimed by an entry that failed on the way.
    bool ours = false;
    {
      std::lock_guard g(_lock);
      ours = _state.load() == S_ENTRY && _position.get().is_null();
    }
    _log_event("ENTER_ERROR", std::string("Erreur entrée : ") + e.what(), "ERROR");
    if (ours) {
      const Json c = _candidate.get();
      std::string t = platform::str_or(c, "ticker", platform::str_or(c, "pair", ""));
      _seams.rescan_or_idle(*this, "enter_error", t.empty() ? std::nullopt : std::optional<std::string>(t));
    }
    return answer(false, std::string("Erreur entrée : ") + e.what());
  }
}

Json JorvaneManager::_enter_trade_steps() {
  // 1. Guards before the hand-off.
  Json cand = _candidate.get();
  if (!cand.is_object() || cand.empty()) return answer(false, "Aucun candidat");
  if (_check_limits()) return answer(false, "Limite journalière atteinte — trade annulé");
  auto* b = broker();
  if (!b || !b->connected()) {
    _log_event("ENTER_ERROR", "Broker non connecté", "ERROR");
    {
      std::lock_guard g(_lock);
      _state = S_IDLE;
      _active = false;
    }
    return answer(false, "Broker non connecté");
  }

  // 2. The hand-off: one entry at a time, never beside a position.
  {
    std::string refused;
    {
      std::lock_guard g(_lock);
      const State s = _state.load();
      const bool has_pos = !_position.get().is_null();
      if (s != S_FOCUS || has_pos)
        refused = std::string("Entree annulee -- etat=") + state_name(s) + " position=" + (has_pos ? "oui" : "non") +
                  " (anti double-entree)";
      else
        _state = S_ENTRY;
    }
    if (!refused.empty()) {
      _log_event("ENTER_ABORT", refused, "WARN");
      return answer(false, "Entree deja en cours ou position active");
    }
  }
  cand = _candidate.get();
  if (!cand.is_object()) cand = Json::object();
  // The trader's quantity belongs to this entry alone: whatever its outcome, the next candidate
  // is sized from the profile again.
  struct OverrideReset {
    std::atomic<long long>& q;
    ~OverrideReset() { q = 0; }
  } override_reset{_qty_override};

  // 3. The candidate.
  std::string ticker = platform::str_or(cand, "ticker", "");
  if (ticker.empty()) ticker = platform::str_or(cand, "pair", "");
  double entry = num_or(cand, "entry", 0.0);
  double stop = num_or(cand, "stop", 0.0);
  double target = num_or(cand, "target", 0.0);
  const std::string direction = platform::to_lower_ascii(platform::str_or(cand, "direction", "long")) == "short"
                                    ? "short"
                                    : "long";
  const bool is_short = direction == "short";
  const bool forex = _market_mode.get() == "forex";
  const bool extended = _is_extended_hours();
  const std::string mmode = _market_mode.get();
  const BrainParams bp = brain_params();
  const double rr = bp.rr_min;
  auto write = [&](const char* key, double v) {
    _candidate.update([&](Json& c) {
      if (c.is_object()) c[key] = v;
    });
  };
  auto to_scan = [&](const std::string& why) { _seams.rescan_or_idle(*this, why, ticker); };

  // 4. No entry inside the opening bridge.
  try {
    const SessionClock sc = _session_clock();
    if (sc.open_bridge) {
      _log_event("OPEN_BRIDGE",
                 "🌉 " + ticker + " — entrée refusée : pont d'ouverture " + sc.s_bridge +
                     " (remise à zéro de la cloche). Réessayer après la fenêtre.",
                 "WARN");
      to_scan("open_bridge");
      return answer(false, "Pont d'ouverture " + sc.s_bridge + " — entrée refusée");
    }
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] pont d'ouverture : ") + e.what());
  }

  // An earlier close the broker never confirmed flat: no new entry until its ticker reads flat.
  if (_close_failed_blocks_entry()) {
    const std::string held = platform::str_or(_close_failed.get(), "ticker", "?");
    _log_event("CLOSE_FAILED_BLOCK",
               "⛔ " + ticker + " — entrée refusée : la clôture de " + held + " n'est pas confirmée à plat", "WARN");
    to_scan("close_failed");
    return answer(false, "Clôture de " + held + " non confirmée — entrée refusée");
  }

  // 5. The target follows the plan's R/R.
  if (entry > 0 && stop > 0 && target > 0) {
    if (!is_short && stop < entry) {
      target = round_to(entry + (entry - stop) * rr, 4);
      write("target", target);
    } else if (forex && is_short && stop > entry) {
      target = round_to(entry - (stop - entry) * rr, 4);
      write("target", target);
    }
  }

  // 6. A bracket whose legs sit on the wrong side of the entry is never sent.
  if (entry > 0 && stop > 0 && target > 0) {
    const std::string e = format_number(entry), s = format_number(stop), t = format_number(target);
    std::string detail, msg;
    if (!is_short && target <= entry) {
      detail = ticker + " — target $" + t + " ≤ entry $" + e + " — bracket incohérent → abandon";
      msg = "Target $" + t + " sous entry $" + e + " — trade annulé";
    } else if (!is_short && stop >= entry) {
      detail = ticker + " — stop $" + s + " ≥ entry $" + e + " — bracket incohérent → abandon";
      msg = "Stop $" + s + " au-dessus entry $" + e + " — trade annulé";
    } else if (forex && is_short && target >= entry) {
      detail = ticker + " — target $" + t + " ≥ entry $" + e + " (SHORT) — bracket incohérent → abandon";
      msg = "Target $" + t + " au-dessus entry $" + e + " (SHORT) — trade annulé";
    } else if (forex && is_short && stop <= entry) {
      detail = ticker + " — stop $" + s + " ≤ entry $" + e + " (SHORT) — bracket incohérent → abandon";
      msg = "Stop $" + s + " sous entry $" + e + " (SHORT) — trade annulé";
    }
    if (!detail.empty()) {
      _log_event("BRACKET_INVALID", detail, "ERROR");
      to_scan("bracket_invalid");
      return answer(false, msg);
    }
  }

  // 7. An entry without a focus history starts its technicals afresh.
  {
    bool empty = false;
    {
      std::lock_guard g(_history_mu);
      empty = _price_history.empty();
    }
    if (empty) _reset_technicals();
  }

  // 8. Stocks and crypto go long only (the bracket is a long bracket).
  if (is_short && !forex) {
    _log_event("SHORT_REJECTED", ticker + " SHORT stock non supporte (bracket = long only) - annule", "ERROR");
    to_scan("short_rejected");
    return answer(false, "Short stock non supporte - bracket = long uniquement");
  }

  const auto label = _strategy.get();
  const bool pull_label = label && (*label == STRAT_MOMENTUM || *label == STRAT_PULLBACK);

  // 9. The last confirmed swing low is the contextual stop's anchor.
  if (!forex && bp.contextual_stop && pull_label) {
    if (auto low = _recent_swing_low(ticker); low && *low > 0.0) {
      _focus_low = *low;
      _log_event("SWING_LOW",
                 ticker + " — dernier swing low confirme $" + format_fixed(*low, 4) + " (candidat stop contextuel)");
    }
  }

  // 10. The contextual stop, and the first spread read whose ask measures the book's flicker.
  double first_ask = 0.0;
  if (!forex && entry > 0) {
    const double profile_stop = round_to(entry * (1.0 - bp.risk_pct / 100.0), 4);
    const double hard_floor = round_to(entry * (1.0 - 1.5 * bp.risk_pct / 100.0), 4);
    const SpreadRead first = _check_spread(ticker);
    first_ask = first.ask;
    const double tick = round_to(std::max(0.01, entry * first.spread_pct / 100.0), 4);
    std::optional<double> ctx;
    const double focus_low = _focus_low.load();
    if (pull_label && std::isfinite(focus_low) && focus_low > 0.0) {
      double raw = focus_low - tick;
      for (double level : {_vwap(), _ema(9)}) {
        if (!(level > 0.0)) continue;
        if (std::fabs(level - raw) <= 1.5 * tick) {
          raw = level - 2.0 * tick;
          _log_event("STOP_LEVEL_GUARD", "Stop repoussé sous niveau clé $" + format_fixed(level, 4) + " → $" +
                                             format_fixed(raw, 4) + " (anti-shakeout layer 1)");
          break;
        }
      }
      ctx = raw;
    } else if (label && *label == STRAT_BREAKOUT) {
      const Json levels = _resistance_levels();
      for (const char* k : {"round_level", "session_high", "high_j1"}) {
        const double level = num_or(levels, k, 0.0);
        if (!(level > 0.0)) continue;
        if (entry > level * 0.995) {
          ctx = level - tick;
          _log_event("STOP_BREAKOUT", "Stop sous résistance cassée $" + format_fixed(level, 4) + " → $" +
                                          format_fixed(*ctx, 4));
          break;
        }
      }
    }
    if (ctx) {
      if (*ctx >= hard_floor && *ctx > profile_stop) {
        stop = round_to(*ctx, 4);
        target = round_to(entry + (entry - stop) * rr, 4);
        write("stop", stop);
        write("target", target);
        _log_event("STOP_CONTEXTUEL", "Stop contextuel $" + format_fixed(stop, 4) + " vs profil $" +
                                          format_fixed(profile_stop, 4) + " (focus_low=$" +
                                          format_fixed(std::isfinite(focus_low) ? focus_low : 0.0, 4) +
                                          ") — plus serré, utilisé");
      } else if (*ctx < hard_floor) {
        stop = profile_stop;
        write("stop", stop);
        _log_event("STOP_FLOOR", "Focus low $" + format_fixed(std::isfinite(focus_low) ? focus_low : 0.0, 4) +
                                     " trop loin — repli sur profil stop $" + format_fixed(profile_stop, 4));
      }
    }
  }

  // 11. First sizing.
  double total = _calc_qty(entry, stop);
  if (!(total > 0.0)) {
    _log_event("QTY_ERROR", "Capital ou risque% manquant dans le profil — trade annulé", "ERROR");
    _abort_to_idle();
    return answer(false, "⚠️ Qty non calculable — configure capital et risque% dans le profil");
  }
  const double total_before = total;

  // 12. Commission floor, then the first tranche when scaling.
  {
    auto [q, reason] = _apply_commission_filter(total, entry);
    if (!(q > 0.0)) {
      _log_event("COMMISSION_SKIP", "🚫 " + ticker + " -- " + reason, "WARN");
      to_scan("commission");
      return answer(false, "Trade skippe -- " + reason);
    }
  }
  const bool scaling = _scaling_enabled.load();
  _original_qty = total;
  double qty = total;
  if (scaling) {
    qty = _calc_tranche_qty(total, 1);
    _log_event("TRANCHE_T1", "T1 : " + qty_text(qty) + "/" + qty_text(total) +
                                 " shares (50%) — T2/T3 en attente confirmation");
  }
  const double qty_before = qty;

  // 13. Second spread read.
  const SpreadRead second = _check_spread(ticker);
  if (second.wide) {
    _log_event("SPREAD_REJECT", "Spread " + format_fixed(second.spread_pct, 2) + "% > 2% — entrée refusée (" + ticker +
                                    " bid/ask trop large)",
               "WARN");
    to_scan("spread");
    return answer(false, "Spread " + format_fixed(second.spread_pct, 2) + "% trop large — skip");
  }

  // 14. Entry where an order fills at once: the ask for a long, the bid for a short.
  const double signal_entry = entry;
  const double touch = is_short ? second.bid : second.ask;
  if (touch > 0.0) {
    const double px = round_to(touch, 4);
    if (px != signal_entry)
      _log_event("ENTRY_ASK", "Prix ajusté last " + format_number(signal_entry) + " → " + (is_short ? "bid " : "ask ") +
                                  format_fixed(px, 4) + " (fill immédiat)");
    entry = px;
    write("entry", entry);
  }

  // 15. Realignment: the plan's risk fraction carried to the real entry price.
  if (stop > 0 && target > 0 && entry > 0) {
    const double frac = signal_entry > 0 ? std::fabs(signal_entry - stop) / signal_entry : 0.0;
    const double dist = (frac > 0.0 && frac < 1.0) ? round_to(entry * frac, 6) : std::fabs(entry - stop);
    if (is_short) {
      stop = round_to(entry + dist, 4);
      target = round_to(entry - dist * rr, 4);
    } else {
      stop = round_to(entry - dist, 4);
      target = round_to(entry + dist * rr, 4);
    }
    write("stop", stop);
    write("target", target);
    _log_event("RR_REALIGNED", ticker + " — entrée " + format_number(signal_entry) + " → " + format_number(entry) +
                                   " · stop → " + format_number(stop) + " (risque " +
                                   format_fixed(dist / entry * 100.0, 2) + "% du plan conservé) · target → " +
                                   format_number(target) + " (R/R " + format_fixed(rr, 1) + ":1 du profil)");
  }

  // 16. Re-sizing on the real entry.
  if (!forex) {
    total = _calc_qty(entry, stop);
    if (!(total > 0.0)) {
      _log_event("QTY_ERROR", "Re-sizing sur entrée réelle $" + format_number(entry) + " → qty nulle — trade annulé",
                 "ERROR");
      to_scan("qty_resize");
      return answer(false, "Qty nulle après re-sizing sur le prix réel");
    }
    auto [q, reason] = _apply_commission_filter(total, entry);
    if (!(q > 0.0)) {
      _log_event("COMMISSION_SKIP", "🚫 " + ticker + " -- " + reason + " (apres re-sizing)", "WARN");
      to_scan("commission");
      return answer(false, "Trade skippe -- " + reason);
    }
    _original_qty = total;
    qty = scaling ? _calc_tranche_qty(total, 1) : total;
    if (qty != qty_before) {
      const double risk = std::fabs(entry - stop);
      _log_event("QTY_RESIZED", ticker + " — qty " + qty_text(scaling ? qty_before : total_before) + " → " +
                                    qty_text(qty) + " (entrée " + format_number(signal_entry) + " → " +
                                    format_number(entry) + ", risque/action $" + format_fixed(risk, 4) +
                                    ") — risque réel $" + format_fixed(qty * risk, 2),
                 "WARN");
    }
  }

  // 17. The broker's catastrophe net below the risk stop.
  double order_stop = stop;
  if (!forex && !is_short && stop > 0 && stop < entry) {
    const double risk = entry - stop;
    double margin = bp.disaster_stop_margin_pct;
    if (!(margin > 0.0)) margin = 3.0;
    double net = stop - entry * margin / 100.0;
    const double level_2 = _focus_hold_2.load();
    if (level_2 > 0.0 && level_2 < stop) net = std::min(net, level_2 - entry * 0.005);
    const double flicker = (second.ask > 0.0 && first_ask > 0.0) ? std::fabs(second.ask - first_ask) : 0.0;
    if (flicker > 0.0) net = std::min(net, entry - 1.5 * flicker);
    const double floor = entry - 2.0 * risk;
    if (flicker > 0.0 && entry - 1.5 * flicker < floor) {
      _log_event("BOOK_UNSTABLE",
                 "⚠️ " + ticker + " — carnet instable : ask " + format_fixed(first_ask, 4) + " → " +
                     format_fixed(second.ask, 4) + " (flicker $" + format_fixed(flicker, 4) + ") vs risque $" +
                     format_fixed(risk, 4) +
                     "/action. Le filet catastrophe ne peut pas vivre sous le bruit sans dépasser 2× le risque "
                     "planifié → entrée refusée.",
                 "WARN");
      to_scan("book_unstable");
      return answer(false, "Carnet instable (flicker $" + format_fixed(flicker, 4) + ") — trade annulé");
    }
    net = std::max(net, floor);
    const double os = round_to(std::min(net, stop), 4);
    if (os > 0.0 && os < stop) {
      order_stop = os;
      const bool no_tape = _is_crypto_broker() || mmode == "crypto" || mmode == "forex";
      _log_event("DISASTER_STOP", "🪂 " + ticker + " — stop de risque $" + format_fixed(stop, 4) +
                                      " (sizing + monitor JV) · bracket broker posé à $" + format_fixed(order_stop, 4) +
                                      " (filet catastrophe, perte max ~$" +
                                      format_fixed(qty * (entry - order_stop), 2) + "). " +
                                      (no_tape ? "Stop de risque + bracket SEULS juges — tape desactive (" + mmode + ")."
                                               : std::string("Le tape garde le volant.")));
    }
  }

  // 18. The broker's minimum order size.
  if (!forex && entry > 0) {
    const auto [min_qty, min_cost_unused] = _broker_min_qty(ticker);
    (void)min_cost_unused;
    if (min_qty > 0.0 && qty < min_qty) {
      double capital = 0.0;
      try {
        capital = num_or(_sizing_profile(), "capital", 0.0);
      } catch (const std::exception&) {
        capital = 0.0;
      }
      const double cost = min_qty * entry;
      if (capital > 0.0 && cost > capital) {
        _log_event("MIN_QTY_ABORT", "⛔ " + ticker + " — minimum broker " + min_qty_text(min_qty) + " = $" +
                                        format_fixed(cost, 2) + ", au-dessus du capital $" + format_fixed(capital, 2) +
                                        ". Paire INTRADABLE a cette taille — aucun score ne peut la financer. Entree "
                                        "abandonnee.",
                   "WARN");
        to_scan("min_qty");
        return answer(false, ticker + " intradable a $" + format_fixed(capital, 0) + " de capital : minimum broker $" +
                                 format_fixed(cost, 2));
      }
      _log_event("MIN_QTY_BUMP", "⬆️ " + ticker + " — qty " + qty_text(qty) + " relevee au minimum broker " +
                                     min_qty_text(min_qty) + " ($" + format_fixed(cost, 2) + ", capital $" +
                                     format_fixed(capital, 2) + "). Risque reel majore en consequence.",
                 "WARN");
      qty = min_qty;
    }
  }

  // 19. Exactly one order.
  const double placed_at = _clock.epoch();
  Json result;
  double record_qty = qty;
  if (forex) {
    double units = 0.0;
    for (const char* k : {"units", "qty"})
      if (auto v = platform::get_number(cand, k); v && std::isfinite(*v) && std::trunc(*v) > 0) {
        units = std::trunc(*v);
        break;
      }
    if (!(units > 0.0)) units = std::trunc(qty);
    record_qty = units;  // the record holds what the order sent
    _log_event("ENTERING", ticker + " " + platform::to_upper_ascii(direction) + " " +
                               platform::with_thousands(static_cast<long long>(units)) + "u entry:" +
                               format_number(entry) + " stop:" + format_number(stop) + " target:" +
                               format_number(target) + " [FOREX]");
    result = b->place_forex_order(ticker, units, direction, entry, stop, target);
  } else {
    _log_event("ENTERING", ticker + " qty:" + qty_text(qty) + " entry:" + format_number(entry) + " stop:" +
                               format_number(stop) + " target:" + format_number(target));
    if (_seams.shadow_entry_probe) {
      try {
        _seams.shadow_entry_probe(*this, ticker, entry, stop, qty);
      } catch (const std::exception& e) {
        platform::print_line(std::string("[Jorvane] shadow entry probe: ") + e.what());
      }
    }
    result = b->place_bracket_order(ticker, qty, entry, order_stop, target);
  }
  if (!result.is_object()) result = Json{{"ok", false}, {"message", "Réponse broker illisible"}};

  // The position record, complete before "HOLD" is set.
  auto build_record = [&](double held, const Json& order_id) {
    Json p = Json::object();
    p["ticker"] = ticker;
    p["qty"] = brokers::qty_json(held);
    p["entry_qty"] = brokers::qty_json(held);
    p["direction"] = direction;
    p["entry"] = round_to(entry, 4);
    p["signal_entry"] = signal_entry;
    p["posted_limit"] = round_to(entry, 4);
    p["stop"] = round_to(stop, 4);
    p["risk_per_share"] = round_to(std::fabs(entry - stop), 6);
    p["order_stop"] = round_to(order_stop, 4);
    p["target"] = round_to(target, 4);
    p["order_id"] = order_id;
    // When the order went out: the fills of the trade are read from here on, and a placement
    // that answered late (a time-out adopted after its wait) still counts its entry's execution.
    p["entry_time"] = placed_at;
    p["pnl"] = 0.0;
    p["pnl_pct"] = 0.0;
    p["extended_hours"] = extended;
    p["broker"] = b->name();
    p["tier"] = b->data_tier();
    auto sc = platform::get_number(cand, "score");
    p["score"] = sc && std::isfinite(*sc) ? static_cast<long long>(std::trunc(*sc)) : 0LL;
    p["catalyst"] = platform::str_or(cand, "catalyst", "");
    p["scan_source"] = platform::str_or(cand, "scan_source", "jorvane");
    p["pmh"] = num_or_null_nonzero(cand, "pmh");
    p["bull_trap_risk"] = copy_or_null(cand, "bull_trap_risk");
    p["open_strategy"] = copy_or_null(cand, "open_strategy");
    p["strategy"] = label ? Json(*label) : Json(nullptr);
    p["entry_vwap"] = round_to(_vwap(), 6);
    if (!label)
      p["setup_context"] = nullptr;
    else if (*label == STRAT_BREAKOUT)
      p["setup_context"] = "breakout";
    else if (pull_label)
      p["setup_context"] = "pullback";
    else
      p["setup_context"] = nullptr;
    return p;
  };

  // Takes the position: "HOLD" and the monitor, unless the session was stopped meanwhile, in
  // which case the position is closed and finalised here (nobody else would watch it).
  auto take_position = [&](const Json& record) -> Json {
    _scale_ins_done = 0;
    _stop_hit_streak = 0;
    _scale_pending.set(nullptr);
    _tp1_done = false;
    _doubt_lock_done = false;
    bool stopped = false;
    {
      std::lock_guard g(_lock);
      _position.set(record);
      if (_active.load())
        _state = S_HOLD;
      else
        stopped = true;
    }
    if (stopped) {
      _log_event("ENTER_ABORT", ticker + " — session arrêtée pendant l'entrée : position fermée (KILL_SWITCH)", "WARN");
      Json res;
      try {
        res = _seams.close_position(*this, ticker, "KILL_SWITCH", true, direction);
      } catch (const std::exception& e) {
        res = Json{{"ok", false}, {"flat", false}, {"remaining", nullptr}, {"message", e.what()}};
      }
      if (!_position.get().is_null()) {
        try {
          _seams.finalize_trade(*this, _daily_pnl.load(), "KILL_SWITCH", platform::bool_or(res, "flat", true),
                                res.contains("remaining") ? res["remaining"] : Json(nullptr));
        } catch (const std::exception& e) {
          _log_event("JOURNAL_ERROR", e.what(), "ERROR");
        }
      }
      {
        std::lock_guard g(_lock);
        if (!_active.load()) _state = S_IDLE;
      }
      return answer(false, "Session arrêtée pendant l'entrée — position " + ticker + " fermée");
    }
    _log_event("ENTERED", "Ordre placé via " + b->name());
    _start_monitor_thread();
    return answer(true, "Position " + ticker + " ouverte via " + b->name());
  };

  // 20. Accepted.
  if (platform::bool_or(result, "ok", false)) return take_position(build_record(record_qty, copy_or_null(result, "order_id")));

  // 21. Refused, or timed out on the way.
  const std::string bmsg = platform::str_or(result, "message", "");
  if (platform::bool_or(result, "timeout", false)) {
    _log_event("ENTER_TIMEOUT", ticker + " — " + bmsg + " — l'ordre a pu atteindre le broker : lecture de la position",
               "WARN");
    double held = 0.0;
    try {
      const Json pnl = forex ? b->get_forex_pnl(ticker) : b->get_pnl(ticker);
      held = std::fabs(num_or(pnl, forex ? "units" : "qty", 0.0));
      if (!std::isfinite(held)) held = 0.0;
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] lecture position " + ticker + ": " + e.what());
    }
    // A position read can lag a fill: the order's own executions since the placement count too,
    // so a filled entry is watched and journalled rather than sold back unseen by the withdrawal.
    if (!(held > 0.0) && !forex) {
      try {
        const Json fills = b->get_fills(ticker, placed_at);
        const std::string side = direction == "short" ? "SELL" : "BUY";
        if (fills.is_object() && fills.contains("fills") && fills["fills"].is_array())
          for (const auto& row : fills["fills"])
            if (platform::to_upper_ascii(platform::str_or(row, "side", "")) == side) {
              const double q = std::fabs(num_or(row, "qty", 0.0));
              if (std::isfinite(q)) held += q;
            }
      } catch (const std::exception& e) {
        platform::print_line("[Jorvane] lecture fills " + ticker + ": " + e.what());
      }
    }
    // The whole order held: nothing of it can fill any more, the trade is adopted as it stands.
    if (held > 0.0 && held >= record_qty * (1.0 - 1e-9)) {
      _log_event("ENTRY_ADOPTED", ticker + " — " + qty_text(held) + " détenus malgré le timeout : position adoptée",
                 "WARN");
      return take_position(build_record(held, nullptr));
    }
    // Nothing or only part of it held: the rest of the order (and its legs) may still be working
    // and fill unseen beside a trade adopted at the part, so the symbol's orders are withdrawn
    // through the verified close, which also sells what was bought. What the order bought is then
    // one trade, booked from its fills. A part already seen is the engine's position while it is
    // withdrawn: the close holds its claim (a stop or a flash close meanwhile finds it taken, or
    // takes it first and this path sends nothing). A withdrawal that failed may leave the entry
    // working at the broker: the close-failed banner goes up, so its shares are never held unseen
    // and no new entry goes out beside them; no stop of the engine goes beside the bracket's legs,
    // which grow with what the rest still buys.
    _scale_ins_done = 0;
    _stop_hit_streak = 0;
    _scale_pending.set(nullptr);
    _tp1_done = false;
    _doubt_lock_done = false;
    if (held > 0.0) {
      {
        std::lock_guard g(_lock);
        _position.set(build_record(held, nullptr));
      }
      if (!_claim_close(ticker)) {
        platform::print_line("[Jorvane] retrait " + ticker + " ENTRY_TIMEOUT : position déjà prise en charge");
        return result;
      }
    }
    bool withdrawn = false;
    Json remaining = nullptr;
    std::string withdraw_message;
    try {
      const Json res = _seams.close_position(*this, ticker, "ENTRY_TIMEOUT", false, direction);
      withdrawn = platform::bool_or(res, "flat", false);
      if (res.is_object() && res.contains("remaining")) remaining = res["remaining"];
      withdraw_message = platform::str_or(res, "message", "");
      _log_event("ENTRY_WITHDRAWN", ticker + " — ordres retirés après timeout : " + withdraw_message,
                 withdrawn ? "WARN" : "ERROR");
    } catch (const std::exception& e) {
      withdraw_message = e.what();
      _log_event("ENTRY_WITHDRAWN", ticker + " — retrait des ordres en échec : " + withdraw_message, "ERROR");
    }
    // What the order bought, read again now that nothing of it works any more (the part seen
    // before the withdrawal, or more when the rest filled meanwhile).
    double bought = held;
    if (!forex) {
      try {
        const Json fills = b->get_fills(ticker, placed_at);
        const std::string side = direction == "short" ? "SELL" : "BUY";
        double q_fills = 0.0;
        if (fills.is_object() && fills.contains("fills") && fills["fills"].is_array())
          for (const auto& row : fills["fills"])
            if (platform::to_upper_ascii(platform::str_or(row, "side", "")) == side) {
              const double q = std::fabs(num_or(row, "qty", 0.0));
              if (std::isfinite(q)) q_fills += q;
            }
        bought = std::max(bought, q_fills);
      } catch (const std::exception& e) {
        platform::print_line("[Jorvane] lecture fills " + ticker + ": " + e.what());
      }
    }
    if (!withdrawn && held > 0.0) {
      // The part's record is let go: its shares and whatever the rest still buys are the
      // trader's under the banner below (the bracket's own legs protect them), and nothing more
      // is sent for it.
      std::lock_guard l(_lock);
      std::lock_guard g(_claim_mu);
      _finalized_generation = _claimed_generation;
      _position.set(nullptr);
      _position_gen.fetch_add(1);
    }
    if (withdrawn && bought > 0.0) {
      _log_event("ENTRY_PART_WITHDRAWN",
                 ticker + " — " + qty_text(bought) + " sur " + qty_text(record_qty) +
                     " achetés malgré le timeout : reste de l'ordre retiré, trade comptabilisé sur ses fills",
                 "WARN");
      {
        // The record (the one set above, whose claim is held, or a first one when the order
        // filled after the read) holds every share bought.
        std::lock_guard g(_lock);
        _position.set(build_record(bought, nullptr));
      }
      try {
        _finalize_trade(ticker, 0.0, "ENTRY_TIMEOUT", withdrawn, remaining, withdraw_message);
      } catch (const std::exception& e) {
        _log_event("JOURNAL_ERROR", e.what(), "ERROR");
      }
      return result;
    }
    if (!withdrawn)
      _close_failed.set(Json{{"ticker", ticker}, {"reason", "ENTRY_TIMEOUT"}, {"remaining", remaining},
                             {"ts", _clock.epoch()}});
    to_scan("entry_timeout");
    return result;
  }

  _log_event("ENTER_FAILED", bmsg, "ERROR");
  const std::string lower = platform::to_lower_ascii(bmsg);
  if (lower.find("invalid permissions") != std::string::npos ||
      (lower.find("restricted") != std::string::npos && lower.find("trading") != std::string::npos)) {
    _restricted_add(ticker, bmsg);
    _log_event("RESTRICTED_ASSET", "🚫 " + ticker + " — refusé par " + b->name() + " (restriction réglementaire) : " +
                                       platform::trim(bmsg) +
                                       " — retiré du radar pour 30 jours, plus aucun scan Claude ne sera payé dessus.",
               "WARN");
  }
  to_scan("enter_failed");
  return result;
}

}  // namespace zetrona::engine
