/*
 * Reduces a run of bars to one reading by passing their closes through a chain of small functions.
 * For each of three periods, compute builds an EMA series once and takes both its last value and
 * its slope from it. Those unrounded numbers then feed the distance to the fast EMA, the ordering
 * score and the regime flags, and they are rounded only when stored in the result. stack_multi
 * applies one configured EMAStack to several resolutions. Nothing is remembered between calls, so
 * every reading depends solely on its arguments and settings.
 */
#include "analysis/ema_stack.hpp"

#include "platform/numbers.hpp"

#include <cmath>

namespace zetrona::analysis {

using platform::num_or_null;
using platform::round_to;

std::optional<Series> ema_series(const std::vector<double>& values, int period) {
  if (period < 1 || values.size() < static_cast<size_t>(period)) return std::nullopt;
  Series out(values.size());
  double sum = 0;
  for (int i = 0; i < period; ++i) sum += values[static_cast<size_t>(i)];
  // The seed is a plain average, after which each value blends in with weight k. With period 3 and
  // values 1, 2, 3, 4, the seed at index 2 is 2, k is 0.5, and index 3 becomes 4 × 0.5 + 2 × 0.5 =
  // 3.
  double prev = sum / period;
  out[static_cast<size_t>(period - 1)] = prev;
  const double k = 2.0 / (period + 1);
  for (size_t i = static_cast<size_t>(period); i < values.size(); ++i) {
    prev = values[i] * k + prev * (1 - k);
    out[i] = prev;
  }
  return out;
}

std::optional<double> ema_last(const std::vector<double>& values, int period) {
  auto s = ema_series(values, period);
  if (!s) return std::nullopt;
  return s->back();
}

std::optional<double> _slope(const Series& series, int lookback) {
  if (series.empty() || lookback < 1) return std::nullopt;
  // Walk back over the non-empty entries only.
  std::optional<double> b;
  // Counts the filled entries already passed, so gaps do not use up the lookback. With lookback 3
  // and a series ending 10, 10.1, 10.2, 10.3, b is 10.3, a is 10, and the result is 0.3 / 10 / 3 ×
  // 100 = 1 percent per bar. Fewer than lookback + 1 filled entries give no slope.
  int seen = 0;
  for (auto it = series.rbegin(); it != series.rend(); ++it) {
    if (!*it) continue;
    if (!b) b = **it;
    if (seen == lookback) {
      double a = **it;
      if (a == 0) return std::nullopt;
      return (*b - a) / a / lookback * 100.0;
    }
    ++seen;
  }
  return std::nullopt;
}

namespace {

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
std::optional<double> rounded(std::optional<double> v, int d) {
  if (!v) return v;
  return round_to(*v, d);
}

}  // namespace

Json to_json(const EmaStackReading& r) {
  Json j = Json::object();
  j["res"] = r.res ? Json(*r.res) : Json(nullptr);
  j["available"] = r.available;
  // An unavailable reading stops at these two keys, so consumers must test available before
  // looking for the others.
  if (!r.available) return j;
  j["price"] = r.price;
  j["ema9"] = num_or_null(r.ema9);
  j["ema26"] = num_or_null(r.ema26);
  j["ema200"] = num_or_null(r.ema200);
  j["ema9_slope"] = num_or_null(r.ema9_slope);
  j["ema26_slope"] = num_or_null(r.ema26_slope);
  j["ema200_slope"] = num_or_null(r.ema200_slope);
  j["ext_ema9_pct"] = num_or_null(r.ext_ema9_pct);
  j["magnet"] = opt_text(r.magnet);
  j["stack_order"] = r.stack_order;
  j["clean_score"] = r.clean_score;
  j["vwap"] = num_or_null(r.vwap);
  j["vwap_source"] = opt_text(r.vwap_source);
  j["price_vs_vwap"] = num_or_null(r.price_vs_vwap);
  j["below_regime"] = r.below_regime;
  j["regime_note"] = r.regime_note;
  return j;
}

std::pair<std::string, double> EMAStack::_stack_quality(double price, std::optional<double> e_fast,
                                                        std::optional<double> e_mid, std::optional<double> e_slow,
                                                        std::optional<double> s_fast, std::optional<double> s_mid,
                                                        std::optional<double> s_slow) const {
  // Missing EMAs are dropped rather than treated as zero, so the remaining neighbours are compared
  // directly. With too few bars for the slow period, the order is judged on fast and middle alone.
  std::vector<double> emas;
  for (auto e : {e_fast, e_mid, e_slow})
    if (e) emas.push_back(*e);
  if (emas.size() < 2) return {"INSUFFICIENT", 0.0};

  // Ties satisfy both directions; if price and all the EMAs are equal, both flags stay true and
  // the bullish label wins below.
  bool bull = price >= emas[0], bear = price <= emas[0];
  for (size_t i = 0; i + 1 < emas.size(); ++i) {
    bull = bull && emas[i] >= emas[i + 1];
    bear = bear && emas[i] <= emas[i + 1];
  }
  std::string order = bull ? "BULL_STACKED" : bear ? "BEAR_STACKED" : "TANGLED";

  int n_slopes = 0;
  bool all_up = true, all_down = true;
  for (auto s : {s_fast, s_mid, s_slow}) {
    if (!s) continue;
    ++n_slopes;
    all_up = all_up && *s > 0;
    all_down = all_down && *s < 0;
  }
  // The count guards against the flags' initial true value: without it, having no slopes at all
  // would pass as unanimous.
  const bool up = n_slopes > 0 && all_up, down = n_slopes > 0 && all_down;

  double sep_sum = 0;
  int sep_n = 0;
  for (size_t i = 0; i + 1 < emas.size(); ++i) {
    double upper = emas[i], lower = emas[i + 1];
    if (lower <= 0) continue;
    sep_sum += std::fabs(upper - lower) / lower * 100.0;
    ++sep_n;
  }
  const double sep = sep_n ? sep_sum / sep_n : 0.0;

  double score = 0;
  if (bull || bear) score += 0.5;
  if ((bull && up) || (!bull && bear && down)) score += 0.3;
  // Separation earns credit in proportion up to 0.6 percent, then stops. A bullish stack with
  // rising slopes and an average gap of 0.3 percent scores 0.5 + 0.3 + 0.1 = 0.9.
  score += 0.2 * std::min(sep / 0.6, 1.0);
  if (order == "TANGLED") score = std::min(score, 0.35);
  return {order, round_to(score, 3)};
}

std::optional<double> EMAStack::_vwap(const std::vector<Bar>& bars) const {
  double pv = 0, v = 0;
  for (const auto& b : bars) {
    pv += (b.high + b.low + b.close) / 3.0 * b.volume;
    v += b.volume;
  }
  if (v == 0) return std::nullopt;
  return pv / v;
}

EmaStackReading EMAStack::compute(const std::vector<Bar>& bars, std::optional<int> res,
                                  std::optional<double> session_vwap) const {
  EmaStackReading r;
  r.res = res;
  if (bars.empty()) return r;
  r.available = true;

  std::vector<double> closes;
  closes.reserve(bars.size());
  for (const auto& b : bars) closes.push_back(b.close);
  const double price = closes.back();
  r.price = round_to(price, 4);

  // Leaves both outputs empty when there are too few closes for the period. A final EMA of exactly
  // zero is also left empty, which keeps it out of later divisions.
  auto read = [&](int period, std::optional<double>& value, std::optional<double>& slope) {
    auto s = ema_series(closes, period);
    if (!s) return;
    if (auto last = s->back(); last && *last != 0) value = *last;
    slope = _slope(*s, _s.slope_lookback);
  };
  std::optional<double> e9, e26, e200, s9, s26, s200;
  read(_s.fast, e9, s9);
  read(_s.middle, e26, s26);
  read(_s.slow, e200, s200);

  if (e9 && *e9 > 0) {
    const double ext = (price - *e9) / *e9 * 100.0;
    r.ext_ema9_pct = round_to(ext, 3);
    // The below test must come first, because a negative extension would otherwise satisfy the
    // glue limit. With the default limits and an EMA of 10, a price of 10.05 is GLUED (0.5
    // percent), 10.2 is RIDING (2 percent) and 10.5 is EXTENDED (5 percent).
    if (price < *e9)
      r.magnet = "BELOW_EMA9";
    else if (ext <= _s.glue_pct)
      r.magnet = "GLUED";
    else if (ext >= _s.extended_pct)
      r.magnet = "EXTENDED";
    else
      r.magnet = "RIDING";
  }
  std::tie(r.stack_order, r.clean_score) = _stack_quality(price, e9, e26, e200, s9, s26, s200);

  std::optional<double> vwap;
  // A supplied session VWAP wins only when finite and positive; otherwise the VWAP is worked out
  // from these bars, and vwap_source records which one was used.
  if (session_vwap && std::isfinite(*session_vwap) && *session_vwap > 0) {
    vwap = *session_vwap;
    r.vwap_source = "broker";
  } else if ((vwap = _vwap(bars))) {
    r.vwap_source = "local_rolling";
  }
  if (vwap && *vwap != 0) r.price_vs_vwap = round_to((price - *vwap) / *vwap * 100.0, 3);

  std::string note;
  if (e200 && price < *e200) {
    r.below_regime = true;
    note = "prix sous EMA200";
  }
  if (vwap && price < *vwap) {
    r.below_regime = true;
    note += " + sous VWAP";
  }
  // If only the VWAP condition holds, the note begins with its joining " + "; trimming leaves
  // "sous VWAP". An empty note yields npos, which substr would reject by throwing.
  size_t start = note.find_first_not_of(" +");
  r.regime_note = start == std::string::npos ? "" : note.substr(start);

  r.ema9 = rounded(e9, 4);
  r.ema26 = rounded(e26, 4);
  r.ema200 = rounded(e200, 4);
  r.ema9_slope = rounded(s9, 4);
  r.ema26_slope = rounded(s26, 4);
  r.ema200_slope = rounded(s200, 4);
  r.vwap = rounded(vwap, 4);
  return r;
}

std::map<int, EmaStackReading> stack_multi(const std::map<int, std::vector<Bar>>& bars_by_res,
                                           std::optional<double> session_vwap, EMAStack::Settings settings) {
  EMAStack stack(settings);
  std::map<int, EmaStackReading> out;
  // The same session VWAP goes to every resolution, while a locally computed one would differ with
  // each bar list.
  for (const auto& [res, bars] : bars_by_res) out[res] = stack.compute(bars, res, session_vwap);
  return out;
}

}  // namespace zetrona::analysis
