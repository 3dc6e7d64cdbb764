#include "engine/jorvane_watchlist.hpp"

#include "core/cache.hpp"
#include "platform/atomic_file.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <chrono>

namespace zetrona::engine {

namespace fs = std::filesystem;
namespace chr = std::chrono;

fs::path _watchlist_path() { return core::data_file("daily_watchlist.json"); }
fs::path _restricted_path() { return core::data_file("broker_restricted.json"); }

// ---------------------------------------------------------------------------------------------
// Restricted tickers

RestrictedList::RestrictedList(platform::Clock& clock, fs::path path) : _clock(&clock), _path(std::move(path)) {
  if (_path.empty()) _path = _restricted_path();
}

Json RestrictedList::live(const Json& doc) const {
  Json out = Json::object();
  if (!doc.is_object()) return out;
  double oldest = _clock->epoch() - _RESTRICTED_TTL_DAYS * 86400.0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    auto ts = it->is_object() ? platform::get_number(*it, "ts") : std::nullopt;
    if (ts && *ts > oldest) out[it.key()] = *it;
  }
  return out;
}

Json RestrictedList::load() {
  try {
    platform::JsonFile f = platform::read_json_file(_path, true);
    if (f.state == platform::JsonFileState::ok) return live(f.value);
    if (f.state != platform::JsonFileState::missing) platform::print_line("[Jorvane] restricted load: " + f.error);
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] restricted load: ") + e.what());
  }
  return Json::object();
}

std::set<std::string> RestrictedList::tickers(const std::string& broker_name) {
  std::string prefix = platform::to_upper_ascii(broker_name.empty() ? "?" : broker_name) + ":";
  std::set<std::string> out;
  Json entries = load();
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (platform::starts_with(it.key(), prefix)) out.insert(it.key().substr(it.key().find(':') + 1));
  return out;
}

void RestrictedList::add(const std::string& broker_name, const std::string& ticker, const std::string& reason) {
  std::string key = platform::to_upper_ascii(broker_name.empty() ? "?" : broker_name) + ":" +
                    platform::to_upper_ascii(platform::trim(ticker));
  std::string err;
  try {
    bool ok = platform::update_json_file(_path, Json::object(), [&](Json& doc) {
      doc = live(doc);
      doc[key] = Json{{"ts", _clock->epoch()}, {"reason", platform::utf8_cut(reason, 200)}};
      return true;
    }, &err);
    if (!ok) platform::print_line("[Jorvane] restricted add: " + err);
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Jorvane] restricted add: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Daily watchlist

namespace {

int days_by_score(double score) { return score >= 5 ? 3 : score >= 4 ? 2 : 1; }

// An entry as stored, or nullopt when it is not a record with a readable expiry.
std::optional<double> expiry_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  return platform::get_number(entry, "expires");
}

}  // namespace

int watchlist_days(const std::string& reason, double score) {
  if (reason == "profitable_exit") return 3;
  if (reason == "focus_abandon") return std::max(2, days_by_score(score));
  if (reason == "zetrona_ai" || reason == "manual" || reason == "pregate_hot") return 1;
  return days_by_score(score);
}

std::string watchlist_icon(const std::string& reason) {
  if (reason == "tape_rejected") return "🔴";
  if (reason == "profitable_exit") return "✅";
  if (reason == "focus_abandon") return "⏳";
  if (reason == "zetrona_ai") return "🤖";
  if (reason == "manual") return "👤";
  if (reason == "pregate_hot") return "🔥";
  return "👀";
}

double watchlist_expiry(platform::WallTime now, int days) {
  platform::ZonedTime et = platform::eastern_parts(now);
  chr::sys_days d = chr::year_month_day{chr::year{et.year}, chr::month{static_cast<unsigned>(et.month)},
                                        chr::day{static_cast<unsigned>(et.day)}};
  if (et.hour >= 20) d += chr::days{1};
  // The first end of day counts whatever its weekday; each further day must be a weekday.
  for (int passed = 0; passed < days - 1;) {
    d += chr::days{1};
    unsigned wd = chr::weekday{d}.c_encoding();  // 0 = Sunday
    if (wd >= 1 && wd <= 5) ++passed;
  }
  chr::year_month_day ymd{d};
  return platform::to_epoch(platform::eastern_to_wall(static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                                                      static_cast<int>(unsigned(ymd.day())), 20, 0, 0));
}

DailyWatchlist::DailyWatchlist(EventLogFn log_event, selection::ScoreCard* scorecard, platform::Clock& clock,
                               fs::path path)
    : _log_event(std::move(log_event)), _scorecard(scorecard), _clock(&clock), _path(std::move(path)) {
  if (_path.empty()) _path = _watchlist_path();
}

void DailyWatchlist::emit(const std::vector<Ev>& evs) {
  if (!_log_event) return;
  for (const auto& e : evs) {
    try {
      _log_event(e.event, e.detail, e.level);
    } catch (...) {
    }
  }
}

void DailyWatchlist::load() {
  try {
    // A file that does not parse is moved aside (and said so) instead of being overwritten later.
    platform::JsonFile f = platform::read_json_file(_path, true);
    if (f.state != platform::JsonFileState::ok || !f.value.is_object()) return;
    double now = _clock->epoch();
    Json m = Json::object();
    for (auto it = f.value.begin(); it != f.value.end(); ++it) {
      auto exp = expiry_of(*it);
      if (exp && *exp > now) m[it.key()] = *it;
    }
    std::lock_guard g(_mu);
    _map = std::move(m);
  } catch (...) {
  }
}

void DailyWatchlist::persist_locked() {
  std::string err;
  try {
    bool ok = platform::update_json_file(_path, Json::object(), [&](Json& doc) {
      doc = _map;
      return true;
    }, &err);
    if (!ok) platform::print_line("⚠️ watchlist persist : " + err);
  } catch (const std::exception& e) {
    platform::print_line(std::string("⚠️ watchlist persist : ") + e.what());
  }
}

void DailyWatchlist::persist() {
  std::lock_guard g(_mu);
  persist_locked();
}

void DailyWatchlist::add(const std::string& ticker, const std::string& reason, double score, double prev_high,
                         const std::string& catalyst, double min_relvol) {
  if (reason != "manual" && reason != "zetrona_ai" && _scorecard) {
    try {
      Json card = _scorecard->get(ticker);
      if (!card.is_null() && platform::str_or(card, "verdict", "") == selection::NOTRADE) {
        emit({{"WATCHLIST_SKIP",
               "⛔ " + ticker + " NON ajouté (" + reason + ") — Claude l'a jugé NOTRADE aujourd'hui (" +
                   platform::format_number(platform::num_or(card, "score", 0.0)) + "★)",
               "INFO"}});
        return;
      }
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Jorvane] watchlist scorecard check: ") + e.what());
    }
  }
  int days = watchlist_days(reason, score);
  platform::WallTime now = _clock->now();
  double rv = platform::round_to(min_relvol, 1);
  Json entry{{"ticker", ticker},
             {"reason", reason},
             {"icon", watchlist_icon(reason)},
             {"score", score},
             {"prev_high", platform::round_to(prev_high, 4)},
             {"catalyst", catalyst},
             {"min_relvol", rv},
             {"added_ts", platform::to_epoch(now)},
             {"expires", watchlist_expiry(now, days)},
             {"ttl_days", days}};
  {
    std::lock_guard g(_mu);
    _map[ticker] = std::move(entry);
    persist_locked();
  }
  emit({{"WATCHLIST_ADD",
         "👀 " + ticker + " ajouté (" + reason + ") score:" + platform::format_number(score) +
             "★ min_relvol:" + platform::format_fixed(rv, 1) + "x TTL:" + std::to_string(days) + "j",
         "INFO"}});
}

Json DailyWatchlist::get_watchlist() {
  Json list = Json::array();
  {
    std::lock_guard g(_mu);
    double now = _clock->epoch();
    Json kept = Json::object();
    for (auto it = _map.begin(); it != _map.end(); ++it) {
      auto exp = expiry_of(*it);
      if (exp && *exp < now) continue;
      kept[it.key()] = *it;
      list.push_back(*it);
    }
    _map = std::move(kept);
  }
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return platform::num_or(a, "score", 0.0) > platform::num_or(b, "score", 0.0);
  });
  return list;
}

int DailyWatchlist::purge_notrade(const Json& ranked) {
  if (!ranked.is_array()) return 0;
  struct Hit {
    std::string ticker, sub;
    bool requalified = false;
  };
  std::vector<Hit> hits;
  for (const auto& r : ranked) {
    if (!r.is_object()) continue;
    std::string t = platform::trim(platform::str_or(r, "ticker", ""));
    if (t.empty()) t = platform::trim(platform::str_or(r, "pair", ""));
    std::string vc = platform::str_or(r, "verdict_class", "");
    if (t.empty() || (vc != "notrade" && vc != "disqualified")) continue;
    Hit h{t, platform::utf8_cut(platform::str_or(r, "verdict_sub", ""), 50)};
    // The scorecard is asked before the map is locked: it may log through the engine.
    if (_scorecard) {
      Json card = _scorecard->get(t);
      h.requalified = !card.is_null() && platform::bool_or(card, "requalified", false);
    }
    hits.push_back(std::move(h));
  }
  std::vector<Ev> evs;
  int count = 0;
  {
    std::lock_guard g(_mu);
    for (const auto& h : hits) {
      std::string key = _map.contains(h.ticker) ? h.ticker : platform::to_upper_ascii(h.ticker);
      if (!_map.contains(key)) continue;
      if (h.requalified) {
        _map.erase(key);
        ++count;
        evs.push_back({"WATCHLIST_REMOVE",
                       "🗑️ " + key + " retiré watchlist — 2e NOTRADE (requalification consommée, verdict définitif) (" +
                           h.sub + ")",
                       "INFO"});
      } else if (platform::str_or(_map[key], "reason", "") != "notrade_requalif") {
        _map[key]["reason"] = "notrade_requalif";
        ++count;
        evs.push_back({"WATCHLIST_DOWNGRADE",
                       "⏸️ " + key + " rétrogradé watchlist — NOTRADE structurel (" + h.sub +
                           ") — reste visible, alerte seulement, requalifiable si EMA9(5m)+VWAP repris",
                       "INFO"});
      }
    }
    if (count > 0) persist_locked();
  }
  emit(evs);
  return count;
}

Json DailyWatchlist::remove_from_watchlist(const std::string& ticker_in) {
  std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  bool removed = false;
  {
    std::lock_guard g(_mu);
    if (_map.contains(ticker)) {
      _map.erase(ticker);
      persist_locked();
      removed = true;
    }
  }
  if (!removed) return Json{{"ok", false}, {"message", ticker + " pas dans la watchlist"}};
  emit({{"WATCHLIST_REMOVE", "👀 " + ticker + " retiré", "INFO"}});
  return Json{{"ok", true}};
}

Json DailyWatchlist::clear_watchlist() {
  std::lock_guard g(_mu);
  _map = Json::object();
  persist_locked();
  return Json{{"ok", true}};
}

void DailyWatchlist::set_alert(const std::string& ticker, double vol_delta_pct, double change_pct) {
  std::lock_guard g(_mu);
  auto it = _map.find(ticker);
  if (it == _map.end()) return;
  (*it)["alert"] = true;
  (*it)["vol_delta_pct"] = vol_delta_pct;
  (*it)["change_pct"] = change_pct;
  persist_locked();
}

Json DailyWatchlist::snapshot() const {
  std::lock_guard g(_mu);
  return _map;
}

}  // namespace zetrona::engine
