// The position monitor, its watchdog and the tape exit, on the in-process broker and the test's
// clock. Most tests run the monitor on the test thread (its waits move the clock), so the turns
// fall at fixed times: the first poll 20 s after the start, then every 5 s (10 s after an absence).
#include "engine/jorvane_trade_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace zetrona::engine::test {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;

struct MonitorTest : TradeFixture {
  std::atomic<int> priced_turns{0};
  std::atomic<int> tape_calls{0};
  std::vector<int> tape_windows;
  std::vector<std::string> doubts;
  Json verdict = Json::object();

  // Seams whose live quote ends the session after `turns` priced polls, with a scripted tape.
  EngineSeams monitor_seams(int turns) {
    EngineSeams s = trade_seams();
    s.get_live_quote = [this, turns](JorvaneManager& jv, const std::string&) {
      if (++priced_turns >= turns) jv._active = false;
      return Json::object();
    };
    s.run_tape_confirm = [this](const Json&, EngineSeams::Broker, int window, const std::string&, const std::string&,
                                const std::string& mode) {
      EXPECT_EQ(mode, "hold");
      ++tape_calls;
      tape_windows.push_back(window);
      return verdict;
    };
    s.execute_doubt_partial = [this](JorvaneManager&, const std::string&, double, double, const std::string& g) {
      doubts.push_back(g);
      return false;
    };
    return s;
  }
  // The price of `ticker` at these seconds after now.
  void path(const std::string& ticker, std::vector<std::pair<int, double>> points) {
    std::vector<SimBroker::PricePoint> p;
    const auto now = clock.now();
    for (auto [s, px] : points) p.push_back({now + seconds(s), px});
    ibkr.set_price_path(ticker, p);
  }
};

TEST_F(MonitorTest, AbsentThreeTimesThenPricedRunsOnAndFourAbsencesEndIt) {
  {
    SCOPED_TRACE("fill seen after three absences");
    auto& e = make(monitor_seams(2));
    ibkr.set_position_lag(seconds(48));
    open("ABC", 100, 2.00, 1.90, 2.40);
    e._monitor_loop();
    EXPECT_EQ(count(e, "FILL_PENDING"), 3);
    EXPECT_EQ(count(e, "POSITION_CLOSED"), 0);
    EXPECT_EQ(priced_turns.load(), 2);
    EXPECT_TRUE(e._position.get().is_object());
    EXPECT_TRUE(e._trade_counted.load());
    EXPECT_EQ(e._limits.counters().trades_today, 1);
    EXPECT_EQ(count(e, "MONITOR_END"), 1);
    jv.reset();
  }
  {
    SCOPED_TRACE("never filled: the parent is withdrawn and the trade ends");
    ibkr.set_position_lag(seconds(0));
    auto& e = make(monitor_seams(100));
    ibkr.set_price("XYZ", 2.00);
    ibkr.place_limit_order("XYZ", 100, 1.90);  // a parent that has not filled
    e._position.set(Json{{"ticker", "XYZ"}, {"qty", 100}, {"entry", 1.9}, {"stop", 1.8}, {"target", 2.2},
                         {"direction", "long"}, {"entry_time", clock.epoch()}, {"order_id", 1}});
    e._active = true;
    e._state = JorvaneManager::S_HOLD;
    e._monitor_loop();
    EXPECT_EQ(count(e, "FILL_PENDING"), 3);
    EXPECT_EQ(count(e, "POSITION_CLOSED"), 1);
    EXPECT_TRUE(ibkr.working_orders("XYZ").empty());
    EXPECT_EQ(ibkr.position("XYZ"), 0);
    EXPECT_EQ(journal()[0]["verdict_title"], "FILLED_BY_BROKER");
    EXPECT_TRUE(e._position.get().is_null());
    EXPECT_FALSE(e._trade_counted.load());
  }
}

TEST_F(MonitorTest, UnreadableOrUnpricedNeverCloses) {
  auto& e = make(monitor_seams(100));
  open("ABC", 100, 2.00, 1.90, 2.40);
  ibkr.set_pnl_mode("ABC", SimBroker::PnlMode::unpriced);
  int reads = 0;
  std::thread stopper([&] {
    while (ibkr.calls().size() < 30) std::this_thread::yield();
    e._active = false;
  });
  e._monitor_loop();
  stopper.join();
  for (const auto& c : ibkr.calls()) reads += c == "get_pnl";
  EXPECT_GT(reads, 3);
  EXPECT_EQ(count(e, "FILL_PENDING"), 0);
  EXPECT_EQ(count(e, "POSITION_CLOSED"), 0);
  EXPECT_EQ(ibkr.position("ABC"), 100);
  EXPECT_TRUE(e._position.get().is_object());
}

TEST_F(MonitorTest, StopIsConfirmedOnTwoPolls) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> prices;  // seconds after the start
    bool exits;
    double entry = 2.10, stop = 2.00;
    const char* pending = "last:2.002 ≤ stop:2.0";
  };
  const Case cases[] = {{"isolated tick", {{0, 2.10}, {20, 2.002}, {25, 2.05}}, false},
                        {"two polls", {{0, 2.10}, {20, 2.002}, {25, 1.99}}, true},
                        // 10.00 x 1.001 is 10.009999... in binary: the edge itself is at the stop.
                        {"at the edge", {{0, 10.20}, {20, 10.01}, {25, 10.30}}, false, 10.20, 10.00,
                         "last:10.01 ≤ stop:10.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    priced_turns = 0;
    auto& e = make(monitor_seams(4));
    open("ABC", 100, c.entry, c.stop, c.entry + 0.5);
    path("ABC", c.prices);
    e._monitor_loop();
    EXPECT_EQ(count(e, "STOP_PENDING"), 1);
    EXPECT_THAT(detail(e, "STOP_PENDING"), HasSubstr(c.pending));
    EXPECT_EQ(count(e, "STOP_RECOVER"), c.exits ? 0 : 1);
    EXPECT_EQ(count(e, "STOP_HIT"), c.exits ? 1 : 0);
    EXPECT_EQ(ibkr.position("ABC"), c.exits ? 0 : 100);
    if (c.exits) {
      EXPECT_EQ(journal()[0]["verdict_title"], "STOP_HIT");
    }
    ibkr.close_position("ABC");
    jv.reset();
    core::_save_journal_raw(Json::array());
  }
}

TEST_F(MonitorTest, TargetRuleWithPartialRunnerAndExtendedHours) {
  struct Case {
    const char* name;
    double last;
    bool extended;
    bool partial_done;
    const char* exit_reason;  // "" stays open
  };
  const Case cases[] = {{"not yet at 1.997", 1.997, false, false, ""},
                        {"met at 1.998, no partial", 1.998, false, false, "TARGET_HIT"},
                        {"extended hours", 1.998, true, false, "TARGET_HIT_EXT"},
                        {"partial done: runner", 1.998, false, true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    priced_turns = 0;
    EngineSeams s = monitor_seams(2);
    int tp1_calls = 0;
    s.execute_tp1_partial = [&](JorvaneManager&, const std::string&, double, double) {
      ++tp1_calls;
      return c.partial_done;
    };
    auto& e = make(s);
    open("ABC", 100, 1.80, 1.70, 2.00);
    e._position.update([&](Json& p) { p["extended_hours"] = c.extended; });
    path("ABC", {{0, 1.85}, {20, c.last}});
    e._monitor_loop();
    const bool hit = c.last >= 1.998;
    EXPECT_EQ(count(e, "TARGET_HIT"), hit ? 1 : 0);
    EXPECT_EQ(tp1_calls, hit && !c.extended ? 1 : 0);
    if (*c.exit_reason) {
      EXPECT_EQ(journal()[0]["verdict_title"], c.exit_reason);
      EXPECT_EQ(ibkr.position("ABC"), 0);
    } else {
      EXPECT_EQ(ibkr.position("ABC"), 100);
    }
    if (c.partial_done) {
      EXPECT_EQ(e.state(), JorvaneManager::S_RUNNER);
      EXPECT_THAT(detail(e, "RUNNER_START"), HasSubstr("trail EMA9 $"));
    }
    ibkr.close_position("ABC");
    jv.reset();
    core::_save_journal_raw(Json::array());
  }
}

// A short's target lies under its entry: a price above the target is no target, and the stop
// sits above the entry.
TEST_F(MonitorTest, AShortTakesNoWrongWayTarget) {
  EngineSeams s = monitor_seams(10);
  s.execute_tp1_partial = [](JorvaneManager&, const std::string&, double, double) { return false; };  // close whole
  auto& e = make(s);
  open("EURX", 100, 2.00, 2.10, 1.80, "short");
  path("EURX", {{0, 2.00}, {20, 2.05}, {25, 2.06}, {30, 1.80}});
  e._monitor_loop();
  EXPECT_EQ(count(e, "STOP_PENDING"), 0);
  ASSERT_EQ(count(e, "TARGET_HIT"), 1);
  EXPECT_THAT(detail(e, "TARGET_HIT"), HasSubstr("last:1.8 target:1.8"));
  EXPECT_EQ(ibkr.position("EURX"), 0);
  Json j = journal()[0];
  EXPECT_EQ(j["direction"], "short");
  EXPECT_DOUBLE_EQ(j["pnl"].get<double>(), 19.0);  // (2.00 - 1.80) x 100 - 1.00 commission
}

TEST_F(MonitorTest, TapeExitVetoesAndTheLateSessionRule) {
  struct Case {
    const char* name;
    int et_hour, et_minute;
    double last, target;
    double age;         // seconds since the entry (0: no entry time)
    bool above_vwap;    // a young position above the VWAP (a shakeout guard)
    Json verdict;
    bool exits;
    const char* event;  // expected decisive event
    int window;
  };
  const Json cut_high{{"action", "CUT"}, {"exit", true}, {"confidence", "HIGH"}, {"metrics", {{"cvd_pct", -30}}}};
  const Json cut_low{{"action", "CUT"}, {"exit", true}, {"confidence", "LOW"}, {"metrics", {{"cvd_pct", -30}}}};
  Json cut_pullback = cut_low;
  cut_pullback["metrics"]["micro_pullback"] = true;
  const Json take{{"action", "TAKE_PROFIT"}, {"exit", true}, {"confidence", "MEDIUM"}};
  const Case cases[] = {
      {"target zone at 1.97", 11, 0, 1.97, 2.00, 0, false, take, true, "TAPE_EXIT", 6},
      {"just under the zone", 11, 0, 1.969, 2.00, 0, false, take, true, "TAPE_EXIT", 8},
      {"fresh entry far from the stop", 11, 0, 2.04, 3.00, 60, false, cut_high, false, "GRACE_HOLD", 8},
      {"guard wants HIGH", 14, 0, 2.05, 3.00, 60, true, cut_low, false, "SHAKEOUT_GUARD", 8},
      {"after 15:50 the tape alone", 15, 55, 2.05, 3.00, 60, true, cut_low, true, "EMA9_PASS", 8},
      {"after 15:50 a micro-pullback holds", 15, 55, 2.05, 3.00, 60, true, cut_pullback, false, "TAPE_HOLD", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(platform::eastern_to_wall(2026, 12, 21, c.et_hour, c.et_minute));
    auto& e = make(monitor_seams(100));
    open("ABC", 100, 1.80, 2.00, c.target);  // stop 2.00: a last of 2.04 is 2 % above it
    if (c.above_vwap) {
      e._record_price(2.00, 1000);
      e._record_price(2.00, 3000);
    }
    verdict = c.verdict;
    doubts.clear();
    tape_windows.clear();
    const double entry_ts = c.age > 0 ? clock.epoch() - c.age : 0.0;
    EXPECT_EQ(e._tape_exit_check("ABC", 5.0, 1.80, c.last, c.target, false, entry_ts), c.exits);
    EXPECT_EQ(count(e, c.event), 1) << c.event;
    ASSERT_EQ(tape_windows.size(), 1u);
    EXPECT_EQ(tape_windows[0], c.window);
    if (std::string(c.event) == "GRACE_HOLD" || std::string(c.event) == "SHAKEOUT_GUARD") {
      EXPECT_EQ(doubts, std::vector<std::string>{c.event});
    } else {
      EXPECT_TRUE(doubts.empty());
    }
    if (std::string(c.name) == "target zone at 1.97") {
      EXPECT_THAT(detail(e, "TAPE_EXIT"), HasSubstr("· zone TP"));
    }
    if (std::string(c.name) == "after 15:50 the tape alone") {
      EXPECT_THAT(detail(e, "EMA9_PASS"), HasSubstr("(tape_solo après 15:50)"));
    }
    // The cadence: a second reading right away is not taken.
    EXPECT_FALSE(e._tape_exit_check("ABC", 5.0, 1.80, c.last, c.target, false, entry_ts));
    EXPECT_EQ(tape_windows.size(), 1u);
    ibkr.close_position("ABC");
    jv.reset();
  }
}

TEST_F(MonitorTest, Ema9StructureAndRoundNumbers) {
  auto& e = make();
  auto bars = [](std::vector<std::pair<double, double>> oc) {
    std::vector<brokers::BrokerBar> out;
    long long t = 1766000000;
    for (auto [o, c] : oc) {
      brokers::BrokerBar b;
      b.date = std::to_string(t += 60);
      b.open = o;
      b.high = std::max(o, c);
      b.low = std::min(o, c);
      b.close = c;
      b.volume = 1000;
      out.push_back(b);
    }
    return out;
  };
  std::vector<std::pair<double, double>> rising;
  for (int i = 0; i < 11; ++i) rising.push_back({2.0 + 0.01 * i, 2.005 + 0.01 * i});
  auto broken = rising;
  broken[9] = {2.0, 1.95};  // the last closed bar opens and closes under the EMA
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> oc;
    const char* state;
  } cases[] = {{"rising", rising, "INTACT"},
               {"body under", broken, "BROKEN"},
               {"nine closed bars", std::vector<std::pair<double, double>>(rising.begin(), rising.begin() + 10),
                "UNKNOWN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ibkr.set_bars("ABC", "1 min", bars(c.oc));
    auto [state, value] = e._ema9_state("ABC");
    EXPECT_EQ(state, std::string(c.state));
    EXPECT_EQ(value > 0, std::string(c.state) != "UNKNOWN");
  }
  const struct {
    double price;
    bool near;
    double level;
  } levels[] = {{0.0, false, 0.0},  {2.125, false, 2.0}, {12.25, false, 12.0}, {13.75, false, 14.0},
                {55.0, false, 60.0}, {65.0, false, 60.0}, {1.995, true, 2.0},  {47.0, false, 45.0}};
  for (const auto& l : levels) {
    auto [near, level] = JorvaneManager::_nearest_psych_level(l.price);
    EXPECT_EQ(near, l.near) << l.price;
    EXPECT_DOUBLE_EQ(level, l.level) << l.price;
  }
}

// A get_pnl that blocks for 100 s: the watchdog sends one emergency close in the position's
// direction and the trade is finalised once; the monitor then ends on its own.
TEST_F(MonitorTest, WatchdogClosesAFrozenMonitorOnce) {
  EngineSeams s = monitor_seams(100);
  s.position_monitor = [](JorvaneManager& jv) { jv._monitor_loop(); };
  s.monitor_watchdog = [](JorvaneManager& jv, const std::string& t, const std::string& g, const std::string& d) {
    jv._monitor_watchdog(t, g, d);
  };
  auto& e = make(s);
  open("ABC", 100, 2.00, 1.90, 2.40);
  ibkr.block_pnl();
  const double start = clock.epoch();
  e._start_monitor_thread();
  // Only the threads' waits move the clock; the bound in real time keeps a fault from hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  };
  until([&] { return count(e, "MONITOR_WATCHDOG") > 0; });
  ASSERT_EQ(count(e, "MONITOR_WATCHDOG"), 1);
  until([&] { return e._position.get().is_null(); });
  EXPECT_LE(clock.epoch() - start, 140.0);
  ibkr.release_pnl();
  e.join_threads();
  int closes = 0;
  for (const auto& c : ibkr.calls()) closes += c == "close_position";
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(ibkr.position("ABC"), 0);
  EXPECT_EQ(count(e, "FINALIZED"), 1);
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0]["verdict_title"], "MONITOR_WATCHDOG");
  EXPECT_EQ(count(e, "MONITOR_END"), 1);
  EXPECT_EQ(count(e, "FILL_PENDING"), 0);
}

}  // namespace
}  // namespace zetrona::engine::test

namespace zetrona::engine::test {
namespace {

// A broker whose closes wait until the test lets them through.
class HeldCloseBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  std::atomic<int> closing{0};
  Json close_position(const std::string& ticker, const std::string& direction = "long",
                      bool emergency = false) override {
    ++closing;
    {
      std::unique_lock l(_m);
      _cv.wait(l, [&] { return !_held; });
    }
    return SimBroker::close_position(ticker, direction, emergency);
  }
  void release() {
    {
      std::lock_guard g(_m);
      _held = false;
    }
    _cv.notify_all();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _held = true;
};

using MonitorConcurrency = MonitorTest;

// The monitor confirms a stop and its close hangs at the broker: the watchdog sees no turn for
// more than its threshold, but the position is already being closed, so it sends nothing and
// announces no emergency close; the monitor's own close then ends the trade once.
TEST_F(MonitorConcurrency, WatchdogAnnouncesNoCloseWhileTheMonitorCloses) {
  HeldCloseBroker broker(clock, "IBKR");
  std::atomic<bool> watchdog_done{false};
  EngineSeams s = monitor_seams(100);
  s.position_monitor = [](JorvaneManager& jv) { jv._monitor_loop(); };
  s.monitor_watchdog = [&](JorvaneManager& jv, const std::string& t, const std::string& g, const std::string& d) {
    jv._monitor_watchdog(t, g, d);
    watchdog_done = true;
  };
  jv = std::make_unique<JorvaneManager>(&broker, clock, s);
  auto& e = *jv;
  broker.set_spread("ABC", 0.0);
  broker.set_price("ABC", 2.00);
  broker.place_limit_order("ABC", 100, 2.05);
  clock.advance(seconds(1));
  e._position.set(Json{{"ticker", "ABC"}, {"qty", 100}, {"entry_qty", 100}, {"direction", "long"}, {"entry", 2.0},
                       {"stop", 1.9}, {"target", 2.4}, {"order_id", 7}, {"entry_time", clock.epoch()}});
  e._active = true;
  e._state = JorvaneManager::S_HOLD;
  broker.set_price("ABC", 1.85);  // under the stop from the first poll on
  e._start_monitor_thread();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  };
  until([&] { return watchdog_done.load(); });
  ASSERT_TRUE(watchdog_done.load());
  EXPECT_TRUE(e._monitor_watchdog_fired.load());
  EXPECT_EQ(broker.closing.load(), 1);  // the monitor's close, still held
  EXPECT_EQ(count(e, "MONITOR_WATCHDOG"), 0);
  broker.release();
  until([&] { return e._position.get().is_null() && count(e, "MONITOR_END") == 1; });
  e.join_threads();
  EXPECT_EQ(broker.closing.load(), 1);
  EXPECT_EQ(broker.position("ABC"), 0);
  EXPECT_EQ(count(e, "STOP_HIT"), 1);
  EXPECT_EQ(count(e, "FINALIZED"), 1);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0]["verdict_title"], "STOP_HIT");
  jv.reset();
}

}  // namespace
}  // namespace zetrona::engine::test
