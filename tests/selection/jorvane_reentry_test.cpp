#include "selection/jorvane_reentry.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/test_support.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zetrona;
using namespace std::chrono_literals;
using platform::eastern_to_wall;
using selection::Candle;
using selection::CandleBuffer;
using selection::ReentryManager;
using selection::ReentryResult;
using zetrona::testing::FakeMessagesApi;
using zetrona::testing::TempDir;

namespace {

struct Logged {
  std::string event, detail;
};

class ReentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    core::override_folders({dir.path(), dir.path(), false});
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
  }
  void TearDown() override {
    core::configure_claude_client({});
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }
  ReentryManager make() {
    return ReentryManager(
        [](const std::string& skill, const std::string& msg, const core::ClaudeCallOptions& o) {
          return core::_call_claude(skill, msg, o);
        },
        [this](const std::string& e, const std::string& d, const std::string&) { events.push_back({e, d}); }, clock);
  }
  int count(const std::string& code) const {
    int n = 0;
    for (const auto& e : events) n += e.event == code;
    return n;
  }
  void expect(const ReentryResult& r, bool allow, const std::string& pattern, int wait, const std::string& why) {
    EXPECT_EQ(r.allow, allow) << why << ": " << r.reason;
    EXPECT_EQ(r.pattern, pattern) << why << ": " << r.reason;
    EXPECT_EQ(r.wait_minutes, wait) << why << ": " << r.reason;
  }

  TempDir dir;
  FakeMessagesApi api;
  platform::FakeClock clock{eastern_to_wall(2026, 12, 21, 10, 0)};
  std::vector<Logged> events;
};

std::string user_text(const FakeMessagesApi::Received& r) {
  const auto& content = r.body["messages"][0]["content"];
  if (content.is_string()) return content.get<std::string>();
  return content[0]["text"].get<std::string>();
}

}  // namespace

TEST_F(ReentryTest, HardRulesAndCoolDowns) {
  auto m = make();
  m.record_exit("WIN", "profit", 2.5, 40.0, "target");
  EXPECT_EQ(events.back().detail, "WIN exit=profit pnl=+40.00$ cooldown=90s");
  clock.advance(1s);
  auto r = m.gate("WIN", 2.6);
  expect(r, false, "COOLDOWN", 1, "profit cool-down");
  EXPECT_EQ(r.reason, "Cooldown — encore 89s");
  clock.advance(89s);
  r = m.gate("WIN", 2.6);
  expect(r, true, "LEG2_TRIGGER", 0, "after a profit");
  EXPECT_EQ(r.reason, "Hard rules OK — momentum confirmé par le trigger, jambe 2 possible");
  EXPECT_FALSE(r.token_stats);

  m.record_exit("HOT", "loss", 2.5, -20.0, "stop", 70);
  m.record_exit("COLD", "loss", 2.5, -20.0, "stop", 69);
  EXPECT_EQ(events.back().detail, "COLD exit=loss pnl=-20.00$ cooldown=180s");
  clock.advance(1s);
  expect(m.gate("HOT", 2.6), false, "COOLDOWN", 1, "loss, runner score 70");
  expect(m.gate("COLD", 2.6), false, "COOLDOWN", 2, "loss, runner score 69");

  // Relative volume: 2.9 is a finished move; 0 (not given) and 3.0 pass to the next rule.
  clock.advance(200s);
  r = m.gate("WIN", 2.6, 2.9);
  expect(r, false, "BLOCKED", 0, "dead relvol");
  EXPECT_EQ(r.reason, "RelVol 2.9x — move terminé");
  expect(m.gate("WIN", 2.6, 3.0), true, "LEG2_TRIGGER", 0, "relvol 3.0");

  // A second loss blocks for the session, once, whatever the cool-down says.
  m.record_exit("COLD", "loss", 2.4, -15.0, "stop");
  m.record_exit("COLD", "profit", 2.4, 0.0, "flat");
  EXPECT_EQ(count("REENTRY_SESSION_BLOCKED"), 1);
  clock.advance(1h);
  EXPECT_TRUE(m.is_session_blocked("COLD"));
  EXPECT_FALSE(m.is_session_blocked("cold"));  // tickers are compared exactly
  r = m.gate("COLD", 2.6);
  expect(r, false, "BLOCKED", 0, "two losses");
  EXPECT_EQ(r.reason, "Bloqué pour la session (manip confirmée ou 2 pertes)");

  m.record_exit("WIN", "profit", 2.7, 10.0);
  m.record_exit("WIN", "profit", 2.8, 10.0);
  clock.advance(5min);
  r = m.gate("WIN", 2.9);
  expect(r, false, "OVER_TRADING", 0, "three exits");
  EXPECT_EQ(r.reason, "3 trades aujourd'hui sur WIN — assez");

  // From 15:00 ET nothing re-enters; at 14:59 the other rules decide.
  m.record_exit("LATE", "profit", 1.0, 5.0);
  clock.set(eastern_to_wall(2026, 12, 21, 14, 59));
  expect(m.gate("LATE", 1.1), true, "LEG2_TRIGGER", 0, "14:59");
  clock.set(eastern_to_wall(2026, 12, 21, 15, 0));
  r = m.gate("LATE", 1.1);
  expect(r, false, "BLOCKED", 0, "15:00");
  EXPECT_EQ(r.reason, "Après 15h00 ET — pas de re-entry");

  m.clear_day();
  EXPECT_FALSE(m.has_exits("WIN"));
  EXPECT_FALSE(m.is_session_blocked("COLD"));
  EXPECT_EQ(api.requests(), 0u);
}

TEST_F(ReentryTest, ModelDecidesAfterALoss) {
  auto m = make();
  struct Case {
    const char* name;
    std::string answer;
    bool allow;
    std::string pattern;
    int wait;
    int cooldown_s;  // the cool-down the answer leaves (0: none)
    bool blocked;
  };
  std::vector<Case> cases = {
      {"yes", R"({"reentry": "YES", "reason": "shakeout repris", "pattern": "LEG2_SHAKEOUT", "manipulation_detected": false, "wait_minutes": 0})",
       true, "LEG2_SHAKEOUT", 0, 0, false},
      {"no with manipulation",
       R"(```json
{"reentry": "NO", "reason": "mèches répétées", "pattern": "MANIP_WICK", "manipulation_detected": true, "wait_minutes": 0}
```)",
       false, "MANIP_WICK", 0, 0, true},
      {"no", R"(Voici : {"reentry": "NO", "reason": "structure cassée", "pattern": "TRAP", "manipulation_detected": "false"})",
       false, "TRAP", 0, 900, false},
      {"wait 10", R"({"reentry": "WAIT", "reason": "peu de bougies", "pattern": "THIN_DATA", "manipulation_detected": false, "wait_minutes": 10})",
       false, "THIN_DATA", 10, 600, false},
      {"wait 0", R"({"reentry": "WAIT", "pattern": "THIN_DATA", "wait_minutes": 0})", false, "THIN_DATA", 0, 0, false},
      {"garbage", "je ne sais pas, peut-être", false, "ERROR", 0, 900, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string t = "T" + std::to_string(n++);
    m.record_exit(t, "loss", 2.0, -30.0, "stop");
    clock.advance(181s);
    api.push_text(c.answer, {120, 40});
    size_t before = api.requests();
    ReentryResult r = m.gate(t, 2.1);
    ASSERT_EQ(api.requests(), before + 1) << c.name;
    expect(r, c.allow, c.pattern, c.wait, c.name);
    ASSERT_TRUE(r.token_stats) << c.name;
    EXPECT_EQ(r.token_stats->input, 120);
    if (std::string(c.name) == "garbage") {
      EXPECT_EQ(r.reason, "parse error");
    }
    EXPECT_EQ(m.is_session_blocked(t), c.blocked) << c.name;
    // What the answer left behind decides the next gate, without asking the model.
    clock.advance(1s);
    if (c.blocked) {
      expect(m.gate(t, 2.1), false, "BLOCKED", 0, c.name);
    } else if (c.cooldown_s > 0) {
      auto next = m.gate(t, 2.1);
      expect(next, false, "COOLDOWN", (c.cooldown_s - 1) / 60, c.name);
    }
    EXPECT_EQ(api.requests(), before + 1) << c.name;
  }
  EXPECT_EQ(count("REENTRY_MANIP_BLOCKED"), 1);
  bool claude_logged = false;
  for (const auto& e : events)
    claude_logged |= e.detail == "T0 → YES pattern=LEG2_SHAKEOUT manip=false tokens=160";
  EXPECT_TRUE(claude_logged);

  // The request: the micro model, 300 tokens, no tool, the veto instruction as the system text.
  auto got = api.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].body["model"], core::MICRO_MODEL);
  EXPECT_EQ(got[0].body["max_tokens"], 300);
  EXPECT_TRUE(got[0].body.value("tools", Json::array()).empty());  // no web search offered
  EXPECT_NE(got[0].body["system"].dump().find("juge de véto"), std::string::npos);
  std::string msg = user_text(got[0]);
  EXPECT_EQ(msg.rfind("[REENTRY_CHECK] T0 — 10:03 ET\n\n=== HISTORIQUE TODAY ===\nExit #1: loss @$2.00 pnl=-30.00$ il y a 3 min — stop\n"
                      "Entrées today : 1\nPertes today  : 1\n\n=== PRIX ACTUEL ===\nPrix maintenant : $2.10\n"
                      "vs dernier exit : $2.00 (+5.0%)\n\n=== BOUGIES 1-MIN ===\n"
                      "Couverture : AUCUNE bougie disponible (aucun feed depuis l'exit)\n[]\n",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("=== TAPE ===\nNON DISPONIBLE (phase scan, pas de souscription active)."), std::string::npos);
}

TEST_F(ReentryTest, FailuresRefuseWithoutCoolDown) {
  auto m = make();
  m.record_exit("ERR", "loss", 2.0, -30.0);
  clock.advance(181s);
  api.push_error(400, "invalid_request_error", "bad request");
  ReentryResult r = m.gate("ERR", 2.1);
  expect(r, false, "ERROR", 0, "service error");
  EXPECT_EQ(r.reason.rfind("Évaluation Claude échouée: ", 0), 0u) << r.reason;
  EXPECT_FALSE(r.token_stats);
  api.push_text(R"({"reentry": "YES", "pattern": "LEG2_SHAKEOUT"})");
  EXPECT_TRUE(m.gate("ERR", 2.1).allow);  // no cool-down was set

  // A last exit price of 0 gives no change to show: refused before any call.
  m.record_exit("ZERO", "loss", 0.0, -30.0);
  clock.advance(181s);
  size_t before = api.requests();
  r = m.gate("ZERO", 2.1);
  expect(r, false, "ERROR", 0, "exit price 0");
  EXPECT_EQ(r.reason, "Évaluation Claude échouée: prix du dernier exit nul — variation indéfinie");
  EXPECT_EQ(api.requests(), before);
}

TEST_F(ReentryTest, QuotesBuildOneMinuteCandles) {
  auto m = make();
  m.record_exit("CND", "loss", 2.0, -30.0);
  // Cumulative volumes 1000, 1500, 1200 (a reset), 1300: deltas 0, 500, 0, 100, one quote a minute.
  long long vols[] = {1000, 1500, 1200, 1300, 1400};
  double prices[] = {2.00, 2.05, 2.02, 2.08, 2.10};
  for (int i = 0; i < 5; ++i) {
    m.push_tick("CND", prices[i], vols[i]);
    clock.advance(60s);
  }
  api.push_text(R"({"reentry": "NO", "pattern": "TRAP"})");
  m.gate("CND", 2.1);
  std::string msg = user_text(api.received().back());
  EXPECT_NE(msg.find("Couverture : 4 bougie(s) au total, dernière close il y a 1 min — couverture possiblement PARTIELLE"),
            std::string::npos)
      << msg;
  size_t at = msg.find("\n[{");
  ASSERT_NE(at, std::string::npos);
  Json candles = platform::parse_json(msg.substr(at + 1, msg.find('\n', at + 1) - at - 1)).value();
  ASSERT_EQ(candles.size(), 4u);
  std::vector<long long> got;
  for (const auto& c : candles) got.push_back(c["v"].get<long long>());
  EXPECT_EQ(got, (std::vector<long long>{0, 500, 0, 100}));
  EXPECT_EQ(candles[1]["c"], 2.05);
  EXPECT_EQ(candles[1]["wick_top_ratio"], 99.0);  // one quote: no body

  Candle c{1.00, 1.05, 0.96, 1.01, 0, 0};
  EXPECT_NEAR(c.body(), 0.01, 1e-12);
  EXPECT_NEAR(c.manip_score(), 0.75, 1e-12);
  EXPECT_EQ((Candle{1.0, 1.0, 1.0, 1.0, 0, 0}.manip_score()), 0.5);

  // Small green then a long red candle is the local manipulation pattern.
  CandleBuffer b;
  auto minute = [&](double ts, double o, double h, double l, double cl) {
    b.push_tick(o, 10, ts);
    b.push_tick(h, 10, ts + 10);
    b.push_tick(l, 10, ts + 20);
    b.push_tick(cl, 10, ts + 30);
  };
  minute(0, 1.00, 1.02, 1.00, 1.02);
  minute(60, 1.02, 1.03, 1.01, 1.03);
  EXPECT_FALSE(b.manipulation_pattern());
  minute(120, 1.03, 1.03, 0.95, 0.95);
  minute(180, 0.95, 0.95, 0.95, 0.95);
  ASSERT_EQ(b.closed().size(), 3u);
  EXPECT_TRUE(b.manipulation_pattern());
  EXPECT_EQ(b.closed()[0].volume, 40);
  EXPECT_EQ(b.last_close_age_minutes(240.0), 1);
}

TEST(ReentryConcurrency, FeedsExitsAndGatesFromManyThreads) {
  platform::FakeClock clock{eastern_to_wall(2026, 12, 21, 10, 0)};
  std::atomic<int> calls{0}, logged{0};
  ReentryManager m(
      [&](const std::string&, const std::string& msg, const core::ClaudeCallOptions&) {
        ++calls;
        core::TokenStats ts;
        ts.input = static_cast<long long>(msg.size());
        return std::make_pair(std::string(R"({"reentry": "WAIT", "pattern": "THIN_DATA", "wait_minutes": 1})"), ts);
      },
      [&](const std::string&, const std::string&, const std::string&) { ++logged; }, clock);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      std::string tk = "T" + std::to_string(t % 4);
      for (int i = 0; i < 200; ++i) {
        m.push_tick(tk, 1.0 + i * 0.01, 1000 + i * 10);
        if (i % 50 == 0) m.record_exit(tk, i % 100 ? "profit" : "loss", 1.0, i % 100 ? 5.0 : -5.0);
        if (i % 10 == 0) clock.advance(std::chrono::seconds(31));
        ReentryResult r = m.gate(tk, 1.2, 4.0);
        EXPECT_FALSE(r.pattern.empty());
        (void)m.has_exits(tk);
        (void)m.is_session_blocked(tk);
      }
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(m.is_session_blocked("T" + std::to_string(t)));  // two losses each
  EXPECT_GT(logged.load(), 0);
}
