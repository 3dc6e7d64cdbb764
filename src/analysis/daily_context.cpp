#include "analysis/daily_context.hpp"

#include "analysis/ema_stack.hpp"
#include "analysis/psy_levels.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace zetrona::analysis {

using platform::format_number;
using platform::format_signed;
using platform::round_to;

namespace {

// Completed daily bars per (ticker, US Eastern date). Only today's entries are kept: inserting a
// new day's list forgets the other days.
struct BarsCache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::vector<DailyBar>> entries;
};
BarsCache& cache() {
  static auto* c = new BarsCache();
  return *c;
}

DailyContext unavailable(std::string reason) {
  DailyContext c;
  c.reason = std::move(reason);
  return c;
}

const char* strength_fr(int s) { return s == 3 ? "FORT" : s == 2 ? "MOYEN" : s == 1 ? "FAIBLE" : nullptr; }

// Share of a bar's volume traded in [lo, hi), the volume spread evenly over the day's range.
double volume_share(const DailyBar& b, double lo, double hi) {
  if (hi <= lo) return 0.0;
  const double vol = static_cast<double>(b.volume);
  if (b.high == b.low) return lo <= b.close && b.close < hi ? vol : 0.0;
  const double overlap = std::min(hi, b.high) - std::max(lo, b.low);
  if (overlap <= 0) return 0.0;
  return vol * overlap / (b.high - b.low);
}

std::optional<EmaReading> ema_reading(const std::vector<double>& closes, int period, double price) {
  auto last = ema_last(closes, period);
  if (!last) return std::nullopt;
  return EmaReading{round_to(*last, 4), *last > price ? "above" : "below", round_to((*last - price) / price * 100.0, 2)};
}

// Shortest general notation with up to 6 significant digits ("%g").
std::string general(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string pad_right(std::string s, size_t width) {
  size_t len = platform::utf8_length(s);
  if (len < width) s.append(width - len, ' ');
  return s;
}

std::string rung_tag(const LadderRung& r) {
  if (r.strength_fr) return *r.strength_fr;
  std::string t = r.type;
  if (auto p = t.find("_daily"); p != std::string::npos) t.replace(p, 6, " daily");
  return platform::to_upper_ascii(t);
}

}  // namespace

Json LadderRung::to_json() const {
  Json j = Json::object();
  j["level"] = level;
  j["type"] = type;
  j["strength"] = strength ? Json(*strength) : Json(nullptr);
  j["strength_fr"] = strength_fr ? Json(*strength_fr) : Json(nullptr);
  if (!confluence.empty()) j["confluence"] = confluence;
  j["dist_pct"] = dist_pct;
  j["touches"] = touches;
  j["vol_at_pct"] = vol_at_pct;
  j["vol_step_pct"] = vol_step_pct;
  j["days_step"] = days_step;
  j["vol_cum_pct"] = vol_cum_pct;
  return j;
}

Json DailyContext::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  if (!available) {
    j["reason"] = reason;
    return j;
  }
  auto ema = [](const std::optional<EmaReading>& e) -> Json {
    if (!e) return nullptr;
    return Json{{"value", e->value}, {"side", e->side}, {"dist_pct", e->dist_pct}};
  };
  j["ticker"] = ticker;
  j["asof"] = asof ? Json(*asof) : Json(nullptr);
  j["bars_used"] = bars_used;
  j["price"] = price;
  j["ema50"] = ema(ema50);
  j["ema200"] = ema(ema200);
  j["hi_52w"] = Json{{"level", hi_52w_level}, {"dist_pct", hi_52w_dist_pct}};
  j["total_vol_1y"] = total_vol_1y;
  Json rungs = Json::array();
  for (const auto& r : ladder) rungs.push_back(r.to_json());
  j["ladder"] = std::move(rungs);
  j["_ts"] = _ts;
  return j;
}

std::vector<DailyBar> completed_daily_bars(const std::vector<brokers::BrokerBar>& bars, const CivilDate& today) {
  std::vector<DailyBar> out;
  out.reserve(bars.size());
  for (const auto& raw : bars) {
    if (!finite_prices(raw)) continue;
    auto date = bar_date(raw);
    if (date && *date >= today) continue;  // today's bar is still forming
    out.push_back(DailyBar{date, raw.open, raw.high, raw.low, raw.close, std::max<long long>(raw.volume, 0)});
  }
  return out;
}

DailyContext compute_daily_context(const std::string& ticker, const std::vector<DailyBar>& bars,
                                   std::optional<double> price_in, double now) {
  if (bars.empty()) return unavailable("0 barres completes < " + std::to_string(MIN_BARS));
  DailyContext c;
  c.available = true;
  c.ticker = ticker;
  c.bars_used = static_cast<int>(bars.size());
  if (bars.back().date) c.asof = bars.back().date->key();
  const double price =
      price_in && std::isfinite(*price_in) && *price_in > 0 ? *price_in : bars.back().close;
  c.price = round_to(price, 4);

  std::vector<double> closes;
  closes.reserve(bars.size());
  double hi = bars.front().high;
  long long total = 0;
  for (const auto& b : bars) {
    closes.push_back(b.close);
    hi = std::max(hi, b.high);
    total += b.volume;
  }
  c.ema50 = ema_reading(closes, 50, price);
  c.ema200 = ema_reading(closes, 200, price);
  c.hi_52w_level = round_to(hi, 4);
  c.hi_52w_dist_pct = round_to((hi - price) / price * 100.0, 2);
  c.total_vol_1y = total > 0 ? total : 1;

  // Round-number steps: the next half or whole dollar, then whole dollars, up to the first whole
  // dollar at or above the 52-week high, with at least three steps and at most ten.
  std::vector<LadderRung> rungs;
  double cursor = price;
  int min_strength = PSY_MEDIUM;
  while (static_cast<int>(rungs.size()) < LADDER_MAX_RUNGS) {
    auto next = next_psy_above(cursor, min_strength);
    if (!next) break;
    LadderRung r;
    r.level = next->level;
    r.type = "psy";
    r.strength = next->strength;
    r.strength_fr = strength_fr(next->strength);
    rungs.push_back(r);
    if (next->level >= hi && static_cast<int>(rungs.size()) >= LADDER_MIN_RUNGS) break;
    cursor = next->level;
    min_strength = PSY_STRONG;
  }
  double top_psy = rungs.empty() ? 0.0 : rungs.back().level;

  // Extra levels above the price: confluence of a round-number step, else their own step below
  // the ladder's top.
  std::vector<std::pair<std::string, std::optional<double>>> extras = {
      {"ema50_daily", c.ema50 ? std::optional<double>(c.ema50->value) : std::nullopt},
      {"ema200_daily", c.ema200 ? std::optional<double>(c.ema200->value) : std::nullopt},
      {"pdh", round_to(bars.back().high, 4)}};
  const size_t n_psy = rungs.size();
  for (const auto& [name, value] : extras) {
    if (!value || *value <= price) continue;
    bool joined = false;
    for (size_t i = 0; i < n_psy && !joined; ++i) {
      if (std::fabs(*value - rungs[i].level) <= _zone_tol(rungs[i].level) + EPS) {
        rungs[i].confluence.push_back(name);
        joined = true;
      }
    }
    if (joined) continue;
    if (rungs.empty() || (n_psy > 0 && *value < top_psy)) {
      LadderRung r;
      r.level = round_to(*value, 4);
      r.type = name;
      rungs.push_back(r);
    }
  }
  std::stable_sort(rungs.begin(), rungs.end(), [](const auto& a, const auto& b) { return a.level < b.level; });

  const double tv = static_cast<double>(c.total_vol_1y);
  double lower = price, cum = 0;
  for (auto& r : rungs) {
    const double tol = _zone_tol(r.level);
    double at = 0, step = 0;
    for (const auto& b : bars) {
      if (b.low <= r.level + tol && b.high >= r.level - tol) ++r.touches;
      at += volume_share(b, r.level - tol, r.level + tol);
    }
    if (r.level > lower) {
      for (const auto& b : bars) {
        double s = volume_share(b, lower, r.level);
        step += s;
        if (s > 0) ++r.days_step;
      }
    }
    cum += step;
    r.dist_pct = round_to((r.level - price) / price * 100.0, 2);
    r.vol_at_pct = round_to(at / tv * 100.0, 2);
    r.vol_step_pct = round_to(step / tv * 100.0, 2);
    r.vol_cum_pct = round_to(cum / tv * 100.0, 2);
    lower = std::max(lower, r.level);
  }
  c.ladder = std::move(rungs);
  c._ts = now;
  return c;
}

DailyContext build_daily_context(brokers::BrokerAdapter& broker, const std::string& ticker_in,
                                 std::optional<double> price, bool force_refresh, platform::Clock& clock) {
  const std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  if (ticker.empty()) return unavailable("ticker vide");
  const double now = clock.epoch();
  const CivilDate today = eastern_date(now);
  const auto key = std::make_pair(ticker, today.key());

  std::optional<std::vector<DailyBar>> completed;
  if (!force_refresh) {
    std::lock_guard lock(cache().mu);
    if (auto it = cache().entries.find(key); it != cache().entries.end()) completed = it->second;
  }
  if (!completed) {
    std::vector<brokers::BrokerBar> raw;
    try {
      raw = broker.get_bars(ticker, "1 day", DAILY_DURATION);
    } catch (const std::exception& e) {
      return unavailable(std::string("get_bars: ") + e.what());
    } catch (...) {
      return unavailable("get_bars: erreur inconnue");
    }
    if (static_cast<int>(raw.size()) < MIN_BARS)
      return unavailable(std::to_string(raw.size()) + " barres daily < " + std::to_string(MIN_BARS));
    auto done = completed_daily_bars(raw, today);
    if (static_cast<int>(done.size()) < MIN_BARS)
      return unavailable(std::to_string(done.size()) + " barres completes < " + std::to_string(MIN_BARS));
    {
      std::lock_guard lock(cache().mu);
      auto& entries = cache().entries;
      for (auto it = entries.begin(); it != entries.end();) it = it->first.second != key.second ? entries.erase(it) : std::next(it);
      entries[key] = done;
    }
    completed = std::move(done);
  }
  return compute_daily_context(ticker, *completed, price, now);
}

void clear_cache() {
  std::lock_guard lock(cache().mu);
  cache().entries.clear();
}

std::string format_for_prompt(const DailyContext& ctx, std::optional<int> max_rungs) {
  if (!ctx.available)
    return "CONTEXTE DAILY indisponible (" + (ctx.reason.empty() ? std::string("?") : ctx.reason) + ")";
  std::vector<std::string> lines;
  lines.push_back("CONTEXTE DAILY " + ctx.ticker + " (au " + ctx.asof.value_or("?") + ", " +
                  std::to_string(ctx.bars_used) + " barres) — prix $" + format_number(ctx.price));
  lines.push_back("Plus haut 52s : $" + format_number(ctx.hi_52w_level) + " (" + format_signed(ctx.hi_52w_dist_pct, 1) +
                  "%)");
  auto ema_line = [&](const char* name, const std::optional<EmaReading>& e) {
    if (!e) return std::string(name) + " : indisponible (historique insuffisant)";
    return std::string(name) + " : $" + format_number(e->value) + " (" + format_signed(e->dist_pct, 1) + "%, " +
           (e->side == "above" ? "au-dessus du prix" : "sous le prix") + ")";
  };
  lines.push_back(ema_line("EMA50 daily", ctx.ema50));
  lines.push_back(ema_line("EMA200 daily", ctx.ema200));
  lines.push_back("ESCALIER (volumes en % du volume 1 an ; tranche = entre la marche precedente et celle-ci) :");
  const size_t total = ctx.ladder.size();
  const size_t shown = max_rungs ? std::min(total, static_cast<size_t>(std::max(*max_rungs, 0))) : total;
  for (size_t i = 0; i < shown; ++i) {
    const auto& r = ctx.ladder[i];
    std::string line = "  $" + pad_right(general(r.level), 7) + " (" + format_signed(r.dist_pct, 1) + "%)  " +
                       pad_right(rung_tag(r), 12) + " · " + std::to_string(r.touches) + " touches/an · vol zone " +
                       format_number(r.vol_at_pct) + "% · tranche " + format_number(r.vol_step_pct) + "% sur " +
                       std::to_string(r.days_step) + "j · cumul " + format_number(r.vol_cum_pct) + "%";
    if (!r.confluence.empty()) {
      line += " · confluence ";
      for (size_t k = 0; k < r.confluence.size(); ++k) line += (k ? "+" : "") + r.confluence[k];
    }
    lines.push_back(line);
  }
  if (shown < total) {
    const auto& top = ctx.ladder.back();
    lines.push_back("  ... escalier complet : " + std::to_string(total) + " marches jusqu'à $" + general(top.level) +
                    " (cumul " + format_number(top.vol_cum_pct) + "%)");
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace zetrona::analysis
