// The production seams reach the real selection functions, with the engine's arguments in place.
#include "engine/engine_seams.hpp"

#include "core/claude_client.hpp"
#include "engine/jorvane.hpp"
#include "fakes/fake_messages_api.hpp"
#include "jorvane_session_fixture.hpp"
#include "platform/paths.hpp"
#include "selection/jorvane_scan.hpp"
#include "selection/jorvane_waves.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace zetrona;
using namespace zetrona::engine;
using engine::test::SessionFixture;

namespace {

using DefaultSeamsTest = SessionFixture;

Json gainer(const std::string& t, double price) {
  return Json{{"symbol", t}, {"price", price}, {"volume", 1e6}, {"relvol", 5}};
}

}  // namespace

TEST_F(DefaultSeamsTest, RadarSeamsAnswerTheRealRecords) {
  EngineSeams s = default_engine_seams();
  const Json empty = s.momentum_prescan(&ibkr, {}, 10, 10.0, 3.0, 5e5);
  EXPECT_EQ(empty["hot"], Json::array());
  EXPECT_EQ(empty["base"], Json::array());
  EXPECT_EQ(empty["faded"], Json::array());
  EXPECT_EQ(empty["scanned"], 0);

  // The exclusion list and the price ceiling are the engine's, not the prescan's own defaults.
  ibkr.set_gainers(Json::array({gainer("SKIP", 5.0), gainer("DEAR", 15.0), gainer("OVER", 25.0)}));
  const Json pre = s.momentum_prescan(&ibkr, {"skip"}, 10, 20.0, 3.0, 5e5);
  EXPECT_EQ(pre["rejected"], (Json{{"prix haut", 1}})) << pre.dump();
  EXPECT_EQ(pre["scanned"], 1) << pre.dump();

  const Json burst = s.tick_burst_confirm(nullptr, "ABC");
  EXPECT_EQ(burst["insufficient"], true);
  EXPECT_EQ(burst["reason"], "broker/ticker invalide");
  EXPECT_EQ(s.reentry_context(nullptr, "ABC")["available"], false);
}

TEST_F(DefaultSeamsTest, WaveSeamsKeepTheArgumentOrder) {
  EngineSeams s = default_engine_seams();
  platform::ZonedTime et;
  et.year = 2026, et.month = 12, et.day = 21, et.weekday = 1, et.hour = 8, et.minute = 3;
  EXPECT_EQ(s.is_wave_time(et), std::optional<int>(8));
  et.minute = 30;
  EXPECT_EQ(s.is_wave_time(et), std::nullopt);

  struct Case {
    double price, vwap, pmh, ema9, cvd, aggr;
  };
  for (const Case& c : {Case{5.0, 4.8, 4.9, 4.95, 20, 70}, Case{5.0, 5.3, 5.5, 5.2, -20, 30},
                        Case{5.0, 0, 0, 0, 0, 50}}) {
    WaveRequest w{"ABC", c.price, c.vwap, c.pmh, c.ema9, c.cvd, c.aggr, 8};
    EXPECT_EQ(s.classify_wave(w), selection::classify_wave("ABC", c.price, c.vwap, c.pmh, c.ema9, c.cvd, c.aggr, 8)
                                      .to_json());
  }
}

TEST_F(DefaultSeamsTest, FloatSeamReadsTheFundamentalsCache) {
  selection::set_fund_cache(std::make_shared<selection::FundamentalsCache>(
      [](const std::string& t) {
        selection::FundLookup l;
        l.ok = t == "ABC";
        if (l.ok) l.record["float_shares"] = 12.5e6;
        else l.error = "inconnu";
        return l;
      },
      clock));
  EngineSeams s = default_engine_seams();
  EXPECT_EQ(s.float_shares("ABC"), std::optional<double>(12.5e6));
  EXPECT_EQ(s.float_shares("NOPE"), std::nullopt);
  selection::set_fund_cache(nullptr);  // the cache holds this test's clock
}

TEST_F(DefaultSeamsTest, PreMarketSeamLoadsTodaysListFromTheDataFolder) {
  {
    std::ofstream f(dir / "priority_watchlist.json");
    f << Json{{"date", clock.eastern().date_key()},
              {"watchlist", Json::array({Json{{"ticker", "PMX"}, {"score_jv", 80}, {"added_ts", clock.epoch()}}})}}
             .dump();
  }
  JorvaneManager jv(&ibkr, clock, quiet_seams());
  const Json st = jv.status_dict();
  EXPECT_EQ(st["pm_priority_count"], 1) << st.dump();
  EXPECT_EQ(st["pm_top_pick"], "PMX");
  EXPECT_EQ(st["pm_intel_running"], false);
}

TEST_F(DefaultSeamsTest, EntrySeamIsTheEngineEntry) {
  JorvaneManager jv(&ibkr, clock, quiet_seams());
  jv._state = JorvaneManager::S_FOCUS;  // a session ending meanwhile: idle, not a rescan
  jv._candidate.set(Json{{"ticker", "ABC"}, {"entry", 2.0}, {"stop", 2.1}, {"target", 2.5}});
  const Json r = jv._seams.enter_trade(jv);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(jv.log_tail(1).back().event, "BRACKET_INVALID");
  EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
  EXPECT_TRUE(jv.candidate().is_null());
  EXPECT_GT(jv._rejected_today.get().at("ABC"), clock.epoch());
  EXPECT_TRUE(ibkr.orders().empty());
  jv.join_threads();
}

namespace {

// The simulated broker with forex quotes.
class ForexSim : public zetrona::testing::SimBroker {
 public:
  using zetrona::testing::SimBroker::SimBroker;
  std::map<std::string, Json> fx;
  Json get_forex_quote(const std::string& pair) override {
    auto it = fx.find(pair);
    return it == fx.end() ? Json::object() : it->second;
  }
};

// (input x 3 + output x 15) per million + 0.01 per search: the fake's usage at the default model's rates.
double priced(const zetrona::testing::FakeUsage& u) {
  return (u.input * 3.0 + u.output * 15.0) / 1e6 + 0.01 * std::max<long long>(0, u.web_search_requests);
}

}  // namespace

TEST_F(DefaultSeamsTest, ScanSeamsReachTheScansAndEveryAnswerIsPaidForInTheSession) {
  using namespace std::chrono_literals;
  zetrona::testing::FakeMessagesApi api;
  platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
  core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
  core::_skill_cache().set("jorvane", "STOCK SKILL");
  core::_skill_cache().set("jorvane-forex", "FOREX SKILL");
  selection::set_fund_cache(std::make_shared<selection::FundamentalsCache>(
      [](const std::string&) {
        selection::FundLookup l;
        l.ok = true;
        l.record["float_shares"] = 8e6;
        return l;
      },
      clock));
  // The cache holds this test's clock: the default one is back at the end of the test.
  struct FundReset {
    ~FundReset() { selection::set_fund_cache(nullptr); }
  } fund_reset;
  core::update_config([](Json& c) {
    c["trader_profile_intraday"] = {{"capital", 1000}, {"risk", 2}};
    c["trader_profile_forex"] = {{"capital", 10000}, {"risk", 1}, {"forex_pairs", {"EURUSD", "GBPUSD"}}};
  });
  ibkr.set_price("ACME", 2.0);
  ibkr.set_quote_steps("ACME", {Json{{"bid", 1.99}, {"ask", 2.01}, {"volume", 2'000'000}}});
  ibkr.set_volume_profile("ACME", {{"cum_volume", 2'000'000}, {"avg_vol_30d", 100'000}, {"change_pct", 12.0},
                                   {"prev_close", 1.79}});
  ibkr.set_gainers(Json::array({Json{{"ticker", "ACME"}, {"change_pct", 12.0}, {"relvol", 20.0}}}));

  EngineSeams s = default_engine_seams(clock);
  JorvaneManager jv(&ibkr, clock, quiet_seams());
  std::vector<std::string> handed;
  ScanRequest req;
  req.broker = &ibkr;
  req.rejected_tickers = {"SKIP"};
  req.add_to_watchlist = [&](const std::string& t, const std::string& reason, double score, double, const std::string&,
                             double min_relvol) {
    handed.push_back(t + " " + reason + " " + platform::format_number(score) + " " + platform::format_number(min_relvol));
  };
  const std::string good =
      R"({"ranked": [{"ticker": "ACME", "score": 3, "verdict_class": "caution", "entry": 2.0, "stop": 1.9}], "winner": null})";
  const zetrona::testing::FakeUsage u1{2000, 300, 0, 0, 2}, u2{1000, 100}, u3{900, 80, 0, 0, 1}, u4{1500, 250, 0, 0, 2};
  ForexSim fx{clock};  // 10:00 ET is 15:00 UTC: the New York kill zone
  struct Step {
    const char* label;
    std::function<void()> script;
    std::function<std::string()> run;
    double cost;
    std::string status;
  } steps[] = {
      {"stock scan", [&] { api.push_text(good, u1); }, [&] { return s.run_jorvane_scan(req); }, priced(u1),
       "no_candidate"},
      {"stock scan failing twice", [&] { api.push_text("rien", u2); api.push_text("toujours rien", u3); },
       [&] { return s.run_jorvane_scan(req); }, priced(u2) + priced(u3), "error"},
      {"forex scan", [&] { api.push_text(R"({"ranked": [], "winner": null, "no_trade_reason": "calme"})", u4); },
       [&] { return s.run_jorvane_scan_forex("fr", &fx, {{"GBPUSD", clock.epoch() + 600}}); },
       priced(u4), "no_trade"},
  };
  fx.fx["GBPUSD"] = Json{{"pair", "GBPUSD"}, {"bid", 1.2699}, {"ask", 1.2701}, {"last", 1.27}, {"spread_pips", 2.0}};
  fx.fx["EURUSD"] = Json{{"pair", "EURUSD"}, {"bid", 1.0849}, {"ask", 1.0851}, {"last", 1.085}, {"spread_pips", 2.0}};
  for (auto& st : steps) {
    SCOPED_TRACE(st.label);
    st.script();
    ::testing::internal::CaptureStdout();
    const std::string text = st.run();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const Json answer = Json::parse(text);
    EXPECT_EQ(answer["status"], st.status) << answer.dump(1) << printed;
    ASSERT_TRUE(answer.contains("token_stats")) << answer.dump(1) << printed;
    const double before = jv._limits.session_costs().cost;
    jv._account_tokens(answer["token_stats"], st.label, "scan");
    EXPECT_NEAR(jv._limits.session_costs().cost - before, st.cost, 1e-9);
  }
  EXPECT_EQ(handed, std::vector<std::string>{"ACME jv_scan_caution 3.0 3.0"});
  EXPECT_EQ(api.received()[0].body["tools"][0]["max_uses"], 2);
  EXPECT_EQ(api.received()[3].body["tools"][0]["max_uses"], 2);  // EURUSD + 1; GBPUSD cools down

  core::configure_claude_client({});
  core::_skill_cache().set("jorvane", "");
  core::_skill_cache().set("jorvane-forex", "");
  platform::set_env_var("ANTHROPIC_API_KEY", "");
}

TEST_F(DefaultSeamsTest, TheEnginesBurstsWaitOnItsOwnClock) {
  JorvaneManager jv(&ibkr, clock);
  ibkr.set_price("ABC", 5.0);
  const double t0 = clock.epoch();
  const Json radar = jv._seams.tick_burst_confirm(&ibkr, "ABC");
  EXPECT_EQ(radar["insufficient"], true) << radar.dump();
  EXPECT_GE(clock.epoch() - t0, 10.0);  // the burst's 10 s went by on the virtual clock
  EXPECT_EQ(ibkr.releases("ABC"), 1);   // the radar's burst releases what it created

  const Json focus = jv._seams.focus_tick_burst(&ibkr, "ABC", clock);
  EXPECT_EQ(focus["owned"], true) << focus.dump();
  EXPECT_EQ(ibkr.releases("ABC"), 1);  // kept open for the focus, which owns it now
  EXPECT_GE(clock.epoch() - t0, 20.0);

  // The tape gate's window too: eight seconds of the engine's clock, none of the machine's.
  std::filesystem::create_directories(dir / "skills" / "tape-reader");
  zetrona::testing::write_text(dir / "skills" / "tape-reader" / "SKILL.md", "TAPE SKILL");
  core::reset_skill_loader();
  const double t1 = clock.epoch();
  const Json tape = jv._seams.run_tape_confirm(Json{{"ticker", "ABC"}}, &ibkr, 8, "fr", "LOW", "hold");
  EXPECT_EQ(tape["action"], "HOLD") << tape.dump();
  EXPECT_GE(clock.epoch() - t1, 8.0);
  core::reset_skill_loader();
}

TEST_F(DefaultSeamsTest, RunnerPickerAnswersRaiseTheSessionCostByTheirPrice) {
  zetrona::testing::FakeMessagesApi api;
  platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
  core::configure_claude_client({api.base_url(), std::chrono::milliseconds(2000), std::chrono::milliseconds(10000), &clock});
  std::filesystem::create_directories(dir / "skills" / "runner-picker");
  zetrona::testing::write_text(dir / "skills" / "runner-picker" / "SKILL.md", "RUNNER PICKER SKILL");
  core::reset_skill_loader();
  selection::set_fund_cache(std::make_shared<selection::FundamentalsCache>(
      [](const std::string&) { return selection::FundLookup{true, "", Json::object()}; }, clock));
  ibkr.set_price("RPEN", 2.0);
  ibkr.set_spread("RPEN", 0.01);
  ibkr.set_gainers(Json::array({Json{{"ticker", "RPEN"}, {"price", 2.0}, {"volume", 500000}, {"avg_volume", 100000},
                                     {"change_pct", 30.0}}}));
  // A named runner, then a brace block that does not parse: both calls were paid.
  api.push_text(R"({"runner": "RPEN", "score": 72, "alert_level": "potential"})", zetrona::testing::FakeUsage{1000, 200});
  api.push_text("{runner: RPEN}", zetrona::testing::FakeUsage{800, 40});

  JorvaneManager jv(&ibkr, clock);
  EngineSeams s = default_engine_seams();
  ::testing::internal::CaptureStdout();
  const Json named = Json::parse(s.run_runner_picker_scan(&ibkr, "FOCUS", 2.0, "fr"));
  jv._account_tokens(named["token_stats"], "runner picker", "op");
  const double after_first = jv.status_dict()["session_cost_usd"].get<double>();
  const Json failed = Json::parse(s.run_runner_picker_scan(&ibkr, "FOCUS", 2.0, "fr"));
  jv._account_tokens(failed["token_stats"], "runner picker", "op");
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(named["runner"], "RPEN");
  EXPECT_TRUE(failed["error"].is_string());
  EXPECT_DOUBLE_EQ(after_first, 0.006);  // 1000 x 3 + 200 x 15 per million
  EXPECT_DOUBLE_EQ(jv.status_dict()["session_cost_usd"].get<double>(), 0.009);  // + 800 x 3 + 40 x 15
  EXPECT_EQ(jv.status_dict()["session_ops"], 2);
  ASSERT_EQ(api.received().size(), 2u);
  EXPECT_EQ(api.received()[0].body["model"], core::MICRO_MODEL);

  core::configure_claude_client({});
  core::reset_skill_loader();
  platform::set_env_var("ANTHROPIC_API_KEY", "");
}
