#include "analysis/candle_buffer.hpp"

#include "analysis/psy_levels.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace zetrona::analysis {

using platform::round_to;

namespace {

constexpr size_t MAX_EVENTS = 200;
constexpr size_t RECENT_EVENTS = 12;
constexpr size_t SEEN_LIMIT = 5000;
constexpr size_t SEEN_KEEP = 2500;

bool usable(double x) { return std::isfinite(x) && x > 0; }

std::string read_side(std::string side) {
  side = platform::to_lower_ascii(side);
  if (platform::contains(side, "buy") || side == "b") return "buy";
  if (platform::contains(side, "sell") || side == "s") return "sell";
  return side;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Candles

double Candle::body() const { return std::fabs(close - open); }

Json Candle::to_json() const {
  Json j = Json::object();
  j["res"] = res;
  j["o"] = round_to(open, 4);
  j["h"] = round_to(high, 4);
  j["l"] = round_to(low, 4);
  j["c"] = round_to(close, 4);
  j["vol"] = volume;
  j["cvd"] = round_to(cvd(), 2);
  j["cvd_pct"] = round_to(cvd_pct(), 1);
  j["n"] = n_trades;
  j["start_ts"] = round_to(start_ts, 2);
  return j;
}

VolCtx _vol_ctx(const std::vector<Candle>& prior) {
  if (prior.size() < 3) return {};
  const size_t n = std::min<size_t>(6, prior.size());
  std::vector<double> vols;
  for (size_t i = prior.size() - n; i < prior.size(); ++i) vols.push_back(prior[i].volume);
  std::vector<double> sorted = vols;
  std::sort(sorted.begin(), sorted.end());
  const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  // The extra candle of an odd count goes to the later half.
  const size_t early = n / 2;
  const double m_early = mean({vols.begin(), vols.begin() + static_cast<std::ptrdiff_t>(early)});
  const double m_late = mean({vols.begin() + static_cast<std::ptrdiff_t>(early), vols.end()});
  return {median, m_late > 1.05 * m_early};
}

CandleSeries::CandleSeries(int res_sec, int max_bars, int pivot_k, int min_trades, int thin_cluster_min,
                           int liq_lookback, double flat_pct)
    : _res(std::max(1, res_sec)),
      _max_bars(std::max(1, max_bars)),
      _pivot_k(std::max(1, pivot_k)),
      _min_trades(min_trades),
      _thin_cluster_min(thin_cluster_min),
      _liq_lookback(std::max(1, liq_lookback)),
      _flat_pct(flat_pct) {
  (void)_flat_pct;  // kept with the settings; nothing reads it
}

void CandleSeries::ingest_trade(double price, double qty, const std::string& side, double ts) {
  if (!usable(price) || !usable(qty) || !std::isfinite(ts)) return;
  const long long bucket = static_cast<long long>(std::floor(ts / _res));
  std::lock_guard g(_mu);
  if (_forming && bucket < _forming->bucket) return;  // late
  if (_forming && bucket > _forming->bucket) {
    _bars.push_back(*_forming);
    _last_bucket = _forming->bucket;
    ++_n_completed;
    while (static_cast<int>(_bars.size()) > _max_bars) _bars.pop_front();
    _forming.reset();
  }
  if (!_forming) {
    Candle c;
    c.res = _res;
    c.bucket = bucket;
    c.open = c.high = c.low = c.close = price;
    c.start_ts = c.end_ts = ts;
    _forming = c;
  }
  Candle& c = *_forming;
  c.high = std::max(c.high, price);
  c.low = std::min(c.low, price);
  c.close = price;
  c.volume += qty;
  ++c.n_trades;
  c.end_ts = ts;
  if (side == "buy") c.buy_vol += qty;
  if (side == "sell") c.sell_vol += qty;
}

std::vector<Candle> CandleSeries::completed() const {
  std::lock_guard g(_mu);
  return {_bars.begin(), _bars.end()};
}

std::optional<Candle> CandleSeries::forming() const {
  std::lock_guard g(_mu);
  return _forming;
}

std::optional<Candle> CandleSeries::last_completed() const {
  std::lock_guard g(_mu);
  if (_bars.empty()) return std::nullopt;
  return _bars.back();
}

long long CandleSeries::completed_count() const {
  std::lock_guard g(_mu);
  return _n_completed;
}

std::vector<CandleSeries::Pivot> CandleSeries::pivots(bool highs) const {
  auto bars = completed();
  const int n = static_cast<int>(bars.size()), k = _pivot_k;
  std::vector<Pivot> out;
  if (n < 2 * k + 1) return out;
  for (int i = k; i <= n - k - 1; ++i) {
    const double v = highs ? bars[i].high : bars[i].low;
    bool pivot = true;
    for (int j = i - k; j <= i + k && pivot; ++j) {
      if (j == i) continue;
      pivot = highs ? v > bars[j].high : v < bars[j].low;
    }
    if (pivot) out.push_back({i, v, bars[i].start_ts});
  }
  return out;
}

std::vector<CandleSeries::Pivot> CandleSeries::pivot_highs() const { return pivots(true); }
std::vector<CandleSeries::Pivot> CandleSeries::pivot_lows() const { return pivots(false); }

Json CandleSeries::compression(int lookback) const {
  auto bars = completed();
  const int L = std::max(1, lookback);
  if (static_cast<int>(bars.size()) < 2 * L) return Json{{"compressing", false}};
  std::vector<double> r_late, r_early, v_late, v_early;
  const size_t n = bars.size();
  for (size_t i = n - 2 * L; i < n; ++i) {
    const bool late = i >= n - L;
    (late ? r_late : r_early).push_back(bars[i].range());
    (late ? v_late : v_early).push_back(bars[i].volume);
  }
  const double re = mean(r_early), ve = mean(v_early);
  const double rr = re > 0 ? mean(r_late) / re : 1.0, vr = ve > 0 ? mean(v_late) / ve : 1.0;
  return Json{{"compressing", rr < 0.75 && vr < 0.85}, {"range_ratio", round_to(rr, 3)}, {"vol_ratio", round_to(vr, 3)}};
}

Json CandleSeries::liquidity_state() const {
  auto bars = completed();
  const int n = static_cast<int>(bars.size());
  if (n < 3) return Json{{"thin_count", 0}, {"veto", false}, {"window", n}, {"warming", true}};
  const int w = std::min(n, _liq_lookback);
  int thin = 0;
  double trades = 0;
  for (int i = n - w; i < n; ++i) {
    thin += bar_is_thin(bars[i]) ? 1 : 0;
    trades += bars[i].n_trades;
  }
  return Json{{"thin_count", thin},
              {"veto", thin >= _thin_cluster_min},
              {"window", w},
              {"avg_trades", round_to(trades / w, 1)},
              {"warming", false}};
}

bool CandleSeries::liquidity_veto() const { return liquidity_state()["veto"].get<bool>(); }

// ---------------------------------------------------------------------------------------------
// Level engine

LevelEngine::LevelEngine(double level, int strength, double retest_zone_pct, double chase_abort_pct, double spike_mult,
                         std::pair<double, double> shallow_band)
    : _level(level),
      _strength(strength),
      _retest_zone_pct(retest_zone_pct),
      _chase_abort_pct(chase_abort_pct),
      _spike_mult(spike_mult),
      _shallow_band(shallow_band),
      _pb_low(std::numeric_limits<double>::infinity()) {}

double LevelEngine::_retrace_pct() const {
  const double leg = _ext_high - _level;
  if (leg <= 0 || !std::isfinite(_pb_low)) return 0.0;
  return (_ext_high - _pb_low) / leg;
}

Json LevelEngine::_arm(double new_high, const std::string& vol_mode, bool building, bool low_vol, const Candle& bar) {
  const double retrace = _retrace_pct();
  Json a = Json::object();
  a["level"] = _level;
  a["strength"] = _strength;
  a["fcmh_high"] = round_to(new_high, 4);
  a["pb_low"] = std::isfinite(_pb_low) ? Json(round_to(_pb_low, 4)) : Json(nullptr);
  a["ext_high"] = round_to(_ext_high, 4);
  a["retrace_pct"] = round_to(retrace, 3);
  a["shallow_ok"] = retrace >= _shallow_band.first && retrace <= _shallow_band.second;
  a["pb_cvd"] = round_to(_pb_cvd, 2);
  a["vol_mode"] = vol_mode;
  a["vol_building"] = building;
  a["low_vol"] = low_vol;
  a["wick_through"] = _wicks;
  a["stop_suggest"] = round_to(std::min(std::isfinite(_pb_low) ? _pb_low : _level, _level) * 0.997, 4);
  a["bar_cvd"] = round_to(bar.cvd(), 2);
  _entry_armed = a;
  _state = S_FCMH;
  return a;
}

std::optional<Json> LevelEngine::on_completed_bar(const Candle& bar, std::optional<double> prev_pivot_low,
                                                  std::optional<VolCtx> ctx) {
  const double c = bar.close, h = bar.high, lo = bar.low, L = _level;
  const bool spike = ctx && ctx->median_recent > 0 && bar.volume >= ctx->median_recent * _spike_mult;
  const bool in_zone = lo > L && lo <= L * (1 + _retest_zone_pct / 100.0);
  auto ev = [&](const char* name) {
    Json e = Json::object();
    e["event"] = name;
    e["level"] = L;
    return e;
  };
  auto fcmh_event = [](const Json& armed) {
    Json e = Json::object();
    e["event"] = "FCMH";
    for (auto it = armed.begin(); it != armed.end(); ++it) e[it.key()] = it.value();
    return e;
  };

  if (_state == S_APPROACH) {
    if (c > L) {
      _state = S_BROKEN;
      _ext_high = h;
      Json e = ev("BREAK");
      e["strength"] = _strength;
      e["close"] = round_to(c, 4);
      return e;
    }
    return std::nullopt;
  }
  if (_state == S_BROKEN) {
    _ext_high = std::max(_ext_high, h);
    if (c < L) {
      _state = S_REJECTED;
      Json e = ev("BREAK_FAILED");
      e["close"] = round_to(c, 4);
      return e;
    }
    if (_ext_high > L * (1 + _chase_abort_pct / 100.0) && !in_zone) {
      _state = S_EXT_NO_RT;
      return Json{{"event", "EXTENDED_NO_RETEST"}, {"ext_high", round_to(_ext_high, 4)}};
    }
    if (in_zone) {
      _state = S_RETESTING;
      _pb_low = lo;
      _pb_high = h;
      _pb_cvd = bar.cvd();
      Json e = ev("RETEST_START");
      e["low"] = round_to(lo, 4);
      return e;
    }
    return std::nullopt;
  }
  if (_state == S_RETESTING) {
    if (c < L) {
      _state = S_REJECTED;
      Json e = ev("REJECTED");
      e["close"] = round_to(c, 4);
      return e;
    }
    _pb_low = std::min(_pb_low, lo);
    _pb_high = std::max(_pb_high, h);
    _pb_cvd += bar.cvd();
    if (lo < L) {
      ++_wicks;
      Json e = ev("WICK_THROUGH");
      e["low"] = round_to(lo, 4);
      e["count"] = _wicks;
      return e;
    }
    const bool higher_low = !prev_pivot_low || _pb_low >= *prev_pivot_low;
    if (lo > L && c >= L && higher_low && _pb_cvd >= 0) {
      _state = S_HELD;
      _hold_ref = _pb_high;
      Json e = ev("HELD");
      e["pb_low"] = round_to(_pb_low, 4);
      e["pb_high"] = round_to(_pb_high, 4);
      e["retrace_pct"] = round_to(_retrace_pct(), 3);
      e["pb_cvd"] = round_to(_pb_cvd, 2);
      e["wick_through"] = _wicks;
      return e;
    }
    return std::nullopt;
  }
  if (_state == S_HELD) {
    if (c < L) {
      _state = S_REJECTED;
      Json e = ev("REJECTED_AFTER_HELD");
      e["close"] = round_to(c, 4);
      return e;
    }
    if (h <= _hold_ref) return std::nullopt;
    if (spike) {
      _state = S_FCMH_PEND;
      _pend_high = h;
      _pend_low = lo;
      _pend_age = 0;
      Json e = ev("FCMH_PENDING_SPIKE");
      e["new_high"] = round_to(h, 4);
      e["bar_vol"] = round_to(bar.volume, 2);
      e["median_recent"] = round_to(ctx->median_recent, 2);
      return e;
    }
    if (ctx && ctx->building) return fcmh_event(_arm(h, "high", true, false, bar));
    if (c > _hold_ref) return fcmh_event(_arm(h, "close", false, true, bar));
    return std::nullopt;
  }
  if (_state == S_FCMH_PEND) {
    ++_pend_age;
    if (c < _pend_low || c < L) {
      _state = S_HELD;
      Json e = ev("SPIKE_REJECTED");
      e["close"] = round_to(c, 4);
      return e;
    }
    if (h >= _pend_high && c > L)
      return fcmh_event(_arm(std::max(h, _pend_high), "spike_held", ctx && ctx->building, false, bar));
    if (_pend_age >= 2) {
      _state = S_HELD;
      return ev("SPIKE_UNRESOLVED");
    }
    return std::nullopt;
  }
  if (_state == S_FCMH) {
    if (c < L) {
      _state = S_REJECTED;
      _entry_armed = nullptr;
      Json e = ev("FCMH_INVALIDATED");
      e["close"] = round_to(c, 4);
      return e;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Buffer

int MinTrades::for_res(int res) const {
  if (auto it = per_res.find(res); it != per_res.end()) return it->second;
  if (all) return *all;
  return std::max(5, static_cast<int>(std::nearbyint(res * 0.25)));
}

CandleBuffer::CandleBuffer(std::string symbol, std::vector<int> resolutions, int pivot_k, MinTrades min_trades,
                           platform::Clock& clock)
    : _symbol(platform::to_upper_ascii(platform::trim(symbol))), _clock(clock), _resolutions(std::move(resolutions)) {
  for (int r : _resolutions) {
    if (_series.count(r)) continue;
    _series[r] = std::make_unique<CandleSeries>(r, 240, pivot_k, min_trades.for_res(r));
    _processed[r] = 0;
  }
}

const CandleSeries& CandleBuffer::series(int res) const { return *_series.at(res); }

void CandleBuffer::ingest_one(double price, double qty, const std::string& side, double ts) {
  if (!usable(price) || !usable(qty)) return;
  if (!std::isfinite(ts) || ts <= 0) ts = _clock.epoch();
  for (auto& [r, s] : _series) s->ingest_trade(price, qty, side, ts);
}

void CandleBuffer::ingest(const std::vector<brokers::TapeTrade>& trades) {
  for (const auto& t : trades) ingest_one(t.price, t.qty, brokers::side_text(t.side), t.ts);
  advance();
}

void CandleBuffer::ingest(const Json& trades) {
  if (trades.is_array())
    for (const auto& t : trades) {
      if (!t.is_object()) continue;
      std::string side = t.contains("side") && t["side"].is_string() ? read_side(t["side"].get<std::string>()) : "";
      ingest_one(platform::num_or(t, "price", 0), platform::num_or(t, "qty", 0), side, platform::num_or(t, "ts", 0));
    }
  advance();
}

void CandleBuffer::advance() {
  std::lock_guard g(_mu);
  for (auto& [res, series] : _series) {
    const long long total = series->completed_count();
    auto bars = series->completed();
    long long fresh = std::min<long long>(total - _processed[res], static_cast<long long>(bars.size()));
    _processed[res] = total;
    if (fresh <= 0) continue;
    auto lows = series->pivot_lows();
    std::optional<double> prev_pl;
    if (lows.size() >= 2) prev_pl = lows[lows.size() - 2].price;
    for (size_t idx = bars.size() - static_cast<size_t>(fresh); idx < bars.size(); ++idx) {
      const Candle& bar = bars[idx];
      if (series->bar_is_thin(bar)) continue;
      VolCtx ctx = _vol_ctx({bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(idx)});
      auto& engine = _engines[res];
      if (!engine || engine->is_final()) {
        auto lvl = next_psy_above(bar.close, PSY_MEDIUM);
        if (!lvl) continue;
        engine = std::make_unique<LevelEngine>(lvl->level, lvl->strength);
        if (std::find(_engine_order.begin(), _engine_order.end(), res) == _engine_order.end())
          _engine_order.push_back(res);
      }
      auto ev = engine->on_completed_bar(bar, prev_pl, ctx);
      if (!ev) continue;
      (*ev)["res"] = res;
      (*ev)["ts"] = round_to(_clock.epoch(), 2);
      _events.push_back(std::move(*ev));
      while (_events.size() > MAX_EVENTS) _events.pop_front();
    }
  }
}

std::vector<Json> CandleBuffer::events() const {
  std::lock_guard g(_mu);
  return {_events.begin(), _events.end()};
}

Json CandleBuffer::signals() const {
  std::lock_guard g(_mu);
  Json out = Json::object();
  out["symbol"] = _symbol;
  Json per = Json::object();
  for (const auto& [res, series] : _series) {
    auto forming = series->forming();
    auto last = series->last_completed();
    const double price = forming ? forming->close : last ? last->close : 0.0;
    Json r = Json::object();
    r["n_bars"] = series->completed().size();
    r["price"] = round_to(price, 4);
    auto it = _engines.find(res);
    const LevelEngine* e = it != _engines.end() ? it->second.get() : nullptr;
    r["level_state"] = e ? Json(e->state()) : Json(nullptr);
    r["active_level"] = e ? Json(e->level()) : Json(nullptr);
    r["level_str"] = e ? Json(e->strength()) : Json(nullptr);
    if (e && e->state() == S_FCMH) r["entry_armed"] = e->entry_armed();
    r["compression"] = series->compression();
    r["liquidity"] = series->liquidity_state();
    r["n_pivot_highs"] = series->pivot_highs().size();
    r["n_pivot_lows"] = series->pivot_lows().size();
    r["fakeout"] = to_json(fakeout_risk(price));
    r["next_psy_up"] = to_json(next_psy_above(price, PSY_MEDIUM));
    per[std::to_string(res)] = r;
  }
  out["resolutions"] = per;
  Json recent = Json::array();
  const size_t from = _events.size() > RECENT_EVENTS ? _events.size() - RECENT_EVENTS : 0;
  for (size_t i = from; i < _events.size(); ++i) recent.push_back(_events[i]);
  out["recent_events"] = recent;
  return out;
}

Json CandleBuffer::fcmh_ready() const {
  std::lock_guard g(_mu);
  for (int res : _engine_order) {
    auto it = _engines.find(res);
    if (it == _engines.end() || !it->second) continue;
    const LevelEngine& e = *it->second;
    if (e.state() != S_FCMH || e.entry_armed().is_null()) continue;
    if (_series.at(res)->liquidity_veto()) continue;
    Json out = Json::object();
    out["res"] = res;
    for (auto a = e.entry_armed().begin(); a != e.entry_armed().end(); ++a) out[a.key()] = a.value();
    return out;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Feeder

CandleFeeder::CandleFeeder(brokers::BrokerAdapter& broker, CandleBuffer& buf, double interval, platform::Clock& clock)
    : _broker(broker), _buf(buf), _interval(interval > 0 ? interval : 1.0), _clock(clock), _stop(clock) {}

CandleFeeder::~CandleFeeder() { stop(); }

bool CandleFeeder::running() const {
  std::lock_guard g(_mu);
  return _thread.joinable();
}

size_t CandleFeeder::seen_count() const {
  std::lock_guard g(_seen_mu);
  return _seen.size();
}

void CandleFeeder::start() {
  std::lock_guard g(_mu);
  if (_thread.joinable()) return;
  const std::string key = _broker.buffer_key(_buf.symbol());
  if (!_owned && _broker.offers(brokers::Feature::subscribe_symbol)) {
    try {
      _owned = _broker.subscribe_symbol(key, true);
    } catch (...) {
    }
  }
  _stop.clear();
  _thread = std::thread([this] {
    platform::set_thread_name("candle-feeder");
    const auto wait = platform::seconds(_interval);
    while (!_stop.is_set()) {
      try {
        drain();
      } catch (const std::exception& e) {
        platform::print_line("[CandleFeeder] " + _buf.symbol() + " drain error : " + e.what());
      } catch (...) {
        platform::print_line("[CandleFeeder] " + _buf.symbol() + " drain error : inconnue");
      }
      _stop.wait(wait);
    }
  });
}

void CandleFeeder::stop() {
  std::thread t;
  bool release = false;
  {
    std::lock_guard g(_mu);
    _stop.set();
    t = std::move(_thread);
    release = _owned;
    _owned = false;
  }
  if (t.joinable()) t.join();
  if (release) {
    try {
      _broker.unsubscribe_symbol(_broker.buffer_key(_buf.symbol()));
    } catch (...) {
    }
  }
}

void CandleFeeder::drain() {
  if (!_broker.offers(brokers::Feature::ts_buffer)) return;
  const brokers::TradeBuffer* tb = _broker.ts_buffer();
  if (!tb) return;
  std::vector<brokers::TapeTrade> fresh;
  {
    std::lock_guard g(_seen_mu);
    for (const auto& t : tb->copy(_broker.buffer_key(_buf.symbol()))) {
      TradeId id = _tid(t);
      if (!_seen.insert(id).second) continue;
      _seen_order.push_back(id);
      fresh.push_back(t);
    }
    if (_seen.size() > SEEN_LIMIT) {
      while (_seen_order.size() > SEEN_KEEP) {
        _seen.erase(_seen_order.front());
        _seen_order.pop_front();
      }
    }
  }
  if (!fresh.empty()) _buf.ingest(fresh);
}

}  // namespace zetrona::analysis
