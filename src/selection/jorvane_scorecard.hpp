// The day's register of the model's verdicts: one card per ticker per US Eastern day, and the first
// verdict stands. A scored ticker may come back on its cached plan (`may_reenter`), and a "notrade"
// may earn one targeted re-scan a day (`may_requalify` + `arm_requalify`). Safe to call from any
// thread; readers get copies. With persistence the day's cards live in `jorvane_scorecard.json`,
// rewritten whole and atomically after each change.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zetrona::selection {

// The engine's event log: (event code, French detail, level "INFO" / "WARN" / "ERROR").
using EventLogFn = std::function<void(const std::string&, const std::string&, const std::string&)>;

inline constexpr const char* SCORED = "scored";
inline constexpr const char* NOTRADE = "notrade";
inline constexpr const char* ENTERED = "entered";
inline constexpr const char* ABANDONED = "abandoned";

struct ScoreCardDecision {
  bool ok = false;
  std::string reason;
  Json card;  // the card, or null when the ticker has none
  Json to_json() const;
};

// What the radar knows when a scored ticker moves again.
struct ReenterContext {
  double vwap_4h = 0.0;
  double ema200_5m = 0.0;  // accepted, read by no rule
  double ema9 = 0.0;
  int max_reentries = 2;
  double move_1min = 0.0;
  double min_move_pct = 1.5;
  double cvd_pct = 0.0;
  double aggressor_pct = 50.0;
  int n_trades = 0;
  int min_trades = 8;
  bool is_crypto = false;
};

std::filesystem::path scorecard_path();  // jorvane_scorecard.json in the data folder

class ScoreCard {
 public:
  // With `persist` the day's file at `path` (default: `scorecard_path()`) is loaded now and
  // rewritten after every change.
  explicit ScoreCard(EventLogFn log_cb = nullptr, bool persist = false,
                     platform::Clock& clock = platform::system_clock(), std::filesystem::path path = {});

  bool has_been_scored(const std::string& ticker);
  Json get(const std::string& ticker);  // a copy of the card, or null
  std::set<std::string> scored_tickers();
  std::set<std::string> exclude_set() { return scored_tickers(); }

  // Records a verdict; the first one of the day wins. Answers a copy of the card (empty record for
  // an empty ticker).
  Json record(const std::string& ticker, const std::string& verdict, double score = 0, double entry = 0,
              double stop = 0, double target = 0, const std::string& reason = "", const std::string& catalyst = "",
              const std::string& source = "scan", const Json& extra = Json::object());
  void mark(const std::string& ticker, const std::string& verdict);
  Json stats();

  ScoreCardDecision may_reenter(const std::string& ticker, double price, const ReenterContext& ctx = {});
  ScoreCardDecision may_requalify(const std::string& ticker, double price, double vwap_4h = 0, double ema9_5m = 0);
  void arm_requalify(const std::string& ticker);
  void note_reentry(const std::string& ticker);

  std::string day();

 private:
  struct Ev {
    std::string event, detail, level;
  };
  using Evs = std::vector<Ev>;

  std::string today() const;
  void roll_locked(Evs& evs);
  void persist_locked(Evs& evs);
  void load(Evs& evs);
  void emit(const Evs& evs);

  EventLogFn _log_cb;
  bool _persist;
  platform::Clock* _clock;
  std::filesystem::path _path;
  std::mutex _mu;
  std::string _day;
  Json _cards = Json::object();
};

}  // namespace zetrona::selection
