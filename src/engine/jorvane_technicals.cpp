// The engine's own price history of the candidate in focus and then of the open position, and the
// readings taken from it: EMAs over the whole history, the VWAP anchored at the focus start, the
// 5-minute volume average, the round-number and session-high resistances, and the snapshot the
// status record shows. The last confirmed 1-minute swing low is read from the broker instead.
//
// The focus thread and then the monitor thread write the history; the status push reads it from
// any thread. Every reading takes `_history_mu` for the length of one pass and nothing else.
#include "analysis/trendline.hpp"
#include "engine/jorvane.hpp"
#include "platform/json_writer.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

#include <cmath>
#include <limits>
#include <exception>

namespace zetrona::engine {

using platform::round_to;

namespace {

constexpr size_t VOL_5MIN_SAMPLES = 60;   // 60 polls of 5 s
constexpr size_t SESSION_HIGH_MIN = 10;   // more samples than this give a session high

// The round-number step of a price: finer for cheap tickers.
double round_step(double price) {
  if (price < 1.0) return 0.25;
  if (price < 5.0) return 0.5;
  if (price < 20.0) return 1.0;
  return 5.0;
}

}  // namespace

void JorvaneManager::_record_price(double price, double volume) {
  if (!(price > 0.0) || !std::isfinite(price)) return;
  // A volume that is not a number is unknown: its interval is NaN (never read as "nothing
  // traded") and the next interval is measured from the last known figure.
  const bool unknown = std::isnan(volume);
  const double cum = (volume > 0.0 && std::isfinite(volume)) ? volume : 0.0;
  const double now = _clock.epoch();
  {
    std::lock_guard g(_history_mu);
    // A cumulative volume below the last one is a reset of the feed: this interval counts nothing
    // and the next one is measured from the new figure.
    double interval = unknown ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    if (!unknown && _last_cum_vol && cum >= *_last_cum_vol) interval = cum - *_last_cum_vol;
    if (cum > 0.0) _last_cum_vol = cum;
    _price_history.push_back(price);
    _volume_history.push_back(interval);
    _ts_history.push_back(now);
    while (_price_history.size() > PRICE_HISTORY_CAP) {
      _price_history.pop_front();
      _volume_history.pop_front();
      _ts_history.pop_front();
    }
  }
  double high = _highest_price.load();
  while (price > high && !_highest_price.compare_exchange_weak(high, price)) {
  }
}

double JorvaneManager::_ema(int period) const {
  if (period <= 0) return 0.0;
  std::lock_guard g(_history_mu);
  if (_price_history.size() < static_cast<size_t>(period)) return 0.0;
  // Seeded with the oldest sample and run over the whole history, so the reading starts at the
  // focus start rather than at the last `period` samples.
  const double k = 2.0 / (period + 1.0);
  double ema = _price_history.front();
  for (size_t i = 1; i < _price_history.size(); ++i) ema = _price_history[i] * k + ema * (1.0 - k);
  return round_to(ema, 4);
}

double JorvaneManager::_vwap() const {
  std::lock_guard g(_history_mu);
  if (_price_history.size() < 2) return 0.0;
  double pv = 0.0, v = 0.0;
  for (size_t i = 0; i < _price_history.size(); ++i) {
    if (_volume_history[i] > 0.0) {
      pv += _price_history[i] * _volume_history[i];
      v += _volume_history[i];
    }
  }
  return v > 0.0 ? round_to(pv / v, 4) : 0.0;
}

double JorvaneManager::_vol_avg_5min() const {
  std::lock_guard g(_history_mu);
  const size_t n = std::min(_volume_history.size(), VOL_5MIN_SAMPLES);
  if (n == 0) return 0.0;
  double sum = 0.0;
  size_t known = 0;
  for (size_t i = _volume_history.size() - n; i < _volume_history.size(); ++i)
    if (!std::isnan(_volume_history[i])) {
      sum += _volume_history[i];
      ++known;
    }
  return known ? sum / static_cast<double>(known) : 0.0;
}

JorvaneManager::Resistances JorvaneManager::_resistances() const {
  double price = 0.0;
  size_t n = 0;
  double high = 0.0;
  {
    std::lock_guard g(_history_mu);
    n = _price_history.size();
    if (n == 0) return {};
    price = _price_history.back();
    for (double p : _price_history) high = std::max(high, p);
  }
  return _resistances_at(price, n, high);
}

JorvaneManager::Resistances JorvaneManager::_resistances_at(double price, size_t n, double high) const {
  Resistances r;
  if (!(price > 0.0)) return r;
  const double step = round_step(price);
  // A price lying on a level answers that level; the small tolerance keeps 4.5 / 0.5 from
  // reading as a hair above 9 steps.
  const double steps = std::ceil(price / step - 1e-9);
  r.round_level = round_to(steps * step, 4);
  if (n > SESSION_HIGH_MIN) r.session_high = round_to(high, 4);
  r.high_j1 = _candidate.read([](const Json& c) { return platform::get_number(c, "high_j1"); });
  return r;
}

Json JorvaneManager::_resistance_levels() const { return resistances_json(_resistances()); }

Json JorvaneManager::resistances_json(const Resistances& r) {
  Json out = Json::object();
  if (r.round_level) out["round_level"] = *r.round_level;
  if (r.session_high) out["session_high"] = *r.session_high;
  if (r.high_j1) out["high_j1"] = *r.high_j1;
  return out;
}

std::optional<double> JorvaneManager::_recent_swing_low(const std::string& ticker) {
  try {
    auto* b = broker();
    if (!b || !b->connected() || !b->offers(brokers::Feature::get_bars)) return std::nullopt;
    std::vector<brokers::BrokerBar> raw = b->get_bars(ticker, "1 min", "1 D");
    // The last bar is still forming: a low it is making is not a pullback yet bounced from.
    if (raw.size() < 2) return std::nullopt;
    raw.pop_back();
    int k = brain_params().swing_pivot_k;
    if (k <= 0) k = 3;
    const size_t need = 2 * static_cast<size_t>(k) + 1;
    if (raw.size() < need) return std::nullopt;
    std::vector<analysis::TrendBar> bars;
    bars.reserve(raw.size());
    for (const auto& r : raw) {
      analysis::TrendBar t;
      t.open = r.open;
      t.high = r.high;
      t.low = r.low;
      t.close = r.close;
      t.volume = static_cast<double>(r.volume);
      bars.push_back(t);
    }
    const auto pivots = analysis::find_pivots(bars, k, "low");
    if (pivots.empty()) return std::nullopt;
    for (auto it = pivots.rbegin(); it != pivots.rend(); ++it)
      if (!it->anomalous && it->price > 0.0) return round_to(it->price, 4);
    if (pivots.back().price > 0.0) return round_to(pivots.back().price, 4);
    return std::nullopt;
  } catch (const std::exception& e) {
    platform::print_line("[Jorvane] _recent_swing_low " + ticker + ": " + e.what());
    return std::nullopt;
  }
}

std::optional<JorvaneManager::TechnicalsReading> JorvaneManager::_technicals_reading() const {
  TechnicalsReading t;
  double ema9 = 0.0, ema20 = 0.0, pv = 0.0, v = 0.0, high = 0.0, vol_sum = 0.0;
  size_t vol_known = 0;
  {
    // One pass over the history for the two EMAs, the VWAP and the session high, each with the
    // arithmetic of its own reading (`_ema`, `_vwap`, `_vol_avg_5min`, `_resistances`), so the
    // snapshot holds the same numbers to the last bit.
    std::lock_guard g(_history_mu);
    const size_t n = _price_history.size();
    if (n == 0) return std::nullopt;
    t.n_samples = n;
    t.price = _price_history.back();
    const double k9 = 2.0 / (9 + 1.0), k20 = 2.0 / (20 + 1.0);
    ema9 = ema20 = _price_history.front();
    auto p = _price_history.begin();
    auto vol = _volume_history.begin();
    for (size_t i = 0; i < n; ++i, ++p, ++vol) {
      if (i > 0) {
        ema9 = *p * k9 + ema9 * (1.0 - k9);
        ema20 = *p * k20 + ema20 * (1.0 - k20);
      }
      if (*vol > 0.0) {
        pv += *p * *vol;
        v += *vol;
      }
      high = std::max(high, *p);
    }
    const size_t last = std::min(n, VOL_5MIN_SAMPLES);
    for (auto it = _volume_history.end() - static_cast<std::ptrdiff_t>(last); it != _volume_history.end(); ++it)
      if (!std::isnan(*it)) {
        vol_sum += *it;
        ++vol_known;
      }
  }
  t.ema9 = t.n_samples >= 9 ? round_to(ema9, 4) : 0.0;
  t.ema20 = t.n_samples >= 20 ? round_to(ema20, 4) : 0.0;
  t.vwap = t.n_samples >= 2 && v > 0.0 ? round_to(pv / v, 4) : 0.0;
  t.vol_5min = round_to(vol_known ? vol_sum / static_cast<double>(vol_known) : 0.0, 0);
  t.highest = round_to(_highest_price.load(), 4);
  t.resistances = _resistances_at(t.price, t.n_samples, high);
  return t;
}

Json JorvaneManager::_get_technicals_snapshot() const {
  const auto t = _technicals_reading();
  if (!t) return Json::object();
  Json s = Json::object();
  s["price"] = t->price;
  s["ema9"] = t->ema9;
  s["ema20"] = t->ema20;
  s["vwap"] = t->vwap;
  s["vol_5min"] = t->vol_5min;
  s["highest"] = t->highest;
  s["n_samples"] = t->n_samples;
  s["resistances"] = resistances_json(t->resistances);
  return s;
}

void JorvaneManager::_write_technicals_snapshot(platform::JsonWriter& w) const {
  const auto t = _technicals_reading();
  w.begin_object();
  if (t) {
    w.key("price").num(t->price).key("ema9").num(t->ema9).key("ema20").num(t->ema20).key("vwap").num(t->vwap);
    w.key("vol_5min").num(t->vol_5min).key("highest").num(t->highest);
    w.key("n_samples").integer(static_cast<long long>(t->n_samples));
    w.key("resistances").begin_object();
    const Resistances& r = t->resistances;
    if (r.round_level) w.key("round_level").num(*r.round_level);
    if (r.session_high) w.key("session_high").num(*r.session_high);
    if (r.high_j1) w.key("high_j1").num(*r.high_j1);
    w.end_object();
  }
  w.end_object();
}

void JorvaneManager::_clear_price_history() {
  std::lock_guard g(_history_mu);
  _price_history.clear();
  _volume_history.clear();
  _ts_history.clear();
  _last_cum_vol.reset();
}

JorvaneManager::PriceHistoryCopy JorvaneManager::_price_history_copy() const {
  std::lock_guard g(_history_mu);
  return {{_price_history.begin(), _price_history.end()},
          {_volume_history.begin(), _volume_history.end()},
          {_ts_history.begin(), _ts_history.end()},
          _last_cum_vol};
}

void JorvaneManager::_reset_technicals() {
  _clear_price_history();
  _highest_price = 0.0;
  _strategy.set(std::nullopt);
  _focus_start_ts = 0.0;
  _tp1_done = false;
  _doubt_lock_done = false;
  _runner_trail = 0.0;
  _halt_detected = false;
  _halt_pending.set(nullptr);
  _focus_low = std::numeric_limits<double>::infinity();
}

}  // namespace zetrona::engine
