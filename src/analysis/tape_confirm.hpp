// Tape reading of one symbol: `TapeAnalyzer` turns a short window of trade prints and book
// snapshots into the numbers a tape reader looks at (CVD, aggressor share, large prints, momentum,
// absorption, icebergs, book imbalance, micro pullback, pre-halt alarm, a local score 0..8), and
// `run_tape_confirm` reads the live tape for a few seconds and asks the model whether it supports
// an entry (entry mode) or what to do with an open position (hold mode).
// The analyzer holds one window and is used from one thread at a time. The gate never throws:
// every failure has its answer (an entry fails closed with WAIT, a hold fails open with HOLD).
#pragma once

#include "brokers/adapter.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::analysis {

// The answer of `TapeAnalyzer::compute`: {error "no_trades", n_trades 0} without an accepted
// print, else the keys n_trades ... pre_halt_signal in a fixed order. The gate adds
// `ts_l2_conflict` and `conflict_note`.
using TapeMetrics = Json;

class TapeAnalyzer {
 public:
  TapeAnalyzer(std::string symbol, double entry, double stop, std::string direction,
               platform::Clock& clock = platform::system_clock());

  // A print of a trade buffer. Non-finite or non-positive prices and sizes are refused; a print
  // without a usable time gets the clock's now.
  void on_trade(const brokers::TapeTrade& print);
  // A print as a record: `price`, `qty`, `side`, `ts`; when one of the first three is absent or 0
  // its short form `p`, `q`, `m` is read. A side other than buy/b or sell/s counts in the total
  // volume only.
  void on_trade(const Json& print);
  // A book; an empty one (or nullopt) is ignored. Only the first 5 levels per side are kept.
  void on_l2_snapshot(const std::optional<brokers::L2Snapshot>& snapshot);

  TapeMetrics compute() const;

  size_t n_trades() const { return _trades.size(); }
  const std::string& symbol() const { return _symbol; }

  // The level key of a price: 4 decimals where they hold the price (from 0.1 up), else 4
  // significant digits, so that prices of a coin below 0.0001 stay distinct levels.
  static double level_key(double price);

 private:
  enum class Aggressor { buy, sell, other };
  struct Print {
    double price, qty;
    Aggressor side;
    double ts;
  };
  struct Level {
    double volume = 0;
    int hits = 0;
  };
  struct Book {
    double ts;
    std::vector<brokers::DepthLevel> bids, asks;  // first 5
  };
  struct SpreadEntry {
    double ts;
    double spread_pct;
    size_t ask_depth;
  };
  void accept(double price, double qty, Aggressor side, double ts);

  std::string _symbol;
  double _entry, _stop;
  std::string _direction;
  platform::Clock& _clock;
  std::vector<Print> _trades;
  double _cvd = 0, _buy = 0, _sell = 0, _total = 0, _vwap_num = 0, _vwap_den = 0;
  std::map<double, Level> _levels;
  std::vector<Book> _books;
  std::deque<SpreadEntry> _spreads;  // the newest 30
};

// ---------------------------------------------------------------------------------------------
// The gate

// How the gate reaches the model and the skill text; the defaults are the real client's
// `_call_claude` and `_load_skill_file`. Tests bind them to fakes.
struct TapeGateSeams {
  std::function<std::string(const std::string& name)> load_skill;
  std::function<std::pair<std::string, Json>(const std::string& skill, const std::string& message,
                                             bool hold_mode)>
      call_model;  // answers the reply's text and its token stats record; throws on failure
};

// The fewest prints on which a strong local signal lets an entry through without the model (the
// radar's tick burst draws no conclusion under the same count); below it the model is asked.
inline constexpr long long FAST_PATH_MIN_PRINTS = 8;

struct TapeConfirmOptions {
  int duration_sec = 20;
  std::string lang = "fr";
  std::string min_confidence = "MEDIUM";
  std::string mode = "entry";  // or "hold"
  // Set by the caller to end the collection window at once (the engine stopping): the gate then
  // answers its failure answer without asking the model.
  const std::atomic<bool>* stop = nullptr;
  // Hold mode: the whole model call must end within this budget (no retry waits), so the
  // position monitor's watchdog never sees a silent monitor.
  std::chrono::milliseconds hold_model_budget{30000};
  platform::Clock* clock = nullptr;  // null: the system clock
  const TapeGateSeams* seams = nullptr;  // null: the real client
};

// The verdict record (TapeVerdict) for `candidate` (a WinnerCandidate or the position context).
Json run_tape_confirm(const Json& candidate, brokers::BrokerAdapter* broker, const TapeConfirmOptions& options = {});

// The skill text "tape-reader"; throws std::runtime_error("SKILL tape-reader introuvable") when
// it is empty, or the loader's own error.
std::string _load_tape_skill(const TapeGateSeams* seams = nullptr);

struct CollectOptions {
  int duration_sec = 20;
  bool keep_subscribed = false;
  const std::atomic<bool>* stop = nullptr;
  platform::Clock* clock = nullptr;
};
// Reads the tape of `symbol` (the broker's buffer key) for the window: subscribes when the broker
// offers it (and releases on every way out, unless kept, exactly when it owned the feed), polls
// the trade buffer every 0.1 s, feeds a book every 2 s, then reads the quote. Answers the metrics
// and the quote (empty record on failure). Throws on a broker failure.
std::pair<TapeMetrics, Json> _collect_and_analyze(brokers::BrokerAdapter& broker, const std::string& symbol,
                                                   double entry, double stop, const std::string& direction,
                                                   const CollectOptions& options = {});

// The user message of the model call (without the language line).
std::string _format_metrics_prompt(const TapeMetrics& metrics, const Json& quote, const Json& candidate,
                                   const std::string& symbol, platform::Clock& clock = platform::system_clock());

}  // namespace zetrona::analysis
