// The engine's two small persistent lists in the data folder.
// `RestrictedList` (broker_restricted.json): tickers a broker refused, per broker, for 30 days.
// `DailyWatchlist` (daily_watchlist.json): tickers worth watching for a few business days, each
// expiring at 20:00 US Eastern. Both are safe to call from any thread (readers get copies); every
// change rewrites the file whole and atomically under the file's lock, and a file that does not
// parse is moved aside rather than emptied. No operation throws.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "selection/jorvane_scorecard.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zetrona::engine {

using selection::EventLogFn;

inline constexpr int _RESTRICTED_TTL_DAYS = 30;

std::filesystem::path _watchlist_path();
std::filesystem::path _restricted_path();

class RestrictedList {
 public:
  explicit RestrictedList(platform::Clock& clock = platform::system_clock(), std::filesystem::path path = {});

  // The live entries: "BROKER:TICKER" -> {ts, reason}. Empty when the file is absent or unreadable.
  Json load();
  // Tickers restricted for `broker_name` ("?" stands for no broker).
  std::set<std::string> tickers(const std::string& broker_name);
  // Records a refusal now; expired entries vanish with the write.
  void add(const std::string& broker_name, const std::string& ticker, const std::string& reason);

 private:
  Json live(const Json& doc) const;
  platform::Clock* _clock;
  std::filesystem::path _path;
};

// Business days a reason keeps a ticker on the list, and its icon.
int watchlist_days(const std::string& reason, double score);
std::string watchlist_icon(const std::string& reason);
// Epoch seconds of the 20:00 US Eastern that ends a stay of `days` business days starting at `now`.
double watchlist_expiry(platform::WallTime now, int days);

class DailyWatchlist {
 public:
  // `scorecard` (may be null) is asked whether a ticker was judged "notrade" today.
  DailyWatchlist(EventLogFn log_event, selection::ScoreCard* scorecard,
                 platform::Clock& clock = platform::system_clock(), std::filesystem::path path = {});

  void load();     // fills the map from the file, dropping expired entries
  void persist();  // rewrites the file from the map

  void add(const std::string& ticker, const std::string& reason, double score = 0, double prev_high = 0.0,
           const std::string& catalyst = "", double min_relvol = 5.0);
  // Live entries, highest score first (equal scores in insertion order). Drops expired ones.
  Json get_watchlist();
  // Downgrades or removes the entries a scan judged notrade / disqualified. Answers the count.
  int purge_notrade(const Json& ranked);
  Json remove_from_watchlist(const std::string& ticker);
  Json clear_watchlist();
  // The watchlist monitor's alert on an entry (only alerts allowed for it).
  void set_alert(const std::string& ticker, double vol_delta_pct, double change_pct);
  // A copy of the whole map, ticker -> entry (expired ones included until the next read).
  Json snapshot() const;

 private:
  struct Ev {
    std::string event, detail, level;
  };
  void persist_locked();
  void emit(const std::vector<Ev>& evs);

  EventLogFn _log_event;
  selection::ScoreCard* _scorecard;
  platform::Clock* _clock;
  std::filesystem::path _path;
  mutable std::mutex _mu;
  Json _map = Json::object();
};

}  // namespace zetrona::engine
