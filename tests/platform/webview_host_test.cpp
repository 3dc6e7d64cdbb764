#include "platform/webview_host.hpp"

#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

using namespace zetrona::platform;

TEST(WebViewHost, OnlyFilesOfThePageFolderAreOwnPages) {
  zetrona::testing::TempDir dir;
  fs::create_directories(dir / "app/ui/js");
  fs::create_directories(dir / "app/ui2");
  zetrona::testing::write_text(dir / "app/ui/index.html", "x");
  zetrona::testing::write_text(dir / "secret.html", "x");
  fs::create_symlink(dir / "secret.html", dir / "app/ui/link.html");
  fs::path ui = dir / "app/ui";
  std::string base = file_uri(ui);
  struct Case {
    std::string uri;
    bool own;
  };
  const std::vector<Case> cases = {
      {base + "/index.html", true},
      {base + "/index.html?tab=2#top", true},
      {base + "/js/panel.html", true},
      {base + "/../ui2/index.html", false},
      {base + "/%2e%2e/%2e%2e/secret.html", false},
      {base + "2/index.html", false},
      {base + "/link.html", false},  // a link that leads out of the folder
      {base, false},
      {"file://evil.example" + ui.string() + "/index.html", false},
      {"https://example.com/index.html", false},
      {"about:blank", false},
      {base + "/%00.html", false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_own_page(k.uri, ui), k.own) << k.uri;

  fs::create_directories(dir / "with space");
  EXPECT_EQ(file_uri(dir / "with space" / "é.html"), "file://" + dir.path().string() + "/with%20space/%C3%A9.html");
  EXPECT_TRUE(is_own_page(file_uri(dir / "with space" / "é.html"), dir / "with space"));
}
