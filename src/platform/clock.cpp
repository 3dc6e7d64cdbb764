#include "platform/clock.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

namespace zetrona::platform {

namespace {

const date::time_zone* new_york() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("America/New_York");
    } catch (...) {
      return nullptr;
    }
  }();
  return zone;
}

ZonedTime parts_from(std::chrono::sys_seconds utc, std::chrono::seconds offset) {
  using namespace std::chrono;
  auto local = utc + offset;
  auto days = floor<std::chrono::days>(local);
  date::year_month_day ymd{date::sys_days{days.time_since_epoch()}};
  date::hh_mm_ss hms{local - days};
  ZonedTime z;
  z.year = static_cast<int>(ymd.year());
  z.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  z.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  z.hour = static_cast<int>(hms.hours().count());
  z.minute = static_cast<int>(hms.minutes().count());
  z.second = static_cast<int>(hms.seconds().count());
  z.weekday = static_cast<int>(date::weekday{date::sys_days{days.time_since_epoch()}}.c_encoding());
  z.utc_offset = static_cast<int>(offset.count());
  return z;
}

std::chrono::sys_seconds floor_seconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::sys_time<std::chrono::system_clock::duration>(
      t.time_since_epoch()));
}

std::chrono::seconds civil_seconds(int y, int mo, int d, int h, int mi, int s) {
  auto days = date::sys_days{date::year{y} / mo / d};
  return days.time_since_epoch() + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
}

std::tm civil_tm(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return tm;
}

}  // namespace

std::string ZonedTime::date_key() const { return format("%Y-%m-%d"); }

std::string ZonedTime::format(const char* fmt) const {
  std::tm tm = civil_tm(year, month, day, hour, minute, second);
  tm.tm_wday = weekday;
  tm.tm_gmtoff = utc_offset;
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

double to_epoch(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

WallTime from_epoch(double seconds) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

bool tzdb_available() { return new_york() != nullptr; }

ZonedTime eastern_parts(WallTime t) {
  auto secs = floor_seconds(t);
  if (const auto* z = new_york()) {
    auto info = z->get_info(date::sys_seconds{secs.time_since_epoch()});
    return parts_from(secs, info.offset);
  }
  return parts_from(secs, std::chrono::hours{-5});
}

ZonedTime local_parts(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return parts_from(floor_seconds(t), std::chrono::seconds{tm.tm_gmtoff});
}

ZonedTime utc_parts(WallTime t) { return parts_from(floor_seconds(t), std::chrono::seconds{0}); }

WallTime eastern_to_wall(int year, int month, int day, int hour, int minute, int second) {
  auto civil = civil_seconds(year, month, day, hour, minute, second);
  if (const auto* z = new_york()) {
    date::local_seconds ls{civil};
    auto info = z->get_info(ls);
    date::sys_seconds sys;
    if (info.result == date::local_info::nonexistent)
      sys = info.first.end;
    else
      sys = date::sys_seconds{civil - info.first.offset};
    return WallTime(sys.time_since_epoch());
  }
  return WallTime(civil + std::chrono::hours{5});
}

WallTime local_to_wall(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm = civil_tm(year, month, day, hour, minute, second);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

WallTime utc_to_wall(int year, int month, int day, int hour, int minute, int second) {
  return WallTime(civil_seconds(year, month, day, hour, minute, second));
}

double Clock::steady_seconds() const {
  return std::chrono::duration<double>(steady_now().time_since_epoch()).count();
}

Clock& system_clock() {
  static auto* clock = new SystemClock();
  return *clock;
}

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }
SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, stop, d, [] { return false; });
}

bool SystemClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                           const std::function<bool()>& ready) {
  return cv.wait_for(lock, d, ready);
}

Clock::Track::Track(Clock& clock, Start start) : _clock(clock), _adopted(start == Start::here) {
  if (_adopted)
    _clock.track_adopt();
  else
    _clock.track_reserve();
}

Clock::Track::~Track() { _clock.track_release(_adopted); }

void Clock::Track::adopt() {
  if (_adopted) return;
  _adopted = true;
  _clock.track_adopt();
  _clock.track_release(false);
}

namespace {
// How often a parked conditional wait looks at virtual time between wake-ups by its own variable
// (the clock also signals it on a jump; this covers a signal sent just before it began waiting).
constexpr auto kWaitSlice = std::chrono::milliseconds(1);
}  // namespace

FakeClock::FakeClock(WallTime start, WaitMode mode) : _wall(start), _mode(mode) {}

FakeClock::~FakeClock() {
  std::unique_lock lk(_mu);
  _closing = true;
  for (auto* p : _parked) {
    if (p->due) continue;
    p->due = true;
    if (p->tracked) --_tracked_parked;
    if (p->cv) p->cv->notify_all();
  }
  _cv.notify_all();
  _cv.wait(lk, [&] { return _inside == 0; });
}

WallTime FakeClock::now() const {
  std::lock_guard g(_mu);
  return _wall;
}

SteadyTime FakeClock::steady_now() const {
  std::lock_guard g(_mu);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(_steady + std::chrono::hours{1000}));
}

void FakeClock::advance_locked(Duration d) {
  _wall += std::chrono::duration_cast<WallTime::duration>(d);
  _steady += d;
}

void FakeClock::advance(Duration d) {
  if (d < Duration::zero()) return;
  std::lock_guard g(_mu);
  advance_locked(d);
  if (!_parked.empty()) release_due_locked();
}

void FakeClock::set(WallTime t) {
  std::lock_guard g(_mu);
  if (t > _wall) _steady += std::chrono::duration_cast<Duration>(t - _wall);
  _wall = t;
  if (!_parked.empty()) release_due_locked();
}

void FakeClock::set_io_grace(std::chrono::milliseconds grace) {
  std::lock_guard g(_mu);
  _grace = grace;
  changed_locked();
}

void FakeClock::set_wait_mode(WaitMode mode) {
  std::lock_guard g(_mu);
  _mode = mode;
  changed_locked();
  for (auto* p : _parked)
    if (p->cv) p->cv->notify_all();
}

FakeClock::WaitMode FakeClock::wait_mode() const {
  std::lock_guard g(_mu);
  return _mode;
}

std::vector<Duration> FakeClock::waits() const {
  std::lock_guard g(_mu);
  return _waits;
}

void FakeClock::clear_waits() {
  std::lock_guard g(_mu);
  _waits.clear();
}

int FakeClock::parked() const {
  std::lock_guard g(_mu);
  int n = 0;
  for (const auto* p : _parked)
    if (!p->due) ++n;
  return n;
}

int FakeClock::tracked() const {
  std::lock_guard g(_mu);
  return static_cast<int>(_tracked.size()) + _reserved;
}

void FakeClock::track_reserve() {
  std::lock_guard g(_mu);
  ++_reserved;
  changed_locked();
}

void FakeClock::track_adopt() {
  std::lock_guard g(_mu);
  ++_tracked[std::this_thread::get_id()];
  changed_locked();
}

void FakeClock::track_release(bool adopted) {
  std::lock_guard g(_mu);
  if (!adopted) {
    if (_reserved > 0) --_reserved;
  } else if (auto it = _tracked.find(std::this_thread::get_id()); it != _tracked.end() && --it->second <= 0) {
    _tracked.erase(it);
  }
  changed_locked();
}

bool FakeClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (wait_mode() == WaitMode::park) return park_sleep(d, std::move(stop));
  {
    std::lock_guard g(_mu);
    _waits.push_back(d);
  }
  advance(d);
  std::this_thread::yield();
  return !stop.stop_requested();
}

bool FakeClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                         const std::function<bool()>& ready) {
  if (ready()) return true;
  if (wait_mode() == WaitMode::park) return park_wait(lock, cv, d, ready);
  struct Waiting {
    std::atomic<int>& n;
    explicit Waiting(std::atomic<int>& c) : n(c) { ++n; }
    ~Waiting() { --n; }
  } waiting(_waiting);
  std::chrono::milliseconds grace;
  {
    std::lock_guard g(_mu);
    grace = _grace;
  }
  if (grace.count() > 0 && cv.wait_for(lock, grace, ready)) return true;
  {
    std::lock_guard g(_mu);
    _waits.push_back(d);
  }
  advance(d);
  return ready();
}

// ---------------------------------------------------------------------------------------------
// parked waits

void FakeClock::changed_locked() {
  ++_epoch;
  _cv.notify_all();
}

void FakeClock::park_locked(Parked& p) {
  p.tracked = _tracked.count(std::this_thread::get_id()) > 0;
  p.due = p.deadline <= _steady;
  if (!p.due && p.tracked) ++_tracked_parked;
  ++_inside;
  _parked.push_back(&p);
  changed_locked();
}

void FakeClock::unpark_locked(Parked& p) {
  std::erase(_parked, &p);
  if (!p.due && p.tracked) --_tracked_parked;
  --_inside;
  changed_locked();
}

void FakeClock::release_due_locked() {
  for (auto* p : _parked) {
    if (p->due || p->deadline > _steady) continue;
    p->due = true;
    if (p->tracked) --_tracked_parked;
    if (p->cv) p->cv->notify_all();
  }
  changed_locked();
}

// A parked wait left behind by a switch to the advance mode ends as that mode would end it.
bool FakeClock::ends_by_mode_locked(Parked& p) {
  if (_mode == WaitMode::park || p.due) return p.due;
  if (p.deadline > _steady) advance_locked(p.deadline - _steady);
  release_due_locked();
  return true;
}

// Jumps to the earliest parked deadline once every tracked thread has stayed parked, with nothing
// changing, for the grace. Answers the real instant to look again while that grace runs.
std::optional<FakeClock::RealTime> FakeClock::idle_check_locked() {
  const bool idle = !_closing && _mode == WaitMode::park && _reserved == 0 &&
                    _tracked_parked == static_cast<int>(_tracked.size()) &&
                    std::any_of(_parked.begin(), _parked.end(), [](const Parked* p) { return !p->due; });
  if (!idle) {
    _quiet = false;
    return std::nullopt;
  }
  const RealTime real = std::chrono::steady_clock::now();
  if (!_quiet || _quiet_epoch != _epoch) {
    _quiet = true;
    _quiet_epoch = _epoch;
    _quiet_since = real;
  }
  if (real - _quiet_since < _grace) return _quiet_since + _grace;
  Duration earliest = Duration::max();
  for (const auto* p : _parked)
    if (!p->due) earliest = std::min(earliest, p->deadline);
  if (earliest > _steady) advance_locked(earliest - _steady);
  _quiet = false;
  release_due_locked();
  return std::nullopt;
}

bool FakeClock::park_sleep(Duration d, std::stop_token stop) {
  std::unique_lock lk(_mu);
  if (_closing) return !stop.stop_requested();
  _waits.push_back(d);
  Parked p;
  p.deadline = _steady + std::max(d, Duration::zero());
  park_locked(p);
  while (!stop.stop_requested() && !ends_by_mode_locked(p)) {
    const auto until = idle_check_locked();
    if (p.due) break;
    const auto seen = _epoch;
    const auto moved = [&] { return p.due || _epoch != seen; };
    if (until)
      _cv.wait_until(lk, stop, *until, moved);
    else
      _cv.wait(lk, stop, moved);
  }
  unpark_locked(p);
  return !stop.stop_requested();
}

bool FakeClock::park_wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
                          const std::function<bool()>& ready) {
  Parked p;
  p.cv = &cv;
  {
    std::lock_guard g(_mu);
    if (_closing) return ready();
    p.deadline = _steady + std::max(d, Duration::zero());
    park_locked(p);
    ++_waiting;
  }
  bool expired = false;
  for (;;) {
    std::optional<RealTime> until;
    {
      std::lock_guard g(_mu);
      if (ends_by_mode_locked(p)) {
        expired = true;
        break;
      }
      until = idle_check_locked();
      if (p.due) {
        expired = true;
        break;
      }
    }
    auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kWaitSlice);
    if (until) slice = std::min(slice, std::max(*until - std::chrono::steady_clock::now(), decltype(slice)::zero()));
    if (cv.wait_for(lock, slice, ready)) break;
  }
  std::lock_guard g(_mu);
  if (expired && !_closing) _waits.push_back(d);
  --_waiting;
  unpark_locked(p);
  return ready();
}

void Event::set() {
  {
    std::lock_guard g(_mu);
    _flag = true;
  }
  _cv.notify_all();
}

void Event::clear() {
  std::lock_guard g(_mu);
  _flag = false;
}

bool Event::is_set() const {
  std::lock_guard g(_mu);
  return _flag;
}

bool Event::wait(Duration d) {
  std::unique_lock lk(_mu);
  return _clock->wait_for(lk, _cv, d, [this] { return _flag; });
}

void ClockMutex::lock() {
  std::unique_lock lk(_mu);
  while (_held) _clock->wait_for(lk, _cv, std::chrono::hours(24), [&] { return !_held; });
  _held = true;
}

bool ClockMutex::try_lock() {
  std::lock_guard g(_mu);
  if (_held) return false;
  _held = true;
  return true;
}

void ClockMutex::unlock() {
  {
    std::lock_guard g(_mu);
    _held = false;
  }
  _cv.notify_all();
}

}  // namespace zetrona::platform
