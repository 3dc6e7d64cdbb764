#include "brokers/ibkr/ibkr_bars.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace zetrona::brokers::ibkr {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool valid_day(int y, int m, int d) {
  return y >= 1900 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

bool is_eastern_zone(std::string_view z) {
  return z.empty() || z == "US/Eastern" || z == "America/New_York" || z == "EST" || z == "EDT" || z == "ET" ||
         z == "EST5EDT";
}

std::string cache_key(const std::string& ticker, const std::string& bar_size) { return ticker + "|" + bar_size; }

}  // namespace

std::optional<long long> duration_seconds(std::string_view duration) {
  std::string d = platform::trim(duration);
  auto sp = d.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  std::string n = d.substr(0, sp), unit = platform::trim(std::string_view(d).substr(sp + 1));
  if (!all_digits(n) || n.size() > 6) return std::nullopt;
  long long count = to_int(n);
  constexpr long long DAY = 86400;
  if (unit == "S") return count;
  if (unit == "D") return count * DAY;
  if (unit == "W") return count * 7 * DAY;
  if (unit == "M") return count * 31 * DAY;
  if (unit == "Y") return count * 366 * DAY;
  return std::nullopt;
}

std::string eastern_bar_time(long long epoch) {
  const auto t = platform::from_epoch(static_cast<double>(epoch));
  // Without a zone database the fixed-offset Eastern time would be an hour off half the year:
  // the text then says UTC, which readers take as it is.
  const bool tz = platform::tzdb_available();
  const auto p = tz ? platform::eastern_parts(t) : platform::utc_parts(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d %02d:%02d:%02d %s", p.year, p.month, p.day, p.hour, p.minute,
                p.second, tz ? "US/Eastern" : "UTC");
  return buf;
}

std::optional<long long> epoch_text(std::string_view s) {
  if (!all_digits(s) || s.size() < 9 || s.size() > 11) return std::nullopt;
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

long long bar_shares(double volume) {
  if (!std::isfinite(volume) || volume <= 0 || volume >= 9.0e15) return 0;
  return static_cast<long long>(volume);
}

std::optional<double> bar_epoch(const BrokerBar& bar) {
  if (!bar.date_is_text()) return static_cast<double>(std::get<long long>(bar.date));
  std::string s = platform::trim(std::get<std::string>(bar.date));
  if (all_digits(s) && s.size() >= 9) {  // epoch as text
    const auto e = epoch_text(s);
    if (!e) return std::nullopt;
    return static_cast<double>(*e);
  }
  // Date part: YYYYMMDD or YYYY-MM-DD.
  std::string digits;
  size_t i = 0;
  for (; i < s.size() && digits.size() < 8; ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digits += s[i];
    else if (s[i] != '-') return std::nullopt;
  }
  if (digits.size() != 8) return std::nullopt;
  int y = to_int(digits.substr(0, 4)), mo = to_int(digits.substr(4, 2)), d = to_int(digits.substr(6, 2));
  if (!valid_day(y, mo, d)) return std::nullopt;
  while (i < s.size() && (s[i] == ' ' || s[i] == 'T')) ++i;
  int h = 0, mi = 0, se = 0;
  std::string zone;
  if (i < s.size()) {
    if (s.size() < i + 8 || s[i + 2] != ':' || s[i + 5] != ':') return std::nullopt;
    auto hh = std::string_view(s).substr(i, 2), mm = std::string_view(s).substr(i + 3, 2),
         ss = std::string_view(s).substr(i + 6, 2);
    if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss)) return std::nullopt;
    h = to_int(hh), mi = to_int(mm), se = to_int(ss);
    zone = platform::trim(std::string_view(s).substr(i + 8));
  }
  if (is_eastern_zone(zone)) return platform::to_epoch(platform::eastern_to_wall(y, mo, d, h, mi, se));
  if (zone == "UTC" || zone == "GMT" || zone == "Z")
    return platform::to_epoch(platform::utc_to_wall(y, mo, d, h, mi, se));
  try {
    const auto* tz = date::locate_zone(zone);
    auto local = date::local_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                 std::chrono::seconds{se};
    auto sys = tz->to_sys(local, date::choose::earliest);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<BarDay> bar_day(const BrokerBar& bar) {
  if (!bar.date_is_text()) {
    auto p = platform::eastern_parts(platform::from_epoch(static_cast<double>(std::get<long long>(bar.date))));
    return BarDay{p.year, p.month, p.day};
  }
  const std::string& s = std::get<std::string>(bar.date);
  std::string head = s.substr(0, 10), kept;
  for (char c : head)
    if (c != '-' && c != ' ') kept += c;
  if (kept.size() < 8) return std::nullopt;
  auto d8 = std::string_view(kept).substr(0, 8);
  if (!all_digits(d8)) return std::nullopt;
  BarDay d{to_int(d8.substr(0, 4)), to_int(d8.substr(4, 2)), to_int(d8.substr(6, 2))};
  if (!valid_day(d.year, d.month, d.day)) return std::nullopt;
  return d;
}

BarDay today_for_bars(platform::WallTime now) {
  auto p = platform::tzdb_available() ? platform::eastern_parts(now) : platform::utc_parts(now);
  return {p.year, p.month, p.day};
}

// ---------------------------------------------------------------------------------------------

std::optional<std::vector<BrokerBar>> BarsCache::lookup(const std::string& ticker, const std::string& bar_size,
                                                        const std::string& duration, double now) const {
  std::lock_guard g(_mu);
  auto it = _entries.find(cache_key(ticker, bar_size));
  if (it == _entries.end() || now - it->second.ts >= TTL_S || now < it->second.ts) return std::nullopt;
  auto asked = duration_seconds(duration);
  if (!asked || !it->second.covers || *it->second.covers < *asked) return std::nullopt;
  return it->second.bars;
}

void BarsCache::store(const std::string& ticker, const std::string& bar_size, const std::string& duration,
                      std::vector<BrokerBar> bars, double now) {
  std::lock_guard g(_mu);
  _entries[cache_key(ticker, bar_size)] = Entry{std::move(bars), duration_seconds(duration), now};
}

void BarsCache::clear() {
  std::lock_guard g(_mu);
  _entries.clear();
}

// ---------------------------------------------------------------------------------------------

long long session_volume(const std::vector<BrokerBar>& bars) {
  size_t start = 0;
  for (size_t i = bars.size(); i-- > 1;) {
    auto later = bar_epoch(bars[i]), earlier = bar_epoch(bars[i - 1]);
    if (!later || !earlier) continue;
    if (*later - *earlier >= 7200.0) {
      start = i;
      break;
    }
  }
  long long sum = 0;
  for (size_t i = start; i < bars.size(); ++i) sum += bar_shares(bars[i].volume);
  return sum;
}

bool last_daily_is_today(const BrokerBar& last, const BrokerBar& previous, const BarDay& today) {
  if (auto d = bar_day(last)) return *d >= today;
  const double prev = previous.volume > 0 ? static_cast<double>(previous.volume) : 1.0;
  return static_cast<double>(last.volume) < std::max(prev * 0.10, 1000.0);
}

std::optional<VolumeProfile> build_volume_profile(const ProfileInput& in) {
  if (in.five_min.empty() && in.daily.empty()) return std::nullopt;
  VolumeProfile vp;
  for (const auto& b : in.five_min) vp.cum_volume += bar_shares(b.volume);
  vp.session_volume = in.five_min.size() > 1 ? session_volume(in.five_min) : vp.cum_volume;

  if (in.daily.size() >= 2) {
    const auto& last = in.daily.back();
    const auto& before = in.daily[in.daily.size() - 2];
    const bool today = last_daily_is_today(last, before, in.today);
    const BrokerBar& prev_session = today ? before : last;
    const size_t averaged = today ? in.daily.size() - 1 : in.daily.size();
    vp.prev_close = std::isfinite(prev_session.close) ? prev_session.close : 0.0;
    vp.prev_hod = std::isfinite(prev_session.high) ? prev_session.high : 0.0;
    vp.prev_lod = std::isfinite(prev_session.low) ? prev_session.low : 0.0;
    long double sum = 0;
    for (size_t i = 0; i < averaged; ++i) sum += bar_shares(in.daily[i].volume);
    vp.avg_vol_30d = averaged > 0 ? static_cast<long long>(sum / static_cast<long double>(averaged)) : 0;
  }

  double price = 0.0;
  for (auto it = in.five_min.rbegin(); it != in.five_min.rend(); ++it)
    if (std::isfinite(it->close) && it->close > 0) {
      price = it->close;
      break;
    }
  if (price <= 0) {
    if (in.quote_last && std::isfinite(*in.quote_last) && *in.quote_last > 0) price = *in.quote_last;
    else if (in.quote_ask && std::isfinite(*in.quote_ask) && *in.quote_ask > 0) price = *in.quote_ask;
  }
  vp.price = price;
  vp.change_pct = (price > 0 && vp.prev_close > 0)
                      ? platform::round_to((price - vp.prev_close) / vp.prev_close * 100.0, 2)
                      : 0.0;
  vp.ts = in.now;
  return vp;
}

bool profile_cacheable(const VolumeProfile& vp) { return vp.cum_volume > 0 || vp.avg_vol_30d > 0; }

std::optional<VolumeProfile> VolumeProfileCache::lookup(const std::string& ticker, double now) const {
  std::lock_guard g(_mu);
  auto it = _entries.find(ticker);
  if (it == _entries.end() || now - it->second.ts >= TTL_S || now < it->second.ts) return std::nullopt;
  return it->second;
}

void VolumeProfileCache::store(const std::string& ticker, const VolumeProfile& vp) {
  std::lock_guard g(_mu);
  _entries[ticker] = vp;
}

std::optional<double> mean_range_pips(const std::vector<BrokerBar>& bars, double pip) {
  if (bars.size() < 5 || pip <= 0) return std::nullopt;
  double sum = 0;
  int n = 0;
  for (const auto& b : bars)
    if (std::isfinite(b.high) && std::isfinite(b.low) && b.high > 0 && b.low > 0) {
      sum += (b.high - b.low) / pip;
      ++n;
    }
  if (n == 0) return std::nullopt;
  return platform::round_to(sum / n, 1);
}

}  // namespace zetrona::brokers::ibkr
