// The research record's parts read from the sources' answers, without the requests: the base
// fields and the market's mood from company readings (every number they hold is finite; a
// reading that is not is "N/D"), the headline from a news RSS or a web search answer, and the
// host and kind of a news source.
#include "app/research_engine.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <pugixml.hpp>

#include <cctype>
#include <cmath>

namespace zetrona::app {

namespace {

constexpr const char* ND = "N/D";
constexpr size_t kTitleMax = 120;

// A whole number as an integer, anything else as it is; a non-finite value is no reading.
Json num_value(double v) {
  if (!std::isfinite(v)) return ND;
  if (std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}
Json num_or_nd(const std::optional<double>& v) { return v ? num_value(*v) : Json(ND); }

bool has_word(const std::string& upper, const std::string& word) {
  for (size_t at = upper.find(word); at != std::string::npos; at = upper.find(word, at + 1)) {
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    const bool left = at == 0 || !alnum(upper[at - 1]);
    const bool right = at + word.size() >= upper.size() || !alnum(upper[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

// The RSS headline: everything from the first hyphen on (and the spaces before it) removed.
std::string rss_title(std::string title) {
  if (auto dash = title.find('-'); dash != std::string::npos) title.resize(dash);
  return platform::utf8_cut(platform::trim(title), kTitleMax);
}

// Does the source text name `domain` as a host name: a run of host characters that is the domain
// or one of its sub-domains ("x.com", "mobile.x.com", never "fox.com")?
bool names_domain(const std::string& lower, const std::string& domain) {
  auto host_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; };
  for (size_t i = 0; i < lower.size();) {
    if (!host_char(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && host_char(lower[j])) ++j;
    std::string host = lower.substr(i, j - i);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) return true;
    i = j;
  }
  return false;
}

Json headline(const std::string& title, const std::string& source, const std::string& today) {
  return Json{{"title", title.empty() ? std::string(ND) : title}, {"src", source}, {"date", today}, {"time", "ET"}};
}

}  // namespace

std::optional<Json> news_from_rss(std::string_view body, const std::string& today) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  pugi::xml_node item = doc.child("rss").child("channel").child("item");
  if (!item) return std::nullopt;
  std::string title = rss_title(platform::make_valid_utf8(item.child_value("title")));
  std::string source = platform::trim(platform::make_valid_utf8(item.child_value("source")));
  if (source.empty()) source = "Google News";
  return headline(title, source, today);
}

std::optional<Json> news_from_search(std::string_view body, const std::string& today) {
  auto doc = platform::parse_json(std::string(body));
  if (!doc || !doc->is_object() || !(*doc)["results"].is_array() || (*doc)["results"].empty()) return std::nullopt;
  const Json& first = (*doc)["results"][0];
  if (!first.is_object()) return std::nullopt;
  std::string title = platform::utf8_cut(platform::trim(platform::str_or(first, "title", "")), kTitleMax);
  return headline(title, url_host(platform::str_or(first, "href", "")), today);
}

std::string url_host(const std::string& url) {
  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  else if (platform::starts_with(rest, "//")) rest = rest.substr(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    rest = rest.substr(0, rest.find(']') + 1);
  } else if (auto colon = rest.find(':'); colon != std::string::npos) {
    rest.resize(colon);
  }
  rest = platform::to_lower_ascii(rest);
  if (platform::starts_with(rest, "www.")) rest = rest.substr(4);
  return rest;
}

std::string _classify_source(const std::string& src) {
  if (src.empty()) return ND;
  const std::string s = platform::to_lower_ascii(src);
  if (names_domain(s, "sec.gov")) return "OFFICIEL";
  for (const char* w : {"globenewswire", "prnewswire", "businesswire", "reuters", "bloomberg"})
    if (platform::contains(s, w)) return "OFFICIEL";
  if (names_domain(s, "x.com")) return "RUMEUR/SOCIAL";
  for (const char* w : {"reddit", "stocktwits", "twitter", "seekingalpha", "investopedia"})
    if (platform::contains(s, w)) return "RUMEUR/SOCIAL";
  return "MÉDIA FIABLE";
}

std::string country_flag(const std::string& business_summary) {
  const std::string upper = platform::to_upper_ascii(business_summary);
  if (platform::contains(upper, "CHINA") || has_word(upper, "VIE") || has_word(upper, "ADR")) return "🇨🇳";
  return "🇺🇸";
}

Json research_base_from(const core::CompanyQuote& q) {
  Json base = Json::object();
  for (const char* k : {"price", "mcap", "float", "short_interest", "inst_own", "insider_own", "earnings", "52w",
                        "sector", "exchange", "country"})
    base[k] = ND;
  if (!q.ok) return base;
  std::optional<double> price = q.current_price ? q.current_price : q.regular_market_price;
  if (!price) price = q.previous_close;
  base["price"] = num_or_nd(price);
  base["mcap"] = num_or_nd(q.market_cap);
  base["float"] = num_or_nd(q.float_shares);
  base["short_interest"] = num_or_nd(q.short_pct_float);
  base["inst_own"] = num_or_nd(q.inst_pct);
  base["insider_own"] = num_or_nd(q.insider_pct);
  base["earnings"] = q.earnings_dates.empty() ? std::string(ND) : q.earnings_dates.front();
  if (q.low_52w && q.high_52w)
    base["52w"] = platform::format_number(*q.low_52w) + " – " + platform::format_number(*q.high_52w);
  base["sector"] = q.sector.value_or(ND);
  base["exchange"] = q.exchange.value_or(ND);
  base["country"] = country_flag(q.summary.value_or(""));
  // What the reference choice, the compliance check and the momentum signal read further on.
  if (q.previous_close) base["prev_close"] = num_value(*q.previous_close);
  if (q.market_cap) base["mcap_raw"] = num_value(*q.market_cap);
  if (q.volume) base["volume"] = num_value(*q.volume);
  if (q.avg_volume) base["avg_volume"] = num_value(*q.avg_volume);
  return base;
}

Json macro_from(const core::CompanyQuote& spy, const core::CompanyQuote& vix) {
  const Json failed = {{"spy_change", ND}, {"vix", ND}, {"context", ND}};
  if (!spy.ok || !vix.ok) return failed;
  // The change is judged as shown (2 decimals): a change shown as 0.30 is not above 0.3. A change
  // or a level that is no finite number (a fraction of 1e307 in percent) is no reading.
  const double change = platform::round_to(spy.change_pct.value_or(0) * 100.0, 2);
  const double level = platform::round_to(vix.regular_market_price.value_or(0), 1);
  if (!std::isfinite(change) || !std::isfinite(level)) return failed;
  std::string context = change > 0.3 ? "risk-on" : (change < -0.5 ? "risk-off" : "neutre");
  return {{"spy_change", change}, {"vix", level}, {"context", context}};
}

}  // namespace zetrona::app
