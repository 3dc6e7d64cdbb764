// The manual single-ticker scan against loopback peers: the fake Messages API, the fake
// company-information service (quote summary and chart), the fake news / web-search / EDGAR feeds,
// the fake account backend serving the skills, and the fake TWS for a connected quote. Golden
// prompts per mode, the refusals that reach no peer, the live-quote sources, the momentum signal,
// the cost, and the store order of a paid scan.
#include "app/scanner_funcs.hpp"

#include "app/core_stores.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/auth_client.hpp"
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "core/scanner_funcs.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/fake_company_info.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/fake_research_feeds.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeAccountBackend;
using zetrona::testing::FakeCompany;
using zetrona::testing::FakeCompanyInfo;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::FakeResearchFeeds;
using zetrona::testing::FakeUsage;
namespace fs = std::filesystem;

namespace {

const fs::path kGolden = fs::path(ZT_TEST_SOURCE_DIR) / "app" / "data";

std::string verdict_text(const std::string& cls = "caution", const std::string& extra = "") {
  return "Voici le JSON :\n```json\n{\"ticker\": \"ACME\", \"market\": \"NASDAQ\", \"company\": \"Acme Corp\", "
         "\"signals\": [{\"icon\": \"✅\", \"label\": \"Catalyseur\", \"detail\": \"FDA\"}], \"stars\": \"★★★☆☆\", "
         "\"score_detail\": \"brut 3 · +0.5 R/S = 3.5\", \"squeeze_score\": 4, \"verdict_class\": \"" +
         cls + "\", \"verdict_title\": \"⚠️ CAUTION\", \"verdict_sub\": \"attendre\"" + extra + "}\n```";
}

class ManualScan : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = app::test::install_core_stores(dir, clock, backend.base_url());
    core::reset_skill_loader();
    const std::string access = FakeAccountBackend::make_jwt(clock.epoch() + 3600);
    backend.set_pair(access, "rt-scan-1");
    auth->save_tokens(access, "rt-scan-1");
    backend.add_skill("intraday-scanner-smallcaps", "SKILL INTRADAY", {{"ownership.md", "REF OWNERSHIP"}});
    backend.add_skill("crypto-scanner", "SKILL CRYPTO");
    backend.add_skill("forex-swing-scanner", "SKILL FOREX");
    backend.add_skill("alpha-board", "SKILL ALPHA");
    for (const char* m : {"intraday", "crypto", "forex", "alpha-board"}) core::_skill_cache().set(m, "");
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});

    opts.sources.company_info_url = opts.sources.chart_url = company.base_url();
    opts.sources.news_rss_url = opts.sources.web_search_url = opts.sources.edgar_url = feeds.base_url();
    opts.sources.clock = &clock;
    opts.ibkr = &sim;
    sim.set_connected(false);
    opts.post_scan_log = [this](const std::string& t, const std::string& m, const Json& r) {
      std::lock_guard g(mu);
      logs.push_back({t, m, r});
    };

    FakeCompany acme;
    acme.price = 2.01;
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
    acme.summary = "Acme develops medical devices in Ohio.";
    acme.earnings = {"2026-08-05"};
    company.set_company("ACME", acme);
    FakeCompany spy;
    spy.change_pct = 0.0045;
    company.set_company("^GSPC", spy);
    FakeCompany vix;
    vix.price = 14.27;
    company.set_company("^VIX", vix);
    feeds.set_rss("ACME", {{"Acme jumps on FDA nod - GlobeNewswire", std::string("GlobeNewswire")}});
    feeds.set_edgar("ACME", true);
  }
  void TearDown() override {
    app::test::release_core_stores();
    core::configure_claude_client({});
    core::reset_skill_loader();
    for (const char* m : {"intraday", "crypto", "forex", "alpha-board"}) core::_skill_cache().set(m, "");
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }

  Json scan(const std::string& ticker, const std::string& mode = "intraday", const std::string& lang = "fr") {
    ::testing::internal::CaptureStdout();
    std::string text = app::run_full_scan(ticker, mode, lang, opts);
    printed = ::testing::internal::GetCapturedStdout();
    return Json::parse(text);
  }
  // What the model was sent: the instruction suffix and the user message.
  std::string last_prompt() const {
    auto got = api.received();
    if (got.empty()) return "<aucune requête>";
    const auto& body = got.back().body;
    std::string suffix = body["system"].size() > 1 ? body["system"][1]["text"].get<std::string>() : "";
    return "=== SKILL ===\n" + body["system"][0]["text"].get<std::string>() + "\n=== INSTRUCTION ===\n" + suffix +
           "\n=== MESSAGE ===\n" + body["messages"][0]["content"].get<std::string>() + "\n";
  }
  void expect_golden(const std::string& name) {
    const fs::path file = kGolden / ("scan_prompt_" + name + ".txt");
    const std::string got = last_prompt();
    if (platform::env_var("ZT_WRITE_GOLDEN")) zetrona::testing::write_text(file, got);
    EXPECT_EQ(got, zetrona::testing::slurp(file)) << name;
  }
  double cost_scan() const { return platform::num_or(core::load_config(), "cost_scan", 0); }

  struct Logged {
    std::string ticker, mode;
    Json result;
  };

  zetrona::testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 14, 7, 0)};
  FakeMessagesApi api;
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  FakeCompanyInfo company;
  FakeResearchFeeds feeds;
  zetrona::testing::SimBroker sim{clock};
  std::shared_ptr<core::AuthClient> auth;
  app::ManualScanOptions opts;
  std::string printed;
  std::mutex mu;
  std::vector<Logged> logs;
};

TEST_F(ManualScan, GoldenPromptsPerModeWithTheirProfiles) {
  core::save_config({{"trader_profile_intraday",
                      {{"capital", 25000}, {"risk", 0.5}, {"rr", 2}, {"style", "momentum"}, {"float", "< 5M"},
                       {"max_price", 10}, {"notes", "pas de chinoises"}}},
                     {"trader_profile", {{"capital", 5000}, {"risk", 1}, {"style", "swing"}}},
                     {"trader_profile_forex", {{"capital", 10000}, {"rr", 3}, {"pairs", "EURUSD, GBPUSD"}, {"lot", "0.1"}}}});
  api.push_text(verdict_text());
  Json v = scan("acme");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  expect_golden("intraday_fr");

  api.push_text(verdict_text());
  scan("ACME", "intraday", "en");
  expect_golden("intraday_en");

  api.push_text(verdict_text());
  scan("BTC/USD", "crypto");  // the crypto profile is the general one
  expect_golden("crypto");

  api.push_text(verdict_text());
  scan("EURUSD", "forex");
  expect_golden("forex");
  EXPECT_NE(printed.find("🟡 run_full_scan démarré : EURUSD [forex] lang=fr"), std::string::npos);
}

TEST_F(ManualScan, RefusalsBeforeTheModelReachNoPeer) {
  FakeCompany cad;
  cad.price = 4.2;
  cad.currency = "CAD";
  company.set_company("SHOP.TO", cad);
  FakeCompany noprice;
  company.set_company("GHOST", noprice);
  struct Case {
    const char* ticker;
    const char* mode;
    std::string error;
  };
  const Case cases[] = {
      {"shop.to", "intraday",
       "❌ SHOP.TO semble être un ticker non-US (devise: CAD) — vérifie le symbole exact sur NASDAQ/NYSE"},
      {"copc", "intraday", "❌ Ticker 'COPC' introuvable — vérifie l'orthographe (ex: COCP et non COPC)"},
      {"GHOST", "intraday", "❌ Ticker 'GHOST' introuvable — vérifie l'orthographe (ex: COCP et non COPC)"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.ticker, c.mode), (Json{{"error", c.error}})) << c.ticker;
  EXPECT_EQ(api.requests(), 0u);
  EXPECT_EQ(feeds.requests().size(), 0u);

  // A bad ticker or an unknown mode is refused before any address is built.
  const size_t company_before = company.targets().size();
  for (auto [t, m] : {std::pair{"A?B", "intraday"}, {"A#B", "crypto"}, {"A B", "forex"}, {"ACME", "penny"}}) {
    Json r = scan(t, m);
    ASSERT_TRUE(r.contains("error")) << t;
    EXPECT_EQ(r.size(), 1u);
  }
  EXPECT_EQ(company.targets().size(), company_before);
  EXPECT_EQ(feeds.requests().size(), 0u);
  EXPECT_EQ(api.requests(), 0u);
  EXPECT_EQ(cost_scan(), 0);
  EXPECT_TRUE(logs.empty());
}

TEST_F(ManualScan, SkillMissingAnswersTheServerTextAtNoCost) {
  backend.set_skill_mode(FakeAccountBackend::Mode::server_error);
  Json r = scan("BTC", "crypto");
  EXPECT_EQ(r, (Json{{"error", "❌ Serveur temporairement indisponible — réessaie dans quelques secondes."}}));
  EXPECT_NE(printed.find("❌ SKILL [crypto] introuvable : "), std::string::npos);
  EXPECT_EQ(api.requests(), 0u);
}

TEST_F(ManualScan, QuoteFromTheConnectedBrokerElseTheChartEndpoint) {
  // Disconnected: the chart endpoint's price, no spread.
  api.push_text(verdict_text());
  scan("ACME");
  std::string prompt = last_prompt();
  EXPECT_NE(prompt.find("Prix: $2.0100 (LIVE Yahoo_live) | MCap: 12400000 | Float: 1200000\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Volume: 3000000 (Yahoo_live) |"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Spread: N/D (TWS non connecté — spread non dispo sans L1) | Earnings: 2026-08-05"), std::string::npos);
  EXPECT_NE(printed.find("📡 Yahoo live ACME : last=2.01 vol=3000000"), std::string::npos) << printed;

  // The chart endpoint down as well: the static price from the company reading.
  FakeCompany slow;
  slow.price = 2.01;
  slow.chart_delay = 1500ms;
  company.set_company("SLOW", slow);
  opts.sources.chart_timeout = 200ms;
  api.push_text(verdict_text());
  scan("SLOW");
  prompt = last_prompt();
  EXPECT_NE(prompt.find("Prix: 2.01 (Company Info statique) |"), std::string::npos) << prompt;
  EXPECT_NE(printed.find("⚠️ Yahoo live SLOW : "), std::string::npos) << printed;

  // Connected through the real adapter on the fake TWS: level 1 with its spread.
  zetrona::testing::FakeTws tws;
  tws.set_clock(&clock);
  zetrona::testing::FakeContract c;
  c.symbol = "ACME";
  c.con_id = 4242;
  c.primary_exchange = "NASDAQ";
  tws.add_contract(c);
  using zetrona::testing::FakeTick;
  tws.set_ticks("ACME", {{FakeTick::price, 1, "2.00"}, {FakeTick::price, 2, "2.02"}, {FakeTick::price, 4, "2.01"},
                         {FakeTick::size, 8, "42000"}});
  brokers::IBKRManager::Options o;
  o.waits.quote_ticks = 300ms;
  brokers::IBKRManager ib{clock, o};
  clock.set_io_grace(1500ms);
  ::testing::internal::CaptureStdout();
  auto [ok, msg] = ib.connect("127.0.0.1", tws.port());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << msg;
  opts.ibkr = &ib;
  api.push_text(verdict_text());
  scan("ACME");
  prompt = last_prompt();
  EXPECT_NE(prompt.find("Prix: $2.0100 (LIVE IBKR_L1 — bid:2.0 ask:2.02 spread:0.99%) |"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Spread: 0.99% | Earnings:"), std::string::npos) << prompt;
  EXPECT_NE(printed.find("📡 L1 IBKR ACME : last=2.01 bid=2.0 ask=2.02"), std::string::npos) << printed;
  EXPECT_NE(printed.find("📡 Spread ACME : 0.990% (bid:2.0 ask:2.02)"), std::string::npos) << printed;
  ::testing::internal::CaptureStdout();
  ib.disconnect();
  ::testing::internal::GetCapturedStdout();
}

TEST_F(ManualScan, PreMarketLineWinterSummerAndAfterTheOpen) {
  struct Case {
    int month, h, m;
    bool pre;
  };
  const Case cases[] = {{1, 7, 0, true}, {7, 7, 0, true}, {7, 9, 45, false}, {1, 9, 45, false}};
  for (const Case& c : cases) {
    clock.set(platform::eastern_to_wall(2026, c.month, 14, c.h, c.m));
    api.push_text(verdict_text());
    scan("ACME");
    const std::string prompt = last_prompt();
    const bool flagged = prompt.find("⚠️ PRÉ-MARKET ACTIF") != std::string::npos;
    EXPECT_EQ(flagged, c.pre) << c.month << " " << c.h << ":" << c.m;
    EXPECT_NE(prompt.find(std::string("Pre-mkt: ") + (c.pre ? "Oui" : "Non")), std::string::npos);
    EXPECT_NE(prompt.find(std::string("HEURE DU SCAN : ") + (c.month == 1 ? "January" : "July") + " 14 2026 0" +
                          std::to_string(c.h) + ":" + (c.m ? "45" : "00") + " ET"),
              std::string::npos)
        << prompt;
  }
}

TEST(ManualScanPieces, MomentumSignalCases) {
  struct Case {
    const char* cls;
    Json squeeze;
    Json signals;
    Json base;
    std::string reason;  // empty: no signal
  };
  const Json plain = Json::array({{{"icon", "🔴"}, {"label", "Dilution"}, {"detail", "ATM actif"}}});
  const Json relvol25 = Json::array({{{"icon", "✅"}, {"label", "Volume"}, {"detail", "RelVol 25x vs moyenne"}}});
  const Json two = Json::array({{{"label", "relvol: 40x"}, {"detail", ""}}, {{"label", "Vol"}, {"detail", "RELVOL ~12.5"}}});
  const Json vols = {{"volume_live", 3000000}, {"avg_volume", 100000}};
  const Case cases[] = {
      {"notrade", 8, plain, Json::object(), "Squeeze score 8/10"},
      {"notrade", 3, relvol25, Json::object(), "RelVol ~25x"},
      {"fade", 9, relvol25, Json::object(), "Squeeze score 9/10 · RelVol ~25x"},
      {"caution", 9, relvol25, Json::object(), ""},
      {"notrade", 3, two, Json::object(), ""},  // the last matching signal wins: 12.5
      {"fade", "7", plain, Json::object(), "Squeeze score 7/10"},
      {"notrade", "7.5", plain, Json::object(), ""},
      {"notrade", 6.9, plain, vols, "RelVol ~30x"},  // from the base's volumes
      {"notrade", nullptr, plain, {{"volume", 1000}, {"avg_volume", 0}}, ""},
  };
  for (const Case& c : cases) {
    Json v = {{"verdict_class", c.cls}, {"squeeze_score", c.squeeze}, {"signals", c.signals}};
    ::testing::internal::CaptureStdout();
    const bool added = app::apply_momentum_signal(v, c.base, "ACME");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(added, !c.reason.empty()) << c.cls << " " << c.squeeze;
    if (c.reason.empty()) {
      EXPECT_EQ(v["signals"], c.signals);
      continue;
    }
    ASSERT_EQ(v["signals"].size(), c.signals.size() + 1);
    EXPECT_EQ(v["signals"][0], (Json{{"icon", "⚡"},
                                     {"label", "MOMENTUM DÉTECTÉ — malgré verdict"},
                                     {"detail", c.reason + " — surveiller le price action, entrée possible si "
                                                           "confirmation (breakout + volume)"}}));
  }
}

TEST(ManualScanPieces, CostIsThePricedCostElseTheListPrice) {
  core::TokenStats s;
  s.input = 10'000;
  s.output = 2'000;
  s.cache_read = 100'000;
  s.cache_write = 4'000;
  s.web_searches = 3;
  s.cost_usd = 0;
  EXPECT_NEAR(app::_scan_cost(s), (30'000 + 30'000 + 30'000 + 15'000) / 1e6 + 0.03, 1e-12);
  s.cost_usd = 0.25;
  EXPECT_DOUBLE_EQ(app::_scan_cost(s), 0.25);
}

TEST_F(ManualScan, PaidScanIsStoredInOrderAndCounted) {
  // At the scan log, the cache, the history and the journal already hold the card and the cost
  // is not yet counted.
  Json seen;
  opts.post_scan_log = [&](const std::string& t, const std::string& m, const Json& r) {
    seen = {{"ticker", t},
            {"mode", m},
            {"title", r["verdict_title"]},
            {"cached", core::_cache_get("intraday", "ACME") && !core::_cache_get("intraday", "ACME")->empty()},
            {"history", core::_load_history_raw("intraday").size()},
            {"journal", core::_load_journal_raw().size()},
            {"cost", cost_scan()}};
  };
  FakeUsage u;
  u.input = 1000;
  u.output = 500;
  u.web_search_requests = 2;
  api.push_search_then_text(verdict_text("notrade", ", \"squeeze_score\": 8"), 2, u);
  Json v = scan("ACME");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  EXPECT_EQ(seen, (Json{{"ticker", "ACME"}, {"mode", "intraday"}, {"title", "⚠️ CAUTION"}, {"cached", true},
                        {"history", 1}, {"journal", 1}, {"cost", 0}}));
  const double expected = (1000 * 3 + 500 * 15) / 1e6 + 2 * 0.01;
  EXPECT_NEAR(v["token_stats"]["cost_usd"].get<double>(), expected, 1e-9);
  EXPECT_EQ(v["token_stats"]["web_searches"], 2);
  EXPECT_NEAR(cost_scan(), expected, 1e-9);
  EXPECT_EQ(v["signals"][0]["icon"], "⚡");  // notrade with squeeze 8
  EXPECT_EQ(*core::_cache_get("intraday", "ACME"), v);
  EXPECT_EQ(core::_load_history_raw("intraday")[0]["ticker"], "ACME");
  // The reference file of a small cap went with this call only; the shared map keeps the base skill.
  auto sent = api.received().back().body["system"][0]["text"].get<std::string>();
  EXPECT_NE(sent.find("REF OWNERSHIP"), std::string::npos);
  EXPECT_EQ(core::_skill_cache().get("intraday"), "SKILL INTRADAY");
  EXPECT_NE(printed.find("✅ JSON parsé OK | tokens in:1000 out:500 cr:0 cw:0 ws:2 ~$0.03050"), std::string::npos) << printed;
}

TEST_F(ManualScan, ScanLogReachesTheBackendWithItsScoreAndNeverWithoutAToken) {
  platform::TrackedExecutor uploads;
  core::set_scan_log_executor(&uploads);
  core::save_config({{"backend_url", backend.base_url()}});
  opts.post_scan_log = nullptr;  // the program's own upload
  api.push_text(verdict_text());  // "brut 3 · +0.5 R/S = 3.5"
  scan("ACME");
  api.push_text("{\"ticker\": \"ACME\", \"verdict_class\": \"notrade\", \"score_detail\": \"pas de score\"}");
  scan("ACME");
  uploads.wait_idle();
  auto sent = backend.scan_logs();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["ticker"], "ACME");
  EXPECT_EQ(sent[0]["mode"], "intraday");
  EXPECT_EQ(sent[0]["score"], 3.5);
  EXPECT_EQ(sent[0]["verdict"], "⚠️ CAUTION");
  EXPECT_TRUE(sent[1]["score"].is_null());
  EXPECT_EQ(sent[1]["verdict"], "");

  // Signed out: the scan is stored and counted, no log goes out.
  core::AuthClientOptions o;
  o.base_url = backend.base_url();
  o.token_file = dir / "other" / "auth_token.json";
  o.secrets = std::make_shared<platform::MemorySecretStore>();
  o.clock = &clock;
  core::set_auth_client(std::make_shared<core::AuthClient>(o));
  api.push_text(verdict_text());
  Json v = scan("ACME");
  uploads.wait_idle();
  EXPECT_FALSE(v.contains("error"));
  EXPECT_EQ(backend.scan_log_requests(), 2u);
  core::set_scan_log_executor(nullptr);
}

TEST_F(ManualScan, CostIsKeptWhenALaterStepFails) {
  FakeUsage u;
  u.input = 2000;
  u.output = 100;
  api.push_text("Désolé, je ne peux pas produire de JSON.", u);
  Json r = scan("ACME");
  ASSERT_TRUE(r.contains("error"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("Erreur : ", 0), 0u);
  EXPECT_NEAR(cost_scan(), (2000 * 3 + 100 * 15) / 1e6, 1e-9);
  EXPECT_NE(printed.find("❌ ERREUR : "), std::string::npos);
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(core::_load_history_raw("intraday").empty());

  api.push_text("[1, 2, 3]", u);  // JSON, but no card
  r = scan("ACME");
  ASSERT_TRUE(r.contains("error"));
  EXPECT_NEAR(cost_scan(), 2 * (2000 * 3 + 100 * 15) / 1e6, 1e-9);
}

TEST_F(ManualScan, EightConcurrentScansAllStoredWithTheExactCost) {
  FakeUsage u;
  u.input = 1000;
  u.output = 100;
  std::vector<std::string> tickers;
  for (int i = 0; i < 8; ++i) {
    std::string t = "TK" + std::to_string(i);
    tickers.push_back(t);
    FakeCompany c;
    c.price = 3 + i;
    c.previous_close = 3;
    c.market_cap = 50'000'000;
    company.set_company(t, c);
    api.push_text(verdict_text(), u);
  }
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const auto& t : tickers)
    threads.emplace_back([&, t] {
      Json v = Json::parse(app::run_full_scan(t, "intraday", "fr", opts));
      if (!v.contains("error")) ++ok;
    });
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(logs.size(), 8u);
  EXPECT_NEAR(cost_scan(), 8 * (1000 * 3 + 100 * 15) / 1e6, 1e-9);
  EXPECT_EQ(core::_load_history_raw("intraday").size(), 8u);
  EXPECT_EQ(core::_load_journal_raw().size(), 8u);
  for (const auto& t : tickers) EXPECT_FALSE(core::_cache_get("intraday", t)->empty()) << t;
}

}  // namespace
