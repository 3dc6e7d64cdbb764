// Two read-only measurements beside the trades. The shadow entry compares each real entry with a
// limit 2 % above the 5-minute EMA9 and with the candidate's plan price, then follows the price
// for 30 minutes; both go as JSON lines into `shadow_entries.jsonl`. The post-exit watch follows
// the price for 3 minutes after a tape or stop exit and stores on the journal entry whether the
// move went on without the position. Neither acts on the market, and the engine's stop ends
// neither: they end with their window, when the broker disconnects, or when the engine is destroyed.
#include "core/cache.hpp"
#include "core/journal.hpp"
#include "engine/jorvane.hpp"
#include "engine/jorvane_text.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>

namespace zetrona::engine {

using platform::format_fixed;
using platform::round_to;
using platform::seconds;

namespace {

std::string signed_fixed(double x, int d) { return (x >= 0 ? "+" : "") + format_fixed(x, d); }

// The machine's local time in ISO 8601 with its offset, to the second.
std::string local_iso(platform::WallTime t) {
  const platform::ZonedTime z = platform::local_parts(t);
  const int off = z.utc_offset;
  const int a = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", z.year, z.month, z.day, z.hour, z.minute,
                z.second, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return buf;
}

// a / b, or null when the divisor is (nearly) zero.
std::optional<double> ratio(double a, double b) {
  if (std::fabs(b) <= 1e-9) return std::nullopt;
  return a / b;
}

Json rounded(std::optional<double> v, int d) { return v ? Json(round_to(*v, d)) : Json(nullptr); }

// The price a watch reads straight from the broker, with the quote it came from: a forex pair's
// quote (its last, else the middle of its touch, as pairs seldom print a last), any other
// symbol's quote as its adapter answers it (its last). Nothing when unpriced.
std::optional<double> watch_price(brokers::BrokerAdapter& b, const std::string& symbol, bool forex, Json& quote) {
  quote = forex ? b.get_forex_quote(symbol) : b.get_quote(symbol);
  if (auto px = platform::get_number(quote, "last"); px && std::isfinite(*px) && *px > 0) return *px;
  if (!forex) return std::nullopt;
  const auto bid = platform::get_number(quote, "bid"), ask = platform::get_number(quote, "ask");
  if (bid && ask && std::isfinite(*bid) && std::isfinite(*ask) && *bid > 0 && *ask > 0) return (*bid + *ask) / 2.0;
  return std::nullopt;
}

// An order quantity as the trader reads it: whole shares without decimals, a coin amount as is.
std::string qty_text(double q) {
  return q == std::floor(q) && std::fabs(q) < 1e15 ? std::to_string(static_cast<long long>(q)) : num_text(q);
}

}  // namespace

void JorvaneManager::_shadow_write(const std::string& kind, const Json& payload) {
  try {
    const auto now = _clock.now();
    Json line = Json::object();
    line["ts"] = round_to(platform::to_epoch(now), 3);
    line["iso"] = local_iso(now);
    line["kind"] = kind;
    if (payload.is_object())
      for (auto it = payload.begin(); it != payload.end(); ++it) line[it.key()] = it.value();
    const std::string text = platform::dump_compact(line) + "\n";
    std::lock_guard g(_shadow_mu);
    std::ofstream out(core::DATA_ROOT() / "shadow_entries.jsonl", std::ios::app | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] shadow_entries : ") + e.what());
  }
}

void JorvaneManager::_shadow_entry_probe(const std::string& ticker, double entry, double stop, double qty) {
  try {
    const double ema9 = _shadow_ema9_5m.load();
    const bool has_ema = ema9 > 0;
    std::optional<double> limit;
    if (has_ema) limit = _shadow_limit.load() > 0 ? _shadow_limit.load() : round_to(ema9 * 1.02, 4);
    const std::optional<double> sfill_opt = _shadow_fill_px.get(), sfill_at = _shadow_fill_at_s.get();
    const std::optional<double> pfill_opt = _shadow_plan_fill.get(), pfill_at = _shadow_plan_at_s.get();
    const double sfill = sfill_opt.value_or(0.0), pfill = pfill_opt.value_or(0.0), plan = _shadow_plan_px.load();
    const bool shadow_filled = limit && sfill > 0;
    const bool plan_filled = plan > 0 && pfill > 0;
    std::optional<double> budget;
    if (entry > 0 && stop > 0) budget = std::fabs(entry - stop) * std::max(qty, 1.0);
    auto shares = [&](bool filled, double fill) -> Json {
      if (!filled || !budget) return nullptr;
      auto q = ratio(*budget, fill - stop);
      if (!q || *q < 0) return nullptr;
      return static_cast<long long>(std::floor(*q + 1e-9));
    };
    std::optional<double> ext;
    if (has_ema)
      if (auto r = ratio(entry, ema9)) ext = (*r - 1) * 100;
    std::optional<double> gap;
    if (plan > 0)
      if (auto r = ratio(entry, plan)) gap = (*r - 1) * 100;
    const double low = _shadow_focus_min.load();
    Json qs = shares(shadow_filled, sfill);

    Json p = Json::object();
    p["ticker"] = ticker;
    p["entry_real"] = round_to(entry, 4);
    p["stop"] = round_to(stop, 4);
    p["qty_real"] = static_cast<long long>(qty);
    p["ema9_5m"] = has_ema ? Json(round_to(ema9, 4)) : Json(nullptr);
    p["ext_vs_ema9_pct"] = rounded(ext, 2);
    p["shadow_limit"] = rounded(limit, 4);
    p["shadow_filled"] = shadow_filled;
    p["shadow_fill_px"] = shadow_filled ? Json(round_to(sfill, 4)) : Json(nullptr);
    p["shadow_fill_at_s"] = shadow_filled && sfill_at ? Json(round_to(*sfill_at, 1)) : Json(nullptr);
    p["plan_px"] = plan > 0 ? Json(round_to(plan, 4)) : Json(nullptr);
    p["plan_filled"] = plan_filled;
    p["plan_fill_px"] = plan_filled ? Json(round_to(pfill, 4)) : Json(nullptr);
    p["plan_fill_at_s"] = plan_filled && pfill_at ? Json(round_to(*pfill_at, 1)) : Json(nullptr);
    p["plan_gap_pct"] = rounded(gap, 2);
    p["qty_plan"] = shares(plan_filled, pfill);
    p["focus_low"] = std::isfinite(low) && low > 0 ? Json(round_to(low, 4)) : Json(nullptr);
    p["risk_budget"] = rounded(budget, 2);
    p["qty_shadow"] = qs;
    p["strategy"] = _strategy.get() ? Json(*_strategy.get()) : Json(nullptr);
    _shadow_write("entry_probe", p);

    std::string text = ticker + " — réel $" + format_fixed(entry, 4);
    if (ext) text += " (+" + format_fixed(*ext, 1) + "% vs EMA9)";
    if (limit) {
      text += " · limite fantôme $" + format_fixed(*limit, 4) + " " + (shadow_filled ? "REMPLIE" : "NON remplie");
      if (shadow_filled && !qs.is_null())
        text += " @ $" + format_fixed(sfill, 4) + " t+" + format_fixed(sfill_at.value_or(0.0), 0) +
                "s → " + std::to_string(qs.get<long long>()) + " actions au lieu de " + qty_text(qty);
    } else {
      text += " · EMA9(5m) indisponible";
    }
    if (plan > 0) text += " · plan $" + format_fixed(plan, 4) + " " + (plan_filled ? "REMPLI" : "NON rempli");
    _log_event("SHADOW_ENTRY", text);

    Json meta{{"entry_real", p["entry_real"]}, {"shadow_filled", shadow_filled}, {"shadow_limit", p["shadow_limit"]}};
    _shadow_watch(ticker, "entry_outcome", shadow_filled ? sfill : entry, meta, 30);
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] shadow probe : ") + e.what());
  }
}

void JorvaneManager::_shadow_watch(const std::string& ticker, const std::string& kind, double base, const Json& meta,
                                   double window_min) {
  if (!(base > 0)) return;
  const bool forex = _market_mode.get() == "forex";
  _spawn("JvShadow", [this, ticker, kind, base, meta, window_min, forex] {
    try {
      const double start = _clock.epoch();
      const double length = std::max(60.0, window_min * 60.0);
      double hi = base, lo = base, hi_at = 0, lo_at = 0;
      int samples = 0;
      while (_clock.epoch() - start < length) {
        if (!_clock.sleep_for(seconds(30), _watch_stop.get_token())) return;
        auto* b = broker();
        if (!b || !b->connected()) break;
        Json q;
        const double px = watch_price(*b, ticker, forex, q).value_or(0.0);
        if (!(px > 0)) continue;
        ++samples;
        const double at = round_to(_clock.epoch() - start, 1);
        if (px > hi) {
          hi = px;
          hi_at = at;
        }
        if (px < lo) {
          lo = px;
          lo_at = at;
        }
      }
      if (samples < 2) return;
      const double mfe = round_to((hi - base) / base * 100.0, 2), mae = round_to((lo - base) / base * 100.0, 2);
      Json p = meta.is_object() ? meta : Json::object();
      p["ticker"] = ticker;
      p["base"] = round_to(base, 4);
      p["mfe_pct"] = mfe;
      p["mae_pct"] = mae;
      p["mfe_at_s"] = hi_at;
      p["mae_at_s"] = lo_at;
      p["hi"] = round_to(hi, 4);
      p["lo"] = round_to(lo, 4);
      p["samples"] = samples;
      p["window_min"] = window_min == std::floor(window_min) ? Json(static_cast<long long>(window_min)) : Json(window_min);
      _shadow_write(kind, p);
      _log_event("SHADOW_WATCH", ticker + " [" + kind + "] base $" + format_fixed(base, 4) + " — " +
                                     num_text(window_min) + "min : MFE " + signed_fixed(mfe, 2) + "% (t+" +
                                     format_fixed(hi_at, 0) + "s) · MAE " + signed_fixed(mae, 2) + "% (t+" +
                                     format_fixed(lo_at, 0) + "s)");
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] shadow watch : ") + e.what());
    }
  });
}

void JorvaneManager::_spawn_post_exit_watch(const std::string& ticker, const std::string& entry_id,
                                            const std::string& direction, const std::string& reason) {
  const bool forex = _market_mode.get() == "forex";  // the exit's market, whatever comes next
  _spawn("JvPostExit", [this, ticker, entry_id, direction, reason, forex] {
    try {
      const double start = _clock.epoch();
      std::optional<double> base;
      double hi = 0, lo = 0;
      while (_clock.epoch() - start < 180.0) {
        auto* b = broker();
        if (!b || !b->connected()) break;
        Json q;
        if (auto px = watch_price(*b, ticker, forex, q)) {
          if (!base) {
            base = *px;
            hi = lo = *px;
          }
          hi = std::max(hi, *px);
          lo = std::min(lo, *px);
          if (_reentry) {
            try {
              _reentry->push_tick(ticker, *px, static_cast<long long>(platform::num_or(q, "volume", 0.0)));
            } catch (const std::exception&) {
            }
          }
        }
        if (!_clock.sleep_for(seconds(15), _watch_stop.get_token())) return;
      }
      if (!base) return;
      const bool is_short = direction == "short";
      const double follow = round_to(is_short ? (*base - lo) / *base * 100.0 : (hi - *base) / *base * 100.0, 2);
      const double extreme = round_to(is_short ? lo : hi, 4);
      const std::string verdict = follow > 0.5 ? "continuation manquée" : "sortie OK";
      Json watch{{"reason", reason},        {"base", round_to(*base, 4)}, {"extreme", extreme},
                 {"follow_through_pct", follow}, {"verdict", verdict},       {"window_min", 3}};
      try {
        core::update_journal_entry(entry_id, platform::dump_compact(Json{{"post_exit", watch}}));
      } catch (const std::exception& e) {
        platform::print_line(std::string("[Jorvane] post_exit : ") + e.what());
      }
      _log_event("POST_EXIT_WATCH",
                 ticker + " " + reason + " — suivi 3min : " + signed_fixed(follow, 2) + "% → " + verdict);
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] post-exit watch : ") + e.what());
    }
  });
}

}  // namespace zetrona::engine
