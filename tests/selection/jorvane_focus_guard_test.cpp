#include "selection/jorvane_focus_guard.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

using namespace zetrona::selection;

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(FocusGuard, HoldLevelPrefersTheRoundNumberThenTheVwap) {
  auto h = hold_level(1.12);
  EXPECT_EQ(h.source, "psy");
  EXPECT_DOUBLE_EQ(h.level, 1.10);
  EXPECT_DOUBLE_EQ(h.level_2, 1.00);
  EXPECT_EQ(h.why, "1re ligne $1.10 · DERNIÈRE ligne $1.00");

  // A given support at or above the entry is not replaced by a lookup: the VWAP step follows.
  h = hold_level(1.95, 2.00, 1.90);
  EXPECT_EQ(h.source, "vwap");
  EXPECT_DOUBLE_EQ(h.level, 1.90);
  EXPECT_DOUBLE_EQ(h.level_2, 0.0);
  EXPECT_EQ(h.why, "VWAP $1.9000 (aucun niveau psy sous l'entry)");

  h = hold_level(1.95, 2.00);
  EXPECT_EQ(h.source, "none");
  EXPECT_DOUBLE_EQ(h.level, 0.0);
  EXPECT_EQ(h.why, "aucun niveau de référence — garde de dérive seule");

  // The only round number under a small price has no second line under it.
  h = hold_level(0.15, 0.10);
  EXPECT_EQ(h.source, "psy");
  EXPECT_EQ(h.why, "niveau psy $0.10 sous l'entry $0.15");

  // Unreadable entries defend nothing; a VWAP above the entry is no support.
  for (double e : {0.0, -1.0, NaN}) EXPECT_EQ(hold_level(e, 0.0, 1.0).source, "none") << e;
  EXPECT_EQ(hold_level(1.95, 2.00, 1.95).source, "none");  // at the entry is not under it
  EXPECT_EQ(hold_level(1.95, 2.00, 2.10).source, "none");
  EXPECT_EQ(hold_level(1.95, 2.00, NaN).source, "none");
}

TEST(FocusGuard, CheckDumpRulesInOrder) {
  struct Case {
    const char* name;
    double last, level;
    std::optional<double> cvd, aggr;
    int n;
    double level_2;
    bool below_ema9, marubozu;
    const char* verdict;
    bool abort, need_tape;
    std::optional<double> depth;
    const char* reason;
  };
  const Case cases[] = {
      {"no price", 0, 1.0, {}, {}, 0, 0, false, false, HOLDING, false, false, {}, "prix indisponible"},
      {"nan price", NaN, 1.0, {}, {}, 0, 0, true, true, HOLDING, false, false, {}, "prix indisponible"},
      {"no level", 0.9, 0, {}, {}, 0, 0, true, false, HOLDING, false, false, {}, "aucun niveau de référence"},
      {"nan level", 0.9, NaN, {}, {}, 0, 0, false, false, HOLDING, false, false, {}, "aucun niveau de référence"},
      {"at the level", 1.0, 1.0, {}, {}, 0, 0, true, true, HOLDING, false, false, {},
       "prix $1.0000 tient au-dessus de $1.0000"},
      {"last line lost", 0.89, 1.0, {}, {}, 0, 0.90, false, false, DUMPING, true, false, 11.0,
       "🔴 DERNIÈRE LIGNE $0.9000 PERDUE (prix $0.8900). $1.0000 était déjà cassé. Plus rien dessous — le "
       "prochain support est loin."},
      {"under ema9 before any tape", 0.99, 1.0, {}, {}, 0, 0.90, true, false, DUMPING, true, false, 1.0,
       "🔴 NIVEAU $1.0000 CASSÉ (1.0% dessous) + close 1-min SOUS l'EMA9(1m). Le retest a échoué — abandon."},
      {"both signs", 0.99, 1.0, 20.0, 70.0, 50, 0, true, true, DUMPING, true, false, 1.0,
       "🔴 NIVEAU $1.0000 CASSÉ (1.0% dessous) + close 1-min SOUS l'EMA9(1m) + grosse bougie bearish SANS MÈCHE "
       "(rejet net). Le retest a échoué — abandon."},
      {"clean break", 0.97, 1.0, {}, {}, 0, 0, false, false, DUMPING, true, false, 3.0,
       "🔴 NIVEAU $1.0000 CASSÉ FRANCHEMENT — prix $0.9700 (3.0% dessous). Zéro résistance. C'est terminé."},
      // 3 % under these levels is 2.99999...% in binary: still a clean break.
      {"clean break under 3.00", 2.91, 3.0, {}, {}, 0, 0, false, false, DUMPING, true, false, 3.0,
       "🔴 NIVEAU $3.0000 CASSÉ FRANCHEMENT — prix $2.9100 (3.0% dessous). Zéro résistance. C'est terminé."},
      {"clean break under 1.50", 1.455, 1.5, {}, {}, 0, 0, false, false, DUMPING, true, false, 3.0,
       "🔴 NIVEAU $1.5000 CASSÉ FRANCHEMENT — prix $1.4550 (3.0% dessous). Zéro résistance. C'est terminé."},
      {"clean break under 7.00", 6.79, 7.0, {}, {}, 0, 0, false, false, DUMPING, true, false, 3.0,
       "🔴 NIVEAU $7.0000 CASSÉ FRANCHEMENT — prix $6.7900 (3.0% dessous). Zéro résistance. C'est terminé."},
      {"a hair short of 3 % asks the tape", 2.911, 3.0, {}, {}, 0, 0, false, false, BROKEN, false, true, 2.97,
       "niveau $3.0000 cassé de 3.0% — lecture tape requise pour trancher"},
      {"clean break even with a buying tape", 0.96, 1.0, 30.0, 80.0, 50, 0, false, false, DUMPING, true, false, 4.0,
       "🔴 NIVEAU $1.0000 CASSÉ FRANCHEMENT — prix $0.9600 (4.0% dessous). Zéro résistance. C'est terminé."},
      {"shallow, tape not read", 0.98, 1.0, {}, {}, 0, 0, false, false, BROKEN, false, true, 2.0,
       "niveau $1.0000 cassé de 2.0% — lecture tape requise pour trancher"},
      {"nan cvd reads as not read", 0.98, 1.0, NaN, 60.0, 20, 0, false, false, BROKEN, false, true, 2.0,
       "niveau $1.0000 cassé de 2.0% — lecture tape requise pour trancher"},
      {"thin tape", 0.98, 1.0, -30.0, 10.0, 4, 0, false, false, BROKEN, false, false, 2.0,
       "niveau $1.0000 cassé de 2.0% mais tape non concluant (4 trades) — surveillance"},
      {"cvd -10", 0.98, 1.0, -10.0, {}, 5, 0, false, false, DUMPING, true, false, 2.0,
       "🔴 NIVEAU $1.0000 CASSÉ (2.0% dessous) + DOMINANCE VENDEUR (CVD -10.0% / aggr ?%) — le retest a échoué, "
       "abandon."},
      {"aggr 45", 0.98, 1.0, 12.0, 45.0, 9, 0, false, false, DUMPING, true, false, 2.0,
       "🔴 NIVEAU $1.0000 CASSÉ (2.0% dessous) + DOMINANCE VENDEUR (CVD +12.0% / aggr 45.0%) — le retest a échoué, "
       "abandon."},
      {"wick", 0.98, 1.0, 12.0, 60.0, 9, 0, false, false, WICK, false, false, 2.0,
       "niveau $1.0000 percé de 2.0% MAIS le tape achète (CVD +12.0%) — mèche probable, on reste en FOCUS"},
      {"cvd -9.9 with no share is a wick", 0.98, 1.0, -9.9, NaN, 9, 0, false, false, WICK, false, false, 2.0,
       "niveau $1.0000 percé de 2.0% MAIS le tape achète (CVD -9.9%) — mèche probable, on reste en FOCUS"},
  };
  for (const auto& c : cases) {
    const auto d = check_dump(c.last, c.level, c.cvd, c.aggr, c.n, c.level_2, c.below_ema9, c.marubozu);
    EXPECT_EQ(d.verdict, c.verdict) << c.name;
    EXPECT_EQ(d.abort, c.abort) << c.name;
    EXPECT_EQ(d.need_tape, c.need_tape) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    ASSERT_EQ(d.depth_pct.has_value(), c.depth.has_value()) << c.name;
    if (c.depth) {
      EXPECT_DOUBLE_EQ(*d.depth_pct, *c.depth) << c.name;
    }
    EXPECT_EQ(d.to_json().contains("depth_pct"), c.depth.has_value()) << c.name;
  }
}

TEST(FocusGuard, ClampEntryHoldsTheFloorTwoPercentUnderTheLevel) {
  auto c = clamp_entry(0.97, 1.05, 1.00);
  EXPECT_TRUE(c.clamped);
  EXPECT_DOUBLE_EQ(c.entry, 0.98);
  EXPECT_EQ(c.reason,
            "entry $0.9700 sous le plancher $0.9800 (niveau $1.0000 \u22122.0%) — bloquée. L'entry ne poursuit pas le "
            "prix vers le bas.");

  struct Case {
    double new_entry, ref, level;
  };
  for (const auto& k : {Case{0.99, 1.05, 1.00}, Case{0.98, 1.05, 1.00}, Case{0.50, 1.05, 0.0}, Case{0.50, 0.0, 1.0},
                        Case{0.50, 1.05, NaN}, Case{NaN, 1.05, 1.0}, Case{0.0, 1.05, 1.0}}) {
    c = clamp_entry(k.new_entry, k.ref, k.level);
    EXPECT_FALSE(c.clamped) << k.new_entry << " " << k.ref << " " << k.level;
    EXPECT_TRUE(c.reason.empty());
    if (k.new_entry == k.new_entry) {
      EXPECT_DOUBLE_EQ(c.entry, k.new_entry);
    }
  }

  EXPECT_DOUBLE_EQ(drift_pct(1.10, 1.00), 10.000000000000009);
  EXPECT_DOUBLE_EQ(drift_pct(1.10, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(drift_pct(0.0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(drift_pct(NaN, 1.0), 0.0);
}
