// libFuzzer target: arbitrary bytes as a Bitunix REST answer, decoded as the adapter decodes one
// (JSON, no key twice) and read by every reader the adapter hands a REST answer to: the quote
// fallback, the bars, the pair's precision with the price rounding, the movers and the P&L.
// Nothing may crash or hit undefined behaviour, and what the readers promise is checked: a price
// that reads is finite and above 0, amounts are finite, a bar time is a second of this era, a
// code that reads as success is a whole 0, an unreadable position is never flat.
#include "brokers/bitunix/bitunix_rules.hpp"
#include "brokers/bitunix/bitunix_wire.hpp"
#include "fuzz_check.hpp"
#include "platform/json_parse.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace zetrona;
namespace bx = zetrona::brokers::bitunix;

namespace {

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }
bool price(const Json& v) { return finite_number(v) && v.get<double>() > 0; }

void check_quote(const Json& q) {
  if (q.empty()) return;
  ZT_FUZZ_CHECK(price(q["last"]) && price(q["price"]), "a quote's price is finite and above 0");
  for (const char* k : {"bid", "ask", "high", "low", "change_pct", "spread_pct"})
    ZT_FUZZ_CHECK(finite_number(q[k]), "a quote's numbers are finite");
  ZT_FUZZ_CHECK(q["volume"].is_number() && std::isfinite(q["volume"].get<double>()), "a quote's volume is finite");
  const double bid = q["bid"].get<double>(), ask = q["ask"].get<double>();
  ZT_FUZZ_CHECK(bid >= 0 && ask >= 0 && !(bid > 0 && ask > 0 && bid > ask), "no negative side, bid not above ask");
}

void check_bars(const bx::KlineRead& r) {
  long long last = -1;
  for (const auto& b : r.bars) {
    ZT_FUZZ_CHECK(!b.date_is_text(), "a Bitunix bar time is epoch seconds");
    const long long t = std::get<long long>(b.date);
    ZT_FUZZ_CHECK(t >= 0 && t < static_cast<long long>(bx::MAX_BAR_TIME), "a bar time is a second of this era");
    ZT_FUZZ_CHECK(t >= last, "bars come oldest first");
    last = t;
    for (double p : {b.open, b.high, b.low, b.close})
      ZT_FUZZ_CHECK(std::isfinite(p) && p > 0, "a bar's prices are finite and above 0");
    ZT_FUZZ_CHECK(b.high >= b.low, "a bar's high is not below its low");
    ZT_FUZZ_CHECK(std::isfinite(b.volume) && b.volume >= 0, "a bar's volume is finite and not negative");
  }
}

void check_spec(const bx::PairSpec& s) {
  if (s.price_tick)
    ZT_FUZZ_CHECK(std::isfinite(*s.price_tick) && *s.price_tick >= bx::MIN_TICK, "a tick is finite and not below the smallest");
  ZT_FUZZ_CHECK(s.price_decimals >= -1 && s.price_decimals <= 15, "price decimals in range");
  ZT_FUZZ_CHECK(s.qty_decimals >= -1 && s.qty_decimals <= bx::MAX_DECIMALS, "quantity decimals in range");
  // Prices the engine sends: each rounds to a finite price or to NaN, which the order paths refuse.
  for (double p : {100.123456789, 0.00001234, 65000.5, 1e9}) {
    const double r = bx::round_price(p, s.price_tick);
    ZT_FUZZ_CHECK(std::isnan(r) || (std::isfinite(r) && r >= 0), "a rounded price is finite or refused");
    if (std::isfinite(r) && r > 0) {
      const std::string text = bx::price_text(r, s);
      ZT_FUZZ_CHECK(text.find_first_of("naif") == std::string::npos, "a price text is digits");
    }
  }
  if (auto q = bx::qty_text(1.5, s)) ZT_FUZZ_CHECK(q->find_first_of("naif") == std::string::npos, "a quantity text is digits");
}

void check_movers(const Json& rows, int limit) {
  ZT_FUZZ_CHECK(rows.is_array() && static_cast<int>(rows.size()) <= limit, "at most `limit` movers");
  double prev = INFINITY;
  for (const auto& r : rows) {
    ZT_FUZZ_CHECK(price(r["last"]) && price(r["price"]), "a mover's price is finite and above 0");
    ZT_FUZZ_CHECK(finite_number(r["change_pct"]), "a mover's change is finite");
    ZT_FUZZ_CHECK(finite_number(r["volume"]) && r["volume"].get<double>() > 0, "a mover's volume is finite and above 0");
    ZT_FUZZ_CHECK(r["change_pct"].get<double>() <= prev, "movers are ranked by change");
    prev = r["change_pct"].get<double>();
  }
}

void check_pnl(const Json& p) {
  ZT_FUZZ_CHECK(p.is_object() && p.contains("ok") && p.contains("flat") && p.contains("error"), "a P&L has its state");
  if (p["ok"] == true) {
    ZT_FUZZ_CHECK(p["flat"] == false && p["error"] == false, "priced is neither flat nor unknown");
    ZT_FUZZ_CHECK(finite_number(p["qty"]) && p["qty"].get<double>() > 0, "a priced quantity is finite and above 0");
    ZT_FUZZ_CHECK(price(p["last"]), "a priced position has a price above 0");
    for (const char* k : {"avg_cost", "pnl", "pnl_pct", "available"})
      ZT_FUZZ_CHECK(finite_number(p[k]), "a priced position's amounts are finite");
  } else if (p["flat"] == true) {
    ZT_FUZZ_CHECK(p["error"] == false && p["qty"] == 0, "flat holds 0");
  } else {
    ZT_FUZZ_CHECK(p["error"] == true && p["qty"].is_null(), "unknown is an error without a quantity");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto parsed = platform::parse_json(text, &why);
  if (!parsed || bx::has_duplicate_keys(text)) return 0;  // the adapter raises on these
  const Json& answer = *parsed;

  if (auto code = bx::envelope_code(answer); code && *code == 0) {
    const Json& c = answer["code"];
    ZT_FUZZ_CHECK(c.is_number_integer() || c.is_number_float() ? c.get<double>() == 0 : c.is_string(),
                  "only a whole 0 reads as success");
  }
  check_quote(bx::rest_quote(answer, "BTCUSDT"));
  check_bars(bx::read_klines(answer));
  check_spec(bx::spec_of(answer, "BTCUSDT"));
  check_movers(bx::gainers_of(answer, 10), 10);
  check_pnl(bx::pnl_from_positions(answer, "BTCUSDT", "btc"));
  check_pnl(bx::pnl_from_positions(answer, "BTCUSDT", "btc", 101.5));
  return 0;
}
