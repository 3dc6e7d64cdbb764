// Company fundamentals of a US ticker (float shares, market capitalisation, sector, short name)
// from a public quote-summary service: GET <base>/v10/finance/quoteSummary/<ticker>?modules=
// defaultKeyStatistics,price,summaryProfile. The wider research reading (`fetch_quote`) asks the
// same service for its price, detail, statistics, calendar and profile modules; an index (^GSPC,
// ^VIX) is read the same way. The base address is the setting `company_info_url`
// (tests point it at loopback); the ticker is percent-encoded into the path. The parsers
// (company_info.cpp) are apart from the client (company_info_client.cpp) so they are tested and
// fuzzed on recorded answers; every number they answer is finite. Nothing here throws.
#pragma once

#include "platform/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zetrona::core {

inline constexpr const char* COMPANY_INFO_URL_KEY = "company_info_url";

struct CompanyInfo {
  bool ok = false;
  std::string error;                 // French, when not ok
  std::optional<long long> float_shares;  // only when positive and within a long long
  std::optional<double> mcap;             // dollars, only when positive
  std::optional<std::string> sector, short_name;
};

// Reads a quote-summary answer: {"quoteSummary": {"result": [{"defaultKeyStatistics":
// {"floatShares": {"raw": n}}, "price": {"marketCap": {"raw": n}, "shortName": s},
// "summaryProfile": {"sector": s}}], "error": null}}. Values may also be plain numbers.
CompanyInfo parse_company_info(const std::string& body);

// The path of one ticker's request (the ticker percent-encoded).
std::string company_info_path(const std::string& ticker);

// The research reading of a ticker or an index. Ratios (`short_pct_float`, `inst_pct`,
// `insider_pct`, `change_pct`) are fractions as the service gives them (0.05 = 5 %).
struct CompanyQuote {
  bool ok = false;
  bool not_found = false;            // the service answered that it knows no such symbol
  std::string error;                 // French, when not ok
  std::optional<double> regular_market_price, current_price, previous_close, market_cap, float_shares,
      short_pct_float, inst_pct, insider_pct, low_52w, high_52w, avg_volume, volume, change_pct;
  std::optional<std::string> currency, sector, exchange, summary, short_name;
  std::vector<std::string> earnings_dates;  // "YYYY-MM-DD", in the service's order
};

// Reads a quote-summary answer with the modules of `company_quote_path`: `price`
// (regularMarketPrice, regularMarketPreviousClose, regularMarketChangePercent, regularMarketVolume,
// marketCap, currency, exchangeName, shortName), `summaryDetail` (previousClose, fiftyTwoWeekLow,
// fiftyTwoWeekHigh, averageVolume, volume), `defaultKeyStatistics` (floatShares,
// shortPercentOfFloat, heldPercentInstitutions, heldPercentInsiders), `financialData`
// (currentPrice), `calendarEvents` (earnings.earningsDate: a list of {raw, fmt}) and
// `assetProfile` (sector, longBusinessSummary).
CompanyQuote parse_company_quote(const std::string& body);
std::string company_quote_path(const std::string& ticker);

class CompanyInfoClient {
 public:
  // An empty `base_url` reads the setting `company_info_url` at each request.
  explicit CompanyInfoClient(std::string base_url = "", std::chrono::milliseconds timeout = std::chrono::seconds(10));
  CompanyInfo fetch(const std::string& ticker) const;
  CompanyQuote fetch_quote(const std::string& ticker) const;

 private:
  std::string _base;
  std::chrono::milliseconds _timeout;
};

}  // namespace zetrona::core
