// The chart analysis and the macro check against the fake Messages API, which checks image blocks
// as the service does: the content built from the images and the question, the skill or the
// built-in instruction, one request whatever fails, nothing sent without a key or an image, and
// the cost (the chart's counter, the macro's searches).
#include "app/scanner_chart.hpp"

#include "app/core_stores.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/test_support.hpp"
#include "platform/digest.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeAccountBackend;
using zetrona::testing::FakeJson;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::FakeUsage;

namespace {

const std::string kPng = platform::base64_encode(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
const std::string kJpeg = platform::base64_encode(std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10));

Json image(const std::string& b64, const std::string& mime) { return {{"b64", b64}, {"mime", mime}}; }

class ChartAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = app::test::install_core_stores(dir, clock, backend.base_url());
    core::reset_skill_loader();
    const std::string access = FakeAccountBackend::make_jwt(clock.epoch() + 3600);
    backend.set_pair(access, "rt-chart-1");
    auth->save_tokens(access, "rt-chart-1");
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
    core::save_config({{"claude_model", "claude-sonnet-4-6"}});
  }
  void TearDown() override {
    app::test::release_core_stores();
    core::configure_claude_client({});
    core::reset_skill_loader();
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }
  Json chart(const Json& images, const std::string& question, const std::string& lang = "fr") {
    ::testing::internal::CaptureStdout();
    std::string text = app::run_chart_analysis(images, question, lang);
    printed = ::testing::internal::GetCapturedStdout();
    return Json::parse(text);
  }
  Json macro(const std::string& lang = "fr") {
    app::MacroOptions o;
    o.clock = &clock;
    ::testing::internal::CaptureStdout();
    std::string text = app::run_macro_check(lang, o);
    printed = ::testing::internal::GetCapturedStdout();
    return Json::parse(text);
  }
  double cost_chart() const { return platform::num_or(core::load_config(), "cost_chart", 0); }

  zetrona::testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 26, 10, 15)};
  FakeMessagesApi api;
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  std::shared_ptr<core::AuthClient> auth;
  std::string printed;
};

// What the user message holds: text blocks as their text, image blocks as "<image/...>".
std::vector<std::string> shape(const FakeJson& content) {
  std::vector<std::string> out;
  for (const auto& b : content)
    out.push_back(b["type"] == "text" ? b["text"].get<std::string>() : "<" + b["source"]["media_type"].get<std::string>() + ">");
  return out;
}

TEST_F(ChartAnalysis, ContentFromTheImagesAndTheQuestion) {
  backend.add_skill("chart-analyzer", "SKILL CHART");
  struct Row {
    Json images;
    const char* question;
    std::vector<std::string> content;
  };
  const Row rows[] = {
      {Json::array({image(kPng, "image/png"), image(kJpeg, "image/jpeg"), image(kPng, "image/png")}), "  Niveaux clés ?\n",
       {"[3 charts fournis — analyse multi-timeframe]", "Chart 1 :", "<image/png>", "Chart 2 :", "<image/jpeg>", "Niveaux clés ?"}},
      {Json::array({image(kPng, "image/png"), image(kJpeg, "image/jpeg")}), "",
       {"[2 charts fournis — analyse multi-timeframe]", "Chart 1 :", "<image/png>", "Chart 2 :", "<image/jpeg>", "Analyse ces charts."}},
      {Json::array({image(kJpeg, "image/jpeg")}), "   ", {"<image/jpeg>", "Analyse ce chart."}},
  };
  double counted = 0;
  for (const Row& r : rows) {
    api.push_text("Tendance haussière.\nRésistance 2.40", FakeUsage{1500, 400, 1000, 0});
    Json got = chart(r.images, r.question);
    ASSERT_EQ(got["type"], "chart") << got;
    EXPECT_EQ(got["content"], "Tendance haussière.\nRésistance 2.40");
    // 1500 x 3 + 400 x 15 + 1000 x 0.3 per million
    EXPECT_EQ(got["token_stats"], (Json{{"input", 1500}, {"output", 400}, {"cache_read", 1000}, {"cache_write", 0},
                                        {"total", 1900}, {"cost_usd", 0.0108}, {"charts", r.images.size()}}));
    counted += 0.0108;
    EXPECT_NEAR(cost_chart(), counted, 1e-9);
    const FakeJson body = api.received().back().body;
    EXPECT_EQ(shape(body["messages"][0]["content"]), r.content);
    EXPECT_EQ(body["system"], FakeJson::array({{{"type", "text"}, {"text", "SKILL CHART"}, {"cache_control", {{"type", "ephemeral"}}}}}));
    EXPECT_EQ(body["max_tokens"], 3000);
    EXPECT_EQ(body["model"], "claude-sonnet-4-6");
    EXPECT_FALSE(body.contains("tools"));
  }
  EXPECT_TRUE(api.refused().empty());
}

TEST_F(ChartAnalysis, BuiltInInstructionWithoutTheSkillAndTheEnglishSuffix) {
  api.push_text("ok");
  ASSERT_EQ(chart(Json::array({image(kPng, "image/png")}), "", "en")["type"], "chart");
  EXPECT_EQ(api.received().back().body["system"][0]["text"],
            std::string(app::CHART_BUILTIN_SKILL) + "\n\n[LANG:en] — Respond ENTIRELY in English.");
}

TEST_F(ChartAnalysis, FailuresMakeOneRequestOrNone) {
  const Json one = Json::array({image(kPng, "image/png")});
  struct Row {
    const char* name;
    std::function<void()> script;
    std::string key;
    Json images;
    size_t requests;
    const char* content;  // start of the chart_error text
  };
  const Row rows[] = {
      {"premier bloc pas du texte",
       [this] {
         api.push_content(FakeJson::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "x"}, {"input", FakeJson::object()}},
                                           {{"type", "text"}, {"text", "après"}}}));
       },
       api.api_key(), one, 1, "Erreur : le premier bloc de la réponse n'est pas du texte (tool_use)"},
      {"529 surchargé", [this] { api.push_error(529, "overloaded_error", "Overloaded"); }, api.api_key(), one, 1,
       "Erreur : Erreur API Anthropic 529 (overloaded_error) : Overloaded"},
      {"modèle retiré", [this] { api.push_error(404, "not_found_error", "model: claude-sonnet-4-6"); }, api.api_key(), one, 1,
       "Erreur : Erreur API Anthropic 404"},
      {"image qui ne correspond pas à son type", [] {}, api.api_key(), Json::array({image(kJpeg, "image/png")}), 1,
       "Erreur : Erreur API Anthropic 400 (invalid_request_error) : messages.0.content.0.image.source.base64.data: Image does "
       "not match the provided media type image/png"},
      {"sans clé", [] {}, "", one, 0, "Clé API manquante."},
      {"sans image", [] {}, api.api_key(), Json::array(), 0, "Aucune image lisible"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    core::save_config({{"cost_chart", 0}});
    platform::set_env_var("ANTHROPIC_API_KEY", r.key);
    const size_t before = api.requests();
    r.script();
    Json got = chart(r.images, "q");
    EXPECT_EQ(got["type"], "chart_error");
    EXPECT_EQ(got["content"].get<std::string>().rfind(r.content, 0), 0u) << got;
    EXPECT_EQ(api.requests() - before, r.requests);
    EXPECT_EQ(cost_chart(), 0);
    EXPECT_EQ(got.dump().find(api.api_key()), std::string::npos);
  }
}

TEST_F(ChartAnalysis, MacroCheckRequestJoinedTextAndSearchesInTheCost) {
  api.push_text_around_searches("Voici le point macro :\n```json\n{\"type\": \"macro\", \"events\": [],", 2,
                                "\"summary\": \"Semaine calme — aucun catalyseur macro majeur identifié.\"}\n```",
                                FakeUsage{2000, 300});
  Json got = macro();
  EXPECT_EQ(got["type"], "macro");
  EXPECT_EQ(got["events"], Json::array());
  EXPECT_EQ(got["summary"], app::MACRO_CALM_SUMMARY);
  // 2000 x 3 + 300 x 15 per million, and two searches at 0.01
  EXPECT_EQ(got["token_stats"],
            (Json{{"input", 2000}, {"output", 300}, {"total", 2300}, {"web_searches", 2}, {"cost_usd", 0.0305}}));
  const FakeJson body = api.received().back().body;
  EXPECT_EQ(body["tools"], FakeJson::array({{{"type", "web_search_20250305"}, {"name", "web_search"}}}));
  EXPECT_EQ(body["max_tokens"], 1024);
  const std::string system = body["system"];
  EXPECT_EQ(system.rfind("Tu es un assistant macro-économique", 0), 0u);
  EXPECT_NE(system.find("\n\nRéponds UNIQUEMENT en JSON valide, sans texte avant ni après, sans markdown."), std::string::npos);
  const std::string user = body["messages"][0]["content"];
  EXPECT_EQ(user.rfind("Date d'aujourd'hui : Sunday 26 July 2026\n", 0), 0u) << user;
  EXPECT_NE(user.find("Maximum 5 événements."), std::string::npos);
  EXPECT_EQ(platform::num_or(core::load_config(), "cost_scan", 0), 0);

  api.push_text("{\"type\": \"macro\", \"events\": [], \"summary\": \"calm\"}");
  macro("en");
  EXPECT_NE(api.received().back().body["system"].get<std::string>().find("Respond ONLY in English."), std::string::npos);

  api.push_error(500, "api_error", "Internal server error");
  got = macro();
  EXPECT_EQ(got, (Json{{"type", "macro_error"}, {"summary", "Erreur : Erreur API Anthropic 500 (api_error) : Internal server error"}}));
  EXPECT_EQ(api.requests(), 3u);
  platform::set_env_var("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(macro(), (Json{{"type", "macro_error"}, {"summary", "Clé API manquante."}}));
  EXPECT_EQ(api.requests(), 3u);
}

}  // namespace
