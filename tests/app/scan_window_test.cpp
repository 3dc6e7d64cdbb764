// The real program under a private X server with its scanner panel and real page scripts: a scan
// against loopback peers (the Messages API, the company-information service, the news, web-search
// and EDGAR feeds) shows its card in the window, and the calculator opens as its own fixed window.
#include "app/startup.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_company_info.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/fake_research_feeds.hpp"
#include "fakes/test_support.hpp"
#include "platform/json.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zetrona::testing::ChildProcess;
using zetrona::testing::slurp;

namespace {

std::vector<std::string> page_lines(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().rfind("zetrona_debug_", 0) != 0) continue;
    std::istringstream in(slurp(e.path()));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[UI] [info] ", 0) == 0) lines.push_back(line.substr(12));
  }
  return lines;
}

std::optional<std::string> page_value(const fs::path& folder, const std::string& tag) {
  for (const auto& l : page_lines(folder))
    if (l.rfind(tag + " ", 0) == 0) return l.substr(tag.size() + 1);
  return std::nullopt;
}

}  // namespace

TEST(ScanWindow, RealProgramScansAgainstTheFakesAndOpensTheCalculator) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    ASSERT_TRUE(zetrona::testing::program_exists(tool)) << tool << " manque (scripts/install-deps)";
  zetrona::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok());
  zetrona::testing::TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  fs::copy_file(fs::path(ZETRONA_BINARY_DIR) / "zetrona", app / "zetrona");
  fs::copy(fs::path(ZETRONA_SOURCE_DIR) / "ui", app / "ui", fs::copy_options::recursive);
  fs::copy_file(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/scan_window_page.html", app / "ui/index.html",
                fs::copy_options::overwrite_existing);
  // The skill texts as local files (the account backend of the program is not reachable here).
  fs::create_directories(app / "skills/intraday-scanner-smallcaps/references");
  zetrona::testing::write_text(app / "skills/intraday-scanner-smallcaps/SKILL.md", "SKILL INTRADAY");
  zetrona::testing::write_text(app / "skills/intraday-scanner-smallcaps/references/ownership.md", "REF OWNERSHIP");

  zetrona::testing::FakeMessagesApi api;
  api.push_text("{\"ticker\": \"ACME\", \"verdict_class\": \"go\", \"verdict_title\": \"✅ GO <b>fort</b>\", "
                "\"signals\": [], \"stars\": \"★★★★☆\", \"score_detail\": \"brut 4 = 4.0\"}");
  zetrona::testing::FakeCompanyInfo company;
  zetrona::testing::FakeCompany acme;
  acme.price = 2.01;
  acme.previous_close = 1.5;
  acme.market_cap = 12'400'000;
  company.set_company("ACME", acme);
  zetrona::testing::FakeResearchFeeds feeds;
  feeds.set_edgar("ACME", true);
  Json cfg = {{"company_info_url", company.base_url()}, {"news_rss_url", feeds.base_url()},
              {"web_search_url", feeds.base_url()},     {"edgar_url", feeds.base_url()},
              {"anthropic_base_url", api.base_url()},   {"claude_model", "claude-sonnet-4-6"}};
  zetrona::testing::write_text(app / "config.json", cfg.dump(2));
  fs::create_directories(app / "ZetronaAI");
  platform::FileSecretStore secrets(app / "ZetronaAI" / "zetrona_secrets.json");
  ASSERT_TRUE(secrets.set("anthropic_api_key", api.api_key()));

  std::map<std::string, std::optional<std::string>> env = {
      {"DISPLAY", x.display()},          {"HOME", (dir / "home").string()},
      {"LOCALAPPDATA", (dir / "local").string()}, {"APPDATA", std::nullopt},
      {"NO_AT_BRIDGE", "1"},             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"ANTHROPIC_API_KEY", std::nullopt},
      {"ZT_IN_TEST", std::nullopt},  // the program reads its stored key from its own secret file
      {"ZETRONA_INSTANCE_LOCK", "ZetronaAI_test_" + dir.path().filename().string()}};
  ChildProcess program({(app / "zetrona").string()}, env, dir / "program.out");
  ASSERT_TRUE(zetrona::testing::wait_until([&] { return page_value(app, "CALC_ASKED").has_value() || !program.running(); }, 240s))
      << slurp(dir / "program.out");
  EXPECT_EQ(page_value(app, "HAS_BRIDGE"), "object");
  EXPECT_EQ(page_value(app, "PENDING"), "true");
  EXPECT_EQ(page_value(app, "CARD"), "go | ✅ GO <b>fort</b>") << slurp(dir / "program.out");
  EXPECT_EQ(api.requests(), 1u);

  // The calculator: its own window, 340 by 450, on the real page without a bridge.
  std::string id;
  ASSERT_TRUE(zetrona::testing::wait_until([&] {
    id = zetrona::testing::run_output({"xdotool", "search", "--name", "^Position Calculator$"}, {{"DISPLAY", x.display()}});
    return !id.empty();
  }, 60s));
  id = id.substr(0, id.find('\n'));
  std::string geometry;
  zetrona::testing::wait_until([&] {
    geometry = zetrona::testing::run_output({"xdotool", "getwindowgeometry", id}, {{"DISPLAY", x.display()}});
    return geometry.find("Geometry: 340x450") != std::string::npos;
  }, 20s);
  EXPECT_NE(geometry.find("Geometry: 340x450"), std::string::npos) << geometry;
  fs::path shot = fs::path(ZETRONA_BINARY_DIR) / "tests" / "risk_calculator_window.png";
  // Taken once the page has painted (an unpainted window gives a near-empty image).
  zetrona::testing::wait_until([&] {
    zetrona::testing::run_output({"import", "-window", id, shot.string()}, {{"DISPLAY", x.display()}});
    return fs::exists(shot) && fs::file_size(shot) > 1000;
  }, 20s);
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);
  fs::path main_shot = fs::path(ZETRONA_BINARY_DIR) / "tests" / "scan_window.png";
  zetrona::testing::run_output({"import", "-window", "root", main_shot.string()}, {{"DISPLAY", x.display()}});
  program.terminate();
}
