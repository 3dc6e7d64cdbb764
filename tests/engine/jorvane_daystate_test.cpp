// The day state as the engine uses it: AI accounting in the status record, the cost cap with its
// Telegram alert, restricted tickers of the attached broker, and the watchlist in the data folder.
#include "engine/jorvane.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/telegram_notify.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

namespace zetrona::engine {
namespace {

using platform::FakeClock;
using testing::FakeTelegram;
using testing::SimBroker;
using testing::TempDir;

constexpr const char* kToken = "123456:AAH-dayTOKEN";

struct JorvaneDayState : ::testing::Test {
  TempDir dir;
  FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 10, 0)};
  FakeTelegram bot{kToken, "42"};
  platform::TrackedExecutor executor;
  JorvaneDayState() {
    core::override_folders({dir.path(), dir.path(), false});
    core::set_config_path(dir / "config.json");
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    secrets->set("telegram_bot_token", kToken);
    core::set_secret_store(secrets);
    core::set_telegram_executor(&executor);
    // Saved last, once the folder and config path point into the temporary directory. The API URL
    // is the fake bot's own address, so an alert lands in bot.messages().
    core::save_config({{"telegram_chat_id", "42"}, {"telegram_api_url", bot.base_url()}});
  }
  ~JorvaneDayState() override {
    // Alerts run on the executor, so queued sends must finish while the bot is still alive and
    // before the global pointer is cleared.
    executor.wait_idle();
    core::set_telegram_executor(nullptr);
  }
  static int count(const JorvaneManager& jv, const std::string& code) {
    int n = 0;
    for (const auto& e : jv.log_tail(1000)) n += e.event == code;
    return n;
  }
};

TEST_F(JorvaneDayState, CostCapAlertsOnceAndTheStatusShowsTheCounters) {
  ::testing::internal::CaptureStdout();
  // The stored date is the fixture clock's own day, so the 19.99 counts towards today. Adding
  // 0.0123 and 0.004 gives 20.0063, which crosses the cap yet prints as $20.00.
  core::save_config({{"jv_daily_cost_date", "2026-12-21"}, {"jv_daily_cost", 19.99}});
  JorvaneManager jv(nullptr, clock);
  EXPECT_TRUE(jv._check_cost_cap_gate());
  // The call marked "scan" raises session_scans and the unmarked one session_ops. Tokens add up
  // over both: 1500 + 200 + 400 + 30 = 2130. The ops cost and token_stats hold just the second
  // call's 0.004.
  jv._account_tokens({{"input", 1500}, {"output", 200}, {"cost_usd", 0.0123}}, "[#1] candidat retenu", "scan");
  jv._account_tokens({{"input", 400}, {"output", 30}, {"cost_usd", 0.004}}, "tape-entrée");
  EXPECT_FALSE(jv._check_cost_cap_gate());
  // The gate refuses again, but the event and the message must stay at one each.
  EXPECT_FALSE(jv._check_cost_cap_gate());
  executor.wait_idle();
  std::string out = ::testing::internal::GetCapturedStdout();

  Json s = jv.status_dict();
  EXPECT_EQ(s["session_scans"], 1);
  EXPECT_EQ(s["session_ops"], 1);
  EXPECT_EQ(s["session_tokens"], 2130);
  EXPECT_EQ(s["session_cost_usd"], 0.0163);
  EXPECT_EQ(s["session_cost_ops_usd"], 0.004);
  EXPECT_EQ(s["token_stats"]["cost_usd"], 0.004);
  EXPECT_EQ(count(jv, "COST_CAP_REACHED"), 1);
  EXPECT_NE(out.find("] [WARN] COST_CAP_REACHED -- 🛑 Plafond coût Claude atteint ($20.00 ≥ $20.00)"), std::string::npos)
      << out;
  auto sent = bot.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].text.find("plafond coût atteint"), std::string::npos);
  EXPECT_NE(sent[0].text.find("$20.00"), std::string::npos);
}

TEST_F(JorvaneDayState, RestrictedTickersFollowTheAttachedBrokerAndTheWatchlistIsOnDisk) {
  SimBroker ibkr(clock, "IBKR");
  SimBroker kraken(clock, "Kraken");
  ::testing::internal::CaptureStdout();
  JorvaneManager jv(&ibkr, clock);
  jv._restricted_add("abcd", "No trading permissions for this contract");
  EXPECT_EQ(jv._restricted_tickers(), std::set<std::string>{"ABCD"});
  jv.set_broker(&kraken);
  EXPECT_TRUE(jv._restricted_tickers().empty());
  jv.set_broker(nullptr);
  // With no broker attached the entry is stored under the key "?:WXYZ", so it does not mix with
  // the ABCD added under IBKR. Tickers are upper-cased on the way in.
  jv._restricted_add("wxyz", "?");
  EXPECT_EQ(jv._restricted_tickers(), std::set<std::string>{"WXYZ"});
  EXPECT_TRUE(platform::parse_json(testing::slurp(dir / "broker_restricted.json")).value().contains("?:WXYZ"));

  // A ticker judged notrade today stays off the automatic watchlist; the trader may still add it.
  jv._scorecard->record("EFGH", selection::NOTRADE, 1.0);
  jv._add_to_watchlist("EFGH", "tape_rejected", 4);
  jv._add_to_watchlist("IJKL", "tape_rejected", 4, 3.21, "contrat");
  jv._add_to_watchlist("EFGH", "manual");
  EXPECT_EQ(count(jv, "WATCHLIST_SKIP"), 1);
  Json list = jv.get_watchlist();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ticker"], "IJKL");
  // The purge reports one entry, yet the list keeps both: the first one's reason becomes
  // notrade_requalif, and the second engine reads that back from disk.
  EXPECT_EQ(jv._watchlist_purge_notrade(Json::array({{{"ticker", "IJKL"}, {"verdict_class", "disqualified"}}})), 1);

  // A new engine (a restart) finds the watchlist again.
  JorvaneManager again(nullptr, clock);
  list = again.get_watchlist();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["reason"], "notrade_requalif");
  EXPECT_EQ(again.remove_from_watchlist("efgh"), Json({{"ok", true}}));
  EXPECT_EQ(again.clear_watchlist(), Json({{"ok", true}}));
  EXPECT_TRUE(again.get_watchlist().empty());
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zetrona::engine
