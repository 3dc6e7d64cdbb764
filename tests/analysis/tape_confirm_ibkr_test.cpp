// The tape gate through the real Interactive Brokers adapter (fake TWS sending AllLast prints and
// depth rows), the real skill loader and the real model client (fake Messages API).
#include "analysis/tape_confirm.hpp"

#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/auth_client.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zetrona::analysis {
namespace {

using namespace std::chrono_literals;
using brokers::IBKRManager;
using testing::FakeMessagesApi;
using testing::FakeTws;
using testing::eventually;

class TapeGateIbkr : public ::testing::Test {
 protected:
  TapeGateIbkr() : ib(clock, options()) {}
  IBKRManager::Options options() {
    IBKRManager::Options o;
    o.waits.stream_confirm = 200ms;
    o.background = &background;
    return o;
  }
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    core::override_folders({dir.path(), dir / "data", false});
    core::AuthClientOptions ao;  // never logged in: the skill comes from the local folder
    ao.base_url = "http://127.0.0.1:" + std::to_string(FakeTws::unused_port());
    ao.token_file = dir / "dist" / "auth_token.json";
    ao.secrets = std::make_shared<platform::MemorySecretStore>();
    ao.clock = &clock;
    core::set_auth_client(std::make_shared<core::AuthClient>(ao));
    core::reset_skill_loader();
    std::filesystem::create_directories(dir / "skills" / "tape-reader");
    testing::write_text(dir / "skills" / "tape-reader" / "SKILL.md", "Tu lis le tape. Réponds en JSON.");
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});

    clock.set_io_grace(5000ms);
    fake.add_contract({"ABCD", 1001});
    fake.set_ticks("ABCD", {{testing::FakeTick::price, 1, "2.04"}, {testing::FakeTick::price, 2, "2.06"},
                            {testing::FakeTick::price, 4, "2.05"}});
    ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
    // The engine's own feed, filled before the gate runs.
    ASSERT_TRUE(ib.subscribe_symbol("ABCD"));
    std::string treq, dreq;
    for (const auto& r : fake.requests_of(97)) treq = r.get("reqId");
    for (const auto& r : fake.requests_of(10)) dreq = r.get("reqId");
    depth(dreq, 0, 0, 1, 2.04, 900);
    depth(dreq, 0, 0, 0, 2.06, 100);
    const long long t0 = static_cast<long long>(clock.epoch()) - 10;
    for (int i = 0; i < 12; ++i)
      fake.send_fields({"99", treq, "2", std::to_string(t0 + i), platform::format_number(i < 4 ? 2.04 : 2.06), "100",
                        "0", "ISLAND", ""});
    ASSERT_TRUE(eventually([&] { return ib.ts_buffer()->size("ABCD") == 12 && ib.get_l2_snapshot("ABCD"); }));
  }
  void TearDown() override {
    background.wait_idle();
    core::set_auth_client(nullptr);
    core::configure_claude_client({});
    core::reset_skill_loader();
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }
  void depth(const std::string& req, int pos, int op, int side, double price, double size) {
    fake.send_fields({"13", "1", req, std::to_string(pos), "NSDQ", std::to_string(op), std::to_string(side),
                      platform::format_number(price), platform::format_number(size), "1"});
  }
  TapeConfirmOptions opts(const std::string& mode, int duration) {
    TapeConfirmOptions o;
    o.mode = mode;
    o.duration_sec = duration;
    o.clock = &clock;
    return o;
  }
  static Json cand() {
    return {{"ticker", "abcd"}, {"direction", "long"}, {"entry", 2.05}, {"stop", 1.95}, {"tp", 2.4}, {"scan_source", "watchlist"}};
  }

  testing::TempDir dir;
  platform::FakeClock clock{platform::from_epoch(1766323681.0)};
  platform::TrackedExecutor background;
  FakeTws fake;
  FakeMessagesApi api;
  IBKRManager ib;
};

TEST_F(TapeGateIbkr, EntryAsksTheModelWithTheCachedSkillAndNoTools) {
  api.push_text(R"(```json
{"verdict":"LONG","confidence":"HIGH","tape_summary":"Acheteurs agressifs","signals":["cvd+"],"entry_zone":"2.05-2.06"}
```)");
  Json v = run_tape_confirm(cand(), &ib, opts("entry", 4));
  EXPECT_TRUE(v["go"].get<bool>()) << v.dump();
  EXPECT_EQ(v["ts_trades"], 12);  // the buffered prints count
  EXPECT_EQ(v["tape_summary"], "Acheteurs agressifs");
  EXPECT_EQ(v["entry_zone"], "2.05-2.06");
  EXPECT_TRUE(v["token_stats"].contains("cost_usd"));
  ASSERT_TRUE(api.refused().empty()) << api.refused().front();
  auto got = api.received();
  ASSERT_EQ(got.size(), 1u);
  const auto& body = got[0].body;
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["tools"], testing::FakeJson::array());
  EXPECT_EQ(body["system"][0]["text"], "Tu lis le tape. Réponds en JSON.");
  EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
  const std::string msg = body["messages"][0]["content"];
  EXPECT_EQ(msg.rfind("[LANG:fr]\n## TAPE ANALYSIS — ABCD — ", 0), 0u) << msg;
  EXPECT_NE(msg.find("Prix : last=2.05 bid=2.04 ask=2.06"), std::string::npos) << msg;
  EXPECT_NE(msg.find("| L2 Imbalance | +80.0% (BID_HEAVY) |"), std::string::npos) << msg;
  // Not the gate's feed: still subscribed.
  EXPECT_EQ(fake.count(98), 0u);
  EXPECT_TRUE(ib.ts_buffer()->has("ABCD"));
}

TEST_F(TapeGateIbkr, HoldFallsBackInTimeOnAnOverloadAndOnAStall) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall);
    if (stall)
      api.push_stall();
    else
      api.push_error(529, "overloaded_error", "Overloaded");
    TapeConfirmOptions o = opts("hold", 8);
    o.hold_model_budget = 400ms;
    clock.clear_waits();
    const size_t asked = api.requests();
    const auto start = std::chrono::steady_clock::now();
    Json v = run_tape_confirm(cand(), &ib, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(v["action"], "HOLD");
    EXPECT_TRUE(v["go"].get<bool>());
    EXPECT_EQ(v["reason"].get<std::string>().rfind("Erreur Claude — garder (fallback local=", 0), 0u) << v.dump();
    for (auto w : clock.waits()) EXPECT_LE(w, platform::Duration(1s));  // no retry back-off
    EXPECT_EQ(api.requests(), asked + 1);
  }
}

}  // namespace
}  // namespace zetrona::analysis
