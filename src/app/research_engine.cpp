#include "app/research_engine.hpp"

#include "core/company_info.hpp"
#include "core/config_manager.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <exception>

namespace zetrona::app {

namespace {

constexpr const char* ND = "N/D";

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


std::string today_text(const platform::Clock& clock) { return english_date(clock.local(), "%d %B %Y"); }

Json no_news() { return {{"title", NO_NEWS_TITLE}, {"src", ND}, {"date", ND}, {"time", ND}}; }

std::optional<Json> rss_news(const std::string& ticker, const ResearchSources& src) {
  platform::HttpClient http(strip_slash(src.news_rss_url));
  platform::HttpRequest req;
  req.path = "/rss/search?q=" + platform::url_encode(ticker) + "+stock+news&hl=en-US&gl=US&ceid=US:en";
  req.headers = {{"User-Agent", "Mozilla/5.0"}};
  req.connect_timeout = std::min(src.news_timeout, std::chrono::milliseconds(5000));
  req.total_timeout = src.news_timeout;
  auto res = http.send(req);
  if (!res.transport_ok() || res.status != 200) return std::nullopt;
  return news_from_rss(res.body, today_text(src.clk()));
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
  return news_from_search(res.body, today_text(src.clk()));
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

bool _is_pre_market(const platform::Clock& clock) {
  const int m = clock.eastern().minutes_of_day();
  return m >= 4 * 60 && m < 9 * 60 + 30;
}

Json research_base(const std::string& ticker, const ResearchSources& src) {
  if (src.company_info_url.empty()) return research_base_from(core::CompanyQuote{});
  return research_base_from(core::CompanyInfoClient(src.company_info_url, src.company_timeout).fetch_quote(ticker));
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
    return macro_from(spy, client.fetch_quote("^VIX"));
  } catch (const std::exception&) {
    return failed;
  }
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
