// Round-number price levels: whole dollars, half dollars and, below three dollars, dimes. A level is
// a zone, not a line (1.05 still counts as the 1.00 level). Pure functions, safe from any thread.
// Callers rely on: strengths 0..3, next-level searches that answer strictly above (below) the price.
#pragma once

#include "platform/json.hpp"

#include <optional>
#include <string>

namespace zetrona::analysis {

inline constexpr int PSY_STRONG = 3;  // whole dollar
inline constexpr int PSY_MEDIUM = 2;  // half dollar; default minimum of the next-level searches
inline constexpr int PSY_WEAK = 1;    // dime, only below PSY_DIME_FADE
inline constexpr double PSY_ZONE_PCT = 0.01;
inline constexpr double PSY_ZONE_FLOOR = 0.05;
inline constexpr double PSY_DIME_FADE = 3.0;
inline constexpr double PSY_DIME_FULL = 1.0;
// Tolerance added to every zone comparison, so an exact boundary (1.05 against 1.00) is inside.
inline constexpr double EPS = 1e-9;

struct PsyLevel {
  double level = 0;     // 4 decimals
  int strength = 0;     // 1..3
  double room_pct = 0;  // distance from the price in percent of the price, 3 decimals, positive
};

// Record form; no level is the empty record.
Json to_json(const std::optional<PsyLevel>& level);

// Half-width of the zone around a grid of `step` at this price.
double _zone_tol(double price, double step = 1.0);
bool _on_grid(double price, double step, double tol);
int psy_strength(double price);
// Continuous companion of psy_strength, 0..1, for weighting only.
double psy_force(double price);
double _grid_step(double price);

std::optional<PsyLevel> next_psy_above(double price, int min_strength = PSY_MEDIUM);
std::optional<PsyLevel> next_psy_below(double price, int min_strength = PSY_MEDIUM);

struct FakeoutRisk {
  std::string risk;                 // "NONE", "MEDIUM", "HIGH" ("LOW" cannot occur)
  std::optional<double> next;       // the next level above of at least medium strength
  std::optional<double> room_pct;   // only when the level is near
};
FakeoutRisk fakeout_risk(double price, double near_pct = 0.7);
Json to_json(const FakeoutRisk& r);

}  // namespace zetrona::analysis
