// Currency pairs and the two metals without I/O: pair names, pip sizes, the contract each pair
// trades as (CASH on IDEALPRO, gold and silver as CFDs), which positions and orders belong to a
// pair, the three legs of the forex bracket with their prices, and the texts and records of the
// forex order, close and P&L.
#pragma once

#include "brokers/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::brokers::ibkr {

// Upper-cased with every "/" and "_" removed: "usd_jpy" -> "USDJPY". Valid when six letters.
std::string normalize_pair(std::string_view pair);
// 0.01 for gold and any JPY quote, 0.001 for silver, else 0.0001.
double pip_size(const std::string& pair);
bool is_metal(const std::string& pair);
// True for a name that reads as a pair of currencies (or a metal) rather than a stock ticker:
// six letters after normalising, both halves known currency codes.
bool is_forex_symbol(std::string_view name);

// The instrument a pair trades as.
struct PairContract {
  std::string symbol, sec_type, exchange, currency;
};
// XAUUSD/XAGUSD: CFD on SMART in USD; others: CASH of the base on IDEALPRO in the quote currency.
PairContract pair_contract(const std::string& pair);
// A position or order belongs to a pair when its symbol is the pair (metal CFDs) or its symbol
// followed by its currency is (forex).
bool belongs_to_pair(std::string_view symbol, std::string_view currency, const std::string& pair);
// The forex panel's pairs when the caller gives none.
const std::vector<std::string>& default_board_pairs();

// (ask - bid) / pip, 1 decimal; nullopt unless both are present.
std::optional<double> spread_pips(std::optional<double> bid, std::optional<double> ask, double pip);

// The three legs of a forex bracket, or the reason it is refused before anything is sent.
struct ForexBracketPlan {
  std::string error;  // non-empty: refused
  std::string open_side, close_side;
  bool market_parent = false;
  double sl_pips = 0.0, tp_pips = 0.0;
  double stop_offset = 0.0, stop_limit = 0.0;  // stop leg: STP LMT at `stop`, limit 2 pips beyond
  double tp_offset = 0.0, tp_limit = 0.0;      // take-profit: LMT one pip before the target
};
ForexBracketPlan plan_forex_bracket(const std::string& pair, const std::string& direction, double entry, double stop,
                                    double target, const std::string& order_type);

// 1234567 -> "1,234,567".
std::string group_thousands(long long n);
// "Forex bracket placé — EURUSD LONG 10,000u id:12"
std::string forex_placed_message(const std::string& pair, const std::string& direction, long long units,
                                 const std::string& id);
// Closing texts: flat, or the incomplete form with the units left.
std::string forex_close_message(const std::string& pair, const std::string& direction, bool flat,
                                long long closed_qty, long long remaining, bool escalated, int cancelled);

// The forex P&L states. `units` is signed (negative for a short): the percentage follows the
// position's direction, so a short whose price fell shows a gain.
Json forex_pnl_unknown(const std::string& pair, const std::string& message);
Json forex_pnl_flat(const std::string& pair);
Json forex_pnl(const std::string& pair, double units, std::optional<double> avg_cost, std::optional<double> price);

// A board row from the pair's feed: price = last, else the rounded midpoint; change against the
// previous close when both are there.
ForexBoardRow forex_board_row(const std::string& pair, std::optional<double> bid, std::optional<double> ask,
                              std::optional<double> last, std::optional<double> close);

}  // namespace zetrona::brokers::ibkr
