// The shadow entry lines: the probe's fields and null rules, and the 30-minute outcome.
#include "engine/jorvane_trade_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace zetrona::engine::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

struct ShadowTest : TradeFixture {
  std::vector<Json> lines() {
    std::vector<Json> out;
    std::ifstream in(dir / "shadow_entries.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
};

// An entry at 2.10 with a 5-minute EMA9 of 2.00 (+5.0 %, shadow limit 2.04) and a stop at 1.90
// for 100 shares (risk budget 20.00): unfilled, then filled at 2.04 (142 shares).
TEST_F(ShadowTest, ProbeLinesAndTheirNullRules) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "shadow filled" : "never at the limit");
    std::filesystem::remove(dir / "shadow_entries.jsonl");
    auto& e = make();
    e._shadow_ema9_5m = 2.00;
    e._shadow_limit = 2.04;
    if (filled) {
      e._shadow_fill_px.set(2.04);
      e._shadow_fill_at_s.set(60.0);
    }
    ibkr.set_price_path("ABC", {{clock.now(), 2.10}, {clock.now() + std::chrono::seconds(600), 2.30},
                                {clock.now() + std::chrono::seconds(1200), 2.00}});
    e._shadow_entry_probe("ABC", 2.10, 1.90, 100);
    const std::string text = detail(e, "SHADOW_ENTRY");
    EXPECT_THAT(text, HasSubstr("réel $2.1000 (+5.0% vs EMA9)"));
    EXPECT_THAT(text, EndsWith(filled ? "REMPLIE @ $2.0400 t+60s → 142 actions au lieu de 100" : "NON remplie"));
    e.join_threads();  // the 30-minute watch

    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    const Json& p = all[0];
    EXPECT_EQ(p["kind"], "entry_probe");
    EXPECT_EQ(p.begin().key(), "ts");
    EXPECT_TRUE(p["iso"].get<std::string>().size() == 25);  // 2026-12-21T10:00:00+00:00
    EXPECT_DOUBLE_EQ(p["ext_vs_ema9_pct"].get<double>(), 5.0);
    EXPECT_DOUBLE_EQ(p["shadow_limit"].get<double>(), 2.04);
    EXPECT_DOUBLE_EQ(p["risk_budget"].get<double>(), 20.0);
    EXPECT_EQ(p["shadow_filled"], filled);
    EXPECT_TRUE(p["plan_px"].is_null());
    EXPECT_TRUE(p["plan_gap_pct"].is_null());
    EXPECT_TRUE(p["qty_plan"].is_null());
    if (filled) {
      EXPECT_EQ(p["qty_shadow"], 142);
      EXPECT_DOUBLE_EQ(p["shadow_fill_at_s"].get<double>(), 60.0);
    } else {
      EXPECT_TRUE(p["qty_shadow"].is_null());
      EXPECT_TRUE(p["shadow_fill_px"].is_null());
    }
    const Json& o = all[1];
    EXPECT_EQ(o["kind"], "entry_outcome");
    EXPECT_DOUBLE_EQ(o["base"].get<double>(), filled ? 2.04 : 2.10);
    EXPECT_EQ(o["samples"], 60);
    EXPECT_EQ(o["window_min"], 30);
    EXPECT_DOUBLE_EQ(o["hi"].get<double>(), 2.30);
    EXPECT_DOUBLE_EQ(o["mfe_at_s"].get<double>(), 600.0);
    jv.reset();
  }
}

TEST_F(ShadowTest, AWatchWithOneSampleWritesNothing) {
  auto& e = make();
  ibkr.set_quote_steps("ABC", {Json{{"last", 2.10}}, nullptr});
  e._shadow_watch("ABC", "entry_outcome", 2.10, Json::object(), 30);
  e.join_threads();
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(count(e, "SHADOW_WATCH"), 0);
}

// A broker that runs `hook` at its third quote read (the watch's third sample).
class HookedBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  std::function<void()> hook;
  std::atomic<int> quotes{0};
  Json get_quote(const std::string& ticker) override {
    if (++quotes == 3 && hook) hook();
    return SimBroker::get_quote(ticker);
  }
};

// The watch runs its whole window through the engine's stop, ends early (and still reports) when
// the broker disconnects, and ends without a line at the engine's end.
TEST_F(ShadowTest, TheWatchOutlivesTheStopButNotADisconnectOrTheEnginesEnd) {
  struct Row {
    const char* name;
    std::function<void(JorvaneManager&, HookedBroker&)> at_third_sample;
    int samples;  // 0: no outcome line
  };
  const Row rows[] = {
      {"engine stop", [](JorvaneManager& e, HookedBroker&) { e.stop(); }, 60},
      // The third read already finds the broker gone: two samples, enough for a line.
      {"broker disconnected", [](JorvaneManager&, HookedBroker& b) { b.set_connected(false); }, 2},
      {"engine end", [](JorvaneManager& e, HookedBroker&) { e._watch_stop.request_stop(); }, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dir / "shadow_entries.jsonl");
    HookedBroker broker(clock, "IBKR");
    broker.set_price("ABC", 2.10);
    auto e = std::make_unique<JorvaneManager>(&broker, clock, trade_seams());
    broker.hook = [&] { row.at_third_sample(*e, broker); };
    e->_shadow_watch("ABC", "entry_outcome", 2.10, Json::object(), 30);
    e->join_threads();
    auto all = lines();
    if (row.samples == 0) {
      EXPECT_TRUE(all.empty());
      EXPECT_EQ(broker.quotes.load(), 3);
    } else {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0]["samples"], row.samples);
    }
    e.reset();
  }
}

}  // namespace
}  // namespace zetrona::engine::test
