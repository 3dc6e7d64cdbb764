// The page's panels in Debian's chromium (playwright-core) against a stub bridge: each file of
// tests/page/ is one node test run. A missing browser, node or package fails the test.
#include "fakes/child_process.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "build_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Runs `node --test tests/page/<name>.test.js`; answers (exit code, output).
std::pair<int, std::string> run_page_test(const std::string& name) {
  const fs::path src = ZT_TEST_SOURCE_DIR;
  const fs::path modules = src / "node" / "node_modules" / "playwright-core";
  if (!fs::exists(modules)) {
    std::system(("cd '" + (src / "node").string() + "' && npm ci --no-audit --no-fund --loglevel=error >/dev/null").c_str());
  }
  const std::string cmd = "ZT_PAGE_HELPER='" + (fs::path(ZT_HELPER_DIR) / "page_bridge").string() + "' ZT_SHOT_DIR='" +
                          (fs::path(ZT_HELPER_DIR).parent_path() / "page").string() + "' node --test --test-reporter=spec '" +
                          (src / "page" / (name + ".test.js")).string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void expect_page_test(const std::string& name) {
  ASSERT_TRUE(zetrona::testing::program_exists("node")) << "node absent : scripts/install-deps";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium absent : scripts/install-deps";
  auto [code, out] = run_page_test(name);
  EXPECT_EQ(code, 0) << out;
}

}  // namespace

TEST(PagePanels, Settings) { expect_page_test("settings"); }
TEST(PagePanels, BrokersAndMarkets) { expect_page_test("brokers_markets"); }
TEST(PagePanels, Jorvane) { expect_page_test("jorvane"); }
TEST(PagePanels, ScannerJournalAndCalculator) { expect_page_test("scanner"); }
TEST(PagePanels, MobilePageAndDebugConsole) { expect_page_test("mobile"); }
TEST(PagePanels, Calendar) { expect_page_test("calendar"); }
TEST(PagePanels, ChatAndCharts) { expect_page_test("chat"); }
TEST(PagePanels, AbsentValuesFailuresThemeAndLayout) { expect_page_test("values"); }
