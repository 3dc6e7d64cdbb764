#include "selection/friction_gate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

using namespace zetrona::selection;
using zetrona::brokers::DepthLevel;
using zetrona::brokers::L2Snapshot;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

L2Snapshot book(std::vector<DepthLevel> bids, std::vector<DepthLevel> asks) {
  L2Snapshot s;
  s.bids = std::move(bids);
  s.asks = std::move(asks);
  s.source = "TEST";
  return s;
}

}  // namespace

TEST(FrictionGate, VerdictsFirstMatchWins) {
  struct Case {
    const char* name;
    std::optional<L2Snapshot> snap;
    double qty;
    const char* verdict;
    bool needs_tape;
    const char* reason;
  };
  const std::vector<DepthLevel> two_asks{{1.00, 500, {}}, {1.02, 500, {}}};
  const Case cases[] = {
      {"no snapshot", std::nullopt, 0, BLOCK, false, "pas de snapshot L2"},
      {"no bid", book({}, {{1.0, 100, {}}}), 0, BLOCK, false, "carnet incomplet (bid/ask manquant)"},
      {"nan bid only", book({{NaN, 100, {}}}, {{1.0, 100, {}}}), 0, BLOCK, false,
       "carnet incomplet (bid/ask manquant)"},
      {"crossed", book({{1.01, 100, {}}}, {{1.00, 100, {}}}), 0, BLOCK, false,
       "carnet croise (bid 1.01 >= ask 1.0) — donnees suspectes"},
      {"locked", book({{1.00, 100, {}}}, {{1.00, 100, {}}}), 0, BLOCK, false,
       "carnet croise (bid 1.0 >= ask 1.0) — donnees suspectes"},
      {"one tick wide on a coin: 0.000 % once rounded, not crossed", book({{65000.0, 1, {}}}, {{65000.1, 1, {}}}), 0,
       PASS, false, "spread 0.00% <= 1.0% (clair bon)"},
      {"tight", book({{1.00, 100, {}}}, {{1.005, 100, {}}}), 0, PASS, false, "spread 0.50% <= 1.0% (clair bon)"},
      {"one percent exactly", book({{1.00, 100, {}}}, {{1.01, 100, {}}}), 0, PASS, false,
       "spread 1.00% <= 1.0% (clair bon)"},
      {"wide", book({{1.00, 100, {}}}, {{1.04, 100, {}}}), 0, BLOCK, false, "spread 4.00% >= seuil dur 3.0%"},
      {"three percent exactly", book({{1.00, 100, {}}}, {{1.03, 100, {}}}), 0, BLOCK, false,
       "spread 3.00% >= seuil dur 3.0%"},
      {"grey", book({{1.00, 100, {}}}, {{1.02, 100, {}}}), 0, DISCUTABLE, true,
       "spread 2.00% en zone discutable (1.0-3.0%) -> tape + SKILL"},
      {"walk two levels", book({{0.995, 100, {}}}, two_asks), 1000, PASS, false, "spread 0.50% <= 1.0% (clair bon)"},
      {"thin book before the spread limit", book({{0.90, 100, {}}}, two_asks), 1200, DISCUTABLE, true,
       "profondeur L2 VISIBLE insuffisante pour la quantite (rempli 1000.0) — carnet tronque possible, le tape "
       "tranche (mur mange vs recharge)"},
      {"slippage", book({{0.995, 100, {}}}, {{1.00, 100, {}}, {1.10, 900, {}}}), 1000, DISCUTABLE, true,
       "slippage 9.00% > 1.5% (qty traverse trop de niveaux)"},
      {"unreadable levels skipped", book({{NaN, 5, {}}, {1.00, 100, {}}}, {{1.005, NaN, {}}, {1.005, 100, {}}}), 0,
       PASS, false, "spread 0.50% <= 1.0% (clair bon)"},
  };
  for (const auto& c : cases) {
    const auto v = friction_gate(c.snap, c.qty);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.needs_tape, c.needs_tape) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(FrictionGate, RecordsAndSlippageWalk) {
  const auto v = friction_gate(book({{0.995, 100, {}}}, {{1.00, 500, {}}, {1.02, 500, {}}}), 1000);
  EXPECT_DOUBLE_EQ(*v.spread_pct, 0.503);
  EXPECT_DOUBLE_EQ(*v.slippage_pct, 1.0);
  EXPECT_DOUBLE_EQ(v.filled, 1000);
  EXPECT_EQ(v.to_json().dump(),
            R"j({"verdict":"PASS","reason":"spread 0.50% <= 1.0% (clair bon)","spread_pct":0.503,"best_bid":0.995,)j"
            R"j("best_ask":1.0,"slippage_pct":1.0,"filled":1000.0,"needs_tape":false})j");
  // The first two refusals carry only four keys.
  EXPECT_EQ(friction_gate(std::nullopt).to_json().dump(),
            R"j({"verdict":"BLOCK","reason":"pas de snapshot L2","spread_pct":null,"needs_tape":false})j");
  const auto crossed = friction_gate(book({{1.01, 1, {}}}, {{1.00, 1, {}}}), 10).to_json();
  EXPECT_TRUE(crossed["slippage_pct"].is_null());
  EXPECT_EQ(crossed["filled"], 0.0);

  auto e = estimate_slippage({{1.00, 500, {}}, {1.02, 500, {}}}, 1200);
  EXPECT_DOUBLE_EQ(*e.avg_fill, 1.01);
  EXPECT_DOUBLE_EQ(e.filled, 1000);
  EXPECT_TRUE(e.depth_insufficient);
  // Levels with nothing to sell, or unreadable, are walked past.
  e = estimate_slippage({{1.00, 0, {}}, {1.01, NaN, {}}, {1.02, 100, {}}}, 50);
  EXPECT_DOUBLE_EQ(*e.avg_fill, 1.02);
  EXPECT_DOUBLE_EQ(*e.slippage_pct, 2.0);  // against the first positive ask
  EXPECT_FALSE(e.depth_insufficient);
  for (double q : {0.0, -5.0, NaN}) {
    e = estimate_slippage({{1.00, 500, {}}}, q);
    EXPECT_FALSE(e.avg_fill);
    EXPECT_TRUE(e.depth_insufficient);
    EXPECT_EQ(e.filled, 0);
  }
  EXPECT_FALSE(estimate_slippage({}, 10).slippage_pct);
  EXPECT_FALSE(_best({{0.0, 5, {}}, {-1, 5, {}}}));
  EXPECT_DOUBLE_EQ(_best({{NaN, 5, {}}, {2.0, 7, {}}})->qty, 7);
}
