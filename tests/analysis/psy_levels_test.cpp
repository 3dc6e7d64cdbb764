#include "analysis/psy_levels.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace zetrona::analysis;

TEST(PsyLevels, StrengthOfZones) {
  struct Case { double price; int want; };
  const Case cases[] = {
      {1.05, 3}, {2.03, 3}, {3.38, 0}, {1.55, 2}, {0.0, 0}, {-1.0, 0},
      {0.04, 3},            // inside the zone of 0.00
      {5.0, 3},             // whole dollar wins over half dollar
      {2.9, 1}, {2.96, 3},  // dime below 3, then inside the zone of 3.00
      {3.1, 0},             // dimes stop at 3.00
      {47.6, 3}, {47.55, 2},  // dollar zone capped at 0.4 from $40, half dollar at 0.2
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(psy_strength(c.price), c.want) << c.price;
  // 1.05 - 1.00 is 0.05000000000000004 in binary and still inside the zone.
  EXPECT_TRUE(_on_grid(1.05, 1.0, _zone_tol(1.05)));
  EXPECT_DOUBLE_EQ(_zone_tol(50.0), 0.4);
  EXPECT_DOUBLE_EQ(_zone_tol(30.0, 0.5), 0.2);
}

TEST(PsyLevels, ForceFadesDimesTowardsThree) {
  EXPECT_EQ(psy_force(2.0), 1.0);
  EXPECT_EQ(psy_force(2.5), 0.6);
  EXPECT_EQ(psy_force(0.7), 0.45);
  EXPECT_EQ(psy_force(2.2), 0.18);  // 0.45 × 0.8 ÷ 2
  EXPECT_EQ(psy_force(3.3), 0.0);
  EXPECT_EQ(psy_force(0), 0.0);
}

TEST(PsyLevels, NextLevelsAboveAndBelow) {
  struct Case { double price; int min; bool above; double level; int strength; double room; };
  const Case cases[] = {
      {0.95, PSY_MEDIUM, true, 1.0, 3, 5.263},
      {3.38, PSY_MEDIUM, true, 3.5, 2, 3.55},
      {47.9, PSY_MEDIUM, true, 48.0, 3, 0.209},
      {2.03, PSY_MEDIUM, true, 2.5, 2, 23.153},
      {1.98, PSY_MEDIUM, true, 2.0, 3, 1.01},
      {2.98, PSY_MEDIUM, false, 2.5, 2, 16.107},
      {2.98, PSY_WEAK, false, 2.9, 1, 2.685},
      {2.03, PSY_MEDIUM, false, 2.0, 3, 1.478},
      // A quotient such as 0.3 ÷ 0.1 = 2.9999… must not answer the price itself.
      {0.3, PSY_WEAK, true, 0.4, 1, 33.333},
      {0.6, PSY_WEAK, true, 0.7, 1, 16.667},
      {0.7, PSY_WEAK, true, 0.8, 1, 14.286},
      {1.2, PSY_WEAK, true, 1.3, 1, 8.333},
      {1.1, PSY_WEAK, false, 1.0, 3, 9.091},  // 1.1 ÷ 0.1 = 11.000000000000002
      {3.5, PSY_MEDIUM, true, 4.0, 3, 14.286},
      {3.5, PSY_MEDIUM, false, 3.0, 3, 14.286},
  };
  for (const auto& c : cases) {
    auto got = c.above ? next_psy_above(c.price, c.min) : next_psy_below(c.price, c.min);
    ASSERT_TRUE(got) << c.price;
    EXPECT_EQ(got->level, c.level) << c.price;
    EXPECT_EQ(got->strength, c.strength) << c.price;
    EXPECT_EQ(got->room_pct, c.room) << c.price;
  }
  EXPECT_FALSE(next_psy_below(0.42));  // only dimes lie between 0.42 and 0
  EXPECT_FALSE(next_psy_above(0));
  EXPECT_FALSE(next_psy_below(-2));
  EXPECT_EQ(to_json(next_psy_below(0.42)).dump(), "{}");
  EXPECT_EQ(to_json(next_psy_above(0.95)).dump(), R"({"level":1.0,"strength":3,"room_pct":5.263})");
}

TEST(PsyLevels, FakeoutRisk) {
  EXPECT_EQ(to_json(fakeout_risk(2.98)).dump(), R"({"risk":"HIGH","next":3.0,"room_pct":0.671})");
  EXPECT_EQ(to_json(fakeout_risk(3.38)).dump(), R"({"risk":"NONE","next":3.5})");
  EXPECT_EQ(to_json(fakeout_risk(3.48)).dump(), R"({"risk":"MEDIUM","next":3.5,"room_pct":0.575})");
  EXPECT_EQ(to_json(fakeout_risk(0)).dump(), R"({"risk":"NONE","next":null})");
}
