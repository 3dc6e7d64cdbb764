/*
 * Replays completed one-minute bars in order through a small state machine around one price level.
 * A close above the zone marks a break and discards the visits gathered so far; a close below the
 * zone re-arms the count, and runs of bars reaching the zone become episodes. The final state,
 * verdict and credibility flag are derived from what remains after the last bar.
 * build_level_pressure fetches the bars and turns broker exceptions into an unavailable reading,
 * while format_pressure renders the result as one line.
 */
#include "analysis/level_pressure.hpp"

#include "analysis/psy_levels.hpp"
#include "analysis/structure_5m.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <exception>

namespace zetrona::analysis {

using platform::num_or_null;
using platform::round_to;

namespace {

const char* verdict_of(const std::string& state) {
  if (state == S_PAS_TESTE) return "niveau pas encore teste";
  if (state == S_EN_TEST) return "teste sans rejet clair — pas encore assez de tests";
  if (state == S_EPUISEMENT)
    return "l'offre au niveau s'epuise (tests repetes, AUCUN rejet clair) — on peut y croire";
  return "le niveau a cede (cloture au-dessus de la zone) — flip support = monde de LevelEngine";
}

LevelPressure unavailable(std::string reason) {
  LevelPressure r;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

Json PressureEpisode::to_json() const {
  Json j = Json::object();
  j["bars"] = bars;
  j["max_high"] = round_to(max_high, 4);
  j["first_ts"] = num_or_null(first_ts);
  j["last_ts"] = num_or_null(last_ts);
  return j;
}

Json LevelPressure::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  if (!available) {
    j["reason"] = reason;
    return j;
  }
  j["level"] = level;
  j["zone_tol"] = zone_tol;
  j["state"] = state;
  j["verdict_fr"] = verdict_fr;
  j["croyable"] = croyable;
  j["tests"] = tests;
  j["rejections"] = rejections;
  j["last_rejection"] = nullptr;
  j["broke"] = broke;
  j["breaks_today"] = breaks_today;
  j["last_break_ts"] = num_or_null(last_break_ts);
  Json eps = Json::array();
  for (const auto& e : episodes) eps.push_back(e.to_json());
  j["episodes"] = std::move(eps);
  j["bars_used"] = bars_used;
  j["_ts"] = _ts;
  if (ticker) j["ticker"] = *ticker;
  return j;
}

LevelPressure read_level_pressure(const std::vector<brokers::BrokerBar>& raw, double level,
                                  std::optional<double> now_in, int min_tests) {
  if (!std::isfinite(level) || level <= 0) return unavailable("niveau invalide");
  const double now = now_in ? *now_in : platform::system_clock().epoch();
  const auto bars = _clean_bars(raw, now, 60);
  if (bars.empty()) return unavailable("0 barres 1m completes");
  // The zone uses the default one-dollar grid step whatever the level. A level of 10 gets a
  // tolerance of 0.1, so its zone runs from 9.9 to 10.1.
  const double tol = _zone_tol(level);

  LevelPressure r;
  std::optional<PressureEpisode> open;
  for (const auto& b : bars) {
    // Only a close can break the level. At level 10, a bar with a high of 10.3 that closes at
    // 10.05 is still a test, while a close of 10.15 is a break.
    if (b.close > level + tol) {
      r.broke = true;
      ++r.breaks_today;
      r.last_break_ts = b.ts;
      r.episodes.clear();
      open.reset();
      continue;
    }
    // After a break, bars closing inside the zone are ignored until one closes under its lower
    // edge. That bar then goes on to the test below, since its high may already have reached the
    // zone.
    if (r.broke) {
      if (b.close < level - tol)
        r.broke = false;  // re-armed: this bar is examined below
      else
        continue;
    }
    if (b.high >= level - tol) {
      // Adjacent bars reaching the zone extend one episode, so three such minutes in a row count
      // as one test. A bar whose high stays under the zone ends it.
      if (!open) open = PressureEpisode{0, b.high, b.ts, b.ts};
      ++open->bars;
      open->max_high = std::max(open->max_high, b.high);
      open->last_ts = b.ts;
    } else if (open) {
      r.episodes.push_back(*open);
      open.reset();
    }
  }
  // A visit still in progress at the last bar would otherwise be missing from the count.
  if (open) r.episodes.push_back(*open);

  r.available = true;
  r.tests = static_cast<int>(r.episodes.size());
  // The break check has to lead: breaking empties the episodes, so a broken level has zero tests
  // and would otherwise read as untested. With the default minimum of 2, one test gives EN_TEST
  // and two give EPUISEMENT.
  r.state = r.broke ? S_BREAK : r.tests == 0 ? S_PAS_TESTE : r.tests >= min_tests ? S_EPUISEMENT : S_EN_TEST;
  r.verdict_fr = verdict_of(r.state);
  r.croyable = r.state == S_EPUISEMENT;
  r.level = round_to(level, 4);
  r.zone_tol = round_to(tol, 4);
  r.bars_used = static_cast<int>(bars.size());
  r._ts = now;
  return r;
}

LevelPressure build_level_pressure(brokers::BrokerAdapter& broker, const std::string& ticker_in, double level,
                                   platform::Clock& clock) {
  const std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  if (ticker.empty()) return unavailable("ticker vide");
  std::vector<brokers::BrokerBar> bars;
  try {
    bars = broker.get_bars(ticker, BAR_SIZE_1M, DURATION_1M);
  } catch (const std::exception& e) {
    return unavailable(std::string("get_bars: ") + e.what());
  } catch (...) {
    return unavailable("get_bars: erreur inconnue");
  }
  auto r = read_level_pressure(bars, level, clock.epoch());
  if (r.available) r.ticker = ticker;
  return r;
}

std::string format_pressure(const LevelPressure& r) {
  using platform::format_number;
  if (!r.available) return "NIVEAU indisponible (" + (r.reason.empty() ? std::string("?") : r.reason) + ")";
  return "NIVEAU " + r.ticker.value_or("") + " $" + format_number(r.level) + " [" + r.state + "] " + r.verdict_fr +
         " · " + std::to_string(r.tests) + " tests / " + std::to_string(r.rejections) + " rejets · zone ±" +
         format_number(r.zone_tol);
}

}  // namespace zetrona::analysis
