// The real program in its real window, on its own page files, under a private X server: one chat
// command goes through the bridge to the fake Messages API and its answer shows in the Chat panel
// as text. A test-only script drives the page (ZETRONA_TEST_AUTOMATION).
#include "app/window_automation.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/test_support.hpp"
#include "platform/json.hpp"
#include "platform/secret_store.hpp"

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

TEST(DesktopWindowPage, ChatCommandShowsTheModelsAnswer) {
  for (const char* tool : {"Xvfb", "import"})
    ASSERT_TRUE(zetrona::testing::program_exists(tool)) << tool << " manque (scripts/install-deps)";
  zetrona::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok());
  zetrona::testing::FakeMessagesApi api;
  api.push_text(R"({"type": "info", "ticker": "ACME", "content": "Float court <b>gras</b>\nrisque de dilution"})");

  zetrona::testing::TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  fs::copy(fs::path(ZT_TEST_SOURCE_DIR).parent_path() / "ui", app / "ui", fs::copy_options::recursive);
  fs::copy_file(fs::path(ZETRONA_BINARY_DIR) / "zetrona", app / "zetrona");
  zetrona::testing::write_text(dir / "automation.js", slurp(fs::path(ZT_TEST_SOURCE_DIR) / "app/fixtures/chat_automation.js"));
  Json cfg = {{"anthropic_base_url", api.base_url()}, {"claude_model", "claude-sonnet-4-6"}};
  zetrona::testing::write_text(app / "config.json", cfg.dump(2));
  fs::create_directories(app / "ZetronaAI");
  platform::FileSecretStore secrets(app / "ZetronaAI" / "zetrona_secrets.json");
  ASSERT_TRUE(secrets.set("anthropic_api_key", api.api_key()));

  std::map<std::string, std::optional<std::string>> env = {
      {"DISPLAY", x.display()},
      {"HOME", (dir / "home").string()},
      {"LOCALAPPDATA", (dir / "local").string()},
      {"APPDATA", std::nullopt},
      {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"ANTHROPIC_API_KEY", std::nullopt},
      {"ZT_IN_TEST", std::nullopt},  // the program reads its stored key from its own secret file
      {"ZETRONA_INSTANCE_LOCK", "ZetronaAI_test_" + dir.path().filename().string()},
      {"ZETRONA_TEST_AUTOMATION", (dir / "automation.js").string()}};
  zetrona::testing::ChildProcess program({(app / "zetrona").string()}, env, dir / "program.out");
  ASSERT_TRUE(zetrona::testing::wait_until(
      [&] {
        auto l = auto_lines(app);
        return value(l, "DONE") || value(l, "FAILED") || !program.running();
      },
      240s))
      << slurp(dir / "program.out");
  auto lines = auto_lines(app);
  ASSERT_FALSE(value(lines, "FAILED").has_value()) << *value(lines, "FAILED") << "\n" << slurp(dir / "program.out");
  EXPECT_EQ(value(lines, "PENDING"), "Commande en cours : que vaut ACME ? [intraday] — N s");
  EXPECT_EQ(value(lines, "ANSWER"), "info | Float court <b>gras</b>⏎risque de dilution") << slurp(dir / "program.out");
  EXPECT_EQ(value(lines, "STATUS"), "");
  ASSERT_EQ(api.received().size(), 1u);
  const std::string user = api.received()[0].body["messages"][0]["content"];
  EXPECT_EQ(user.rfind("Commande : que vaut ACME ?\nDonnées disponibles : Aucun scan en cache", 0), 0u) << user;

  fs::path shot = fs::path(ZETRONA_BINARY_DIR) / "tests" / "desktop_chat_panel.png";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(zetrona::testing::wait_until(
      [&] {
        zetrona::testing::run_output({"import", "-window", "root", shot.string()}, {{"DISPLAY", x.display()}});
        return fs::exists(shot) && fs::file_size(shot) > 10000;
      },
      20s));
  program.terminate();
}
