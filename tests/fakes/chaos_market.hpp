// The generated side of a chaos day: a seeded random stream, the day's market (a price path per
// ticker with gaps, halts, quiet stretches and bursts; the volumes, prints and bars that follow
// from it), the model's answers, and the venue the engine trades on with its faults and its book.
#pragma once

#include "brokers/adapter.hpp"
#include "engine/engine_seams.hpp"
#include "fakes/chaos_day.hpp"
#include "fakes/sim_broker.hpp"
#include "platform/clock.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zetrona::engine {
class JorvaneManager;
}

namespace zetrona::testing {

// SplitMix64: the same numbers from the same seed on every machine and library.
class ChaosRng {
 public:
  explicit ChaosRng(std::uint64_t seed) : _s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (_s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double uni() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uni(double lo, double hi) { return lo + (hi - lo) * uni(); }
  int pick(size_t n) { return n == 0 ? 0 : static_cast<int>(next() % n); }
  bool chance(double p) { return uni() < p; }

 private:
  std::uint64_t _s;
};

// The day's tickers and what they do from 04:00 to 20:00.
class ChaosMarket {
 public:
  struct Ticker {
    std::string sym;
    double prev_close = 0;
    double float_shares = 0;
    double spread = 0.01;
    std::vector<SimBroker::PricePoint> path;  // every few seconds
    std::vector<double> cum_volume;           // at each path point
    std::vector<int> regime;                  // at each path point (see Regime)
  };
  enum Regime { quiet = 0, trend = 1, burst = 2, dump = 3, halt = 4, gap = 5 };

  ChaosMarket(std::uint64_t seed, platform::WallTime open, platform::WallTime close, int tickers);
  const std::vector<std::string>& tickers() const { return _names; }
  bool has(const std::string& sym) const;
  const Ticker& ticker(const std::string& sym) const;
  double float_of(const std::string& sym) const;
  // The path's price, day volume and regime at `t` (the point at or before it).
  double price_at(const std::string& sym, platform::WallTime t) const;
  double volume_at(const std::string& sym, platform::WallTime t) const;
  int regime_at(const std::string& sym, platform::WallTime t) const;
  double price_now(const std::string& sym) const { return price_at(sym, clock_now()); }
  platform::WallTime clock_now() const { return _clock ? _clock->now() : _open; }
  platform::Clock* clock() const { return _clock; }
  // Bars of `size` seconds from the open to `t` (the last one still forming).
  std::vector<brokers::BrokerBar> bars(const std::string& sym, int size, platform::WallTime t) const;
  // The prints of (`from`, `to`], in time order, each with its ticker.
  std::vector<std::pair<std::string, brokers::TapeTrade>> prints(platform::WallTime from, platform::WallTime to) const;

  // The venue hands its prints to the broker up to `t` (called by the day's driver).
  void set_feeder(std::function<void(platform::WallTime)> f) { _feeder = std::move(f); }
  void feed_until(platform::WallTime t) {
    if (_feeder) _feeder(t);
  }
  void set_clock(platform::Clock* c) { _clock = c; }

  // The in-trade days' runs: steady climbs (a few percent over a quarter of an hour, little
  // noise, a steady volume) written over the path at moments drawn from `seed`, long enough for
  // a trade to live through the gain and the time a scale-in tranche waits for. The path goes on
  // from where a run ends.
  struct Run {
    std::string sym;
    platform::WallTime at;
  };
  void add_runs(std::uint64_t seed, int per_ticker);
  const std::vector<Run>& runs() const { return _runs; }

 private:
  size_t index(const Ticker& k, platform::WallTime t) const;
  platform::WallTime _open, _close;
  std::vector<Ticker> _t;
  std::vector<std::string> _names;
  std::vector<Run> _runs;
  std::uint64_t _seed;
  std::function<void(platform::WallTime)> _feeder;
  platform::Clock* _clock = nullptr;
};

// What the model answers: the scans, the tape readings, the runner picker and the plain calls.
class ChaosModel {
 public:
  ChaosModel(std::uint64_t seed, const ChaosMarket& market) : _rng(seed), _m(market) {}
  void bind(engine::EngineSeams& s);
  std::string scan_answer(platform::WallTime now);
  Json tape_answer(const std::string& mode);
  // The share of hold readings that say exit (the in-trade days' tape lets more trades reach
  // their target; the draws stay the same).
  void set_hold_exit(double share) {
    std::lock_guard g(_mu);
    _hold_exit = share;
  }
  // A slow answer, aimed: the first hold reading of `sym` made while its price is at `target`
  // (within the monitor's tolerance) takes `d` more on the clock. The reading runs between the
  // monitor's state read and its move to TP1, on the turn that meets the target.
  void slow_reading_at_target(const std::string& sym, double target, platform::Duration d) {
    std::lock_guard g(_mu);
    _slow = SlowReading{sym, target, d};
  }
  void clear_slow_reading() {
    std::lock_guard g(_mu);
    _slow.reset();
  }
  // When the aimed slow readings began, since the last ask.
  std::vector<platform::WallTime> slow_readings_started() {
    std::lock_guard g(_mu);
    return std::exchange(_slow_started, {});
  }

 private:
  struct SlowReading {
    std::string sym;
    double target;
    platform::Duration d;
  };
  std::optional<SlowReading> _slow;                 // under _mu
  std::vector<platform::WallTime> _slow_started;    // under _mu
  std::mutex _mu;
  double _hold_exit = 0.15;
  ChaosRng _rng;
  const ChaosMarket& _m;
};

// The broker's book of one ticker, read at one instant.
struct ChaosBook {
  double position = 0;
  double sell_stops = 0;
  int entries_in_position = 0;  // bracket entries whose shares make up the position
  double cash = 0;              // sells less buys less commissions, over every fill
  int fills = 0;
  bool voided = false;          // a tranche was sold back (its P&L is no trade's)
};

// The closes the engine has out at the venue, by ticker, and when the last one answered. Shares
// found unwatched while a close runs, or in the pause between its two attempts, are the close's
// until it ends (flat, or the close-failed banner); the next check after that window judges them.
class ChaosCloses {
 public:
  // The pause a close may take between an answer and its next attempt (or its banner).
  static constexpr std::chrono::seconds kPause{5};
  void begin(const std::string& sym);
  void end(const std::string& sym, platform::WallTime at);
  bool running(const std::string& sym, platform::WallTime now) const;
  // Marks one call for the time it runs.
  struct Scope {
    ChaosCloses& c;
    std::string sym;
    platform::Clock& clock;
    Scope(ChaosCloses& closes, const std::string& s, platform::Clock& clk) : c(closes), sym(s), clock(clk) {
      c.begin(sym);
    }
    ~Scope() { c.end(sym, clock.now()); }
  };

 private:
  mutable std::mutex _mu;
  std::map<std::string, int> _out;
  std::map<std::string, platform::WallTime> _answered;
};

// The venue of a chaos day: the adapter the engine trades on, its faults, and its book.
class ChaosVenue {
 public:
  virtual ~ChaosVenue() = default;
  virtual brokers::BrokerAdapter* adapter() = 0;
  virtual ChaosMarket& market() = 0;
  // The engine whose state the venue notes at each order (null: none).
  virtual void attach(engine::JorvaneManager* jv) = 0;
  virtual void after_wake() = 0;  // ends the faults whose time is up
  virtual void heal() = 0;        // ends every fault
  // ---- faults ----
  virtual void timeout_next_placement() = 0;
  virtual void reject_next_placement() = 0;
  virtual void reject_working_at(const std::string& sym, platform::WallTime at) = 0;
  virtual void cap_next_limit_fill(const std::string& sym, double qty) = 0;
  virtual void drop_link(platform::Duration d) = 0;
  virtual void hang_next(const std::string& op, platform::Duration d) = 0;
  virtual void fail_next_close(std::optional<double> remaining) = 0;
  virtual void throw_next_close() = 0;
  virtual void pnl_unreadable(const std::string& sym, platform::Duration d) = 0;
  virtual void position_lag(platform::Duration d) = 0;
  // The next call of `op` from an engine thread (never the driver's own: its trader actions run on
  // it) is held at the door until `release_call(op)`.
  virtual void block_call(const std::string& op) = 0;
  virtual void release_call(const std::string& op) = 0;
  // The same, for the next call made while the engine holds a position.
  virtual void block_call_in_trade(const std::string& op) { block_call(op); }
  // The next call of `op` made while the engine holds a position hangs `d` on the clock.
  virtual void hang_in_trade(const std::string& op, platform::Duration d) { hang_next(op, d); }
  // The same, aimed: the first call of `op` made while the engine holds a position, at `from` or
  // later (the turn the driver aims at). It is listed as "aim:<op>" once it began.
  // `skip`: that many calls of `op` from `from` on go through first (the turn's own read before
  // the action's).
  virtual void hang_in_trade_from(const std::string& op, platform::Duration d, platform::WallTime from, int skip = 0) {
    (void)from;
    (void)skip;
    hang_in_trade(op, d);
  }
  // The in-trade hangs that began since the last ask: the call, and when it began.
  virtual std::vector<std::pair<std::string, platform::WallTime>> hangs_started() { return {}; }
  // Queue position (in-trade days): each scale-in tranche buy sent while a trade is open rests
  // with probability `chance`, and fills at its limit a few seconds later (between two polls of
  // the monitor), drawn from `seed`.
  virtual void rest_tranches(std::uint64_t seed, double chance) {
    (void)seed;
    (void)chance;
  }
  // The next partial close of an open trade sells the whole position (a venue that closes all
  // on a partial exit).
  virtual void whole_next_partial() {}
  // Drops the aimed hangs and the whole partial still waiting (their trade ended first).
  virtual void clear_aimed() {}
  // What the venue did of its own since the last ask (a resting tranche, a whole partial), for
  // the day's events.
  virtual std::vector<std::string> notes() { return {}; }
  // The thread whose calls are never held (the day's driver).
  virtual void set_driver(std::thread::id) {}
  virtual int blocked(const std::string& op) const = 0;
  // ---- what happened ----
  virtual ChaosBook book(const std::string& sym) = 0;
  // A close of `sym` is out at the venue now, or answered within `ChaosCloses::kPause`.
  virtual bool closing(const std::string& sym) = 0;
  // Orders the engine sent that broke a rule of the book (an order for a position it no longer
  // holds, an entry above its caps or past the day's loss limit), each once.
  virtual std::vector<std::string> violations() = 0;
  virtual int entries() const = 0;
  virtual std::string book_text() = 0;
};

std::unique_ptr<ChaosVenue> make_chaos_venue(const ChaosOptions& o, platform::FakeClock& clock, std::uint64_t seed,
                                             platform::WallTime open, platform::WallTime close);
// The IB adapter on the fake TWS (chaos_day_ibkr.cpp). `grace`: the clock's real wait for the
// loopback answers before time moves on.
std::unique_ptr<ChaosVenue> make_chaos_venue_ibkr(platform::FakeClock& clock, std::uint64_t seed,
                                                  platform::WallTime open, platform::WallTime close, int tickers,
                                                  std::chrono::milliseconds grace);

}  // namespace zetrona::testing
