// Every position ends here. `_close_after_fill` claims the position, closes it at the broker with
// a verified close (at most two close orders, each answer tested for flat) and hands over to
// `_finalize_trade`, which reconciles the exit with the broker's fills, adds the partials, books
// the realized P&L (only when flat), writes the journal, starts the post-exit watch, records the
// exit for the watchlist and the re-entry veto, clears the position and re-arms or ends the session.
//
// One closing claim per position generation: the monitor, the watchdog, the engine's stop and the
// phone's flash close may all want to close the same position; the first claim wins and every
// other caller does nothing. The generation moves at each finalisation, which ends the monitor.
#include "brokers/records.hpp"
#include "core/journal.hpp"
#include "core/telegram_notify.hpp"
#include "engine/jorvane.hpp"
#include "engine/jorvane_text.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace zetrona::engine {

using platform::format_fixed;
using platform::round_to;
using platform::seconds;

namespace {

constexpr int FILL_READS = 6;
constexpr double FILL_READ_PAUSE_S = 0.5;
constexpr double LEG_TOLERANCE = 1.02;  // sold above this multiple of the bought quantity is not one trade

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ticker_of(const Json& pos) {
  return platform::str_or(pos, "ticker", platform::str_or(pos, "pair", ""));
}

std::string generation_of(const Json& pos, long long counter) {
  return std::to_string(counter) + "|" + upper(ticker_of(pos)) + "|" + value_text(pos, "entry_time", "") + "|" +
         value_text(pos, "order_id", "");
}

// A close answer reads as flat only when it says so (`flat` true), or says nothing of it while
// `ok` is true. A null, an empty record or `ok` false without `flat` is unconfirmed.
bool answer_flat(const Json& r) {
  if (!r.is_object()) return false;
  if (auto f = platform::get_bool(r, "flat")) return *f;
  return platform::get_bool(r, "ok").value_or(false);
}

std::string remaining_text(const Json& r) {
  if (!r.is_object() || !r.contains("remaining") || r["remaining"].is_null()) return "?";
  return value_text(r, "remaining", "?");
}

double row_epoch(const Json& row) {
  if (!row.contains("time") || row["time"].is_null()) return NAN;
  auto s = brokers::parse_fills_since(row["time"]);
  return (s.ok && s.epoch) ? *s.epoch : NAN;
}

struct SideTotals {
  double qty = 0.0, value = 0.0;
  double avg() const { return qty > 0 ? value / qty : 0.0; }
};

SideTotals totals(const Json& report, const std::string& side) {
  SideTotals t;
  if (!report.is_object() || !report.contains("fills") || !report["fills"].is_array()) return t;
  for (const auto& row : report["fills"]) {
    if (upper(platform::str_or(row, "side", "")) != side) continue;
    const double q = std::fabs(platform::num_or(row, "qty", 0.0));
    const double p = platform::num_or(row, "price", 0.0);
    if (!(q > 0) || !std::isfinite(p)) continue;
    t.qty += q;
    t.value += q * p;
  }
  return t;
}

// The rows of one side that carry a time, newest first.
std::vector<Json> newest_rows(const Json& report, const std::string& side) {
  std::vector<std::pair<double, Json>> rows;
  if (report.is_object() && report.contains("fills") && report["fills"].is_array())
    for (const auto& row : report["fills"]) {
      if (upper(platform::str_or(row, "side", "")) != side) continue;
      const double at = row_epoch(row);
      if (std::isnan(at)) continue;
      rows.emplace_back(at, row);
    }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

struct Taken {
  double qty = 0.0, value = 0.0, commission = 0.0;
};

// Takes the newest rows until `need` is covered, prorating each row's commission.
Taken take_newest(const std::vector<Json>& rows, double need) {
  Taken t;
  for (const auto& row : rows) {
    if (need - t.qty <= 1e-9) break;
    const double q = std::fabs(platform::num_or(row, "qty", 0.0));
    const double p = platform::num_or(row, "price", 0.0);
    if (!(q > 0)) continue;
    const double take = std::min(q, need - t.qty);
    t.qty += take;
    t.value += take * p;
    t.commission += std::fabs(platform::num_or(row, "commission", 0.0)) * take / std::max(q, 1.0);
  }
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// claims

std::string JorvaneManager::_position_generation() const {
  std::lock_guard g(_claim_mu);
  Json pos = _position.get();
  if (!pos.is_object()) return "";
  return generation_of(pos, _position_gen.load());
}

std::optional<JorvaneManager::ClosingClaim> JorvaneManager::_claim_close(const std::string& ticker) {
  std::unique_lock g(_claim_mu);
  Json pos = _position.get();
  if (!pos.is_object()) return std::nullopt;
  if (!ticker.empty() && upper(ticker) != upper(ticker_of(pos))) return std::nullopt;
  const std::string gen = generation_of(pos, _position_gen.load());
  if (_finalized_generation == gen) return std::nullopt;
  if (_claimed_generation == gen) {
    if (_claim_owner == std::this_thread::get_id()) return ClosingClaim{gen, pos};
    return std::nullopt;
  }
  _claimed_generation = gen;
  _claim_owner = std::this_thread::get_id();
  // An in-trade action of this position still out at the broker finishes first (what it bought
  // or sold is then in the record the close works on); one that does not return in time is void.
  if (_action_generation == gen && _action_owner != std::this_thread::get_id()) {
    const bool ended = _clock.wait_for(g, _action_cv, seconds(ACTION_WAIT_S), [&] { return _action_generation != gen; });
    if (!ended) {
      _action_void = true;
      g.unlock();
      _log_event("ACTION_VOIDED",
                 ticker_of(pos) + " — action en cours sans réponse après " + format_fixed(ACTION_WAIT_S, 0) +
                     "s → annulée, la fermeture passe",
                 "WARN");
    }
  }
  return ClosingClaim{gen, _position.get().is_object() ? _position.get() : pos};
}

// ---------------------------------------------------------------------------------------------
// in-trade actions against the claims

bool JorvaneManager::_action_begin(const std::string& gen) {
  if (gen.empty()) return false;
  std::lock_guard l(_lock);
  std::lock_guard g(_claim_mu);
  const Json pos = _position.get();
  if (!_active.load() || !pos.is_object() || generation_of(pos, _position_gen.load()) != gen) return false;
  if (_claimed_generation == gen || _finalized_generation == gen) return false;
  // One action at a time: they all belong to the monitor's thread.
  if (!_action_generation.empty() && _action_owner != std::this_thread::get_id()) return false;
  _action_generation = gen;
  _action_owner = std::this_thread::get_id();
  _action_void = false;
  return true;
}

bool JorvaneManager::_action_may_send(const std::string& gen) {
  std::lock_guard l(_lock);
  std::lock_guard g(_claim_mu);
  const Json pos = _position.get();
  return _active.load() && pos.is_object() && generation_of(pos, _position_gen.load()) == gen &&
         _action_generation == gen && !_action_void && _claimed_generation != gen;
}

bool JorvaneManager::_action_write(const std::string& gen, const std::function<void()>& write) {
  std::lock_guard l(_lock);
  std::lock_guard g(_claim_mu);
  const Json pos = _position.get();
  if (!pos.is_object() || generation_of(pos, _position_gen.load()) != gen || _action_generation != gen ||
      _action_void)
    return false;
  write();
  return true;
}

void JorvaneManager::_action_end(const std::string& gen) {
  {
    std::lock_guard g(_claim_mu);
    if (_action_generation != gen) return;
    _action_generation.clear();
    _action_void = false;
  }
  _action_cv.notify_all();
}

bool JorvaneManager::_set_state_if_current(const std::string& gen, State s) {
  std::lock_guard l(_lock);
  std::lock_guard g(_claim_mu);
  const Json pos = _position.get();
  if (gen.empty() || !pos.is_object() || generation_of(pos, _position_gen.load()) != gen || _claimed_generation == gen)
    return false;
  _state = s;
  return true;
}

Json JorvaneManager::ActionScope::stop(brokers::BrokerAdapter& b, const std::string& ticker, double qty,
                                       double price, const std::string& direction) {
  if (!may_send()) return Json{{"ok", false}, {"message", "fermeture en cours"}};
  Json r;
  try {
    r = b.set_stop_order(ticker, qty, price);
  } catch (const std::exception& e) {
    r = Json{{"ok", false}, {"message", e.what()}};
  }
  // Whatever it answered, the stop may be working now; once the action is void, a close went
  // ahead without it.
  if (_jv._action_write(_gen, [] {}))
    _jv._monitor_progress();
  else
    _jv._void_action_orders(_gen, ticker, direction, false);
  return r;
}

void JorvaneManager::_void_action_orders(const std::string& gen, const std::string& ticker,
                                         const std::string& direction, bool sell_all) {
  bool other_trade = false;
  {
    std::lock_guard g(_claim_mu);
    const Json pos = _position.get();
    if (pos.is_object() && upper(ticker_of(pos)) == upper(ticker)) {
      other_trade = generation_of(pos, _position_gen.load()) != gen;
      if (!other_trade && _finalized_generation != gen) {
        // The close that voided the action is still out: its finalisation settles this after
        // its own close-failed stop.
        for (auto& v : _void_orders_pending)
          if (v.gen == gen) {
            v.sell_all = v.sell_all || sell_all;
            return;
          }
        _void_orders_pending.push_back({gen, ticker, direction, sell_all});
        return;
      }
    }
  }
  if (other_trade) {
    _log_event("ACTION_VOID_ORDERS",
               "⚠️ " + ticker + " — ordres de l'action annulée laissés : un nouveau trade du ticker les possède", "WARN");
    return;
  }
  _withdraw_void_orders(ticker, direction, sell_all);
}

void JorvaneManager::_withdraw_void_orders(const std::string& ticker, const std::string& direction, bool sell_all) {
  auto* b = broker();
  if (!b) return;
  std::lock_guard w(_void_orders_mu);
  std::string what;
  if (!sell_all) {
    // Read both anew: an unknown reading is no proof that the stops fit, and the ticker's trade
    // has ended either way.
    std::optional<double> held, covered;
    try {
      const Json p = b->get_pnl(ticker);
      if (p.is_object() && !platform::bool_or(p, "error", false))
        if (const auto q = platform::get_number(p, "qty"); q && std::isfinite(*q)) held = std::fabs(*q);
      covered = b->working_stop_qty(ticker, direction);
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] lecture stops " + ticker + " : " + e.what());
    }
    if (held && covered && *covered <= *held + 1e-9) return;
    what = (covered ? num_text(*covered) : std::string("?")) + " sous stop pour " +
           (held ? num_text(*held) : std::string("?")) + " détenues";
  } else {
    what = "tranche achetée hors trade";
  }
  bool flat = false;
  std::string message;
  try {
    const Json r = b->close_position(ticker, direction, true);
    flat = answer_flat(r);
    message = platform::str_or(r, "message", "");
  } catch (const std::exception& e) {
    message = e.what();
  }
  _log_event("ACTION_VOID_ORDERS",
             (flat ? "⚠️ " : "🚨 ") + ticker + " — action annulée par la fermeture, " + what +
                 (flat ? " → ordres retirés et position soldée : " : " → retrait des ordres ÉCHOUÉ : ") + message,
             flat ? "WARN" : "ERROR");
  if (flat) return;
  // The banner lifts only once these orders are withdrawn too.
  Json cf = _close_failed.get();
  if (!cf.is_object() || upper(platform::str_or(cf, "ticker", "")) != upper(ticker))
    cf = Json{{"ticker", ticker}, {"reason", "ACTION_VOIDED"}, {"remaining", nullptr}, {"ts", _clock.epoch()}};
  cf["orders_working"] = true;
  _close_failed.set(cf);
}

// ---------------------------------------------------------------------------------------------
// verified close

std::pair<Json, bool> JorvaneManager::_close_verified(const std::string& ticker, const std::string& direction,
                                                      const std::string& reason, bool emergency) {
  Json last = Json::object();
  bool flat = false;
  const bool forex = _market_mode.get() == "forex";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* b = broker();
    Json r;
    try {
      if (!b)
        r = Json{{"ok", false}, {"flat", false}, {"remaining", nullptr}, {"message", "Aucun broker"}};
      else
        r = forex ? b->close_forex_position(ticker, direction) : b->close_position(ticker, direction, emergency);
    } catch (const std::exception& e) {
      _log_event("CLOSE_ERROR", ticker + " " + reason + " — " + e.what(), "ERROR");
      return {Json::object(), false};
    }
    last = r.is_object() ? r : Json::object();
    flat = answer_flat(r);
    if (flat) break;
    if (attempt == 0) {
      _log_event("CLOSE_RETRY",
                 reason + " — " + ticker + " non fermé (" + remaining_text(last) + " restants) → nouvel essai", "WARN");
      _clock.sleep_for(seconds(1.0));
    }
  }
  if (!flat)
    _log_event("CLOSE_FAILED",
               "🚨 " + ticker + " " + reason + " — FERMETURE ÉCHOUÉE après escalades (" + remaining_text(last) +
                   " actions encore ouvertes). VÉRIFIE TWS MANUELLEMENT.",
               "ERROR");
  return {last, flat};
}

bool JorvaneManager::_close_after_fill(const std::string& ticker, double pnl, const std::string& reason,
                                       bool emergency) {
  auto claim = _claim_close(ticker);
  if (!claim) {
    platform::print_line("[Jorvane] fermeture " + ticker + " " + reason + " : position déjà prise en charge");
    return false;
  }
  const std::string direction = platform::str_or(claim->position, "direction", "long");
  auto [res, flat] = _close_verified(ticker, direction, reason, emergency);
  Json remaining = res.contains("remaining") ? res["remaining"] : Json(nullptr);
  _finalize_trade(ticker, pnl, reason, flat, remaining, platform::str_or(res, "message", ""));
  return true;
}

// ---------------------------------------------------------------------------------------------
// finalisation

void JorvaneManager::_finalize_trade(const std::string& ticker_in, double pnl, const std::string& reason,
                                     bool confirmed_flat, const Json& remaining,
                                     const std::optional<std::string>& close_message, bool settle_session) {
  auto claim = _claim_close();
  if (!claim) return;  // no position, or another caller is closing it
  {
    std::lock_guard g(_claim_mu);
    if (_finalized_generation == claim->generation) return;
    _finalized_generation = claim->generation;
  }
  Json pos = _position.get();
  if (!pos.is_object()) pos = claim->position;
  const std::string ticker = ticker_in.empty() ? ticker_of(pos) : ticker_in;
  const std::string direction = platform::str_or(pos, "direction", "long");
  const bool is_short = direction == "short";
  const double sign = is_short ? -1.0 : 1.0;
  const std::string exit_side = is_short ? "BUY" : "SELL";
  const std::string entry_side = is_short ? "SELL" : "BUY";
  auto* b = broker();
  // A scale-in tranche still resting at the broker (bought nothing yet, or part of it).
  const Json pending_tranche = _scale_pending.get();
  const bool tranche_working = pending_tranche.is_object();

  // 1. The trade subscription the hold-mode readings created.
  if (_hold_ts_owned.exchange(false) && b) {
    try {
      if (b->offers(brokers::Feature::subscribe_symbol)) b->unsubscribe_symbol(_hold_ts_sub.get());
    } catch (const std::exception&) {
    }
  }

  // 2. Not confirmed flat: the banner, the alert, and a stop on what may remain.
  if (!confirmed_flat) {
    _log_event("UNCONFIRMED_CLOSE",
               "⚠️ " + ticker + " " + reason +
                   " — fermeture NON confirmée, position possiblement encore OUVERTE dans TWS. Trade marqué "
                   "unconfirmed_close (exclu de la jauge tant que non réconcilié). VÉRIFIE TWS.",
               "ERROR");
    {
      // A voided action's orders already known left working at the broker stay in the banner.
      Json banner{{"ticker", ticker}, {"reason", reason}, {"remaining", remaining}, {"ts", _clock.epoch()}};
      const Json before = _close_failed.get();
      if (before.is_object() && upper(platform::str_or(before, "ticker", "")) == upper(ticker) &&
          platform::bool_or(before, "orders_working", false))
        banner["orders_working"] = true;
      _close_failed.set(banner);
    }
    try {
      std::optional<double> rem;
      if (remaining.is_number()) rem = remaining.get<double>();
      core::send_close_failed_alert(ticker, reason, rem);
    } catch (const std::exception&) {
    }
    // What is left stays under a broker stop where the broker can place one (a long's sell stop).
    std::lock_guard w(_void_orders_mu);  // a voided action's late stop is read here, or sees this one
    double left = remaining.is_number() ? remaining.get<double>() : -1.0;
    const double stop = platform::num_or(pos, "stop", 0.0);
    if (b && !is_short && stop > 0 && _market_mode.get() != "forex") {
      try {
        // Only what no working stop covers yet: a close that failed before reaching the broker
        // left the trade's own stops in place, and two stops on one share sell it twice. What is
        // held is read after what the stops cover: a share sold between the two reads (a bracket
        // leg that filled meanwhile) is then counted in neither, never put under a second stop.
        const std::optional<double> covered = b->working_stop_qty(ticker, "long");
        const Json p = b->get_pnl(ticker);
        std::optional<double> held;
        if (p.is_object() && !platform::bool_or(p, "error", false))
          if (const auto q = platform::get_number(p, "qty"); q && std::isfinite(*q)) held = std::fabs(*q);
        if (!(left > 0))
          left = held.value_or(0.0);
        else if (held)
          left = std::min(left, *held);  // the close's answer came before both reads
        if (left > 0) {
          if (covered && *covered > 0) {
            const double uncovered = std::max(0.0, left - *covered);
            if (uncovered < left)
              _log_event("CLOSE_FAILED_STOP", ticker + " — " + num_text(*covered) + " déjà sous stop, stop posé sur " +
                                                  num_text(uncovered) + " seulement", "WARN");
            left = _is_crypto_broker() ? platform::round_to(uncovered, 8) : uncovered;
          }
        }
        if (left > 0) {
          Json r = b->set_stop_order(ticker, left, stop);
          if (platform::bool_or(r, "ok", false))
            _log_event("CLOSE_FAILED_STOP",
                       ticker + " — stop de protection posé sur " + num_text(left) + " restantes @ $" +
                           format_fixed(stop, 4),
                       "WARN");
          else
            _log_event("CLOSE_FAILED_STOP",
                       ticker + " — stop de protection NON posé : " + platform::str_or(r, "message", "?"), "ERROR");
        }
      } catch (const std::exception& e) {
        _log_event("CLOSE_FAILED_STOP", ticker + " — stop de protection NON posé : " + e.what(), "ERROR");
      }
    }
  }

  // 2b. A tranche order still working ends with its trade: an exit the broker made itself (a
  // bracket leg) or a close that never reached it leaves the order working, and a later fill
  // would open a position nobody watches. The ticker's orders are withdrawn (a close on what is
  // flat cancels them); until that is done the banner stays up and blocks the next entry.
  if (tranche_working && b && _market_mode.get() != "forex") {
    bool withdrawn = false;
    std::lock_guard w(_void_orders_mu);
    try {
      const Json r = b->close_position(ticker, direction, false);
      withdrawn = answer_flat(r);
      _log_event("SCALE_WITHDRAWN", ticker + " — tranche encore active à la fin du trade → ordres retirés : " +
                                        platform::str_or(r, "message", ""),
                 withdrawn ? "WARN" : "ERROR");
    } catch (const std::exception& e) {
      _log_event("SCALE_WITHDRAWN", ticker + " — tranche encore active, retrait des ordres en échec : " + e.what(),
                 "ERROR");
    }
    if (!withdrawn) {
      Json cf = _close_failed.get();
      if (!cf.is_object() || upper(platform::str_or(cf, "ticker", "")) != upper(ticker))
        cf = Json{{"ticker", ticker}, {"reason", reason}, {"remaining", remaining}, {"ts", _clock.epoch()}};
      cf["orders_working"] = true;
      _close_failed.set(cf);
    }
  }

  // 2c. An in-trade action this close voided, whose stop or tranche reached the broker meanwhile.
  {
    std::vector<VoidOrders> voided;
    {
      std::lock_guard g(_claim_mu);
      // One position at a time: what another generation left here is stale.
      for (const auto& v : _void_orders_pending)
        if (v.gen == claim->generation) voided.push_back(v);
      _void_orders_pending.clear();
    }
    for (const auto& v : voided) _withdraw_void_orders(v.ticker, v.direction, v.sell_all);
  }

  // 3. The fills, read until the exit covers what was bought.
  double position_qty = std::fabs(platform::num_or(pos, "qty", 0.0));
  // Reference: every share the trade bought (the entry and its scale-in tranches).
  double reference = std::fabs(platform::num_or(pos, "entry_qty", 0.0));
  if (!(reference > 0)) reference = position_qty;
  else reference += std::fabs(platform::num_or(pos, "scaled_qty", 0.0));
  if (_scale_ins_done.load() > 0) reference = std::max(reference, position_qty);
  Json report;  // null: no usable report
  if (confirmed_flat && b) {
    const Json since = pos.contains("entry_time") ? pos["entry_time"] : Json(nullptr);
    for (int i = 0; i < FILL_READS; ++i) {
      Json r;
      try {
        r = b->get_fills(ticker, since);
      } catch (const std::exception& e) {
        platform::print_line("[Jorvane] get_fills " + ticker + " : " + e.what());
        break;
      }
      if (r.is_object() && platform::bool_or(r, "queried", false)) {
        const SideTotals in = totals(r, entry_side), out = totals(r, exit_side);
        const double need = in.qty > 0 ? in.qty : reference;
        if (need > 0 && out.qty >= need / LEG_TOLERANCE) {
          report = r;
          break;
        }
      } else if (r.is_object() && !platform::bool_or(r, "queried", false) &&
                 platform::contains(platform::str_or(r, "message", ""), "non supportés")) {
        break;  // this broker offers no fills
      }
      if (i + 1 < FILL_READS) _clock.sleep_for(seconds(FILL_READ_PAUSE_S));
    }
  }

  // A tranche that filled while it waited to be counted (the trade ended before a turn booked
  // it) was bought by this trade and sold by its close: its buys are the trade's, up to what the
  // tranche asked, and the trade is read as a scaled one.
  bool scaled = _scale_ins_done.load() > 0;
  if (tranche_working && !report.is_null()) {
    const double bought = totals(report, entry_side).qty;
    const double extra = std::clamp(bought - reference, 0.0, std::fabs(platform::num_or(pending_tranche, "qty", 0.0)));
    if (extra > 0) {
      reference += extra;
      position_qty += extra;
      scaled = true;
      _log_event("SCALE_FILLED_AT_CLOSE", ticker + " — tranche exécutée (" + num_text(extra) +
                                              ") avant d'être comptée → rattachée au trade");
    }
  }

  // 4. Reconciliation.
  bool reconciled = false;
  bool read_whole = false;  // a scaled trade's figure read from every fill of its buys and sells
  double exit_price = 0.0;
  if (!report.is_null()) {
    try {
      const SideTotals out = totals(report, exit_side);
      const double sold = out.qty;
      exit_price = round_to(out.avg(), 4);
      double entry = platform::num_or(pos, "entry", 0.0);
      // A scaled trade is priced at its average entry: the newest entry rows covering the quantity.
      if (scaled) {
        Taken in = take_newest(newest_rows(report, entry_side), reference);
        if (in.qty > 0) entry = in.value / in.qty;
      } else if (reference > 0) {
        // The entry is what its fills paid (a limit fills at its price or better), once they
        // cover the trade's shares.
        Taken in = take_newest(newest_rows(report, entry_side), reference);
        if (in.qty >= reference - 1e-9) entry = in.value / in.qty;
        // An entry order that filled in part bought only what its fills hold: once its exit sold
        // exactly those shares, they are the trade, at what they paid.
        else if (in.qty > 0 && std::fabs(sold - in.qty) < 1e-6) entry = in.value / in.qty;
      }
      bool rebuilt = false;
      // A scaled trade whose fills hold every share it bought and sold is read whole: what its
      // sells brought less what its buys cost and every commission, less the partials already
      // booked (so the trade's figure is the fills' own, whatever the order of partials and
      // tranches).
      if (scaled && reference > 0) {
        const Taken in_all = take_newest(newest_rows(report, entry_side), reference);
        const Taken ex_all = take_newest(newest_rows(report, exit_side), reference);
        if (in_all.qty >= reference - 1e-9 && ex_all.qty >= reference - 1e-9) {
          const double partial_booked = platform::num_or(pos, "partial_pnl", 0.0);
          const Taken rest = take_newest(newest_rows(report, exit_side), position_qty);
          if (rest.qty > 0) exit_price = round_to(rest.value / rest.qty, 4);
          pnl = round_to(sign * (ex_all.value - in_all.value) - ex_all.commission - in_all.commission - partial_booked,
                         2);
          reconciled = rebuilt = read_whole = true;
          _log_event("RECON_REBUILT", "🔁 " + ticker + " — P&L reconstruit sur " + format_fixed(reference, 0) +
                                          " actions achetées et revendues (entrée moyenne $" +
                                          num_text(round_to(in_all.value / in_all.qty, 4)) + ") = $" +
                                          format_fixed(pnl, 2) + " hors partiels");
        }
      }
      const bool overscoped = !rebuilt && reference > 0 && sold > reference * LEG_TOLERANCE;
      const bool partial_legs = !rebuilt && !overscoped && position_qty > 0 && sold > position_qty * LEG_TOLERANCE;
      if (partial_legs)
        _log_event("RECON_PARTIAL_LEGS", "🧮 " + ticker + " — " + format_fixed(sold, 0) +
                                             " actions vendues en plusieurs jambes pour " + format_fixed(reference, 0) +
                                             " achetees (partiel) — P&L reconstruit sur les " +
                                             format_fixed(position_qty, 0) + " restantes, partiel rattache separement");
      if (overscoped)
        _log_event("RECON_OVERSCOPED",
                   "⚠️ " + ticker + " — get_fills a rendu " + format_fixed(sold, 0) + " actions vendues pour " +
                       format_fixed(reference, 0) +
                       " achetées : le filtre temporel a laissé passer des trades précédents. P&L broker ignoré, "
                       "recalcul sur les fills les plus récents.",
                   "WARN");
      if (overscoped || partial_legs) {
        try {
          // The exit's own rows cover what is still held (a partial's sell commission is in its
          // `partial_pnl` already); the entry's commission is the trade's for every share it
          // bought, the shares the partials sold included, since no partial carries it.
          Taken ex = take_newest(newest_rows(report, exit_side), position_qty);
          Taken in = take_newest(newest_rows(report, entry_side), std::max(reference, position_qty));
          const double covered = ex.qty;
          if (covered > 0 && entry > 0) {
            exit_price = round_to(ex.value / covered, 4);
            pnl = round_to(sign * (exit_price - entry) * covered - ex.commission - in.commission, 2);
            reconciled = rebuilt = true;
            _log_event("RECON_REBUILT", "🔁 " + ticker + " — P&L reconstruit sur " + format_fixed(covered, 0) +
                                            " actions @ $" + format_fixed(exit_price, 4) + " (entrée $" +
                                            num_text(round_to(entry, 4)) + ") = $" + format_fixed(pnl, 2));
          }
        } catch (const std::exception& e) {
          platform::print_line("[Jorvane] reconstruction P&L " + ticker + " : " + e.what());
        }
      }
      if (!rebuilt) {
        auto realized = platform::get_number(report, "realized_pnl");
        if (realized) {
          pnl = round_to(*realized, 2);
          reconciled = true;
        } else if (sold > 0 && entry > 0 && exit_price > 0) {
          const double commission = std::fabs(platform::num_or(report, "commission", 0.0));
          pnl = round_to(sign * (exit_price - entry) * sold - commission, 2);
          reconciled = true;
        }
      }
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] réconciliation " + ticker + " : " + e.what());
    }
  }

  // 5.
  if (reconciled)
    _log_event("PNL_RECONCILED", ticker + " " + reason + " — réalisé broker $" + format_fixed(pnl, 2) +
                                     (exit_price > 0 ? " (exit $" + format_fixed(exit_price, 4) + ")" : ""));
  else
    _log_event("PNL_ESTIMATE",
               ticker + " " + reason + " — fill de sortie non capturé, P&L sur ESTIMATION $" + format_fixed(pnl, 2),
               "WARN");

  // 6. Partials already taken.
  const double partial = platform::num_or(pos, "partial_pnl", 0.0);
  if (partial != 0.0) {
    pnl = round_to(pnl + partial, 2);
    _log_event("PNL_PARTIAL_MERGED", ticker + " — partiel(s) TP1/DOUBT_LOCK $" + format_fixed(partial, 2) +
                                         " rattaché(s) → P&L trade $" + format_fixed(pnl, 2));
  }

  // 7.
  if (close_message)
    _log_event("CLOSE", reason + " — " + *close_message + " PnL:$" + format_fixed(pnl, 2) +
                            (reconciled ? " (réconcilié)" : " (estimé)"));

  // 8. The day's realized P&L moves only on a confirmed close.
  if (confirmed_flat) _limits.add_realized(pnl);

  // 9. Journal.
  std::optional<std::string> id;
  try {
    auto opt = [&](const char* k) { return pos.contains(k) ? pos[k] : Json(nullptr); };
    Json d = Json::object();
    d["jorvane"] = true;
    d["reason"] = reason;
    d["pnl"] = round_to(pnl, 2);
    d["squeeze_score"] = pos.contains("score") ? pos["score"] : Json(0);
    d["scan_source"] = platform::str_or(pos, "scan_source", "jorvane");
    d["pmh"] = opt("pmh");
    d["bull_trap_risk"] = opt("bull_trap_risk");
    d["open_strategy"] = opt("open_strategy");
    d["broker"] = b ? b->name() : "N/A";
    d["tier"] = b ? b->data_tier() : "N/A";
    d["entry"] = opt("entry");
    d["signal_entry"] = opt("signal_entry");
    d["posted_limit"] = opt("posted_limit");
    d["intended_qty"] = pos.contains("entry_qty") ? pos["entry_qty"] : opt("qty");
    // A scaled trade bought more than its first tranche: the fills guard of the journal compares
    // the report with every share the trade bought, so its own fills never read as another trade's.
    if (scaled && reference > 0) d["intended_qty"] = brokers::qty_json(reference);
    d["entry_time"] = opt("entry_time");
    d["stop"] = opt("stop");
    d["target"] = opt("target");
    d["direction"] = direction;
    d["scaling"] = _scale_ins_done.load();
    d["strategy"] = opt("strategy");
    d["highest"] = round_to(_highest_price.load(), 4);
    d["tp1_done"] = _tp1_done.load();
    d["unconfirmed_close"] = !confirmed_flat;
    id = core::_add_to_journal(ticker, d, "intraday");
    if (!id) _log_event("JOURNAL_ERROR", ticker + " — écriture du journal échouée", "ERROR");
  } catch (const std::exception& e) {
    _log_event("JOURNAL_ERROR", e.what(), "ERROR");
  }

  // 10. Fills and slippage on the entry.
  if (confirmed_flat && id && !report.is_null() &&
      (platform::bool_or(report, "queried", false) || platform::bool_or(report, "ok", false))) {
    try {
      // A scaled trade read whole is worth what its fills give (the day's realized P&L took that
      // figure): the journal keeps it, not a venue's sum that may leave the buys' commissions out.
      Json fills = report;
      if (read_whole) fills["realized_pnl"] = round_to(pnl, 2);
      auto answer = platform::parse_json(core::update_journal_fills(*id, fills, direction));
      if (answer && answer->is_object() && answer->contains("error"))
        _log_event("FILLS_RECON_WARN", platform::str_or(*answer, "error", "?"), "WARN");
    } catch (const std::exception& e) {
      _log_event("FILLS_RECON_WARN", e.what(), "WARN");
    }
  }

  // 11. The move after a tape or stop exit.
  if (id && b && b->connected() &&
      (reason.find("TAPE_EXIT") != std::string::npos || reason.find("STOP") != std::string::npos))
    _spawn_post_exit_watch(ticker, *id, direction, reason);

  // 12. A winner of the intraday session goes back on the watchlist.
  if (pnl > 0 && _market_mode.get() == "intraday") {
    try {
      Json cand = _candidate.get();
      double score = platform::num_or(pos, "score", platform::num_or(cand, "score", 0.0));
      std::string catalyst = platform::str_or(pos, "catalyst", platform::str_or(cand, "catalyst", ""));
      _add_to_watchlist(ticker, "profitable_exit", score, round_to(_highest_price.load(), 4), catalyst, 3.0);
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] watchlist profitable_exit : " + std::string(e.what()));
    }
  }

  // 13-14. The satellites.
  if (_reentry) {
    try {
      const double p2 = round_to(pnl, 2);
      double runner = 0;
      _last_runner_scores.read([&](const auto& m) {
        if (auto it = m.find(ticker); it != m.end()) runner = it->second;
      });
      _reentry->record_exit(ticker, p2 >= 0 ? "profit" : "loss",
                            exit_price > 0 ? exit_price : platform::num_or(pos, "last", 0.0), p2, reason,
                            static_cast<int>(runner));
    } catch (const std::exception& e) {
      platform::print_line("[Jorvane] record_exit : " + std::string(e.what()));
    }
  }
  if (_pm_intel) {
    try {
      _pm_intel->mark_traded(ticker);
    } catch (const std::exception&) {
    }
  }

  // 15. The position is gone: its generation ends (every loop on it ends too), and with it the
  // per-trade flags, in the same hold as the writes of the in-trade actions and the monitor.
  {
    std::lock_guard l(_lock);
    std::lock_guard g(_claim_mu);
    _position.set(nullptr);
    _candidate.set(nullptr);
    _qty_override = 0;
    _position_gen.fetch_add(1);
    _tp1_done = false;
    _doubt_lock_done = false;
    _scale_pending.set(nullptr);
  }
  _daily_pnl = 0.0;
  _reset_technicals();

  // 16. Re-arm or idle.
  const DayCounters c = _limits.counters();
  if (!settle_session) {
    _log_event("FINALIZED", ticker + " " + reason + " PnL:$" + format_fixed(pnl, 2) + " | session réalisé $" +
                                format_fixed(c.session_realized, 2));
  } else if (confirmed_flat && _should_rearm()) {
    {
      std::lock_guard g(_lock);
      _state = S_SCANNING;
    }
    _log_event("REARM", ticker + " " + reason + " PnL:$" + format_fixed(pnl, 2) + " — session continue : réalisé $" +
                            format_fixed(c.session_realized, 2) + " (pic $" + format_fixed(c.session_peak, 2) +
                            ", trade #" + std::to_string(c.trades_today) + ") → rescan");
    _start_scan_thread();
  } else {
    {
      std::lock_guard g(_lock);
      _state = S_IDLE;
      _active = false;
    }
    _log_event("FINALIZED", ticker + " " + reason + " PnL:$" + format_fixed(pnl, 2) + " | session réalisé $" +
                                format_fixed(c.session_realized, 2));
  }

  // 17.
  if (_seams.push_refresh_status) {
    try {
      _seams.push_refresh_status();
    } catch (const std::exception&) {
    }
  }
}

// ---------------------------------------------------------------------------------------------
// the journal sweep

int JorvaneManager::reconcile_journal(bool today_only) {
  auto* b = broker();
  if (!b) return 0;
  Json entries;
  try {
    auto parsed = platform::parse_json(core::get_entries_needing_reconcile(today_only));
    if (!parsed) throw std::runtime_error("réponse du journal illisible");
    if (parsed->is_object() && parsed->contains("error"))
      throw std::runtime_error(platform::str_or(*parsed, "error", "?"));
    entries = *parsed;
  } catch (const std::exception& e) {
    _log_event("RECONCILE_ERROR", e.what(), "ERROR");
    return 0;
  }
  if (!entries.is_array() || entries.empty()) return 0;
  int count = 0;
  for (const auto& e : entries) {
    const std::string id = value_text(e, "id", "");
    const std::string ticker = platform::str_or(e, "ticker", "");
    if (id.empty() || ticker.empty()) continue;
    Json report;
    try {
      report = b->get_fills(ticker, e.contains("t0_epoch") ? e["t0_epoch"] : Json(nullptr));
    } catch (const std::exception&) {
      continue;
    }
    if (!report.is_object()) continue;
    const bool sells = report.contains("sells") && !report["sells"].is_null();
    const bool realized = report.contains("realized_pnl") && !report["realized_pnl"].is_null();
    if (!sells && !realized) continue;
    std::string direction = platform::str_or(e, "direction", "");
    if (direction.empty()) direction = "long";
    // Exit fills that do not yet cover what was bought (a close that left shares open) are not
    // the trade's exit: the entry waits for the rest, as one without any exit does, and stays
    // unconfirmed meanwhile.
    const bool is_short = direction == "short";
    const SideTotals in = totals(report, is_short ? "SELL" : "BUY"), out = totals(report, is_short ? "BUY" : "SELL");
    if (in.qty > 0 && out.qty < in.qty / LEG_TOLERANCE) continue;
    try {
      auto answer = platform::parse_json(core::update_journal_fills(id, report, direction));
      if (answer && answer->is_object() && answer->contains("error"))
        throw std::runtime_error(platform::str_or(*answer, "error", "?"));
    } catch (const std::exception& ex) {
      _log_event("RECONCILE_WARN", ticker + " " + ex.what(), "WARN");
      continue;
    }
    ++count;
    // The banner stays until the broker itself reads the ticker flat: an exit fill alone does not
    // prove that nothing is left.
    Json cf = _close_failed.get();
    if (cf.is_object() && upper(platform::str_or(cf, "ticker", "")) == upper(ticker) &&
        _close_failed_lifts(*b, ticker, cf)) {
      _log_event("CLOSE_FAILED_RESOLVED",
                 ticker + " — fill de sortie réconcilié, position confirmée fermée → bannière levée");
      _close_failed.set(nullptr);
    }
  }
  if (count > 0)
    _log_event("JOURNAL_RECONCILED", std::to_string(count) + " trade(s) réconcilié(s) sur la vérité broker (sweep)");
  return count;
}

bool JorvaneManager::_close_failed_blocks_entry() {
  Json cf = _close_failed.get();
  if (!cf.is_object()) return false;
  auto* b = broker();
  if (!b) return true;
  const std::string ticker = platform::str_or(cf, "ticker", "");
  if (_close_failed_lifts(*b, ticker, cf)) {
    _log_event("CLOSE_FAILED_RESOLVED", ticker + " — position lue à plat chez le broker → bannière levée");
    _close_failed.set(nullptr);
    return false;
  }
  return true;
}

bool JorvaneManager::_close_failed_lifts(brokers::BrokerAdapter& b, const std::string& ticker, const Json& banner) {
  try {
    if (!platform::bool_or(b.get_pnl(ticker), "flat", false)) return false;
    if (!platform::bool_or(banner, "orders_working", false)) return true;
    const Json r = b.close_position(ticker, "long", false);
    const bool withdrawn = answer_flat(r);
    _log_event("SCALE_WITHDRAWN", ticker + " — ordres de la tranche restée active retirés : " +
                                      platform::str_or(r, "message", ""),
               withdrawn ? "WARN" : "ERROR");
    return withdrawn;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zetrona::engine
