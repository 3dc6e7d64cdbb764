// The research record of the manual scan: free public facts about a ticker gathered before the
// model is asked (company fundamentals, the latest headline, a probe of the ticker's EDGAR filings
// page, the market's mood and whether it is pre-market). Every source fails softly to "N/D"
// values: `run_research` never throws and never prints. A ticker outside the scan pattern reaches
// no source at all.
#pragma once

#include "core/company_info.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zetrona::app {

// Settings naming the public sources (their addresses are the trader's to change).
inline constexpr const char* NEWS_RSS_URL_KEY = "news_rss_url";
inline constexpr const char* WEB_SEARCH_URL_KEY = "web_search_url";
inline constexpr const char* EDGAR_URL_KEY = "edgar_url";
inline constexpr const char* CHART_URL_KEY = "chart_url";  // absent: the company-information address
inline constexpr const char* DEFAULT_NEWS_RSS_URL = "https://news.google.com";
inline constexpr const char* DEFAULT_EDGAR_URL = "https://www.sec.gov";

inline constexpr const char* EDGAR_FOUND = "Filings récents détectés sur EDGAR";
inline constexpr const char* EDGAR_NONE = "Aucun filing récent ou EDGAR inaccessible";
inline constexpr const char* NO_NEWS_TITLE = "Aucune news trouvée";

// Where the sources are and how long each may take. Empty addresses come from the settings at
// each call (then from the defaults above; the company information and the web search have none).
struct ResearchSources {
  std::string company_info_url;
  std::string news_rss_url;
  std::string web_search_url;
  std::string edgar_url;
  std::string chart_url;
  std::chrono::milliseconds company_timeout{10000};
  std::chrono::milliseconds news_timeout{8000};
  std::chrono::milliseconds edgar_timeout{6000};
  std::chrono::milliseconds chart_timeout{4000};
  platform::Clock* clock = nullptr;  // null: the system clock

  platform::Clock& clk() const { return clock ? *clock : platform::system_clock(); }
  // The same sources with every empty address filled from the settings and defaults.
  ResearchSources resolved() const;
};

// Checks a ticker (already upper-cased) before it reaches any address: letters, digits and
// ". - _ / ^ =", 1 to 15 characters. Answers the French refusal, or nothing when it is fine.
std::optional<std::string> scan_ticker_error(const std::string& ticker);

// English month and day names whatever the process's locale: "%B", "%b", "%A" and "%a" of `fmt`
// are the English names, the other fields as ZonedTime::format.
std::string english_date(const platform::ZonedTime& t, const std::string& fmt);

// The host of an address, lower-cased, without user, port or a leading "www.". Empty when none.
std::string url_host(const std::string& url);

// ResearchData: ticker, scan_date, pre_market, base, news, edgar, macro.
Json run_research(const std::string& ticker, const ResearchSources& sources = {});

bool _is_pre_market(const platform::Clock& clock);
// The latest headline: the news RSS search, else the web text search, else "Aucune news trouvée".
Json _fetch_news_multi(const std::string& ticker, const std::string& date_q, const ResearchSources& sources = {});
std::string _check_edgar_direct(const std::string& ticker, const ResearchSources& sources = {});
Json _fetch_macro(const ResearchSources& sources = {});
// The latest headline of a news RSS answer: its first item's title up to its first hyphen, cut to
// 120 characters ("N/D" when none is left), and its source ("Google News" when it names none),
// dated `today`. Nothing when the body is no RSS holding an item.
std::optional<Json> news_from_rss(std::string_view body, const std::string& today);
// The first result of a web text search answer ({"results": [{"title", "href"}, ...]}): its title
// cut to 120 characters and the host of its address, dated `today`. Nothing when there is none.
std::optional<Json> news_from_search(std::string_view body, const std::string& today);
// "OFFICIEL", "RUMEUR/SOCIAL", "MÉDIA FIABLE", or "N/D" for an empty source.
std::string _classify_source(const std::string& src);

// The eleven base fields of a company reading (all "N/D" when the reading failed), plus the
// numbers the scan needs further on: `prev_close`, `mcap_raw`, `volume`, `avg_volume`.
Json research_base(const std::string& ticker, const ResearchSources& sources);
// The same from a reading already made; every number in it is finite.
Json research_base_from(const core::CompanyQuote& q);
// The macro record from the S&P 500 and volatility-index readings: "N/D" everywhere when either
// failed or a figure is no finite number.
Json macro_from(const core::CompanyQuote& spy, const core::CompanyQuote& vix);

// "🇨🇳" when the upper-cased business summary names China or calls the company a VIE or an ADR
// (as words), else "🇺🇸".
std::string country_flag(const std::string& business_summary);

}  // namespace zetrona::app
