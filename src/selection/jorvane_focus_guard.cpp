#include "selection/jorvane_focus_guard.hpp"

#include "analysis/psy_levels.hpp"
#include "platform/numbers.hpp"

#include <cmath>
#include <vector>

namespace zetrona::selection {

namespace {

using platform::format_fixed;
using platform::format_signed;
using platform::round_to;

// How far a percentage may fall short of a threshold and still meet it (binary quotients).
constexpr double PCT_TOLERANCE = 1e-9;

// A finite positive value, else 0 (unreadable inputs count as missing).
double positive_or_zero(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

std::string usd4(double v) { return "$" + format_fixed(v, 4); }
std::string usd2(double v) { return "$" + format_fixed(v, 2); }

double psy_below(double price) {
  auto lvl = analysis::next_psy_below(price, analysis::PSY_WEAK);
  return lvl ? lvl->level : 0.0;
}

DumpCheck dumping(std::string reason, double depth) {
  DumpCheck d;
  d.verdict = DUMPING;
  d.abort = true;
  d.reason = std::move(reason);
  d.depth_pct = round_to(depth, 2);
  return d;
}

}  // namespace

Json HoldLevel::to_json() const {
  Json j = Json::object();
  j["level"] = level;
  j["level_2"] = level_2;
  j["source"] = source;
  j["why"] = why;
  return j;
}

Json DumpCheck::to_json() const {
  Json j = Json::object();
  j["verdict"] = verdict;
  j["abort"] = abort;
  j["need_tape"] = need_tape;
  j["reason"] = reason;
  if (depth_pct) j["depth_pct"] = *depth_pct;
  return j;
}

Json EntryClamp::to_json() const {
  Json j = Json::object();
  j["entry"] = entry;
  j["clamped"] = clamped;
  j["reason"] = reason;
  return j;
}

HoldLevel hold_level(double entry, double psy_support, double vwap) {
  entry = positive_or_zero(entry);
  vwap = positive_or_zero(vwap);
  double psy = std::isfinite(psy_support) ? psy_support : 0.0;
  if (psy <= 0 && entry > 0) psy = psy_below(entry);

  HoldLevel h;
  if (psy > 0 && entry > 0 && psy < entry) {
    h.level = round_to(psy, 4);
    h.level_2 = round_to(psy_below(psy * 0.999), 4);
    h.source = "psy";
    h.why = h.level_2 > 0 ? "1re ligne " + usd2(psy) + " · DERNIÈRE ligne " + usd2(h.level_2)
                          : "niveau psy " + usd2(psy) + " sous l'entry " + usd2(entry);
    return h;
  }
  if (vwap > 0 && entry > 0 && vwap < entry) {
    h.level = round_to(vwap, 4);
    h.source = "vwap";
    h.why = "VWAP " + usd4(vwap) + " (aucun niveau psy sous l'entry)";
    return h;
  }
  h.why = "aucun niveau de référence — garde de dérive seule";
  return h;
}

DumpCheck check_dump(double last, double level, std::optional<double> cvd_pct, std::optional<double> aggressor_pct,
                     int n_trades, double level_2, bool below_ema9, bool bearish_marubozu) {
  // Unreadable tape values count as not read.
  const bool tape_read = cvd_pct.has_value() && std::isfinite(*cvd_pct);
  const double cvd = tape_read ? *cvd_pct : 0.0;
  const bool has_aggr = aggressor_pct.has_value() && std::isfinite(*aggressor_pct);
  const double aggr = has_aggr ? *aggressor_pct : 0.0;
  level_2 = positive_or_zero(level_2);

  DumpCheck d;
  if (!std::isfinite(last) || last <= 0) {
    d.reason = "prix indisponible";
    return d;
  }
  if (!std::isfinite(level) || level <= 0) {
    d.reason = "aucun niveau de référence";
    return d;
  }
  if (last >= level) {
    d.reason = "prix " + usd4(last) + " tient au-dessus de " + usd4(level);
    return d;
  }
  const double depth = (level - last) / level * 100.0;
  const std::string depth_txt = format_fixed(depth, 1);
  if (level_2 > 0 && last < level_2)
    return dumping("🔴 DERNIÈRE LIGNE " + usd4(level_2) + " PERDUE (prix " + usd4(last) + "). " + usd4(level) +
                       " était déjà cassé. Plus rien dessous — le prochain support est loin.",
                   depth);

  std::vector<std::string> signs;
  if (below_ema9) signs.emplace_back("close 1-min SOUS l'EMA9(1m)");
  if (bearish_marubozu) signs.emplace_back("grosse bougie bearish SANS MÈCHE (rejet net)");
  if (!signs.empty()) {
    std::string joined;
    for (size_t i = 0; i < signs.size(); ++i) joined += (i ? " + " : "") + signs[i];
    return dumping("🔴 NIVEAU " + usd4(level) + " CASSÉ (" + depth_txt + "% dessous) + " + joined +
                       ". Le retest a échoué — abandon.",
                   depth);
  }
  // A hair of tolerance: 2.91 under 3.00 is 3 % down, though its binary quotient reads 2.99999...
  if (depth >= BREAK_HARD_PCT - PCT_TOLERANCE)
    return dumping("🔴 NIVEAU " + usd4(level) + " CASSÉ FRANCHEMENT — prix " + usd4(last) + " (" + depth_txt +
                       "% dessous). Zéro résistance. C'est terminé.",
                   depth);

  d.depth_pct = round_to(depth, 2);
  if (!tape_read) {
    d.verdict = BROKEN;
    d.need_tape = true;
    d.reason = "niveau " + usd4(level) + " cassé de " + depth_txt + "% — lecture tape requise pour trancher";
    return d;
  }
  if (n_trades < TAPE_MIN_TRADES) {
    d.verdict = BROKEN;
    d.reason = "niveau " + usd4(level) + " cassé de " + depth_txt + "% mais tape non concluant (" +
               std::to_string(n_trades) + " trades) — surveillance";
    return d;
  }
  if (cvd <= SELLER_CVD_MAX || (has_aggr && aggr <= SELLER_AGGR_MAX))
    return dumping("🔴 NIVEAU " + usd4(level) + " CASSÉ (" + depth_txt + "% dessous) + DOMINANCE VENDEUR (CVD " +
                       format_signed(cvd, 1) + "% / aggr " +
                       (has_aggr ? platform::format_number(aggr) : std::string("?")) +
                       "%) — le retest a échoué, abandon.",
                   depth);
  d.verdict = WICK;
  d.reason = "niveau " + usd4(level) + " percé de " + depth_txt + "% MAIS le tape achète (CVD " +
             format_signed(cvd, 1) + "%) — mèche probable, on reste en FOCUS";
  return d;
}

EntryClamp clamp_entry(double new_entry, double entry_ref, double level) {
  EntryClamp c;
  c.entry = new_entry;
  if (!std::isfinite(new_entry) || !std::isfinite(entry_ref) || entry_ref <= 0 || new_entry <= 0) return c;
  if (!std::isfinite(level) || level <= 0) return c;
  const double floor = level * (1 - ENTRY_FLOOR_PCT / 100.0);
  if (new_entry < floor) {
    c.entry = round_to(floor, 4);
    c.clamped = true;
    c.reason = "entry " + usd4(new_entry) + " sous le plancher " + usd4(floor) + " (niveau " + usd4(level) +
               " \u2212" + format_fixed(ENTRY_FLOOR_PCT, 1) +
               "%) — bloquée. L'entry ne poursuit pas le prix vers le bas.";
  }
  return c;
}

double drift_pct(double entry_now, double entry_ref) {
  if (!std::isfinite(entry_now) || !std::isfinite(entry_ref) || entry_now <= 0 || entry_ref <= 0) return 0.0;
  return (entry_now - entry_ref) / entry_ref * 100.0;
}

}  // namespace zetrona::selection
