// Time for the whole program: wall time, steady time, US Eastern / local / UTC calendar parts, and
// interruptible waits. Every clock read and every wait goes through a `Clock`, so tests can run a
// trading day on a `FakeClock` whose waits advance virtual time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace zetrona::platform {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Calendar parts of an instant in one zone.
struct ZonedTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;      // 0 = Sunday ... 6 = Saturday
  int utc_offset = 0;   // seconds east of UTC
  int minutes_of_day() const { return hour * 60 + minute; }
  std::string date_key() const;                  // "YYYY-MM-DD"
  std::string format(const char* fmt) const;     // strftime-like: %Y %m %d %H %M %S %a %A %b %z %%
};

double to_epoch(WallTime t);
WallTime from_epoch(double seconds);

// True when the time-zone database knows America/New_York. Without it US Eastern is UTC-5 fixed.
bool tzdb_available();
ZonedTime eastern_parts(WallTime t);
ZonedTime local_parts(WallTime t);  // the machine's zone (honours TZ)
ZonedTime utc_parts(WallTime t);
// Instant of a US Eastern (or local) wall time; a wall time skipped by a clock change maps to the
// instant of the change, a repeated one to its first occurrence.
WallTime eastern_to_wall(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
WallTime local_to_wall(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
WallTime utc_to_wall(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steady_now() const = 0;
  // Sleeps for `d`. Answers false when `stop` was requested before the end.
  virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;
  // Waits on `cv` (with `lock` held) until `ready()` or until `d` has passed. Answers ready().
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                        const std::function<bool()>& ready) = 0;

  double epoch() const { return to_epoch(now()); }
  double steady_seconds() const;
  ZonedTime eastern() const { return eastern_parts(now()); }
  ZonedTime local() const { return local_parts(now()); }
  ZonedTime utc() const { return utc_parts(now()); }
};

// The real clock of the process (never destroyed).
Clock& system_clock();

class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  SteadyTime steady_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                const std::function<bool()>& ready) override;
};

// Virtual time for tests. A sleep advances the clock at once by its duration; a conditional wait
// first gives other threads a short real grace (loopback peers answering) and then, if still not
// ready, advances to its deadline. Every wait is recorded.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start);
  WallTime now() const override;
  SteadyTime steady_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                const std::function<bool()>& ready) override;

  void advance(Duration d);
  void set(WallTime t);  // moves wall time only (steady time never goes back)
  void set_io_grace(std::chrono::milliseconds grace);
  std::vector<Duration> waits() const;  // every sleep and expired wait, in order
  void clear_waits();
  int waiting() const { return _waiting.load(); }  // threads inside `wait_for` now

 private:
  mutable std::mutex _mu;
  WallTime _wall;
  Duration _steady{0};
  std::chrono::milliseconds _grace{20};
  std::vector<Duration> _waits;
  std::atomic<int> _waiting{0};
};

// A settable flag with an interruptible timed wait (the stop signal of the long-lived loops).
class Event {
 public:
  explicit Event(Clock& clock = system_clock()) : _clock(&clock) {}
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `d` for the flag. Answers whether it is set.
  bool wait(Duration d);
  Clock& clock() const { return *_clock; }

 private:
  Clock* _clock;
  mutable std::mutex _mu;
  std::condition_variable_any _cv;
  bool _flag = false;
};

}  // namespace zetrona::platform
