// The settings view and its savers through the bridge, on a private settings file and a memory
// secret store: the defaults, secrets that never leave the program, the profile keys per mode,
// the older cost keys, a save that could not be written, and savers racing cost additions.
#include "app/bridge_settings.hpp"
#include "app/scanner_api.hpp"
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/cost_counter.hpp"
#include "core/telegram_notify.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace zetrona;
using zetrona::testing::write_text;

namespace {

class BridgeSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    core::override_folders({dir.path(), dir.path(), false});
    core::set_config_path(dir / "config.json");
    store = std::make_shared<platform::MemorySecretStore>();
    core::set_secret_store(store);
    platform::set_env_var("ANTHROPIC_API_KEY", "");
    app::register_settings_methods(api, {});
  }
  void TearDown() override { platform::set_env_var("ANTHROPIC_API_KEY", ""); }
  Json call(const std::string& method, Json args = Json::array()) {
    return platform::parse_json(api.call(method, args)).value();
  }
  zetrona::testing::TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> store;
  app::ScannerAPI api;
};

TEST_F(BridgeSettings, EmptyFileGivesEveryDefault) {
  Json c = call("get_config");
  const Json expected = Json::parse(R"({
    "api_key": "", "lang": "fr", "theme": "dark", "trader_profile": {}, "trader_profile_intraday": {},
    "trader_profile_crypto": {}, "trader_profile_forex": {}, "watchlist": [], "budget": 0, "cost_scan": 0,
    "cost_chart": 0, "cost_jv": 0, "cost_alpha": 0, "claude_model": "claude-sonnet-4-6", "mobile_api_key": "",
    "mobile_api_port": 8748, "ibkr_host": "127.0.0.1", "ibkr_port": 7497, "bitunix_api_key": "",
    "bitunix_api_secret": "", "kraken_api_key": "", "kraken_api_secret": "", "oanda_api_key": "",
    "oanda_account_id": "", "oanda_practice": true, "auto_reload": false, "default_mode": "intraday",
    "telegram_bot_token": "", "telegram_chat_id": ""})");
  for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(c[it.key()], it.value()) << it.key();
  for (const char* key : core::SECRET_KEYS) EXPECT_EQ(c[std::string(key) + "_set"], false) << key;
  EXPECT_TRUE(c["local_ip"].is_string());
  EXPECT_EQ(c["available_models"], app::builtin_models());  // no models.json, no key to ask with
  EXPECT_EQ(call("get_anthropic_status"), Json::parse(R"({"ok": false, "key_len": 0})"));
}

TEST_F(BridgeSettings, SecretsReachNoAnswerNorLogLine) {
  const std::map<std::string, std::string> planted = {
      {"anthropic_api_key", "sk-ant-PLANTED-anthropic-77"}, {"bitunix_api_secret", "PLANTED-bitunix-secret"},
      {"kraken_api_secret", "PLANTED-kraken-secret"},        {"oanda_api_key", "PLANTED-oanda-token"},
      {"telegram_bot_token", "123:PLANTED-telegram"},        {"mobile_api_key", "PLANTED-mobile-key"}};
  for (const auto& [k, v] : planted) ASSERT_TRUE(store->set(k, v));
  write_text(dir / "config.json", R"({"telegram_chat_id": "42", "oanda_account_id": "101-1"})");

  ::testing::internal::CaptureStdout();
  std::vector<std::string> answers;
  answers.push_back(api.call("get_config", Json::array()));
  answers.push_back(api.call("get_anthropic_status", Json::array()));
  answers.push_back(api.call("save_telegram", Json::array({"", " 43 "})));  // token untouched
  answers.push_back(api.call("save_api_key", Json::array({""})));
  answers.push_back(api.call("save_trader_profile", Json::array({R"({"capital": 1000, "risk": 1})", "intraday"})));
  answers.push_back(api.call("get_config", Json::array()));
  std::string out = ::testing::internal::GetCapturedStdout();

  for (const auto& [k, v] : planted) {
    EXPECT_EQ(out.find(v), std::string::npos) << k;
    for (const auto& a : answers) EXPECT_EQ(a.find(v), std::string::npos) << k << " in " << a;
  }
  Json c = platform::parse_json(answers.back()).value();
  EXPECT_EQ(c["anthropic_api_key_set"], true);
  EXPECT_EQ(c["telegram_bot_token_set"], true);
  EXPECT_EQ(c["bitunix_api_key_set"], false);
  EXPECT_EQ(c["telegram_chat_id"], "43");
  EXPECT_EQ(c["oanda_account_id"], "101-1");
  // The empty fields kept what was stored; the phone's key comes only when asked for.
  EXPECT_EQ(store->get("telegram_bot_token"), "123:PLANTED-telegram");
  EXPECT_EQ(store->get("anthropic_api_key"), "sk-ant-PLANTED-anthropic-77");
  EXPECT_EQ(call("get_mobile_api_key")["mobile_api_key"], "PLANTED-mobile-key");
  EXPECT_EQ(call("get_anthropic_status"), Json::parse(R"({"ok": true, "key_len": 27})"));
}

TEST_F(BridgeSettings, ProfileKeysPerMode) {
  struct Case {
    Json args;
    std::set<std::string> written;
  };
  const std::vector<Case> cases = {
      {Json::array({R"({"capital": 1})"}), {"trader_profile_intraday", "trader_profile"}},
      {Json::array({R"({"capital": 1})", "intraday"}), {"trader_profile_intraday", "trader_profile"}},
      {Json::array({R"({"capital": 1})", ""}), {"trader_profile"}},
      {Json::array({R"({"capital": 1})", "crypto"}), {"trader_profile_crypto"}},
      {Json::array({R"({"capital": 1})", "forex"}), {"trader_profile_forex"}},
  };
  for (const auto& k : cases) {
    write_text(dir / "config.json", "{}");
    EXPECT_EQ(api.call("save_trader_profile", k.args), R"({"ok": true})") << k.args;
    Json stored = core::load_config();
    std::set<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, k.written) << k.args;
    for (const auto& key : k.written) EXPECT_EQ(stored[key], Json::parse(R"({"capital": 1})"));
  }
  // Unseen keys of the object are stored as sent; bad JSON changes nothing.
  write_text(dir / "config.json", R"({"trader_profile_crypto": {"capital": 5}})");
  Json bad = call("save_trader_profile", Json::array({"{\"capital\": ", "crypto"}));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  EXPECT_EQ(call("save_trader_profile", Json::array({"[1]", "crypto"}))["ok"], false);
  EXPECT_EQ(core::load_config()["trader_profile_crypto"]["capital"], 5);
}

TEST_F(BridgeSettings, OlderCostKeysUntilTheNewOnesAreStored) {
  write_text(dir / "config.json", R"({"cost_cmd": 1.5, "cost_watch": 0.25})");
  Json c = call("get_config");
  EXPECT_EQ(c["cost_jv"], 1.5);
  EXPECT_EQ(c["cost_alpha"], 0.25);
  EXPECT_EQ(api.call("save_budget_state", Json::array({R"({"budget": 20, "cost_jv": 2.5, "auto_reload": true})"})),
            R"({"ok": true})");
  c = call("get_config");
  EXPECT_EQ(c["cost_jv"], 2.5);
  EXPECT_EQ(c["cost_alpha"], 0.0);  // stored as 0 when absent from the state
  EXPECT_EQ(c["budget"], 20.0);
  EXPECT_EQ(c["auto_reload"], true);
  // One value that is not a number fails the whole save.
  Json bad = call("save_budget_state", Json::array({R"({"budget": 99, "cost_scan": "beaucoup"})"}));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(core::load_config()["budget"], 20.0);
  // A negative budget or spent amount is refused, naming it; nothing is saved.
  for (const char* state : {R"({"budget": -5})", R"({"budget": 10, "cost_jv": "-0.5"})"}) {
    bad = call("save_budget_state", Json::array({state}));
    EXPECT_EQ(bad["ok"], false) << state;
    EXPECT_NE(bad["error"].get<std::string>().find(" est négatif ("), std::string::npos) << bad;
    EXPECT_EQ(core::load_config()["budget"], 20.0);
  }
  // Watchlist: anything but a list is stored as an empty list.
  EXPECT_EQ(api.call("save_watchlist", Json::array({R"({"AAPL": 1})"})), R"({"ok": true})");
  EXPECT_EQ(core::load_config()["watchlist"], Json::array());
  EXPECT_EQ(api.call("save_watchlist", Json::array({R"(["AAPL", "TSLA"])"})), R"({"ok": true})");
  EXPECT_EQ(core::load_config()["watchlist"], Json::parse(R"(["AAPL","TSLA"])"));
}

TEST_F(BridgeSettings, KeyAndModelRules) {
  struct Case {
    std::string key;
    bool ok;
  };
  for (const Case& k : std::vector<Case>{{"0123456789", false}, {"  0123456789  ", false}, {"01234567890", true}}) {
    platform::set_env_var("ANTHROPIC_API_KEY", k.key);
    Json s = call("get_anthropic_status");
    EXPECT_EQ(s["ok"], k.ok) << k.key;
    EXPECT_EQ(s["key_len"], k.key.size()) << k.key;
  }
  platform::set_env_var("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(api.call("save_api_key", Json::array({"sk-ant-new-key-1234"})), R"({"ok": true})");
  EXPECT_EQ(platform::env_var("ANTHROPIC_API_KEY"), "sk-ant-new-key-1234");
  EXPECT_EQ(store->get("anthropic_api_key"), "sk-ant-new-key-1234");

  write_text(dir / "config.json", R"({"claude_model": "claude-opus-4-6"})");
  EXPECT_EQ(api.call("save_claude_model", Json::array({"   "})), R"({"ok": true})");
  EXPECT_EQ(core::load_config()["claude_model"], "claude-opus-4-6");
  EXPECT_EQ(api.call("save_claude_model", Json::array({" claude-sonnet-4-5 "})), R"({"ok": true})");
  EXPECT_EQ(core::load_config()["claude_model"], "claude-sonnet-4-5");
}

TEST_F(BridgeSettings, UnwritableSettingsAnswerNotSaved) {
  write_text(dir / "blocker", "x");
  core::set_config_path(dir / "blocker" / "config.json");  // its folder is a file: nothing can be written
  ::testing::internal::CaptureStdout();
  const std::vector<std::pair<std::string, Json>> savers = {
      {"save_lang", Json::array({"en"})},
      {"save_theme", Json::array({"light"})},
      {"save_default_mode", Json::array({"crypto"})},
      {"save_claude_model", Json::array({"claude-opus-4-6"})},
      {"save_telegram", Json::array({"1:T", "2"})},
      {"save_trader_profile", Json::array({R"({"capital": 1})", "crypto"})},
      {"save_watchlist", Json::array({"[]"})},
      {"save_budget_state", Json::array({"{}"})},
  };
  for (const auto& [method, args] : savers) {
    Json r = call(method, args);
    EXPECT_EQ(r["ok"], false) << method;
    EXPECT_EQ(r["error"], app::SAVE_FAILED_ERROR) << method;
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(BridgeSettings, ModelListSources) {
  // A development run with a key asks the configured service, newest id first.
  zetrona::testing::FakeMessagesApi fake;
  fake.set_known_models({"claude-sonnet-4-6", "claude-haiku-4-5-20251001", "claude-opus-4-8", "other-model"});
  write_text(dir / "config.json", R"({"anthropic_base_url": ")" + fake.base_url() + R"("})");
  ASSERT_TRUE(store->set("anthropic_api_key", fake.api_key()));
  ::testing::internal::CaptureStdout();
  Json listed = app::_load_available_models();
  EXPECT_EQ(listed, Json::parse(R"([
    {"value": "claude-sonnet-4-6", "label": "claude-sonnet-4-6", "recommended": true},
    {"value": "claude-opus-4-8", "label": "claude-opus-4-8", "recommended": false},
    {"value": "claude-haiku-4-5-20251001", "label": "claude-haiku-4-5-20251001", "recommended": false}])"));
  // models.json of the data folder wins as it stands; a broken one falls through.
  write_text(dir / "models.json", R"({"models": [{"value": "m1", "label": "Un"}]})");
  EXPECT_EQ(app::_load_available_models(), Json::parse(R"([{"value": "m1", "label": "Un"}])"));
  write_text(dir / "models.json", R"({"models": )");
  EXPECT_EQ(app::_load_available_models(), listed);
  // A refused key ends in the built-in list.
  ASSERT_TRUE(store->set("anthropic_api_key", "sk-ant-wrong-key-000"));
  EXPECT_EQ(app::_load_available_models(), app::builtin_models());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🤖 Modèles depuis Anthropic API (3)"), std::string::npos);
  EXPECT_NE(out.find("📋 Modèles depuis models.json (1)"), std::string::npos);
  EXPECT_NE(out.find("⚠️ models.json : "), std::string::npos);
  EXPECT_NE(out.find("⚠️ Anthropic models API : HTTP 401"), std::string::npos);
  EXPECT_NE(out.find("📋 Modèles hardcodés (fallback)"), std::string::npos);
}

TEST_F(BridgeSettings, TelegramSavedTrimmedThenTested) {
  zetrona::testing::FakeTelegram bot("123:secretTOKEN", "42");
  write_text(dir / "config.json", std::string(R"({")") + core::TELEGRAM_API_URL_KEY + R"(": ")" + bot.base_url() + R"("})");
  EXPECT_EQ(call("test_telegram"), Json::parse(R"({"ok": false, "error": "token/chat_id absents de config.json"})"));
  EXPECT_EQ(api.call("save_telegram", Json::array({" 123:secretTOKEN ", " 42 "})), R"({"ok": true})");
  EXPECT_EQ(call("test_telegram"), (Json{{"ok", true}}));
  ASSERT_EQ(bot.messages().size(), 1u);
  EXPECT_EQ(bot.messages()[0].chat_id, "42");
  bot.set_mode(zetrona::testing::FakeTelegram::Mode::unauthorized);
  Json r = call("test_telegram");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r.dump().find("secretTOKEN"), std::string::npos);
}

TEST_F(BridgeSettings, SaversBesideCostAdditionsConcurrency) {
  constexpr int kThreads = 8, kRounds = 25;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        Json p = {{"capital", t * 1000 + i}, {"risk", 1}};
        api.call("save_trader_profile", Json::array({platform::dump_compact(p), "m" + std::to_string(t)}));
      }
    });
    ts.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) core::_accumulate_cost("cost_jv", 0.125);
    });
  }
  for (auto& t : ts) t.join();
  ::testing::internal::GetCapturedStdout();
  Json c = core::load_config();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(c["trader_profile_m" + std::to_string(t)]["capital"], t * 1000 + kRounds - 1) << t;
  EXPECT_DOUBLE_EQ(c["cost_jv"].get<double>(), kThreads * kRounds * 0.125);
}

}  // namespace
