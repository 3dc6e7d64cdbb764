// Time for the whole program: wall time, steady time, US Eastern / local / UTC calendar parts, and
// interruptible waits. Every clock read and every wait goes through a `Clock`, so tests can run a
// trading day on a `FakeClock` whose waits advance virtual time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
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

// A span given in (fractional) seconds, as settings and peers give them.
inline Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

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

  // Marks the threads whose waits decide when virtual time may move (see FakeClock's parked
  // waits). The real clock ignores it. A `Track` counts one thread for its lifetime: built on the
  // thread itself, or built by the thread that starts another (so the count never misses a thread
  // that has not run yet) and then adopted as the new thread's first step.
  class Track {
   public:
    enum class Start { here, on_adopt };
    explicit Track(Clock& clock, Start start = Start::here);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;
    void adopt();  // on the tracked thread, once (Start::on_adopt)

   private:
    Clock& _clock;
    bool _adopted;
  };

 protected:
  virtual void track_reserve() {}                // a tracked thread is about to start
  virtual void track_adopt() {}                  // the calling thread takes a reserved place
  virtual void track_release(bool /*adopted*/) {}  // the calling thread's place (or a reserved one) ends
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

// Virtual time for tests, in one of two modes chosen per clock.
//
// `WaitMode::advance` (the default): a sleep advances the clock at once by its duration; a
// conditional wait first gives other threads a short real grace (loopback peers answering) and
// then, if still not ready, advances to its deadline. Concurrent threads add up their sleeps.
//
// `WaitMode::park`: a sleep or a conditional wait parks its thread until its virtual deadline.
// Time moves only when every tracked thread (see `Clock::Track`) is parked: after the same real
// grace, with nothing changing meanwhile, it jumps to the earliest parked deadline and wakes the
// waits that deadline releases, so each thread keeps its own cadence. A conditional wait whose
// predicate comes true wakes at once without moving time; a stop request wakes a parked sleep.
// Untracked threads (the test's own thread, loopback peers) park the same way, but time never
// waits for them: with no tracked thread, or every tracked one parked, their waits are jumped
// to as well. A tracked thread blocked outside the clock (a lock, a join, a fake's blocking call)
// counts as busy and holds time still; a test that blocks one moves time with `advance`.
// `advance` and `set` still move time and release the parked waits whose deadline has passed.
// Destroying the clock releases every parked wait (as if its deadline had come, time unmoved) and
// returns once they have all left; a thread must not use the clock after that.
//
// In both modes every sleep and every expired wait is recorded.
class FakeClock final : public Clock {
 public:
  enum class WaitMode { advance, park };

  explicit FakeClock(WallTime start, WaitMode mode = WaitMode::advance);
  ~FakeClock() override;
  WallTime now() const override;
  SteadyTime steady_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                const std::function<bool()>& ready) override;

  void advance(Duration d);
  void set(WallTime t);  // moves wall time only (steady time never goes back)
  void set_io_grace(std::chrono::milliseconds grace);
  // Switching to `advance` lets the parked waits end the advance way (time moves to each deadline).
  void set_wait_mode(WaitMode mode);
  WaitMode wait_mode() const;
  std::vector<Duration> waits() const;  // every sleep and expired wait, in order
  void clear_waits();
  int waiting() const { return _waiting.load(); }  // threads inside `wait_for` now
  int parked() const;   // threads parked now (park mode), released ones not counted
  int tracked() const;  // tracked threads, reserved ones included

 protected:
  void track_reserve() override;
  void track_adopt() override;
  void track_release(bool adopted) override;

 private:
  using RealTime = std::chrono::steady_clock::time_point;
  struct Parked {
    Duration deadline{0};
    bool tracked = false;
    bool due = false;                             // released: its deadline came, or the clock closes
    std::condition_variable_any* cv = nullptr;    // a conditional wait's own variable
  };

  bool park_sleep(Duration d, std::stop_token stop);
  bool park_wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                 const std::function<bool()>& ready);
  // The following run with `_mu` held.
  void advance_locked(Duration d);
  void park_locked(Parked& p);
  void unpark_locked(Parked& p);
  void release_due_locked();
  void changed_locked();
  bool ends_by_mode_locked(Parked& p);
  std::optional<RealTime> idle_check_locked();

  mutable std::mutex _mu;
  WallTime _wall;
  Duration _steady{0};
  std::chrono::milliseconds _grace{20};
  std::vector<Duration> _waits;
  std::atomic<int> _waiting{0};

  WaitMode _mode;
  std::condition_variable_any _cv;  // parked sleeps, and the destructor waiting for them to leave
  std::vector<Parked*> _parked;
  std::map<std::thread::id, int> _tracked;  // depth per thread
  int _reserved = 0;
  int _tracked_parked = 0;  // parked, not yet released, on a tracked thread
  int _inside = 0;          // threads inside a parked wait
  unsigned long long _epoch = 0;  // moves on every change a jump decision depends on
  bool _quiet = false;
  unsigned long long _quiet_epoch = 0;
  RealTime _quiet_since{};
  bool _closing = false;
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

// A mutex whose waiters wait on the clock. A loop that keeps it across broker calls (one scan
// cycle, one focus run) may hold it while its call waits on the clock; a second loop waiting for
// it then waits the clock's way too, so on a fake clock with parked waits both count as parked
// and time reaches the held call's end (a plain mutex would hold virtual time still for ever).
class ClockMutex {
 public:
  explicit ClockMutex(Clock& clock = system_clock()) : _clock(&clock) {}
  ClockMutex(const ClockMutex&) = delete;
  ClockMutex& operator=(const ClockMutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  Clock* _clock;
  std::mutex _mu;
  std::condition_variable_any _cv;
  bool _held = false;
};

}  // namespace zetrona::platform
