// Swing pivots and readable trendlines. `find_pivots` and the fit helpers are pure. A
// `TrendlineEngine` fits a support through the low pivots and a resistance through the high pivots
// and arms a trigger on a break or a hold; when no line is clear enough it answers none rather than
// a weak one. An engine keeps its last lines and two latches between updates, so a trigger arms once
// and re-arms only after the price has come back. One engine belongs to one caller (no lock).
#pragma once

#include "platform/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::analysis {

struct TrendBar {
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
  std::optional<double> start_ts, end_ts;  // epoch seconds, used to place an anchor time
  double cvd = 0;
};

struct Pivot {
  int i = 0;
  double price = 0;  // the wick: low of a low pivot, high of a high pivot
  double volume = 0;
  bool anomalous = false;
};

// Pivots of `side` ("low" or "high"), oldest first: a bar whose k neighbours on each side all have
// strictly higher lows (strictly lower highs). Ties are not pivots.
std::vector<Pivot> find_pivots(const std::vector<TrendBar>& bars, int k = 2, std::string_view side = "low");

// Median (0.0 when empty; the mean of the two middle values for an even count).
double median(std::vector<double> values);
// An abnormally long wick on `side`: longer than 3 bodies, or for a bar without body longer than
// 0.7 of its range.
bool abnormal_wick(const TrendBar& bar, std::string_view side);

struct LineFit {
  double slope = 0, intercept = 0;
  double residual = 0;  // unweighted root mean square, price units
};
// Weighted least squares of y on x; all weights 1 when `w` is empty or its sum is not positive.
LineFit weighted_fit(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w = {});

struct TrendCandidate {
  std::string orientation;  // "support" or "resistance"
  double slope = 0, intercept = 0;
  std::vector<int> touches;
  int n_touches = 0;
  double readability = 0;
  double residual_pct = 0;  // RMS residual as a fraction of the reference price
  int span = 0;
  double value_at(double x) const { return slope * x + intercept; }
  Json to_json() const;
};

struct VolumeContext {
  bool expand = false, spike = false;
  double median = 0;
  Json to_json() const;
};

struct TrendArm {
  std::string kind;  // "resistance_break" or "support_hold"
  double entry = 0, stop_suggest = 0, line_at = 0;
  std::string vol_mode;  // "high" or "close"
  bool low_vol = false;
  double bar_cvd = 0;
  std::optional<VolumeContext> vol_ctx;
  Json to_json() const;  // with event "TREND_ARM"
};

struct TrendUpdate {
  std::optional<TrendCandidate> support, resistance;
  std::optional<TrendArm> trigger;
  Json to_json() const;
};

class TrendlineEngine {
 public:
  struct Settings {
    int pivot_k = 3;
    int min_touches = 3;
    double touch_tol_pct = 0.35;
    double max_residual_pct = 0.6;
    double min_readability = 0.45;
    int min_span = 8;
    double spike_mult = 4.5;
    double anchor_weight = 2.0;
  };
  TrendlineEngine() = default;
  explicit TrendlineEngine(Settings s);

  // `bars` end with the last completed bar. The anchor (a bar time, else a bar index) is where
  // the support should start from.
  TrendUpdate update(const std::vector<TrendBar>& bars, std::optional<int> anchor_idx = std::nullopt,
                     std::optional<double> anchor_ts = std::nullopt);
  // A rising-wedge warning (converging lines with a rising support), or null.
  Json wedge() const;

  const std::optional<TrendCandidate>& support() const { return _support; }
  const std::optional<TrendCandidate>& resistance() const { return _resistance; }
  const std::optional<TrendArm>& entry_armed() const { return _entry_armed; }
  bool resistance_break_latched() const { return _resistance_break; }
  bool support_hold_latched() const { return _support_hold; }

  struct Anchor {
    int i = 0;
    double price = 0;
  };
  std::optional<TrendCandidate> _best_line(const std::vector<Pivot>& pivots, std::optional<Anchor> anchor,
                                           const std::string& orientation) const;
  VolumeContext _vol_ctx(const std::vector<TrendBar>& bars, int idx) const;

 private:
  Settings _s;
  std::optional<TrendCandidate> _support, _resistance;
  std::optional<TrendArm> _entry_armed;
  bool _resistance_break = false;
  bool _support_hold = false;
};

}  // namespace zetrona::analysis
