// The position monitor and its watchdog on a clock whose waits park until their deadline: each
// thread keeps its own cadence (the monitor polls 20 s after the start and then every 5 s, the
// watchdog looks every 15 s), where a clock that advances by every sleep would add the
// watchdog's waits to the monitor's and leave it looking frozen.
#include "engine/jorvane_trade_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zetrona::engine::test {
namespace {

using std::chrono::seconds;

struct MonitorCadenceConcurrency : TradeFixture {
  std::mutex pmu;
  std::vector<double> polls;  // seconds after the monitor's start of each priced poll
  double start = 0;           // set before the monitor starts

  EngineSeams seams(int turns) {
    EngineSeams s = trade_seams();
    s.position_monitor = [](JorvaneManager& jv) { jv._monitor_loop(); };
    s.monitor_watchdog = [](JorvaneManager& jv, const std::string& t, const std::string& g, const std::string& d) {
      jv._monitor_watchdog(t, g, d);
    };
    s.get_live_quote = [this, turns](JorvaneManager& jv, const std::string&) {
      std::lock_guard g(pmu);
      const double at = clock.epoch() - start;
      if (!polls.empty() && polls.back() == at) return Json::object();  // a second read in the same turn
      polls.push_back(at);
      if (static_cast<int>(polls.size()) >= turns) jv._active = false;
      return Json::object();
    };
    s.run_tape_confirm = [](const Json&, EngineSeams::Broker, int, const std::string&, const std::string&,
                            const std::string&) { return Json::object(); };
    // A fixed price would read as a halt after a while; the cadence is what is shown here.
    s.check_halt = [](JorvaneManager&, const std::string&) { return std::optional<std::string>(); };
    s.execute_doubt_partial = [](JorvaneManager&, const std::string&, double, double, const std::string&) {
      return false;
    };
    return s;
  }
};

TEST_F(MonitorCadenceConcurrency, MonitorAndWatchdogKeepTheirOwnCadencesOnParkedWaits) {
  clock.set_wait_mode(FakeClock::WaitMode::park);
  auto& e = make(seams(9));
  open("ABC", 100, 2.00, 1.90, 2.40);
  start = clock.epoch();
  e._start_monitor_thread();
  e.join_threads();  // this thread is not tracked: time moves on the engine's threads alone

  // Over the first 60 virtual seconds: the first priced poll after the 20 s fill wait, then one
  // every 5 s, and the watchdog (four looks by then) never finds the monitor late.
  EXPECT_EQ(polls, (std::vector<double>{20, 25, 30, 35, 40, 45, 50, 55, 60}));
  EXPECT_EQ(count(e, "MONITOR_WATCHDOG"), 0);
  EXPECT_EQ(count(e, "MONITOR_END"), 1);
  const auto waits = clock.waits();
  EXPECT_GE(std::count(waits.begin(), waits.end(), seconds(15)), 4);
  EXPECT_LE(clock.epoch() - start, 75.0);
  EXPECT_EQ(ibkr.position("ABC"), 100);  // nothing closed: the session ended with the position open
}

}  // namespace
}  // namespace zetrona::engine::test
