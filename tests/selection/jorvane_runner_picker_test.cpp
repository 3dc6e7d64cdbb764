#include "selection/jorvane_runner_picker.hpp"

#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "selection/jorvane_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

using namespace zetrona;
using namespace std::chrono_literals;
using namespace selection;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::FakeUsage;
using zetrona::testing::SimBroker;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;

namespace {

// Closes of 5-minute bars, oldest first.
std::vector<brokers::BrokerBar> bars(std::vector<double> closes) {
  std::vector<brokers::BrokerBar> out;
  int minute = 0;
  for (double c : closes) {
    char date[40];
    std::snprintf(date, sizeof date, "20261221 10:%02d:00 US/Eastern", minute);
    minute += 5;
    out.push_back({std::string(date), c, c, c, c, 10000});
  }
  return out;
}

Json gainer(const std::string& ticker, double price, long long volume, long long avg_volume, double change) {
  return {{"ticker", ticker}, {"price", price}, {"volume", volume}, {"avg_volume", avg_volume}, {"change_pct", change}};
}

class RunnerPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    core::override_folders({dir.path(), dir.path(), false});
    std::filesystem::create_directories(dir / "skills" / "runner-picker");
    write_text(dir / "skills" / "runner-picker" / "SKILL.md", "RUNNER PICKER SKILL");
    core::reset_skill_loader();
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
  }
  void TearDown() override {
    core::configure_claude_client({});
    core::reset_skill_loader();
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }
  // A stock on the book: a price path whose highest point is `high`, and a spread in dollars.
  void stock(const std::string& t, double high, double price, double spread) {
    broker.set_price_path(t, {{clock.now() - 10min, high}, {clock.now(), price}});
    broker.set_spread(t, spread);
  }
  Json pick(const std::string& focus, double pnl = 1.26) {
    RunnerPickerSeams seams;
    seams.clock = &clock;
    seams.fund_profile = [this](const std::string& t) { return floats.count(t) ? Json{{"float_shares", floats[t]}} : Json::object(); };
    ::testing::internal::CaptureStdout();
    std::string text = run_runner_picker_scan(&broker, focus, pnl, "fr", seams);
    printed = ::testing::internal::GetCapturedStdout();
    return Json::parse(text);
  }
  // The candidates object the model received.
  Json sent_payload(size_t call) {
    const std::string user = api.received().at(call).body["messages"][0]["content"].get<std::string>();
    size_t open = user.find("```json\n");
    size_t close = user.rfind("\n```");
    return Json::parse(user.substr(open + 8, close - open - 8));
  }

  TempDir dir;
  FakeMessagesApi api;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 10, 40)};
  SimBroker broker{clock};
  std::map<std::string, double> floats;
  std::string printed;
};

TEST_F(RunnerPickerTest, MeasuresTheGainersAndAsksTheMicroModelWithoutTools) {
  stock("RPFOC", 5.0, 5.0, 0.01);
  stock("RPAA", 2.40, 2.39, 0.01);  // at the high of day
  stock("RPBB", 2.0, 2.0, 0.01);    // 90,000 shares only
  stock("RPCC", 2.0, 2.0, 0.06);    // spread about 3 %
  stock("RPDD", 3.0, 2.5, 0.005);   // float unknown, no bars
  broker.set_gainers(Json::array({gainer("RPFOC", 5.0, 900000, 100000, 40.0), gainer("RPAA", 2.3, 400000, 100000, 32.04),
                                  gainer("RPBB", 2.0, 90000, 10000, 25.0), gainer("RPCC", 2.0, 500000, 100000, 20.0),
                                  gainer("RPDD", 2.5, 300000, 0, 15.0)}));
  broker.set_bars("RPAA", "5 mins", bars({2.00, 2.10, 2.31}));
  floats["RPAA"] = 8'000'000;
  api.push_text("Voici mon analyse :\n{\"runner\": \"RPAA\", \"score\": 78.9, \"signal_type\": \"breakout\", "
                "\"alert_level\": \"confirmed\", \"reasoning\": \"Volume en accélération, cassure du HOD\", "
                "\"vs_current_position\": \"plus fort que RPFOC\"}\nBonne chance.",
                FakeUsage{1000, 200});

  const Json r = pick("rpfoc");
  EXPECT_EQ(r["runner"], "RPAA");
  EXPECT_EQ(r["score"], 78);
  EXPECT_EQ(r["signal_type"], "breakout");
  EXPECT_EQ(r["alert_level"], "confirmed");
  EXPECT_EQ(r["vs_position"], "plus fort que RPFOC");
  EXPECT_EQ(r["candidates"], Json::array({"RPAA", "RPDD"}));
  EXPECT_EQ(r["token_stats"]["cost_usd"], 0.006);
  EXPECT_EQ(r["token_stats"]["web_searches"], 0);
  EXPECT_NE(printed.find("⚡ Runner picker [10:40 ET] : runner=RPAA score=78 signal=breakout alert=confirmed"),
            std::string::npos)
      << printed;

  ASSERT_EQ(api.received().size(), 1u);
  const Json body = api.received()[0].body;
  EXPECT_EQ(body["model"], core::MICRO_MODEL);
  EXPECT_EQ(body["max_tokens"], 600);
  EXPECT_EQ(body["tools"], Json::array());
  ASSERT_EQ(body["system"].size(), 1u);  // the skill alone, no suffix block
  const std::string user = body["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(user.rfind("## DONNÉES TEMPS RÉEL — 10:40 ET\n\n```json\n{\n  \"current_position\": \"rpfoc\",", 0), 0u)
      << user;
  EXPECT_NE(user.find("\n```\n\nRetourne UNIQUEMENT le JSON de sortie défini dans le SKILL. Aucun texte avant ou après."),
            std::string::npos);
  EXPECT_EQ(user.find("RPFOC\","), std::string::npos);  // the ticker in focus is never sent

  const Json payload = sent_payload(0);
  EXPECT_EQ(payload["current_pnl_pct"], 1.3);
  EXPECT_EQ(payload["scan_time"], "10:40 ET");
  ASSERT_EQ(payload["candidates"].size(), 2u);
  const Json want_a = {{"ticker", "RPAA"},          {"price", 2.39},          {"change_pct", 32.0},
                       {"volume", 400000},          {"float_shares", 8000000.0}, {"float_traded_pct", 5.0},
                       {"relvol", 4.0},             {"relvol_prev_scan", 4.0}, {"relvol_delta", 0.0},
                       {"spread_pct", 0.42},        {"cvd_pct", nullptr},     {"hod", true},
                       {"move_5min_pct", 10.0},     {"move_prev5min_pct", 5.0}};
  EXPECT_EQ(payload["candidates"][0], want_a) << payload["candidates"][0].dump();
  const Json& d = payload["candidates"][1];
  EXPECT_EQ(d["float_shares"], 0.0);
  EXPECT_EQ(d["float_traded_pct"], 0.0);
  EXPECT_EQ(d["relvol"], 0.0);  // no average volume
  EXPECT_EQ(d["hod"], false);
  EXPECT_EQ(d["move_5min_pct"], 0.0);

  // The moves come from the broker's own history request.
  auto reqs = broker.history_requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].ticker, "RPAA");
  EXPECT_EQ(reqs[0].duration, "1800 S");
  EXPECT_EQ(reqs[0].bar_size, "5 mins");
  EXPECT_EQ(reqs[0].what_to_show, "TRADES");
  EXPECT_FALSE(reqs[0].use_rth);
  EXPECT_EQ(reqs[0].wait, platform::Duration(6s));
  EXPECT_EQ(float_memory().get("RPAA"), 8'000'000);
  EXPECT_FALSE(float_memory().get("RPDD").has_value());
}

TEST_F(RunnerPickerTest, RelativeVolumeDeltaAgainstThePreviousRescan) {
  stock("RPRV", 2.0, 2.0, 0.01);
  broker.set_gainers(Json::array({gainer("RPRV", 2.0, 400000, 100000, 30.0)}));
  api.push_text("{\"runner\": null, \"score\": 10}");
  api.push_text("{\"runner\": null, \"score\": 12}");
  pick("XXXX");
  broker.set_gainers(Json::array({gainer("RPRV", 2.0, 650000, 100000, 35.0)}));
  pick("XXXX");

  const Json first = sent_payload(0)["candidates"][0], second = sent_payload(1)["candidates"][0];
  EXPECT_EQ(first["relvol"], 4.0);
  EXPECT_EQ(first["relvol_prev_scan"], 4.0);
  EXPECT_EQ(first["relvol_delta"], 0.0);
  EXPECT_EQ(second["relvol"], 6.5);
  EXPECT_EQ(second["relvol_prev_scan"], 4.0);
  EXPECT_EQ(second["relvol_delta"], 2.5);
  EXPECT_EQ(relvol_memory().get("RPRV"), 6.5);
}

TEST_F(RunnerPickerTest, AnswersWithoutAUsableObjectKeepTheirCost) {
  stock("RPNB", 2.0, 2.0, 0.01);
  broker.set_gainers(Json::array({gainer("RPNB", 2.0, 400000, 100000, 30.0)}));

  // No brace at all: no runner, the call's stats kept.
  api.push_text("Aucun runner clair pour le moment.", FakeUsage{800, 40});
  Json r = pick("XXXX");
  EXPECT_TRUE(r["runner"].is_null());
  EXPECT_EQ(r["score"], 0);
  EXPECT_EQ(r["signal_type"], "none");
  EXPECT_EQ(r["candidates"], Json::array({"RPNB"}));
  EXPECT_EQ(r["token_stats"]["cost_usd"], 0.003);

  // A brace block that is not JSON is an error, and the paid call still reaches the accounting.
  api.push_text("{runner: RPNB, score: 80}", FakeUsage{800, 40});
  r = pick("XXXX");
  EXPECT_TRUE(r["runner"].is_null());
  EXPECT_EQ(r["score"], 0);
  EXPECT_TRUE(r["error"].is_string());
  EXPECT_EQ(r["token_stats"]["cost_usd"], 0.003);
  EXPECT_NE(printed.find("❌ run_runner_picker_scan : "), std::string::npos) << printed;

  // A model error: nothing was paid, nothing to account.
  api.push_error(400, "invalid_request_error", "bad request");
  r = pick("XXXX");
  EXPECT_TRUE(r["error"].is_string());
  EXPECT_FALSE(r.contains("token_stats"));
}

// The engine would switch to the runner: only a ticker this rescan measured and sent can be one.
TEST_F(RunnerPickerTest, OnlyASentTickerIsARunner) {
  stock("RPFOC", 5.0, 5.0, 0.01);
  stock("RPAA", 2.40, 2.39, 0.01);
  broker.set_gainers(
      Json::array({gainer("RPFOC", 5.0, 900000, 100000, 40.0), gainer("RPAA", 2.3, 400000, 100000, 32.0)}));
  struct Case {
    const char* named;
    Json runner;
    long long score;
  } cases[] = {{"RPFOC", nullptr, 0}, {"ZZZZ", nullptr, 0}, {" rpaa ", "RPAA", 85}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    api.push_text(std::string(R"({"runner": ")") + c.named + R"(", "score": 85, "alert_level": "confirmed"})");
    const Json r = pick("RPFOC");
    EXPECT_EQ(r["candidates"], Json::array({"RPAA"}));
    EXPECT_EQ(r["runner"], c.runner);
    EXPECT_EQ(r["score"], c.score);
    EXPECT_EQ(printed.find("hors des candidats envoyés") != std::string::npos, c.runner.is_null()) << printed;
  }
}

TEST_F(RunnerPickerTest, ShortAnswersBeforeTheModelCall) {
  stock("RPSA", 2.0, 2.0, 0.01);
  SimBroker offline{clock};
  offline.set_connected(false);
  EXPECT_EQ(Json::parse(run_runner_picker_scan(nullptr, "X")),
            (Json{{"runner", nullptr}, {"score", 0}, {"error", "broker non connecté"}}));
  EXPECT_EQ(Json::parse(run_runner_picker_scan(&offline, "X"))["error"], "broker non connecté");
  EXPECT_EQ(pick("X"), (Json{{"runner", nullptr}, {"score", 0}, {"reasoning", "Aucun gainer disponible"}}));
  // Only the ticker in focus and rows the filters leave out.
  broker.set_gainers(Json::array({gainer("RPSA", 2.0, 400000, 100000, 30.0), gainer("", 2.0, 400000, 1, 1.0),
                                  gainer("RPSB", 0.0, 400000, 100000, 30.0)}));
  EXPECT_EQ(pick("RPSA")["reasoning"], "Aucun candidat momentum");
  // A missing skill file ends in the error answer, before any call.
  std::filesystem::remove_all(dir / "skills");
  core::reset_skill_loader();
  Json r = pick("XXXX");
  EXPECT_TRUE(r["runner"].is_null());
  EXPECT_TRUE(r["error"].is_string());
  EXPECT_EQ(api.requests(), 0u);
}

TEST(RunnerPickerParse, WholeTextThenTheOuterBraces) {
  struct Case {
    const char* raw;
    std::optional<Json> want;
  };
  const Case cases[] = {
      {R"({"runner": "ABC", "score": 70})", Json{{"runner", "ABC"}, {"score", 70}}},
      {"Analyse :\n```json\n{\"runner\": \"ABC\", \"x\": {\"y\": 1}}\n```\nFin.",
       Json{{"runner", "ABC"}, {"x", {{"y", 1}}}}},
      {"pas de JSON ici", std::nullopt},
      {"} puis {", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_runner_answer(c.raw), c.want) << c.raw;
  // Nothing is repaired: a trailing comma or two objects side by side fail.
  EXPECT_THROW(_parse_runner_answer(R"(réponse {"runner": "ABC",})"), std::runtime_error);
  EXPECT_THROW(_parse_runner_answer(R"({"a": 1} et {"b": 2})"), std::runtime_error);
}

}  // namespace
