// The real program in its real window, on its own page files, under a private X server: the
// Broker panel connects to a fake TWS and reads the connection back. A test-only script drives
// the page (ZETRONA_TEST_AUTOMATION); the page's lines come back through the debug log.
#include "app/window_automation.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zetrona::testing::slurp;

using zetrona::testing::auto_lines;
using zetrona::testing::value;

TEST(DesktopWindowPage, BrokerPanelConnectsToTws) {
  for (const char* tool : {"Xvfb", "import"})
    ASSERT_TRUE(zetrona::testing::program_exists(tool)) << tool << " manque (scripts/install-deps)";
  zetrona::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok());
  zetrona::testing::FakeTws tws;
  tws.set_accounts({"DU111111"});

  zetrona::testing::TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  fs::copy(fs::path(ZT_TEST_SOURCE_DIR).parent_path() / "ui", app / "ui", fs::copy_options::recursive);
  fs::copy_file(fs::path(ZETRONA_BINARY_DIR) / "zetrona", app / "zetrona");
  std::string script = slurp(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/broker_automation.js");
  script.replace(script.find("@PORT@"), 6, std::to_string(tws.port()));
  zetrona::testing::write_text(dir / "automation.js", script);

  std::map<std::string, std::optional<std::string>> env = {
      {"DISPLAY", x.display()},
      {"HOME", (dir / "home").string()},
      {"LOCALAPPDATA", (dir / "local").string()},
      {"APPDATA", (dir / "roaming").string()},
      {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"ZETRONA_INSTANCE_LOCK", "ZetronaAI_test_" + dir.path().filename().string()},
      {"ZETRONA_TEST_AUTOMATION", (dir / "automation.js").string()}};
  zetrona::testing::ChildProcess program({(app / "zetrona").string()}, env, dir / "program.out");
  ASSERT_TRUE(zetrona::testing::wait_until(
      [&] {
        auto l = auto_lines(app);
        return value(l, "DONE") || value(l, "FAILED") || !program.running();
      },
      180s))
      << slurp(dir / "program.out");
  auto lines = auto_lines(app);
  ASSERT_FALSE(value(lines, "FAILED").has_value()) << *value(lines, "FAILED") << "\n" << slurp(dir / "program.out");
  EXPECT_EQ(value(lines, "CONNECT").value_or("").rfind("ok ", 0), 0u) << value(lines, "CONNECT").value_or("<absent>");
  EXPECT_NE(value(lines, "STATE").value_or("").find("127.0.0.1:" + std::to_string(tws.port())), std::string::npos)
      << value(lines, "STATE").value_or("");
  EXPECT_NE(value(lines, "TIER").value_or("").find("TIER_"), std::string::npos);

  fs::path shot = fs::path(ZETRONA_BINARY_DIR) / "tests" / "desktop_broker_panel.png";
  // The window paints a moment after the page's last change: give it that moment, then shoot until
  // the picture holds a page.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(zetrona::testing::wait_until(
      [&] {
        zetrona::testing::run_output({"import", "-window", "root", shot.string()}, {{"DISPLAY", x.display()}});
        return fs::exists(shot) && fs::file_size(shot) > 10000;
      },
      20s));
  program.terminate();
}
