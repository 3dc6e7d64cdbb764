// The end-of-day batch over a day's journal, its sweep being the engine's own `reconcile_journal`
// on the in-process broker's fills: what is reviewed and what is left out, the trade on an
// estimate reconciled before its prompt, the model asked only for what is not judged yet, one
// body of records at the account backend (after a refresh), and a failed sync sent again without
// asking the model twice.
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "engine/jorvane_trade_fixture.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/fake_messages_api.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_postmortem.hpp"
#include "selection/postmortem_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace zetrona::engine::test {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;
using testing::FakeAccountBackend;
using testing::FakeMessagesApi;
using testing::FakeUsage;

struct PostMortemBatchTest : TradeFixture {
  FakeMessagesApi api;
  FakeAccountBackend backend{[this] { return clock.epoch(); }};
  std::shared_ptr<core::AuthClient> auth;
  std::string today;
  std::map<std::string, std::string> ids;  // ticker -> journal id

  PostMortemBatchTest() {
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), std::chrono::milliseconds(2000), std::chrono::milliseconds(10000),
                                   &clock});
    auth = testing::bind_account_backend(backend, clock, dir / "dist" / "auth_token.json",
                                         FakeAccountBackend::make_jwt(clock.epoch() + 86400));
    today = clock.local().format("%Y-%m-%d");
  }
  ~PostMortemBatchTest() override {
    core::configure_claude_client({});
    platform::set_env_var("ANTHROPIC_API_KEY", "");
    core::set_auth_client(nullptr);
  }

  std::string journalled(const std::string& ticker, Json data) {
    data["jorvane"] = true;
    auto id = core::_add_to_journal(ticker, data, "intraday");
    EXPECT_TRUE(id.has_value());
    return ids[ticker] = id.value_or("");
  }
  Json entry(const std::string& ticker) {
    for (const auto& e : journal())
      if (e.value("id", "") == ids[ticker]) return e;
    return nullptr;
  }

  // The day: AAA bought and stopped at the broker but journalled on the engine's estimate, BBB
  // and CCC closed and reconciled (CCC already judged), then four that are not reviewed: an
  // unconfirmed close, one without P&L, a trade picked from the manual scanner, and yesterday's.
  void build_day() {
    auto yesterday = journalled("GGG", {{"reason", "STOP_HIT"}, {"pnl", -4.0}});
    Json all = journal();
    for (auto& e : all)
      if (e["id"] == yesterday) e["date"] = platform::local_parts(clock.now() - std::chrono::hours(24)).date_key();
    ASSERT_TRUE(core::_save_journal_raw(all));
    journalled("FFF", {{"reason", "TAPE_EXIT"}, {"pnl", 6.0}, {"scan_source", "manual"}});
    journalled("EEE", {{"reason", "KILL_SWITCH"}});
    journalled("DDD", {{"reason", "STOP_HIT"}, {"pnl", -9.0}, {"unconfirmed_close", true}});
    journalled("CCC", {{"reason", "TARGET_HIT"}, {"pnl", 25.0}, {"entry", 3.0}, {"stop", 2.9}, {"intended_qty", 50}});
    core::mark_postmortem_done(ids["CCC"], Json{{"post_verdict", "WIN"}, {"post_analysis", "Bonne lecture du carnet."},
                                                {"post_error_type", nullptr}, {"post_bias_flag", nullptr}});
    journalled("BBB", {{"reason", "TAPE_EXIT"}, {"pnl", 8.0}, {"entry", 4.0}, {"stop", 3.9}, {"intended_qty", 40}});

    const double t0 = clock.epoch();
    ibkr.set_spread("AAA", 0.04);
    ibkr.set_price("AAA", 2.00);
    ibkr.place_limit_order("AAA", 100, 2.05);
    at_price("AAA", 1.90, 600);
    ibkr.close_position("AAA", "long");
    journalled("AAA", {{"reason", "STOP_HIT"}, {"pnl", -10.0}, {"entry", 2.0}, {"signal_entry", 2.0},
                       {"posted_limit", 2.05}, {"stop", 1.9}, {"target", 2.4}, {"intended_qty", 100},
                       {"entry_time", t0}, {"direction", "long"}, {"squeeze_score", 7}});
    ASSERT_EQ(entry("AAA")["pnl_source"], nullptr);  // on the estimate
    clock.set(platform::eastern_to_wall(2026, 12, 21, 16, 20));
  }

  selection::EodPostMortem postmortem(JorvaneManager& e) {
    selection::PostMortemOptions o;
    o.clock = &clock;
    o.reconcile = [&e](bool today_only) { return e.reconcile_journal(today_only); };
    return selection::EodPostMortem(o);
  }

  int batch(selection::EodPostMortem& pm, std::string& out) {
    ::testing::internal::CaptureStdout();
    const int n = pm.run_eod_postmortem();
    out = ::testing::internal::GetCapturedStdout();
    return n;
  }

  static std::string verdict_text(const char* verdict, const char* analysis, const char* error, const char* bias) {
    Json v{{"post_verdict", verdict}, {"post_analysis", analysis}, {"post_error_type", error ? Json(error) : Json()},
           {"post_bias_flag", bias ? Json(bias) : Json()}};
    return "Voici mon analyse du trade :\n```json\n" + v.dump(2) + "\n```";
  }
};

TEST_F(PostMortemBatchTest, ReconciledReviewedAndSentOnce) {
  auto& e = make();
  build_day();
  const auto fills = ibkr.fills("AAA");
  ASSERT_EQ(fills.size(), 2u);
  api.push_text(verdict_text("LOSS", "Fill payé 2 cents au-dessus du signal, stop touché sans reprise.", "entry_quality",
                             "spread_ignored"),
                FakeUsage{1000, 100});
  api.push_text(R"({"post_verdict": "WIN", "post_analysis": "La sortie sur le tape a)", FakeUsage{1000, 100});
  // The token the program holds was replaced at the backend: one refresh, then the sync goes.
  backend.set_pair(FakeAccountBackend::make_jwt(clock.epoch() + 3600, "other-device"), "rt-1");

  auto pm = postmortem(e);
  std::string out;
  EXPECT_EQ(batch(pm, out), 3);

  // The estimate was reconciled first: the prompt shows the broker's fills.
  const Json aaa = entry("AAA");
  EXPECT_DOUBLE_EQ(aaa["entry_real"].get<double>(), fills[0].price);
  EXPECT_DOUBLE_EQ(aaa["exit_real"].get<double>(), fills[1].price);
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] " + today + " — 1 trade(s) réconcilié(s) broker avant analyse"));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] " + today + " — 3 trades à analyser..."));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM]   → AAA | STOP_HIT | $" + platform::format_fixed(aaa["pnl"].get<double>(), 2)));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM]   ⏭️ CCC — déjà analysé, réutilisé"));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] Claude error sur BBB : JSON invalide : chaîne non terminée"));

  // Two questions, the reconciled trade's first.
  const auto asked = api.received();
  ASSERT_EQ(asked.size(), 2u);
  const std::string prompt = asked[0].body["messages"][0]["content"];
  EXPECT_EQ(prompt, selection::_build_postmortem_prompt(aaa));
  EXPECT_THAT(prompt, HasSubstr("Fill réel: $" + platform::format_number(fills[0].price)));
  EXPECT_THAT(prompt, HasSubstr("Sortie réelle: $" + platform::format_number(fills[1].price)));
  EXPECT_THAT(asked[1].body["messages"][0]["content"].get<std::string>(), HasSubstr("Ticker   : BBB"));
  for (const auto& r : asked) {
    EXPECT_EQ(r.body["model"], "claude-haiku-4-5-20251001");
    EXPECT_EQ(r.body["max_tokens"], 300);
  }
  EXPECT_NEAR(platform::num_or(core::load_config(), "cost_postmortem", 0), 0.003, 1e-9);

  // One body of three records, newest first, after one refresh.
  EXPECT_EQ(backend.refresh_requests(), 1u);
  ASSERT_EQ(backend.journal_syncs().size(), 1u);
  const Json sent = backend.journal_syncs()[0]["trades"];
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(r.size(), 31u);
  EXPECT_EQ(sent[0]["local_id"], ids["AAA"]);
  EXPECT_EQ(sent[1]["local_id"], ids["BBB"]);
  EXPECT_EQ(sent[2]["local_id"], ids["CCC"]);
  EXPECT_EQ(sent[0]["entry_price"], aaa["entry_real"]);
  EXPECT_EQ(sent[0]["pnl_dollars"], aaa["pnl"]);
  EXPECT_EQ(sent[0]["post_error_type"], "entry_quality");
  EXPECT_EQ(sent[0]["post_bias_flag"], "spread_ignored");
  EXPECT_EQ(sent[1]["post_verdict"], "WIN");
  EXPECT_THAT(sent[1]["post_analysis"].get<std::string>(), HasSubstr("Post-mortem indisponible : JSON invalide"));
  EXPECT_EQ(sent[2]["post_analysis"], "Bonne lecture du carnet.");
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] Token expiré (401) — refresh + retry"));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] ✅ Sync OK — 3/3 trades"));
  EXPECT_EQ(pm.last_run_date(), today);

  // On the entries: the real verdict stored, the fallback not (asked again by a later batch).
  EXPECT_EQ(aaa["post_mortem_done"], true);
  EXPECT_EQ(aaa["post_verdict"], "LOSS");
  EXPECT_EQ(aaa["post_error_type"], "entry_quality");
  EXPECT_FALSE(entry("BBB").contains("post_mortem_done"));
  EXPECT_EQ(entry("CCC")["post_analysis"], "Bonne lecture du carnet.");
  for (const char* t : {"DDD", "EEE", "FFF", "GGG"}) EXPECT_FALSE(entry(t).contains("post_mortem_done")) << t;
}

TEST_F(PostMortemBatchTest, FailedSyncSentAgainWithTheStoredVerdicts) {
  auto& e = make();
  build_day();
  api.push_text(verdict_text("LOSS", "Stop touché.", nullptr, nullptr), FakeUsage{1000, 100});
  api.push_text("{\"post_verdict\": \"WIN\", \"post_analysis\": \"La sor", FakeUsage{1000, 100});
  backend.set_sync_mode(FakeAccountBackend::Mode::server_error);

  auto pm = postmortem(e);
  std::string out;
  EXPECT_EQ(batch(pm, out), 3);
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] ⚠️ Sync Bexmoor échouée — analyse conservée en local (re-sync au prochain "
                             "batch, sans re-appel Claude)"));
  EXPECT_EQ(pm.last_run_date(), "");  // the day is not done
  EXPECT_EQ(api.requests(), 2u);

  // The next try: only the trade whose answer was unreadable goes back to the model.
  backend.set_sync_mode(FakeAccountBackend::Mode::normal);
  api.push_text(verdict_text("WIN", "Sortie au tape juste avant le retournement.", nullptr, nullptr), FakeUsage{1000, 100});
  clock.advance(seconds(300));
  EXPECT_EQ(batch(pm, out), 3);
  EXPECT_EQ(api.requests(), 3u);
  EXPECT_THAT(api.received()[2].body["messages"][0]["content"].get<std::string>(), HasSubstr("Ticker   : BBB"));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM]   ⏭️ AAA — déjà analysé, réutilisé"));
  ASSERT_EQ(backend.journal_syncs().size(), 1u);
  const Json sent = backend.journal_syncs()[0]["trades"];
  EXPECT_EQ(sent[0]["post_analysis"], "Stop touché.");
  EXPECT_EQ(sent[1]["post_analysis"], "Sortie au tape juste avant le retournement.");
  EXPECT_EQ(entry("BBB")["post_mortem_done"], true);
  EXPECT_EQ(pm.last_run_date(), today);
}

}  // namespace
}  // namespace zetrona::engine::test
