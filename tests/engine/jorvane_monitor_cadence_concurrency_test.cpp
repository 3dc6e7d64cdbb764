// The position monitor and its watchdog on a clock whose waits park until their deadline: each
// thread keeps its own cadence (the monitor polls 20 s after the start and then every 5 s, the
// watchdog looks every 15 s), where a clock that advances by every sleep would add the
// watchdog's waits to the monitor's and leave it looking frozen. The watchdog counts from the
// monitor's latest call that answered: a turn of slow calls that each answer is not frozen, one
// call that hangs past 90 s is.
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

// One turn at the target on a slow link: the P&L read, the stop check, the hold reading (the
// model), the partial's sale and its break-even stop each take 20-25 s but answer, 105 s in all,
// then the runner's bars read takes 20 s more. The watchdog stays quiet and the partial and the
// runner go on. A P&L read that takes 150 s is a call that hangs: the watchdog closes the position.
TEST_F(MonitorCadenceConcurrency, OnlyACallThatHangsFiresTheWatchdogNeverASlowTurn) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, int>> delays;  // broker call, seconds on the clock
    int model_s;                                       // the hold reading's model call
    bool fires;
  };
  const std::vector<Row> rows = {
      {"slow calls that answer",
       {{"get_pnl", 20}, {"working_stop_qty", 20}, {"partial_close", 20}, {"set_stop_order", 20}, {"get_bars", 20}},
       25, false},
      {"one call that hangs", {{"get_pnl", 150}}, 0, true},
  };
  clock.set_wait_mode(FakeClock::WaitMode::park);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string sym = "SLW" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    EngineSeams s = trade_seams();
    s.position_monitor = [](JorvaneManager& jv) { jv._monitor_loop(); };
    s.monitor_watchdog = [](JorvaneManager& jv, const std::string& t, const std::string& g, const std::string& d) {
      jv._monitor_watchdog(t, g, d);
    };
    s.check_halt = [](JorvaneManager&, const std::string&) { return std::optional<std::string>(); };
    std::atomic<int> readings{0};
    s.run_tape_confirm = [&](const Json&, EngineSeams::Broker, int, const std::string&, const std::string&,
                             const std::string&) {
      ++readings;
      clock.sleep_for(seconds(row.model_s));
      return Json{{"action", "HOLD"}, {"exit", false}};
    };
    std::atomic<double> partial_done{0};
    s.execute_tp1_partial = [&](JorvaneManager& jv, const std::string& t, double last, double pnl) {
      const bool done = jv._execute_tp1_partial(t, last, pnl);
      partial_done = clock.epoch();
      return done;
    };
    // The session ends on the third runner turn.
    std::atomic<int> runner_turns{0};
    s.get_live_quote = [&](JorvaneManager& jv, const std::string&) {
      if (jv.state() == JorvaneManager::S_RUNNER && ++runner_turns >= 3) jv._active = false;
      return Json::object();
    };
    auto& e = make(s);
    open(sym, 100, 2.00, 1.90, 2.40);
    ibkr.set_stop_order(sym, 100, 1.80);  // the bracket's net, covering every share
    e._position.update([](Json& p) { p["order_stop"] = 1.80; });
    ibkr.set_price(sym, 2.40);  // at the target from the first poll on
    std::vector<brokers::BrokerBar> bars;
    for (int i = 0; i < 20; ++i) {
      brokers::BrokerBar b;
      b.date = static_cast<long long>(clock.epoch()) - 60LL * (20 - i);
      b.open = 2.30, b.high = 2.42, b.low = 2.28, b.close = 2.38, b.volume = 1000;
      bars.push_back(b);
    }
    ibkr.set_bars(sym, "1 min", bars);
    for (const auto& [op, d] : row.delays) ibkr.delay_call(op, seconds(d));
    const double start = clock.epoch();
    e._start_monitor_thread();
    e.join_threads();
    for (const auto& [op, d] : row.delays) ibkr.delay_call(op, seconds(0));

    if (!row.fires) {
      EXPECT_EQ(count(e, "MONITOR_WATCHDOG"), 0);
      EXPECT_GE(readings.load(), 1);
      EXPECT_EQ(count(e, "TP1_PARTIAL"), 1);
      EXPECT_EQ(count(e, "RUNNER_START"), 1);
      EXPECT_GE(partial_done.load() - start, 20.0 + 105.0) << "the turn was not longer than the watchdog's 90 s";
      EXPECT_EQ(ibkr.position(sym), 50);
      const auto book = ibkr.book(sym);
      EXPECT_DOUBLE_EQ(book.sell_stops, 50.0);  // the break-even stop on the runner
      EXPECT_TRUE(journal().empty());
    } else {
      EXPECT_EQ(count(e, "MONITOR_WATCHDOG"), 1);
      EXPECT_EQ(ibkr.position(sym), 0);
      ASSERT_EQ(journal().size(), 1u);
      EXPECT_EQ(journal()[0]["verdict_title"], "MONITOR_WATCHDOG");
    }
    e._active = false;
    e._stop_monitor.set();
    e.join_threads();
    jv.reset();
  }
}

}  // namespace
}  // namespace zetrona::engine::test
