// The OANDA adapter's rules without I/O: instrument names and their pip and price-decimal
// tables, the checks every URL part passes before a request, the order and close bodies, and the
// reading of the v20 answers into this adapter's records (quote, mover and board rows, order and
// close results, the position's P&L). Everything here is tested on recorded answers.
#pragma once

#include "brokers/records.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::brokers::oanda {

// The adapter's instruments, in the board's and the movers' order.
inline constexpr std::array<std::string_view, 9> FOREX_PAIRS = {
    "EUR_USD", "GBP_USD", "USD_JPY", "USD_CAD", "AUD_USD", "EUR_JPY", "GBP_JPY", "XAU_USD", "XAG_USD"};

// Upper-cased without "/" and "-"; six characters without "_" get one after the third
// ("eur-usd" -> "EUR_USD"). Anything else stays as it is (and fails `valid_instrument`).
std::string _to_oanda(std::string_view pair);
// The program's form: the underscores removed ("EUR_USD" -> "EURUSD").
std::string _to_zetrona(std::string_view instrument);
// Pips per price unit: XAU 100, XAG 1000, JPY 100, else 10000 (tested in that order).
int pip_factor(std::string_view instrument);
// Decimals of the prices an order carries: XAU 2, XAG 3, JPY 3, else 5.
int price_decimals(std::string_view instrument);
// A price as the text an order carries: fixed with the instrument's decimals.
std::string price_text(double price, std::string_view instrument);

// Units of one order beyond which no real account trades: refused before anything is sent.
inline constexpr double MAX_ORDER_UNITS = 1e9;

// URL parts. An instrument is "AAA_BBB" (upper-case letters), an account id letters, digits and
// "-", an order id digits. Nothing else reaches a path.
bool valid_instrument(std::string_view instrument);
bool valid_account_id(std::string_view account);
bool valid_order_id(std::string_view order_id);
// French refusals, with the caller's text made safe to show (valid UTF-8, 40 characters at most).
std::string instrument_refused(std::string_view given);
std::string account_refused(std::string_view account);
std::string order_id_refused(std::string_view given);

// ---- answers of the HTTP layer --------------------------------------------------------------

// An answer counts as failed when it holds `error` or `errorMessage`.
bool failed(const Json& answer);
// `errorMessage`, else `error`, else the operation's default.
std::string failure_text(const Json& answer, std::string_view fallback);
// True when no HTTP answer came at all (a transport failure: refused, dropped, timed out).
bool no_reply(const Json& answer);
// True when a failed answer to an order or a close is no refusal the service wrote: no answer, a
// 5xx (a gateway may have forwarded the request), a body that is not the service's JSON (an HTML
// page, a cut body) or an error status without the service's `errorMessage`. What was sent may
// have been carried out.
bool in_doubt(const Json& answer);
// Every occurrence of `secret` replaced by "***" (nothing when `secret` is empty).
std::string scrub(std::string text, const std::string& secret);

// ---- account --------------------------------------------------------------------------------

// "✅ Oanda Practice — alias — USD 100,000.00" from the `account` object of the account check.
std::string connected_status(const Json& account, const std::string& account_id, bool practice);
// 1234567.891 -> "1,234,567.89"
std::string money_text(double amount);

// ---- prices ---------------------------------------------------------------------------------

// The first bid and the first ask of one pricing entry; 0 for a side that is missing or empty.
// A bid above the ask, or a spread past the double range, is `unusable`: both sides then read 0.
struct TopOfBook {
  double bid = 0.0, ask = 0.0;
  bool unusable = false;
  double mid() const;               // (bid + ask) / 2, 0 unless both sides
  double spread_pips(std::string_view instrument) const;  // 1 decimal, 0 unless both sides
};
TopOfBook top_of_book(const Json& price);
// The pricing entry of `instrument` in a pricing answer, or nullptr.
const Json* find_price(const Json& answer, std::string_view instrument);

// ForexQuote {bid, ask, last, spread_pips, spread_pct, instrument, pair, tradeable}, or {error}
// with "No pricing data" / "No price for {instrument}" / "No usable price for {instrument} (bid
// above ask)" / the failure.
Json forex_quote(const Json& pricing_answer, const std::string& instrument);
// Mover row {ticker, instrument, price, bid, ask, spread_pips, change_pct 0, volume 0}.
Json mover_row(const Json& price);
// Sorted by `spread_pips`, smallest first (ties keep the service's order); an unusable price is
// no row.
Json movers(const Json& pricing_answer);
// ForexBoardRow {pair, price, bid, ask, spread_pips, change_pct}; `change_pct` against the day's
// open when the open is above 0 and the change is finite, else null.
Json board_row(const std::string& instrument, const TopOfBook& book, std::optional<double> day_open);
// The day's open (`mid.o` of the first candle), when the answer holds one.
std::optional<double> candle_open(const Json& candles_answer);

// ---- orders ---------------------------------------------------------------------------------

// "MARKET" when not given; "MKT" and "LMT" read as "MARKET" and "LIMIT".
std::string order_type_or_default(const std::string& given);
// {order: {type, instrument, units, takeProfitOnFill, stopLossOnFill, timeInForce, price?}}.
Json order_body(const std::string& instrument, long long signed_units, const std::string& type, double entry,
                double stop, double target);
// OrderResult of an order answer (`filled`, `pending`), the failure included.
Json order_result(const Json& answer, const std::string& type);

// ---- positions ------------------------------------------------------------------------------

// What a position answer says.
struct PositionRead {
  enum class State { unknown, flat, open } state = State::unknown;
  std::string error;        // unknown: the failure's text
  long long long_units = 0;  // >= 0
  long long short_units = 0; // <= 0
  long long units = 0;       // long + short
  double pnl = 0.0;          // both sides' unrealized P&L
  double avg_cost = 0.0;
};
PositionRead read_position(const Json& answer);
// The four states of the P&L with `qty` (absolute) and signed `units`; `last` is the quote's mid,
// nullopt when the quote failed (the position is then priced at its average cost).
Json pnl_report(const PositionRead& position, const std::string& pair, std::optional<double> last);
Json pnl_unknown(const std::string& pair, const std::string& message);

// {longUnits: "ALL"} and/or {shortUnits: "ALL"}.
Json close_body(bool long_side, bool short_side);
// The reasons of the close-out orders refused or cancelled by the service ("?" when absent).
std::vector<std::string> close_refusals(const Json& answer);

}  // namespace zetrona::brokers::oanda
