#include "selection/jorvane_prefilter.hpp"

#include "analysis/bars.hpp"
#include "analysis/ema_stack.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace zetrona::selection {

namespace {

using platform::format_fixed;
using platform::format_signed;
using platform::round_to;

std::string upper(const std::string& s) { return platform::to_upper_ascii(platform::trim(s)); }
std::string usd4(double v) { return "$" + format_fixed(v, 4); }

std::string what(const std::exception& e) {
  std::string w = e.what();
  return w.empty() ? "erreur" : w;
}

// A finite positive number at `key`, else empty (0 and unreadable values fall through to the next
// source, as a missing one does).
std::optional<double> positive(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto v = platform::get_number(obj, key);
  if (v && *v > 0) return v;
  return std::nullopt;
}

double pct(double now, double base) { return base > 0 ? (now - base) / base * 100.0 : 0.0; }

std::vector<double> positive_values(const std::vector<brokers::BrokerBar>& bars, double brokers::BrokerBar::*field) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const auto& b : bars) {
    const double v = b.*field;
    if (std::isfinite(v) && v > 0) out.push_back(v);
  }
  return out;
}

// The history request asked of a broker that offers its own (no bar cache, its own wait).
brokers::HistoryRequest history(const std::string& ticker, std::string duration, std::string bar_size,
                                platform::Duration wait) {
  brokers::HistoryRequest r;
  r.ticker = ticker;
  r.duration = std::move(duration);
  r.bar_size = std::move(bar_size);
  r.what_to_show = "TRADES";
  r.use_rth = false;
  r.wait = wait;
  return r;
}

std::vector<brokers::BrokerBar> last_n(std::vector<brokers::BrokerBar> bars, int n) {
  if (n >= 0 && bars.size() > static_cast<size_t>(n)) bars.erase(bars.begin(), bars.end() - n);
  return bars;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// records

Json MomentumSignals::to_json() const {
  Json j = Json::object();
  if (!ticker.empty()) {
    j["ticker"] = ticker;
    j["price"] = price;
    j["volume"] = brokers::qty_json(volume);
  }
  j["ema9_1m"] = ema9_1m;
  j["ema_slope"] = ema_slope ? Json(*ema_slope) : Json(nullptr);
  j["move_1min"] = move_1min;
  j["move_prev1min"] = move_prev1min;
  j["move_2min"] = move_2min;
  j["move_long"] = move_long;
  j["hot_reason"] = hot_reason;
  j["vol_last_bar"] = vol_last_bar;
  j["drop_from_high"] = drop_from_high;
  if (ext_vs_ema_pct) j["ext_vs_ema_pct"] = *ext_vs_ema_pct;
  j["verdict"] = verdict;
  return j;
}

Json PrescanResult::to_json() const {
  Json j = Json::object();
  j["hot"] = Json::array();
  for (const auto& s : hot) j["hot"].push_back(s.to_json());
  j["base"] = Json::array();
  for (const auto& s : base) j["base"].push_back(s.to_json());
  j["faded"] = faded;
  j["scanned"] = scanned;
  j["rejected"] = Json::object();
  for (const auto& [reason, n] : rejected) j["rejected"][reason] = n;
  return j;
}

Json BurstResult::to_json() const {
  Json j = Json::object();
  j["accelerating"] = accelerating;
  j["cvd_pct"] = cvd_pct;
  j["aggressor_pct"] = aggressor_pct;
  j["tps"] = tps;
  j["n_trades"] = read ? Json(n_trades) : Json(nullptr);
  j["reason"] = reason;
  j["insufficient"] = insufficient;
  j["owned"] = owned;
  return j;
}

Json FcnhResult::to_json() const {
  Json j = Json::object();
  j["fcnh"] = fcnh;
  j["pullback_established"] = pullback_established;
  j["cur_high"] = cur_high;
  j["prev_high"] = prev_high;
  j["pullback_low"] = pullback_low;
  j["n_pullback"] = n_pullback;
  j["ema9"] = ema9;
  j["ema9_slope_pct"] = ema9_slope_pct;
  j["reason"] = reason;
  j["last_close"] = last_close;
  j["below_ema9"] = below_ema9;
  j["bearish_marubozu"] = bearish_marubozu;
  j["marubozu_reason"] = marubozu_reason;
  return j;
}

Json ReentryContext::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  j["price"] = price;
  j["vwap_4h"] = vwap_4h;
  j["ema200_5m"] = ema200_5m;
  j["ema9_5m"] = ema9_5m;
  j["magnet"] = magnet ? Json(*magnet) : Json(nullptr);
  j["reason"] = reason;
  return j;
}

// ---------------------------------------------------------------------------------------------
// helpers

double _ema(const std::vector<double>& values, int period) {
  if (values.empty()) return 0.0;
  const double k = 2.0 / (period + 1);
  double e = values.front();
  for (size_t i = 1; i < values.size(); ++i) e = values[i] * k + e * (1 - k);
  return e;
}

bool _is_tradable_symbol(const std::string& ticker) {
  if (ticker.empty()) return false;
  for (const char* m : NON_COMMON_MARKERS)
    if (platform::contains(ticker, m)) return false;
  return true;
}

std::vector<brokers::BrokerBar> _fetch_1m_bars(brokers::BrokerAdapter& broker, const std::string& ticker,
                                               int minutes) {
  try {
    if (broker.offers(brokers::Feature::request_history)) {
      auto a = broker.request_history(
          history(ticker, std::to_string(minutes * 60) + " S", "1 min", std::chrono::seconds(6)));
      if (!a.ok) {
        if (!a.timeout && !a.error.empty()) platform::print_line("  ⚠️ prefilter bars " + ticker + ": " + a.error);
        return {};
      }
      return last_n(std::move(a.bars), minutes);
    }
    if (!broker.offers(brokers::Feature::get_bars)) return {};
    return last_n(broker.get_bars(ticker, "1 min", "1 D"), minutes);
  } catch (const std::exception& e) {
    platform::print_line("  ⚠️ prefilter bars " + ticker + ": " + what(e));
  } catch (...) {
    platform::print_line("  ⚠️ prefilter bars " + ticker + ": erreur inconnue");
  }
  return {};
}

MomentumSignals _momentum_signals(brokers::BrokerAdapter& broker, const std::string& ticker, double price,
                                  double high) {
  const bool crypto = broker.is_crypto();
  const auto bars = _fetch_1m_bars(broker, ticker, crypto ? PREFILTER_LONG_WINDOW_MIN + 5 : 12);
  MomentumSignals s;
  const auto closes = positive_values(bars, &brokers::BrokerBar::close);
  if (bars.size() < 3 || closes.size() < 3) return s;

  const std::vector<double> last12(closes.end() - std::min<size_t>(12, closes.size()), closes.end());
  const double now = _ema(last12);
  const double ref = last12.size() > 3 ? _ema({last12.begin(), last12.end() - 3}) : last12.front();
  const double slope = ref > 0 ? (now - ref) / ref * 100.0 : 0.0;
  s.ema9_1m = round_to(now, 4);
  s.ema_slope = slope > 0.15 ? "rising" : slope < -0.15 ? "falling" : "flat";

  const size_t n = closes.size();
  s.move_1min = round_to(pct(closes[n - 1], closes[n - 2]), 2);
  s.move_prev1min = round_to(pct(closes[n - 2], closes[n - 3]), 2);
  s.move_2min = round_to(pct(closes[n - 1], closes[n - 2]) + pct(closes[n - 2], closes[n - 3]), 2);
  s.vol_last_bar = bars.back().volume;
  const bool has_high = std::isfinite(high) && high > 0;
  const double drop = has_high ? (high - price) / high * 100.0 : 0.0;
  s.drop_from_high = round_to(drop, 1);
  if (now > 0) s.ext_vs_ema_pct = round_to((price - now) / now * 100.0, 2);

  if ((*s.ema_slope == "falling" && price < now) || drop > PREFILTER_HOD_DEAD_PCT) {
    s.verdict = "fade";
    return s;
  }
  const bool leaning_up = *s.ema_slope == "rising" || (*s.ema_slope == "flat" && price >= now);
  if (!leaning_up || !_is_tradable_symbol(ticker)) return s;

  // Judged on the moves as the record shows them (2 decimals).
  if (s.move_1min >= PREFILTER_MOVE_MIN_PCT) {
    s.verdict = "hot";
    s.hot_reason = "burst";
  } else if (s.move_1min > 0 && s.move_prev1min > 0 && s.move_2min >= PREFILTER_MOVE_MIN_PCT) {
    s.verdict = "hot";
    s.hot_reason = "soutenu";
  } else if (crypto && n > static_cast<size_t>(PREFILTER_LONG_WINDOW_MIN)) {
    s.move_long = round_to(pct(closes[n - 1], closes[n - 1 - PREFILTER_LONG_WINDOW_MIN]), 2);
    if (s.move_long >= PREFILTER_MOVE_15M_PCT) {
      s.verdict = "hot";
      s.hot_reason = "grimpeur 15m " + format_signed(s.move_long, 1) + "%";
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// prescan

PrescanResult momentum_prescan(brokers::BrokerAdapter* broker, const PrescanOptions& o) {
  PrescanResult r;
  if (!broker || !broker->connected()) return r;
  const bool crypto = broker->is_crypto();
  const double min_price = crypto ? 0.0 : o.min_price;
  const double max_price = crypto ? std::numeric_limits<double>::infinity() : o.max_price;
  const double min_relvol = crypto ? 0.0 : o.min_relvol;
  std::set<std::string> exclude;
  for (const auto& t : o.exclude) exclude.insert(upper(t));

  Json rows;
  try {
    rows = broker->get_top_gainers(o.limit);
  } catch (const std::exception& e) {
    platform::print_line("  ⚠️ prefilter gainers: " + what(e));
    return r;
  }
  if (!rows.is_array()) return r;

  int swept = 0;
  for (const auto& row : rows) {
    if (swept++ >= o.limit) break;
    if (!row.is_object()) continue;
    std::string ticker = upper(platform::get_string(row, "ticker").value_or(""));
    if (ticker.empty()) ticker = upper(platform::get_string(row, "symbol").value_or(""));
    if (ticker.empty() || exclude.count(ticker)) continue;
    try {
      const Json q = broker->get_quote(ticker);
      const double price = positive(q, "price").value_or(positive(row, "price").value_or(0.0));
      const double volume = positive(q, "volume").value_or(positive(row, "volume").value_or(0.0));
      const double spread = positive(q, "spread_pct").value_or(0.0);
      const double high = positive(q, "high").value_or(0.0);
      const double relvol = positive(q, "relvol").value_or(positive(row, "relvol").value_or(0.0));
      const char* reject = nullptr;
      if (price < min_price) reject = "prix bas";
      else if (price > max_price) reject = "prix haut";
      else if (relvol < min_relvol) reject = "relvol";
      else if (crypto && positive(row, "volume_usd").value_or(volume * price) < PREFILTER_MIN_VOLUME_USD_CRYPTO)
        reject = "volume $";
      else if (!crypto && volume < o.min_volume) reject = "volume";
      else if (spread > PREFILTER_MAX_SPREAD_PCT) reject = "spread";
      if (reject) {
        ++r.rejected[reject];
        continue;
      }
      auto s = _momentum_signals(*broker, ticker, price, high);
      s.ticker = ticker;
      s.price = round_to(price, 4);
      s.volume = volume;
      ++r.scanned;
      if (s.verdict == "hot") r.hot.push_back(std::move(s));
      else if (s.verdict == "fade") r.faded.push_back(ticker);
      else r.base.push_back(std::move(s));
    } catch (const std::exception& e) {
      platform::print_line("  ⚠️ prefilter " + ticker + ": " + what(e));
    }
  }
  std::stable_sort(r.hot.begin(), r.hot.end(), [](const MomentumSignals& a, const MomentumSignals& b) {
    return std::tie(a.move_2min, a.move_1min) > std::tie(b.move_2min, b.move_1min);
  });
  return r;
}

// ---------------------------------------------------------------------------------------------
// tick burst

namespace {

std::vector<brokers::TapeTrade> copy_prints(const brokers::BrokerAdapter& broker, const std::string& key) {
  const auto* buf = broker.ts_buffer();
  return buf ? buf->copy(key) : std::vector<brokers::TapeTrade>{};
}

}  // namespace

size_t BurstTally::KeyHash::operator()(const Key& k) const {
  if (k.by_seq) return std::hash<long long>()(k.seq);
  size_t h = std::hash<double>()(k.ts);
  h = h * 31 + std::hash<double>()(k.price);
  h = h * 31 + std::hash<double>()(k.qty);
  return h * 2 + (k.buy ? 1 : 0);
}

bool BurstTally::first_time(const brokers::TapeTrade& p) {
  Key k;
  if (p.seq) {
    k.by_seq = true;
    k.seq = *p.seq;
  } else {
    k.ts = p.ts;
    k.price = p.price;
    k.qty = p.qty;
    k.buy = p.side == brokers::Side::buy;
  }
  if (!_known.insert(k).second) return false;
  _order.push_back(k);
  if (_order.size() > _bound) {
    _known.erase(_order.front());
    _order.pop_front();
  }
  return true;
}

void BurstTally::mark_seen(const std::vector<brokers::TapeTrade>& prints) {
  for (const auto& p : prints) first_time(p);
}

void BurstTally::count_new(const std::vector<brokers::TapeTrade>& prints) {
  for (const auto& p : prints) {
    if (!first_time(p)) continue;
    if (!std::isfinite(p.qty) || !std::isfinite(p.price) || p.qty < 0) continue;
    (p.side == brokers::Side::buy ? _buy : _sell) += p.qty;
    ++_count;
  }
}

BurstResult tick_burst_confirm(brokers::BrokerAdapter* broker, const std::string& ticker_in, double duration_sec,
                               bool keep_subscription, platform::Clock& clock) {
  BurstResult r;
  const std::string ticker = upper(ticker_in);
  if (!broker || !broker->connected() || ticker.empty()) {
    r.reason = "broker/ticker invalide";
    r.read = false;
    return r;
  }
  if (!broker->offers(brokers::Feature::subscribe_symbol)) {
    r.reason = "broker sans souscription tick";
    r.read = false;
    return r;
  }
  if (!std::isfinite(duration_sec) || duration_sec < 0) duration_sec = 0;

  bool owned = false;
  try {
    owned = broker->subscribe_symbol(ticker, false);
    r.owned = owned;
    const std::string key = broker->buffer_key(ticker);
    const size_t cap = broker->ts_buffer() ? broker->ts_buffer()->cap() : 500;
    BurstTally tally(std::max<size_t>(4 * cap, 4096));
    tally.mark_seen(copy_prints(*broker, key));
    auto poll = [&] { tally.count_new(copy_prints(*broker, key)); };
    const auto step = std::chrono::milliseconds(100);
    const auto window = platform::seconds(duration_sec);
    const auto start = clock.steady_now();
    while (clock.steady_now() - start < window) {
      const auto left = window - (clock.steady_now() - start);
      clock.sleep_for(std::min<platform::Duration>(step, left));
      poll();
    }

    const double buy = tally.buy(), sell = tally.sell();
    const int count = tally.count();
    const double total = buy + sell;
    if (total > 0) {
      r.cvd_pct = round_to((buy - sell) / total * 100.0, 1);
      r.aggressor_pct = round_to(buy / total * 100.0, 1);
    }
    r.tps = duration_sec > 0 ? round_to(count / duration_sec, 1) : 0.0;
    r.n_trades = count;
    const std::string measures =
        "CVD " + format_signed(r.cvd_pct, 1) + "% / aggr " + format_fixed(r.aggressor_pct, 0) + "%";
    if (count < BURST_MIN_TRADES) {
      r.insufficient = true;
      r.reason = std::to_string(count) + " trades < " + std::to_string(BURST_MIN_TRADES) +
                 " — CVD non fiable, PAS de réveil (fail-closed : pas de preuve = pas de dépense)";
    } else if (r.cvd_pct >= BURST_CVD_MIN_PCT && r.aggressor_pct >= BURST_AGGR_MIN_PCT) {
      r.accelerating = true;
      r.insufficient = false;
      r.reason = measures + " — accélération confirmée";
    } else {
      r.insufficient = false;
      r.reason = measures + " — pas d'accélération";
    }
  } catch (const std::exception& e) {
    r = BurstResult{};
    r.owned = owned;
    r.read = false;
    r.reason = "erreur burst (" + what(e) + ") — PAS de réveil (fail-closed : aucune donnée = aucune preuve)";
  } catch (...) {
    r = BurstResult{};
    r.owned = owned;
    r.read = false;
    r.reason = "erreur burst (erreur inconnue) — PAS de réveil (fail-closed : aucune donnée = aucune preuve)";
  }

  if (owned && !keep_subscription) {
    try {
      broker->unsubscribe_symbol(ticker);
    } catch (const std::exception& e) {
      platform::print_line("  ⚠️ prefilter unsubscribe " + ticker + ": " + what(e));
    } catch (...) {
      platform::print_line("  ⚠️ prefilter unsubscribe " + ticker + ": erreur inconnue");
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// FCNH

FcnhResult detect_fcnh(brokers::BrokerAdapter* broker, const std::string& ticker_in) {
  FcnhResult r;
  const std::string ticker = upper(ticker_in);
  std::vector<brokers::BrokerBar> bars;
  if (broker && broker->connected() && !ticker.empty()) bars = _fetch_1m_bars(*broker, ticker, 15);
  if (bars.size() < 4) {
    r.reason = std::to_string(bars.size()) + " barres 1-min < 4 — insuffisant";
    return r;
  }
  const auto highs = positive_values(bars, &brokers::BrokerBar::high);
  const auto lows = positive_values(bars, &brokers::BrokerBar::low);
  const auto closes = positive_values(bars, &brokers::BrokerBar::close);
  if (highs.size() < 4 || lows.size() < 4 || closes.size() < 4) {
    r.reason = "barres incomplètes (high/low/close)";
    return r;
  }
  const size_t nh = highs.size();
  const double cur_high = highs[nh - 1], prev_high = highs[nh - 2];
  int count = 0;
  for (size_t i = nh - 2; i >= 1; --i) {
    if (highs[i] < highs[i - 1]) ++count;
    else break;
  }
  const size_t nl = lows.size();
  const size_t from = nl - 1 >= static_cast<size_t>(count + 1) ? nl - 1 - static_cast<size_t>(count + 1) : 0;
  double pullback_low = lows[nl - 2];
  if (from < nl - 1) pullback_low = *std::min_element(lows.begin() + static_cast<long>(from), lows.end() - 1);

  r.cur_high = round_to(cur_high, 4);
  r.prev_high = round_to(prev_high, 4);
  r.pullback_low = round_to(pullback_low, 4);
  r.n_pullback = count;
  r.pullback_established = count >= 2;
  if (!r.pullback_established) {
    r.reason = "repli non établi (" + std::to_string(count) + " bougie(s) descendante(s), <2)";
    return r;
  }

  const double ema9 = _ema(closes);
  const double ref = closes.size() > 3 ? _ema({closes.begin(), closes.end() - 3}) : closes.front();
  const double slope = ref > 0 ? (ema9 - ref) / ref * 100.0 : 0.0;
  const double last_close = closes.back();
  r.ema9 = round_to(ema9, 4);
  r.ema9_slope_pct = round_to(slope, 2);
  r.last_close = round_to(last_close, 4);
  r.below_ema9 = ema9 > 0 && last_close < ema9;

  const auto& last = bars.back();
  const double range = last.high - last.low;
  if (std::isfinite(range) && std::isfinite(last.open) && std::isfinite(last.close) && range > 0 &&
      last.close < last.open) {
    const double body = (last.open - last.close) / range;
    const double wick = (last.close - last.low) / range;
    if (body >= 0.7 && wick <= 0.1) {
      r.bearish_marubozu = true;
      r.marubozu_reason = "bougie bearish corps " + format_fixed(body * 100, 0) + "% du range, mèche basse " +
                          format_fixed(wick * 100, 0) +
                          "% — rejet net, les vendeurs tiennent jusqu'à la clôture";
    }
  }

  if (cur_high > prev_high && lows.back() >= pullback_low) {
    if (r.below_ema9)
      r.reason = "FCNH rejeté — close " + usd4(last_close) + " sous EMA9 " + usd4(ema9) +
                 " (cogne-la-tête, pas de reclaim)";
    else if (slope < -0.15)
      r.reason = "FCNH rejeté — EMA9 " + usd4(ema9) + " descendante (" + format_fixed(slope, 2) +
                 "%) (downtrend, pas de repli sain)";
    else {
      r.fcnh = true;
      r.reason = "FCNH ✓ high " + usd4(cur_high) + " > préc " + usd4(prev_high) + ", close " + usd4(last_close) +
                 " ≥ EMA9 " + usd4(ema9) + " après repli " + std::to_string(count) + " bougies (creux " +
                 usd4(pullback_low) + ")";
    }
  } else {
    r.reason = "pas encore de FCNH (high " + usd4(cur_high) + " vs préc " + usd4(prev_high) + ") — repli " +
               std::to_string(count) + " bougies établi, on attend le nouveau high";
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// re-entry context

namespace {

struct CachedContext {
  double stored_at = 0;  // epoch seconds
  ReentryContext ctx;
};

std::mutex& cache_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unordered_map<std::string, CachedContext>& cache() {
  static auto* m = new std::unordered_map<std::string, CachedContext>;
  return *m;
}

ReentryContext unavailable(std::string reason) {
  ReentryContext c;
  c.reason = std::move(reason);
  return c;
}

void fill_from_stack(ReentryContext& c, const analysis::EmaStackReading& s) {
  c.available = true;
  c.price = s.price;
  c.ema200_5m = s.ema200.value_or(0.0);
  c.ema9_5m = s.ema9.value_or(0.0);
  c.magnet = s.magnet;
}

// VWAP of the bars of today (US Eastern) from 04:00 on.
std::pair<double, int> vwap_from_4am(const std::vector<brokers::BrokerBar>& bars, double now) {
  const auto today = analysis::eastern_date(now);
  double pv = 0, vol = 0;
  int m = 0;
  for (const auto& b : bars) {
    const auto t = analysis::_bar_epoch(b);
    if (!t) continue;
    const auto et = platform::eastern_parts(platform::from_epoch(*t));
    if (analysis::eastern_date(*t) != today || et.hour < 4) continue;
    ++m;
    if (b.volume <= 0 || !std::isfinite(b.close) || b.close <= 0 || !std::isfinite(b.high) || !std::isfinite(b.low))
      continue;
    const double v = static_cast<double>(b.volume);
    pv += (b.high + b.low + b.close) / 3.0 * v;
    vol += v;
  }
  return {vol > 0 ? round_to(pv / vol, 4) : 0.0, m};
}

}  // namespace

void clear_reentry_cache() {
  std::lock_guard lock(cache_mu());
  cache().clear();
}

ReentryContext reentry_context(brokers::BrokerAdapter* broker, const std::string& ticker_in, bool force,
                               platform::Clock& clock) {
  const std::string ticker = upper(ticker_in);
  if (!broker || !broker->connected() || ticker.empty()) return unavailable("broker/ticker invalide");
  const double now = clock.epoch();
  if (!force) {
    std::lock_guard lock(cache_mu());
    auto it = cache().find(ticker);
    if (it != cache().end() && now - it->second.stored_at < REENTRY_TTL_SEC) return it->second.ctx;
  }

  if (broker->is_crypto()) {
    try {
      const auto bars = broker->get_bars(ticker, "5 mins", "2 D");
      if (bars.size() < 10) return unavailable(std::to_string(bars.size()) + " barres 5-min — insuffisant");
      const auto s = analysis::EMAStack().compute(bars, 300);
      if (!s.available) return unavailable("EMAStack indisponible");
      ReentryContext c;
      fill_from_stack(c, s);
      c.vwap_4h = 0.0;
      c.reason = std::to_string(bars.size()) + " barres 5-min (crypto, sans VWAP)";
      return c;
    } catch (const std::exception& e) {
      return unavailable("erreur reentry_context crypto: " + what(e));
    }
  }

  if (!broker->offers(brokers::Feature::request_history))
    return unavailable("broker sans boucle d'événements TWS (" + broker->name() + ") — contexte indisponible");
  try {
    const auto a = broker->request_history(history(ticker, "2 D", "5 mins", std::chrono::seconds(8)));
    const auto& bars = a.bars;
    if (!a.ok || bars.size() < 10) return unavailable(std::to_string(a.ok ? bars.size() : 0) + " barres — insuffisant");
    const auto [vwap, m] = vwap_from_4am(bars, now);
    const auto s = analysis::EMAStack().compute(bars, 300, vwap > 0 ? std::optional<double>(vwap) : std::nullopt);
    if (!s.available) return unavailable("EMAStack indisponible");
    ReentryContext c;
    fill_from_stack(c, s);
    c.vwap_4h = vwap;
    c.reason = std::to_string(bars.size()) + " barres (" + std::to_string(m) + " du jour)";
    std::lock_guard lock(cache_mu());
    cache()[ticker] = CachedContext{now, c};
    return c;
  } catch (const std::exception& e) {
    return unavailable("erreur reentry_context: " + what(e));
  }
}

}  // namespace zetrona::selection
