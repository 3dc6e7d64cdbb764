#include "core/company_info.hpp"

#include "platform/http_client.hpp"  // url_encode
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::core {

namespace {

// A field that is {raw, fmt} or a plain number.
std::optional<double> raw_number(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
  const Json& v = obj[key];
  if (v.is_object()) return platform::get_number(v, "raw");
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto s = platform::get_string(obj, key);
  if (!s || platform::trim(*s).empty()) return std::nullopt;
  return platform::make_valid_utf8(*s);
}

// What the service says in its error object: its description, else its code, never an empty text.
std::string service_error(const Json& err) {
  if (auto d = text(err, "description")) return *d;
  if (auto c = text(err, "code")) return *c;
  return "erreur du service";
}

const Json& member(const Json& obj, const char* key) {
  static const Json none;
  return obj.is_object() && obj.contains(key) ? obj[key] : none;
}

}  // namespace

CompanyInfo parse_company_info(const std::string& body) {
  CompanyInfo info;
  std::string perr;
  auto doc = platform::parse_json(body, &perr);
  if (!doc) {
    info.error = "réponse illisible (" + perr + ")";
    return info;
  }
  const Json& qs = member(*doc, "quoteSummary");
  if (!qs.is_object()) {
    info.error = "réponse sans quoteSummary";
    return info;
  }
  const Json& err = member(qs, "error");
  if (err.is_object()) {
    info.error = service_error(err);
    return info;
  }
  const Json& result = member(qs, "result");
  if (!result.is_array() || result.empty() || !result[0].is_object()) {
    info.error = "aucun résultat";
    return info;
  }
  const Json& r = result[0];
  // A share count past a long long (1e300) is unreadable, never a wrapped (negative) float; one
  // that rounds to no share (0.25) is no float either.
  if (auto f = raw_number(member(r, "defaultKeyStatistics"), "floatShares"); f && *f >= 0.5 && *f < 9.2e18)
    info.float_shares = std::llround(*f);
  const Json& price = member(r, "price");
  if (auto m = raw_number(price, "marketCap"); m && *m > 0) info.mcap = *m;
  info.short_name = text(price, "shortName");
  info.sector = text(member(r, "summaryProfile"), "sector");
  if (!info.sector) info.sector = text(member(r, "assetProfile"), "sector");
  info.ok = true;
  return info;
}

std::string company_info_path(const std::string& ticker) {
  return "/v10/finance/quoteSummary/" + platform::url_encode(ticker) +
         "?modules=defaultKeyStatistics%2Cprice%2CsummaryProfile";
}

CompanyQuote parse_company_quote(const std::string& body) {
  CompanyQuote q;
  std::string perr;
  auto doc = platform::parse_json(body, &perr);
  if (!doc) {
    q.error = "réponse illisible (" + perr + ")";
    return q;
  }
  const Json& qs = member(*doc, "quoteSummary");
  if (!qs.is_object()) {
    q.error = "réponse sans quoteSummary";
    return q;
  }
  const Json& err = member(qs, "error");
  if (err.is_object()) {
    q.not_found = platform::str_or(err, "code", "") == "Not Found";
    q.error = service_error(err);
    return q;
  }
  const Json& result = member(qs, "result");
  if (!result.is_array() || result.empty() || !result[0].is_object()) {
    q.error = "aucun résultat";
    return q;
  }
  const Json& r = result[0];
  const Json& price = member(r, "price");
  const Json& detail = member(r, "summaryDetail");
  const Json& stats = member(r, "defaultKeyStatistics");
  const Json& profile = member(r, "assetProfile");
  auto positive = [](std::optional<double> v) { return v && *v > 0 ? v : std::nullopt; };
  q.regular_market_price = positive(raw_number(price, "regularMarketPrice"));
  q.current_price = positive(raw_number(member(r, "financialData"), "currentPrice"));
  q.previous_close = positive(raw_number(price, "regularMarketPreviousClose"));
  if (!q.previous_close) q.previous_close = positive(raw_number(detail, "previousClose"));
  q.change_pct = raw_number(price, "regularMarketChangePercent");
  q.market_cap = positive(raw_number(price, "marketCap"));
  q.float_shares = positive(raw_number(stats, "floatShares"));
  q.short_pct_float = raw_number(stats, "shortPercentOfFloat");
  q.inst_pct = raw_number(stats, "heldPercentInstitutions");
  q.insider_pct = raw_number(stats, "heldPercentInsiders");
  q.low_52w = raw_number(detail, "fiftyTwoWeekLow");
  q.high_52w = raw_number(detail, "fiftyTwoWeekHigh");
  q.avg_volume = raw_number(detail, "averageVolume");
  q.volume = raw_number(price, "regularMarketVolume");
  if (!q.volume) q.volume = raw_number(detail, "volume");
  q.currency = text(price, "currency");
  q.exchange = text(price, "exchangeName");
  q.short_name = text(price, "shortName");
  q.sector = text(profile, "sector");
  q.summary = text(profile, "longBusinessSummary");
  const Json& dates = member(member(member(r, "calendarEvents"), "earnings"), "earningsDate");
  if (dates.is_array())
    for (const Json& d : dates)
      if (auto f = text(d, "fmt")) q.earnings_dates.push_back(*f);
  q.ok = true;
  return q;
}

std::string company_quote_path(const std::string& ticker) {
  return "/v10/finance/quoteSummary/" + platform::url_encode(ticker) +
         "?modules=price%2CsummaryDetail%2CdefaultKeyStatistics%2CfinancialData%2CcalendarEvents%2CassetProfile";
}

}  // namespace zetrona::core
