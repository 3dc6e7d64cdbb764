/*
 * Classifies five-minute structure by comparing completed closes, lows and a current price with a
 * nine-period EMA. read_structure_5m drops the forming bar, pairs each remaining bar with its EMA
 * value, and derives crossings, support and compression from the recent pairs and bars. An ordered
 * chain of conditions then picks one state, and the STATES table supplies its verdict and armed
 * flag. build_structure_5m adds the broker fetch in front and format_structure prints the outcome.
 * Failures come back as an unavailable result with a reason.
 */
#include "analysis/structure_5m.hpp"

#include "analysis/ema_stack.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace zetrona::analysis {

using platform::round_to;

namespace {

struct StateInfo {
  const char* name;
  const char* verdict;
  bool armed;
};
// Each state the reader can assign needs a row here. The last row doubles as the fallback in
// state_info, so its position matters.
constexpr StateInfo STATES[] = {
    {S_MOU, "consolidation molle (EMA9 transperce) — information, ne bloque plus", true},
    {S_SOUS_EMA9, "prix sous l'EMA9-5m — structure morte/brisee", false},
    {S_FLAG, "FLAG en formation (tient l'aimant + compression) — le break approche", true},
    {S_EXTENSION, "etendu au-dessus de l'EMA9 — information, ne bloque plus", true},
    {S_SAIN, "structure saine", true},
};

const StateInfo& state_info(const std::string& name) {
  for (const auto& s : STATES)
    if (name == s.name) return s;
  // An unlisted name falls back to the S_SAIN row, which is armed; a new state added without a row
  // would silently take that verdict.
  return STATES[4];
}

Structure5m unavailable(std::string reason) {
  Structure5m r;
  r.reason = std::move(reason);
  return r;
}

// Averages the half-open span from..to, using the high-low range or the volume according to the
// flag. The span must not be empty, as its length is the divisor.
double mean_of(const std::vector<Bar>& bars, size_t from, size_t to, bool range) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += range ? bars[i].high - bars[i].low : bars[i].volume;
  return sum / static_cast<double>(to - from);
}

}  // namespace

Json Compression::to_json() const {
  Json j = Json::object();
  j["compressing"] = compressing;
  if (range_ratio) j["range_ratio"] = *range_ratio;
  if (vol_ratio) j["vol_ratio"] = *vol_ratio;
  return j;
}

Json Structure5m::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  if (!available) {
    j["reason"] = reason;
    return j;
  }
  j["state"] = state;
  j["armed"] = armed;
  j["verdict_fr"] = verdict_fr;
  j["zone"] = zone ? Json(*zone) : Json(nullptr);
  j["just_broke"] = just_broke;
  j["wick_below"] = wick_below;
  j["price"] = price;
  j["ema9_5m"] = ema9_5m;
  j["ema9_slope"] = platform::num_or_null(ema9_slope);
  j["ext_pct"] = ext_pct;
  j["crossings"] = crossings;
  j["crossings_all"] = crossings_all;
  j["holds_magnet"] = holds_magnet;
  j["touched"] = touched;
  j["compression"] = compression.to_json();
  j["bars_used"] = bars_used;
  j["_ts"] = _ts;
  if (ticker) j["ticker"] = *ticker;
  return j;
}

std::vector<Bar> _clean_bars(const std::vector<brokers::BrokerBar>& bars, double now, int res_sec) {
  std::vector<Bar> out = read_bars(bars);
  if (!out.empty() && res_sec > 0) {
    // Rounds now down to the start of the current bar. With now at 1000 and 300-second bars, the
    // bucket starts at 900: a last bar stamped 900 is still forming and is dropped, while one
    // stamped 600 stays. A last bar without a timestamp is dropped too, since its completeness
    // cannot be established. Only the final bar is checked, so the input must be in time order.
    const double bucket_start = std::floor(now / res_sec) * res_sec;
    const auto& ts = out.back().ts;
    if (!ts || *ts >= bucket_start) out.pop_back();
  }
  return out;
}

Compression _compression(const std::vector<Bar>& bars, int lookback) {
  Compression c;
  const size_t L = static_cast<size_t>(std::max(lookback, 1));
  // Two adjacent windows of equal length are compared, so anything shorter than both leaves the
  // default result without ratios.
  if (bars.size() < 2 * L) return c;
  const size_t n = bars.size();
  const double prev_rng = mean_of(bars, n - 2 * L, n - L, true), recent_rng = mean_of(bars, n - L, n, true);
  const double prev_vol = mean_of(bars, n - 2 * L, n - L, false), recent_vol = mean_of(bars, n - L, n, false);
  // An earlier window with no range or volume gives a neutral 1.0 instead of a division by zero.
  const double rr = prev_rng > 0 ? recent_rng / prev_rng : 1.0;
  const double vr = prev_vol > 0 ? recent_vol / prev_vol : 1.0;
  // Both range and volume must shrink; quiet trading with wide bars, or narrow bars on steady
  // volume, does not qualify.
  c.compressing = rr < COMP_RNG_RATIO && vr < COMP_VOL_RATIO;
  c.range_ratio = round_to(rr, 3);
  c.vol_ratio = round_to(vr, 3);
  return c;
}

Structure5m read_structure_5m(const std::vector<brokers::BrokerBar>& raw, std::optional<double> price_in,
                              std::optional<double> now_in, double glue_pct, double extended_pct) {
  const double now = now_in ? *now_in : platform::system_clock().epoch();
  const auto bars = _clean_bars(raw, now, 300);
  const int n = static_cast<int>(bars.size());
  if (n < MIN_BARS_5M) return unavailable(std::to_string(n) + " barres 5m completes < " + std::to_string(MIN_BARS_5M));

  std::vector<double> closes;
  closes.reserve(bars.size());
  for (const auto& b : bars) closes.push_back(b.close);
  const auto series = ema_series(closes, 9);
  if (!series || !series->back()) return unavailable("EMA9 indisponible (warmup)");
  const double ema9 = *series->back();
  const auto slope = _slope(*series, SLOPE_LOOKBACK);

  // A usable caller price takes precedence over the last completed close, so the extension can
  // move between bars while the crossings, which rest on closes, do not.
  const double price = price_in && std::isfinite(*price_in) && *price_in > 0 ? *price_in : closes.back();
  const double ext = ema9 > 0 ? (price - ema9) / ema9 * 100.0 : 0.0;

  struct Pair {
    double close, ema, low;
  };
  std::vector<Pair> pairs;
  // The warm-up bars have no EMA and are left out, so the trimming below keeps the latest
  // comparable bars.
  for (size_t i = 0; i < bars.size(); ++i)
    if ((*series)[i]) pairs.push_back({bars[i].close, *(*series)[i], bars[i].low});
  if (pairs.size() > static_cast<size_t>(CROSS_LOOKBACK)) pairs.erase(pairs.begin(), pairs.end() - CROSS_LOOKBACK);

  Structure5m r;
  // A close equal to the EMA counts as above. Closes going above, below, above, below give three
  // crossings in all, but only the two downward ones go into crossings, the count that decides the
  // state.
  for (size_t i = 1; i < pairs.size(); ++i) {
    const bool above_prev = pairs[i - 1].close >= pairs[i - 1].ema;
    const bool above = pairs[i].close >= pairs[i].ema;
    if (above != above_prev) {
      ++r.crossings_all;
      if (!above) ++r.crossings;
    }
  }
  const size_t hold_from = pairs.size() > static_cast<size_t>(HOLD_LOOKBACK) ? pairs.size() - HOLD_LOOKBACK : 0;
  // Starts true only when there are bars to check; the loop then needs every close in the window
  // to hold, whereas a single low is enough for touched.
  r.holds_magnet = hold_from < pairs.size();
  for (size_t i = hold_from; i < pairs.size(); ++i) {
    r.holds_magnet = r.holds_magnet && pairs[i].close >= pairs[i].ema;
    // The low need not reach the EMA: coming within the tolerance above it counts as a touch.
    r.touched = r.touched || pairs[i].low <= pairs[i].ema * (1 + TOUCH_TOL_PCT / 100.0);
  }
  r.compression = _compression(bars);

  const bool close_below = pairs.back().close < pairs.back().ema;
  // Separates a current price under the EMA from a completed close under it. Only the latter can
  // lead to the broken state.
  r.wick_below = price < ema9 && !close_below;

  // The order sets priority. Repeated downward crossings win even when the last close is below the
  // EMA, in which case just_broke stays false. Extension is tested before the flag, so a stretched
  // price is not labelled a flag even if its bars are compressing.
  if (r.crossings >= MOU_CROSSINGS) {
    r.state = S_MOU;
  } else if (close_below) {
    r.state = S_SOUS_EMA9;
    // True only on the first completed bar below: the bar before it must have closed at or above
    // its own EMA.
    r.just_broke = pairs.size() >= 2 && pairs[pairs.size() - 2].close >= pairs[pairs.size() - 2].ema;
  } else if (ext >= extended_pct) {
    r.state = S_EXTENSION;
  } else if (r.holds_magnet && r.touched && r.compression.compressing) {
    r.state = S_FLAG;
  } else {
    r.state = S_SAIN;
  }
  const auto& info = state_info(r.state);
  r.armed = info.armed;
  r.verdict_fr = info.verdict;
  // The absolute value matters because a current price slightly under the EMA can still belong to
  // these states; 0.4 percent either side is GLUED with a limit of 1. Other states leave zone
  // empty.
  if (r.state == S_SAIN || r.state == S_FLAG) r.zone = std::fabs(ext) <= glue_pct ? "GLUED" : "RIDING";

  r.available = true;
  r.price = round_to(price, 4);
  r.ema9_5m = round_to(ema9, 4);
  if (slope) r.ema9_slope = round_to(*slope, 4);
  r.ext_pct = round_to(ext, 3);
  r.bars_used = n;
  r._ts = now;
  return r;
}

Structure5m build_structure_5m(brokers::BrokerAdapter& broker, const std::string& ticker_in,
                               std::optional<double> price, platform::Clock& clock) {
  const std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  if (ticker.empty()) return unavailable("ticker vide");
  std::vector<brokers::BrokerBar> bars;
  // Broker exceptions stop here and become a reason string, so callers check available instead of
  // catching.
  try {
    bars = broker.get_bars(ticker, BAR_SIZE_5M, DURATION_5M);
  } catch (const std::exception& e) {
    return unavailable(std::string("get_bars: ") + e.what());
  } catch (...) {
    return unavailable("get_bars: erreur inconnue");
  }
  auto r = read_structure_5m(bars, price, clock.epoch());
  if (r.available) r.ticker = ticker;
  return r;
}

std::string format_structure(const Structure5m& r) {
  using platform::format_number;
  if (!r.available) return "5M indisponible (" + (r.reason.empty() ? std::string("?") : r.reason) + ")";
  std::string line = "5M " + r.ticker.value_or("") + " [" + r.state + "] " + r.verdict_fr;
  if (r.zone) line += " · zone " + *r.zone;
  if (r.just_broke) line += " · VIENT DE CASSER";
  // Ratios are absent when there were too few bars for both windows, and are then shown as a dash.
  auto ratio = [](const std::optional<double>& v) { return v ? format_number(*v) : std::string("-"); };
  line += " · prix " + format_number(r.price) + " vs EMA9 " + format_number(r.ema9_5m) + " (" +
          platform::format_signed(r.ext_pct, 2) + "%) · traversees " + std::to_string(r.crossings) + "/" +
          std::to_string(CROSS_LOOKBACK) + " · compression " + ratio(r.compression.range_ratio) + "/" +
          ratio(r.compression.vol_ratio);
  return line;
}

}  // namespace zetrona::analysis
