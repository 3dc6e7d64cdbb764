#include "selection/friction_gate.hpp"

#include "platform/numbers.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::selection {

namespace {

using platform::format_fixed;
using platform::format_number;
using platform::round_to;

bool readable(const brokers::DepthLevel& l) { return std::isfinite(l.price) && std::isfinite(l.qty); }

FrictionVerdict refuse(std::string reason) {
  FrictionVerdict v;
  v.verdict = BLOCK;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

Json FrictionVerdict::to_json() const {
  Json j = Json::object();
  j["verdict"] = verdict;
  j["reason"] = reason;
  j["spread_pct"] = platform::num_or_null(spread_pct);
  if (book_read) {
    j["best_bid"] = best_bid;
    j["best_ask"] = best_ask;
    j["slippage_pct"] = platform::num_or_null(slippage_pct);
    j["filled"] = filled;
  }
  j["needs_tape"] = needs_tape;
  return j;
}

Json SlippageEstimate::to_json() const {
  Json j = Json::object();
  j["avg_fill"] = platform::num_or_null(avg_fill);
  j["slippage_pct"] = platform::num_or_null(slippage_pct);
  j["filled"] = filled;
  j["depth_insufficient"] = depth_insufficient;
  return j;
}

std::optional<BestLevel> _best(const std::vector<brokers::DepthLevel>& levels) {
  for (const auto& l : levels)
    if (readable(l) && l.price > 0) return BestLevel{l.price, l.qty};
  return std::nullopt;
}

SlippageEstimate estimate_slippage(const std::vector<brokers::DepthLevel>& asks, double qty) {
  SlippageEstimate empty;
  const auto best = _best(asks);
  if (!best || !std::isfinite(qty) || qty <= 0) return empty;
  double remaining = qty, cost = 0, filled = 0;
  for (const auto& l : asks) {
    if (remaining <= 0) break;
    if (!readable(l) || l.price <= 0 || l.qty <= 0) continue;
    const double take = std::min(remaining, l.qty);
    cost += take * l.price;
    filled += take;
    remaining -= take;
  }
  if (filled <= 0) return empty;
  SlippageEstimate e;
  const double avg = cost / filled;
  e.avg_fill = round_to(avg, 4);
  e.slippage_pct = round_to((avg - best->price) / best->price * 100.0, 3);
  e.filled = round_to(filled, 2);
  e.depth_insufficient = remaining > 0;
  return e;
}

FrictionVerdict friction_gate(const std::optional<brokers::L2Snapshot>& l2_snapshot, double qty, double good_pct,
                              double bad_pct, double max_slippage_pct) {
  if (!l2_snapshot) return refuse("pas de snapshot L2");
  const auto bid = _best(l2_snapshot->bids);
  const auto ask = _best(l2_snapshot->asks);
  if (!bid || !ask || bid->price <= 0) return refuse("carnet incomplet (bid/ask manquant)");
  if (!std::isfinite(qty)) qty = 0;

  FrictionVerdict v;
  v.book_read = true;
  v.best_bid = round_to(bid->price, 4);
  v.best_ask = round_to(ask->price, 4);
  // The thresholds judge the spread as the record shows it, so 1.00/1.01 reads 1.0 % and not a hair
  // above; a crossed or locked book is judged on the prices themselves, since a tight book such as
  // 65,000.0 / 65,000.1 shows 0.000 % once rounded.
  const double spread = round_to((ask->price - bid->price) / bid->price * 100.0, 3);
  v.spread_pct = spread;
  if (ask->price <= bid->price) {
    v.verdict = BLOCK;
    v.reason = "carnet croise (bid " + format_number(v.best_bid) + " >= ask " + format_number(v.best_ask) +
               ") — donnees suspectes";
    return v;
  }

  SlippageEstimate est;
  est.depth_insufficient = false;
  if (qty > 0) est = estimate_slippage(l2_snapshot->asks, qty);
  v.slippage_pct = est.slippage_pct;
  v.filled = est.filled;
  const std::string spread_txt = format_fixed(spread, 2);

  if (qty > 0 && est.depth_insufficient) {
    v.verdict = DISCUTABLE;
    v.needs_tape = true;
    v.reason = "profondeur L2 VISIBLE insuffisante pour la quantite (rempli " + format_number(est.filled) +
               ") — carnet tronque possible, le tape tranche (mur mange vs recharge)";
    return v;
  }
  if (spread >= bad_pct) {
    v.verdict = BLOCK;
    v.reason = "spread " + spread_txt + "% >= seuil dur " + format_number(bad_pct) + "%";
    return v;
  }
  if (est.slippage_pct && *est.slippage_pct > max_slippage_pct) {
    v.verdict = DISCUTABLE;
    v.needs_tape = true;
    v.reason = "slippage " + format_fixed(*est.slippage_pct, 2) + "% > " + format_number(max_slippage_pct) +
               "% (qty traverse trop de niveaux)";
    return v;
  }
  if (spread <= good_pct) {
    v.verdict = PASS;
    v.reason = "spread " + spread_txt + "% <= " + format_number(good_pct) + "% (clair bon)";
    return v;
  }
  v.verdict = DISCUTABLE;
  v.needs_tape = true;
  v.reason = "spread " + spread_txt + "% en zone discutable (" + format_number(good_pct) + "-" +
             format_number(bad_pct) + "%) -> tape + SKILL";
  return v;
}

}  // namespace zetrona::selection
