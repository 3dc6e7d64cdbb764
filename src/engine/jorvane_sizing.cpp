// Position sizing and the small price and quantity rules of the entry and the in-trade actions:
// the size from the trader profile and the candidate's conviction, the tranches, the commission
// floor, the broker's minimum order, the tradable units of quantities and prices, the extended
// hours and the spread read. The trader profile is read from the settings at every sizing, so a
// profile changed between two entries is the one used.
#include "core/config_manager.hpp"
#include "engine/jorvane.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace zetrona::engine {

using platform::format_fixed;
using platform::format_number;
using platform::num_or;
using platform::round_to;

namespace {

constexpr double CAPITAL_CAP = 0.97;
constexpr double COMMISSION_MIN_PER_LEG = 1.0;  // USD

// The whole part of a finite number; 0 otherwise.
double whole(double x) { return std::isfinite(x) ? std::trunc(x) : 0.0; }

// Score fraction of a conviction score of 0 to 5.
double score_fraction(int score) {
  if (score < 0) return 0.0;
  switch (std::min(score, 5)) {
    case 2: return 0.4;
    case 3: return 0.6;
    case 4: return 0.8;
    case 5: return 1.0;
    default: return 0.0;
  }
}

std::string qty_text(double q) {
  return q == std::trunc(q) && std::fabs(q) < 1e15 ? platform::format_int(static_cast<long long>(q)) : format_number(q);
}

}  // namespace

bool JorvaneManager::_is_crypto_broker() const {
  auto* b = broker();
  if (!b) return false;
  const std::string n = b->name();
  return n == "Kraken" || n == "Bitunix";
}

double JorvaneManager::_qty_unit(double qty) const {
  if (_is_crypto_broker()) {
    if (!std::isfinite(qty)) return 0.0;
    return std::max(0.0, round_to(qty, 8));
  }
  return std::max(1.0, whole(qty));
}

double JorvaneManager::_px_unit(double price) const {
  if (_is_crypto_broker()) return price;
  return round_to(price, 2);
}

double JorvaneManager::_px_unit_protective(double price, const std::string& direction) const {
  if (_is_crypto_broker() || !std::isfinite(price)) return price;
  // A hair of tolerance so a price already on the cent is not pushed a cent further.
  const double cents = price * 100.0;
  const double r = direction == "short" ? std::ceil(cents - 1e-6) : std::floor(cents + 1e-6);
  return round_to(r / 100.0, 2);
}

bool JorvaneManager::_is_extended_hours() const {
  const int m = _clock.eastern().minutes_of_day();
  return !(m >= 9 * 60 + 30 && m < 16 * 60);
}

Json JorvaneManager::_sizing_profile() const {
  auto* b = broker();
  return select_trader_profile(core::load_config(), b ? b->name() : "", "intraday");
}

double JorvaneManager::_calc_tranche_qty(double total_qty, int tranche) {
  switch (tranche) {
    case 1: return _qty_unit(total_qty * 0.5);
    case 2: return _qty_unit(total_qty * 0.3);
    case 3: return _qty_unit(total_qty * 0.2);
    default: return _qty_unit(0);
  }
}

double JorvaneManager::_calc_qty(double entry, double stop) {
  const Json cand = _candidate.get();
  auto* b = broker();
  const std::string bname = b ? b->name() : "";
  const bool crypto = bname == "Kraken" || bname == "Bitunix";
  const bool ext = _is_extended_hours();
  // The crypto leverage of the candidate, only with Bitunix, kept within 1..leverage_max.
  auto leverage = [&]() {
    if (bname != "Bitunix") return 1.0;
    double lev = num_or(cand, "jv_leverage", 1.0);
    if (!std::isfinite(lev) || lev == 0.0) lev = 1.0;
    const double max = std::max(1, brain_params().leverage_max);
    return std::clamp(lev, 1.0, static_cast<double>(max));
  };
  auto base_reduction = [&](const Json& profile) {
    double red = 1.0;
    const double ext_red = num_or(profile, "jv_ext_reduction", 1.0);
    if (ext && !crypto && ext_red < 1.0) red *= ext_red;
    if (_protection_mode.load()) red *= 0.5;
    return red;
  };

  // The trader's own quantity (direct trade or approval): a guard-rail, not a sizing.
  double override_qty = 0.0;
  if (auto v = platform::get_number(cand, "_qty_override"); v && *v > 0.0 && *v <= MAX_TRADER_QTY) override_qty = *v;
  // The whole shares (or crypto units) of `x`, without the floor of one: the floor is given only
  // to a share that fits every cap (`fits`).
  auto units = [&](double x) { return crypto ? std::max(0.0, round_to(std::isfinite(x) ? x : 0.0, 8)) : whole(x); };
  auto floor_one = [&](double q, bool fits) {
    if (crypto || q >= 1.0) return q;
    if (fits) return 1.0;
    platform::print_line("[Jorvane] Sizing : une action à $" + format_fixed(entry, 2) +
                         " dépasse le plafond du capital ou le budget de risque → pas de trade");
    return 0.0;
  };
  if (override_qty > 0.0) {
    double q = units(override_qty);
    double cap_usd = std::numeric_limits<double>::infinity();
    try {
      const Json profile = _sizing_profile();
      const double capital = num_or(profile, "capital", 0.0);
      const double lev = leverage();
      const double red = base_reduction(profile);
      if (red < 1.0) {
        q = units(q * red);
        platform::print_line("[Jorvane] Override trader x reductions " + format_fixed(red, 2) + " -> " + qty_text(q));
      }
      if (capital > 0.0 && entry > 0.0) {
        cap_usd = capital * lev * CAPITAL_CAP;
        if (q * entry > cap_usd) {
          q = units(cap_usd / entry);
          platform::print_line("[Jorvane] Override plafonné au capital x" + format_number(CAPITAL_CAP) + " -> " +
                               qty_text(q));
        }
      }
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] Override trader : ") + e.what());
    }
    q = floor_one(q, entry > 0.0 && entry <= cap_usd);
    platform::print_line("[Jorvane] Qty override trader (garde-fou) : " + qty_text(q));
    return q;
  }

  try {
    const Json profile = _sizing_profile();
    const double capital = num_or(profile, "capital", 0.0);
    const double risk = num_or(profile, "risk", 0.0);
    if (!(capital > 0.0) || !(risk > 0.0)) return 0.0;
    const double rps = (entry > 0.0 && stop > 0.0 && entry != stop) ? std::fabs(entry - stop) : 0.0;
    if (!(rps > 0.0) || !std::isfinite(rps)) return 0.0;
    double budget = num_or(profile, "max_risk_usd", 0.0);
    if (!(budget > 0.0)) budget = capital;

    int score = 5;
    if (cand.is_object() && cand.contains("score")) {
      auto s = platform::get_number(cand, "score");
      if (s && std::isfinite(*s)) score = static_cast<int>(std::trunc(*s));
    }
    const double fraction = score_fraction(score);
    if (fraction <= 0.0) {
      platform::print_line("[Jorvane] Score " + std::to_string(score) + " -> sizing 0% -> pas de trade");
      return 0.0;
    }
    double red = std::min(1.0, num_or(cand, "risk_reduction_pct", 100.0) / 100.0);
    red *= base_reduction(profile);
    const double floor = std::clamp(num_or(profile, "jv_min_size_pct", 0.0) / 100.0, 0.0, 1.0);
    const double effective = std::max(fraction * red, floor);
    const double lev = leverage();

    const double q_pos = units(budget * effective * lev / entry);
    const double risk_budget = capital * risk / 100.0 * effective;
    const double q_risk = units(risk_budget / rps);
    std::string mode = platform::to_lower_ascii(platform::str_or(profile, "jv_size_mode", "risk"));
    double q = 0.0;
    const double cap = capital * lev * CAPITAL_CAP;
    // One share fits when its cost is within the position budget and the capital cap, and its
    // risk within the budget that binds the mode (the day's loss limit for "capital").
    bool fits = effective > 0.0 && entry <= budget * effective * lev + 1e-9 && entry <= cap + 1e-9;
    if (mode == "capital") {
      q = q_pos;
      const double limit = std::fabs(_daily_loss_limit.load());
      if (limit > 0.0 && q * rps > limit) q = units(limit / rps);
      if (limit > 0.0) fits = fits && rps <= limit + 1e-9;
    } else {
      q = std::min(q_pos, q_risk);
      fits = fits && rps <= risk_budget + 1e-9;
    }
    if (q * entry > cap) q = units(cap / entry);
    q = floor_one(q, fits);
    platform::print_line("[Jorvane] Sizing " + mode + " (" + (q_risk <= q_pos ? "risk$" : "pos") + ") lev x" +
                         format_number(lev) + " eff " + format_fixed(effective, 2) + " (score " +
                         std::to_string(score) + " frac " + format_fixed(fraction, 2) + " red " + format_fixed(red, 2) +
                         " floor " + format_fixed(floor, 2) + ") budget pos $" + format_fixed(budget, 2) +
                         " risque $" + format_fixed(risk_budget, 2) + " -> qty pos " + qty_text(q_pos) + " / risk " +
                         qty_text(q_risk) + " = " + qty_text(q) + " (risque reel $" + format_fixed(q * rps, 2) + ")");
    return q;
  } catch (const std::exception& e) {
    platform::print_line(std::string("⚠️ Erreur calcul qty : ") + e.what());
    return 0.0;
  }
}

std::pair<double, std::string> JorvaneManager::_apply_commission_filter(double qty, double entry) {
  const BrainParams bp = brain_params();
  if (!bp.commission_filter_enabled || !(qty > 0.0) || !(entry > 0.0)) return {qty, ""};
  const double rate = bp.commission_per_share;
  const double ceiling = bp.max_commission_pct;
  const double leg = std::max(qty * rate, COMMISSION_MIN_PER_LEG);
  const double value = qty * entry;
  const double pct = value > 0.0 ? 2.0 * leg / value * 100.0 : 999.0;
  if (pct <= ceiling) return {qty, ""};
  return {0.0, "commission A/R " + format_fixed(pct, 2) + "% > " + format_fixed(ceiling, 1) + "% (entry $" +
                   format_fixed(entry, 4) + " trop bas pour " + format_fixed(rate, 4) + "$/action) — skip"};
}

std::pair<double, double> JorvaneManager::_broker_min_qty(const std::string& ticker) {
  try {
    auto* b = broker();
    if (!b || !b->offers(brokers::Feature::pair_spec)) return {0.0, 0.0};
    auto spec = b->pair_spec(ticker);
    if (!spec) return {0.0, 0.0};
    const double q = std::isfinite(spec->ordermin) && spec->ordermin > 0.0 ? spec->ordermin : 0.0;
    const double c = std::isfinite(spec->costmin) && spec->costmin > 0.0 ? spec->costmin : 0.0;
    return {q, c};
  } catch (const std::exception& e) {
    platform::print_line("[Jorvane] _broker_min_qty " + ticker + ": " + e.what());
    return {0.0, 0.0};
  }
}

JorvaneManager::SpreadRead JorvaneManager::_check_spread(const std::string& ticker) {
  try {
    const Json q = _seams.get_live_quote ? _seams.get_live_quote(*this, ticker) : _get_live_quote(ticker);
    const double bid = num_or(q, "bid", 0.0), ask = num_or(q, "ask", 0.0);
    if (!(bid > 0.0) || !(ask > 0.0) || !std::isfinite(bid) || !std::isfinite(ask)) return {};
    const double spread = (ask - bid) / ask * 100.0;
    _log_event("SPREAD_CHECK", ticker + " bid:" + format_number(bid) + " ask:" + format_number(ask) +
                                   " spread:" + format_fixed(spread, 2) + "%");
    SpreadRead r;
    r.spread_pct = spread;
    r.wide = spread > 2.0;
    r.ask = ask;
    r.bid = bid;
    return r;
  } catch (const std::exception& e) {
    platform::print_line("[Jorvane] _check_spread " + ticker + ": " + e.what());
    return {};
  }
}

}  // namespace zetrona::engine
