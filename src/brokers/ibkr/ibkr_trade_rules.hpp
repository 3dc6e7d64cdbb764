// The stock trading rules of the Interactive Brokers adapter that need no socket: bracket and
// stop-limit leg prices, regular hours and the marketable limits of extended-hours exits, the
// funds check, execution times read whichever clock they were stamped in, the fills report, the
// aggressor side of a trade print, the per-ticker close locks and the side that flattens a
// position. Everything here is deterministic; the adapter supplies the clock readings.
#pragma once

#include "brokers/records.hpp"
#include "platform/clock.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::brokers::ibkr {

// ---- order prices

// Stop leg: STP LMT triggered at `stop`, limited max(0.02, 1 % of stop) below it. Take-profit
// leg: a limit max(0.01, 0.5 % of target) below the target.
struct StockBracketLegs {
  double stop_trigger = 0.0, stop_limit = 0.0, stop_offset = 0.0;
  double tp_target = 0.0, tp_limit = 0.0, tp_offset = 0.0;
};
StockBracketLegs stock_bracket_legs(double stop, double target);

// The protective stop: trigger round(stop, 2), limit max(0.01, trigger - max(0.02, 1 %)).
struct StopLimitPrices {
  double trigger = 0.0, limit = 0.0;
};
StopLimitPrices protective_stop_prices(double stop_price);

// 09:30 <= US Eastern time < 16:00 (the weekday is not looked at).
bool is_regular_hours(const platform::ZonedTime& eastern);

// Marketable limits of the extended-hours exits, from a snapshot reference price.
enum class ExitKind { close_first, close_aggressive, partial_sell, partial_buy };
struct ExitLimit {
  double limit = 0.0, reference = 0.0, offset = 0.0;
};
// Reference: bid, last, ask (buying: ask, last, bid), the first above 0. nullopt when there is
// none: the caller falls back to a "DAY" market order.
std::optional<ExitLimit> extended_exit_limit(ExitKind kind, std::optional<double> bid, std::optional<double> last,
                                             std::optional<double> ask);

// The close's limits for either side: a long sells below its reference (bid, last, ask), a short
// buys back above its own (ask, last, bid), by the close offsets (aggressive: escalation, emergency).
std::optional<ExitLimit> close_exit_limit(bool buying, bool aggressive, std::optional<double> bid,
                                          std::optional<double> last, std::optional<double> ask);

// The whole shares of a stock quantity: the shares below it (10.6 -> 10), never rounded up; 0 for
// anything below one share or not a finite number above 0.
long long whole_shares(double qty);
// A position amount as whole shares or units: |q| rounded down (`whole_held`), or q rounded to the
// nearest with its sign (`rounded_units`); nullopt when q is not finite or past what any account
// holds (10^12): such an amount is unknown, never a wrapped count.
std::optional<long long> whole_held(double q);
std::optional<long long> rounded_units(double q);
// nullopt when `qty` makes at least one whole share; else the refusal's text.
std::optional<std::string> shares_refusal(const std::string& ticker, double qty);

// "Buying power insuffisant — ordre $5,000 > disponible $4,000" when the order's value exceeds a
// known buying power; nullopt otherwise.
std::optional<std::string> buying_power_refusal(double qty, double entry, std::optional<double> buying_power);

// The action that flattens a signed position: a long sells, a short buys back.
std::string closing_action(double signed_qty);

// ---- positions

struct HeldPosition {
  std::string symbol;
  double qty = 0.0;  // signed: negative for a short
  std::optional<double> avg_cost;
};
// `get_open_position`: the ticker as given, the signed quantity, the broker's average cost and
// "long" for a positive quantity, else "short".
struct OpenPositionInfo {
  std::string ticker;
  double qty = 0.0;
  std::optional<double> avg_cost;
  std::string side;
  Json to_json() const;  // {ticker, qty, avg_cost, side}
};

// The first position whose symbol is the upper-cased ticker with a non-zero quantity.
std::optional<HeldPosition> find_open_position(const std::vector<HeldPosition>& positions, const std::string& ticker);

// ---- execution times

// An execution time text read two ways. Accepted forms: "YYYYMMDD HH:MM:SS" (one or two spaces,
// or "-"), optionally followed by a zone name ("US/Eastern", "UTC", "America/New_York"), and
// ISO 8601 with an optional "Z" or numeric offset.
struct ExecutionTime {
  bool readable = false;
  std::optional<double> instant;  // the zone's instant; a time without zone read as UTC
  std::optional<double> wall;     // the clock digits read as UTC whatever the zone
  std::string iso;                // the time as given, in ISO 8601 (offset kept when it had one)
};
ExecutionTime read_execution_time(std::string_view text);

// The first of instant, wall and instant + the machine's UTC offset within [now - 1 day,
// now + 60 s]; nullopt when none fits.
std::optional<double> plausible_execution_time(const ExecutionTime& t, double now, int utc_offset_seconds);

// One execution of the broker with its commission report (when one came).
struct ExecutionRecord {
  std::string symbol;
  std::string side;  // "BOT" / "SLD" (or "BUY" / "SELL")
  double shares = 0.0;
  double price = 0.0;
  std::string time;  // as the broker stamped it
  std::optional<double> commission;
  std::optional<double> realized_pnl;  // the broker marks a missing value with a huge number
};

// The fills report of `ticker`'s executions. `since`: skip executions more than 10 s before it
// (those without a plausible time are kept). `now` and `utc_offset_seconds` come from the clock.
FillsReport build_fills_report(const std::vector<ExecutionRecord>& executions, const std::string& ticker,
                               std::optional<double> since, double now, int utc_offset_seconds);

// ---- trade prints

// The previous print of a symbol, for the tick rule.
struct TickRuleState {
  double last_price = 0.0;
  std::optional<Side> last_side;
};
// The aggressor of a print: against the book when its best bid and ask are both above 0 and not
// crossed (at or above the ask buys, at or below the bid sells, between them the midpoint
// decides); else by the tick rule (an up-tick buys, a down-tick sells, an unchanged price keeps
// the previous side, "buy" when there is none). Updates `state`.
Side infer_side(double price, std::optional<double> best_bid, std::optional<double> best_ask, TickRuleState& state);

// ---- close locks

// One mutex per upper-cased ticker, created on first use and never removed, so a close and a
// partial close of one ticker never interleave while other tickers go on.
class CloseLocks {
 public:
  std::mutex& lock(const std::string& ticker);

 private:
  std::mutex _guard;
  std::map<std::string, std::unique_ptr<std::mutex>> _locks;
};

// ---- close texts

std::string close_no_position_message(const std::string& ticker, int cancelled);
std::string close_flat_message(const std::string& ticker, double qty, bool escalated, int cancelled);
std::string close_incomplete_message(const std::string& ticker, double remaining, int cancelled);

}  // namespace zetrona::brokers::ibkr
