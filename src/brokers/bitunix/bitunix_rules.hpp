// Bitunix market-data and trading rules without I/O: bar intervals and candle rows, the price
// tick and rounding, the P&L states read from the pending positions, the movers' ranking and the
// quote record. The order and close operations (bitunix_orders.cpp) call these on the answers.
#pragma once

#include "brokers/bitunix/bitunix_wire.hpp"
#include "brokers/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zetrona::brokers::bitunix {

// `_KLINE_INTERVALS`: the bar size trimmed and lower-cased, "1m" when unknown.
std::string kline_interval(const std::string& bar_size);
// The venue serves at most this many candles a request.
constexpr int KLINE_MAX = 200;
// The rows wished (720 for "1 D", "2 D" and "1 W", else 500), held to the venue's maximum.
int kline_limit(const std::string& duration);
// `_Bar.parse`: a positional row [time, open, high, low, close, volume?] or an object with the
// field names the exchange uses; times above 10^11 are milliseconds. Nullopt when unreadable: a
// time outside [0, MAX_BAR_TIME) seconds, a price not above 0, a high below the low or a negative
// volume.
constexpr double MAX_BAR_TIME = 1e11;
std::optional<BrokerBar> parse_bar(const Json& row);
// The rows of a kline answer's `data`: the list itself, or the object's `list`, else `klines`.
Json kline_rows(const Json& data);

// The smallest price increment and the most decimals a pair's answer may give; a finer one is
// unreadable (a price divided by 1e-320 is past the double range).
constexpr double MIN_TICK = 1e-12;
constexpr int MAX_DECIMALS = 12;
// What a pair allows on the wire: the price increment and the decimals a price and a quantity
// are written with (-1 when the pair did not say).
struct PairSpec {
  std::optional<double> price_tick;
  int price_decimals = -1;
  int qty_decimals = -1;
};
// A trading-pairs row: `quotePrecision` (the decimals of a price) first, then `pricePrecision`
// (whole: decimals, 2 -> 0.01; fractional: the increment), `priceStep`, `tickSize`;
// `basePrecision` gives the decimals of a quantity.
PairSpec pair_spec(const Json& pair_row);
// The price increment of a row, nullopt when none holds a usable value.
std::optional<double> price_tick(const Json& pair_row);
// The row of a trading-pairs answer's `data` for `symbol`: the list's row of that symbol, else its
// first element, else the object itself.
Json pair_row(const Json& data, const std::string& symbol = "");
// The nearest multiple of `tick`, halves to the even multiple, the quotient snapped to 9 decimals
// first so that 0.35 at 0.1 counts 3.5 ticks; cleaned to 10 decimals. Without a tick, 6 decimals.
// A tick below MIN_TICK, or a result past the double range, gives NaN (the callers refuse it).
double round_price(double price, std::optional<double> tick);
// A rounded price as the venue types it: text in the pair's decimals ("90000.0" at one decimal);
// without them, the shortest form at 6 decimals at most.
std::string price_text(double price, const PairSpec& spec);
// A quantity as text in the pair's decimals, never rounded up (what is sold or covered is never
// more than asked); nullopt when it comes to 0.
std::optional<std::string> qty_text(double qty, const PairSpec& spec);
// The venue's spelling of a margin mode ("isolated" -> "ISOLATION", "cross" -> "CROSS"); empty
// when the mode is neither.
std::string margin_mode_wire(const std::string& mode);

// A direction reads short only as "short" in lower case.
bool is_short(const std::string& direction);
inline const char* label_of(bool short_side) { return short_side ? "SHORT" : "LONG"; }

// The P&L record of a pending-positions answer for `symbol` (the ticker as asked in `ticker`):
// priced, flat, or unknown when the answer is refused or unreadable (never flat then). Both shapes
// read: `data` as the list of rows (`side` LONG/SHORT, `avgOpenPrice`) and `data.positionList`
// (`side` BUY/SELL, `entryPrice`), sides in any case. The priced record carries the row's
// `positionId` as `position_id`. A quantity present but unreadable or negative is unknown, never
// flat; a row without a readable `markPrice` is priced at `last_fallback` (the feed's last) when
// given, else unknown.
Json pnl_from_positions(const Json& answer, const std::string& symbol, const std::string& ticker,
                        std::optional<double> last_fallback = std::nullopt);
Json pnl_unknown(const std::string& ticker, const std::string& why);
Json pnl_flat(const std::string& ticker);

// The quote record of a ticker: last, bid, ask, volume, change_pct, high, low, price, spread_pct,
// source. Prices stay as the exchange gave them.
Json quote_json(const Ticker& t, const std::string& source);

// Movers of a /market/tickers `data` list: quoteVol above 0, ranked by the change from the day's
// open (ties keep the exchange's order), the first `limit`. A row without a last above 0, or whose
// change is past the double range, is skipped.
Json rank_gainers(const Json& tickers, int limit);

// The readers of whole answers, as the adapter calls them:
// the REST quote of `symbol` from a /market/tickers answer (an empty record when refused or unsound);
Json rest_quote(const Json& answer, const std::string& symbol);
// the bars of a /market/kline answer, oldest first, with the number of rows it gave;
struct KlineRead {
  bool refused = false;
  Json rows = Json::array();
  std::vector<BrokerBar> bars;
};
KlineRead read_klines(const Json& answer);
// the precision of `symbol` from a /market/trading_pairs answer (empty when refused);
PairSpec spec_of(const Json& answer, const std::string& symbol);
// the movers of a /market/tickers answer (empty when refused).
Json gainers_of(const Json& answer, int limit);

}  // namespace zetrona::brokers::bitunix
