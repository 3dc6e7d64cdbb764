#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace zetrona::platform;
using namespace std::chrono_literals;

TEST(Clock, EasternTimeFollowsDaylightSaving) {
  ASSERT_TRUE(tzdb_available());
  // 13:30 UTC is 09:30 EDT in July and 08:30 EST in January.
  auto summer = eastern_parts(utc_to_wall(2026, 7, 15, 13, 30, 5));
  EXPECT_EQ(summer.format("%H:%M:%S"), "09:30:05");
  EXPECT_EQ(summer.utc_offset, -4 * 3600);
  auto winter = eastern_parts(utc_to_wall(2026, 1, 15, 13, 30, 5));
  EXPECT_EQ(winter.format("%H:%M:%S"), "08:30:05");
  EXPECT_EQ(winter.date_key(), "2026-01-15");
  // The change weekends: 2026-03-08 02:00 EST -> 03:00 EDT, 2026-11-01 02:00 EDT -> 01:00 EST.
  EXPECT_EQ(eastern_to_wall(2026, 3, 8, 3, 0), utc_to_wall(2026, 3, 8, 7, 0));
  EXPECT_EQ(eastern_to_wall(2026, 3, 8, 2, 30), utc_to_wall(2026, 3, 8, 7, 0));  // skipped hour
  EXPECT_EQ(eastern_to_wall(2026, 11, 1, 1, 30), utc_to_wall(2026, 11, 1, 5, 30));  // first occurrence
  EXPECT_EQ(eastern_parts(eastern_to_wall(2026, 12, 21, 20, 0)).hour, 20);
  EXPECT_EQ(eastern_parts(utc_to_wall(2026, 12, 21, 0, 0)).weekday, 0);  // Sunday evening in New York
}

TEST(Clock, LocalTimeHonoursTheMachineZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  auto p = local_parts(utc_to_wall(2026, 7, 15, 22, 30));
  EXPECT_EQ(p.date_key(), "2026-07-16");
  EXPECT_EQ(p.hour, 0);
  EXPECT_EQ(local_to_wall(2026, 7, 16, 0, 30), utc_to_wall(2026, 7, 15, 22, 30));
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(FakeClock, SleepsAdvanceVirtualTimeAndAreRecorded) {
  FakeClock clock(utc_to_wall(2026, 7, 15, 13, 30));
  auto s0 = clock.steady_now();
  EXPECT_TRUE(clock.sleep_for(20s));
  EXPECT_TRUE(clock.sleep_for(40s));
  EXPECT_EQ(clock.now(), utc_to_wall(2026, 7, 15, 13, 31));
  EXPECT_EQ(clock.steady_now() - s0, 60s);
  EXPECT_EQ(clock.waits(), (std::vector<Duration>{20s, 40s}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_for(5s, stop.get_token()));
}

TEST(FakeClock, EventWaitTimesOutVirtuallyOrWakesWhenSet) {
  FakeClock clock(utc_to_wall(2026, 7, 15, 13, 30));
  clock.set_io_grace(0ms);
  Event ev(clock);
  EXPECT_FALSE(ev.wait(3600s));  // an hour passes at once
  EXPECT_EQ(clock.now(), utc_to_wall(2026, 7, 15, 14, 30));
  ev.set();
  EXPECT_TRUE(ev.wait(3600s));
  EXPECT_EQ(clock.now(), utc_to_wall(2026, 7, 15, 14, 30));
}

TEST(FakeClockConcurrency, AnotherThreadSetsTheEventDuringTheGrace) {
  FakeClock clock(utc_to_wall(2026, 7, 15, 13, 30));
  clock.set_io_grace(5000ms);
  Event ev(clock);
  std::thread t([&] { ev.set(); });
  EXPECT_TRUE(ev.wait(60s));
  t.join();
}

// ---------------------------------------------------------------------------------------------
// Parked waits: each thread waits for its own deadline; time jumps only when every tracked
// thread is parked.

namespace {

const WallTime kStart = utc_to_wall(2026, 7, 15, 13, 30);

double since_start(const FakeClock& c) { return std::chrono::duration<double>(c.now() - kStart).count(); }

// A thread counted by the clock from before it starts, as the engine starts its own.
std::thread tracked(FakeClock& clock, std::function<void()> fn) {
  auto track = std::make_unique<Clock::Track>(clock, Clock::Track::Start::on_adopt);
  return std::thread([t = std::move(track), fn = std::move(fn)] {
    t->adopt();
    fn();
  });
}

// Starts every thread before time may move: the caller counts as busy until all are counted.
std::vector<std::thread> tracked_all(FakeClock& clock, std::vector<std::function<void()>> fns) {
  Clock::Track starting(clock);
  std::vector<std::thread> out;
  for (auto& fn : fns) out.push_back(tracked(clock, std::move(fn)));
  return out;
}

void join_all(std::vector<std::thread>& ts) {
  for (auto& t : ts) t.join();
}

void until(const std::function<bool()>& done) {
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(FakeClockParkedConcurrency, ConcurrentSleepsKeepTheirOwnDeadlines) {
  {
    SCOPED_TRACE("5 s and 7 s at once take 7 s, not 12");
    FakeClock clock(kStart, FakeClock::WaitMode::park);
    double woke5 = 0, woke7 = 0;
    auto ts = tracked_all(clock, {[&] { EXPECT_TRUE(clock.sleep_for(5s)); woke5 = since_start(clock); },
                                  [&] { EXPECT_TRUE(clock.sleep_for(7s)); woke7 = since_start(clock); }});
    join_all(ts);
    EXPECT_EQ(woke5, 5.0);
    EXPECT_EQ(woke7, 7.0);
    EXPECT_EQ(since_start(clock), 7.0);
  }
  {
    SCOPED_TRACE("two cadences interleave in time order");
    FakeClock clock(kStart, FakeClock::WaitMode::park);
    clock.set_io_grace(0ms);
    std::mutex mu;
    std::vector<std::pair<double, char>> wakes;
    auto every = [&](Duration step, int times, char who) {
      for (int i = 0; i < times; ++i) {
        clock.sleep_for(step);
        std::lock_guard g(mu);
        wakes.emplace_back(since_start(clock), who);
      }
    };
    auto ts = tracked_all(clock, {[&] { every(2s, 5, 'a'); }, [&] { every(3s, 3, 'b'); }});
    join_all(ts);
    std::sort(wakes.begin(), wakes.end());
    EXPECT_EQ(wakes, (std::vector<std::pair<double, char>>{
                         {2, 'a'}, {3, 'b'}, {4, 'a'}, {6, 'a'}, {6, 'b'}, {8, 'a'}, {9, 'b'}, {10, 'a'}}));
    EXPECT_EQ(since_start(clock), 10.0);
    EXPECT_EQ(clock.waits().size(), 8u);
  }
}

TEST(FakeClockParkedConcurrency, AWaitWokenByItsPredicateDoesNotMoveTime) {
  FakeClock clock(kStart, FakeClock::WaitMode::park);
  Event ev(clock);
  bool got = false;
  double woke = -1;
  std::atomic<bool> waiter_back{false};
  auto ts = tracked_all(clock, {[&] {
                                  got = ev.wait(60s);
                                  woke = since_start(clock);
                                  waiter_back = true;
                                },
                                [&] {
                                  clock.sleep_for(5s);
                                  ev.set();
                                  // Busy until the waiter is back: no jump meanwhile.
                                  while (!waiter_back) std::this_thread::yield();
                                }});
  join_all(ts);
  EXPECT_TRUE(got);
  EXPECT_EQ(woke, 5.0);
  EXPECT_EQ(since_start(clock), 5.0);
  EXPECT_EQ(clock.waits(), (std::vector<Duration>{5s}));  // the 60 s wait never expired
  // An expired wait moves time to its deadline and is recorded.
  ev.clear();
  auto expires = tracked(clock, [&] { got = ev.wait(30s); });
  expires.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(since_start(clock), 35.0);
  EXPECT_EQ(clock.waits(), (std::vector<Duration>{5s, 30s}));
}

// A tracked thread that is busy holds time still: only `advance` (or its own end) moves it, and a
// stop request wakes a parked sleep without moving it.
TEST(FakeClockParkedConcurrency, BusyThreadsHoldTimeAdvanceReleasesAndStopWakes) {
  FakeClock clock(kStart, FakeClock::WaitMode::park);
  std::stop_source stop;
  std::atomic<bool> slept{false}, stopped_result{true}, done30{false};
  std::atomic<int> busy_gate{0};
  {
    Clock::Track me(clock);  // this thread counts as busy
    auto sleeper = tracked(clock, [&] {
      slept = clock.sleep_for(30s);
      done30 = true;
    });
    auto stoppable = tracked(clock, [&] { stopped_result = clock.sleep_for(3600s, stop.get_token()); });
    until([&] { return clock.parked() == 2; });
    ASSERT_EQ(clock.parked(), 2);
    clock.advance(10s);
    EXPECT_EQ(clock.parked(), 2);  // 30 s not reached
    clock.advance(20s);
    sleeper.join();
    EXPECT_TRUE(slept);
    EXPECT_EQ(since_start(clock), 30.0);
    stop.request_stop();
    stoppable.join();
    EXPECT_FALSE(stopped_result);
    EXPECT_EQ(since_start(clock), 30.0);  // the hour never passed

    // `set` releases the same way.
    auto setter_woken = tracked(clock, [&] { clock.sleep_for(60s); });
    until([&] { return clock.parked() == 1; });
    clock.set(clock.now() + 90s);
    setter_woken.join();
    EXPECT_EQ(since_start(clock), 120.0);
  }
  // The last tracked thread ends while another waits: time moves on to the parked deadline.
  auto ts = tracked_all(clock, {[&] { clock.sleep_for(100s); },
                                [&] {
                                  while (busy_gate.load() == 0) std::this_thread::yield();
                                }});
  until([&] { return clock.parked() == 1; });
  EXPECT_EQ(since_start(clock), 120.0);
  busy_gate = 1;
  join_all(ts);
  EXPECT_EQ(since_start(clock), 220.0);
  // With no tracked thread at all, an untracked sleep still gets its jump.
  EXPECT_TRUE(clock.sleep_for(5s));
  EXPECT_EQ(since_start(clock), 225.0);
}

TEST(FakeClockParkedConcurrency, DestroyingTheClockReleasesParkedThreads) {
  auto clock = std::make_unique<FakeClock>(kStart, FakeClock::WaitMode::park);
  clock->set_io_grace(3600s * 1000);  // no jump while the test runs: only the destruction frees them
  auto ev = std::make_unique<Event>(*clock);
  std::atomic<int> back{0};
  bool slept = false, woke = true;
  std::thread a([&] {
    slept = clock->sleep_for(3600s);
    ++back;
  });
  std::thread b([&] {
    woke = ev->wait(3600s);
    ++back;
  });
  until([&] { return clock->parked() == 2; });
  ASSERT_EQ(clock->parked(), 2);
  clock.reset();
  a.join();
  b.join();
  EXPECT_EQ(back.load(), 2);
  EXPECT_TRUE(slept);
  EXPECT_FALSE(woke);
}

TEST(FakeClockParkedConcurrency, SwitchingBackToAdvanceEndsParkedWaitsThatWay) {
  FakeClock clock(kStart, FakeClock::WaitMode::park);
  Clock::Track me(clock);
  auto t = tracked(clock, [&] { clock.sleep_for(40s); });
  until([&] { return clock.parked() == 1; });
  clock.set_wait_mode(FakeClock::WaitMode::advance);
  t.join();
  EXPECT_EQ(since_start(clock), 40.0);
  EXPECT_TRUE(clock.sleep_for(5s));  // the advance way again: at once
  EXPECT_EQ(since_start(clock), 45.0);
}

// A loop that keeps a ClockMutex across a call that waits on the clock (a broker call that
// hangs) while a second loop waits for the mutex: both count as parked, time reaches the call's
// end, and the second loop takes the mutex then, not before.
TEST(FakeClockParkedConcurrency, AWaitForAClockMutexLetsTimeReachItsHolder) {
  FakeClock clock(kStart, FakeClock::WaitMode::park);
  clock.set_io_grace(0ms);
  ClockMutex mu(clock);
  std::atomic<bool> holding{false};
  double second_in = -1;
  auto ts = tracked_all(clock, {[&] {
                                  std::lock_guard g(mu);
                                  holding = true;
                                  clock.sleep_for(200s);
                                },
                                [&] {
                                  while (!holding) std::this_thread::yield();
                                  EXPECT_FALSE(mu.try_lock());
                                  std::lock_guard g(mu);
                                  second_in = since_start(clock);
                                }});
  join_all(ts);
  EXPECT_EQ(second_in, 200.0);
  EXPECT_EQ(since_start(clock), 200.0);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}
