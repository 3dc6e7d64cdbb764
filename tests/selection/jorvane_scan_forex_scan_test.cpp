#include "selection/jorvane_scan_forex.hpp"

#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

using namespace zetrona;
using namespace std::chrono_literals;
using namespace selection;
using platform::utc_to_wall;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::FakeUsage;
using zetrona::testing::TempDir;

namespace {

// SimBroker with forex quotes in the adapter's ForexQuote shape.
class ForexSim : public zetrona::testing::SimBroker {
 public:
  using SimBroker::SimBroker;
  std::map<std::string, Json> fx;
  Json get_forex_quote(const std::string& pair) override {
    auto it = fx.find(pair);
    return it == fx.end() ? Json::object() : it->second;
  }
};

Json quote(const std::string& pair, Json bid, Json ask, double last, double spread, Json atr = nullptr) {
  return {{"pair", pair}, {"bid", bid}, {"ask", ask}, {"last", last}, {"high_24h", last * 1.01},
          {"low_24h", last * 0.99}, {"spread_pips", spread}, {"atr_h1_pips", atr}};
}

class ForexScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    core::override_folders({dir.path(), dir.path(), false});
    core::save_config({{"trader_profile_forex", {{"capital", 10000}, {"risk", 1}, {"rr", 2}}}});
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
    core::_skill_cache().set("jorvane-forex", "FOREX SKILL");
    broker.fx["EURUSD"] = quote("EURUSD", 1.0849, 1.0851, 1.0850, 2.0);
    broker.fx["USDJPY"] = quote("USDJPY", 149.99, 150.01, 150.0, 2.0, 12.0);
    broker.fx["EURJPY"] = quote("EURJPY", 162.49, 162.51, 162.5, 2.0);
    broker.fx["GBPUSD"] = quote("GBPUSD", nullptr, 1.27, 0, 0);  // no CFD subscription
  }
  void TearDown() override {
    core::configure_claude_client({});
    core::_skill_cache().set("jorvane-forex", "");
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }
  Json scan(ForexScanOptions o = {}) {
    o.broker = o.broker ? o.broker : &broker;
    o.clock = &clock;
    ::testing::internal::CaptureStdout();
    std::string text = run_jorvane_scan_forex(o);
    printed = ::testing::internal::GetCapturedStdout();
    return Json::parse(text);
  }
  static std::string answer(const std::string& winner, const std::string& direction, const std::string& extra = "") {
    return "```json\n{\"ranked\": [{\"pair\": \"" + winner + "\", \"direction\": \"" + direction +
           "\", \"score\": 7.5, \"confidence\": 50, \"entry\": 1.0850, \"stop\": 1.0830, \"target\": 1.0860, "
           "\"sl_pips\": 20, \"mss_confirmed\": true, \"flags\": []" +
           extra + "}], \"winner\": \"" + winner +
           "\", \"winner_rationale\": \"FVG H4 + MSS\", \"asia_range\": \"1.0830-1.0860\", "
           "\"no_trade_reason\": \"rien de propre\", \"next_kill_zone\": \"New York\"}\n```";
  }

  TempDir dir;
  FakeMessagesApi api;
  platform::FakeClock clock{utc_to_wall(2026, 12, 23, 8, 0)};  // Wednesday, London
  ForexSim broker{clock};
  std::string printed;
};

TEST_F(ForexScanTest, BuyWinnerIsSizedWithItsTargetRaisedToTheProfileRatio) {
  api.push_text(answer("EURUSD", " BUY "), FakeUsage{1000, 200, 0, 0, 3});
  const Json r = scan();
  ASSERT_EQ(r["status"], "ok") << r.dump(1);
  const Json& c = r["candidate"];
  EXPECT_EQ(c["direction"], "long");
  EXPECT_EQ(r["ranked"][0]["direction"], "long");  // written back into the model's list
  EXPECT_DOUBLE_EQ(c["target"].get<double>(), 1.089);
  EXPECT_DOUBLE_EQ(c["sl_pips"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(c["tp2_pips"].get<double>(), 40.0);
  EXPECT_EQ(c["units"], 28000);  // 10,000 x 1 % x 0.75 (score) x 0.75 (confidence 50)
  EXPECT_DOUBLE_EQ(c["risk_amount_usd"].get<double>(), 56.0);
  EXPECT_EQ(c["sizing"], "28,000 units @ 1.08500 · SL 20.0 pips · risk $56.00 (75% du max)");
  EXPECT_EQ(c["flags"], Json::array({"none"}));
  EXPECT_EQ(c["kill_zone"], "London");
  EXPECT_EQ(c["session_bias"], "neutral");
  EXPECT_EQ(r["scanned"], 3);
  EXPECT_EQ(r["no_trade_reason"], "");
  EXPECT_EQ(r["scan_time_utc"], "08:00 UTC");
  // 1000 x 3 + 200 x 15 per million, plus three searches at 0.01.
  EXPECT_DOUBLE_EQ(r["token_stats"]["cost_usd"].get<double>(), 0.036);

  ASSERT_EQ(api.received().size(), 1u);
  const auto body = api.received()[0].body;
  EXPECT_EQ(body["max_tokens"], 6000);
  EXPECT_EQ(body["tools"][0]["max_uses"], 4);  // three pairs with data + 1
  const std::string user = body["messages"][0]["content"].dump();
  EXPECT_NE(user.find("parmi 3 paires"), std::string::npos);
  EXPECT_EQ(user.find("GBPUSD"), std::string::npos);  // no bid: left out of the prompt
  EXPECT_NE(printed.find("GBPUSD"), std::string::npos);
  const std::string system = body["system"].dump();
  EXPECT_NE(system.find("KILL ZONE ACTIVE : London (07:00–10:00 UTC)"), std::string::npos);
}

TEST_F(ForexScanTest, HoldOrUnscannedWinnerGivesNoTradeWithTheCostKept) {
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {{"hold", answer("EURUSD", "hold")},
               {"invented pair", answer("NZDUSD", "long")},
               {"pair without bid", answer("GBPUSD", "long")},
               {"incoherent bracket", answer("EURUSD", "short")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    api.push_text(c.text);
    const Json r = scan();
    EXPECT_EQ(r["status"], "no_trade");
    EXPECT_TRUE(r["candidate"].is_null());
    EXPECT_EQ(r["no_trade_reason"], "rien de propre");
    EXPECT_TRUE(r["token_stats"].is_object());
  }
}

TEST_F(ForexScanTest, DirectionOutsideTheProfileAndMaxUnits) {
  core::save_config({{"trader_profile_forex",
                      {{"capital", 10000}, {"risk", 1}, {"rr", 2}, {"forex_max_units", 20500}, {"jv_direction", "short"}}}});
  api.push_text(answer("EURUSD", "long"));
  EXPECT_EQ(scan()["status"], "no_trade");
  core::save_config({{"trader_profile_forex", {{"capital", 10000}, {"risk", 1}, {"rr", 2}, {"forex_max_units", 20500}}}});
  api.push_text(answer("EURUSD", "buy"));
  EXPECT_EQ(scan()["candidate"]["units"], 20000);
}

// Metals trade in ounces: $1,000 of risk over a $10 gold stop is 100 oz, where whole thousands
// would have been none. Pairs stay in thousands.
TEST_F(ForexScanTest, MetalsAreSizedInOuncesAndPairsInThousands) {
  core::save_config({{"trader_profile_forex", {{"capital", 100000}, {"risk", 1}, {"rr", 2}}}});
  broker.fx["XAUUSD"] = quote("XAUUSD", 2399.99, 2400.01, 2400.0, 2.0);
  broker.fx["XAGUSD"] = quote("XAGUSD", 29.999, 30.001, 30.0, 2.0);
  const struct {
    const char* pair;
    double entry, stop, target;
    long long units;
    double risk_usd;
  } cases[] = {
      {"XAUUSD", 2400.0, 2390.0, 2430.0, 100, 1000.0},    // 1000 pips at 0.01 $/oz
      {"XAGUSD", 30.0, 29.7, 31.0, 3333, 999.9},          // 300 pips at 0.001 $/oz: 3,333.3 oz
      {"EURUSD", 1.0850, 1.0827, 1.0900, 434000, 998.2},  // 23 pips: 434,782 units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pair);
    const Json plan = {{"ranked",
                        {{{"pair", c.pair}, {"direction", "long"}, {"score", 9.5}, {"confidence", 80}, {"entry", c.entry},
                          {"stop", c.stop}, {"target", c.target}, {"mss_confirmed", true}}}},
                       {"winner", c.pair}};
    api.push_text(plan.dump());
    const Json r = scan();
    ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
    const Json& k = r["candidate"];
    EXPECT_EQ(k["units"], c.units);
    EXPECT_DOUBLE_EQ(k["risk_amount_usd"].get<double>(), c.risk_usd);
    EXPECT_LE(k["risk_amount_usd"].get<double>(), 1000.0);  // within 1 % of the account
    EXPECT_EQ(k["sizing"].get<std::string>().rfind(platform::with_thousands(c.units) + " units @ ", 0), 0u);
  }
}

TEST_F(ForexScanTest, AnswersBeforeTheModel) {
  clock.set(utc_to_wall(2026, 12, 26, 8, 0));  // Saturday
  Json r = scan();
  EXPECT_EQ(r["status"], "no_trade");
  EXPECT_EQ(r["kill_zone_active"], false);
  EXPECT_EQ(r["message"], "Marché forex fermé (week-end) — prochaine: London 07:00 UTC (lundi)");
  clock.set(utc_to_wall(2026, 12, 23, 10, 0));
  r = scan();
  EXPECT_EQ(r["message"], "Hors Kill Zone (10:00 UTC) — prochaine: New York 13:00 UTC");
  EXPECT_EQ(r["minutes_to_next_kz"], 180);
  clock.set(utc_to_wall(2026, 12, 23, 8, 0));
  core::save_config({{"trader_profile_forex", {{"forex_sessions", {"New York"}}}}});
  r = scan();
  EXPECT_EQ(r["kill_zone_active"], true);
  EXPECT_EQ(r["message"], "Session London désactivée dans le profil trader");
  core::save_config({{"trader_profile_forex", {{"forex_pairs", {"GBPUSD", "XAUUSD"}}}}});
  r = scan();
  EXPECT_EQ(r["message"], "Aucune donnée valide — paires sans abonnement : ['GBPUSD', 'XAUUSD']");
  broker.set_connected(false);
  core::save_config({{"trader_profile_forex", {{"capital", 1}}}});
  r = scan();
  EXPECT_EQ(r["status"], "no_trade");
  EXPECT_EQ(r["scanned"], 0);
  EXPECT_EQ(api.requests(), 0u);
}

TEST_F(ForexScanTest, ModelFailureCarriesTheTokenStats) {
  api.push_text("Je ne peux pas répondre.", FakeUsage{1000, 100});
  Json r = scan();
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"].get<std::string>().rfind("Erreur analyse Claude : ", 0), 0u);
  EXPECT_EQ(r["scanned"], 3);
  ASSERT_TRUE(r["token_stats"].is_object());
  EXPECT_EQ(r["token_stats"]["input"], 1000);
  api.push_error(400, "invalid_request_error", "bad");
  r = scan();
  EXPECT_EQ(r["status"], "error");
  EXPECT_FALSE(r.contains("token_stats"));  // no call completed, nothing paid
}

}  // namespace
