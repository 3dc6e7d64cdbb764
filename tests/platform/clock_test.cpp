#include "platform/clock.hpp"

#include <gtest/gtest.h>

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
