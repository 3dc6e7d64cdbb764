#include "app/scanner_api.hpp"

#include "app/recording_host.hpp"
#include "app/singletons.hpp"
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

using namespace zetrona;
namespace cb = zetrona::app::page_callbacks;
using zetrona::app::test::RecordingHost;
using zetrona::app::test::RecordingWindow;

namespace {
// What a page's template literal yields for the escaped text (the reverse of the escaping, as a
// script engine reads `\\`, `\`` and `\$`).
std::string template_value(const std::string& escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) {
      out += escaped[++i];
      continue;
    }
    EXPECT_NE(escaped[i], '`') << "backtick left unescaped in " << escaped;
    if (escaped[i] == '$' && i + 1 < escaped.size()) {
      EXPECT_NE(escaped[i + 1], '{') << escaped;
    }
    out += escaped[i];
  }
  return out;
}

// The text argument of `window.<name>(`...`)`.
std::string pushed_text(const std::string& script, const std::string& name) {
  std::string head = "window." + name + "(`";
  auto at = script.find(head);
  EXPECT_NE(at, std::string::npos) << script;
  if (at == std::string::npos || script.size() < at + head.size() + 2) return "";
  return template_value(script.substr(at + head.size(), script.size() - at - head.size() - 2));
}
}  // namespace

TEST(PagePush, EscapesForATemplateLiteral) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {R"({"a":"plain"})", R"({"a":"plain"})"},
      {R"({"p":"C:\\dir"})", R"({"p":"C:\\\\dir"})"},
      {"`cmd`", "\\`cmd\\`"},
      {"${x} and $y and {z}", "\\${x} and $y and {z}"},
      {"\\${", "\\\\\\${"},
      {"$${", "$\\${"},
      {"été € 😀", "été € 😀"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(app::escape_template_literal(k.in), k.out) << k.in;
    EXPECT_EQ(template_value(app::escape_template_literal(k.in)), k.in);
  }
}

TEST(PagePush, ScriptForms) {
  EXPECT_EQ(app::push_script(cb::CmdResult, R"({"a":1})"), "window._onCmdResult(`{\"a\":1}`)");
  EXPECT_EQ(app::push_script(cb::ForexBoardResult, "[]"),
            "if(typeof window._onForexBoardResult==='function')window._onForexBoardResult(`[]`)");
  EXPECT_EQ(app::push_script(cb::EconCalSurprise, R"({"changes":[{"k":"a\\b"}]})"),
            R"(window.onEconCalSurprise({"changes":[{"k":"a\\b"}]}))");
  EXPECT_EQ(app::push_script(cb::EconCalRefresh), "if(typeof window.onEconCalRefresh==='function')window.onEconCalRefresh()");
  EXPECT_EQ(app::push_script(cb::JvRefreshStatus), "if(typeof window.jvRefreshStatus==='function')window.jvRefreshStatus()");
}

TEST(ScannerApiConcurrency, AsyncWorkPushesItsResultOrAnErrorRecord) {
  platform::TrackedExecutor workers;
  app::ScannerAPI api(&workers);
  auto window = std::make_shared<RecordingWindow>();

  // Before the window exists: the work runs, the answer is the async marker, nothing is pushed.
  std::atomic<bool> ran{false};
  EXPECT_EQ(api.run_async(cb::CmdResult, [&] { ran = true; return std::string("{}"); }), R"({"__async": true})");
  workers.wait_idle();
  EXPECT_TRUE(ran);
  EXPECT_NO_THROW(api.push(cb::JvStatusResult, "{}"));
  EXPECT_NO_THROW(api.push_refresh_status());

  api.set_window(window);
  const std::string text = "a\\b `c` ${d} é😀";
  api.run_async_record(cb::CmdResult, [&] { return Json{{"ok", true}, {"message", text}}; });
  api.run_async(cb::ScanResult, []() -> std::string { throw std::runtime_error("bourse fermée"); });
  workers.wait_idle();
  auto scripts = window->taken();
  ASSERT_EQ(scripts.size(), 2u);
  std::string cmd = scripts[0].find("_onCmdResult") != std::string::npos ? scripts[0] : scripts[1];
  std::string scan = scripts[0].find("_onScanResult") != std::string::npos ? scripts[0] : scripts[1];
  EXPECT_EQ(platform::parse_json(pushed_text(cmd, "_onCmdResult")).value(), (Json{{"ok", true}, {"message", text}}));
  Json err = platform::parse_json(pushed_text(scan, "_onScanResult")).value();
  EXPECT_EQ(err["ok"], false);
  EXPECT_EQ(err["success"], false);
  EXPECT_NE(err["message"].get<std::string>().find("bourse fermée"), std::string::npos);

  api.push_engine_status(R"({"state":"IDLE"})");
  EXPECT_EQ(window->taken().back(), R"(window._onJvStatusResult(`{"state":"IDLE"}`))");
}

TEST(ScannerApi, PushesGoToTheirWindows) {
  app::ScannerAPI api;
  RecordingHost host;
  auto window = std::make_shared<RecordingWindow>();
  api.set_host(&host);
  api.push(cb::PreMarketIntelUpdate, "{}");  // no window yet: nothing anywhere
  api.set_window(window);
  api.push(cb::PreMarketIntelUpdate, R"({"t":1})");
  api.push(cb::PreMarketIntelDebug, R"({"t":2})");
  api.push_refresh_status();
  ASSERT_EQ(host.every, std::vector<std::string>{"window._onPreMarketIntelUpdate(`{\"t\":1}`)"});
  EXPECT_EQ(window->taken(),
            (std::vector<std::string>{
                "if(typeof window._onPreMarketIntelUpdate==='function')window._onPreMarketIntelUpdate(`{\"t\":2}`)",
                "if(typeof window.jvRefreshStatus==='function')window.jvRefreshStatus()"}));
}

TEST(ScannerApiConcurrency, BridgeCallsAnswerOrFail) {
  platform::TrackedExecutor workers;
  app::ScannerAPI api(&workers);
  api.add_method("echo", [](const Json& args) { return platform::dump_compact(args); });
  api.add_method("boom", [](const Json&) -> std::string { throw std::runtime_error("panne"); });
  auto handler = api.handler();
  struct Case {
    std::string method;
    Json args;
    bool ok;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"echo", Json::array({1, "x"}), true, R"([1,"x"])"},
      {"boom", Json::array(), false, "panne"},
      {"absent", Json::array(), false, "méthode inconnue : absent"},
  };
  for (const auto& k : cases) {
    std::promise<std::pair<bool, std::string>> got;
    handler(k.method, k.args, [&](bool ok, std::string v) { got.set_value({ok, v}); });
    auto [ok, value] = got.get_future().get();
    EXPECT_EQ(ok, k.ok) << k.method;
    EXPECT_EQ(value, k.value) << k.method;
  }
  workers.wait_idle();
}

TEST(ScannerApi, LanguageFallsBackToFrench) {
  zetrona::testing::TempDir dir;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  app::ScannerAPI api;
  EXPECT_EQ(api._get_lang(), "fr");  // no file
  zetrona::testing::write_text(dir / "config.json", R"({"lang": "en"})");
  EXPECT_EQ(api._get_lang(), "en");
  zetrona::testing::write_text(dir / "config.json", R"({"lang": )");
  EXPECT_EQ(api._get_lang(), "fr");  // unreadable settings
}

TEST(ScannerApi, EngineEventsPushTheStatusRecord) {
  zetrona::testing::TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  platform::FakeClock clock{platform::eastern_to_wall(2026, 3, 2, 9, 30, 0)};
  engine::JorvaneManager jv(nullptr, clock);
  app::ScannerAPI api;
  auto window = std::make_shared<RecordingWindow>();
  api.set_window(window);
  app::connect_engine_status(jv, api);
  jv._log_event("TEST_EVENT", "détail `x` ${y}");
  auto scripts = window->taken();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], app::push_script(cb::JvStatusEvent, platform::dump_compact(jv.status_dict())));
  Json status = platform::parse_json(pushed_text(scripts[0], "_onJvStatusResult")).value();
  EXPECT_EQ(status["state"], "IDLE");
  ASSERT_FALSE(status["log"].empty());
  EXPECT_EQ(status["log"].back()["detail"], "détail `x` ${y}");
  // The end of a trade asks the page to refresh through the same window.
  ASSERT_TRUE(jv.seams().push_refresh_status);
  jv.seams().push_refresh_status();
  scripts = window->taken();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], app::push_script(cb::JvRefreshStatus));
}
