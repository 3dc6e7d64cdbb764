// The economic calendar's pure parts: the keyword filter of the US macro releases that move
// momentum stocks, the rule-based events of a year, the one request for today's events from the
// day feed, the cache file and the comparison of two event lists. Nothing here raises: network,
// parse and file errors end in an empty or null answer and a warning on standard error (the
// calendar's informational lines are shown nowhere). The service that runs them hourly is
// `EconomicCalendar` (economic_calendar_service.hpp).
//
// An event (`EconEvent`) is a JSON object: id, date "YYYY-MM-DD", time "HH:MM" or "", country
// "US", event, impact ("high", "medium", "low"), actual, estimate, prev, source ("algorithmic" or
// "nasdaq") and, for rule-based events only, note. A change (`CalendarChange`) is a JSON object:
// type ("added", "removed", "time_changed", "impact_changed"), event, priority ("high" or
// "normal"), message, and old_time or old_impact for the last two types.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::app {

namespace fs = std::filesystem;

// Category A: always shown. Category B: only as a surprise (a feed event added without notice).
extern const std::vector<std::string> CAL_WHITELIST_ALWAYS;
extern const std::vector<std::string> CAL_WHITELIST_SURPRISE_ONLY;
extern const std::vector<std::string> HIGH_IMPACT_KEYWORDS;  // A then B

inline constexpr int WINDOW_DAYS_BACK = 1;
inline constexpr int WINDOW_DAYS_AHEAD = 30;
inline constexpr double POLL_INTERVAL_SECONDS = 3600.0;
inline constexpr const char* CACHE_FILE_NAME = "economic_calendar_cache.json";

// The central bank's figures named in the keyword lists and the decision-day events.
inline constexpr const char* FED_CHAIR_SURNAME = "Powell";
inline constexpr const char* FED_WEBSITE = "federalreserve.gov";

bool _event_passes_whitelist(std::string_view event_name, bool surprise_mode = false);
bool _is_high_impact(std::string_view event_name, std::string_view impact);

// "YYYY-MM-DD" of the n-th `weekday` (0 = Monday) of the month; n <= 0 gives the last one.
std::string _nth_weekday(int year, int month, int n, int weekday);
// The day after / before an ISO date, and whether a text is a real "YYYY-MM-DD" date.
std::string iso_add_days(const std::string& iso, int days);
bool iso_date_valid(std::string_view text);

// The rule-based events of `year`, sorted by date (one date keeps its order of creation).
std::vector<Json> generate_algorithmic_events(int year);

// Where the day feed is asked (the base address and the site's home page are settings) and how
// long one request may take.
struct DayFeedOptions {
  std::string base_url = "https://api.nasdaq.com";
  std::string referer = "https://www.nasdaq.com/";
  std::chrono::milliseconds timeout{8000};
};
// The options from the settings `econ_calendar_url` and `econ_calendar_referer` (defaults above).
DayFeedOptions day_feed_options(const Json& settings);

// Today's (local date of `clock`) US events of the day feed that pass the surprise whitelist, or
// nullopt when the request fails or none passes.
std::optional<std::vector<Json>> fetch_nasdaq_today(const DayFeedOptions& feed, platform::Clock& clock);
// The rows of one feed answer mapped to events (`today` for rows without a usable date).
std::vector<Json> map_feed_rows(const Json& body, const std::string& today);

// The cache file beside the program.
fs::path default_cache_path();
// {events, last_updated, snapshot_ids}. A missing file gives the empty record; an unparsable one is
// moved aside ("<name>.bad-<stamp>") before the empty record is answered, with a warning.
Json load_cache(const fs::path& path, platform::Clock& clock = platform::system_clock());
// Writes the events atomically with the local time of the save and their ids; a failure is a warning.
void save_cache(const std::vector<Json>& events, const fs::path& path,
                platform::Clock& clock = platform::system_clock());

// The changes from `old_events` to `new_events`, `today` being the local date "YYYY-MM-DD".
std::vector<Json> diff_calendars(const std::vector<Json>& old_events, const std::vector<Json>& new_events,
                                 const std::string& today);

// Prints the changes to the console (the calendar run on its own, outside the application).
void mock_surprise(const std::vector<Json>& changes);

// The calendar's own logger: warnings reach standard error, informational lines nowhere.
void econ_warn(const std::string& line);
void econ_info(const std::string& line);

}  // namespace zetrona::app
