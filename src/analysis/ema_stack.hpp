// EMA 9/26/200 stack of a list of bars: values and slopes, where the price sits against the EMA9
// (the magnet), whether the averages are stacked in order and how cleanly, and whether the price
// trades under its EMA200 or its VWAP. Pure computation; `ema_series` and `_slope` are shared with
// the daily context and the five-minute structure.
#pragma once

#include "analysis/bars.hpp"
#include "platform/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::analysis {

using Series = std::vector<std::optional<double>>;

// Same length as `values`; the first period − 1 entries are empty, the seed at period − 1 is the
// simple average of the first `period` values. Empty optional when too few values or period < 1.
std::optional<Series> ema_series(const std::vector<double>& values, int period);
std::optional<double> ema_last(const std::vector<double>& values, int period);
// Slope in percent per bar over the non-empty entries, `lookback` entries back from the last.
std::optional<double> _slope(const Series& series, int lookback);

struct EmaStackReading {
  std::optional<int> res;
  bool available = false;
  double price = 0;
  std::optional<double> ema9, ema26, ema200;
  std::optional<double> ema9_slope, ema26_slope, ema200_slope;
  std::optional<double> ext_ema9_pct;
  std::optional<std::string> magnet;
  std::string stack_order = "INSUFFICIENT";
  double clean_score = 0;
  std::optional<double> vwap;
  std::optional<std::string> vwap_source;
  std::optional<double> price_vs_vwap;
  bool below_regime = false;
  std::string regime_note;
};
Json to_json(const EmaStackReading& r);

class EMAStack {
 public:
  struct Settings {
    int fast = 9, middle = 26, slow = 200;
    double glue_pct = 1.0;
    double extended_pct = 4.0;
    int slope_lookback = 3;
  };
  EMAStack() = default;
  explicit EMAStack(Settings s) : _s(s) {}

  EmaStackReading compute(const std::vector<Bar>& bars, std::optional<int> res = std::nullopt,
                          std::optional<double> session_vwap = std::nullopt) const;
  // Broker bars as they come (unreadable bars skipped).
  EmaStackReading compute(const std::vector<brokers::BrokerBar>& bars, std::optional<int> res = std::nullopt,
                          std::optional<double> session_vwap = std::nullopt) const {
    return compute(read_bars(bars), res, session_vwap);
  }
  // (stack order, clean score) over the EMAs that exist, in the order fast, middle, slow.
  std::pair<std::string, double> _stack_quality(double price, std::optional<double> e_fast,
                                                std::optional<double> e_mid, std::optional<double> e_slow,
                                                std::optional<double> s_fast, std::optional<double> s_mid,
                                                std::optional<double> s_slow) const;
  // Σ(typical price × volume) ÷ Σ volume, empty when no volume.
  std::optional<double> _vwap(const std::vector<Bar>& bars) const;

 private:
  Settings _s;
};

std::map<int, EmaStackReading> stack_multi(const std::map<int, std::vector<Bar>>& bars_by_res,
                                           std::optional<double> session_vwap = std::nullopt,
                                           EMAStack::Settings settings = {});

}  // namespace zetrona::analysis
