// The engine skeleton: status record, event log and its line format, listeners, live-data check.
#include "engine/jorvane.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace zetrona::engine {
namespace {

using platform::FakeClock;
using testing::SimBroker;
using testing::TempDir;

struct EngineFixture : ::testing::Test {
  TempDir dir;
  FakeClock clock{platform::eastern_to_wall(2025, 7, 15, 9, 30, 5)};
  EngineFixture() {
    core::override_folders({dir.path(), dir.path(), false});
    core::set_config_path(dir / "config.json");
  }
  void settings(const char* text) { testing::write_text(dir / "config.json", text); }
};

using JorvaneStatus = EngineFixture;

TEST_F(JorvaneStatus, KeysInOrderWithoutBrokerOrSatellites) {
  JorvaneManager jv(nullptr, clock);
  Json s = jv.status_dict();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "state", "active", "mode", "effective_mode", "broker", "data_tier", "position", "candidate", "daily_pnl",
      "loss_limit", "trades_today", "max_trades", "session_realized", "session_peak", "session_owner",
      "daily_target", "max_trades_hot", "protection_mode", "continuous", "scaling", "forced_ticker", "strategy",
      "highest", "runner_trail", "tp1_done", "halt", "technicals", "log", "token_stats", "session_cost_usd",
      "session_cost_ops_usd", "session_tokens", "session_scans", "session_ops", "ranked", "pending_approval",
      "close_failed", "market_mode", "loop_mode_active", "pm_intel_running", "pm_priority_count", "pm_top_pick"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(s["state"], "IDLE");
  EXPECT_EQ(s["mode"], "AUTO");
  EXPECT_TRUE(s["broker"].is_null());
  EXPECT_EQ(s["data_tier"], "NONE");
  EXPECT_EQ(s["loss_limit"], -100.0);
  EXPECT_EQ(platform::dump_compact(s["scaling"]), R"({"enabled":false,"scale_ins":0,"max":2})");
  EXPECT_EQ(s["pm_intel_running"], false);
  EXPECT_EQ(s["pm_priority_count"], 0);
  EXPECT_TRUE(s["pm_top_pick"].is_null());
}

TEST_F(JorvaneStatus, ValuesFromTheEngineAndNoNonFiniteNumberAnywhere) {
  SimBroker sim(clock, "Kraken");
  JorvaneManager jv(&sim, clock);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Json pos = {{"ticker", "ABCD"}, {"entry", 2.5}, {"pnl", nan}, {"legs", Json::array({1.0, inf, Json{{"x", -inf}}})}};
  jv._position.set(pos);
  jv._ranked.set(Json::array({Json{{"ticker", "ABCD"}, {"score", nan}}}));
  jv._limits.add_realized(12.345);
  jv._daily_pnl = 3.333;
  jv._highest_price = 2.123456;
  jv._runner_trail = inf;
  jv.set_forced_ticker("EFGH");

  Json s = jv.status_dict();
  EXPECT_EQ(s["broker"], "Kraken");
  EXPECT_EQ(s["data_tier"], "TIER_1");
  EXPECT_EQ(s["daily_pnl"], 15.68);  // realized plus the open position's P&L
  EXPECT_EQ(s["session_realized"], 12.35);
  EXPECT_EQ(s["highest"], 2.1235);
  EXPECT_TRUE(s["runner_trail"].is_null());
  EXPECT_EQ(s["forced_ticker"], "EFGH");
  EXPECT_EQ(platform::dump_compact(s["position"]),
            R"({"ticker":"ABCD","entry":2.5,"pnl":null,"legs":[1.0,null,{"x":null}]})");
  EXPECT_TRUE(s["ranked"][0]["score"].is_null());

  jv._position.set(nullptr);
  EXPECT_EQ(jv.status_dict()["daily_pnl"], 12.35);  // no position: realized only
}

// The status text is the record's compact dump to the byte, on records as the page sees them:
// empty, a focus with a short history, and a full trade (position, candidate, 10 ranked, 50
// events, the whole price history, non-finite numbers, texts with quotes, backslashes, control
// characters, non-ASCII and invalid UTF-8).
TEST_F(JorvaneStatus, StatusTextIsTheRecordsDumpByteForByte) {
  struct PmView final : PreMarketView {
    bool fail = false;
    bool is_running() const override {
      if (fail) throw std::runtime_error("satellite gone");
      return true;
    }
    Json get_priority_candidates() const override { return Json::array({"ABCD", "EFGH"}); }
    Json get_top_pick() const override { return Json{{"ticker", "AB\"CD"}, {"score", 9}}; }
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using namespace std::string_literals;
  const std::string odd = "q\"b\\s/ \t\n\x01\x1f\x7f \0 é€🦅 bad:\xff\xc3(\xe2\x82\xed\xa0\x80"s + "\xf0\x9f";

  SimBroker sim(clock, "Kraken");
  JorvaneManager jv(&sim, clock);
  const auto expect_same = [&jv](const char* what) {
    EXPECT_EQ(jv.status_text(), platform::dump_compact(jv.status_dict())) << what;
  };
  expect_same("a fresh engine");

  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) jv._record_price(4.5 + 0.01 * i, i == 2 ? nan : 1000.0 * i);
  jv._candidate.set(Json{{"ticker", "ABCD"}, {"high_j1", "4.75"}});
  jv._strategy.set(std::string("BREAKOUT"));
  expect_same("a focus with five samples and a textual high_j1");

  jv._state = JorvaneManager::S_HOLD;
  jv._active = true;
  jv._session_owner.set("jorvane");
  jv.set_forced_ticker("ABCD");
  jv._position.set(Json{{"ticker", "ABCD"}, {"qty", 400}, {"entry", 2.51}, {"stop", 2.38}, {"pnl", nan},
                        {"order_id", 18446744073709551615ull}, {"entry_time", 1752586205.0}, {"note", odd},
                        {odd, Json::array({1.0, -0.0, inf, Json{{"x", -inf}}, nullptr, true})}});
  jv._candidate.set(Json{{"ticker", "ABCD"}, {"score", 8.5}, {"high_j1", 2.97}, {"rationale", odd}, {"empty", Json::object()}});
  Json ranked = Json::array();
  for (int i = 0; i < 10; ++i)
    ranked.push_back(Json{{"ticker", "T" + std::to_string(i)}, {"score", i == 3 ? nan : 5 + i * 0.3},
                          {"reason", i == 5 ? odd : "Volume en hausse au-dessus du VWAP"}});
  jv._ranked.set(ranked);
  jv._close_failed.set(Json{{"ticker", "ABCD"}, {"reason", odd}, {"remaining", 100}, {"ts", 1752586300.5}});
  jv._limits.add_realized(12.345);
  jv._limits.account_tokens(Json{{"input", 1200}, {"output", 300}, {"model", "m\xc3"}, {"cost_usd", 0.01234}});
  jv._daily_pnl = nan;
  jv._highest_price = 2.123456;
  jv._runner_trail = inf;
  jv._daily_target = 1e16;
  jv._pm_intel = std::make_shared<PmView>();
  for (int i = 0; i < 60; ++i)
    jv._log_event(i == 7 ? "EV\xe2\x82" : "MONITOR_TICK", i % 9 == 0 ? odd : "ABCD 2.55 — pnl +17.60 $ #" + std::to_string(i),
                  i == 11 ? "W\"RN" : "INFO");
  for (size_t i = 0; i < JorvaneManager::PRICE_HISTORY_CAP + 10; ++i) {
    clock.advance(std::chrono::seconds(5));
    jv._record_price(2.40 + 0.0001 * static_cast<double>(i % 300), i % 97 == 0 ? nan : 1e6 + 250.0 * i);
  }
  ::testing::internal::GetCapturedStdout();
  const std::string text = jv.status_text();
  EXPECT_EQ(text, platform::dump_compact(jv.status_dict()));
  // The snapshot's one pass over the history reads what each reading reads on its own.
  const Json tech = platform::parse_json(text)->value("technicals", Json());
  EXPECT_EQ(tech["n_samples"], JorvaneManager::PRICE_HISTORY_CAP);
  EXPECT_EQ(tech["ema9"], jv._ema(9));
  EXPECT_EQ(tech["ema20"], jv._ema(20));
  EXPECT_EQ(tech["vwap"], jv._vwap());
  EXPECT_EQ(tech["vol_5min"], platform::round_to(jv._vol_avg_5min(), 0));
  EXPECT_EQ(tech["resistances"], jv._resistance_levels());
  EXPECT_EQ(platform::parse_json(text)->value("log", Json()).size(), 50u);

  std::static_pointer_cast<PmView>(jv._pm_intel)->fail = true;
  expect_same("a satellite that fails");
}

TEST_F(JorvaneStatus, EventLineInEasternTimeSummerAndWinter) {
  struct Case {
    platform::WallTime at;
    double utc_hour;
  };
  const Case cases[] = {{platform::utc_to_wall(2025, 7, 15, 13, 30, 5), 13},   // EDT, UTC-4
                        {platform::utc_to_wall(2025, 1, 15, 14, 30, 5), 14}};  // EST, UTC-5
  for (const auto& c : cases) {
    clock.set(c.at);
    JorvaneManager jv(nullptr, clock);
    jv._session_owner.set("jorvane");
    ::testing::internal::CaptureStdout();
    jv._log_event("STOP", "Arrêt manuel", "WARN");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[JORVANE] [09:30:05 ET] [WARN] STOP -- Arrêt manuel\n") << c.utc_hour;
    auto tail = jv.log_tail(1);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(platform::dump_compact(tail[0].to_json()),
              R"({"ts":"09:30:05 ET","level":"WARN","event":"STOP","detail":"Arrêt manuel","owner":"jorvane"})");
  }
}

TEST_F(JorvaneStatus, EventLogStaysBoundedAndTheStatusCarriesTheLast50) {
  JorvaneManager jv(nullptr, clock);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 1500; ++i) jv._log_event("SCAN_START", "cycle " + std::to_string(i));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(jv.log_size(), JorvaneManager::EVENT_LOG_CAP);
  Json log = jv.status_dict()["log"];
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front()["detail"], "cycle 1450");
  EXPECT_EQ(log.back()["detail"], "cycle 1499");
  EXPECT_TRUE(log.back()["owner"].is_null());
}

TEST_F(JorvaneStatus, ListenersGetTheStatusAfterEveryEventEvenUnderTheEngineLock) {
  SimBroker sim(clock);
  JorvaneManager jv(nullptr, clock);
  std::vector<Json> seen;
  int id = jv.add_listener([&](const Json& s) { seen.push_back(s); });
  jv.add_listener([](const Json&) { throw std::runtime_error("page gone"); });  // ignored
  ::testing::internal::CaptureStdout();
  jv.set_broker(&sim);
  {
    // A hand-off that logs while holding the lock: the status is built without it.
    std::lock_guard g(jv._lock);
    jv._state = JorvaneManager::S_FOCUS;
    jv._log_event("FOCUS", "ABCD");
  }
  jv.remove_listener(id);
  jv._log_event("STOP", "", "WARN");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["log"].back()["event"], "BROKER_SET");
  EXPECT_EQ(seen[0]["log"].back()["detail"], "IBKR — tier:TIER_1");
  EXPECT_EQ(seen[1]["state"], "FOCUS");
  EXPECT_EQ(seen[1]["log"].back()["event"], "FOCUS");
  EXPECT_EQ(jv.log_size(), 3u);  // the failing listener lost no event
  EXPECT_NE(out.find("STOP -- \n"), std::string::npos);
}

TEST_F(JorvaneStatus, LiveDataCheck) {
  JorvaneManager none(nullptr, clock);
  auto [ok0, msg0] = none._data_live_ok();
  EXPECT_FALSE(ok0);
  EXPECT_EQ(*msg0,
            "⛔ Aucun broker connecté — JORVANE et Zetrona AI requièrent des données live pour calculer entrées et "
            "stops.");

  SimBroker sim(clock);
  JorvaneManager jv(&sim, clock);
  struct Case {
    const char* tier;
    bool ok;
    const char* first_line;  // nullptr: no message
  };
  const Case cases[] = {
      {"TIER_1", true, nullptr},
      {"TIER_2", true, nullptr},
      {"LIVE", true, nullptr},
      {"PAPER", true, "⚠️ Mode Paper Trading — prix live, fills simulés."},
      {"DELAYED", false, "⛔ Données retardées 15 min — JORVANE et Zetrona AI sont bloqués."},
      {"NONE", false, "⛔ Données indisponibles — JORVANE et Zetrona AI sont bloqués."},
      {"", false, "⛔ Données indisponibles — JORVANE et Zetrona AI sont bloqués."},
      {"TIER_3", false, "⛔ Données offline — JORVANE et Zetrona AI sont bloqués."},
      {"FROZEN", false, "⛔ Données non-live (FROZEN) — JORVANE et Zetrona AI sont bloqués."},
  };
  for (const auto& c : cases) {
    sim.set_tier(c.tier);
    auto [ok, msg] = jv._data_live_ok();
    EXPECT_EQ(ok, c.ok) << c.tier;
    if (!c.first_line) {
      EXPECT_FALSE(msg) << c.tier;
      continue;
    }
    ASSERT_TRUE(msg) << c.tier;
    EXPECT_EQ(msg->substr(0, msg->find('\n')), c.first_line);
    EXPECT_EQ(std::count(msg->begin(), msg->end(), '\n'), 2) << c.tier;
  }
  sim.set_tier("DELAYED");
  EXPECT_NE(jv._data_live_ok().second->find("Active un abonnement données marché live dans TWS (Market Data "
                                            "Subscriptions) pour continuer."),
            std::string::npos);
}

TEST_F(JorvaneStatus, SatellitesAreBuiltAndLogThroughTheEngine) {
  JorvaneManager jv(nullptr, clock);
  ASSERT_NE(jv._scorecard, nullptr);
  ASSERT_NE(jv._daily_watchlist, nullptr);
  ::testing::internal::CaptureStdout();
  jv._daily_watchlist->add("ABCD", "runner", 8);
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(jv.log_size(), 1u);
}

TEST(JorvaneConcurrency, EventsStatusAndHandOffsFromManyThreads) {
  TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  FakeClock clock{platform::eastern_to_wall(2025, 7, 15, 9, 30, 5)};
  SimBroker sim(clock);
  JorvaneManager jv(&sim, clock);
  std::atomic<int> pushes{0}, text_pushes{0};
  jv.add_listener([&](const Json& s) {
    if (s.is_object()) ++pushes;
  });
  jv.add_text_listener([&](std::string_view text) {
    if (text.starts_with(R"({"state":)") && text.ends_with("}")) ++text_pushes;
  });
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          std::lock_guard g(jv._lock);
          jv._state = i % 2 ? JorvaneManager::S_SCANNING : JorvaneManager::S_FOCUS;
          jv._candidate.set(Json{{"ticker", "T" + std::to_string(i)}});
          jv._log_event("FOCUS", "T" + std::to_string(i));
        } else {
          jv._position.set(Json{{"pnl", i}});
          jv._daily_pnl = i * 0.01;
          jv._record_price(2.0 + i * 0.01, 1000.0 * i);
          (void)jv.status_dict().dump();
          (void)jv.status_text();
        }
      }
    });
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(pushes.load(), 400);
  EXPECT_EQ(text_pushes.load(), 400);
  EXPECT_EQ(jv.log_size(), 400u);
}

}  // namespace
}  // namespace zetrona::engine
