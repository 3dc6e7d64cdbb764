/*
 * Scores how close a price sits to a round-number grid and searches for the next qualifying level
 * on either side. Grid membership and its price-dependent tolerance underlie both the integer
 * strength and the continuous force. The searches walk grid candidates and reuse the strength as
 * their filter, and fakeout_risk builds on the upward search. Everything is computed from the
 * arguments, with no shared state.
 */
#include "analysis/psy_levels.hpp"

#include "platform/numbers.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::analysis {

using platform::round_to;

namespace {
constexpr int MAX_CANDIDATES = 60;
}

Json to_json(const std::optional<PsyLevel>& level) {
  Json j = Json::object();
  if (!level) return j;
  j["level"] = level->level;
  j["strength"] = level->strength;
  j["room_pct"] = level->room_pct;
  return j;
}

double _zone_tol(double price, double step) {
  // The cap at 0.4 of a step keeps neighbouring zones apart. At a price of 2 the floor gives 0.05,
  // but on the 0.1 grid it is cut to 0.04; uncapped, adjacent dime zones would meet.
  return std::min(std::max(price * PSY_ZONE_PCT, PSY_ZONE_FLOOR), step * 0.4);
}

bool _on_grid(double price, double step, double tol) {
  double nearest = std::nearbyint(price / step) * step;
  return std::fabs(price - nearest) <= tol + EPS;
}

int psy_strength(double price) {
  if (!std::isfinite(price) || price <= 0) return 0;
  // Coarse grids must be tried first, because a whole dollar also lies on the finer grids and
  // would be given a lower strength.
  if (_on_grid(price, 1.0, _zone_tol(price, 1.0))) return PSY_STRONG;
  if (_on_grid(price, 0.5, _zone_tol(price, 0.5))) return PSY_MEDIUM;
  if (price < PSY_DIME_FADE && _on_grid(price, 0.1, _zone_tol(price, 0.1))) return PSY_WEAK;
  return 0;
}

double psy_force(double price) {
  if (!std::isfinite(price) || price <= 0) return 0.0;
  if (_on_grid(price, 1.0, _zone_tol(price, 1.0))) return 1.0;
  if (_on_grid(price, 0.5, _zone_tol(price, 0.5))) return 0.6;
  if (price < PSY_DIME_FADE && _on_grid(price, 0.1, _zone_tol(price, 0.1))) {
    if (price <= PSY_DIME_FULL) return 0.45;
    // Dime weight falls linearly between the two limits: 2.2 gives 0.45 × 0.8 / 2 = 0.18.
    return round_to(0.45 * (PSY_DIME_FADE - price) / (PSY_DIME_FADE - PSY_DIME_FULL), 3);
  }
  return 0.0;
}

double _grid_step(double price) { return price < PSY_DIME_FADE ? 0.1 : 0.5; }

// The walks count grid points by index (k × step) rather than adding steps, and the first index
// is nudged so that a quotient such as 0.3 ÷ 0.1 = 2.9999… cannot answer the price itself.
std::optional<PsyLevel> next_psy_above(double price, int min_strength) {
  if (!std::isfinite(price) || price <= 0) return std::nullopt;
  const double step = _grid_step(price);
  double k = std::floor(price / step) + 1;
  while (k * step <= price + EPS) k += 1;
  // Candidates too weak for the caller are stepped over, within a bounded number of tries. From
  // 1.23 with a minimum of 2, 1.3 and 1.4 are passed and 1.5 is returned, with 21.951 percent of
  // room.
  for (int n = 0; n < MAX_CANDIDATES; ++n, k += 1) {
    const double cand = k * step;
    const double lvl = round_to(cand, 4);
    const int s = psy_strength(lvl);
    if (s >= min_strength) return PsyLevel{lvl, s, round_to((cand - price) / price * 100.0, 3)};
  }
  return std::nullopt;
}

std::optional<PsyLevel> next_psy_below(double price, int min_strength) {
  if (!std::isfinite(price) || price <= 0) return std::nullopt;
  const double step = _grid_step(price);
  double k = std::ceil(price / step) - 1;
  while (k * step >= price - EPS) k -= 1;
  for (int n = 0; n < MAX_CANDIDATES; ++n, k -= 1) {
    // Zero and negative grid points are not levels, so a low price can have no answer: from 0.3
    // with a minimum of 2, the walk passes 0.2 and 0.1 and ends here.
    if (k <= 0) return std::nullopt;
    const double cand = k * step;
    const double lvl = round_to(cand, 4);
    const int s = psy_strength(lvl);
    if (s >= min_strength) return PsyLevel{lvl, s, round_to((price - cand) / price * 100.0, 3)};
  }
  return std::nullopt;
}

FakeoutRisk fakeout_risk(double price, double near_pct) {
  auto next = next_psy_above(price, PSY_MEDIUM);
  if (!next) return {"NONE", std::nullopt, std::nullopt};
  // A distant level is still reported, but without room_pct. With the default limit, 9.95 has 10
  // at 0.503 percent, which is near enough for HIGH.
  if (next->room_pct > near_pct) return {"NONE", next->level, std::nullopt};
  const char* risk = next->strength == PSY_STRONG ? "HIGH" : next->strength == PSY_MEDIUM ? "MEDIUM" : "LOW";
  return {risk, next->level, next->room_pct};
}

Json to_json(const FakeoutRisk& r) {
  Json j = Json::object();
  j["risk"] = r.risk;
  j["next"] = platform::num_or_null(r.next);
  if (r.room_pct) j["room_pct"] = *r.room_pct;
  return j;
}

}  // namespace zetrona::analysis
