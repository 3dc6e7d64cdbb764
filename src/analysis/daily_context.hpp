// Daily context of a ticker for the scan's prompt: daily EMA50 and EMA200, the 52-week high, and a
// ladder of round-number levels above the price with how often the year's daily bars touched each
// level and how much of the year's volume traded at it and on the way up to it. It only counts; it
// gives no verdict. The daily bars are fetched once per ticker and US Eastern day (cache, locked).
#pragma once

#include "analysis/bars.hpp"
#include "brokers/adapter.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zetrona::analysis {

inline constexpr const char* DAILY_DURATION = "1 Y";
inline constexpr int MIN_BARS = 30;
inline constexpr int LADDER_MAX_RUNGS = 10;
inline constexpr int LADDER_MIN_RUNGS = 3;

// A completed daily bar.
struct DailyBar {
  std::optional<CivilDate> date;
  double open = 0, high = 0, low = 0, close = 0;
  long long volume = 0;
};

struct EmaReading {
  double value = 0;   // 4 decimals
  std::string side;   // "above" when the EMA is above the price, else "below"
  double dist_pct = 0;
};

struct LadderRung {
  double level = 0;
  std::string type;  // "psy", "ema50_daily", "ema200_daily", "pdh"
  std::optional<int> strength;
  std::optional<std::string> strength_fr;
  std::vector<std::string> confluence;
  double dist_pct = 0;
  int touches = 0;
  double vol_at_pct = 0, vol_step_pct = 0;
  int days_step = 0;
  double vol_cum_pct = 0;
  Json to_json() const;
};

struct DailyContext {
  bool available = false;
  std::string reason;
  std::string ticker;
  std::optional<std::string> asof;
  int bars_used = 0;
  double price = 0;
  std::optional<EmaReading> ema50, ema200;
  double hi_52w_level = 0, hi_52w_dist_pct = 0;
  long long total_vol_1y = 1;
  std::vector<LadderRung> ladder;
  double _ts = 0;
  Json to_json() const;
};

// `price` is the caller's live price (recommended for a gapper); without it (empty or not positive)
// the last completed close is the reference. `force_refresh` ignores the cached bars.
DailyContext build_daily_context(brokers::BrokerAdapter& broker, const std::string& ticker,
                                 std::optional<double> price = std::nullopt, bool force_refresh = false,
                                 platform::Clock& clock = platform::system_clock());
// The context from completed daily bars already fetched (no cache, no broker).
DailyContext compute_daily_context(const std::string& ticker, const std::vector<DailyBar>& completed,
                                   std::optional<double> price, double now);
// Completed bars of a daily list: unreadable prices skipped, bars dated `today` or later dropped.
std::vector<DailyBar> completed_daily_bars(const std::vector<brokers::BrokerBar>& bars, const CivilDate& today);

std::string format_for_prompt(const DailyContext& ctx, std::optional<int> max_rungs = std::nullopt);
void clear_cache();

}  // namespace zetrona::analysis
