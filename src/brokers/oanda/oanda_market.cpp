// Prices of the OANDA adapter: the quote of one instrument, the movers by spread and the forex
// board with the day's open from the daily candle.
#include "brokers/oanda/oanda_broker.hpp"

#include <algorithm>

namespace zetrona::brokers {

using oanda::LogLevel;

Json OandaBroker::pricing(const AccountUrl& acct, const std::vector<std::string>& instruments) const {
  std::string list;
  for (const auto& i : instruments) list += (list.empty() ? "" : ",") + i;  // each one checked by the caller
  return _http.get(acct.url + "/pricing?instruments=" + list, acct.token);
}

std::optional<double> OandaBroker::mid_of(const AccountUrl& acct, const std::string& instrument) const {
  const Json q = oanda::forex_quote(pricing(acct, {instrument}), instrument);
  if (q.contains("error")) return std::nullopt;
  const double mid = q["last"].get<double>();
  return mid > 0 ? std::optional<double>(mid) : std::nullopt;
}

Json OandaBroker::get_forex_quote(const std::string& pair) {
  const std::string instrument = oanda::_to_oanda(pair);
  if (!oanda::valid_instrument(instrument)) return Json{{"error", oanda::instrument_refused(pair)}};
  const AccountUrl acct = account_url();
  if (!acct.refusal.empty()) return Json{{"error", acct.refusal}};
  return oanda::forex_quote(pricing(acct, {instrument}), instrument);
}

Json OandaBroker::get_top_gainers(int limit) {
  const AccountUrl acct = account_url();
  if (limit <= 0 || !acct.refusal.empty()) return Json::array();
  std::vector<std::string> instruments;
  for (auto i : oanda::FOREX_PAIRS) {
    if (static_cast<int>(instruments.size()) >= limit) break;
    instruments.emplace_back(i);
  }
  return oanda::movers(pricing(acct, instruments));
}

Json OandaBroker::get_forex_board(const std::optional<std::vector<std::string>>& pairs) {
  Json rows = Json::array();
  if (!connected()) return rows;
  const AccountUrl acct = account_url();
  if (!acct.refusal.empty()) return rows;
  std::vector<std::string> asked;
  if (pairs) {
    for (const auto& p : *pairs) asked.push_back(oanda::_to_oanda(p));
  } else {
    for (auto i : oanda::FOREX_PAIRS) asked.push_back(oanda::_to_oanda(oanda::_to_zetrona(i)));
  }
  std::vector<std::string> priced;  // the valid ones, once each
  for (const auto& i : asked)
    if (oanda::valid_instrument(i) && std::find(priced.begin(), priced.end(), i) == priced.end()) priced.push_back(i);
  if (priced.empty()) return rows;
  const Json answer = pricing(acct, priced);
  if (oanda::failed(answer) || !answer.contains("prices")) {
    const std::string why = oanda::failed(answer) ? oanda::failure_text(answer, "no prices") : "no prices";
    log(LogLevel::warning, "[OANDA] board pricing: " + why);
    // The venue's refusal goes to the caller, not an empty board that reads as "nothing to show".
    return Json{{"ok", false}, {"error", "prix refusés par OANDA : " + why}};
  }
  for (const auto& instrument : asked) {
    const Json* price = oanda::valid_instrument(instrument) ? oanda::find_price(answer, instrument) : nullptr;
    const oanda::TopOfBook book = price ? oanda::top_of_book(*price) : oanda::TopOfBook{};
    std::optional<double> open;
    if (book.mid() > 0) {
      const Json candles =
          _http.get(acct.base + "/v3/instruments/" + instrument + "/candles?granularity=D&count=1&price=M", acct.token);
      if (oanda::failed(candles)) {
        log(LogLevel::warning, "[OANDA] board candle " + instrument + ": " + oanda::failure_text(candles, "inconnue"));
      } else {
        open = oanda::candle_open(candles);
      }
    }
    rows.push_back(oanda::board_row(instrument, book, open));
  }
  return rows;
}

}  // namespace zetrona::brokers
