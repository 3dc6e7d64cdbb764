// The real program in its real window (WebKitGTK under a private X server), on its own page files:
// every panel, in the dark and the light palette, read in the engine's own computed style (text and
// controls at 4.5:1 or more, drop-down lists drawn by the page, hidden elements not displayed,
// table headers never cut inside a word), a Jorvane watchlist addition shown at once and a
// 300-character entry kept inside its card. One screenshot per panel and palette, paths printed.
#include "app/window_automation.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/test_support.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zetrona::testing::auto_lines;
using zetrona::testing::slurp;
using zetrona::testing::value;

namespace {

// The journal the Journal panel shows: its table needs rows to have headers.
Json journal_entries() {
  Json e1 = {{"id", "a1"},          {"date", "2026-07-14"}, {"time", "09:31"}, {"ticker", "ACME"},
             {"mode", "intraday"},  {"verdict_title", "✅ GO"}, {"trade_taken", true}, {"result", "win"},
             {"pnl", 42.5},         {"pnl_r", 1.7},          {"notes", "sortie au premier objectif, reste au break-even"}};
  Json e2 = {{"id", "b2"},         {"date", "2026-07-14"}, {"time", "10:02"}, {"ticker", "BTC"},
             {"mode", "crypto"},   {"verdict_title", "⚠️ CAUTION"}, {"trade_taken", false}, {"result", nullptr},
             {"pnl", nullptr},     {"pnl_r", nullptr},        {"notes", ""}};
  return Json::array({e1, e2});
}

}  // namespace

TEST(DesktopWindowPage, EveryPanelIsReadableInTheRealWindow) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    ASSERT_TRUE(zetrona::testing::program_exists(tool)) << tool << " manque (scripts/install-deps)";
  zetrona::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok());
  // The calendar's day feed on loopback: no window test reaches a public host.
  zetrona::testing::FakeHttpServer feed;
  zetrona::testing::ScriptedAnswer answer;
  answer.body = Json{{"data", {{"rows", Json::array()}}}}.dump();
  feed.script("GET", "/api/calendar/economicevents", answer);

  zetrona::testing::TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  fs::copy(fs::path(ZT_TEST_SOURCE_DIR).parent_path() / "ui", app / "ui", fs::copy_options::recursive);
  fs::copy_file(fs::path(ZETRONA_BINARY_DIR) / "zetrona", app / "zetrona");
  zetrona::testing::write_text(app / "config.json", Json{{"econ_calendar_url", feed.base_url()}, {"backend_url", feed.base_url()}}.dump(2));
  zetrona::testing::write_text(app / "journal.json", journal_entries().dump(2));
  fs::copy_file(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/panels_automation.js", dir / "automation.js");
  const fs::path shots = fs::path(ZETRONA_BINARY_DIR) / "tests" / "panels";
  fs::create_directories(shots);

  std::map<std::string, std::optional<std::string>> env = {
      {"DISPLAY", x.display()},
      {"HOME", (dir / "home").string()},
      {"LOCALAPPDATA", (dir / "local").string()},
      {"APPDATA", std::nullopt},
      {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"ZETRONA_INSTANCE_LOCK", "ZetronaAI_test_" + dir.path().filename().string()},
      {"ZETRONA_TEST_AUTOMATION", (dir / "automation.js").string()}};
  zetrona::testing::ChildProcess program({(app / "zetrona").string()}, env, dir / "program.out");
  const std::map<std::string, std::optional<std::string>> xenv = {{"DISPLAY", x.display()}};

  // Each "SHOT <name>" line: the screenshot, then a click on the header lets the page go on.
  std::set<std::string> taken;
  std::vector<std::string> lines;
  const auto finished = [&] { return value(lines, "DONE") || value(lines, "FAILED") || !program.running(); };
  while (true) {
    std::string next;
    ASSERT_TRUE(zetrona::testing::wait_until(
        [&] {
          lines = auto_lines(app);
          for (const auto& l : lines)
            if (l.rfind("SHOT ", 0) == 0 && !taken.count(l.substr(5))) {
              next = l.substr(5);
              return true;
            }
          return finished();
        },
        180s))
        << slurp(dir / "program.out");
    if (next.empty()) break;
    taken.insert(next);
    const fs::path shot = shots / (next + ".png");
    zetrona::testing::run_output({"import", "-window", "root", shot.string()}, xenv);
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << shot;
    std::cout << "capture : " << shot.string() << std::endl;
    std::string id = zetrona::testing::run_output({"xdotool", "search", "--name", "^Zetrona AI"}, xenv);
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty()) << "fenêtre introuvable";
    zetrona::testing::run_output({"xdotool", "mousemove", "--window", id, "400", "15", "click", "1"}, xenv);
  }
  lines = auto_lines(app);
  ASSERT_FALSE(value(lines, "FAILED").has_value()) << *value(lines, "FAILED") << "\n" << slurp(dir / "program.out");
  ASSERT_TRUE(value(lines, "DONE").has_value()) << slurp(dir / "program.out");

  EXPECT_EQ(taken.size(), 20u);  // ten panels, two palettes
  int panels = 0;
  for (const auto& l : lines) {
    if (l.rfind("PANEL ", 0) == 0) {
      ++panels;
      // "PANEL <name> <theme> <count>": each panel had things to read.
      EXPECT_GT(std::stoi(l.substr(l.rfind(' ') + 1)), 3) << l;
    }
    EXPECT_NE(l.rfind("BAD ", 0), 0u) << l;
  }
  EXPECT_EQ(panels, 20);
  EXPECT_TRUE(value(lines, "WATCHLIST_SHOWN").has_value());
  EXPECT_EQ(value(lines, "LONG_ENTRY"), "inside");
  EXPECT_EQ(value(lines, "INJECT_FORM"), "none");
  std::cout << "largeur de la fenêtre : " << value(lines, "WIDTH").value_or("?") << std::endl;
  program.terminate();
}
