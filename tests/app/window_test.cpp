// The real program under a private X server: its window loads the page of its own asset folder,
// the page's bridge calls round-trip, a push with awkward text arrives intact, other pages get no
// bridge, and a second instance leaves after its message while the first keeps running.
#include "app/startup.hpp"
#include "fakes/child_process.hpp"
#include "fakes/test_support.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zetrona::testing::ChildProcess;
using zetrona::testing::slurp;

namespace {

// What the page sends and expects back (same text as in the page).
const std::string kTricky = "back\\slash `tick` ${not} $x {y} \"quote\" é€😀 \u2028 line\nend \\${";

struct AppFolder {
  zetrona::testing::TempDir dir;
  fs::path exe;
  AppFolder() {
    fs::create_directories(dir / "app/ui");
    exe = dir / "app/zetrona";
    fs::copy_file(fs::path(ZETRONA_BINARY_DIR) / "zetrona", exe);
    fs::copy_file(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/window_page.html", dir / "app/ui/index.html");
    fs::copy_file(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/outside.html", dir / "app/outside.html");
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& display) const {
    return {{"DISPLAY", display},
            {"HOME", (dir / "home").string()},
            {"LOCALAPPDATA", (dir / "local").string()},
            {"APPDATA", std::nullopt},
            {"NO_AT_BRIDGE", "1"},
            // No session bus here: without this, every start autolaunches one (seconds, and a
            // daemon left behind).
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"ZETRONA_INSTANCE_LOCK", "ZetronaAI_test_" + dir.path().filename().string()}};
  }
  // The page's lines in today's debug log, in order ("[UI] [info] " removed).
  std::vector<std::string> page_lines() const {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "app", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("zetrona_debug_", 0) != 0) continue;
      std::istringstream in(slurp(e.path()));
      for (std::string line; std::getline(in, line);)
        if (line.rfind("[UI] [info] ", 0) == 0) lines.push_back(line.substr(12));
    }
    return lines;
  }
  std::optional<std::string> page_value(const std::string& tag) const {
    for (const auto& l : page_lines())
      if (l.rfind(tag + " ", 0) == 0) return l.substr(tag.size() + 1);
    return std::nullopt;
  }
};

int windows_named(const std::string& display, const std::string& title) {
  std::string out = zetrona::testing::run_output({"xdotool", "search", "--name", "^" + title + "$"}, {{"DISPLAY", display}});
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

}  // namespace

TEST(DesktopWindow, RealProgramLoadsItsPageBridgesAndStaysSingle) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    ASSERT_TRUE(zetrona::testing::program_exists(tool)) << tool << " manque (scripts/install-deps)";
  zetrona::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok());
  AppFolder app;

  ChildProcess first({app.exe.string()}, app.env(x.display()), app.dir / "first.out");
  ASSERT_TRUE(zetrona::testing::wait_until([&] { return app.page_value("STILL_HERE").has_value() || !first.running(); }, 180s))
      << slurp(app.dir / "first.out");
  ASSERT_TRUE(first.running()) << slurp(app.dir / "first.out");

  EXPECT_EQ(app.page_value("HAS_BRIDGE"), "object");
  auto parsed = [&](const std::string& tag) -> std::string {
    auto v = app.page_value(tag);
    if (!v) return "<absent>";
    auto j = platform::parse_json(*v);
    return j && j->is_string() ? j->get<std::string>() : "<illisible> " + *v;
  };
  EXPECT_EQ(parsed("SYNC"), kTricky);
  EXPECT_EQ(parsed("ASYNC"), kTricky);
  EXPECT_EQ(app.page_value("ASYNC_ANSWER"), R"({"__async": true})");
  EXPECT_EQ(app.page_value("UNKNOWN"), "rejected");
  // Leaving for a page outside ui/ was refused: the page stayed and nothing else reached the bridge.
  EXPECT_EQ(app.page_value("STILL_HERE"), "index.html");
  EXPECT_FALSE(app.page_value("LEAK").has_value());

  fs::path shot = fs::path(ZETRONA_BINARY_DIR) / "tests" / "desktop_window.png";
  zetrona::testing::run_output({"import", "-window", "root", shot.string()}, {{"DISPLAY", x.display()}});
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);

  // A second start: its message, the box, exit code 0 once the box is closed; the first runs on.
  ChildProcess second({app.exe.string()}, app.env(x.display()), app.dir / "second.out");
  ASSERT_TRUE(zetrona::testing::wait_until([&] { return windows_named(x.display(), "Zetrona AI") >= 2 || !second.running(); }, 90s))
      << slurp(app.dir / "second.out");
  EXPECT_NE(slurp(app.dir / "second.out").find(app::SECOND_INSTANCE_LINE), std::string::npos);
  // The box may take a moment to accept keys once mapped: press OK until the process ends.
  std::optional<int> code;
  for (int i = 0; i < 20 && !code; ++i) {
    zetrona::testing::run_output({"xdotool", "mousemove", "5", "5", "key", "Return"}, {{"DISPLAY", x.display()}});
    code = second.wait_exit(1s);
  }
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(first.running());
  first.terminate();
}
