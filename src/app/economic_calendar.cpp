#include "app/economic_calendar.hpp"

#include "platform/atomic_file.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace zetrona::app {

using platform::contains;
using platform::to_lower_ascii;
using platform::to_upper_ascii;

const std::vector<std::string> CAL_WHITELIST_ALWAYS = {
    "federal reserve", "fomc",     "fed rate",        "interest rate decision", "federal open market", "powell",
    "nonfarm",         "non-farm", "nfp",             "payroll",                "cpi",                 "consumer price index",
    "ppi",             "producer price", "retail sales", "jobless claims",      "initial claims",      "jefferson"};

const std::vector<std::string> CAL_WHITELIST_SURPRISE_ONLY = {
    "emergency", "unscheduled",     "special meeting", "extraordinary", "trump",    "tariff",
    "sanction",  "executive order", "jackson hole",    "press conference", "statement"};

const std::vector<std::string> HIGH_IMPACT_KEYWORDS = [] {
  std::vector<std::string> all = CAL_WHITELIST_ALWAYS;
  all.insert(all.end(), CAL_WHITELIST_SURPRISE_ONLY.begin(), CAL_WHITELIST_SURPRISE_ONLY.end());
  return all;
}();

void econ_warn(const std::string& line) { platform::eprint_line(line); }
void econ_info(const std::string&) {}

namespace {

bool any_in(const std::string& lower, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return contains(lower, w); });
}

std::string iso(const date::year_month_day& d) {
  return date::format("%F", date::sys_days{d});
}

std::optional<date::year_month_day> parse_iso(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  date::year_month_day d{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                         date::day{static_cast<unsigned>(num(8, 2))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// A feed value as text: a text made valid UTF-8, a number in its shortest form, "" for null or
// absent; anything else in its JSON form.
std::string text_of(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return "";
  const Json& v = row[key];
  if (v.is_null()) return "";
  if (v.is_string()) return platform::make_valid_utf8(v.get<std::string>());
  if (v.is_number_integer()) return platform::dump_compact(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return "";
    if (d == std::floor(d) && std::fabs(d) < 1e15) return platform::format_int(static_cast<long long>(d));
    return platform::format_number(d);
  }
  return platform::make_valid_utf8(platform::dump_compact(v));
}

// The first present, non-empty text of `keys`.
std::string first_text(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string t = text_of(row, k);
    if (!t.empty()) return t;
  }
  return "";
}

std::string underscored_lower(std::string s) {
  std::replace(s.begin(), s.end(), ' ', '_');
  return to_lower_ascii(s);
}

Json rule_event(const std::string& day, const std::string& name, const char* impact, const std::string& note) {
  return Json{{"id", "algo_" + day + "_" + platform::utf8_cut(underscored_lower(name), 30)},
              {"date", day},
              {"time", ""},
              {"country", "US"},
              {"event", name},
              {"impact", impact},
              {"actual", ""},
              {"estimate", ""},
              {"prev", ""},
              {"source", "algorithmic"},
              {"note", note}};
}

int impact_rank(const std::string& impact) {
  const std::string v = to_lower_ascii(impact);
  if (v == "high") return 2;
  if (v == "medium" || v == "med") return 1;
  return 0;
}

std::string str(const Json& e, const char* key) {
  return e.is_object() && e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
}

}  // namespace

bool _event_passes_whitelist(std::string_view event_name, bool surprise_mode) {
  const std::string lower = to_lower_ascii(event_name);
  return any_in(lower, CAL_WHITELIST_ALWAYS) || (surprise_mode && any_in(lower, CAL_WHITELIST_SURPRISE_ONLY));
}

bool _is_high_impact(std::string_view event_name, std::string_view impact) {
  const std::string i = to_lower_ascii(impact);
  return i == "high" || i == "3" || any_in(to_lower_ascii(event_name), HIGH_IMPACT_KEYWORDS);
}

std::string _nth_weekday(int year, int month, int n, int weekday) {
  // date::weekday counts from Sunday = 0.
  const date::weekday wd{static_cast<unsigned>((weekday + 1) % 7)};
  const date::year y{year};
  const date::month m{static_cast<unsigned>(month)};
  if (n > 0) {
    date::sys_days first = date::sys_days{y / m / date::weekday_indexed{wd, 1}};
    return iso(date::year_month_day{first + date::days{7 * (n - 1)}});
  }
  return iso(date::year_month_day{date::sys_days{y / m / date::weekday_last{wd}}});
}

std::string iso_add_days(const std::string& day, int days) {
  auto d = parse_iso(day);
  if (!d) return day;
  return iso(date::year_month_day{date::sys_days{*d} + date::days{days}});
}

bool iso_date_valid(std::string_view text) { return parse_iso(text).has_value(); }

std::vector<Json> generate_algorithmic_events(int year) {
  std::vector<Json> events;
  for (int m = 1; m <= 12; ++m) {
    const std::string cpi = _nth_weekday(year, m, 2, 2);
    events.push_back(rule_event(_nth_weekday(year, m, 1, 4), "Non-Farm Payrolls (NFP)", "high", "1er vendredi ~8:30 ET"));
    events.push_back(rule_event(cpi, "CPI (Consumer Price Index)", "high", "~2e mercredi ~8:30 ET"));
    events.push_back(rule_event(iso_add_days(cpi, 1), "PPI (Producer Price Index)", "medium", "Jeudi après CPI"));
    events.push_back(rule_event(_nth_weekday(year, m, 3, 2), "Retail Sales", "medium", "~3e mercredi ~8:30 ET"));
  }
  for (int m : {1, 3, 5, 6, 7, 9, 11, 12}) {
    const std::string decision = _nth_weekday(year, m, 3, 2);
    events.push_back(rule_event(iso_add_days(decision, -1), "FOMC Meeting Day 1", "high",
                                std::string("APPROX — vérifier ") + FED_WEBSITE));
    events.push_back(rule_event(decision, "FOMC Rate Decision ⚠️", "high", "APPROX — 14:00 ET"));
    events.push_back(rule_event(decision, std::string("FOMC — ") + FED_CHAIR_SURNAME + " Press Conference", "high",
                                "APPROX — 14:30 ET"));
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Json& a, const Json& b) { return str(a, "date") < str(b, "date"); });
  return events;
}

DayFeedOptions day_feed_options(const Json& settings) {
  DayFeedOptions o;
  std::string url = platform::trim(platform::str_or(settings, "econ_calendar_url", ""));
  std::string referer = platform::trim(platform::str_or(settings, "econ_calendar_referer", ""));
  if (!url.empty()) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    o.base_url = url;
  }
  if (!referer.empty()) o.referer = referer;
  return o;
}

std::vector<Json> map_feed_rows(const Json& body, const std::string& today) {
  std::vector<Json> out;
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return out;
  const Json& data = body["data"];
  if (!data.contains("rows") || !data["rows"].is_array()) return out;
  for (const Json& row : data["rows"]) {
    if (!row.is_object()) continue;
    const std::string name = first_text(row, {"eventName", "event"});
    const std::string country = text_of(row, "country");
    if (!country.empty() && !contains(to_lower_ascii(country), "united states") && to_upper_ascii(country) != "US")
      continue;
    if (!_event_passes_whitelist(name, true)) continue;

    const std::string importance = row.contains("importance") ? text_of(row, "importance") : "1";
    const char* impact = importance == "3" ? "high" : importance == "2" ? "medium" : importance == "1" ? "low" : "medium";

    const std::string stamp = first_text(row, {"gmt", "time"});
    const size_t len = platform::utf8_length(stamp);
    const std::string day = len >= 10 ? platform::utf8_cut(stamp, 10) : today;
    std::string time;
    if (len > 10) {
      std::string tail = stamp.substr(platform::utf8_cut(stamp, 11).size());
      time = platform::utf8_cut(tail, 5);
    }
    out.push_back(Json{{"id", "nasdaq_" + day + "_" + underscored_lower(platform::utf8_cut(name, 25))},
                       {"date", day},
                       {"time", time},
                       {"country", "US"},
                       {"event", name},
                       {"impact", impact},
                       {"actual", text_of(row, "actual")},
                       {"estimate", first_text(row, {"consensus", "forecast"})},
                       {"prev", first_text(row, {"previous", "prior"})},
                       {"source", "nasdaq"}});
  }
  return out;
}

std::optional<std::vector<Json>> fetch_nasdaq_today(const DayFeedOptions& feed, platform::Clock& clock) {
  const std::string today = clock.local().date_key();
  try {
    platform::HttpClient http(feed.base_url);
    platform::HttpRequest req;
    req.path = "/api/calendar/economicevents?date=" + today;
    req.headers = {{"User-Agent",
                    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/120.0.0.0 Safari/537.36"},
                   {"Accept", "application/json, text/plain, */*"},
                   {"Accept-Language", "en-US,en;q=0.9"},
                   {"Referer", feed.referer}};
    req.total_timeout = feed.timeout;
    req.connect_timeout = std::min(feed.timeout, std::chrono::milliseconds(8000));
    platform::HttpResponse res = http.send(req);
    if (!res.transport_ok()) throw std::runtime_error(res.timed_out ? "délai dépassé" : res.error);
    if (res.status != 200) throw std::runtime_error("HTTP " + std::to_string(res.status));
    std::string why;
    auto body = platform::parse_json(platform::make_valid_utf8(res.body), &why);
    if (!body) throw std::runtime_error("réponse illisible : " + why);
    std::vector<Json> events = map_feed_rows(*body, today);
    econ_info("[EconCal] Nasdaq: " + std::to_string(events.size()) + " événements aujourd'hui (" + today + ")");
    if (events.empty()) return std::nullopt;
    return events;
  } catch (const std::exception& e) {
    econ_warn(std::string("[EconCal] Nasdaq fetch failed: ") + e.what());
    return std::nullopt;
  }
}

fs::path default_cache_path() { return platform::executable_dir() / CACHE_FILE_NAME; }

namespace {

Json empty_cache() { return Json{{"events", Json::array()}, {"last_updated", nullptr}, {"snapshot_ids", Json::array()}}; }

// An existing file that is not a cache record is moved aside; answers the warning's text.
std::string set_aside(const fs::path& path, const std::string& why, platform::Clock& clock) {
  auto moved = platform::move_aside(path, clock);
  return why + (moved ? " (mis de côté : " + moved->filename().string() + ")" : " (impossible de le mettre de côté)");
}

}  // namespace

Json load_cache(const fs::path& path, platform::Clock& clock) {
  std::lock_guard g(platform::path_lock(path));
  platform::JsonFile f = platform::read_json_file(path, false);
  if (f.state == platform::JsonFileState::missing) return empty_cache();
  std::string error;
  if (f.state == platform::JsonFileState::unreadable) {
    error = f.error;
  } else if (f.state == platform::JsonFileState::corrupt) {
    error = set_aside(path, f.error, clock);
  } else if (!f.value.is_object() || !f.value.contains("events") || !f.value["events"].is_array()) {
    error = set_aside(path, path.filename().string() + " : pas de liste d'événements", clock);
  } else {
    Json out = empty_cache();
    for (const Json& e : f.value["events"])
      if (e.is_object()) out["events"].push_back(e);
    if (f.value.contains("last_updated")) out["last_updated"] = f.value["last_updated"];
    if (f.value.contains("snapshot_ids") && f.value["snapshot_ids"].is_array()) out["snapshot_ids"] = f.value["snapshot_ids"];
    return out;
  }
  econ_warn("[EconCal] Cache load error: " + error);
  return empty_cache();
}

void save_cache(const std::vector<Json>& events, const fs::path& path, platform::Clock& clock) {
  Json ids = Json::array();
  for (const Json& e : events) ids.push_back(e.is_object() && e.contains("id") ? e["id"] : Json(nullptr));
  Json doc{{"events", events}, {"last_updated", clock.local().format("%Y-%m-%dT%H:%M:%S")}, {"snapshot_ids", ids}};
  std::lock_guard g(platform::path_lock(path));
  std::string error;
  // A file that does not parse is never written over: it goes aside first.
  platform::JsonFile cur = platform::read_json_file(path, false);
  if (cur.state == platform::JsonFileState::corrupt && !platform::move_aside(path, clock)) {
    econ_warn("[EconCal] Cache save error: " + cur.error + " (impossible de le mettre de côté)");
    return;
  }
  if (!platform::write_json_file(path, doc, &error)) {
    econ_warn("[EconCal] Cache save error: " + error);
    return;
  }
  econ_info("[EconCal] Cache saved: " + std::to_string(events.size()) + " événements");
}

std::vector<Json> diff_calendars(const std::vector<Json>& old_events, const std::vector<Json>& new_events,
                                 const std::string& today) {
  std::map<std::string, Json> old_by_id, new_by_id;
  for (const Json& e : old_events) old_by_id[str(e, "id")] = e;
  for (const Json& e : new_events) new_by_id[str(e, "id")] = e;
  std::vector<Json> changes;

  std::set<std::string> seen;
  for (const Json& e : new_events) {
    const std::string id = str(e, "id");
    if (old_by_id.count(id) || !seen.insert(id).second) continue;
    const Json& ev = new_by_id[id];
    const std::string name = str(ev, "event");
    if (!_event_passes_whitelist(name, true)) continue;
    changes.push_back(Json{{"type", "added"},
                           {"event", ev},
                           {"priority", _is_high_impact(name, str(ev, "impact")) ? "high" : "normal"},
                           {"message", "📅 Nouvel événement : " + name + " (" + str(ev, "date") + ")"}});
  }

  seen.clear();
  for (const Json& e : old_events) {
    const std::string id = str(e, "id");
    if (new_by_id.count(id) || !seen.insert(id).second) continue;
    const Json& ev = old_by_id[id];
    const std::string name = str(ev, "event");
    const std::string day = str(ev, "date");
    if (!_event_passes_whitelist(name, false) || !iso_date_valid(day) || day < today) continue;
    changes.push_back(Json{{"type", "removed"},
                           {"event", ev},
                           {"priority", "high"},
                           {"message", "❌ Événement annulé : " + name + " (" + day + ")"}});
  }

  seen.clear();
  for (const Json& e : old_events) {
    const std::string id = str(e, "id");
    auto found = new_by_id.find(id);
    if (found == new_by_id.end() || !seen.insert(id).second) continue;
    const Json& was = old_by_id[id];
    const Json& now = found->second;
    const std::string name = str(now, "event");
    const std::string old_time = str(was, "time"), new_time = str(now, "time");
    if (!old_time.empty() && !new_time.empty() && old_time != new_time) {
      changes.push_back(Json{{"type", "time_changed"},
                             {"event", now},
                             {"old_time", old_time},
                             {"priority", _is_high_impact(name, str(now, "impact")) ? "high" : "normal"},
                             {"message", "🕐 Heure modifiée : " + name + " → " + new_time + " (était " + old_time + ")"}});
    }
    const std::string old_impact = str(was, "impact"), new_impact = str(now, "impact");
    if (impact_rank(new_impact) > impact_rank(old_impact)) {
      changes.push_back(Json{{"type", "impact_changed"},
                             {"event", now},
                             {"old_impact", was.contains("impact") ? was["impact"] : Json(nullptr)},
                             {"priority", "high"},
                             {"message", "⚠️ Impact rehaussé : " + name + " → " + to_upper_ascii(new_impact) +
                                             " (était " + (old_impact.empty() ? std::string("?") : to_upper_ascii(old_impact)) +
                                             ")"}});
    }
  }
  return changes;
}

void mock_surprise(const std::vector<Json>& changes) {
  platform::print_line("");
  platform::print_line("🚨 " + std::to_string(changes.size()) + " SURPRISE(S) DÉTECTÉE(S):");
  for (const Json& c : changes)
    platform::print_line("  [" + to_upper_ascii(str(c, "priority")) + "] " + str(c, "message"));
}

}  // namespace zetrona::app
