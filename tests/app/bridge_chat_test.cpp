// The chat and chart bridge methods: the ticker picked out of a command line, the command and the
// analysis on workers pushing their result, the image arguments the page may send, and the file
// dialog's answer (two images read whole, cancelled, too large).
#include "app/bridge_chat.hpp"

#include "app/core_stores.hpp"
#include "app/recording_host.hpp"
#include "app/bridge_fixture.hpp"
#include "core/scan_cache.hpp"
#include "fakes/test_support.hpp"
#include "platform/digest.hpp"
#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace zetrona;
namespace fs = std::filesystem;

namespace {

TEST(CommandTicker, LastRunThatIsNotACommandWord) {
  const std::pair<const char*, const char*> rows[] = {
      {"scan TSLA vs NVDA", "NVDA"},
      {"squeeze", "TICKER"},
      {"", "TICKER"},
      {"détail score acme", "ACME"},
      {"update", "TICKER"},
      {"ABCDEFGHIJKL", "KL"},
      {"brk.b update", "B"},
      {"Détail Score", "TAIL"},  // the accented letter splits the word: "tail" is no command word
      {"check dilution warrants", "TICKER"},
  };
  for (const auto& [cmd, ticker] : rows) EXPECT_EQ(app::command_ticker(cmd), ticker) << cmd;
}

TEST(ChartImages, EveryFormThePageMaySend) {
  const Json one = {{"b64", "AAAA"}, {"mime", "image/png"}};
  const std::pair<Json, size_t> rows[] = {
      {Json::array({one, one}), 2}, {one, 1}, {Json(Json::array({one}).dump()), 1}, {Json(one.dump()), 1},
      {Json("pas du json"), 0},     {Json(), 0}, {Json(42), 0},
  };
  for (const auto& [arg, n] : rows) EXPECT_EQ(app::chart_images(arg).size(), n) << arg;
}

class ChatBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    app::test::install_core_stores(dir, clock, "http://127.0.0.1:9");
    platform::set_env_var("ANTHROPIC_API_KEY", "");
    api.set_window(window);
    api.set_host(&host);
    app::register_chat_methods(api);
  }
  void TearDown() override {
    workers.wait_idle();
    app::test::release_core_stores();
  }
  std::vector<Json> pushed(const std::string& callback) {
    std::vector<Json> out;
    const std::string head = "window." + callback + "(`";
    for (const auto& s : window->taken())
      if (s.rfind(head, 0) == 0)
        out.push_back(Json::parse(app::test::template_value(s.substr(head.size(), s.size() - head.size() - 2))));
    return out;
  }
  std::string call(const std::string& method, const Json& args) {
    ::testing::internal::CaptureStdout();
    std::string answer;
    try {
      answer = api.call(method, args);
    } catch (...) {
      printed = ::testing::internal::GetCapturedStdout();
      throw;
    }
    workers.wait_idle();
    printed = ::testing::internal::GetCapturedStdout();
    return answer;
  }

  zetrona::testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 26, 10, 15)};
  platform::TrackedExecutor workers;
  app::ScannerAPI api{&workers};
  std::shared_ptr<app::test::RecordingWindow> window = std::make_shared<app::test::RecordingWindow>();
  app::test::RecordingHost host;
  std::string printed;
};

TEST_F(ChatBridge, CommandPicksItsTickerAndPushesItsResult) {
  EXPECT_EQ(call("execute_command", Json::array({"  update TSLA vs NVDA  ", "crypto"})), app::ASYNC_ANSWER);
  EXPECT_NE(printed.find("⚡ Commande : update TSLA vs NVDA | Ticker : NVDA [crypto]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("✅ Commande terminée : update TSLA vs NVDA"), std::string::npos);
  EXPECT_EQ(pushed("_onCmdResult"), std::vector<Json>({{{"error", "Aucun scan en cache pour NVDA — lance un scan d'abord"}}}));

  window->clear();
  core::_cache_set("intraday", "ACME", {{"news_full", "Texte `avec` \\ et ${x}"}, {"news_url", "https://a.example"}});
  call("execute_command", Json::array({"détail news ACME"}));
  EXPECT_EQ(pushed("_onCmdResult"), std::vector<Json>({{{"type", "news"}, {"ticker", "ACME"},
                                                        {"content", "Texte `avec` \\ et ${x}"}, {"url", "https://a.example"}}}));
}

TEST_F(ChatBridge, ChartAnalysisPrintsItsImagesAndQuestion) {
  const std::string question = std::string(70, 'q') + "é";
  const Json one = {{"b64", "AAAA"}, {"mime", "image/png"}};
  EXPECT_EQ(call("analyze_chart", Json::array({one.dump(), question, "fr"})), app::ASYNC_ANSWER);
  EXPECT_NE(printed.find("📊 Analyse chart (1 image) — question: " + std::string(60, 'q') + "\n"), std::string::npos) << printed;
  call("analyze_chart", Json::array({Json::array({one, one}), "q"}));
  EXPECT_NE(printed.find("📊 Analyse chart (2 images) — question: q"), std::string::npos) << printed;
  call("analyze_chart", Json::array({"{illisible", ""}));
  EXPECT_NE(printed.find("📊 Analyse chart (0 image) — question: "), std::string::npos) << printed;
  // No key in the environment: each analysis answers at once, before any request.
  for (const Json& r : pushed("_onChartResult")) EXPECT_EQ(r, (Json{{"type", "chart_error"}, {"content", "Clé API manquante."}}));
  EXPECT_EQ(pushed("_onChartResult").size(), 3u);
}

TEST_F(ChatBridge, ImageDialogReadsTheFirstTwoChosenFiles) {
  const std::string png("\x89PNG\r\n\x1A\nDATA", 12);
  zetrona::testing::write_text(dir / "a.PNG", png);
  zetrona::testing::write_text(dir / "b.capture", "\xFF\xD8\xFFJPEG");
  zetrona::testing::write_text(dir / "c.png", png);
  host.chosen = {dir / "a.PNG", dir / "b.capture", dir / "c.png"};
  Json got = Json::parse(call("open_image_dialog", Json::array()));
  ASSERT_EQ(got.size(), 2u) << got;
  EXPECT_EQ(got[0], (Json{{"path", (dir / "a.PNG").string()}, {"filename", "a.PNG"}, {"b64", platform::base64_encode(png)},
                          {"mime", "image/png"}}));
  EXPECT_EQ(got[1]["mime"], "image/jpeg");  // unknown extension
  EXPECT_EQ(got[1]["b64"], platform::base64_encode("\xFF\xD8\xFFJPEG"));
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_TRUE(host.dialogs[0].second);  // several files allowed
  EXPECT_EQ(host.dialogs[0].first.front(), "*.png");

  host.chosen.clear();
  EXPECT_EQ(call("open_image_dialog", Json::array()), "null");

  const fs::path big = dir / "big.png";
  zetrona::testing::write_text(big, "");
  fs::resize_file(big, app::IMAGE_MAX_BYTES + 1);
  host.chosen = {dir / "c.png", big};
  got = Json::parse(call("open_image_dialog", Json::array()));
  EXPECT_EQ(got, (Json{{"error", "Image trop lourde : big.png (3.8 Mo) — 3.8 Mo maximum par image."}}));
  host.chosen = {dir / "absent.png"};
  EXPECT_THROW(call("open_image_dialog", Json::array()), std::exception);
}

}  // namespace
