// The Bitunix futures wire, without I/O: symbols, the request signature, query texts, the
// channel messages the sockets send, and the readers of what the public feed pushes (depth, trades,
// tickers). The exchange answers every REST call as {code, msg, data}; code 0 is success.
#pragma once

#include "brokers/records.hpp"
#include "platform/json.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zetrona::brokers::bitunix {

// Query parameters in the order given; values are sent as text.
using Params = std::vector<std::pair<std::string, std::string>>;

// `_to_symbol`: upper case, blanks trimmed, "USDT" appended unless it ends in USDT or USDC.
std::string to_symbol(const std::string& ticker);
// An exchange symbol the adapter sends: 2 to 30 upper-case letters and digits.
bool valid_symbol(const std::string& symbol);
// `_nonce`: 32 lower-case hexadecimal characters of a random version-4 UUID.
std::string nonce();
// `_build_query_str`: keys sorted by code point, each key followed by its value, no separator.
std::string build_query_str(const Params& params);
// `_sign`: sha256_hex(sha256_hex(nonce + timestamp + api_key + query + body) + secret).
std::string sign(const std::string& api_key, const std::string& secret_key, const std::string& nonce,
                 const std::string& timestamp, const std::string& query_params = "", const std::string& body = "");
// The URL query of `params` (sorted as signed), percent-encoded: "limit=5&symbol=ETHUSDT".
std::string url_query(const Params& params);
// A private body as sent and signed: compact JSON, keys in the order given, non-ASCII escaped.
std::string body_text(const Json& body);

// `_normalize_side`: `m` says the buyer was the maker, so true means the seller hit the bid.
std::string normalize_side(const Json& m);

// Channel messages (keys in the wire order).
std::string channel_message(const std::string& op, const std::string& symbol);  // depth_books, trade, ticker
std::string login_message(const std::string& api_key, const std::string& timestamp, const std::string& nonce,
                          const std::string& sign);
std::string private_subscribe_message();
std::string ping_message(long long epoch_seconds);
std::string pong_message(const Json& value);

// A level-1 ticker of the feed (or a row of REST /market/tickers): a missing field reads 0; a
// change from the open that is past the double range reads NaN (the ticker is then unsound).
struct Ticker {
  double last = 0, bid = 0, ask = 0, volume = 0, change_pct = 0, high = 0, low = 0;
};
Ticker parse_ticker(const Json& data);
// A ticker a quote may be served from: a last above 0, no negative side, bid not above ask, a
// finite change.
bool sound_ticker(const Ticker& t);

// [price, quantity] pairs of a depth side (numbers or numeric text); unreadable pairs skipped.
std::vector<std::pair<double, double>> parse_levels(const Json& side);

// Prints of a trade message, `seq` left empty for the feed to number. `ts` in epoch seconds: a
// `t` above 10^11 is milliseconds; a print without `t`, or stamped more than MAX_PRINT_SKEW_S from
// `arrival`, takes `arrival`. Prints whose price or quantity is not above 0 are dropped.
constexpr double MAX_PRINT_SKEW_S = 300.0;
std::vector<TapeTrade> parse_trades(const Json& data, double arrival);

// One symbol's local book. The exchange's `depth_books` channel pushes a full snapshot first and
// then only the levels that changed (quantity 0 removes a price). A level set on one side removes
// every level of the other side that it crosses, and each side keeps its best `max_levels`.
class LocalBook {
 public:
  static constexpr size_t MAX_LEVELS = 200;
  void apply(const std::vector<std::pair<double, double>>& bids, const std::vector<std::pair<double, double>>& asks);
  // Best first, at most `n` per side.
  std::vector<DepthLevel> top_bids(size_t n) const;
  std::vector<DepthLevel> top_asks(size_t n) const;
  size_t bid_count() const { return _bids.size(); }
  size_t ask_count() const { return _asks.size(); }

 private:
  std::map<double, double, std::greater<double>> _bids;
  std::map<double, double> _asks;
};

// True when some object of the JSON `text` holds one key twice: the decoded answer keeps only
// one of the two values, so what the venue meant cannot be told. False for text that is not JSON.
bool has_duplicate_keys(std::string_view text);

// The envelope's `code` as an integer (a number or numeric text); nullopt when absent or when it is
// no whole number within the integer range (0.5, 1e300): such a code is never success.
std::optional<long long> envelope_code(const Json& answer);
// `msg` as text, else `fallback`.
std::string envelope_msg(const Json& answer, const std::string& fallback);

}  // namespace zetrona::brokers::bitunix
