#include "app/research_engine.hpp"

#include "core/company_info.hpp"
#include "core/config_manager.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <pugixml.hpp>

#include <cmath>
#include <exception>

namespace zetrona::app {

namespace {

constexpr const char* ND = "N/D";
constexpr size_t kTitleMax = 120;

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

std::string setting_or(const Json& cfg, const char* key, const std::string& fallback) {
  std::string v = platform::trim(platform::str_or(cfg, key, ""));
  return v.empty() ? fallback : v;
}

std::string strip_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A whole number as an integer, anything else as it is.
Json num_value(double v) {
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}
Json num_or_nd(const std::optional<double>& v) { return v ? num_value(*v) : Json(ND); }

std::string today_text(const platform::Clock& clock) { return english_date(clock.local(), "%d %B %Y"); }

Json no_news() { return {{"title", NO_NEWS_TITLE}, {"src", ND}, {"date", ND}, {"time", ND}}; }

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

std::optional<Json> rss_news(const std::string& ticker, const ResearchSources& src) {
  platform::HttpClient http(strip_slash(src.news_rss_url));
  platform::HttpRequest req;
  req.path = "/rss/search?q=" + platform::url_encode(ticker) + "+stock+news&hl=en-US&gl=US&ceid=US:en";
  req.headers = {{"User-Agent", "Mozilla/5.0"}};
  req.connect_timeout = std::min(src.news_timeout, std::chrono::milliseconds(5000));
  req.total_timeout = src.news_timeout;
  auto res = http.send(req);
  if (!res.transport_ok() || res.status != 200) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(res.body.data(), res.body.size())) return std::nullopt;
  pugi::xml_node item = doc.child("rss").child("channel").child("item");
  if (!item) return std::nullopt;
  std::string title = rss_title(platform::make_valid_utf8(item.child_value("title")));
  std::string source = platform::trim(platform::make_valid_utf8(item.child_value("source")));
  if (source.empty()) source = "Google News";
  return Json{{"title", title.empty() ? std::string(ND) : title},
              {"src", source},
              {"date", today_text(src.clk())},
              {"time", "ET"}};
}

std::optional<Json> web_news(const std::string& ticker, const std::string& date_q, const ResearchSources& src) {
  if (src.web_search_url.empty()) return std::nullopt;
  platform::HttpClient http(strip_slash(src.web_search_url));
  platform::HttpRequest req;
  req.path = "/search?q=" + platform::url_encode(ticker + " stock news " + date_q) + "&region=us-en&max_results=2";
  req.headers = {{"Accept", "application/json"}};
  req.connect_timeout = std::min(src.news_timeout, std::chrono::milliseconds(5000));
  req.total_timeout = src.news_timeout;
  auto res = http.send(req);
  if (!res.transport_ok() || res.status != 200) return std::nullopt;
  auto doc = platform::parse_json(res.body);
  if (!doc || !doc->is_object() || !(*doc)["results"].is_array() || (*doc)["results"].empty()) return std::nullopt;
  const Json& first = (*doc)["results"][0];
  if (!first.is_object()) return std::nullopt;
  std::string title = platform::utf8_cut(platform::trim(platform::str_or(first, "title", "")), kTitleMax);
  return Json{{"title", title.empty() ? std::string(ND) : title},
              {"src", url_host(platform::str_or(first, "href", ""))},
              {"date", today_text(src.clk())},
              {"time", "ET"}};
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

}  // namespace

ResearchSources ResearchSources::resolved() const {
  ResearchSources r = *this;
  if (!r.company_info_url.empty() && !r.news_rss_url.empty() && !r.web_search_url.empty() && !r.edgar_url.empty() &&
      !r.chart_url.empty())
    return r;
  const Json cfg = core::load_config();
  if (r.company_info_url.empty()) r.company_info_url = setting_or(cfg, core::COMPANY_INFO_URL_KEY, "");
  if (r.news_rss_url.empty()) r.news_rss_url = setting_or(cfg, NEWS_RSS_URL_KEY, DEFAULT_NEWS_RSS_URL);
  if (r.web_search_url.empty()) r.web_search_url = setting_or(cfg, WEB_SEARCH_URL_KEY, "");
  if (r.edgar_url.empty()) r.edgar_url = setting_or(cfg, EDGAR_URL_KEY, DEFAULT_EDGAR_URL);
  if (r.chart_url.empty()) r.chart_url = setting_or(cfg, CHART_URL_KEY, r.company_info_url);
  return r;
}

std::optional<std::string> scan_ticker_error(const std::string& ticker) {
  bool ok = !ticker.empty() && ticker.size() <= 15;
  for (char c : ticker) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
                         c == '/' || c == '^' || c == '=';
    if (!allowed) ok = false;
  }
  if (ok) return std::nullopt;
  return "❌ Ticker invalide : 1 à 15 caractères parmi A-Z, 0-9 et . - _ / ^ =";
}

std::string english_date(const platform::ZonedTime& t, const std::string& fmt) {
  std::string spelled;
  spelled.reserve(fmt.size());
  static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const std::string month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "";
  const std::string day = t.weekday >= 0 && t.weekday <= 6 ? kDays[t.weekday] : "";
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      const char f = fmt[i + 1];
      if (f == 'B' || f == 'b') {
        spelled += f == 'B' ? month : month.substr(0, 3);
        ++i;
        continue;
      }
      if (f == 'A' || f == 'a') {
        spelled += f == 'A' ? day : day.substr(0, 3);
        ++i;
        continue;
      }
      spelled += fmt[i];
      spelled += f;
      ++i;
      continue;
    }
    spelled += fmt[i];
  }
  return t.format(spelled.c_str());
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

std::string country_flag(const std::string& business_summary) {
  const std::string upper = platform::to_upper_ascii(business_summary);
  if (platform::contains(upper, "CHINA") || has_word(upper, "VIE") || has_word(upper, "ADR")) return "🇨🇳";
  return "🇺🇸";
}

bool _is_pre_market(const platform::Clock& clock) {
  const int m = clock.eastern().minutes_of_day();
  return m >= 4 * 60 && m < 9 * 60 + 30;
}

Json research_base(const std::string& ticker, const ResearchSources& src) {
  Json base = Json::object();
  for (const char* k : {"price", "mcap", "float", "short_interest", "inst_own", "insider_own", "earnings", "52w",
                        "sector", "exchange", "country"})
    base[k] = ND;
  if (src.company_info_url.empty()) return base;
  core::CompanyQuote q = core::CompanyInfoClient(src.company_info_url, src.company_timeout).fetch_quote(ticker);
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

Json _fetch_news_multi(const std::string& ticker, const std::string& date_q, const ResearchSources& sources) {
  const ResearchSources src = sources.resolved();
  if (scan_ticker_error(ticker)) return no_news();
  try {
    if (auto n = rss_news(ticker, src)) return *n;
  } catch (const std::exception&) {
    // a failing source moves on to the next
  }
  try {
    if (auto n = web_news(ticker, date_q, src)) return *n;
  } catch (const std::exception&) {
  }
  return no_news();
}

std::string _check_edgar_direct(const std::string& ticker, const ResearchSources& sources) {
  const ResearchSources src = sources.resolved();
  if (scan_ticker_error(ticker)) return EDGAR_NONE;
  try {
    platform::HttpClient http(strip_slash(src.edgar_url));
    platform::HttpRequest req;
    req.path = "/cgi-bin/browse-edgar?action=getcompany&CIK=" + platform::url_encode(ticker) +
               "&type=&dateb=&owner=include&count=3";
    req.headers = {{"User-Agent", "Scanner/1.0"}};
    req.connect_timeout = src.edgar_timeout;
    req.total_timeout = src.edgar_timeout;
    auto res = http.send(req);
    if (res.transport_ok() && res.status == 200 && platform::contains(platform::to_lower_ascii(res.body), "<table"))
      return EDGAR_FOUND;
  } catch (const std::exception&) {
  }
  return EDGAR_NONE;
}

Json _fetch_macro(const ResearchSources& sources) {
  const ResearchSources src = sources.resolved();
  Json failed = {{"spy_change", ND}, {"vix", ND}, {"context", ND}};
  if (src.company_info_url.empty()) return failed;
  try {
    core::CompanyInfoClient client(src.company_info_url, src.company_timeout);
    core::CompanyQuote spy = client.fetch_quote("^GSPC");
    if (!spy.ok) return failed;
    core::CompanyQuote vix = client.fetch_quote("^VIX");
    if (!vix.ok) return failed;
    // The change is judged as shown (2 decimals): a change shown as 0.30 is not above 0.3.
    const double change = platform::round_to(spy.change_pct.value_or(0) * 100.0, 2);
    const double level = platform::round_to(vix.regular_market_price.value_or(0), 1);
    std::string context = change > 0.3 ? "risk-on" : (change < -0.5 ? "risk-off" : "neutre");
    return {{"spy_change", change}, {"vix", level}, {"context", context}};
  } catch (const std::exception&) {
    return failed;
  }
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

Json run_research(const std::string& ticker_in, const ResearchSources& sources) {
  const ResearchSources src = sources.resolved();
  const std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  const platform::Clock& clock = src.clk();
  Json data = {{"ticker", ticker}, {"scan_date", today_text(clock)}, {"pre_market", _is_pre_market(clock)}};
  const bool usable = !scan_ticker_error(ticker);
  Json base;
  try {
    base = usable ? research_base(ticker, src) : research_base(ticker, ResearchSources{});
  } catch (const std::exception&) {
    base = research_base(ticker, ResearchSources{});
  }
  data["base"] = base;
  data["news"] = usable ? _fetch_news_multi(ticker, english_date(clock.local(), "%B %Y"), src) : no_news();
  data["edgar"] = usable ? _check_edgar_direct(ticker, src) : std::string(EDGAR_NONE);
  data["macro"] = _fetch_macro(src);
  const std::string news_src = platform::str_or(data["news"], "src", "");
  data["news"]["source_type"] = news_src.empty() ? std::string(ND) : _classify_source(news_src);
  return data;
}

}  // namespace zetrona::app
