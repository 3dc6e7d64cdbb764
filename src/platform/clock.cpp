#include "platform/clock.hpp"

#include <date/date.h>
#include <date/tz.h>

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

FakeClock::FakeClock(WallTime start) : _wall(start) {}

WallTime FakeClock::now() const {
  std::lock_guard g(_mu);
  return _wall;
}

SteadyTime FakeClock::steady_now() const {
  std::lock_guard g(_mu);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(_steady + std::chrono::hours{1000}));
}

void FakeClock::advance(Duration d) {
  if (d < Duration::zero()) return;
  std::lock_guard g(_mu);
  _wall += std::chrono::duration_cast<WallTime::duration>(d);
  _steady += d;
}

void FakeClock::set(WallTime t) {
  std::lock_guard g(_mu);
  if (t > _wall) _steady += std::chrono::duration_cast<Duration>(t - _wall);
  _wall = t;
}

void FakeClock::set_io_grace(std::chrono::milliseconds grace) {
  std::lock_guard g(_mu);
  _grace = grace;
}

std::vector<Duration> FakeClock::waits() const {
  std::lock_guard g(_mu);
  return _waits;
}

void FakeClock::clear_waits() {
  std::lock_guard g(_mu);
  _waits.clear();
}

bool FakeClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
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

}  // namespace zetrona::platform
