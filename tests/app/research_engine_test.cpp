// The research record against the fake company-information service and the fake news, web-search
// and EDGAR feeds: the headline chain and its cuts, the source classes, the EDGAR probe (bounded
// when it stalls), the macro mood, the pre-market window, ticker encoding and refusal, English
// month names under a French locale.
#include "app/research_engine.hpp"

#include "core/config_manager.hpp"
#include "fakes/fake_company_info.hpp"
#include "fakes/fake_research_feeds.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

using namespace zetrona;
using namespace std::chrono_literals;
using app::ResearchSources;
using zetrona::testing::FakeCompany;
using zetrona::testing::FakeCompanyInfo;
using zetrona::testing::FakeResearchFeeds;
using zetrona::testing::FakeRssItem;
using zetrona::testing::FakeWebResult;

namespace {

class Research : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    src.company_info_url = company.base_url();
    src.news_rss_url = src.web_search_url = src.edgar_url = feeds.base_url();
    src.chart_url = company.base_url();
    src.clock = &clock;
    src.edgar_timeout = 2s;
    FakeCompany spy;
    spy.change_pct = 0.0045;
    spy.price = 5500;
    company.set_company("^GSPC", spy);
    FakeCompany vix;
    vix.price = 14.27;
    company.set_company("^VIX", vix);
  }
  zetrona::testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 14, 7, 0)};
  FakeCompanyInfo company;
  FakeResearchFeeds feeds;
  ResearchSources src;
};

TEST_F(Research, RecordFromEverySourceWithTheNumbersTheScanNeeds) {
  FakeCompany acme;
  acme.price = 2.01;
  acme.current_price = 2.05;
  acme.previous_close = 1.5;
  acme.market_cap = 12'400'000;
  acme.float_shares = 1'200'000;
  acme.short_pct_float = 0.12;
  acme.inst_pct = 0.03;
  acme.insider_pct = 0.4;
  acme.low_52w = 0.8;
  acme.high_52w = 6.5;
  acme.avg_volume = 150'000;
  acme.volume = 3'000'000;
  acme.sector = "Healthcare";
  acme.exchange = "NasdaqCM";
  acme.summary = "Acme Corp. develops drugs through a VIE structure in Shenzhen.";
  acme.earnings = {"2026-08-05", "2026-08-10"};
  company.set_company("ACME", acme);
  feeds.set_rss("ACME", {{"Acme jumps on FDA nod - GlobeNewswire", std::string("GlobeNewswire")}});
  feeds.set_edgar("ACME", true);

  Json r = app::run_research(" acme", src);
  EXPECT_EQ(r["ticker"], "ACME");
  EXPECT_EQ(r["scan_date"], "14 July 2026");
  EXPECT_EQ(r["pre_market"], true);
  const Json& b = r["base"];
  EXPECT_EQ(b["price"], 2.05);  // the current price first
  EXPECT_EQ(b["mcap"], 12400000);
  EXPECT_EQ(b["float"], 1200000);
  EXPECT_EQ(b["short_interest"], 0.12);
  EXPECT_EQ(b["earnings"], "2026-08-05");
  EXPECT_EQ(b["52w"], "0.8 – 6.5");
  EXPECT_EQ(b["sector"], "Healthcare");
  EXPECT_EQ(b["exchange"], "NasdaqCM");
  EXPECT_EQ(b["country"], "🇨🇳");
  EXPECT_EQ(b["prev_close"], 1.5);
  EXPECT_EQ(b["mcap_raw"], 12400000);
  EXPECT_EQ(b["avg_volume"], 150000);
  EXPECT_EQ(r["news"], (Json{{"title", "Acme jumps on FDA nod"}, {"src", "GlobeNewswire"}, {"date", "14 July 2026"},
                             {"time", "ET"}, {"source_type", "OFFICIEL"}}));
  EXPECT_EQ(r["edgar"], app::EDGAR_FOUND);
  EXPECT_EQ(r["macro"], (Json{{"spy_change", 0.45}, {"vix", 14.3}, {"context", "risk-on"}}));

  // The company service down: the eleven base fields are N/D and nothing else is added.
  company.fail("ACME", 500);
  Json down = app::run_research("ACME", src);
  ASSERT_EQ(down["base"].size(), 11u);
  for (const auto& [k, v] : down["base"].items()) EXPECT_EQ(v, "N/D") << k;
}

TEST_F(Research, HeadlineChainAndItsCuts) {
  struct Case {
    const char* title;
    std::optional<std::string> source;
    const char* want_title;
    const char* want_src;
  };
  const std::string long_title(130, 'e');
  const Case cases[] = {
      {"Acme short-squeeze rally - Reuters", std::string("Reuters"), "Acme short", "Reuters"},
      {"Acme soars   - Benzinga", std::nullopt, "Acme soars", "Google News"},
      {"No hyphen at all", std::string("Yahoo Finance"), "No hyphen at all", "Yahoo Finance"},
  };
  for (const Case& c : cases) {
    feeds.set_rss("ACME", {{c.title, c.source}, {"second item - ignored", std::string("Other")}});
    Json n = app::_fetch_news_multi("ACME", "July 2026", src);
    EXPECT_EQ(n["title"], c.want_title) << c.title;
    EXPECT_EQ(n["src"], c.want_src) << c.title;
  }
  std::string accents;
  for (int i = 0; i < 130; ++i) accents += "é";
  feeds.set_rss("ACME", {{accents, std::nullopt}});
  EXPECT_EQ(platform::utf8_length(app::_fetch_news_multi("ACME", "July 2026", src)["title"].get<std::string>()), 120u);

  // The feed fails: the web search's first result, its host without the www prefix.
  feeds.fail_rss(503);
  feeds.set_web("ACME", {{long_title, "https://www.globenewswire.com/news/acme", "x"}, {"second", "https://b.example", ""}});
  Json w = app::run_research("ACME", src)["news"];
  EXPECT_EQ(w["title"], long_title.substr(0, 120));
  EXPECT_EQ(w["src"], "globenewswire.com");
  EXPECT_EQ(w["source_type"], "OFFICIEL");
  auto web = feeds.requests();
  bool asked = false;
  for (const auto& r : web)
    if (r.path == "/search") asked = r.params.find("q")->second == "ACME stock news July 2026";
  EXPECT_TRUE(asked);

  // Nothing anywhere: the missing-news record; its "N/D" source is not empty, so it is classed.
  feeds.fail_web(500);
  Json none = app::run_research("ACME", src)["news"];
  EXPECT_EQ(none, (Json{{"title", "Aucune news trouvée"}, {"src", "N/D"}, {"date", "N/D"}, {"time", "N/D"},
                        {"source_type", "MÉDIA FIABLE"}}));
}

TEST(ResearchSourceClass, DomainsAreHostNamesWordsAreWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "N/D"},
      {"Reuters", "OFFICIEL"},
      {"prnewswire.com", "OFFICIEL"},
      {"sec.gov", "OFFICIEL"},
      {"efts.sec.gov", "OFFICIEL"},
      {"insec.gov", "MÉDIA FIABLE"},
      {"x.com", "RUMEUR/SOCIAL"},
      {"mobile.x.com", "RUMEUR/SOCIAL"},
      {"fox.com", "MÉDIA FIABLE"},
      {"box.com", "MÉDIA FIABLE"},
      {"StockTwits", "RUMEUR/SOCIAL"},
      {"old.reddit.com", "RUMEUR/SOCIAL"},
      {"Yahoo Finance", "MÉDIA FIABLE"},
      {"N/D", "MÉDIA FIABLE"},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(app::_classify_source(src), want) << src;

  const std::pair<const char*, const char*> countries[] = {
      {"Operates in China and Hong Kong.", "🇨🇳"},
      {"Listed as an ADR on Nasdaq.", "🇨🇳"},
      {"Controls its operations through a VIE.", "🇨🇳"},
      {"Under FDA REVIEW for its QUADRANT platform.", "🇺🇸"},
      {"Makes VIEWING devices; ADRENALINE drinks.", "🇺🇸"},
      {"", "🇺🇸"},
  };
  for (const auto& [summary, want] : countries) EXPECT_EQ(app::country_flag(summary), want) << summary;
}

TEST_F(Research, EdgarWithWithoutAndStalling) {
  feeds.set_edgar("ACME", true);
  feeds.set_edgar("BARE", false);
  feeds.set_edgar("SLOW", true, 1500ms);
  EXPECT_EQ(app::_check_edgar_direct("ACME", src), app::EDGAR_FOUND);
  EXPECT_EQ(app::_check_edgar_direct("BARE", src), app::EDGAR_NONE);
  src.edgar_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app::_check_edgar_direct("SLOW", src), app::EDGAR_NONE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (const auto& r : feeds.requests()) {
    if (r.path == "/cgi-bin/browse-edgar") {
      EXPECT_EQ(r.header("User-Agent"), "Scanner/1.0");
    }
  }
}

TEST_F(Research, MacroMoodAsShown) {
  struct Case {
    double change;  // the service's fraction
    const char* context;
  };
  const Case cases[] = {{0.003, "neutre"}, {0.0031, "risk-on"}, {-0.005, "neutre"}, {-0.0051, "risk-off"}, {0.0, "neutre"}};
  for (const Case& c : cases) {
    FakeCompany spy;
    spy.change_pct = c.change;
    company.set_company("^GSPC", spy);
    EXPECT_EQ(app::_fetch_macro(src)["context"], c.context) << c.change;
  }
  // A change past a double once in percent is no reading, never an infinite "risk-on".
  for (double extreme : {1e307, -1e307, 1.7e308}) {
    FakeCompany spy;
    spy.change_pct = extreme;
    company.set_company("^GSPC", spy);
    EXPECT_EQ(app::_fetch_macro(src), (Json{{"spy_change", "N/D"}, {"vix", "N/D"}, {"context", "N/D"}})) << extreme;
  }
  company.fail("^VIX", 500);
  EXPECT_EQ(app::_fetch_macro(src), (Json{{"spy_change", "N/D"}, {"vix", "N/D"}, {"context", "N/D"}}));
  // Both indices were asked with their caret percent-encoded.
  bool encoded = false;
  for (const auto& t : company.targets()) encoded = encoded || t.rfind("/v10/finance/quoteSummary/%5EGSPC?", 0) == 0;
  EXPECT_TRUE(encoded);
}

TEST(ResearchPreMarket, FourAmToBeforeNineThirtyEastern) {
  ASSERT_TRUE(platform::tzdb_available()) << "tzdata manque (scripts/install-deps)";
  const std::tuple<int, int, int, bool> cases[] = {
      {1, 3, 59, false}, {1, 4, 0, true}, {1, 9, 29, true}, {1, 9, 30, false},  // winter (UTC-5)
      {7, 7, 0, true},   {7, 9, 45, false}, {7, 3, 59, false},                  // summer (UTC-4)
  };
  for (const auto& [month, h, m, want] : cases) {
    platform::FakeClock clock{platform::eastern_to_wall(2026, month, 14, h, m)};
    EXPECT_EQ(app::_is_pre_market(clock), want) << month << " " << h << ":" << m;
  }
}

TEST_F(Research, TickersAreEncodedOrRefusedBeforeAnyRequest) {
  FakeCompany btc;
  btc.price = 65000;
  company.set_company("BTC/USD", btc);
  feeds.set_rss("BTC/USD", {{"Bitcoin climbs - CoinDesk", std::string("CoinDesk")}});
  Json r = app::run_research("btc/usd", src);
  EXPECT_EQ(r["base"]["price"], 65000);
  EXPECT_EQ(r["news"]["title"], "Bitcoin climbs");
  bool company_encoded = false;
  for (const auto& t : company.targets()) company_encoded = company_encoded || t.find("/BTC%2FUSD?") != std::string::npos;
  EXPECT_TRUE(company_encoded);
  int feed_requests = 0;
  for (const auto& q : feeds.requests()) {
    if (q.path == "/rss/search") {
      EXPECT_EQ(q.query.rfind("q=BTC%2FUSD+stock+news&", 0), 0u) << q.query;
    }
    if (q.path == "/cgi-bin/browse-edgar") {
      EXPECT_NE(q.query.find("CIK=BTC%2FUSD&"), std::string::npos) << q.query;
    }
    ++feed_requests;
  }
  EXPECT_GE(feed_requests, 2);

  const size_t company_before = company.targets().size();
  const size_t feeds_before = feeds.requests().size();
  for (const char* bad : {"A?B", "A#B", "A B", "ABCDEFGHIJKLMNOP", "A%2FB", ""}) {
    EXPECT_TRUE(app::scan_ticker_error(platform::to_upper_ascii(bad)).has_value()) << bad;
    Json refused = app::run_research(bad, src);
    EXPECT_EQ(refused["base"]["price"], "N/D") << bad;
    EXPECT_EQ(refused["news"]["title"], app::NO_NEWS_TITLE) << bad;
  }
  // Only the two index readings of the macro went out, for each refused ticker.
  EXPECT_EQ(company.targets().size(), company_before + 6 * 2);
  for (size_t i = company_before; i < company.targets().size(); ++i)
    EXPECT_EQ(company.targets()[i].find("/v10/finance/quoteSummary/%5E"), 0u) << company.targets()[i];
  EXPECT_EQ(feeds.requests().size(), feeds_before);
  for (const char* good : {"BRK.B", "ES=F", "^GSPC", "BTC-USD", "A_B", "EURUSD"})
    EXPECT_FALSE(app::scan_ticker_error(good).has_value()) << good;
}

TEST(ResearchDates, EnglishMonthsUnderAFrenchLocale) {
  // A French locale built into a private folder: strftime then speaks French, our dates do not.
  zetrona::testing::TempDir dir;
  const std::string cmd = "localedef -i fr_FR -f UTF-8 " + (dir / "fr_FR.UTF-8").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "localedef (paquet locales) manque";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_TIME, "fr_FR.UTF-8"), nullptr);
  platform::ZonedTime t;
  t.year = 2026;
  t.month = 7;
  t.day = 4;
  EXPECT_EQ(t.format("%B"), "juillet");  // the locale is really in force
  EXPECT_EQ(app::english_date(t, "%d %B %Y"), "04 July 2026");
  EXPECT_EQ(app::english_date(t, "%B %d %Y %H:%M ET"), "July 04 2026 00:00 ET");
  std::setlocale(LC_TIME, "C");
  ::unsetenv("LOCPATH");
}

}  // namespace
