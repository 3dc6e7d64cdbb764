// Historical bars of the stock adapter without I/O: the bar-time texts (every intraday time carries
// its zone), the 15 s bars cache, and the volume profile built from one day of 5-minute bars and
// 30 regular-hours daily bars. The adapter fetches; everything here is decided on plain lists.
#pragma once

#include "brokers/records.hpp"
#include "platform/clock.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::brokers::ibkr {

// Seconds covered by a TWS duration text ("1 D", "2 D", "30 D", "1 W", "1 M", "1 Y", "3600 S").
// Empty for anything else. Months count 31 days and years 366 so a month always covers 4 weeks.
std::optional<long long> duration_seconds(std::string_view duration);

// "YYYYMMDD HH:MM:SS US/Eastern": a bar start given in epoch seconds, as TWS writes a date-time
// with its zone, so no reader has to guess the zone.
std::string eastern_bar_time(long long epoch);

// Epoch seconds written as 9 to 11 digits (up to the year 5138); nullopt for any other text, so a
// run of digits beyond a long long is unreadable, never a wrapped or thrown value.
std::optional<long long> epoch_text(std::string_view s);
// Shares of a bar's volume as a whole number: 0 for no volume, a negative or non-finite one, and a
// volume no bar carries (9e15 shares or more), which would not fit a sum of shares.
long long bar_shares(double volume);

// A bar's start in epoch seconds: its epoch, or a date-time text "YYYYMMDD HH:MM:SS" (dashes
// allowed) with an optional zone name, "US/Eastern" or none meaning US Eastern, "UTC" meaning UTC.
std::optional<double> bar_epoch(const BrokerBar& bar);

struct BarDay {
  int year = 0, month = 0, day = 0;
  auto operator<=>(const BarDay&) const = default;
};
// Calendar date of a daily bar: for a text its first ten characters without "-" and blanks read as
// YYYYMMDD (at least eight must remain); for epoch seconds the US Eastern date.
std::optional<BarDay> bar_day(const BrokerBar& bar);
// Today's date for the daily-bar rule: the US Eastern date, the UTC date without a zone database.
BarDay today_for_bars(platform::WallTime now);

// Bars per ticker and bar size, kept 15 s. An entry serves a request only when the duration it was
// fetched over covers the one asked, so "2 D" is never answered with one day of bars.
class BarsCache {
 public:
  static constexpr double TTL_S = 15.0;

  std::optional<std::vector<BrokerBar>> lookup(const std::string& ticker, const std::string& bar_size,
                                               const std::string& duration, double now) const;
  // Stores the list (an empty one too: an unknown contract is not asked again for 15 s).
  void store(const std::string& ticker, const std::string& bar_size, const std::string& duration,
             std::vector<BrokerBar> bars, double now);
  void clear();

 private:
  struct Entry {
    std::vector<BrokerBar> bars;
    std::optional<long long> covers;  // seconds of the duration fetched
    double ts = 0.0;
  };
  mutable std::mutex _mu;
  std::map<std::string, Entry> _entries;
};

// The two historical lists of a profile and the quote used when no bar has a price.
struct ProfileInput {
  std::vector<BrokerBar> five_min;  // last day, extended hours, oldest first
  std::vector<BrokerBar> daily;     // 30 days, regular hours, oldest first
  std::optional<double> quote_last, quote_ask;
  BarDay today;
  double now = 0.0;
};

// Volume of the bars since the last gap of at least 2 hours between consecutive bar starts (all of
// them when there is no such gap).
long long session_volume(const std::vector<BrokerBar>& bars);
// Whether the last daily bar is today's: by its date when readable, else by its volume being below
// max(10 % of the previous bar's volume, 1000).
bool last_daily_is_today(const BrokerBar& last, const BrokerBar& previous, const BarDay& today);
// The profile; nullopt when both lists are empty.
std::optional<VolumeProfile> build_volume_profile(const ProfileInput& in);
// A profile worth keeping: some volume today or an average.
bool profile_cacheable(const VolumeProfile& vp);

// Profiles per ticker, kept 300 s.
class VolumeProfileCache {
 public:
  static constexpr double TTL_S = 300.0;
  std::optional<VolumeProfile> lookup(const std::string& ticker, double now) const;
  void store(const std::string& ticker, const VolumeProfile& vp);

 private:
  mutable std::mutex _mu;
  std::map<std::string, VolumeProfile> _entries;
};

// Mean (high - low) of the bars with high and low above 0, in pips (1 decimal); nullopt with fewer
// than 5 bars.
std::optional<double> mean_range_pips(const std::vector<BrokerBar>& bars, double pip);

}  // namespace zetrona::brokers::ibkr
