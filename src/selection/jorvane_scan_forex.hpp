// Jorvane's forex and metals selection: the tradable pairs, the two daily kill zones (the only
// windows in which the forex scan trades), the forex clock (closed market, active and next zone,
// minutes to the next one) and the sizing of a USD account (pip value per unit, units in whole
// thousands). All times are UTC; weekdays here count from Monday = 0.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zetrona::selection {

// In this order; the bridge's forex board reads it too.
inline const std::vector<std::string> FOREX_PAIRS = {"EURUSD", "GBPUSD", "USDJPY", "USDCAD", "AUDUSD",
                                                     "EURJPY", "GBPJPY", "EURCAD", "AUDCAD", "AUDJPY",
                                                     "CADJPY", "XAUUSD", "XAGUSD"};

// A daily window, UTC, active from its start minute inclusive to its end minute exclusive.
struct KillZone {
  std::string name;
  int start_h = 0, start_m = 0, end_h = 0, end_m = 0;
  int start_minute() const { return start_h * 60 + start_m; }
  int end_minute() const { return end_h * 60 + end_m; }
};

inline const std::vector<KillZone> KILL_ZONES = {{"London", 7, 0, 10, 0}, {"New York", 13, 0, 16, 0}};

// 0.01 for pairs holding JPY and for XAUUSD, 0.001 for XAGUSD, else 0.0001.
double forex_pip_size(const std::string& pair);

// Calendar parts of an instant in UTC with the weekday counted from Monday = 0.
struct UtcParts {
  platform::ZonedTime zoned;  // its `weekday` counts from Sunday, as everywhere else
  int weekday_mon0 = 0;
  int minute_of_day() const { return zoned.minutes_of_day(); }
};
UtcParts _utc_parts(platform::WallTime t);
platform::WallTime _utc_now(const platform::Clock& clock);

std::optional<KillZone> _get_active_kill_zone(platform::WallTime dt_utc);
// Friday 21:00 UTC inclusive to Sunday 21:00 UTC exclusive.
bool _is_market_closed_forex(platform::WallTime dt_utc);
// "London 07:00 UTC (lundi)", "New York 13:00 UTC", "London 07:00 UTC (demain)".
std::string _get_next_kill_zone(platform::WallTime dt_utc);
int _minutes_to_next_kz(platform::WallTime dt_utc);

// Usable rate of `sym` in a map of quotes (pair -> quote object): its `last` (else `mid`) when
// positive, else the bid/ask midpoint when both are numeric, else 0.
double _mid_rate(const Json& quotes, const std::string& sym);
// USD per pip per unit for a USD account. Crosses on JPY and CAD read USDJPY / USDCAD from `quotes`.
double _calc_pip_value(const std::string& pair, double current_rate, const Json* quotes = nullptr);
// Share of the maximum risk by the model's score: < 6 -> 0, < 7 -> 0.5, < 8 -> 0.75, < 9 -> 0.9, else 1.
double _score_pct_from_score(double score);
// The step a pair's units are counted in: a metal trades in whole ounces (1), a currency pair in
// whole thousands (1000).
long long forex_unit_step(const std::string& pair);
// Units risking capital x risk % x score share x reductions over the stop, rounded down to whole
// `unit_step`s (0 below one step); a positive `max_units` caps them, rounded down the same way.
long long _calc_units(double capital, double risk_pct, double score_pct, double sl_pips, double pip_value,
                      double reductions, long long max_units = 0, long long unit_step = 1000);

}  // namespace zetrona::selection

namespace zetrona::brokers {
class BrokerAdapter;
}

namespace zetrona::selection {

struct ForexScanOptions {
  std::string lang = "fr";
  brokers::BrokerAdapter* broker = nullptr;  // null or disconnected: no pair has data
  std::vector<std::string> rejected_pairs;   // pairs still cooling down, left out
  std::optional<std::string> forced_pair;    // scanned first and tagged in the prompt
  platform::Clock* clock = nullptr;          // null: the system clock
};

// Quotes the allowed pairs in the active kill zone, asks the model for the best setup, validates
// the winner against the scanned quotes, sizes it in units and answers one JSON text
// (`ForexScanResult`). Never throws; every answer after a completed model call carries its
// `token_stats`.
std::string run_jorvane_scan_forex(const ForexScanOptions& options = {});

}  // namespace zetrona::selection
