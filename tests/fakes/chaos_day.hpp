// Chaos days: one seeded US trading day (04:00-20:00 ET) of the real engine on the in-process broker
// (or the IB adapter on the fake TWS), on a clock whose waits park until their deadline. A seeded
// generator supplies the market (a price path per ticker with gaps, halts, quiet stretches and
// bursts, its prints, bars and volumes), the model's answers (scan answers naming the day's tickers,
// some malformed; tape verdicts) and, at moments drawn from the seed, venue faults and the trader's
// actions, some while a broker call is held at the door. The book's invariants are checked at every
// wake of the day's driver (after every monitor turn and every injected event) and at the day's end.
//
// Every seam is the production one except those that answer for the model. The same seed gives the
// same market, the same answers and the same events at the same instants: a failing day prints its
// seed, its events up to the break and the broker's book, and replays from the seed alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zetrona::testing {

struct ChaosOptions {
  std::uint64_t seed = 1;
  // The venue the engine trades on: the in-process broker, or the IB adapter on the fake TWS.
  enum class Venue { sim, ibkr } venue = Venue::sim;
  bool print_failures = true;  // a broken day prints its report on the standard error
  // Keeps the engine's own log lines on the standard output (quiet by default).
  bool engine_output = false;
  // Fewer events and tickers (the thread checker's run): the same generator, a shorter day.
  bool light = false;
  // A day aimed at the in-trade races: the profile scales in, and besides the day's own events
  // calls made while a position is open (the tranche order, the stops, the partial and the reads
  // around them) are held at the door with the trader's stop or flash close at that moment, or
  // hang on the clock (long enough for the closing claim to void the action, or for the watchdog)
  // with the stop or the flash close pressed while they hang. Aimed moments besides: tranche buys
  // that rest in the queue and fill between two polls, and the turn that meets a trade's target
  // (a call of that turn, or of its partial, hung while the trader stops or flash-closes, or past
  // the watchdog; or a partial that the venue turns into a whole close).
  bool in_trade = false;
};

struct ChaosResult {
  std::uint64_t seed = 0;
  std::vector<std::string> breaks;  // each broken invariant, with when it was seen
  std::vector<std::string> events;  // the injected events up to the end (or the break), in order
  std::string book;                 // the broker's book at the end
  int entries = 0;                  // bracket entries sent
  int trades = 0;                   // journal entries written
  int held_calls = 0;               // broker calls held at the door while the trader acted
  int tranches = 0;                 // scale-in tranche orders that went out
  int in_trade_calls = 0;           // calls of an open trade held or hung (in-trade days)
  int rested = 0;                   // tranche buys that rested in the queue (in-trade days)
  int at_target = 0;                // aimed moments of a trade at its target that came (in-trade days)
  int at_tranche = 0;               // aimed scale-in reads hung at a tranche's turn (in-trade days)
  long long monitor_turns = 0;
  double wall_s = 0;
  bool ok() const { return breaks.empty(); }
  std::string report() const;  // seed, breaks, events and book
};

ChaosResult run_chaos_day(const ChaosOptions& options);

}  // namespace zetrona::testing
