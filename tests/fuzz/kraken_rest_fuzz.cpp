// libFuzzer target: arbitrary bytes as a Kraken REST answer, decoded as the adapter decodes one
// (JSON, no key twice) and read by every reader the adapter hands a REST answer to: the pair
// table, the REST quote, the movers, the OHLC bars, the balances and the trade history, and
// RFC 3339 texts as the time reader takes them. What the readers promise is checked: a price that
// reads is finite and above 0, amounts are finite, no integer wraps (bar times, trade counts,
// dollar volumes, decimals), a time text names a day its month has.
#include "brokers/kraken/kraken_wire.hpp"
#include "fuzz_check.hpp"
#include "platform/json_parse.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace zetrona;
namespace kr = zetrona::brokers::kraken;
using zetrona::brokers::PairSpec;

namespace {

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }
bool price(const Json& v) { return finite_number(v) && v.get<double>() > 0; }

// The pairs the movers are ranked over: the exchange's own AssetPairs shape.
const kr::PairTable& sample_table() {
  static const kr::PairTable t = kr::parse_asset_pairs(Json::parse(R"({
    "XXBTZUSD": {"altname": "XBTUSD", "wsname": "XBT/USD", "lot_decimals": 8, "pair_decimals": 1, "ordermin": "0.0001"},
    "XETHZUSD": {"altname": "ETHUSD", "wsname": "ETH/USD", "lot_decimals": 8, "pair_decimals": 2},
    "SOLUSD": {"altname": "SOLUSD", "wsname": "SOL/USD", "lot_decimals": 8, "pair_decimals": 2}})"));
  return t;
}

void check_table(const kr::PairTable& t) {
  for (const auto& [ws, s] : t.pairs) {
    ZT_FUZZ_CHECK(s.lot_decimals >= 0 && s.lot_decimals <= 15 && s.pair_decimals >= 0 && s.pair_decimals <= 15,
                  "a pair's decimals are 0 to 15");
    ZT_FUZZ_CHECK(std::isfinite(s.ordermin) && s.ordermin >= 0 && std::isfinite(s.costmin) && s.costmin >= 0,
                  "a pair's minimums are finite and not negative");
    const std::string q = kr::fmt_qty(s, 0.123456789), p = kr::fmt_price(s, 65000.55);
    ZT_FUZZ_CHECK(q.find_first_of("naife") == std::string::npos && p.find_first_of("naife") == std::string::npos,
                  "order texts are fixed-point digits");
  }
  for (const auto& [alias, ws] : t.alias) ZT_FUZZ_CHECK(t.pairs.count(ws) == 1, "an alias names a pair of the table");
}

void check_quote(const Json& q) {
  if (q.empty()) return;
  ZT_FUZZ_CHECK(price(q["last"]) && price(q["price"]), "a quote's price is finite and above 0");
  for (const char* k : {"bid", "ask", "volume", "high", "low", "change_pct", "spread_pct"})
    ZT_FUZZ_CHECK(finite_number(q[k]), "a quote's numbers are finite");
  const double bid = q["bid"].get<double>(), ask = q["ask"].get<double>();
  ZT_FUZZ_CHECK(bid >= 0 && ask >= 0 && !(bid > 0 && ask > 0 && bid > ask), "no negative side, bid not above ask");
}

void check_movers(const Json& rows) {
  ZT_FUZZ_CHECK(rows.is_array() && rows.size() <= 10, "at most `limit` movers");
  double prev = INFINITY;
  for (const auto& r : rows) {
    ZT_FUZZ_CHECK(price(r["last"]) && price(r["vwap24"]), "a mover's price and VWAP are finite and above 0");
    ZT_FUZZ_CHECK(finite_number(r["change_pct"]) && finite_number(r["volume"]), "a mover's numbers are finite");
    ZT_FUZZ_CHECK(r["volume_usd"].is_number_integer() && r["volume_usd"].get<long long>() >= 250000,
                  "a mover's dollar volume is a whole number above the floor, never wrapped");
    ZT_FUZZ_CHECK(r["change_day_pct"].is_null() || finite_number(r["change_day_pct"]), "day change finite or null");
    ZT_FUZZ_CHECK(r["range_pos_pct"].is_null() || finite_number(r["range_pos_pct"]), "range position finite or null");
    ZT_FUZZ_CHECK(r["change_pct"].get<double>() <= prev, "movers are ranked by distance to the VWAP");
    prev = r["change_pct"].get<double>();
  }
}

void check_bars(const std::vector<zetrona::brokers::BrokerBar>& bars) {
  for (const auto& b : bars) {
    const long long t = std::get<long long>(b.date);
    ZT_FUZZ_CHECK(t >= 0 && t < static_cast<long long>(kr::MAX_BAR_TIME), "a bar time is a second of this era");
    for (double p : {b.open, b.high, b.low, b.close})
      ZT_FUZZ_CHECK(std::isfinite(p) && p > 0, "a bar's prices are finite and above 0");
    ZT_FUZZ_CHECK(b.high >= b.low, "a bar's high is not below its low");
    ZT_FUZZ_CHECK(b.vwap && std::isfinite(*b.vwap) && *b.vwap >= 0, "a bar's VWAP is finite and not negative");
    ZT_FUZZ_CHECK(std::isfinite(b.volume) && b.volume >= 0, "a bar's volume is finite and not negative");
    ZT_FUZZ_CHECK(b.count && *b.count >= 0, "a trade count is a whole number, never wrapped");
  }
}

// Days from 1970-01-01 to a civil date and back (H. Hinnant's algorithms), for the round trip.
void civil_of(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

void check_time_text(const std::string& s) {
  auto t = kr::parse_rfc3339(s);
  if (!t) return;
  ZT_FUZZ_CHECK(std::isfinite(*t), "a time is finite");
  // A UTC text names the day it reads as: 2024-02-31 is never rolled into March.
  if (s.size() >= 20 && (s.back() == 'Z' || s.back() == 'z') && s[0] >= '0' && s[0] <= '9') {
    long long y;
    unsigned m, d;
    civil_of(static_cast<long long>(std::floor(*t / 86400.0)), y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
    // A leap second (23:59:60) reads as the next day's first second.
    if (s.find(":60") == std::string::npos)
      ZT_FUZZ_CHECK(s.compare(0, 10, buf) == 0, "a time text names a day its month has");
  }
}

void walk_texts(const Json& j, int depth) {
  if (depth > 4) return;
  if (j.is_string()) check_time_text(j.get<std::string>());
  if (j.is_structured())
    for (const auto& v : j) walk_texts(v, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_time_text(text);
  auto parsed = platform::parse_json(text, platform::ParseOptions{true});
  if (!parsed) return 0;  // the adapter raises on these
  const Json& answer = *parsed;
  (void)kr::joined_errors(answer);
  const Json& result = answer.is_object() && answer.contains("result") ? answer["result"] : Json::object();

  const kr::PairTable table = kr::parse_asset_pairs(result);
  check_table(table);
  check_quote(kr::rest_quote(answer));
  check_movers(kr::rank_movers(result, sample_table(), 250000, 10));
  check_bars(kr::ohlc_bars(kr::ohlc_rows(result)));
  for (const char* asset : {"XBT", "USD", "ETH"})
    if (auto b = kr::asset_balance(result, asset)) ZT_FUZZ_CHECK(std::isfinite(*b) && *b >= 0, "a balance is finite and not negative");
  const PairSpec& btc = sample_table().pairs.at("BTC/USD");
  for (const auto& r : kr::history_rows(answer, btc)) {
    ZT_FUZZ_CHECK(price(r["price"]) && price(r["qty"]), "a fill's price and size are finite and above 0");
    ZT_FUZZ_CHECK(finite_number(r["time"]) && finite_number(r["commission"]), "a fill's time and fee are finite");
  }
  walk_texts(answer, 0);
  return 0;
}
