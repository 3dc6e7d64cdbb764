#include "selection/jorvane_scorecard.hpp"

#include "fakes/test_support.hpp"
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

using namespace zetrona;
using selection::ReenterContext;
using selection::ScoreCard;
using zetrona::testing::slurp;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;

namespace {

struct Logged {
  std::string event, detail, level;
};

class ScoreCardTest : public ::testing::Test {
 protected:
  platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 9, 30)};
  TempDir dir;
  std::vector<Logged> events;
  selection::EventLogFn log = [this](const std::string& e, const std::string& d, const std::string& l) {
    events.push_back({e, d, l});
  };
  std::filesystem::path file() const { return dir / "jorvane_scorecard.json"; }
  std::unique_ptr<ScoreCard> make(bool persist = true) {
    return std::make_unique<ScoreCard>(log, persist, clock, file());
  }
  const Logged* last(const std::string& code) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->event == code) return &*it;
    return nullptr;
  }
};

}  // namespace

TEST_F(ScoreCardTest, FirstVerdictOfTheDayWins) {
  auto sc = make();
  sc->record("abcd", selection::SCORED, 4.0, 2.5, 2.3, 3.0, std::string(300, 'r'), "FDA", "jv_scan", {{"rank", 1}});
  ASSERT_NE(last("SCORECARD_ADD"), nullptr);
  EXPECT_EQ(last("SCORECARD_ADD")->detail,
            "📇 ABCD scoré — scored 4.0★ (source:jv_scan) — plus jamais d'appel Claude aujourd'hui");
  Json card = sc->record("ABCD", selection::NOTRADE, 0);
  EXPECT_EQ(card["verdict"], "scored");
  EXPECT_EQ(card["score"], 4.0);
  EXPECT_EQ(card["seen"], 2);
  EXPECT_EQ(card["rank"], 1);
  EXPECT_EQ(card["reason"].get<std::string>().size(), 200u);
  EXPECT_EQ(last("SCORECARD_HIT")->detail,
            "♻️ ABCD déjà scoré aujourd'hui (scored, 4.0★) — appel Claude évité [2e vue]");
  EXPECT_TRUE(sc->has_been_scored("abcd"));
  EXPECT_FALSE(sc->has_been_scored(""));
  EXPECT_EQ(sc->exclude_set(), std::set<std::string>{"ABCD"});
  EXPECT_TRUE(sc->record("  ", selection::SCORED, 5).empty());
  Json st = sc->stats();
  EXPECT_EQ(st["n"], 1);
  EXPECT_EQ(st["claude_calls_saved"], 1);
  EXPECT_EQ(st["by_verdict"]["scored"], 1);
}

TEST_F(ScoreCardTest, RequalificationIsUsedOnceAndItsVerdictIsFinal) {
  auto sc = make();
  sc->record("NTR", selection::NOTRADE, 2.0, 0, 0, 0, "sous EMA9 et VWAP");
  auto d = sc->may_requalify("NTR", 5.0, 4.8, 4.9);
  EXPECT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.reason,
            "structure RÉPARÉE — prix $5.0000 a repris EMA9(5m) $4.9000 ET VWAP(4h) $4.8000 (les niveaux du refus) + "
            "momentum confirmé au tape — re-scan ciblé autorisé (1er et dernier du jour)");
  EXPECT_TRUE(sc->may_requalify("NTR", 5.0, 4.8, 4.9).ok);  // asking does not use the right up
  sc->arm_requalify("ntr");
  EXPECT_EQ(last("SCORECARD_REQUALIF")->level, "WARN");
  Json card = sc->record("NTR", selection::NOTRADE, 3.0, 5.1, 4.9, 5.6, "toujours faible", "", "jv_scan");
  EXPECT_EQ(card["source"], "jv_scan+requalif");
  EXPECT_EQ(card["requalif_armed"], false);
  EXPECT_EQ(card["requalified"], true);
  EXPECT_EQ(card["score"], 3.0);
  EXPECT_EQ(card["seen"], 2);
  EXPECT_NE(last("SCORECARD_REQUALIF_VERDICT"), nullptr);
  EXPECT_EQ(sc->may_requalify("NTR", 6.0, 4.8, 4.9).reason,
            "requalification déjà utilisée aujourd'hui — le 2e verdict est définitif");
  // Later verdicts are plain hits again.
  EXPECT_EQ(sc->record("NTR", selection::SCORED, 5.0)["verdict"], "notrade");

  struct Case {
    double price, vwap, ema9;
    const char* reason;
  };
  sc->record("FRESH", selection::NOTRADE, 1.0);
  for (const Case& c : std::vector<Case>{
           {0, 4.8, 4.9, "prix indisponible"},
           {5, 4.8, 0, "EMA9(5m) non fournie — impossible de vérifier la réparation de la structure, refus (fail-closed)"},
           {5, 0, 4.9, "VWAP(4h) non fournie — impossible de vérifier la réparation de la structure, refus (fail-closed)"},
           {4.85, 4.8, 4.9, "structure pas réparée — prix $4.85 encore SOUS EMA9(5m) $4.9"},
           {4.95, 5.0, 4.9, "structure pas réparée — prix $4.95 encore SOUS VWAP(4h) $5.0"},
       }) {
    auto r = sc->may_requalify("FRESH", c.price, c.vwap, c.ema9);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, c.reason);
  }
  EXPECT_EQ(sc->may_requalify("NONE", 5, 5, 5).reason, "jamais scoré — passe par le scan normal");
  EXPECT_TRUE(sc->may_requalify("NONE", 5, 5, 5).card.is_null());
  sc->record("GOOD", selection::SCORED, 4.0);
  EXPECT_EQ(sc->may_requalify("GOOD", 5, 5, 5).reason,
            "verdict scored — la requalification ne s'applique qu'aux notrade (ré-entrée = autre voie)");
}

TEST_F(ScoreCardTest, ReentryOnTheCachedPlan) {
  auto sc = make(false);
  sc->record("RUN", selection::SCORED, 4.0, 3.0, 2.8, 3.6);
  sc->record("BAD", selection::NOTRADE, 1.0, 0, 0, 0, "pas de catalyseur");
  sc->record("BTC", selection::SCORED, 5.0);
  ReenterContext good;
  good.move_1min = 1.5;
  good.n_trades = 8;
  good.cvd_pct = 10.0;
  good.aggressor_pct = 55.0;
  good.ema9 = 3.1;
  good.vwap_4h = 3.05;
  auto ok = sc->may_reenter("RUN", 3.2, good);
  EXPECT_TRUE(ok.ok) << ok.reason;
  EXPECT_EQ(ok.reason,
            "momentum revenu — prix $3.2 au-dessus de la VWAP(4h) $3.05 + tape acheteur (CVD/aggr) — EMA200(5m) non "
            "requis (doctrine tape 20/07) — score 4.0★ réutilisé");

  struct Case {
    const char* name;
    std::function<void(ReenterContext&, double&)> change;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {"price", [](ReenterContext&, double& p) { p = 0; }, "prix indisponible"},
           {"small move", [](ReenterContext& x, double&) { x.move_1min = 1.49; },
            "pas de momentum — move 1-min +1.49% < 1.5% (bruit, pas un retour de momentum)"},
           {"falling", [](ReenterContext& x, double&) { x.move_1min = -2.0; },
            "move 1-min NÉGATIF (-2.00%) — le titre descend"},
           {"thin tape", [](ReenterContext& x, double&) { x.n_trades = 7; },
            "tape non fiable — 7 trades < 8 (CVD non concluant, refus par prudence)"},
           {"weak cvd", [](ReenterContext& x, double&) { x.cvd_pct = 9.9; },
            "tape sans conviction — CVD +9.9% / aggr 55% (acheteurs pas au rendez-vous)"},
           {"weak aggr", [](ReenterContext& x, double&) { x.aggressor_pct = 54.9; },
            "tape sans conviction — CVD +10.0% / aggr 55% (acheteurs pas au rendez-vous)"},
           {"under ema9", [](ReenterContext& x, double&) { x.ema9 = 3.3; }, "dump confirmé — prix $3.2 sous EMA9 $3.3"},
           {"no vwap", [](ReenterContext& x, double&) { x.vwap_4h = 0; },
            "VWAP(4h) non fournie — impossible de vérifier la condition, refus"},
           {"under vwap", [](ReenterContext& x, double&) { x.vwap_4h = 3.25; },
            "prix $3.2000 SOUS VWAP(4h) $3.2500"},
       }) {
    ReenterContext x = good;
    double price = 3.2;
    c.change(x, price);
    auto r = sc->may_reenter("RUN", price, x);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  // No EMA9 skips its rule; crypto has no VWAP rule.
  ReenterContext crypto = good;
  crypto.vwap_4h = 0;
  crypto.is_crypto = true;
  EXPECT_TRUE(sc->may_reenter("BTC", 3.2, crypto).ok);
  crypto.ema9 = 0;
  EXPECT_TRUE(sc->may_reenter("BTC", 3.2, crypto).ok);

  EXPECT_EQ(sc->may_reenter("BAD", 3.2, good).reason,
            "Claude a rendu un verdict NOTRADE (1.0★ — pas de catalyseur) — pas de ré-entrée par la porte de derrière");
  EXPECT_EQ(sc->may_reenter("NONE", 3.2, good).reason, "jamais scoré — passe par le scan normal");
  sc->note_reentry("run");
  sc->note_reentry("RUN");
  EXPECT_EQ(last("SCORECARD_REENTRY")->detail, "🔄 RUN ré-entrée #2 — score 4.0★ réutilisé, ZÉRO appel Claude");
  EXPECT_EQ(sc->may_reenter("RUN", 3.2, good).reason, "2 ré-entrées déjà tentées (max 2)");
  sc->mark("RUN", selection::ENTERED);
  EXPECT_EQ(sc->may_reenter("RUN", 3.2, good).reason, "déjà en position");
  EXPECT_EQ(sc->get("RUN")["score"], 4.0);  // mark keeps the plan
}

TEST_F(ScoreCardTest, FileHoldsTheDayAndRollsAtEasternMidnight) {
  {
    auto sc = make();
    sc->record("ABCD", selection::SCORED, 4.0);
    sc->record("EFGH", selection::NOTRADE, 1.0);
  }
  Json doc = platform::parse_json(slurp(file())).value();
  EXPECT_EQ(doc["day"], "2026-12-21");
  EXPECT_EQ(doc["cards"].size(), 2u);

  events.clear();
  auto again = make();  // a restart the same day finds its cards
  EXPECT_EQ(last("SCORECARD_LOAD")->detail, "📇 Registre 2026-12-21 rechargé — 2 ticker(s) déjà scoré(s), aucun rappel Claude");
  EXPECT_TRUE(again->has_been_scored("EFGH"));

  // 23:59 ET is still the same day (04:59 UTC the next day); 00:00 ET rolls.
  clock.set(platform::eastern_to_wall(2026, 12, 21, 23, 59));
  EXPECT_TRUE(again->has_been_scored("ABCD"));
  clock.set(platform::eastern_to_wall(2026, 12, 22, 0, 0, 1));
  EXPECT_FALSE(again->has_been_scored("ABCD"));
  EXPECT_EQ(last("SCORECARD_ROLL")->detail, "🗓️ Nouvelle session 2026-12-22 — scorecard vide");
  doc = platform::parse_json(slurp(file())).value();
  EXPECT_EQ(doc, Json({{"day", "2026-12-22"}, {"cards", Json::object()}}));

  // Yesterday's file is ignored at construction and replaced by the first write.
  clock.set(platform::eastern_to_wall(2026, 12, 23, 8, 0));
  auto next = make();
  EXPECT_TRUE(next->scored_tickers().empty());
  next->record("NEW", selection::SCORED, 3.0);
  doc = platform::parse_json(slurp(file())).value();
  EXPECT_EQ(doc["day"], "2026-12-23");
  EXPECT_EQ(doc["cards"].size(), 1u);
}

TEST_F(ScoreCardTest, UnparsableFileIsMovedAsideAndReported) {
  write_text(file(), "{\"day\": \"2026-12-21\", \"cards\": {\"ABCD\": ");
  auto sc = make();
  ASSERT_NE(last("SCORECARD_LOAD_FAIL"), nullptr);
  EXPECT_EQ(last("SCORECARD_LOAD_FAIL")->level, "WARN");
  int bad = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("jorvane_scorecard.json.bad-", 0) == 0) ++bad;
  EXPECT_EQ(bad, 1);
  sc->record("ABCD", selection::SCORED, 4.0);
  EXPECT_EQ(platform::parse_json(slurp(file())).value()["cards"].size(), 1u);

  // A file that cannot be written is reported; the memory keeps the card.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  sc->record("WXYZ", selection::SCORED, 2.0);
  EXPECT_EQ(last("SCORECARD_PERSIST_FAIL")->level, "WARN");
  EXPECT_TRUE(sc->has_been_scored("WXYZ"));
}
