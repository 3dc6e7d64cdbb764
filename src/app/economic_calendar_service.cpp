#include "app/economic_calendar_service.hpp"

#include "platform/text.hpp"
#include "platform/threads.hpp"

#include <algorithm>
#include <exception>

namespace zetrona::app {

namespace {

std::string str(const Json& e, const char* key) {
  return e.is_object() && e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
}

bool by_date_then_time(const Json& a, const Json& b) {
  const std::string da = str(a, "date"), db = str(b, "date");
  if (da != db) return da < db;
  return str(a, "time") < str(b, "time");
}

bool from_old_provider(const std::vector<Json>& events) {
  return std::any_of(events.begin(), events.end(), [](const Json& e) { return str(e, "source") == "finnhub"; });
}

std::vector<Json> events_of(const Json& cache) {
  std::vector<Json> out;
  if (cache.is_object() && cache.contains("events") && cache["events"].is_array())
    for (const Json& e : cache["events"]) out.push_back(e);
  return out;
}

std::string events_answer(const std::vector<Json>& events) {
  return platform::dump_compact(Json{{"success", true}, {"events", events}, {"count", events.size()}});
}

}  // namespace

struct EconomicCalendar::Poller {
  explicit Poller(platform::Clock& clock) : stop(clock), track(std::make_unique<platform::Clock::Track>(clock, platform::Clock::Track::Start::on_adopt)) {}
  platform::Event stop;
  std::unique_ptr<platform::Clock::Track> track;  // adopted by the thread, released at its end
  std::thread thread;
  std::mutex mu;
  std::condition_variable_any ended_cv;
  bool ended = false;
};

EconomicCalendar::EconomicCalendar(SurpriseCallback on_surprise, RefreshCallback on_refresh, double poll_interval,
                                   Options options)
    : _on_surprise(std::move(on_surprise)),
      _on_refresh(std::move(on_refresh)),
      _poll_interval(poll_interval > 0 ? poll_interval : POLL_INTERVAL_SECONDS),
      _clock(options.clock ? *options.clock : platform::system_clock()),
      _cache_path(options.cache_path.empty() ? default_cache_path() : options.cache_path),
      _feed(std::move(options.feed)),
      _stop_wait(options.stop_wait) {}

EconomicCalendar::~EconomicCalendar() {
  stop();
  std::lock_guard g(_thread_mu);
  // A run that outlived the stop's wait still uses this object: it ends within the feed's time-out.
  if (_poller && _poller->thread.joinable()) _poller->thread.join();
}

void EconomicCalendar::preload() {
  try {
    Json cache = load_cache(_cache_path, _clock);
    std::vector<Json> events = events_of(cache);
    if (events.empty()) return;
    if (from_old_provider(events)) {
      econ_info("[EconCal] Cache Finnhub détecté — purgé (migration Nasdaq)");
      return;
    }
    {
      std::lock_guard g(_lock);
      _events = events;
    }
    econ_info("[EconCal] Cache pré-chargé au boot : " + std::to_string(events.size()) + " événements");
  } catch (const std::exception& e) {
    econ_warn(std::string("[EconCal] Pré-chargement cache échoué : ") + e.what());
  }
}

void EconomicCalendar::start() {
  std::lock_guard g(_thread_mu);
  if (_poller && _poller->thread.joinable()) {
    bool ended;
    {
      std::lock_guard pg(_poller->mu);
      ended = _poller->ended;
    }
    if (!ended) return;  // already polling
    _poller->thread.join();
  }
  preload();
  auto poller = std::make_shared<Poller>(_clock);
  poller->thread = std::thread([this, p = poller.get()] {
    platform::set_thread_name("EconCalPoller");
    std::unique_ptr<platform::Clock::Track> track = std::move(p->track);
    track->adopt();
    _poll_loop(*p);
    {
      std::lock_guard pg(p->mu);
      p->ended = true;
    }
    p->ended_cv.notify_all();
  });
  _poller = std::move(poller);
  econ_info("[EconCal] Polling démarré");
}

void EconomicCalendar::stop() {
  std::lock_guard g(_thread_mu);
  if (!_poller || !_poller->thread.joinable()) return;
  _poller->stop.set();
  bool ended;
  {
    std::unique_lock pg(_poller->mu);
    ended = _clock.wait_for(pg, _poller->ended_cv, _stop_wait, [p = _poller.get()] { return p->ended; });
  }
  if (ended) _poller->thread.join();
  econ_info("[EconCal] Polling arrêté");
}

bool EconomicCalendar::running() const {
  std::lock_guard g(_thread_mu);
  if (!_poller || !_poller->thread.joinable()) return false;
  std::lock_guard pg(_poller->mu);
  return !_poller->ended;
}

void EconomicCalendar::_poll_loop(Poller& poller) {
  do {
    try {
      _fetch_and_diff();
    } catch (const std::exception& e) {
      econ_warn(std::string("[EconCal] Poll error: ") + e.what());
    }
  } while (!poller.stop.wait(platform::seconds(_poll_interval)));
}

void EconomicCalendar::force_refresh() { _fetch_and_diff(); }

bool EconomicCalendar::_in_window(const std::string& date_str, const std::string& start, const std::string& end) {
  return iso_date_valid(date_str) && date_str >= start && date_str <= end;
}

void EconomicCalendar::_fetch_and_diff() {
  std::lock_guard run(_run);
  const platform::ZonedTime local = _clock.local();
  const std::string today = local.date_key();

  // 1. The old list: the cache as it is on disk now (none from the earlier provider).
  std::vector<Json> old_events = events_of(load_cache(_cache_path, _clock));
  if (from_old_provider(old_events)) old_events.clear();

  // 2-3. The rules of this year and the next, today's events from the feed when it answers.
  std::vector<Json> fresh = generate_algorithmic_events(local.year);
  for (Json& e : generate_algorithmic_events(local.year + 1)) fresh.push_back(std::move(e));
  if (auto feed = fetch_nasdaq_today(_feed, _clock)) {
    fresh.erase(std::remove_if(fresh.begin(), fresh.end(), [&](const Json& e) { return str(e, "date") == today; }),
                fresh.end());
    for (Json& e : *feed) fresh.push_back(std::move(e));
    std::stable_sort(fresh.begin(), fresh.end(), by_date_then_time);
  } else {
    econ_info("[EconCal] Nasdaq indisponible — algo seul pour aujourd'hui");
  }

  // 4-5. Compare inside the window, only when there was an old list.
  const std::string start = iso_add_days(today, -WINDOW_DAYS_BACK), end = iso_add_days(today, WINDOW_DAYS_AHEAD);
  std::vector<Json> old_w, new_w;
  for (const Json& e : old_events)
    if (_in_window(str(e, "date"), start, end)) old_w.push_back(e);
  for (const Json& e : fresh)
    if (_in_window(str(e, "date"), start, end)) new_w.push_back(e);
  if (!old_w.empty()) {
    std::vector<Json> changes = diff_calendars(old_w, new_w, today);
    if (!changes.empty()) {
      econ_info("[EconCal] " + std::to_string(changes.size()) + " changement(s) détecté(s)");
      for (const Json& c : changes) econ_info("  → " + str(c, "message"));
      if (_on_surprise) {
        try {
          _on_surprise(changes);
        } catch (const std::exception& e) {
          econ_warn(std::string("[EconCal] Callback error: ") + e.what());
        }
      }
    }
  }

  // 6-8. The new list, both years, becomes the current one; the cache; the refresh callback.
  {
    std::lock_guard g(_lock);
    _events = fresh;
  }
  save_cache(fresh, _cache_path, _clock);
  if (_on_refresh) {
    try {
      _on_refresh();
    } catch (const std::exception& e) {
      econ_warn(std::string("[EconCal] on_refresh callback error: ") + e.what());
    }
  }
}

std::vector<Json> EconomicCalendar::get_events(int days_ahead, const std::optional<std::string>& country,
                                               const std::optional<std::string>& impact) const {
  std::vector<Json> all;
  {
    std::lock_guard g(_lock);
    all = _events;
  }
  const std::string today = _clock.local().date_key();
  const std::string end = iso_add_days(today, std::clamp(days_ahead, -1, 36600));
  std::vector<Json> out;
  for (Json& e : all) {
    if (!_in_window(str(e, "date"), today, end)) continue;
    if (country && platform::to_upper_ascii(str(e, "country")) != platform::to_upper_ascii(*country)) continue;
    if (impact && platform::to_lower_ascii(str(e, "impact")) != platform::to_lower_ascii(*impact)) continue;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), by_date_then_time);
  return out;
}

std::vector<Json> EconomicCalendar::get_today_events() const {
  const std::string today = _clock.local().date_key();
  std::lock_guard g(_lock);
  std::vector<Json> out;
  for (const Json& e : _events)
    if (str(e, "date") == today) out.push_back(e);
  return out;
}

std::string EconomicCalendarAPI::get_calendar(int days_ahead, const std::optional<std::string>& country,
                                              const std::optional<std::string>& impact) const {
  return events_answer(calendar->get_events(days_ahead, country, impact));
}

std::string EconomicCalendarAPI::get_today() const { return events_answer(calendar->get_today_events()); }

std::string EconomicCalendarAPI::refresh() const {
  calendar->force_refresh();
  return platform::dump_compact(Json{{"success", true}, {"message", "Refresh déclenché"}});
}

}  // namespace zetrona::app
