// The ways into and out of a session: `start`, `stop`, the injection of a caller's candidate, the
// trader's direct trade, and the day-loss kill switch. Each check-then-change is made in one hold
// of `_lock`; no broker operation, model call or wait runs under it.
#include "engine/jorvane.hpp"

#include "core/config_manager.hpp"
#include "engine/jorvane_text.hpp"
#include "engine/trader_inputs.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::engine {

using platform::format_fixed;

namespace {

constexpr const char* SUPPORT_CONTACT = "support@zetrona.ai";

bool busy_state(EngineState s) {
  return s == EngineState::entry || s == EngineState::hold || s == EngineState::tp1 || s == EngineState::runner;
}

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

Json refusal(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

Json tier_refusal(const std::string& message, const std::string& tier) {
  return Json{{"ok", false}, {"message", message}, {"tier", tier}, {"data_warning", message}};
}

// A finite number above 0, or nullopt.
std::optional<double> positive(const Json& obj, const char* key) {
  auto v = platform::get_number(obj, key);
  if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
  return v;
}

Json warning_json(const std::optional<std::string>& w) { return w ? Json(*w) : Json(nullptr); }

}  // namespace

bool JorvaneManager::_loss_limit_hit(double day) const {
  double limit = _daily_loss_limit.load();
  return limit < 0 && day <= limit;
}

// ---------------------------------------------------------------------------------------------
// start

Json JorvaneManager::start(const std::string& mode, double loss_limit, bool loop_mode) {
  auto* b = broker();
  std::string tier, name;
  std::optional<std::string> data_warning;
  // A limit is a loss: the sign the caller used does not matter, 0 is none.
  const double given_limit = std::isfinite(loss_limit) ? -std::fabs(loss_limit) : -100.0;
  {
    std::lock_guard g(_lock);
    // 1-2. Already running; markets still in development.
    if (_active) return refusal("JORVANE deja actif");
    if (_gateway_refresh) return refusal(GATEWAY_REFRESH_REFUSAL);
    const std::string market = _market_mode.get();
    if (market == "crypto" || market == "forex") {
      bool dev = true;
      std::string lang = "fr";
      try {
        core::ConfigRead r = core::read_config();
        if (r.state == core::ConfigState::unreadable || r.state == core::ConfigState::corrupt) {
          dev = false;
        } else {
          dev = truth_or(r.value, "jv_dev_modes", true);
          lang = platform::str_or(r.value, "lang", "fr");
        }
      } catch (...) {
        dev = false;
      }
      if (!dev) {
        _log_event("DEV_MODE_BLOCK",
                   "START refusé — mode " + market + " en développement (jv_dev_modes absent de config.json)", "WARN");
        std::string text =
            platform::starts_with(lang, "en")
                ? "🚧 " + capitalised(market) +
                      " autonomous mode is under active development and stays locked in this build. The manual flow "
                      "remains open: the scanner proposes, you approve every entry. Want to help test it? Write to " +
                      SUPPORT_CONTACT + "."
                : "🚧 Mode " + market +
                      " autonome en développement actif — verrouillé dans cette version. Le flux manuel reste "
                      "ouvert : le scanner propose, tu approuves chaque entrée. Envie d'aider à le tester ? Écris à " +
                      SUPPORT_CONTACT + ".";
        return refusal(text);
      }
    }
    // 3-4. A candidate waiting; no usable broker.
    if (_state.load() == S_FOCUS && !_candidate.get().is_null())
      return refusal("Candidat en attente d'approbation — approuve ou rejette d'abord");
    if (!b) return refusal("Aucun broker connecté — configure IBKR, Alpaca ou Questrade");
    name = b->name();
    if (!b->connected()) return refusal(name + " non connecté");

    // 5-7. Data tier.
    tier = b->data_tier();
    if (tier.empty()) tier = "NONE";
    if (mode == "AUTO" && market != "forex" &&
        (tier == "DELAYED" || tier == "PAPER" || tier == "NONE" || tier == brokers::BrokerAdapter::TIER_2)) {
      std::string label = (tier == "DELAYED" || tier == brokers::BrokerAdapter::TIER_2) ? "retardées ~15 min"
                          : tier == "PAPER"                                              ? "paper trading"
                          : (tier == "NONE" || tier == brokers::BrokerAdapter::TIER_3)   ? "indisponibles"
                                                                                          : tier;
      std::string m = "JORVANE ne peut pas démarrer — données " + label +
                      ".\nLes entrées et stops seraient calculés sur des prix non-live.\nAbonnement données live "
                      "requis sur " +
                      (name.empty() ? std::string("ton broker") : name) + ".";
      return tier_refusal(m, tier);
    }
    auto live = _data_live_ok();
    if (mode != "AUTO" && (tier == "DELAYED" || tier == "NONE" || tier == brokers::BrokerAdapter::TIER_3) &&
        !live.first)
      return tier_refusal(live.second.value_or(""), tier);
    data_warning = live.second;

    // A capital or a risk that cannot size a trade: no session. The stored profile stays as sent.
    try {
      if (auto r = profile_risk_refusal(select_trader_profile(core::load_config(), name, "intraday")))
        return refusal(*r);
    } catch (const std::exception&) {
      // An unreadable profile is step 9's fallback.
    }

    // 8. The session begins; the day's counters come back from the settings.
    _active = true;
    _mode.set(mode);
    _daily_pnl = 0.0;
    // A remembered position keeps its tranches: its recovery and its booking price them.
    if (_position.get().is_null()) _scale_ins_done = 0;
    _qty_override = 0;  // a quantity typed for an earlier candidate is not this session's
    _limits.restore_or_reset_daily_giveback();
    _protection_mode = false;
    _limits.reset_session();
    _scan_error_alerted = false;
    if (!_limits.counters().known) {
      // Without the day's realized P&L the loss limit cannot be checked: no session.
      _active = false;
      std::string m =
          "🛑 Démarrage refusé — compteurs du jour illisibles (config.json) : la limite de perte journalière ne peut "
          "pas être vérifiée. Corrige ou restaure config.json puis relance.";
      _log_event("DAILY_LIMIT_REACHED", m, "ERROR");
      return Json{{"ok", false}, {"message", m}, {"tier", tier}, {"counters_unknown", true}};
    }

    // 9. Session settings from the trader profile.
    try {
      Json settings = core::load_config();
      Json profile = select_trader_profile(settings, name, "intraday");
      auto max_loss = platform::get_number(profile, "daily_max_loss");
      double limit = (max_loss && std::isfinite(*max_loss) && *max_loss > 0) ? -std::fabs(*max_loss) : given_limit;
      _daily_loss_limit = limit;
      auto max_trades = platform::get_number(profile, "max_trades");
      _max_trades_day = (max_trades && *max_trades > 0 && *max_trades == std::floor(*max_trades) && *max_trades < 1e6)
                            ? static_cast<int>(*max_trades)
                            : 0;
      _continuous_session = truth_or(profile, "jv_continuous_session", false);
      _daily_target = platform::num_or(profile, "jv_daily_target", 0.0);
      _max_trades_hot = static_cast<int>(platform::int_or(profile, "jv_max_trades_hot", 0));
      double gb = platform::num_or(profile, "jv_daily_giveback_pct", 30.0);
      if (gb == 0.0 || !std::isfinite(gb)) gb = 30.0;
      _daily_giveback = std::clamp(gb, 0.0, 100.0) / 100.0;
      double capital = platform::num_or(profile, "capital", 0.0), risk = platform::num_or(profile, "risk", 0.0);
      double max_risk = platform::num_or(profile, "max_risk_usd", 0.0);
      int cap = _max_trades_day.load();
      if (capital > 0 && risk > 0)
        _per_trade_risk = capital * risk / 100.0;
      else if (max_risk > 0)
        _per_trade_risk = max_risk;
      else
        _per_trade_risk = std::fabs(limit) / (cap > 0 ? cap : 1);
      _scaling_enabled = truth_or(profile, "scaling_enabled", false);
      _max_scale_ins = static_cast<int>(platform::int_or(profile, "max_scale_ins", 2));
    } catch (const std::exception& e) {
      _daily_loss_limit = given_limit;
      _max_trades_day = 0;
      platform::print_line(std::string("⚠️ JORVANE start — lecture profil : ") + e.what());
    }

    // 10. Scanning from a clean slate.
    _state = S_SCANNING;
    _stop_monitor.clear();
    clear_log();
    _rejected_today.set({});
    _session_owner.set(std::string("jorvane"));
    _loop_mode = loop_mode;
  }

  // 12-14.
  _load_brain_params();
  if (_reentry) _reentry->clear_day();
  _log_event("START", "mode=" + mode + " broker=" + name + " tier=" + tier +
                          " auto-scan loss_limit=$" + num_text(_daily_loss_limit.load()) + " max_trades=" +
                          (_max_trades_day.load() > 0 ? std::to_string(_max_trades_day.load()) : "illimité") +
                          " scaling=" + (_scaling_enabled.load() ? "ON" : "OFF"));

  // 15. Recovery of a position a stop could not close. Only a broker that reports it flat makes the
  // engine forget it; an unreadable answer keeps it and refuses the start.
  Json pos = _position.get();
  if (!pos.is_null()) {
    std::string ticker = platform::str_or(pos, "ticker", platform::str_or(pos, "pair", "?"));
    Json pnl;
    std::string error;
    try {
      pnl = b->get_pnl(ticker);
    } catch (const std::exception& e) {
      error = e.what();
    }
    const bool flat = error.empty() && platform::bool_or(pnl, "flat", false);
    const auto qty = platform::get_number(pnl, "qty");
    const bool open = error.empty() && !flat && qty && std::fabs(*qty) > 0;
    if (open) {
      _log_event("RECOVERY",
                 "⚠️ Position " + ticker + " détectée (qty=" + value_text(pnl, "qty") +
                     ") — JORVANE reprend la surveillance (state était IDLE)",
                 "WARN");
      {
        std::lock_guard g(_lock);
        _state = S_HOLD;
      }
      _start_monitor_thread();
      return Json{{"ok", true},
                  {"message", "🔄 JORVANE reprend surveillance " + ticker + " (recovery)"},
                  {"tier", tier},
                  {"data_warning", warning_json(data_warning)}};
    }
    if (flat) {
      _log_event("RECOVERY", "Position " + ticker + " déjà fermée côté broker — nettoyage", "WARN");
      // Its stop filled while nobody watched: the trade is booked from the broker's fills as one
      // the broker closed (one journal entry, one realized add), and the day's loss below counts it.
      _finalize_trade(ticker, platform::num_or(pos, "pnl", 0.0), "FILLED_BY_BROKER", true, Json(0), std::nullopt,
                      false);
      _daily_pnl = 0.0;
    } else {
      if (error.empty()) error = platform::str_or(pnl, "message", "P&L illisible");
      _log_event("RECOVERY_ERROR",
                 "Position " + ticker + " : état broker illisible (" + error + ") — position conservée, démarrage refusé",
                 "ERROR");
      {
        std::lock_guard g(_lock);
        _state = S_IDLE;
        _active = false;
      }
      return Json{{"ok", false},
                  {"message", "⚠️ Position " + ticker + " : état au broker illisible (" + error +
                                  ") — JORVANE ne démarre pas tant qu'elle n'est pas vérifiée."},
                  {"tier", tier}};
    }
  }

  // 16. The day is already lost (a remembered trade booked above counts).
  const double realized = _limits.counters().session_realized;
  if (_position.get().is_null() && _loss_limit_hit(realized)) {
    const double limit = _daily_loss_limit.load();
    _log_event("DAILY_LIMIT_REACHED",
               "🛑 Démarrage refusé — limite de perte journalière déjà atteinte (réalisé $" + format_fixed(realized, 2) +
                   " ≤ $" + format_fixed(limit, 2) +
                   "). Aucun scan, aucun trade aujourd'hui. Le compteur se remet à zéro au prochain jour de bourse.",
               "ERROR");
    {
      std::lock_guard g(_lock);
      _state = S_IDLE;
      _active = false;
    }
    return Json{{"ok", false},
                {"message", "🛑 Limite de perte journalière atteinte ($" + format_fixed(realized, 2) + " / $" +
                                format_fixed(limit, 2) + ") — JORVANE ne démarre pas. Reprise demain."},
                {"tier", tier},
                {"daily_limit_reached", true}};
  }

  // 17. A positive limit was read as a loss: the answer says so on a line of its own.
  std::string message = "JORVANE démarre — " + name + " " + tier + " mode " + mode;
  if (std::isfinite(loss_limit) && loss_limit > 0 && _daily_loss_limit.load() == given_limit) {
    std::string note = "ℹ️ Perte max du jour saisie $" + format_fixed(loss_limit, 2) + " : lue comme une perte, limite $" +
                       format_fixed(given_limit, 2) + ".";
    platform::print_line("🦅 " + note);
    message += "\n" + note;
  }
  _start_scan_thread();
  return Json{{"ok", true},
              {"message", message},
              {"data_warning", warning_json(data_warning)},
              {"tier", tier}};
}

// ---------------------------------------------------------------------------------------------
// stop

Json JorvaneManager::stop() {
  {
    std::lock_guard g(_lock);
    if (!_active) return refusal("JORVANE n'est pas actif");
    _active = false;
    _stop_monitor.set();
  }
  _end_focus_loop();
  _log_event("STOP", "Arret manuel", "WARN");
  if (_pm_intel) {
    try {
      _pm_intel->stop();
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] pm_intel stop: ") + e.what());
    }
  }

  Json pos = _position.get();
  auto* b = broker();
  const std::string ticker = platform::str_or(pos, "ticker", "");
  // Only the first caller that claims the position closes it: a monitor exit or a flash close
  // already under way finalises it itself.
  if (!pos.is_null() && !ticker.empty() && b && b->connected() && _claim_close(ticker)) {
    const std::string direction = platform::str_or(pos, "direction", "long");
    Json res;
    try {
      res = _seams.close_position(*this, ticker, "KILL_SWITCH", true, direction);
    } catch (const std::exception& e) {
      res = Json{{"ok", false}, {"flat", false}, {"remaining", nullptr}, {"message", e.what()}};
    }
    _log_event("CLOSE_POSITION", platform::str_or(res, "message", ""), "WARN");
    try {
      // An answer without `flat` counts as closed (the close result's contract).
      _seams.finalize_trade(*this, _daily_pnl.load(), "KILL_SWITCH", platform::bool_or(res, "flat", true),
                            res.contains("remaining") ? res["remaining"] : Json(nullptr));
    } catch (const std::exception& e) {
      _log_event("JOURNAL_ERROR", e.what(), "ERROR");
    }
  }

  // A start made meanwhile owns the state now: leave it alone.
  std::string dropped;
  {
    std::lock_guard g(_lock);
    if (_active) return Json{{"ok", true}, {"message", "JORVANE arrete"}};
    Json cand = _candidate.exchange(nullptr);
    _qty_override = 0;
    if (!cand.is_null()) dropped = platform::str_or(cand, "ticker", platform::str_or(cand, "pair", "?"));
    _pending_approval = false;
    _state = S_IDLE;
  }
  if (!dropped.empty()) _log_event("CANDIDATE_CLEARED", dropped + " -- annule par stop", "WARN");
  return Json{{"ok", true}, {"message", "JORVANE arrete"}};
}

// ---------------------------------------------------------------------------------------------
// the broker session's daily refresh

bool JorvaneManager::begin_gateway_refresh() {
  std::lock_guard g(_lock);
  if (_active || _gateway_refresh || busy_state(_state.load()) || !_position.get().is_null()) return false;
  _gateway_refresh = true;
  return true;
}

void JorvaneManager::end_gateway_refresh() {
  std::lock_guard g(_lock);
  _gateway_refresh = false;
}

// ---------------------------------------------------------------------------------------------
// injection

Json JorvaneManager::inject_candidate(const Json& candidate, const std::string& market_mode) {
  {
    std::lock_guard g(_lock);
    if (!_active) return refusal("JORVANE non actif — lance JORVANE d'abord");
    State s = _state.load();
    if (s == S_FOCUS || busy_state(s))
      return refusal(std::string("JORVANE occupe (") + state_name(s) +
                     ") — injection impossible (IDLE/SCANNING seulement)");
    auto* b = broker();
    if (!b || !b->connected()) return refusal("Broker non connecté");
  }

  // The record comes from outside: a strict ticker, finite prices, and none of the engine's own
  // "_" fields (a page must not set the quantity override).
  const std::string invalid = "Candidat invalide — ticker/entry/stop/target manquants";
  if (!candidate.is_object()) return refusal(invalid);
  const std::string ticker = platform::to_upper_ascii(platform::trim(platform::str_or(candidate, "ticker", "")));
  if (ticker.empty() || !is_strict_ticker(ticker) || !positive(candidate, "entry") || !positive(candidate, "stop") ||
      !positive(candidate, "target"))
    return refusal(invalid);
  Json record = Json::object();
  for (auto it = candidate.begin(); it != candidate.end(); ++it)
    if (!platform::starts_with(it.key(), "_")) record[it.key()] = it.value();
  record["ticker"] = ticker;

  std::string state_now;
  {
    std::lock_guard g(_lock);
    State s = _state.load();
    if (_active && (s == S_IDLE || s == S_SCANNING) && _candidate.get().is_null()) {
      _market_mode.set(market_mode);
      _candidate.set(record);
      _pending_approval = false;
      _state = S_FOCUS;
    } else {
      state_now = state_name(s);
    }
  }
  if (!state_now.empty()) {
    _log_event("INJECT_ABORT", "Injection annulee -- JORVANE occupe/inactif (" + state_now + ")", "WARN");
    return refusal("Injection annulee -- etat " + state_now);
  }
  _log_event("CANDIDATE_INJECTED", ticker + " score:" + value_text(record, "score") + "★ entry:" +
                                       value_text(record, "entry") + " stop:" + value_text(record, "stop") +
                                       " target:" + value_text(record, "target") + " — bypass scan depuis scanner");
  _start_focus_thread();
  return Json{{"ok", true}, {"message", ticker + " injecté en FOCUS — JORVANE prend le relais"}};
}

// ---------------------------------------------------------------------------------------------
// direct trade

Json JorvaneManager::jv_trade_ticker(const std::string& ticker_in, double entry_ov, double stop_ov, double target_ov,
                                     double qty_ov, double scaling_pct) {
  auto live = _data_live_ok();
  if (!live.first) return refusal(live.second.value_or(""));
  const std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  if (ticker.empty()) return refusal("Ticker manquant");
  if (!is_strict_ticker(ticker)) return refusal("Ticker invalide — lettres, chiffres, '.', '-' ou '/' seulement");
  // A negative order value is a typing error, never "none": refused rather than ignored.
  for (const auto& [field, value] : {std::pair<const char*, double>{"prix d'entrée", entry_ov}, {"stop", stop_ov},
                                     {"objectif", target_ov}, {"quantité", qty_ov}, {"scaling (%)", scaling_pct}})
    if (auto r = order_value_refusal(field, value)) return refusal(*r);
  try {
    if (auto r = profile_risk_refusal(_sizing_profile())) return refusal(*r);
  } catch (const std::exception&) {
    // The sizing reads the profile again and refuses a trade it cannot size.
  }
  // A typed quantity is a finite number of shares within bounds, its scaling a finite percentage.
  const double scaled_qty = qty_ov * (std::isfinite(scaling_pct) ? scaling_pct : 100.0) / 100.0;
  if (std::isnan(qty_ov) || (qty_ov > 0 && (!std::isfinite(scaled_qty) || qty_ov > MAX_TRADER_QTY ||
                                            scaled_qty > MAX_TRADER_QTY || scaled_qty < 0)))
    return refusal("Quantité invalide — nombre d'actions entre 1 et 10000000");
  _ensure_giveback_restored();

  // One hold for every reason to refuse: a position, a live monitor or a running session.
  auto refuse_now = [&]() -> std::optional<Json> {
    State s = _state.load();
    Json pos = _position.get();
    if (busy_state(s) || !pos.is_null())
      return refusal("🦅 JORVANE — position ouverte sur " + platform::str_or(pos, "ticker", "?") +
                     " — veuillez attendre la fin de la session en cours ou appuyez sur STOP");
    if (_active && (s == S_FOCUS || s == S_SCANNING))
      return refusal(std::string("🦅 JORVANE déjà actif (") + state_name(s) +
                     ") — veuillez attendre la fin de la session en cours ou appuyez sur STOP");
    if (_gateway_refresh) return refusal(GATEWAY_REFRESH_REFUSAL);
    auto* b = broker();
    if (!b || !b->connected()) return refusal("Broker non connecté");
    return std::nullopt;
  };
  {
    std::lock_guard g(_lock);
    if (auto r = refuse_now()) return *r;
  }
  // A monitor that has not returned yet (a trade just finalised) gets 2 s to end.
  for (int i = 0; i < 20 && _monitor_alive(); ++i) _clock.sleep_for(std::chrono::milliseconds(100));
  if (_monitor_alive()) {
    _log_event("MONITOR_LEGACY_WARN", "Ancien monitor toujours vivant apres join(2s) avant trade direct", "WARN");
    return refusal("🦅 JORVANE — l'ancienne surveillance de position tourne encore — réessaie dans un instant");
  }

  auto* b = broker();
  if (!b) return refusal("Broker non connecté");
  // The direct trade trades in the market of its own ticker, whatever the page selected last.
  const std::string market = b->is_crypto() ? "crypto" : "intraday";
  double price = 0, ask = 0;
  try {
    Json q = b->get_quote(ticker);
    auto p = platform::get_number(q, "price");
    if (!p || !std::isfinite(*p) || *p <= 0) p = platform::get_number(q, "ask");
    auto a = platform::get_number(q, "ask");
    price = (p && std::isfinite(*p)) ? *p : 0.0;
    ask = (a && std::isfinite(*a) && *a > 0) ? *a : price;
    if (!(price > 0)) return refusal(ticker + " — quote indisponible");
    if (market == "intraday" && price < 0.50)
      return refusal(ticker + " — prix $" + format_fixed(price, 4) + " < $0.50 (nano-cap disqualifié)");
    auto spread = platform::get_number(q, "spread_pct");
    if (spread && std::isfinite(*spread) && *spread > 3.0)
      return refusal(ticker + " — spread " + format_fixed(*spread, 1) + "% > 3%");
  } catch (const std::exception& e) {
    return refusal(ticker + " — erreur quote : " + e.what());
  }

  // Plan from the intraday profile, whatever the market.
  double stop = 0, target = 0;
  try {
    Json settings = core::load_config();
    Json profile = settings.value("trader_profile_intraday", Json::object());
    if (!profile.is_object() || profile.empty()) profile = settings.value("trader_profile", Json::object());
    double stop_pct = platform::num_or(profile, "stop_pct", 5.0);
    double rr = platform::num_or(profile, "rr", 2.0);
    if (!std::isfinite(stop_pct) || stop_pct == 0) stop_pct = 5.0;
    if (!std::isfinite(rr) || rr == 0) rr = 2.0;
    stop = platform::round_to(ask * (1 - stop_pct / 100.0), 4);
    target = platform::round_to(ask + (ask - stop) * rr, 4);
  } catch (const std::exception&) {
    stop = target = 0;
  }
  auto override_of = [](double v) { return std::isfinite(v) && v > 0; };
  double entry = override_of(entry_ov) ? entry_ov : ask;
  if (override_of(stop_ov)) stop = stop_ov;
  if (override_of(target_ov)) target = target_ov;

  // Enrichment: only warned about when it fails.
  double relvol = 0, relvol_intraday = 0, change_pct = 0, float_shares = 0;
  if (b->offers(brokers::Feature::get_volume_profile)) {
    try {
      Json vp = b->get_volume_profile(ticker);
      relvol = platform::num_or(vp, "relvol", 0.0);
      relvol_intraday = platform::num_or(vp, "relvol_intraday", 0.0);
      change_pct = platform::num_or(vp, "change_pct", 0.0);
    } catch (const std::exception& e) {
      platform::print_line("  ⚠️ Volume profile " + ticker + " : " + e.what());
    }
  }
  if (_seams.float_shares) {
    try {
      if (auto f = _seams.float_shares(ticker); f && std::isfinite(*f) && *f > 0) float_shares = std::floor(*f);
    } catch (const std::exception& e) {
      platform::print_line("  ⚠️ Float " + ticker + " : " + e.what());
    }
  }

  Json cand = Json::object();
  cand["ticker"] = ticker;
  cand["price"] = price;
  cand["entry"] = entry;
  cand["stop"] = stop;
  cand["target"] = target;
  cand["score"] = 5;
  cand["confidence"] = 80;
  cand["squeeze_score"] = 0;
  cand["verdict_class"] = "manual";
  cand["verdict_sub"] = "Trade manuel — tape reader décide l'entrée (Chemin B strict)";
  cand["scan_source"] = "manual";
  cand["direction"] = "long";
  cand["market_mode"] = "stock";
  cand["relvol"] = platform::round_to(relvol, 1);
  cand["relvol_intraday"] = platform::round_to(relvol_intraday, 1);
  cand["float"] = static_cast<long long>(float_shares);
  cand["change_pct"] = platform::round_to(change_pct, 1);
  long long qty_override = 0;
  if (override_of(qty_ov)) {
    double pct = std::isfinite(scaling_pct) ? scaling_pct : 100.0;
    qty_override = std::max(1LL, static_cast<long long>(std::floor(scaled_qty)));
    platform::print_line("  📏 Qty override: " + num_text(qty_ov) + " × " + num_text(pct) +
                         "% = " + std::to_string(qty_override));
    cand["_qty_override"] = qty_override;  // the quantity goes with this candidate only
  }

  _load_brain_params();
  {
    std::lock_guard g(_lock);
    if (auto r = refuse_now()) return *r;
    if (_monitor_alive())
      return refusal("🦅 JORVANE — l'ancienne surveillance de position tourne encore — réessaie dans un instant");
    // Any loop of an earlier session retires at its next turn.
    ++_scan_session_id;
    _qty_override = qty_override;
    _market_mode.set(market);
    _focus_timeout_override = 300;
    _active = true;
    _candidate.set(cand);
    _pending_approval = false;
    _state = S_FOCUS;
    _stop_monitor.clear();
    _session_owner.set(std::string("zetrona_ai"));
    _continuous_session = false;
  }
  _log_event("ZETRONA_AI_TRADE",
             "🤖 Trade direct " + ticker + " @ ask $" + format_fixed(ask, 4) + " — tape Chemin B (seuils stricts)");
  _add_to_watchlist(ticker, "zetrona_ai", 0, 0.0, "", 3.0);
  _start_focus_thread();
  return Json{{"ok", true}, {"message", "🤖 Zetrona AI — FOCUS " + ticker + " @ $" + format_fixed(ask, 4)},
              {"candidate", cand}};
}

// ---------------------------------------------------------------------------------------------
// kill switch

bool JorvaneManager::_check_limits() {
  const bool open = !_position.get().is_null();
  DayCounters c = _limits.counters();
  if (!c.known) {
    _limits.ensure_giveback_restored();
    c = _limits.counters();
  }
  if (!c.known && !open) {
    // No order on a day whose loss cannot be read; an open position is judged below instead.
    _log_event("DAILY_LIMIT_REACHED",
               "🛑 Compteurs du jour illisibles (config.json) — aucune entrée tant que la perte du jour ne peut pas "
               "être vérifiée",
               "ERROR");
    if (_active) stop();
    return true;
  }
  const double day = c.session_realized + (open ? _daily_pnl.load() : 0.0);
  if (!_loss_limit_hit(day)) return false;
  _log_event("KILL_SWITCH",
             "Daily max loss — P&L jour $" + format_fixed(day, 2) + " <= $" + format_fixed(_daily_loss_limit.load(), 2),
             "ERROR");
  stop();
  return true;
}

}  // namespace zetrona::engine
