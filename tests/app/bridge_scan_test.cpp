// The manual side's bridge methods on a real ScannerAPI with a recording window host: the cache
// read back from the history, clearing one history, web addresses given to the browser, the bug
// report against the fake account backend, the risk-calculator window, and the journal's PDF
// export read back with pdftotext and rendered with pdftoppm.
#include "app/bridge_scan.hpp"

#include "app/core_stores.hpp"
#include "app/recording_host.hpp"
#include "core/auth_client.hpp"
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeAccountBackend;
using zetrona::app::test::RecordingHost;
using zetrona::app::test::RecordingWindow;
using zetrona::testing::slurp;
namespace fs = std::filesystem;

namespace {

class ScanBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = app::test::install_core_stores(dir, clock, backend.base_url());
    options.bug.base_url = backend.base_url();
    options.bug.log = dir / "zetrona_debug_2026-03-10.log";
    options.pdf.folder = dir / "Downloads";
    options.pdf.clock = &clock;
    options.assets = dir / "assets";
    api.set_host(&host);
    api.set_window(window);
    app::register_scan_methods(api, options);
  }
  void TearDown() override {
    workers.wait_idle();
    app::test::release_core_stores();
  }
  Json call(const std::string& method, Json args = Json::array()) {
    ::testing::internal::CaptureStdout();
    std::string text = api.call(method, args);
    workers.wait_idle();
    printed = ::testing::internal::GetCapturedStdout();
    return text == "null" ? Json() : Json::parse(text);
  }
  // The record of the last push to `callback`.
  Json pushed(const std::string& callback) {
    auto scripts = window->taken();
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      const std::string head = "window." + callback + "(`";
      if (it->rfind(head, 0) != 0) continue;
      std::string body = it->substr(head.size(), it->size() - head.size() - 2);
      std::string plain;
      for (size_t i = 0; i < body.size(); ++i) plain += (body[i] == '\\' && i + 1 < body.size()) ? body[++i] : body[i];
      return Json::parse(plain);
    }
    return Json();
  }

  zetrona::testing::TempDir dir;
  platform::FakeClock clock{platform::local_to_wall(2026, 3, 10, 14, 30, 5)};
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  std::shared_ptr<core::AuthClient> auth;
  platform::TrackedExecutor workers;
  app::ScannerAPI api{&workers};
  RecordingHost host;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  app::ScanBridgeOptions options;
  std::string printed;
};

TEST_F(ScanBridge, CacheIsRefilledFromTheHistoryAndClearHistoryTakesOneMode) {
  ::testing::internal::CaptureStdout();
  core::_save_to_history("ACME", {{"ticker", "ACME"}, {"verdict_title", "✅ GO"}, {"stars", "★★★★☆"}}, "intraday");
  core::_save_to_history("BTC", {{"ticker", "BTC"}, {"verdict_title", "⚠️ CAUTION"}}, "crypto");
  core::_cache_set("crypto", "ETH", {{"ticker", "ETH"}});
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(call("get_from_cache", {" acme "})["verdict_title"], "✅ GO");
  ASSERT_TRUE(core::_cache_get("intraday", "ACME"));
  EXPECT_EQ((*core::_cache_get("intraday", "ACME"))["verdict_title"], "✅ GO");
  core::_clear_history_file("intraday");  // the second read comes from the cache alone
  EXPECT_EQ(call("get_from_cache", {"ACME", "intraday"})["verdict_title"], "✅ GO");
  EXPECT_EQ(call("get_from_cache", {"NOPE"}), (Json{{"error", "Aucune donnée en cache pour NOPE"}}));
  EXPECT_EQ(call("get_from_cache", {"ACME", "penny"}), (Json{{"error", "Aucune donnée en cache pour ACME"}}));

  ::testing::internal::CaptureStdout();
  core::_save_to_history("ACME", {{"ticker", "ACME"}}, "intraday");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(call("clear_history", {"crypto"}), (Json{{"ok", true}, {"message", "Historique vidé"}}));
  EXPECT_EQ(Json::parse(slurp(core::_history_file("crypto"))), Json::array());
  EXPECT_EQ(core::_load_history_raw("intraday").size(), 1u);
  EXPECT_TRUE(core::_cache_get("crypto", "ETH")->empty());
  EXPECT_FALSE(core::_cache_get("intraday", "ACME")->empty());
  EXPECT_NE(printed.find("🗑️ Historique [crypto] vidé : " + core::_history_file("crypto").string()), std::string::npos);
  EXPECT_EQ(core::_load_journal_raw().size(), 3u);  // the journal is not touched

  EXPECT_EQ(call("clear_history"), (Json{{"ok", true}, {"message", "Historique vidé"}}));
  EXPECT_TRUE(core::_load_history_raw("intraday").empty());
  EXPECT_TRUE(core::_cache_get("intraday", "ACME")->empty());
  EXPECT_EQ(call("clear_cache", {"forex"}), (Json{{"ok", true}, {"message", "Cache vidé"}}));
  EXPECT_EQ(call("get_watchlist_data", {"[\"AAPL\"]"}), Json::array());
}

TEST_F(ScanBridge, OnlyWebAddressesReachTheBrowser) {
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "JAVASCRIPT:alert(1)", "data:text/html,x",
                          "http://", "https://exa mple.com", "ftp://x.org", "", "  https://x.org"})
    EXPECT_EQ(call("open_url", {bad}), Json()) << bad;
  call("open_url", {"https://www.globenewswire.com/news/acme?id=1&x=2"});
  call("open_url", {"HTTP://example.com/a"});
  EXPECT_EQ(host.external, (std::vector<std::string>{"https://www.globenewswire.com/news/acme?id=1&x=2", "HTTP://example.com/a"}));
}

TEST_F(ScanBridge, RiskCalculatorWindowHasNoBridge) {
  EXPECT_EQ(call("open_risk_calculator"), (Json{{"ok", true}}));
  ASSERT_TRUE(zetrona::testing::wait_until([&] { std::lock_guard g(host.mu); return !host.opened.empty(); }, 5s));
  std::lock_guard g(host.mu);
  const auto& [spec, bridged] = host.opened[0];
  EXPECT_EQ(spec.title, "Position Calculator");
  EXPECT_EQ(spec.page, dir / "assets" / "ui" / "risk_calculator.html");
  EXPECT_EQ(spec.width, 340);
  EXPECT_EQ(spec.height, 450);
  EXPECT_FALSE(spec.resizable);
  EXPECT_TRUE(spec.keep_above);
  EXPECT_FALSE(bridged);
}

TEST_F(ScanBridge, BugReportAnswersAndItsMaskedLogTail) {
  // A log of 60 lines, one holding the stored model key and the access token.
  core::save_config({{"anthropic_api_key", "sk-ant-api03-SECRET-KEY-0000"}, {"app_version", "1.4.2"}, {"default_mode", "paper"}});
  const std::string access = FakeAccountBackend::make_jwt(clock.epoch() + 3600);
  {
    std::ofstream log(options.bug.log);
    for (int i = 1; i <= 60; ++i) log << "ligne " << i << (i == 55 ? " key=sk-ant-api03-SECRET-KEY-0000 tok=" + access : "") << "\n";
  }
  // No stored token: sent all the same, with "Bearer " alone.
  call("report_bug", {"  Le scan reste bloqué  "});
  EXPECT_EQ(pushed("_onBugReportResult"), (Json{{"success", true}, {"message", "Rapport envoyé"}}));
  ASSERT_EQ(backend.bug_reports().size(), 1u);
  // "Bearer " with nothing after it: the trailing space is optional white space on the wire, so
  // the server reads the bare scheme.
  EXPECT_EQ(backend.bug_reports()[0].authorization, "Bearer");
  EXPECT_NE(printed.find("[BUG_REPORT] Envoi Bexmoor... token=VIDE"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[BUG_REPORT] *** METHODE APPELEE *** desc=\"  Le scan reste bloqué  \""), std::string::npos);

  ::testing::internal::CaptureStdout();
  auth->save_tokens(access, "rt-bug-1");
  ::testing::internal::GetCapturedStdout();
  call("report_bug", {"Deuxième"});
  ASSERT_EQ(backend.bug_reports().size(), 2u);
  const auto sent = backend.bug_reports()[1];
  EXPECT_EQ(sent.authorization, "Bearer " + access);
  EXPECT_EQ(sent.body["description"], "Deuxième");
  EXPECT_EQ(sent.body["version"], "1.4.2");
  EXPECT_EQ(sent.body["broker_mode"], "paper");
  EXPECT_NE(sent.body["os_info"].get<std::string>().find(" · g++ "), std::string::npos);
  const std::string tail = sent.body["log_tail"];
  EXPECT_EQ(tail.substr(0, 8), "ligne 11");
  EXPECT_EQ(tail.substr(tail.size() - 8), "ligne 60");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 49);
  EXPECT_EQ(tail.find("SECRET-KEY"), std::string::npos);
  EXPECT_EQ(tail.find(access), std::string::npos);
  EXPECT_NE(tail.find("ligne 55 key=*** tok=***"), std::string::npos) << tail;

  struct Case {
    FakeAccountBackend::Mode mode;
    Json want;
  };
  const Case cases[] = {
      {FakeAccountBackend::Mode::unauthorized, {{"success", false}, {"message", "Not authenticated"}}},
      {FakeAccountBackend::Mode::plain_500, {{"success", false}, {"message", "HTTP 500"}}},
      {FakeAccountBackend::Mode::not_json, {{"success", true}, {"message", "Rapport envoyé"}}},
  };
  for (const Case& c : cases) {
    backend.set_bug_report_mode(c.mode);
    call("report_bug", {"x"});
    EXPECT_EQ(pushed("_onBugReportResult"), c.want);
  }
  // A backend that never answers: bounded by the time-out, a failure record.
  backend.set_bug_report_mode(FakeAccountBackend::Mode::stall);
  options.bug.timeout = 300ms;
  app::ScannerAPI quick{&workers};
  quick.set_window(window);
  app::register_scan_methods(quick, options);
  auto t0 = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  quick.call("report_bug", {"stall"});
  workers.wait_idle();
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  Json stalled = pushed("_onBugReportResult");
  EXPECT_EQ(stalled["success"], false);
  EXPECT_FALSE(stalled["message"].get<std::string>().empty());
  EXPECT_LE(platform::utf8_length(stalled["message"].get<std::string>()), 120u);
}

TEST_F(ScanBridge, PdfExportOfTheJournal) {
  EXPECT_EQ(call("export_journal_pdf"), (Json{{"error", "Journal vide"}}));
  for (const char* tool : {"pdftotext", "pdftoppm"})
    ASSERT_TRUE(zetrona::testing::program_exists(tool)) << tool << " manque (paquet poppler-utils)";

  // 120 entries: trades with results, a P&L of 0, accents, stars and long notes.
  Json list = Json::array();
  const char* results[] = {"win", "loss", "breakeven", "missed"};
  for (int i = 0; i < 120; ++i) {
    Json e = {{"id", "e" + std::to_string(i)},
              {"ticker", "TK" + std::to_string(i)},
              {"mode", i % 2 ? "intraday" : "crypto"},
              {"date", "2026-03-10"},
              {"time", "09:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60)},
              {"verdict_title", i % 3 ? "⚠️ CAUTION" : "✅ GO — entrée été"},
              {"stars", "★★★☆☆"},
              {"sizing", "0.5% du capital"},
              {"trade_taken", i % 2 == 0},
              {"result", i % 5 == 4 ? Json("") : Json(results[i % 4])},
              {"pnl", i % 4 == 0 ? Json(0) : Json(12.5 - i)},
              {"pnl_r", i % 4 == 0 ? Json(nullptr) : Json(0.8)},
              {"notes", "Résultat noté à la clôture, très propre, rien à signaler ici. Fin."}};
    list.push_back(e);
  }
  ASSERT_TRUE(core::_save_journal_raw(list));
  Json r = call("export_journal_pdf");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const fs::path pdf = r["path"].get<std::string>();
  EXPECT_EQ(pdf, dir / "Downloads" / "journal_export_20260310_143005.pdf");

  const std::string text = zetrona::testing::run_output({"pdftotext", "-layout", pdf.string(), "-"});
  std::vector<std::string> pages;
  std::stringstream ss(text);
  for (std::string page; std::getline(ss, page, '\f');)
    if (!platform::trim(page).empty()) pages.push_back(page);
  ASSERT_GE(pages.size(), 3u) << text.substr(0, 2000);
  const std::regex header(R"(Date\s+Ticker\s+Mode\s+Verdict\s+Stars\s+Sizing\s+Trade\?\s+Résultat\s+P&L \(\$\)\s+R\s+Notes)");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string body = pages[i];
    if (i == 0) {
      EXPECT_NE(body.find("Zetrona — Journal de Trading"), std::string::npos);
      EXPECT_NE(body.find("Exporté le 2026-03-10 14:30 — 120 entrées"), std::string::npos);
      body = body.substr(body.find("entrées") + 8);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, header)) << "page " << i + 1;
    EXPECT_TRUE(platform::trim(body.substr(0, m.position(0))).empty()) << "page " << i + 1 << " starts with " << body.substr(0, 200);
  }
  EXPECT_NE(text.find("✓"), std::string::npos);
  EXPECT_NE(text.find("–"), std::string::npos);
  EXPECT_NE(text.find("★★★☆☆"), std::string::npos);
  EXPECT_NE(text.find("été"), std::string::npos);
  for (int i = 0; i < 120; ++i) EXPECT_NE(text.find("TK" + std::to_string(i) + " "), std::string::npos) << i;

  // Rendered: every page gives a real image.
  zetrona::testing::run_output({"pdftoppm", "-r", "60", "-png", pdf.string(), (dir / "page").string()});
  int images = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("page", 0) == 0 && e.path().extension() == ".png") {
      ++images;
      EXPECT_GT(fs::file_size(e.path()), 2000u);
    }
  EXPECT_EQ(images, static_cast<int>(pages.size()));
  std::error_code ec;  // the first page kept beside the build for a look
  fs::copy_file(dir / (images >= 10 ? "page-01.png" : "page-1.png"), fs::path(ZETRONA_BINARY_DIR) / "tests" / "journal_pdf_page1.png",
                fs::copy_options::overwrite_existing, ec);
}

TEST(JournalPdfRow, CellTexts) {
  Json e = {{"date", "2026-03-10"}, {"time", "09:31"}, {"ticker", "ACME"}, {"mode", "intraday"}, {"verdict_title", "✅ GO"},
            {"stars", "★★★★☆"},     {"sizing", "1%"},    {"trade_taken", true}, {"result", ""},   {"pnl", 0},
            {"pnl_r", -1.25},        {"notes", std::string(50, 'n')}};
  EXPECT_EQ(app::journal_pdf_row(e), (std::vector<std::string>{"2026-03-10 09:31", "ACME", "INTRA", "✅ GO", "★★★★☆", "1%", "✓",
                                                               "–", "–", "-1.25", std::string(40, 'n')}));
  Json bare = {{"ticker", "X"}, {"trade_taken", false}, {"pnl", nullptr}};
  auto row = app::journal_pdf_row(bare);
  EXPECT_EQ(row[6], "–");
  EXPECT_EQ(row[7], "–");
  EXPECT_EQ(row[8], "–");
  EXPECT_EQ(row[9], "–");
}

}  // namespace
