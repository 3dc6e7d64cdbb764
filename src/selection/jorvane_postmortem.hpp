// The end-of-day post-mortem: once a day after the US close the engine's closed trades of the day
// are reconciled with the broker's fills, each one not judged yet gets a short verdict from a small
// model (stored on its journal entry), and the day's trades go to the account backend in one
// request. A day counts as done only once the backend took the trades (or there was nothing to
// send): a failed sync is tried again at that day's next checks, reusing the stored verdicts. A
// verdict that fell back (failed call, unreadable answer) is sent but never marks its entry, so a
// later batch asks again. The engine is reached only through the reconcile callback. No operation
// throws.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace zetrona::selection {

inline constexpr int EOD_HOUR_ET = 16;
inline constexpr int EOD_MINUTE_ET = 15;
inline constexpr int CHECK_INTERVAL = 300;  // seconds between two checks
inline constexpr const char* POSTMORTEM_MODEL = "claude-haiku-4-5-20251001";
inline constexpr int POSTMORTEM_MAX_TOKENS = 300;
inline constexpr const char* POSTMORTEM_THREAD = "jv-postmortem-eod";

// The engine's journal sweep: re-reads the broker's fills for the day's entries still on an
// estimate and answers how many it reconciled.
using ReconcileFn = std::function<int(bool today_only)>;

// ---- the pieces of a batch (no state) ----

// Closed engine trades of `today` (local "%Y-%m-%d") to review, newest first: source "jorvane",
// taken, with a result and a P&L, and not left unconfirmed. `readable` is set false (after the
// printed error) when the journal could not be read.
Json _load_today_jv_trades(const std::string& today, bool* readable = nullptr);
// "WIN", "LOSS" or "BREAKEVEN" from the trade's P&L.
std::string _verdict_word(const Json& trade);
// The French prompt of one trade.
std::string _build_postmortem_prompt(const Json& trade);
// The verdict of a model answer: the fenced or braced object, parsed strictly; a key missing or
// of the wrong kind is taken from `fallback`. Throws std::runtime_error (French) when no object
// parses.
Json _parse_postmortem_answer(const std::string& raw, const Json& fallback);

struct PostMortemAnswer {
  Json verdict;           // `post_verdict`, `post_analysis`, `post_error_type`, `post_bias_flag`
  bool fallback = false;  // the call failed or its answer was unreadable: not to be stored as done
};
// Asks the model (no skill, POSTMORTEM_MODEL, POSTMORTEM_MAX_TOKENS) and books the call's cost in
// `cost_postmortem`. Blocks for the call.
PostMortemAnswer _call_postmortem_claude(const Json& trade);
// The 31-key record sent for a trade (null for every value that is not known).
Json _build_sync_record(const Json& trade, const Json& pm);
// Sends the records in one request to `backend_url()`; one token refresh and retry after a 401.
// True when the backend accepted them.
bool _sync_to_bexmoor(const Json& records);

// ---- the batch and its scheduler ----

struct PostMortemOptions {
  platform::Clock* clock = nullptr;  // null: the system clock
  ReconcileFn reconcile;             // null: no sweep before the review
};

class EodPostMortem {
 public:
  explicit EodPostMortem(PostMortemOptions options = {});
  ~EodPostMortem();  // stops and joins the scheduler thread
  EodPostMortem(const EodPostMortem&) = delete;
  EodPostMortem& operator=(const EodPostMortem&) = delete;

  // Starts the scheduler thread once (later calls do nothing).
  void start();
  void stop();

  // One batch for the clock's local day. Answers the number of trades sent (0 when none).
  int run_eod_postmortem();

  // The local date of the last day done, "" before.
  std::string last_run_date() const;
  // Batches run by this object since it was made.
  int batches() const { return _batches.load(); }

  platform::ZonedTime _et_now() const;
  // 16:15 to 16:59 US Eastern.
  static bool _is_eod_window(const platform::ZonedTime& et);
  // 16:15 US Eastern or later.
  static bool _after_eod(const platform::ZonedTime& et);
  // The scheduler: the start-up catch-up, then a check every CHECK_INTERVAL seconds.
  void _scheduler_loop(std::stop_token stop);

 private:
  bool due(const platform::ZonedTime& et, const std::string& today) const;
  std::string today() const;
  platform::Clock& clock() const;

  PostMortemOptions _opt;
  mutable std::mutex _lock;        // guards the two dates below
  std::string _last_run_date;      // the last day done
  std::string _failed_date;        // a day whose batch ran and did not reach the backend
  std::atomic<int> _batches{0};
  std::mutex _thread_mu;
  std::jthread _thread;
};

// The process's post-mortem, bound to the engine's sweep and started once at start-up (later
// calls do nothing).
void start_eod_scheduler(ReconcileFn reconcile);

}  // namespace zetrona::selection
