// Adds tickers to the daily watchlist and the scorecard in a loop until killed:
// daystate_writer <folder> <tag>. After both writes of a ticker have returned, its name is printed.
#include "engine/jorvane_watchlist.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  using namespace zetrona;
  if (argc < 3) return 2;
  std::filesystem::path dir = argv[1];
  platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 17, 10, 0)};
  selection::ScoreCard scorecard(nullptr, true, clock, dir / "jorvane_scorecard.json");
  engine::DailyWatchlist wl(nullptr, &scorecard, clock, dir / "daily_watchlist.json");
  wl.load();
  for (long n = 0;; ++n) {
    std::string t = std::string("R") + argv[2] + "N" + std::to_string(n);
    wl.add(t, "manual", static_cast<double>(n % 6), 1.25, "catalyseur é");
    scorecard.record(t, selection::SCORED, static_cast<double>(n % 6), 1.0, 0.9, 1.3, "raison");
    std::printf("%s\n", t.c_str());
    std::fflush(stdout);
  }
}
