#include "analysis/trendline.hpp"

#include "platform/numbers.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::analysis {

using platform::round_to;

namespace {
constexpr double MIN_BODY = 1e-9;
constexpr double FLAT_SLOPE = 1e-6;
constexpr size_t MAX_LINE_PIVOTS = 6;
}  // namespace

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

bool abnormal_wick(const TrendBar& b, std::string_view side) {
  const double wick = side == "high" ? b.high - std::max(b.open, b.close) : std::min(b.open, b.close) - b.low;
  if (wick <= 0) return false;
  const double body = std::fabs(b.close - b.open);
  if (body > MIN_BODY) return wick > 3 * body;
  const double range = b.high - b.low;
  return range > 0 && wick > 0.7 * range;
}

std::vector<Pivot> find_pivots(const std::vector<TrendBar>& bars, int k, std::string_view side) {
  std::vector<Pivot> out;
  const int n = static_cast<int>(bars.size());
  if (k < 0 || n < 2 * k + 1) return out;
  const bool low = side != "high";
  for (int i = k; i <= n - k - 1; ++i) {
    const double p = low ? bars[i].low : bars[i].high;
    bool pivot = true;
    for (int j = i - k; j <= i + k && pivot; ++j) {
      if (j == i) continue;
      pivot = low ? bars[j].low > p : bars[j].high < p;
    }
    if (pivot) out.push_back({i, p, bars[i].volume, abnormal_wick(bars[i], low ? "low" : "high")});
  }
  return out;
}

LineFit weighted_fit(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w_in) {
  LineFit f;
  const size_t n = std::min(x.size(), y.size());
  if (n < 2) {
    f.intercept = n ? y[0] : 0.0;
    return f;
  }
  std::vector<double> w(n, 1.0);
  if (w_in.size() >= n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += w_in[i];
    if (sum > 0) w.assign(w_in.begin(), w_in.begin() + static_cast<long>(n));
  }
  double sw = 0, sx = 0, sy = 0;
  for (size_t i = 0; i < n; ++i) sw += w[i], sx += w[i] * x[i], sy += w[i] * y[i];
  const double mx = sx / sw, my = sy / sw;
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxx += w[i] * (x[i] - mx) * (x[i] - mx);
    sxy += w[i] * (x[i] - mx) * (y[i] - my);
  }
  if (sxx == 0) {
    f.intercept = my;
    return f;
  }
  f.slope = sxy / sxx;
  f.intercept = my - f.slope * mx;
  double ss = 0;
  for (size_t i = 0; i < n; ++i) {
    double r = y[i] - (f.slope * x[i] + f.intercept);
    ss += r * r;
  }
  f.residual = std::sqrt(ss / static_cast<double>(n));
  return f;
}

Json TrendCandidate::to_json() const {
  Json j = Json::object();
  j["orientation"] = orientation;
  j["slope"] = round_to(slope, 6);
  j["n_touches"] = n_touches;
  j["readability"] = round_to(readability, 3);
  j["residual_pct"] = round_to(residual_pct, 4);
  j["span"] = span;
  return j;
}

Json VolumeContext::to_json() const {
  Json j = Json::object();
  j["expand"] = expand;
  j["spike"] = spike;
  j["median"] = median;
  return j;
}

Json TrendArm::to_json() const {
  Json j = Json::object();
  j["event"] = "TREND_ARM";
  j["kind"] = kind;
  j["entry"] = entry;
  j["stop_suggest"] = stop_suggest;
  j["line_at"] = line_at;
  j["vol_mode"] = vol_mode;
  j["low_vol"] = low_vol;
  j["bar_cvd"] = bar_cvd;
  j["vol_ctx"] = vol_ctx ? vol_ctx->to_json() : Json(nullptr);
  return j;
}

Json TrendUpdate::to_json() const {
  Json j = Json::object();
  j["support"] = support ? support->to_json() : Json(nullptr);
  j["resistance"] = resistance ? resistance->to_json() : Json(nullptr);
  j["trigger"] = trigger ? trigger->to_json() : Json(nullptr);
  return j;
}

TrendlineEngine::TrendlineEngine(Settings s) : _s(s) { _s.anchor_weight = std::max(1.0, _s.anchor_weight); }

std::optional<TrendCandidate> TrendlineEngine::_best_line(const std::vector<Pivot>& pivots,
                                                          std::optional<Anchor> anchor,
                                                          const std::string& orientation) const {
  std::vector<Pivot> used;
  for (const auto& p : pivots)
    if (!p.anomalous) used.push_back(p);
  if (used.size() < (anchor ? 1u : 2u)) return std::nullopt;
  if (used.size() > MAX_LINE_PIVOTS) used.erase(used.begin(), used.end() - MAX_LINE_PIVOTS);

  std::vector<double> positive;
  for (const auto& p : used)
    if (p.volume > 0) positive.push_back(p.volume);
  const double med = median(positive);

  std::vector<double> xs, ys, ws;
  const bool anchor_first = anchor && anchor->i < used.front().i;
  if (anchor_first) {
    xs.push_back(anchor->i);
    ys.push_back(anchor->price);
    ws.push_back(_s.anchor_weight);
  }
  for (const auto& p : used) {
    xs.push_back(p.i);
    ys.push_back(p.price);
    ws.push_back(med > 0 ? (p.volume > 0 ? std::clamp(p.volume / med, 0.5, 1.5) : 0.5) : 1.0);
  }
  const LineFit fit = weighted_fit(xs, ys, ws);
  if (orientation == "support" && fit.slope < -FLAT_SLOPE) return std::nullopt;
  if (orientation == "resistance" && fit.slope > FLAT_SLOPE) return std::nullopt;

  std::vector<double> prices;
  for (const auto& p : used) prices.push_back(p.price);
  double ref = prices.empty() ? (ys.empty() ? 1.0 : ys.back()) : median(prices);
  if (ref <= 0) return std::nullopt;
  const double resid_frac = fit.residual / ref;
  const double tol = ref * _s.touch_tol_pct / 100.0;

  TrendCandidate c;
  c.orientation = orientation;
  c.slope = fit.slope;
  c.intercept = fit.intercept;
  for (const auto& p : pivots)
    if (std::fabs(c.value_at(p.i) - p.price) <= tol) c.touches.push_back(p.i);
  if (anchor && std::fabs(c.value_at(anchor->i) - anchor->price) <= tol &&
      std::find(c.touches.begin(), c.touches.end(), anchor->i) == c.touches.end())
    c.touches.push_back(anchor->i);
  c.n_touches = static_cast<int>(c.touches.size());
  c.residual_pct = resid_frac;
  c.span = used.back().i - (anchor_first ? anchor->i : used.front().i);

  const double touch_f = std::min(c.n_touches / 4.0, 1.0);
  const double fit_f = std::max(0.0, 1.0 - resid_frac / (_s.max_residual_pct / 100.0));
  const double span_f = std::min(static_cast<double>(c.span) / std::max(_s.min_span, 1), 1.0);
  c.readability = touch_f * fit_f * span_f;
  if (c.n_touches < _s.min_touches || c.readability < _s.min_readability) return std::nullopt;
  return c;
}

VolumeContext TrendlineEngine::_vol_ctx(const std::vector<TrendBar>& bars, int idx) const {
  VolumeContext v;
  const int from = std::max(0, idx - 6);
  std::vector<double> prior;
  for (int i = from; i < idx; ++i) prior.push_back(bars[static_cast<size_t>(i)].volume);
  if (prior.size() < 3) return v;
  const double med = median(prior);
  const size_t early_n = prior.size() / 2;  // the later half takes the extra bar of an odd count
  double early = 0, late = 0;
  for (size_t i = 0; i < prior.size(); ++i) (i < early_n ? early : late) += prior[i];
  early /= static_cast<double>(early_n);
  late /= static_cast<double>(prior.size() - early_n);
  const bool building = late > early * 1.05;
  const double vol = bars[static_cast<size_t>(idx)].volume;
  const bool expansion = med > 0 && vol >= 1.6 * med;
  v.spike = med > 0 && vol >= _s.spike_mult * med;
  v.expand = expansion || building;
  v.median = round_to(med, 2);
  return v;
}

TrendUpdate TrendlineEngine::update(const std::vector<TrendBar>& bars, std::optional<int> anchor_idx,
                                    std::optional<double> anchor_ts) {
  _entry_armed.reset();
  TrendUpdate out;
  const int n = static_cast<int>(bars.size());
  if (n < 2 * _s.pivot_k + 1) return out;

  std::optional<Anchor> anchor;
  if (anchor_ts) {
    for (int i = 0; i < n; ++i) {
      const auto& b = bars[static_cast<size_t>(i)];
      if (!b.start_ts) continue;
      const double end = b.end_ts ? *b.end_ts : *b.start_ts;
      if (*b.start_ts <= *anchor_ts && end >= *anchor_ts) {
        anchor = Anchor{i, b.low};
        break;
      }
    }
  } else if (anchor_idx && *anchor_idx >= 0 && *anchor_idx < n) {
    anchor = Anchor{*anchor_idx, bars[static_cast<size_t>(*anchor_idx)].low};
  }

  _support = _best_line(find_pivots(bars, _s.pivot_k, "low"), anchor, "support");
  _resistance = _best_line(find_pivots(bars, _s.pivot_k, "high"), std::nullopt, "resistance");

  const int last_i = n - 1;
  const TrendBar& last = bars.back();
  auto arm = [&](const char* kind, double entry, double line, const char* mode, bool low_vol,
                 std::optional<VolumeContext> ctx) {
    TrendArm a;
    a.kind = kind;
    a.entry = round_to(entry, 4);
    a.stop_suggest = round_to(line * 0.997, 4);
    a.line_at = round_to(line, 4);
    a.vol_mode = mode;
    a.low_vol = low_vol;
    a.bar_cvd = round_to(last.cvd, 2);
    a.vol_ctx = ctx;
    _entry_armed = a;
  };

  if (_resistance) {
    const double L = _resistance->value_at(last_i);
    const VolumeContext ctx = _vol_ctx(bars, last_i);
    if (_resistance_break && last.close < L) _resistance_break = false;
    if (last.high > L && !_resistance_break) {
      if (ctx.expand)
        arm("resistance_break", std::max(last.close, L), L, "high", false, ctx);
      else if (last.close > L)
        arm("resistance_break", std::max(last.close, L), L, "close", true, ctx);
      if (_entry_armed) _resistance_break = true;
    }
  } else {
    _resistance_break = false;
  }

  if (!_entry_armed) {
    if (_support) {
      const double L = _support->value_at(last_i);
      std::vector<double> lows;
      for (int i : _support->touches)
        if (i >= 0 && i < n) lows.push_back(bars[static_cast<size_t>(i)].low);
      double base = median(lows);
      if (base == 0) base = L;
      const double tol = base * _s.touch_tol_pct / 100.0;
      const bool touched = last.low <= L + tol;
      const bool held = last.close >= L;
      if (_support_hold && !touched) _support_hold = false;
      double prev_high = 0.0;
      for (int i = std::max(0, last_i - 2); i < last_i; ++i)
        prev_high = std::max(prev_high, bars[static_cast<size_t>(i)].high);
      const bool new_high = last.high > prev_high;
      if (touched && held && new_high && !_support_hold) {
        arm("support_hold", last.high, L, "high", false, std::nullopt);
        _support_hold = true;
      }
    } else {
      _support_hold = false;
    }
  }

  out.support = _support;
  out.resistance = _resistance;
  out.trigger = _entry_armed;
  return out;
}

Json TrendlineEngine::wedge() const {
  if (!_support || !_resistance) return nullptr;
  if (!(_resistance->slope < _support->slope && _support->slope > 0)) return nullptr;
  Json j = Json::object();
  j["wedge"] = "RISING_WEDGE";
  j["support_slope"] = round_to(_support->slope, 6);
  j["resistance_slope"] = round_to(_resistance->slope, 6);
  j["note"] = "convergence haussiere -> essoufflement possible";
  return j;
}

}  // namespace zetrona::analysis
