// Five-minute structure: a ticker's recent complete 5-minute bars read against their EMA9 (the
// magnet) and classified into one of five states. Only "SOUS_EMA9" disarms an entry. Pure
// functions; nothing throws: a failed reading is `available` false with a French reason.
// `_clean_bars` (complete bars only) is shared with the level pressure at 1-minute resolution.
#pragma once

#include "analysis/bars.hpp"
#include "brokers/adapter.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zetrona::analysis {

inline constexpr const char* BAR_SIZE_5M = "5 mins";
inline constexpr const char* DURATION_5M = "2 D";
inline constexpr double GLUE_PCT = 1.0;
inline constexpr double EXTENDED_PCT = 4.0;
inline constexpr int CROSS_LOOKBACK = 12;
inline constexpr int MOU_CROSSINGS = 3;
inline constexpr int HOLD_LOOKBACK = 6;
inline constexpr double TOUCH_TOL_PCT = 0.3;
inline constexpr int COMP_LOOKBACK = 6;
inline constexpr double COMP_RNG_RATIO = 0.75;
inline constexpr double COMP_VOL_RATIO = 0.85;
inline constexpr int MIN_BARS_5M = 9;
inline constexpr int SLOPE_LOOKBACK = 3;

inline constexpr const char* S_MOU = "MOU";
inline constexpr const char* S_SOUS_EMA9 = "SOUS_EMA9";
inline constexpr const char* S_FLAG = "FLAG";
inline constexpr const char* S_EXTENSION = "EXTENSION";
inline constexpr const char* S_SAIN = "SAIN";

struct Compression {
  bool compressing = false;
  std::optional<double> range_ratio, vol_ratio;  // absent with too few bars
  Json to_json() const;
};

struct Structure5m {
  bool available = false;
  std::string reason;
  std::string state;
  bool armed = false;
  std::string verdict_fr;
  std::optional<std::string> zone;
  bool just_broke = false;
  bool wick_below = false;
  double price = 0;
  double ema9_5m = 0;
  std::optional<double> ema9_slope;
  double ext_pct = 0;
  int crossings = 0;
  int crossings_all = 0;
  bool holds_magnet = false;
  bool touched = false;
  Compression compression;
  int bars_used = 0;
  double _ts = 0;
  std::optional<std::string> ticker;
  Json to_json() const;
};

// Complete bars only: bars with unreadable prices are skipped, and the last bar is dropped when its
// time is unreadable or falls inside the current `res_sec` bucket (the bar still forming).
std::vector<Bar> _clean_bars(const std::vector<brokers::BrokerBar>& bars, double now, int res_sec = 300);
Compression _compression(const std::vector<Bar>& bars, int lookback = COMP_LOOKBACK);

// `price` is the live price (the last complete close when empty or not positive); `now` is epoch
// seconds (the system clock when empty).
Structure5m read_structure_5m(const std::vector<brokers::BrokerBar>& bars, std::optional<double> price = std::nullopt,
                              std::optional<double> now = std::nullopt, double glue_pct = GLUE_PCT,
                              double extended_pct = EXTENDED_PCT);
Structure5m build_structure_5m(brokers::BrokerAdapter& broker, const std::string& ticker,
                               std::optional<double> price = std::nullopt,
                               platform::Clock& clock = platform::system_clock());
// One log line.
std::string format_structure(const Structure5m& r);

}  // namespace zetrona::analysis
