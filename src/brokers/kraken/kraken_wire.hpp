// The Kraken spot wire, without I/O: the request signature and nonce, form bodies, the pair table
// read from AssetPairs, ticker names, quantity and price texts, balance keys, the version 2 feed's
// times, book and messages, and the OHLC tables. Every exchange answer is {error: [...], result};
// a non-empty `error` list is a refusal.
#pragma once

#include "brokers/kraken/kraken_feed_reader.hpp"
#include "brokers/records.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::brokers::kraken {

// Form fields in the order given; values are sent as text.
using Form = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* QUOTE = "USD";  // `_QUOTE`

// `_sign_kraken`: base64(HMAC-SHA512(base64-decoded secret, path + SHA256(nonce + post_data))).
// `path` is the full path ("/0/private/Balance"). Throws std::invalid_argument when the secret is
// not base64.
std::string sign_kraken(const std::string& secret_b64, const std::string& path, const std::string& post_data,
                        const std::string& nonce);
// `_nonce_kraken`: whole milliseconds since the epoch × 1000 on `clock`, above every nonce this
// process gave before (last + 1 when the clock has not moved on or went back). One lock for the
// whole process.
std::string nonce_kraken(platform::Clock& clock);

// URL-form encoding of `fields` in their order ("a=1&close%5Bprice%5D=2").
std::string form_encode(const Form& fields);
// The private post data: `fields` in their order, then `nonce`.
std::string post_data(const Form& fields, const std::string& nonce);

// The refusal texts of an answer joined by "; "; empty when `error` is absent or empty.
std::string joined_errors(const Json& answer);
bool refused(const Json& answer);

// `_normalize_ticker`: upper case, trimmed, without "PF_"/"FI_", what stands before "/", without
// one quote suffix (USDT, USDC, USD, CAD, PERP), XBT and BITCOIN read as BTC.
std::string normalize_ticker(const std::string& ticker);

// `_round_qty` rounds down to `lot_decimals` from the number's shortest decimal text (0.29 at 2
// stays 0.29); `_round_price` rounds to the nearest `pair_decimals`. The texts are fixed-point
// with exactly that many decimals, never in exponent form.
double round_qty(const PairSpec& spec, double qty);
double round_price(const PairSpec& spec, double price);
std::string fmt_qty(const PairSpec& spec, double qty);
std::string fmt_price(const PairSpec& spec, double price);
// Truncation of `x` to `decimals` as text (the core of `round_qty`).
std::string truncate_text(double x, int decimals);

// The pair table: wsname -> spec, and alias (upper case, no "/") -> wsname. Built whole, then
// shared read-only behind a pointer so a reader never sees half of a reload.
struct PairTable {
  std::map<std::string, PairSpec> pairs;
  std::map<std::string, std::string> alias;
  const PairSpec* find(const std::string& ticker) const;  // through `normalize_ticker`
  const PairSpec* by_restname(const std::string& key) const;
};
// The online USD pairs of an AssetPairs `result`, with their aliases. A pair whose decimals are not
// a whole number of 0 to 15, or whose minimum is not a finite amount of at least 0, is left out.
PairTable parse_asset_pairs(const Json& result);
// True when an order's or a trade's `pair` names `spec` (altname, restname or wsname without "/").
bool pair_matches(const PairSpec& spec, const std::string& pair);

// `_asset_balance`: keys A, "X"+A, "XX"+A, "Z"+A, then any key equal to A once leading X and Z are
// stripped from both; 0.0 when none matches. An amount that is present but does not read as a
// finite number of at least 0 (null, "", "NaN", "abc", an object, a negative amount) answers
// nullopt: the holding is unknown, never 0.
std::optional<double> asset_balance(const Json& balances, const std::string& asset);

// `_ts_epoch`: a number is seconds; text is RFC 3339 with its fraction cut to 6 digits; anything
// missing or unreadable is `now`. A day the month does not have (2024-02-31) or an offset past
// 23:59 does not read.
double ts_epoch(const Json& value, double now);
std::optional<double> parse_rfc3339(std::string_view text);

// The feed's subscription message for one channel ("book", "trade", "ticker").
std::string channel_message(const std::string& method, const std::string& channel, const std::string& symbol);
// The three messages of a symbol, in the order sent: book (depth 10, snapshot), trade, ticker.
std::vector<std::string> symbol_messages(const std::string& method, const std::string& symbol);

// One symbol's book of the version 2 feed: a snapshot replaces it, an update sets or removes
// levels, and each side then keeps its `depth` best (the exchange sends no removal for a level
// that only leaves the subscribed depth). A level set by a message removes, once the whole
// message is applied, every level of the other side it crosses (the level set later wins; asks
// count after bids), so the book is never crossed. Each level keeps its texts as sent, for the
// venue's checksum of the top ten levels.
class Book {
 public:
  static constexpr size_t DEPTH = 10;  // `_BOOK_DEPTH`
  void snapshot_levels(const std::vector<FeedLevel>& bids, const std::vector<FeedLevel>& asks);
  void update_levels(const std::vector<FeedLevel>& bids, const std::vector<FeedLevel>& asks);
  // Levels as numbers only: their texts are the numbers' shortest forms.
  void snapshot(const std::vector<std::pair<double, double>>& bids, const std::vector<std::pair<double, double>>& asks);
  void update(const std::vector<std::pair<double, double>>& bids, const std::vector<std::pair<double, double>>& asks);
  std::vector<DepthLevel> top_bids(size_t n = DEPTH) const;
  std::vector<DepthLevel> top_asks(size_t n = DEPTH) const;
  size_t bid_count() const { return _bids.size(); }
  size_t ask_count() const { return _asks.size(); }
  // The venue's CRC32 of the top ten levels (see `crc32`).
  std::uint32_t checksum() const;

 private:
  struct Entry {
    double price = 0, qty = 0;
    std::string digits;  // the level's part of the checksum text
  };
  // Each side best first: a few levels in a flat list beat a tree at this depth.
  void set(bool bid, const FeedLevel& l);
  void erase(bool bid, double price);
  bool has(bool bid, double price) const;
  void uncross();
  void trim();
  std::vector<Entry> _bids, _asks;
  std::vector<std::pair<bool, double>> _set;  // levels the message being applied set, in order
};
// {price, qty} objects of a book side; unreadable levels skipped.
std::vector<std::pair<double, double>> parse_levels(const Json& side);
// Seconds a print's time may stand from its arrival before the arrival replaces it.
inline constexpr double MAX_PRINT_SKEW = 300.0;
// A trade item of the feed: side in lower case, `seq` the exchange's `trade_id`; nullopt for a
// price or a size that is not above 0. A time more than MAX_PRINT_SKEW from `now` reads as `now`.
std::optional<TapeTrade> parse_trade(const Json& item, double now);

// A level-1 ticker (feed item or REST quote); a missing field reads 0.
struct Ticker {
  double last = 0, bid = 0, ask = 0, volume = 0, change_pct = 0, high = 0, low = 0;
};
Ticker parse_feed_ticker(const Json& item);
// A ticker that may be served: no negative side, and the bid not above the ask.
bool sound(const Ticker& t);
// BrokerQuote of this adapter: last, bid, ask, volume, change_pct, high, low, price, spread_pct, source.
Json quote_json(const Ticker& t, const std::string& source);
// A REST Ticker entry as a quote ticker (the open is `o`, else the last price); nullopt without a
// last above 0 or when the change from the open is past the double range.
std::optional<Ticker> parse_rest_ticker(const Json& entry);
// The REST quote of a Ticker answer's first entry: an empty record when refused or unsound.
Json rest_quote(const Json& answer);

// Movers of a REST Ticker `result` over the table's pairs: floor of `min_usd` on volume × VWAP,
// ranked by the distance to the 24-hour VWAP, the first `limit`. A pair whose notional reaches
// MAX_NOTIONAL_USD or whose distance is past the double range is skipped.
inline constexpr double MAX_NOTIONAL_USD = 1e15;
Json rank_movers(const Json& result, const PairTable& table, double min_usd, int limit);

// `_OHLC_INTERVALS` (default 1) and `_DURATION_SEC` (default 86400).
int ohlc_interval(const std::string& bar_size);
long long duration_sec(const std::string& duration);
// `_Bar` of an OHLC row [time, open, high, low, close, vwap, volume, count?]; nullopt when
// unreadable: a time outside [0, MAX_BAR_TIME) seconds, a price not above 0, a high below the low,
// a negative VWAP or volume, or a count that is no whole number in [0, MAX_COUNT).
inline constexpr double MAX_BAR_TIME = 1e11;
inline constexpr double MAX_COUNT = 9007199254740992.0;  // 2^53
std::optional<BrokerBar> parse_ohlc_row(const Json& row);
// The bars of OHLC rows, the unreadable ones dropped.
std::vector<BrokerBar> ohlc_bars(const Json& rows);
// The fills of `spec` in a TradesHistory answer, oldest first: {side BUY/SELL, price, qty, time,
// commission}. A trade at no price, of no size or at a time outside [0, MAX_BAR_TIME) is none.
std::vector<Json> history_rows(const Json& answer, const PairSpec& spec);
// The rows of an OHLC `result`: the first list under a key other than `last`.
Json ohlc_rows(const Json& result);

}  // namespace zetrona::brokers::kraken
