// The economic calendar service: keeps the current list of events in memory, rebuilds it every hour
// on its own thread from the rules and the day feed, compares each new list with the one the cache
// file holds and tells its callbacks about unplanned changes and about each refresh.
// `EconomicCalendarAPI` answers its lists as JSON text for the bridge.
//
// One fetch-and-diff runs at a time (the poller's and a forced refresh wait for each other), so two
// runs never compare against the same cache file and every change is reported once. The list lock
// is never held over the feed request or a callback; readers get copies. The callbacks run on the
// thread that made the fetch.
#pragma once

#include "app/economic_calendar.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zetrona::app {

struct EconCalOptions {
  platform::Clock* clock = nullptr;  // null: the system clock
  fs::path cache_path;               // empty: beside the program
  DayFeedOptions feed;
  std::chrono::milliseconds stop_wait{5000};
};

class EconomicCalendar {
 public:
  using SurpriseCallback = std::function<void(const std::vector<Json>& changes)>;
  using RefreshCallback = std::function<void()>;

  using Options = EconCalOptions;

  EconomicCalendar(SurpriseCallback on_surprise = nullptr, RefreshCallback on_refresh = nullptr,
                   double poll_interval = POLL_INTERVAL_SECONDS, Options options = {});
  ~EconomicCalendar();
  EconomicCalendar(const EconomicCalendar&) = delete;
  EconomicCalendar& operator=(const EconomicCalendar&) = delete;

  // Preloads the cache and starts the poller "EconCalPoller" (its first refresh runs at once).
  void start();
  // Ends the poller, waiting for it at most `stop_wait`.
  void stop();

  // Events dated today to today + days_ahead (local dates), of that country and impact when given,
  // by date then time (an empty time first).
  std::vector<Json> get_events(int days_ahead = WINDOW_DAYS_AHEAD, const std::optional<std::string>& country = std::nullopt,
                               const std::optional<std::string>& impact = std::nullopt) const;
  std::vector<Json> get_today_events() const;
  // One fetch-and-diff on the caller's thread.
  void force_refresh();

  void _fetch_and_diff();
  static bool _in_window(const std::string& date_str, const std::string& start, const std::string& end);

  double poll_interval() const { return _poll_interval; }
  const fs::path& cache_path() const { return _cache_path; }
  bool running() const;

 private:
  struct Poller;
  void _poll_loop(Poller& poller);
  void preload();

  SurpriseCallback _on_surprise;
  RefreshCallback _on_refresh;
  double _poll_interval;
  platform::Clock& _clock;
  fs::path _cache_path;
  DayFeedOptions _feed;
  std::chrono::milliseconds _stop_wait;

  mutable std::mutex _lock;  // the current list
  std::vector<Json> _events;
  std::mutex _run;           // one fetch-and-diff at a time
  mutable std::mutex _thread_mu;  // the poller
  std::shared_ptr<Poller> _poller;
};

class EconomicCalendarAPI {
 public:
  explicit EconomicCalendarAPI(std::shared_ptr<EconomicCalendar> calendar) : calendar(std::move(calendar)) {}
  // {success, events, count}.
  std::string get_calendar(int days_ahead = 14, const std::optional<std::string>& country = std::nullopt,
                           const std::optional<std::string>& impact = std::nullopt) const;
  std::string get_today() const;
  // Runs the refresh, then answers {success, message "Refresh déclenché"}.
  std::string refresh() const;

  std::shared_ptr<EconomicCalendar> calendar;
};

}  // namespace zetrona::app
