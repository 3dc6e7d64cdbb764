#include "app/startup.hpp"

#include "fakes/test_support.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zetrona;

TEST(Startup, WindowTitleFromTheStoredVersion) {
  EXPECT_EQ(app::window_title(Json::object()), "Zetrona AI");
  EXPECT_EQ(app::window_title(Json{{"app_version", "   "}}), "Zetrona AI");
  EXPECT_EQ(app::window_title(Json{{"app_version", " 2.4.1 "}}), "Zetrona AI v2.4.1");
  EXPECT_EQ(app::window_title(Json{{"app_version", 3}}), "Zetrona AI");
}

TEST(Startup, PagesBesideTheProgramReplaceThePackagedOnes) {
  zetrona::testing::TempDir dir;
  std::filesystem::create_directories(dir / "exe/ui");
  EXPECT_EQ(app::choose_assets_root(dir / "exe", dir / "packaged"), dir / "packaged");
  zetrona::testing::write_text(dir / "exe/ui/index.html", "<!DOCTYPE html>");
  EXPECT_EQ(app::choose_assets_root(dir / "exe", dir / "packaged"), dir / "exe");
}

TEST(Startup, WebViewStorageUnderLocalAppDataElseHome) {
  const char* old_local = std::getenv("LOCALAPPDATA");
  std::string saved = old_local ? old_local : "";
  setenv("LOCALAPPDATA", "/data/local", 1);
  EXPECT_EQ(app::webview_storage_dir(), std::filesystem::path("/data/local/ZetronaAI/webview"));
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(app::webview_storage_dir(), platform::home_dir() / "ZetronaAI" / "webview");
  if (old_local) setenv("LOCALAPPDATA", saved.c_str(), 1);
}
