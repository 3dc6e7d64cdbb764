#include "engine/brain_params.hpp"
#include "engine/jorvane.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "fakes/sim_broker.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zetrona::engine {
namespace {

TEST(BrainParams, ProfileValuesAsEachKeyReadsThem) {
  struct Case {
    const char* profile;
    const char* field;
    double expected;
  };
  auto get = [](const BrainParams& b, const std::string& f) -> double {
    if (f == "focus_timeout") return b.focus_timeout;
    if (f == "max_price") return b.max_price;
    if (f == "min_relvol") return b.min_relvol;
    if (f == "min_volume") return b.min_volume;
    if (f == "pregate_burst_max") return b.pregate_burst_max;
    if (f == "disaster_stop_margin_pct") return b.disaster_stop_margin_pct;
    if (f == "min_score") return b.min_score;
    if (f == "tp1_pct") return b.tp1_pct;
    if (f == "loop_enabled") return b.loop_enabled;
    if (f == "cooldown_min") return b.cooldown_min;
    if (f == "risk_pct") return b.risk_pct;
    ADD_FAILURE() << f;
    return 0;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {R"({})", "focus_timeout", 300},
      {R"({"jv_brk_timeout":200})", "focus_timeout", 200},
      {R"({"jv_focus_timeout":0,"jv_brk_timeout":200})", "focus_timeout", 300},
      {R"({"jv_focus_timeout":"240"})", "focus_timeout", 240},
      {R"({"max_price":"any"})", "max_price", inf},
      {R"({"max_price":null})", "max_price", inf},
      {R"({"max_price":"abc"})", "max_price", 20},
      {R"({"max_price":"12.5"})", "max_price", 12.5},
      {R"({"jv_min_relvol":""})", "min_relvol", 0},
      {R"({"jv_min_volume":"any"})", "min_volume", 0},
      {R"({"jv_pregate_burst_max":0})", "pregate_burst_max", 1},
      {R"({})", "pregate_burst_max", 2},
      {R"({"jv_disaster_stop_margin_pct":""})", "disaster_stop_margin_pct", 0},
      {R"({})", "disaster_stop_margin_pct", 3},
      {R"({"jv_min_score":0})", "min_score", 3},
      {R"({"jv_tp1_pct":33.9})", "tp1_pct", 33},
      {R"({"jv_loop_enabled":"false"})", "loop_enabled", 0},
      {R"({"jv_loop_enabled":0})", "loop_enabled", 0},
      {R"({"jv_cooldown_min":null})", "cooldown_min", 30},
      {R"({"stop_pct":0})", "risk_pct", 5},
  };
  for (const auto& c : cases) {
    BrainParams b = brain_params_from_profile(Json::parse(c.profile), "IBKR");
    EXPECT_EQ(get(b, c.field), c.expected) << c.profile;
  }
  BrainParams k = brain_params_from_profile(Json::object(), "Kraken");
  EXPECT_EQ(k.contract_currency, "USD");
  EXPECT_EQ(k.funding_interval, 4);
  EXPECT_EQ(k.leverage_max, 50);
  EXPECT_THROW(brain_params_from_profile(Json::parse(R"({"jv_tp1_pct":"half"})"), "IBKR"), BrainParamsError);
}

TEST(BrainParams, ProfileChoice) {
  Json s = Json::parse(R"({"trader_profile":{"n":0},"trader_profile_crypto":{"n":1},
                           "trader_profile_forex":{"n":2},"trader_profile_intraday":{}})");
  EXPECT_EQ(select_trader_profile(s, "Bitunix", "forex")["n"], 1);
  EXPECT_EQ(select_trader_profile(s, "IBKR", "forex")["n"], 2);
  EXPECT_EQ(select_trader_profile(s, "IBKR", "intraday")["n"], 0);  // empty profile: the shared one
  EXPECT_EQ(select_trader_profile(Json::object(), "IBKR", "intraday"), Json::object());
}

struct BrainParamsLoad : ::testing::Test {
  testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2025, 7, 15, 9, 0, 0)};
  BrainParamsLoad() {
    core::override_folders({dir.path(), dir.path(), false});
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  }
};

TEST_F(BrainParamsLoad, ReloadKeepsTheForcedTickerAndABadValueKeepsEverything) {
  testing::SimBroker sim(clock, "Kraken");
  JorvaneManager jv(&sim, clock);
  testing::write_text(dir / "config.json",
                      R"({"trader_profile_crypto":{"jv_tp1_pct":40,"jv_strategy":"scalp","daily_max_loss":250}})");
  jv.set_forced_ticker("BTCUSDT");
  ::testing::internal::CaptureStdout();
  jv._load_brain_params();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "🧠 Brain params chargés : broker=Kraken strategy=scalp tp1=40% trail=EMA9(1m) eod=15:50 "
            "halt_up=sell100 currency=USD funding=4h lev_max=50×\n");
  EXPECT_EQ(jv.brain_params().tp1_pct, 40);
  EXPECT_EQ(jv.brain_params().forced_ticker, "BTCUSDT");
  EXPECT_EQ(jv._daily_loss_limit.load(), -250.0);
  EXPECT_EQ(jv.status_dict()["forced_ticker"], "BTCUSDT");

  testing::write_text(dir / "config.json",
                      R"({"trader_profile_crypto":{"jv_tp1_pct":"half","jv_strategy":"other"}})");
  ::testing::internal::CaptureStdout();
  jv._load_brain_params();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("⚠️ Brain params fallback défauts : ", 0), 0u) << out;
  EXPECT_EQ(jv.brain_params().tp1_pct, 40);
  EXPECT_EQ(jv.brain_params().strategy, "scalp");
}

}  // namespace
}  // namespace zetrona::engine
