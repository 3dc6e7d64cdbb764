// libFuzzer target: arbitrary bytes as an OANDA v20 answer, decoded as the adapter's HTTP layer
// decodes one (a JSON object, no key twice) and read by every reader the adapter hands an answer
// to: the quote, the movers, the board row with the day's open, the position and its P&L, the
// order result and the close refusals. What the readers promise is checked: no bid above the ask
// (no negative spread), mids and changes finite or unreadable, units summed without overflow and
// whole, a position that does not read is never flat.
#include "brokers/oanda/oanda_rules.hpp"
#include "fuzz_check.hpp"
#include "platform/json_parse.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace zetrona;
namespace oa = zetrona::brokers::oanda;

namespace {

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }
// A price of a record: 0 or null where none came, else finite and above 0.
bool price_or_none(const Json& v) { return v.is_null() || (finite_number(v) && v.get<double>() >= 0); }

void check_prices(const Json& r) {
  for (const char* k : {"bid", "ask", "last", "price"})
    if (r.contains(k)) ZT_FUZZ_CHECK(price_or_none(r[k]), "a price is finite and not negative, or none");
  const double bid = r.contains("bid") && r["bid"].is_number() ? r["bid"].get<double>() : 0;
  const double ask = r.contains("ask") && r["ask"].is_number() ? r["ask"].get<double>() : 0;
  ZT_FUZZ_CHECK(!(bid > 0 && ask > 0 && bid > ask), "no bid above the ask");
  if (r.contains("spread_pips"))
    ZT_FUZZ_CHECK(finite_number(r["spread_pips"]) && r["spread_pips"].get<double>() >= 0, "a spread is finite, never negative");
  if (r.contains("spread_pct")) ZT_FUZZ_CHECK(finite_number(r["spread_pct"]), "a spread percentage is finite");
  if (r.contains("change_pct")) ZT_FUZZ_CHECK(r["change_pct"].is_null() || finite_number(r["change_pct"]), "a change is finite or null");
}

void check_pnl(const oa::PositionRead& p, const Json& j) {
  using State = oa::PositionRead::State;
  if (p.state == State::open) {
    ZT_FUZZ_CHECK(p.long_units >= 0 && p.short_units <= 0 && p.units == p.long_units + p.short_units && p.units != 0,
                  "units are the sides' sum, never wrapped");
    ZT_FUZZ_CHECK(std::isfinite(p.pnl) && std::isfinite(p.avg_cost), "a position's amounts are finite");
  }
  ZT_FUZZ_CHECK(j.contains("ok") && j.contains("flat") && j.contains("error"), "a P&L has its state");
  if (j["ok"] == true) {
    ZT_FUZZ_CHECK(j["qty"].is_number_integer() && j["qty"].get<long long>() > 0, "a priced quantity is whole and above 0");
    ZT_FUZZ_CHECK(j["units"].get<long long>() == p.units, "signed units as read");
    for (const char* k : {"pnl", "avg_cost", "last", "pnl_pct"}) ZT_FUZZ_CHECK(finite_number(j[k]), "P&L amounts are finite");
  } else if (j["flat"] == true) {
    ZT_FUZZ_CHECK(p.state == State::flat && j["qty"] == 0, "flat only when the position reads flat");
  } else {
    ZT_FUZZ_CHECK(j["error"] == true && j["qty"].is_null(), "unknown is an error without a quantity");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::parse_json(text, platform::ParseOptions{true});
  if (!parsed || !parsed->is_object()) return 0;  // the HTTP layer answers {error} for these
  const Json& answer = *parsed;

  const Json quote = oa::forex_quote(answer, "EUR_USD");
  if (!quote.contains("error")) check_prices(quote);
  for (const auto& m : oa::movers(answer)) check_prices(m);
  for (const char* instrument : {"EUR_USD", "USD_JPY", "XAU_USD"}) {
    const Json* p = oa::find_price(answer, instrument);
    const oa::TopOfBook book = p ? oa::top_of_book(*p) : oa::TopOfBook{};
    ZT_FUZZ_CHECK(std::isfinite(book.mid()) && std::isfinite(book.spread_pips(instrument)), "mid and spread finite");
    check_prices(oa::board_row(instrument, book, oa::candle_open(answer)));
  }
  const oa::PositionRead pos = oa::read_position(answer);
  std::optional<double> last;
  if (!quote.contains("error") && quote["last"].get<double>() > 0) last = quote["last"].get<double>();
  check_pnl(pos, oa::pnl_report(pos, "EURUSD", last));
  check_pnl(pos, oa::pnl_report(pos, "EURUSD", std::nullopt));
  for (const char* type : {"MARKET", "LIMIT"}) {
    const Json r = oa::order_result(answer, type);
    ZT_FUZZ_CHECK(r["ok"].is_boolean() && r["message"].is_string(), "an order result has ok and a message");
    if (r.contains("order_id")) ZT_FUZZ_CHECK(r["order_id"].is_string(), "an order id is text");
  }
  (void)oa::close_refusals(answer);
  (void)oa::in_doubt(answer);
  return 0;
}
