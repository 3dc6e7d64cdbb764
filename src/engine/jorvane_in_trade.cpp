// What the position monitor does to an open position besides closing it: the halt detection with
// its two-poll and tape confirmation, the scale-in of the second and third tranches, the partial
// take-profit at the target with the stop moved to break-even, and the doubt partial that secures
// half of a profitable position when a tape exit was vetoed.
//
// At the stock broker a partial close first cancels every working order of the symbol: whatever
// is left is protected again here, by the break-even stop or, when that cannot apply, by a stop at
// the order's catastrophe net. A tranche counts once the broker shows its shares held, and the
// shares it added get their own stop. A broker that closed the whole position on a partial ends
// the trade here: the trade is finalised and `_position` is null when the action answers.
#include "engine/jorvane.hpp"

#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace zetrona::engine {

using platform::format_fixed;
using platform::format_number;
using platform::num_or;
using platform::round_to;

namespace {

constexpr double HALT_CONFIRM_WINDOW_S = 60.0;
constexpr double HALT_BURST_S = 5.0;

std::string qty_text(double q) {
  return q == std::trunc(q) && std::fabs(q) < 1e15 ? platform::format_int(static_cast<long long>(q)) : format_number(q);
}

// True when a partial-close answer says the whole position went.
bool whole_close(const Json& r) {
  return platform::bool_or(r, "flat", false) || !r.contains("sold_qty") || !r["sold_qty"].is_number();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// halts

std::optional<std::string> JorvaneManager::_check_halt(const std::string& ticker) {
  auto* b = broker();
  // Crypto never halts; forex has no traded volume, so a quiet quote would read as frozen.
  if (!b || !b->connected() || _is_crypto_broker() || _market_mode.get() == "forex") return std::nullopt;
  std::optional<std::string> suspect;
  try {
    const Json q = _seams.get_live_quote ? _seams.get_live_quote(*this, ticker) : _get_live_quote(ticker);
    _monitor_progress();  // the burst below is a call of its own
    const Json pos = _position.get();
    // Without a price of its own the quote is no reading: the monitor's last stands in, and with
    // neither there is nothing to suspect. An unknown interval volume (NaN) is never "none".
    double last = num_or(q, "last", 0.0);
    if (!(last > 0.0)) last = num_or(pos, "last", 0.0);
    if (!(last > 0.0)) throw std::runtime_error("aucun prix");
    const double bid = num_or(q, "bid", 0.0), ask = num_or(q, "ask", 0.0);
    const PriceHistoryCopy h = _price_history_copy();
    const double last_vol = h.volumes.empty() ? 1.0 : h.volumes.back();
    const double entry = num_or(pos, "avg_entry", num_or(pos, "entry", 0.0));
    if (bid > 0.0 && ask > 0.0 && bid == ask && last_vol == 0.0) {
      if (last > entry * 1.05)
        suspect = "HALT_UP";
      else if (last < entry * 0.95)
        suspect = "HALT_DOWN";
      else
        suspect = "HALT_LULD";
    } else if (h.prices.size() >= 5) {
      const size_t n = h.prices.size();
      bool same = true;
      double vol = 0.0;
      for (size_t i = n - 5; i < n; ++i) {
        same = same && h.prices[i] == h.prices[n - 1];
        vol += h.volumes[i];
      }
      if (same && vol == 0.0) suspect = last > entry ? "HALT_UP" : "HALT_DOWN";
    }
  } catch (const std::exception& e) {
    platform::print_line("⚠️ halt check " + ticker + ": " + e.what());
    suspect.reset();
  }
  if (!suspect) {
    _halt_pending.set(nullptr);
    _halt_detected = false;
    return std::nullopt;
  }

  const double now = _clock.epoch();
  const Json pending = _halt_pending.get();
  const bool same_pending = pending.is_array() && pending.size() == 2 && pending[0] == *suspect &&
                            pending[1].is_number() && now - pending[1].get<double>() <= HALT_CONFIRM_WINDOW_S;
  if (!same_pending) {
    _halt_pending.set(Json::array({*suspect, now}));
    _log_event("HALT_PENDING", ticker + " — " + *suspect + " suspecte (donnees figees) — confirmation au prochain poll (1/2)",
               "WARN");
    return std::nullopt;
  }
  // A burst that could not be read proves nothing: the suspicion stays pending, unconfirmed.
  int trades = 0;
  try {
    if (!_seams.tick_burst_for) throw std::runtime_error("burst indisponible");
    const auto n = platform::get_number(_seams.tick_burst_for(b, ticker, HALT_BURST_S, _clock), "n_trades");
    if (!n || !std::isfinite(*n) || *n < 0) throw std::runtime_error("burst illisible");
    trades = static_cast<int>(std::min(*n, 1e9));
  } catch (const std::exception& e) {
    platform::print_line("[Jorvane] halt burst " + ticker + ": " + e.what());
    return std::nullopt;
  }
  if (trades > 0) {
    _halt_pending.set(nullptr);
    _halt_detected = false;
    _log_event("HALT_FALSE_POSITIVE", ticker + " — " + *suspect + " INFIRME : " + std::to_string(trades) +
                                          " trades impriment pendant la suspicion. Quote figee, pas un halt. Position "
                                          "conservee.",
               "WARN");
    return std::nullopt;
  }
  _halt_pending.set(nullptr);
  _halt_detected = true;
  return suspect;
}

// ---------------------------------------------------------------------------------------------
// scale-in

bool JorvaneManager::_try_scale_in(const std::string& ticker, double last, double entry, double elapsed_min) {
  try {
    auto* b = broker();
    const double original = _original_qty.load();
    if (!_scaling_enabled.load() || !(original > 0.0) || _scale_ins_done.load() >= _max_scale_ins.load() || !b ||
        !b->connected())
      return false;
    const Json pos = _position.get();
    if (!pos.is_object()) return false;
    if (platform::str_or(pos, "direction", "long") == "short") return false;  // the bracket is long only
    ActionScope act(*this, _position_generation());
    if (!act.live()) return false;
    // What the broker holds now; an unknown reading (an error, no amount) is never taken as 0.
    auto read_held = [&]() -> std::optional<double> {
      const Json r = b->get_pnl(ticker);
      if (!r.is_object() || platform::bool_or(r, "error", false)) return std::nullopt;
      const auto q = platform::get_number(r, "qty");
      if (!q || !std::isfinite(*q)) return std::nullopt;
      return std::fabs(*q);
    };
    const std::optional<double> held_read = read_held();
    if (!held_read) return false;  // no tranche counted or sent on a reading nobody can trust
    const double held_now = *held_read;

    // Counts what the broker shows bought of a tranche: its shares get their own stop, the record
    // its quantity and average entry. The rest of a tranche that filled in part is booked the same
    // way when it fills, without counting a second tranche.
    // The tranche's stop is this action's alone: it covers the tranche's shares, never more than
    // what is held and not yet under a stop (the monitor's restore only covers booked shares).
    auto book_fill = [&](int tranche, double filled, double held, double price, bool rest) -> bool {
      const double net = num_or(pos, "order_stop", num_or(pos, "stop", 0.0));
      if (net > 0.0 && act.may_send()) {
        double cover = filled;
        if (const auto covered = b->working_stop_qty(ticker, "long")) cover = std::min(filled, held - *covered);
        if (_is_crypto_broker()) cover = round_to(cover, 8);
        if (cover > 0.0) {
          const Json s = act.stop(*b, ticker, cover, _px_unit_protective(net, "long"));
          if (!platform::bool_or(s, "ok", false))
            _log_event("SCALE_STOP_WARN", "Stop tranche non placé : " + platform::str_or(s, "message", "") +
                                              " — stop mental actif",
                       "WARN");
        }
      }
      double be_stop = round_to(entry, 4);
      const bool booked = act.write([&] {
        if (!rest) _scale_ins_done = _scale_ins_done.load() + 1;
        _position.update([&](Json& p) {
          if (!p.is_object()) return;
          const double q0 = num_or(p, "qty", 0.0);
          const double avg0 = num_or(p, "avg_entry", num_or(p, "entry", entry));
          p["qty"] = brokers::qty_json(q0 + filled);
          p["scaled_qty"] = brokers::qty_json(num_or(p, "scaled_qty", 0.0) + filled);
          const double avg = q0 + filled > 0 ? round_to((avg0 * q0 + price * filled) / (q0 + filled), 4) : avg0;
          p["avg_entry"] = avg;
          // The break-even stop sits at the scaled cost, rounded toward protection.
          if (tranche == 2) {
            be_stop = _px_unit_protective(avg, "long");
            p["stop"] = be_stop;
          }
        });
      });
      if (!booked) return false;
      const double gain = entry > 0.0 ? (price - entry) / entry * 100.0 : 0.0;
      if (rest)
        _log_event("SCALE_REST", "+" + qty_text(filled) + " shares (reste de T" + std::to_string(tranche) + ") @ $" +
                                     format_fixed(price, 4));
      else if (tranche == 2)
        _log_event("SCALE_T2", "+" + qty_text(filled) + " shares (30%) @ $" + format_fixed(price, 4) + " | gain +" +
                                   format_fixed(gain, 1) + "% | stop → BE $" + format_fixed(be_stop, 4));
      else
        _log_event("SCALE_T3", "+" + qty_text(filled) + " shares (20%) @ $" + format_fixed(price, 4) + " | gain +" +
                                   format_fixed(gain, 1) + "%");
      return true;
    };

    // What a tranche order left unfilled stays pending: it is counted when its shares show.
    auto keep_rest = [&](int tranche, double rest, double price) {
      act.write([&] {
        _scale_pending.set(rest > 0.0 ? Json{{"tranche", tranche}, {"qty", rest}, {"price", price}, {"rest", true}}
                                      : Json(nullptr));
      });
    };

    // A tranche whose position ended while the order was out (a close that stopped waiting for
    // it): whatever it bought belongs to no trade, and goes back at once.
    auto void_tranche = [&](double qty) {
      _log_event("SCALE_VOID", ticker + " — tranche de " + qty_text(qty) +
                                   " partie pendant la fermeture de la position → annulée et revendue",
                 "WARN");
      _void_action_orders(act.generation(), ticker, "long", true);
    };

    // A tranche still working: it counts once its shares show, and no other goes out meanwhile.
    const Json pending = _scale_pending.get();
    if (pending.is_object()) {
      const double want = num_or(pending, "qty", 0.0);
      const double filled = std::clamp(held_now - num_or(pos, "qty", 0.0), 0.0, want);
      if (!(filled > 0.0)) return false;
      const int tranche = static_cast<int>(num_or(pending, "tranche", 2.0));
      const double price = num_or(pending, "price", last);
      const bool rest = platform::bool_or(pending, "rest", false);
      // The tranche stays pending until its shares are booked: a trade that ends meanwhile counts
      // them from its fills.
      if (!book_fill(tranche, filled, held_now, price, rest)) return false;
      keep_rest(tranche, _is_crypto_broker() ? round_to(want - filled, 8) : want - filled, price);
      return !rest;
    }

    const BrainParams bp = brain_params();
    const double gain = entry > 0.0 ? (last - entry) / entry * 100.0 : 0.0;
    const double avg = _vol_avg_5min();
    const int done = _scale_ins_done.load();
    int tranche = 0;
    // A gain read from two prices carries binary noise: +2 % exactly counts as +2 %.
    constexpr double EPS = 1e-9;
    if (done == 0 && elapsed_min >= bp.t2_min_min && gain >= bp.t2_gain_pct - EPS) {
      const PriceHistoryCopy h = _price_history_copy();
      const double newest = h.volumes.empty() ? 0.0 : h.volumes.back();
      if (avg > 0.0 && newest < avg * 0.5) return false;  // the move lacks volume
      tranche = 2;
    } else if (done == 1 && gain >= bp.t3_gain_pct - EPS) {
      tranche = 3;
    } else {
      return false;
    }
    // Never beyond the planned total: the floor of one share can make tranches outgrow it.
    const double bought = num_or(pos, "entry_qty", 0.0) + num_or(pos, "scaled_qty", 0.0);
    const double left =
        _is_crypto_broker() ? std::max(0.0, round_to(original - bought, 8)) : std::trunc(original - bought);
    const double qty = std::min(_calc_tranche_qty(original, tranche), left);
    if (!(qty > 0.0)) return false;

    const double price = _px_unit(last);
    // The trade may have been closed while the reads above were out: no order after its end.
    if (!act.may_send()) return false;
    const Json r = b->place_limit_order(ticker, qty, price);
    if (!platform::bool_or(r, "ok", false)) {
      _log_event(tranche == 2 ? "SCALE_T2_FAIL" : "SCALE_T3_FAIL", platform::str_or(r, "message", ""), "WARN");
      // A time-out is an answer in doubt: the order may be working. It waits as pending, counted
      // if its shares show, and no second tranche goes out beside it.
      if (!platform::bool_or(r, "timeout", false)) return false;
    }
    // Pending from the moment it went out: a trade that ends before its shares are booked counts
    // them from its fills.
    if (!act.write([&] { _scale_pending.set(Json{{"tranche", tranche}, {"qty", qty}, {"price", price}}); })) {
      void_tranche(qty);
      return false;
    }
    // Unknown after the order: nothing is counted yet, the tranche waits as pending for its shares.
    const std::optional<double> held_after = read_held();
    const double filled = held_after ? std::clamp(*held_after - held_now, 0.0, qty) : 0.0;
    if (!(filled > 0.0)) {
      if (!act.write([&] { _scale_pending.set(Json{{"tranche", tranche}, {"qty", qty}, {"price", price}}); })) {
        void_tranche(qty);
        return false;
      }
      _log_event("SCALE_PENDING", ticker + " — tranche T" + std::to_string(tranche) + " " + qty_text(qty) + " @ $" +
                                      format_fixed(price, 4) + " acceptée, pas encore exécutée — comptée au fill");
      return false;
    }
    if (!book_fill(tranche, filled, *held_after, price, false)) {
      void_tranche(qty);
      return false;
    }
    keep_rest(tranche, _is_crypto_broker() ? round_to(qty - filled, 8) : qty - filled, price);
    return true;
  } catch (const std::exception& e) {
    _log_event("SCALE_ERROR", e.what(), "ERROR");
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// partials

namespace {

struct PartialFill {
  double sold = 0, fill = 0, commission = 0, pnl = 0;
};

PartialFill partial_fill(const Json& r, double requested, double last, double entry, const std::string& direction) {
  PartialFill f;
  f.sold = num_or(r, "sold_qty", requested);
  if (!(f.sold > 0.0)) f.sold = requested;
  const double avg = num_or(r, "avg_fill_price", 0.0);
  f.fill = avg > 0.0 ? avg : last;
  f.commission = std::fabs(num_or(r, "commission", 0.0));
  const double gross = direction == "short" ? (entry - f.fill) * f.sold : (f.fill - entry) * f.sold;
  f.pnl = round_to(gross - f.commission, 2);
  return f;
}

}  // namespace

bool JorvaneManager::_execute_tp1_partial(const std::string& ticker, double last, double pnl) {
  try {
    auto* b = broker();
    const Json pos = _position.get();
    if (_tp1_done.load() || !pos.is_object() || !b || !b->connected()) return false;
    const int tp1_pct = brain_params().tp1_pct;
    const double qty = num_or(pos, "qty", 0.0);
    const double sell = _qty_unit(qty * tp1_pct / 100.0);
    const double keep = qty - sell;
    if (!(keep > 0.0) || tp1_pct >= 100) {
      _log_event("TP1_FULL_EXIT", "TP1 " + std::to_string(tp1_pct) + "% — fermeture totale (" + qty_text(qty) + " shares)");
      return false;
    }
    const std::string direction = platform::str_or(pos, "direction", "long");
    // Once scaled, the position's cost is its average entry: the partial and the break-even stop
    // are priced from it.
    const double entry = num_or(pos, "avg_entry", num_or(pos, "entry", 0.0));
    ActionScope act(*this, _position_generation());
    if (!act.may_send()) return false;
    const Json r = b->partial_close(ticker, sell, direction);
    if (!platform::bool_or(r, "ok", false)) {
      _log_event("TP1_SELL_FAIL", platform::str_or(r, "message", ""), "ERROR");
      if (num_or(r, "cancelled", 0.0) > 0) {
        // The broker withdrew the legs before refusing: what is held is protected again.
        const double net = num_or(pos, "order_stop", num_or(pos, "stop", 0.0));
        if (net > 0.0) act.stop(*b, ticker, qty, _px_unit_protective(net, direction), direction);
      }
      return false;
    }
    if (whole_close(r)) {
      _log_event("TP1_FULL_EXIT", ticker + " — le broker a fermé toute la position (" + qty_text(qty) + " shares)",
                 "WARN");
      _seams.finalize_trade(*this, pnl, "TARGET_HIT", platform::bool_or(r, "flat", true),
                            r.contains("remaining") ? r["remaining"] : Json(0));
      return true;
    }
    const PartialFill f = partial_fill(r, sell, last, entry, direction);
    const double kept = std::max(0.0, qty - f.sold);
    const double be = _px_unit_protective(entry, direction);
    // A close waiting on this action takes the rest: no stop for it then.
    if (act.may_send()) {
      const Json s = act.stop(*b, ticker, kept, be, direction);
      if (!platform::bool_or(s, "ok", false))
        _log_event("TP1_STOP_WARN", "Stop BE non placé : " + platform::str_or(s, "message", "") + " — stop mental actif",
                   "WARN");
    }
    const bool booked = act.write([&] {
      _tp1_done = true;
      _position.update([&](Json& p) {
        if (!p.is_object()) return;
        p["qty"] = brokers::qty_json(kept);
        p["stop"] = round_to(entry, 4);
        p["partial_pnl"] = round_to(num_or(p, "partial_pnl", 0.0) + f.pnl, 2);
      });
    });
    if (!booked) {
      _log_event("TP1_VOID", ticker + " — partiel vendu après la fin de la position (" + qty_text(f.sold) +
                                 " @ $" + format_fixed(f.fill, 4) + ") — non rattaché",
                 "WARN");
      // What it sold may leave the close's stop over fewer shares than it covers.
      _void_action_orders(act.generation(), ticker, direction, false);
      return false;
    }
    _log_event("TP1_PARTIAL", "Vendu " + qty_text(f.sold) + " shares @ $" + format_fixed(f.fill, 4) + " | garde " +
                                  qty_text(kept) + " | stop → BE $" + format_fixed(entry, 4) + " | PnL partiel $" +
                                  format_fixed(f.pnl, 2) + " (net, comm $" + format_fixed(f.commission, 2) + ")");
    return true;
  } catch (const std::exception& e) {
    _log_event("TP1_ERROR", e.what(), "ERROR");
    return false;
  }
}

bool JorvaneManager::_execute_doubt_partial(const std::string& ticker, double last, std::optional<double> pnl,
                                            const std::string& guard_name) {
  try {
    auto* b = broker();
    const Json pos = _position.get();
    if (_doubt_lock_done.load() || !pos.is_object() || !pnl || !(*pnl > 0.0) || !b || !b->connected()) return false;
    const double qty = num_or(pos, "qty", 0.0);
    const double sell = _qty_unit(qty * 50.0 / 100.0);
    if (!(qty - sell > 0.0)) return false;
    const std::string direction = platform::str_or(pos, "direction", "long");
    const bool is_short = direction == "short";
    const double entry = num_or(pos, "avg_entry", num_or(pos, "entry", 0.0));  // the scaled cost once scaled
    if (!(entry > 0.0) || !(last > 0.0)) return false;
    if (is_short ? !(last < entry) : !(last > entry)) return false;
    const double rps = num_or(pos, "risk_per_share", 0.0);
    if (rps > 0.0) {
      // Half a risk unit in profit at least (a hair of tolerance for the binary form of prices).
      const double need = is_short ? entry - 0.5 * rps : entry + 0.5 * rps;
      if (is_short ? last > need + 1e-9 : last < need - 1e-9) return false;
    }
    ActionScope act(*this, _position_generation());
    if (!act.may_send()) return false;
    const Json r = b->partial_close(ticker, sell, direction);
    const double net = num_or(pos, "order_stop", num_or(pos, "stop", 0.0));
    if (!platform::bool_or(r, "ok", false)) {
      _log_event("DOUBT_LOCK_FAIL", platform::str_or(r, "message", ""), "ERROR");
      if (num_or(r, "cancelled", 0.0) > 0 && net > 0.0)
        act.stop(*b, ticker, qty, _px_unit_protective(net, direction), direction);
      return false;
    }
    if (whole_close(r)) {
      _log_event("DOUBT_LOCK", ticker + " -- doute (" + guard_name + ") -- le broker a fermé toute la position", "WARN");
      _seams.finalize_trade(*this, *pnl, "DOUBT_LOCK", platform::bool_or(r, "flat", true),
                            r.contains("remaining") ? r["remaining"] : Json(0));
      return true;
    }
    const PartialFill f = partial_fill(r, sell, last, entry, direction);
    const double kept = std::max(0.0, qty - f.sold);
    const bool fill_good = is_short ? f.fill < entry : f.fill > entry;
    const double stop_now = num_or(pos, "stop", 0.0);
    if (fill_good) {
      if (act.may_send()) {
        const Json s = act.stop(*b, ticker, kept, _px_unit_protective(entry, direction), direction);
        if (!platform::bool_or(s, "ok", false))
          _log_event("DOUBT_LOCK_STOP_WARN",
                     "Stop BE non place : " + platform::str_or(s, "message", "") + " -- stop mental actif", "WARN");
      }
    } else {
      _log_event("DOUBT_LOCK_FILL_BAD", ticker + " -- fill $" + format_fixed(f.fill, 4) + " defavorable vs entree $" +
                                            format_fixed(entry, 4) +
                                            " : stop BE NON pose (il serait au-dessus du marche, liquidation "
                                            "immediate). Stop de risque $" +
                                            format_fixed(stop_now, 4) + " conserve.",
                 "WARN");
      // The partial withdrew the legs: the rest keeps a broker stop at the catastrophe net.
      if (net > 0.0) act.stop(*b, ticker, kept, _px_unit_protective(net, direction), direction);
    }
    const bool booked = act.write([&] {
      _doubt_lock_done = true;
      _position.update([&](Json& p) {
        if (!p.is_object()) return;
        p["qty"] = brokers::qty_json(kept);
        if (fill_good) p["stop"] = round_to(entry, 4);
        p["partial_pnl"] = round_to(num_or(p, "partial_pnl", 0.0) + f.pnl, 2);
      });
    });
    if (!booked) {
      _log_event("DOUBT_LOCK_VOID", ticker + " -- partiel vendu apres la fin de la position (" + qty_text(f.sold) +
                                        " @ $" + format_fixed(f.fill, 4) + ") -- non rattache",
                 "WARN");
      _void_action_orders(act.generation(), ticker, direction, false);
      return false;
    }
    _log_event("DOUBT_LOCK", ticker + " -- doute (" + guard_name + ") en profit -- securise 50% : vendu " +
                                 qty_text(f.sold) + " shares @ $" + format_fixed(f.fill, 4) + " | garde " +
                                 qty_text(kept) + " | stop -> BE $" + format_fixed(entry, 4) + " | PnL partiel $" +
                                 format_fixed(f.pnl, 2) + " (net, comm $" + format_fixed(f.commission, 2) + ")",
               "WARN");
    return true;
  } catch (const std::exception& e) {
    _log_event("DOUBT_LOCK_ERROR", e.what(), "ERROR");
    return false;
  }
}

}  // namespace zetrona::engine
