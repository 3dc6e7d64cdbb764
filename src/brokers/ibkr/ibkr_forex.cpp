/*
 * Turns pair names, prices and position figures into contracts, bracket leg prices, texts and JSON
 * records. Nothing here sends a request or keeps changing state; the two static tables are filled
 * once and then read. Names go through normalize_pair first, because the pip, contract and
 * matching functions compare exact upper-case strings. Quotes pass the `positive` or `finite`
 * filter before any arithmetic, so a missing or unusable number ends as an empty field or a
 * quote-unavailable record instead of a wrong figure.
 */
#include "brokers/ibkr/ibkr_forex.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <set>

namespace zetrona::brokers::ibkr {

namespace {
using platform::format_number;
using platform::round_to;

std::optional<double> positive(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}
// Unlike `positive`, lets zero and negative numbers through; a caller that divides by the result
// must test it.
std::optional<double> finite(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}
}  // namespace

// Other separators stay in the name, so "EUR.USD" remains seven characters long. Length is not
// checked here.
std::string normalize_pair(std::string_view pair) {
  std::string out;
  for (char c : platform::to_upper_ascii(pair))
    if (c != '/' && c != '_') out += c;
  return out;
}

bool is_metal(const std::string& pair) { return pair == "XAUUSD" || pair == "XAGUSD"; }

// The shape is tested before the halves are cut. A six-letter word such as "GOOGLE" passes the
// shape but fails here, because "GOO" is not a listed code.
bool is_forex_symbol(std::string_view name) {
  static const std::set<std::string> codes = {"USD", "EUR", "GBP", "JPY", "CHF", "CAD", "AUD", "NZD", "SEK", "NOK",
                                              "DKK", "HKD", "SGD", "MXN", "ZAR", "CNH", "TRY", "PLN", "HUF", "CZK",
                                              "ILS", "XAU", "XAG"};
  const std::string p = normalize_pair(name);
  if (!is_forex_pair(p)) return false;
  return codes.count(p.substr(0, 3)) && codes.count(p.substr(3, 3));
}

// Expects a normalised name: "usd/jpy" would miss the JPY case and get 0.0001. The length test
// also keeps substr from throwing on a short name.
double pip_size(const std::string& pair) {
  if (pair == "XAUUSD") return 0.01;
  if (pair == "XAGUSD") return 0.001;
  if (pair.size() == 6 && pair.substr(3) == "JPY") return 0.01;
  return 0.0001;
}

// A metal keeps the whole pair as its symbol, while a currency pair is split into base and quote.
// A name under six characters gets an empty currency rather than an exception from substr.
PairContract pair_contract(const std::string& pair) {
  if (is_metal(pair)) return {pair, "CFD", "SMART", "USD"};
  return {pair.substr(0, 3), "CASH", "IDEALPRO", pair.size() >= 6 ? pair.substr(3, 3) : std::string()};
}

// Undoes both forms of pair_contract: symbol "XAUUSD" matches alone, "EUR" with "USD" matches once
// joined. `pair` itself is not folded and must be upper-case.
bool belongs_to_pair(std::string_view symbol, std::string_view currency, const std::string& pair) {
  const std::string s = platform::to_upper_ascii(symbol);
  return s == pair || s + platform::to_upper_ascii(currency) == pair;
}

const std::vector<std::string>& default_board_pairs() {
  // Allocated once and not freed, so the returned reference stays valid even while other static
  // objects are destroyed at exit.
  static const auto* pairs = new std::vector<std::string>{"EURUSD", "GBPUSD", "USDJPY", "USDCAD", "AUDUSD",
                                                          "EURJPY", "GBPJPY", "XAUUSD", "XAGUSD"};
  return *pairs;
}

// Bid 1.08500 and ask 1.08512 with a pip of 0.0001 give 1.2. A pip of zero or less is refused
// before the division.
std::optional<double> spread_pips(std::optional<double> bid, std::optional<double> ask, double pip) {
  bid = finite(bid), ask = finite(ask);
  if (!bid || !ask || pip <= 0) return std::nullopt;
  return round_to((*ask - *bid) / pip, 1);
}

// A long EURUSD with entry 1.1000, stop 1.0950 and target 1.1100 gives sl_pips 50, tp_pips 100,
// stop_limit 1.0948 and tp_limit 1.1099. Any direction other than exactly "long" is planned as a
// short, and any order type other than "MKT" gets a priced parent.
ForexBracketPlan plan_forex_bracket(const std::string& pair, const std::string& direction, double entry, double stop,
                                    double target, const std::string& order_type) {
  ForexBracketPlan p;
  const bool is_long = direction == "long";
  p.open_side = is_long ? "BUY" : "SELL";
  p.close_side = is_long ? "SELL" : "BUY";
  p.market_parent = order_type == "MKT";
  const std::string s = format_number(stop), e = format_number(entry), t = format_number(target);
  // Must come before the comparisons below: each comparison with NaN is false, so a NaN price
  // would pass them as valid.
  if (!std::isfinite(entry) || !std::isfinite(stop) || !std::isfinite(target)) {
    p.error = "Prix invalides pour " + pair;
    return p;
  }
  if (is_long) {
    if (stop >= entry) p.error = "LONG : stop (" + s + ") doit être < entry (" + e + ")";
    else if (target <= entry) p.error = "LONG : target (" + t + ") doit être > entry (" + e + ")";
  } else {
    if (stop <= entry) p.error = "SHORT : stop (" + s + ") doit être > entry (" + e + ")";
    else if (target >= entry) p.error = "SHORT : target (" + t + ") doit être < entry (" + e + ")";
  }
  // A refused plan keeps its pips and leg prices at 0, so `error` has to be read first.
  if (!p.error.empty()) return p;
  const double pip = pip_size(pair);
  p.sl_pips = round_to(std::abs(entry - stop) / pip, 1);
  p.tp_pips = round_to(std::abs(entry - target) / pip, 1);
  p.stop_offset = round_to(2 * pip, 5);
  // The limit lies past the trigger on the losing side, below it for a long and above it for a
  // short, leaving room to fill when price moves through the stop. Rounding to 5 decimals removes
  // floating-point residue from the price sent.
  p.stop_limit = round_to(is_long ? stop - p.stop_offset : stop + p.stop_offset, 5);
  p.tp_offset = round_to(pip, 5);
  p.tp_limit = round_to(is_long ? target - p.tp_offset : target + p.tp_offset, 5);
  return p;
}

std::string group_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  int k = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // `k` counts the digits already written from the right; testing it for zero first avoids a
    // trailing comma, and 100 gets no leading one.
    if (k && k % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++k;
  }
  return n < 0 ? "-" + out : out;
}

std::string forex_placed_message(const std::string& pair, const std::string& direction, long long units,
                                 const std::string& id) {
  return "Forex bracket placé — " + pair + " " + platform::to_upper_ascii(direction) + " " + group_thousands(units) +
         "u id:" + id;
}

std::string forex_close_message(const std::string& pair, const std::string& direction, bool flat,
                                long long closed_qty, long long remaining, bool escalated, int cancelled) {
  if (flat)
    return "Position " + pair + " " + direction + " fermée (" + group_thousands(closed_qty) + " units" +
           (escalated ? " — escaladée" : "") + ") + " + std::to_string(cancelled) + " ordres annulés";
  return "⚠️ " + pair + " fermeture INCOMPLÈTE : " + std::to_string(remaining) + " units restants + " +
         std::to_string(cancelled) + " ordres annulés";
}

Json forex_pnl_unknown(const std::string& pair, const std::string& message) {
  return PnlReport::unknown(pair, message, /*forex=*/true);
}

// `ok` and `error` are both false for a flat pair, as they are when the quote is missing, so a
// reader must look at `flat` to tell the two apart.
Json forex_pnl_flat(const std::string& pair) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = false;
  j["flat"] = true;
  j["pair"] = pair;
  j["units"] = 0;
  j["pnl"] = nullptr;
  j["pnl_pct"] = nullptr;
  j["message"] = "Aucune position ouverte sur " + pair;
  return j;
}

// Short 10,000 at 1.1000 with price 1.0950: the move is -0.005, so pnl is 50 and pnl_pct is
// 0.4545. The amount is in the quote currency without conversion, so a USDJPY result is in yen.
Json forex_pnl(const std::string& pair, double units, std::optional<double> avg_cost, std::optional<double> price) {
  price = positive(price);
  avg_cost = positive(avg_cost);
  if (!price || !avg_cost) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = false;
    j["flat"] = false;
    j["pair"] = pair;
    j["units"] = qty_json(units);
    j["pnl"] = nullptr;
    j["pnl_pct"] = nullptr;
    j["quote_unavailable"] = true;
    j["message"] = "Position " + pair + " ouverte — quote indisponible";
    return j;
  }
  const double move = *price - *avg_cost;
  // `move * units` already carries the sign of a short; the percentage has no units in it and
  // needs this factor.
  const double direction = units < 0 ? -1.0 : 1.0;
  Json j = Json::object();
  j["ok"] = true;
  j["error"] = false;
  j["flat"] = false;
  j["pair"] = pair;
  j["units"] = qty_json(units);
  j["avg_cost"] = round_to(*avg_cost, 5);
  j["last"] = round_to(*price, 5);
  j["pnl"] = round_to(move * units, 2);
  j["pnl_pct"] = round_to(move / *avg_cost * 100.0 * direction, 4);
  return j;
}

ForexBoardRow forex_board_row(const std::string& pair, std::optional<double> bid, std::optional<double> ask,
                              std::optional<double> last, std::optional<double> close) {
  bid = positive(bid), ask = positive(ask), last = positive(last), close = finite(close);
  ForexBoardRow r;
  r.pair = pair;
  r.bid = bid;
  r.ask = ask;
  r.last = last;
  r.spread_pips = spread_pips(bid, ask, pip_size(pair));
  std::optional<double> price = last;
  // The midpoint serves the change figure and is not stored in `last`, which stays empty to show
  // there was no trade. Bid 1.0850, ask 1.0852 and close 1.0800 give 1.0851 and a change of 0.47.
  if (!price && bid && ask) price = round_to((*bid + *ask) / 2.0, 5);
  if (price && close && *close > 0) r.change_pct = round_to((*price - *close) / *close * 100.0, 2);
  return r;
}

}  // namespace zetrona::brokers::ibkr
