// The real program in its real window under a private X server: its economic calendar asks the
// loopback day feed at start and the Calendrier panel shows today's feed event among the 14 days.
#include "app/window_automation.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/test_support.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include "build_paths.hpp"

using namespace zetrona;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zetrona::testing::slurp;

namespace {

std::optional<std::string> auto_value(const fs::path& folder, const std::string& tag) {
  return zetrona::testing::value(zetrona::testing::auto_lines(folder), tag);
}

}  // namespace

TEST(DesktopWindowPage, CalendarPanelShowsTheFeed) {
  for (const char* tool : {"Xvfb", "import"})
    ASSERT_TRUE(zetrona::testing::program_exists(tool)) << tool << " manque (scripts/install-deps)";
  zetrona::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok());
  const std::string event = "Emergency FOMC Meeting";
  const std::string today = platform::system_clock().local().date_key();
  zetrona::testing::FakeHttpServer feed;
  zetrona::testing::ScriptedAnswer answer;
  answer.body = Json{{"data", {{"rows", Json::array({{{"eventName", event}, {"country", "United States"}, {"importance", 3},
                                                      {"gmt", today + "T15:00:00Z"}, {"consensus", "4.50%"}}})}}}}.dump();
  feed.script("GET", "/api/calendar/economicevents", answer);

  zetrona::testing::TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  fs::copy(fs::path(ZT_TEST_SOURCE_DIR).parent_path() / "ui", app / "ui", fs::copy_options::recursive);
  fs::copy_file(fs::path(ZETRONA_BINARY_DIR) / "zetrona", app / "zetrona");
  zetrona::testing::write_text(app / "config.json",
                               Json{{"econ_calendar_url", feed.base_url()}, {"econ_calendar_referer", "http://feed.test/"}}.dump(2));
  std::string script = slurp(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/calendar_automation.js");
  script.replace(script.find("@EVENT@"), 7, event);
  zetrona::testing::write_text(dir / "automation.js", script);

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
  ASSERT_TRUE(zetrona::testing::wait_until(
      [&] { return auto_value(app, "DONE") || auto_value(app, "FAILED") || !program.running(); }, 180s))
      << slurp(dir / "program.out");
  ASSERT_FALSE(auto_value(app, "FAILED").has_value()) << *auto_value(app, "FAILED") << "\n" << slurp(dir / "program.out");
  EXPECT_EQ(auto_value(app, "DAYS"), "14");
  EXPECT_NE(auto_value(app, "TODAY").value_or("").find("15:00high" + event + "Prévu 4.50%"), std::string::npos)
      << auto_value(app, "TODAY").value_or("<absent>");
  const auto asked = feed.requests_to("/api/calendar/economicevents");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].query, "date=" + today);
  EXPECT_EQ(asked[0].header("Referer"), "http://feed.test/");
  EXPECT_NE(slurp(dir / "program.out").find("📅 Calendrier économique démarré (Nasdaq)"), std::string::npos);
  EXPECT_TRUE(fs::exists(app / "economic_calendar_cache.json"));

  fs::path shot = fs::path(ZETRONA_BINARY_DIR) / "tests" / "desktop_calendar_panel.png";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(zetrona::testing::wait_until(
      [&] {
        zetrona::testing::run_output({"import", "-window", "root", shot.string()}, {{"DISPLAY", x.display()}});
        return fs::exists(shot) && fs::file_size(shot) > 10000;
      },
      20s));
  program.terminate();
}
