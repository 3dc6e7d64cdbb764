// The tick-density report compared whole, on the simulated broker and the fake clock.
#include "analysis/tick_density_probe.hpp"

#include "fakes/child_process.hpp"
#include "fakes/sim_broker.hpp"

#include <gtest/gtest.h>
#include "build_paths.hpp"

namespace zetrona::analysis {
namespace {

using namespace std::chrono_literals;
using brokers::Side;
using brokers::TapeTrade;
using testing::SimBroker;

const platform::WallTime T0 = platform::utc_to_wall(2025, 6, 2, 13, 0, 0);

TapeTrade print(double price, Side side, std::optional<long long> seq = std::nullopt) {
  TapeTrade t;
  t.seq = seq;
  t.price = price;
  t.qty = 100;
  t.side = side;
  return t;
}

TEST(TickDensityProbe, ReportForEachVerdictAndOnlyNewPrintsCount) {
  platform::FakeClock clock{T0};
  SimBroker sim{clock};
  auto at = [](double s) { return T0 + platform::seconds(s); };
  // DENS: 40 prints from 1 s to 21 s (2.00 a second); already subscribed elsewhere, with a
  // buffered print that must not count.
  ASSERT_TRUE(sim.subscribe_symbol("DENS"));
  sim.push_print("DENS", print(1.0, Side::buy, 1));
  for (int i = 0; i < 40; ++i) sim.schedule_print("DENS", at(1 + i * 20.0 / 39), print(1.0 + i * 0.01, Side::buy, 2 + i));
  // ONE: a single print (span floored at 1 s).
  sim.schedule_print("ONE", at(30), print(2.0, Side::sell));
  // MINUTE: 3 prints over 10 s: 0.3 a second, 3.0 per 10 s, 18 a minute. Two of them share time,
  // price and size but not side.
  sim.schedule_print("MINUTE", at(40), print(3.0, Side::buy));
  sim.schedule_print("MINUTE", at(40), print(3.0, Side::sell));
  sim.schedule_print("MINUTE", at(50), print(3.0, Side::buy));
  // THIN: 2 prints 100 s apart.
  sim.schedule_print("THIN", at(5), print(4.0, Side::buy));
  sim.schedule_print("THIN", at(105), print(4.0, Side::buy));
  // GONE: the broker refuses it and nothing comes.
  sim.refuse_subscriptions("GONE");

  ::testing::internal::CaptureStdout();
  probe(sim, {"DENS", "ONE", "MINUTE", "THIN", "GONE"}, 120, 10, clock);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[probe] souscrit a DENS\n"
            "[probe] souscrit a ONE\n"
            "[probe] souscrit a MINUTE\n"
            "[probe] souscrit a THIN\n"
            "[probe] echec souscription GONE: souscription refusée par le broker\n"
            "\n"
            "[probe] observation pendant 120s...\n"
            "\n"
            "============================================================\n"
            "SYMBOLE      TICKS   TICKS/s   TICKS/10s         VERDICT\n"
            "------------------------------------------------------------\n"
            "DENS            40      2.00        20.0      10s FIABLE\n"
            "ONE              1      1.00        10.0      10s LIMITE\n"
            "MINUTE           3      0.30         3.0        1-min OK\n"
            "THIN             2      0.02         0.2      TROP MINCE\n"
            "GONE             0      0.00         0.0      SUB FAILED\n"
            "============================================================\n"
            "\n"
            "Lecture :\n"
            " - >=15 trades/10s  -> le 10s reconstruit est propre\n"
            " - 5-15 trades/10s  -> 10s limite, bougies vides probables -> 1-min plancher\n"
            " - <5  trades/10s   -> 10s inexploitable, rester en 1-min\n"
            " - <15 trades/min   -> titre trop mince, abstention\n"
            "\n"
            "NOTE : a relancer a differentes heures (6h, 7h, 8h, open) car la\n"
            "densite change avec les vagues d'acteurs (ta strategie horaire).\n");
  EXPECT_EQ(clock.now() - T0, 120s);
  // The feeds it opened are released once each; the one it found open is left alone.
  for (const char* s : {"ONE", "MINUTE", "THIN"}) EXPECT_EQ(sim.releases(s), 1) << s;
  EXPECT_EQ(sim.releases("DENS"), 0);
  EXPECT_EQ(sim.releases("GONE"), 0);
}

TEST(TickDensityProbe, ProgramPrintsItsUsage) {
  EXPECT_EQ(testing::run_output({ZT_PROBE_PATH}), "Ce script est un diagnostic. Importe `probe` et lance-le avec ton\n"
                   "broker deja connecte. Voir l'en-tete pour l'usage.\n");
}

}  // namespace
}  // namespace zetrona::analysis
