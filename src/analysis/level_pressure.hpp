// Level pressure: how a resistance level above the price has been tested on complete 1-minute bars,
// counted as separate visits (episodes) to the level's zone from below, and whether the level gave
// way. Repeated visits without a break read as exhaustion of the supply there ("croyable"). Pure
// functions; a failed reading is `available` false with a French reason.
#pragma once

#include "brokers/adapter.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zetrona::analysis {

inline constexpr const char* BAR_SIZE_1M = "1 min";
inline constexpr const char* DURATION_1M = "1 D";
inline constexpr int MIN_TESTS = 2;

inline constexpr const char* S_PAS_TESTE = "PAS_TESTE";
inline constexpr const char* S_EN_TEST = "EN_TEST";
inline constexpr const char* S_EPUISEMENT = "EPUISEMENT";
inline constexpr const char* S_BREAK = "BREAK";

struct PressureEpisode {
  int bars = 0;
  double max_high = 0;
  std::optional<double> first_ts, last_ts;
  Json to_json() const;
};

struct LevelPressure {
  bool available = false;
  std::string reason;
  double level = 0;
  double zone_tol = 0;
  std::string state;
  std::string verdict_fr;
  bool croyable = false;
  int tests = 0;
  int rejections = 0;  // no rejection shape is counted
  bool broke = false;
  int breaks_today = 0;
  std::optional<double> last_break_ts;
  std::vector<PressureEpisode> episodes;  // since the last re-arm, oldest first
  int bars_used = 0;
  double _ts = 0;
  std::optional<std::string> ticker;
  Json to_json() const;
};

// `bars` are raw 1-minute broker bars; `now` is epoch seconds (the system clock when empty).
LevelPressure read_level_pressure(const std::vector<brokers::BrokerBar>& bars, double level,
                                  std::optional<double> now = std::nullopt, int min_tests = MIN_TESTS);
LevelPressure build_level_pressure(brokers::BrokerAdapter& broker, const std::string& ticker, double level,
                                   platform::Clock& clock = platform::system_clock());
std::string format_pressure(const LevelPressure& r);

}  // namespace zetrona::analysis
