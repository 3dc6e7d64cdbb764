// The re-entry veto: consulted before the engine goes back into a ticker it already traded since
// the session started. Hard rules first (session block, 15:00 ET, over-trading, cool-down, dead
// relative volume), then, only after a loss, one short model call that tells a real second leg from
// a trap. The manager also builds 1-minute candles of every traded ticker from the quotes the engine
// feeds it. Safe to call from any thread: one lock guards the state, and neither the model call nor
// the event log ever runs under it. No operation throws.
#pragma once

#include "core/claude_client.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "selection/jorvane_scorecard.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::selection {

// The model call the manager is given (the model client's `_call_claude` in production).
using CallClaudeFn = std::function<std::pair<std::string, core::TokenStats>(
    const std::string& skill_text, const std::string& user_message, const core::ClaudeCallOptions& options)>;

struct ExitRecord {
  std::string ticker;
  std::string exit_type;  // "profit" or "loss"
  double exit_price = 0.0;
  double exit_pnl = 0.0;  // dollars, negative for a loss
  std::string exit_reason;
  double exit_ts = 0.0;  // epoch seconds
  int runner_score = 0;
};

// One closed 1-minute candle.
struct Candle {
  double open = 0, high = 0, low = 0, close = 0;
  long long volume = 0;
  double ts = 0;  // epoch seconds of the minute's start

  double body() const;
  double upper_wick() const;
  double lower_wick() const;
  bool bearish() const { return close < open; }
  double manip_score() const;
};

// Closed candles (oldest first, at most `CANDLE_BUFFER_SIZE`) and the minute in progress.
class CandleBuffer {
 public:
  void push_tick(double price, long long volume, double ts);
  const std::vector<Candle>& closed() const { return _closed; }
  std::vector<Candle> last(size_t n) const;
  // Minutes since the last closed candle ended, or nullopt without candles.
  std::optional<long long> last_close_age_minutes(double now) const;
  double mean_manip_score(size_t n = 3) const;
  bool manipulation_pattern() const;

 private:
  std::vector<Candle> _closed;
  bool _started = false;
  double _minute = 0;
  double _open = 0, _high = 0, _low = 0, _close = 0;
  bool _has_close = false;
  long long _volume = 0;
};

struct ReentryResult {
  bool allow = false;
  int wait_minutes = 0;
  std::string reason;
  std::string pattern;
  std::optional<core::TokenStats> token_stats;  // the model call's usage, when one was made
  Json to_json() const;
};

class ReentryManager {
 public:
  static constexpr int COOLDOWN_PROFIT_S = 90;
  static constexpr int COOLDOWN_LOSS_S = 180;
  static constexpr int COOLDOWN_CLAUDE_NO_S = 900;
  static constexpr int MAX_ENTRIES_TICKER = 3;
  static constexpr int MAX_LOSSES_TICKER = 2;
  static constexpr int STOP_HOUR_ET = 15;
  static constexpr double RELVOL_DEAD = 3.0;
  static constexpr size_t CANDLE_BUFFER_SIZE = 15;

  ReentryManager(CallClaudeFn call_claude, EventLogFn log_event, platform::Clock& clock = platform::system_clock());

  bool has_exits(const std::string& ticker) const;
  void record_exit(const std::string& ticker, const std::string& exit_type, double exit_price, double exit_pnl,
                   const std::string& exit_reason = "", int runner_score = 0);
  // `volume` is the day's cumulative volume as the quote gives it.
  void push_tick(const std::string& ticker, double price, long long volume);
  // `relvol` 0 means not given. Blocks for the model call when one is needed.
  ReentryResult gate(const std::string& ticker, double current_price, double relvol = 0.0);
  ReentryResult evaluate(const std::string& ticker, double current_price, double relvol = 0.0,
                         const Json& tape_metrics = nullptr);
  bool is_session_blocked(const std::string& ticker) const;
  void clear_day();

  // The instruction text sent as the model's skill.
  static const std::string& instruction_text();

 private:
  struct Snapshot {
    std::vector<ExitRecord> exits;
    std::optional<CandleBuffer> candles;
  };
  ReentryResult ask_model(const std::string& ticker, double price, const Snapshot& snap);
  std::string user_message(const std::string& ticker, double price, const Snapshot& snap) const;
  void log(const std::string& event, const std::string& detail, const std::string& level = "INFO");

  CallClaudeFn _call_claude;
  EventLogFn _log_event;
  platform::Clock* _clock;
  mutable std::mutex _mu;
  std::map<std::string, std::vector<ExitRecord>> _exits;
  std::map<std::string, CandleBuffer> _candles;
  std::map<std::string, long long> _last_volume;
  std::map<std::string, double> _cooldown_until;
  std::set<std::string> _blocked;
};

}  // namespace zetrona::selection
