// A whole stock scan through the real Interactive Brokers adapter on the fake TWS and the fake
// Messages API: gainers, quote, volume profile, 5-minute structure, borrow and daily ladder from
// TWS, the ranking from the model, and the answer with its corrected plan, its cost booked in the
// settings and its scan log.
#include "analysis/daily_context.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "selection/jorvane_scan.hpp"
#include "tws_scan_fixture.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::FakeBar;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::FakeUsage;
using zetrona::testing::TempDir;

namespace {

std::string day_text(int month, int day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "2026%02d%02d", month, day);
  return buf;
}

TEST(ScanModelIbkrConcurrency, StockScanEndToEnd) {
  if (!platform::tzdb_available()) FAIL() << "no time-zone database (tzdata is installed by scripts/install-deps)";
  TempDir dir;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  core::override_folders({dir.path(), dir.path(), false});
  core::save_config({{"trader_profile_intraday", {{"capital", 1000}, {"risk", 2}, {"rr", 2}}}, {"cost_jv", 0.5}});
  analysis::clear_cache();

  selection::test::TwsScanDesk desk{"ACME", 4242};
  FakeMessagesApi api;
  platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
  core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &desk.clock});
  core::_skill_cache().set("jorvane", "STOCK SKILL");

  desk.set_runner_tape();
  std::vector<FakeBar> daily;  // 43 completed days below a wall at 2.50
  for (int d = 1; d <= 30; ++d) daily.push_back({day_text(6, d), 1.5, d % 5 == 0 ? 2.5 : 1.7, 1.4, 1.6, 100000});
  for (int d = 1; d <= 13; ++d) daily.push_back({day_text(7, d), 1.5, 1.65, 1.45, 1.6, 100000});
  desk.fake.set_bars("ACME", "1 day", daily);
  ASSERT_TRUE(desk.connect());

  std::vector<std::pair<std::string, Json>> logs;
  selection::ScanSeams seams;
  seams.clock = &desk.clock;
  seams.fund_profile = [](const std::string&) {
    return Json{{"float_shares", 8000000}, {"sector", "Healthcare"}, {"shortName", "Acme"}};
  };
  seams.raw_dump_dir = dir / "raw";
  seams.post_scan_log = [&](const std::string& t, const std::string& mode, const Json& rec) {
    logs.push_back({t + " " + mode, rec});
  };
  selection::JorvaneScanArgs args;
  args.ibkr_manager = &desk.ib;

  api.push_search_then_text(
      R"({"ranked": [{"ticker": "ACME", "score": 4, "verdict_class": "go", "direction": "long", "entry": 2.00,
          "stop": 1.90, "target": 2.10, "qty": 50, "catalyst": "FDA", "confidence": 70, "custom": [1]}],
          "winner": "ACME", "winner_rationale": "squeeze HTB"})",
      2, FakeUsage{3000, 500, 1000, 200});
  ::testing::internal::CaptureStdout();
  const Json r = Json::parse(selection::run_jorvane_scan(args, seams));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  desk.ib.disconnect();

  ASSERT_EQ(r["status"], "ok") << r.dump(1) << printed;
  const Json& cand = r["candidate"];
  EXPECT_EQ(cand["ticker"], "ACME");
  EXPECT_DOUBLE_EQ(cand["target"].get<double>(), 2.2);
  EXPECT_EQ(cand["qty"], 160);
  EXPECT_EQ(cand["catalyst"], "FDA");
  EXPECT_EQ(cand["rationale"], "squeeze HTB");
  EXPECT_EQ(r["ranked"][0]["custom"], Json::array({1}));  // other keys pass through
  EXPECT_EQ(r["scanned"], 1);
  EXPECT_EQ(r["filtered"], 1);
  EXPECT_EQ(r["scan_time"], "July 14 2026 10:30 ET");
  EXPECT_EQ(r["is_premarket"], false);

  // The request as the service received it.
  ASSERT_EQ(api.received().size(), 1u);
  const auto body = api.received()[0].body;
  EXPECT_EQ(body["max_tokens"], 6000);
  EXPECT_EQ(body["tools"][0]["max_uses"], 2);  // at least two searches for stocks
  EXPECT_EQ(body["system"][0]["text"], "STOCK SKILL");
  EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_EQ(body["system"][1]["text"].get<std::string>().rfind("---\n## INSTRUCTION JORVANE 🦅 — MODE SÉLECTION AUTONOME", 0), 0u);
  const std::string user = body["messages"][0]["content"];
  EXPECT_NE(user.find("1. ACME — $"), std::string::npos) << user;
  EXPECT_NE(user.find(" | Secteur: Healthcare | Exchange: NASDAQ"), std::string::npos);
  EXPECT_NE(user.find(" | 🔒 BORROW TWS live: HARD-TO-BORROW ⚡ (carburant squeeze présent) [50000 sh dispo]"),
            std::string::npos);
  // The daily ladder, three rungs at most, each of its lines indented under the candidate.
  const auto ctx = user.find("\n   📶 CONTEXTE DAILY ACME");
  ASSERT_NE(ctx, std::string::npos) << user;
  EXPECT_NE(user.find("\n   ESCALIER", ctx), std::string::npos);
  EXPECT_LT(ctx, user.find(" | 🗓️ NEWS < 8j"));

  // Cost: (3000 x 3 + 500 x 15 + 1000 x 0.3 + 200 x 3.75) per million + 2 searches.
  const double cost = (3000 * 3.0 + 500 * 15.0 + 1000 * 0.3 + 200 * 3.75) / 1e6 + 0.02;
  EXPECT_DOUBLE_EQ(r["token_stats"]["cost_usd"].get<double>(), platform::round_to(cost, 5));
  EXPECT_EQ(r["token_stats"]["cache_read"], 1000);
  EXPECT_NEAR(platform::num_or(core::load_config(), "cost_jv", 0), 0.5 + cost, 1e-9);
  EXPECT_NE(printed.find("🦅 JORVANE résultat — winner: ACME | candidats: 1 | ws:2 ~$"), std::string::npos) << printed;

  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "ACME jorvane");
  EXPECT_EQ(logs[0].second["score_detail"], "= 4");
  EXPECT_EQ(logs[0].second["verdict_class"], "go");

  core::configure_claude_client({});
  core::_skill_cache().set("jorvane", "");
  platform::set_env_var("ANTHROPIC_API_KEY", "");
}

}  // namespace
