#include "fakes/chaos_day.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "engine/jorvane.hpp"
#include "fakes/chaos_market.hpp"
#include "fakes/test_support.hpp"
#include "platform/atomic_file.hpp"
#include "platform/numbers.hpp"
#include "platform/secret_store.hpp"
#include "platform/text.hpp"
#include "selection/jorvane_scan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace zetrona::testing {

using engine::JorvaneManager;
using platform::WallTime;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Sends the engine's printed lines nowhere for the day (its report goes to standard error).
struct QuietOut {
  int saved = -1;
  explicit QuietOut(bool on) {
    if (!on) return;
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietOut() {
    if (saved < 0) return;
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

std::string hms(WallTime t) {
  const auto et = platform::eastern_parts(t);
  const auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03lld", et.hour, et.minute, et.second, static_cast<long long>(ms));
  return b;
}

std::string num(double x) { return platform::format_number(x); }

// What the trader or the venue does at one moment of the day.
struct Event {
  enum Kind {
    start_auto, start_semi, stop, approve, approve_qty, reject, direct_trade, flash_close, inject, loss_limit,
    timeout_placement, reject_placement, late_reject, partial_fill, link_drop, hang_call, fail_close,
    throw_close, pnl_unreadable, position_lag, hold_call, kinds,
    // The in-trade days' own (drawn apart, so a seed's other events stay those of its plain day).
    trade_hold, trade_hang, nothing
  } kind;
  WallTime at;
  std::string sym;  // the ticker it concerns (when it does)
  double x = 0;     // quantity, limit, seconds, ...
  int op = 0;       // the broker call held or hung
  Kind paired = stop;  // hold_call: what the trader does while the call is held
  double press = -1;   // an aimed hang: when the paired action comes, seconds into the hang
};

const char* kind_name(Event::Kind k) {
  static const char* names[] = {"start AUTO",     "start SEMI_AUTO",  "stop",          "approve",
                                "approve qty",    "reject",           "direct trade",  "flash close",
                                "inject",         "loss limit",       "time-out after placement",
                                "rejection at placement",             "late rejection", "partial fill",
                                "link dropped",   "hung call",        "close fails",   "close throws",
                                "position unreadable",                "position lags", "call held",
                                "?",              "call held in trade", "call hangs in trade",
                                "nothing"};
  return names[k];
}

const char* const HELD_OPS[] = {"place_limit_order", "partial_close",    "set_stop_order", "close_position",
                                "get_pnl",           "working_stop_qty", "get_fills",      "get_quote"};
constexpr int N_HELD_OPS = 8;
// The calls of an open trade: the tranche order, the partial, the stops and the reads around them.
const int IN_TRADE_OPS[] = {0, 1, 2, 4, 5, 7};

// A trader's action on a thread of its own, which the clock tracks. It hands back to the driver
// at the virtual instant it ends: its thread stays on the clock (virtual time held still) until
// the driver has seen the end, so the driver goes on from that instant however fast the machine
// runs. (A thread that left the clock before saying it was done let time run on, a second per
// wake of the waiting driver, for as long as it took to say so.) `ended` counts the actions that
// ended and wait for the driver to see it: the driver's waits for the engine leave them out.
class Apart {
 public:
  Apart(platform::FakeClock& clock, std::atomic<int>& ended, std::function<void()> act) : _clock(clock) {
    auto track = std::make_unique<platform::Clock::Track>(clock, platform::Clock::Track::Start::on_adopt);
    _t = std::thread([this, &ended, act = std::move(act), track = std::move(track)]() mutable {
      track->adopt();
      act();
      std::unique_lock lk(_mu);
      ++ended;
      _done = true;
      _cv.notify_all();
      _seen_cv.wait(lk, [&] { return _seen; });
      lk.unlock();
      --ended;
      track.reset();
    });
  }
  Apart(const Apart&) = delete;
  Apart& operator=(const Apart&) = delete;
  ~Apart() { join(); }
  bool done() {
    std::lock_guard g(_mu);
    return _done;
  }
  // Waits on the clock (a second at most) until the action ends or `also` holds; answers
  // whether it ended.
  bool wait(const std::function<bool()>& also) {
    std::unique_lock lk(_mu);
    _clock.wait_for(lk, _cv, seconds(1), [&] { return _done || also(); });
    return _done;
  }
  // Once it ended: lets the thread leave the clock and joins it.
  void join() {
    if (!_t.joinable()) return;
    {
      std::lock_guard g(_mu);
      _seen = true;
    }
    _seen_cv.notify_all();
    _t.join();
  }

 private:
  platform::FakeClock& _clock;
  std::mutex _mu;
  std::condition_variable_any _cv;      // the end, for the driver's wait on the clock
  std::condition_variable _seen_cv;     // the driver saw it
  bool _done = false, _seen = false;    // under _mu
  std::thread _t;
};

// The day's driver: the engine, its market, the events, and the invariant.
class Day {
 public:
  Day(const ChaosOptions& o, ChaosResult& r, platform::FakeClock& clock, ChaosVenue& venue)
      : _o(o), _r(r), _clock(clock), _venue(venue), _rng(o.seed ^ 0x5eedc4a05ull), _aim(o.seed ^ 0xa17ed70ull) {}

  void set_model(ChaosModel* m) { _venue_model = m; }

  void draw_events(WallTime open, WallTime close) {
    const auto& tickers = _venue.market().tickers();
    const int n = _o.light ? 14 : 44;
    const auto span = std::chrono::duration_cast<nanoseconds>(close - open).count();
    auto at = [&](double lo, double hi) {
      return open + nanoseconds(static_cast<long long>(span * _rng.uni(lo, hi)));
    };
    // The trader starts the day once early, and again later on.
    _events.push_back({_rng.chance(0.6) ? Event::start_auto : Event::start_semi, at(0.0, 0.3), "", 0});
    for (int i = 1; i < n; ++i) {
      Event e{static_cast<Event::Kind>(_rng.pick(Event::kinds)), at(0.0, 1.0), tickers[_rng.pick(tickers.size())]};
      switch (e.kind) {
        case Event::approve_qty: case Event::direct_trade: e.x = _rng.chance(0.5) ? 0 : 37 + _rng.pick(900); break;
        case Event::loss_limit: e.x = 20 + _rng.pick(300); break;
        case Event::late_reject: e.x = _rng.uni(0.5, 90); break;
        case Event::partial_fill: e.x = 1 + _rng.pick(60); break;
        case Event::link_drop: e.x = _rng.uni(2, 240); break;
        case Event::hang_call: e.x = _rng.uni(5, 200); e.op = _rng.pick(N_HELD_OPS); break;
        case Event::fail_close: e.x = _rng.chance(0.5) ? -1 : 1 + _rng.pick(50); break;
        case Event::pnl_unreadable: e.x = _rng.uni(5, 120); break;
        case Event::position_lag: e.x = _rng.uni(1, 30); break;
        case Event::hold_call: {
          e.op = _rng.pick(N_HELD_OPS);
          static const Event::Kind acts[] = {Event::stop, Event::flash_close, Event::approve, Event::approve_qty,
                                             Event::direct_trade, Event::loss_limit, Event::reject, Event::inject};
          e.paired = acts[_rng.pick(8)];
          e.x = 37 + _rng.pick(900);
          break;
        }
        default: break;
      }
      _events.push_back(e);
    }
    if (_o.in_trade) draw_in_trade_events(open, span);
    std::stable_sort(_events.begin(), _events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  }

  // Holds and hangs waiting for the next call of an open trade, each with what the trader does
  // then: the stop or the flash close, or nothing (a hang past 90 s is the watchdog's).
  void draw_in_trade_events(WallTime open, long long span) {
    ChaosRng aim(_o.seed ^ 0x1a7ade5ull);
    const int n = _o.light ? 6 : 18;
    for (int i = 0; i < n; ++i) {
      Event e{aim.chance(0.5) ? Event::trade_hold : Event::trade_hang,
              open + nanoseconds(static_cast<long long>(span * aim.uni(0.02, 0.98))), ""};
      e.op = IN_TRADE_OPS[aim.pick(std::size(IN_TRADE_OPS))];
      const int act = aim.pick(e.kind == Event::trade_hold ? 2 : 3);
      e.paired = act == 0 ? Event::stop : act == 1 ? Event::flash_close : Event::nothing;
      // Past the closing claim's 30 s wait (the action is voided), or past the watchdog's 90 s.
      if (e.kind == Event::trade_hang) e.x = aim.chance(0.5) ? aim.uni(35, 80) : aim.uni(95, 200);
      _events.push_back(e);
    }
    // Trades to reach those calls: the trader starts AUTO and hands the engine each of the
    // market's runs as it begins (a trade that lives through a tranche's gain and time). Half of
    // them carry a stop close enough that the plan's R/R puts the target within the run's climb
    // (1.5-4 %): those trades reach their target, its partial and the runner.
    const Json prof = core::load_config().value("trader_profile_intraday", Json::object());
    const double rr = platform::num_or(prof, "rr", 2.0);
    _t2_gain = platform::num_or(prof, "jv_t2_gain_pct", 0.0);
    _t2_min = platform::num_or(prof, "jv_t2_min_min", 0.0);
    const auto& runs = _venue.market().runs();
    for (const auto& run : runs) {
      _events.push_back({Event::start_auto, run.at - nanoseconds(static_cast<long long>(aim.uni(10, 60) * 1e9)), ""});
      _events.push_back({Event::inject, run.at + nanoseconds(static_cast<long long>(aim.uni(1, 15) * 1e9)), run.sym});
      if (_aim.chance(0.5)) _events.back().x = platform::round_to(_aim.uni(0.015, 0.04) / std::max(1.0, rr), 4);
    }
    // Tranche buys rest in the queue and fill a few seconds later, between two polls.
    _venue.rest_tranches(_o.seed ^ 0x9e57a11ull, 0.8);
    // Else (a venue without runs) candidates of the day's tickers at random moments.
    const auto& tickers = _venue.market().tickers();
    for (int i = 0; i < n && runs.empty(); ++i) {
      const bool start = i % 6 == 0;
      Event e{start ? Event::start_auto : Event::inject,
              open + nanoseconds(static_cast<long long>(span * aim.uni(0.01, 0.95))),
              tickers[aim.pick(tickers.size())]};
      _events.push_back(e);
    }
  }

  void run(JorvaneManager& jv, WallTime close) {
    _jv = &jv;
    _venue.attach(&jv);
    _venue.set_driver(std::this_thread::get_id());
    size_t next = 0;
    platform::Clock::Track me(_clock);
    std::mutex mu;
    std::condition_variable_any cv;
    while (_clock.now() < close && _r.breaks.empty()) {
      const WallTime now = _clock.now();
      // A wake after every monitor turn while a position is open, else every 20 s; odd offsets keep
      // the driver's instants off the engine's own cadences.
      const bool trading = !jv._position.get().is_null() || jv._monitor_alive();
      WallTime wake = now + (trading ? milliseconds(1000) : seconds(20)) + nanoseconds(1234567);
      if (next < _events.size()) wake = std::min(wake, _events[next].at);
      wake = std::min(wake, close);
      // Feed the prints of the next minutes before time gets there.
      _venue.market().feed_until(wake + minutes(2));
      {
        std::unique_lock lk(mu);
        _clock.wait_for(lk, cv, std::max(nanoseconds(0), wake - now), [&] { return held_now() >= 0; });
      }
      if (const int op = held_now(); op >= 0) {
        on_held(op);
        continue;
      }
      _venue.after_wake();
      pair_hangs();
      read_log();
      check("turn");
      if (_o.in_trade && _r.breaks.empty()) aim_at_target();
      while (next < _events.size() && _events[next].at <= _clock.now() && _r.breaks.empty()) {
        Event e = _events[next++];
        apply(e);
        read_log();
        check(kind_name(e.kind));
      }
      react_to_approvals();
    }
  }

  // The day's end: the trader stops, every thread of the engine ends, the books agree.
  void end_day() {
    JorvaneManager& jv = *_jv;
    platform::Clock::Track me(_clock);
    release_all();
    _venue.heal();
    note("end: the trader stops");
    jv.stop();
    // The watches after an exit run their 30 minutes; nothing may run past them.
    for (int i = 0; i < 120 && engine_threads(jv) > 0; ++i) {
      _clock.sleep_for(seconds(30));
      read_log();
    }
    if (engine_threads(jv) > 0) brk("a thread of the engine still runs an hour after the stop");
    read_log();
    check("day end", true);
    final_checks();
  }

  // Notes a line of the day's events; answers its place (a trader's answer is added to it).
  size_t note(const std::string& what) {
    std::lock_guard g(_ev_mu);
    _r.events.push_back(hms(_clock.now()) + " " + what);
    return _r.events.size() - 1;
  }

 private:
  // ---- events ----
  void apply(const Event& e) {
    std::string what = kind_name(e.kind);
    if (!e.sym.empty()) what += " " + e.sym;
    if (e.x != 0) what += " x=" + num(platform::round_to(e.x, 2));
    const bool call = e.kind == Event::hang_call || e.kind == Event::hold_call || e.kind == Event::trade_hold ||
                      e.kind == Event::trade_hang;
    if (call) what += std::string(" ") + HELD_OPS[e.op];
    if (e.kind == Event::hold_call || e.kind == Event::trade_hold || e.kind == Event::trade_hang)
      what += std::string(" then ") + kind_name(e.paired);
    // The trade's aimed moment is still to come: the random holds and hangs of the open trade wait
    // for the next trade (they would end this one before its moment).
    if ((e.kind == Event::trade_hold || e.kind == Event::trade_hang) && !_aims_waiting.empty()) {
      note(what + " — left out: an aimed moment of the open trade is still to come");
      return;
    }
    const size_t line = note(what);
    auto& m = _venue;
    switch (e.kind) {
      case Event::timeout_placement: m.timeout_next_placement(); break;
      case Event::reject_placement: m.reject_next_placement(); break;
      case Event::late_reject: m.reject_working_at(e.sym, _clock.now() + platform::seconds(e.x)); break;
      case Event::partial_fill: m.cap_next_limit_fill(e.sym, e.x); break;
      case Event::link_drop: m.drop_link(platform::seconds(e.x)); break;
      case Event::hang_call: m.hang_next(HELD_OPS[e.op], platform::seconds(e.x)); break;
      case Event::fail_close:
        m.fail_next_close(e.x < 0 ? std::nullopt : std::optional<double>(e.x));
        break;
      case Event::throw_close: m.throw_next_close(); break;
      case Event::pnl_unreadable: m.pnl_unreadable(e.sym, platform::seconds(e.x)); break;
      case Event::position_lag: m.position_lag(platform::seconds(e.x)); break;
      case Event::hold_call:
      case Event::trade_hold:
        release_all();
        _held_op = e.op;
        _held_action = e;
        if (e.kind == Event::trade_hold) m.block_call_in_trade(HELD_OPS[e.op]);
        else m.block_call(HELD_OPS[e.op]);
        break;
      case Event::trade_hang:
        m.hang_in_trade(HELD_OPS[e.op], platform::seconds(e.x));
        _hang_pairs[HELD_OPS[e.op]] = e;
        break;
      case Event::nothing: break;
      default: act_apart(e, line); break;
    }
  }

  static std::pair<double, bool> start_args(double limit, bool resume) { return {limit, resume}; }

  // What the trader does. It may run beside another action (one met by a held call): the draws
  // and the notes are guarded.
  void trader(const Event& e, JorvaneManager& jv, size_t line) {
    Json r;
    auto drawn = [&](double p) {
      std::lock_guard g(_rng_mu);
      return start_args(-(50.0 + _rng.pick(400)), _rng.chance(p));
    };
    switch (e.kind) {
      case Event::start_auto: {
        const auto [limit, resume] = drawn(0.7);
        r = jv.start("AUTO", limit, resume);
        break;
      }
      case Event::start_semi: {
        const auto [limit, resume] = drawn(0.5);
        r = jv.start("SEMI_AUTO", limit, resume);
        break;
      }
      case Event::stop: r = jv.stop(); break;
      case Event::approve: r = jv.approve_trade(); break;
      case Event::approve_qty:
        if (e.x > 0) {
          std::lock_guard g(_rng_mu);
          _typed.insert(e.x);
        }
        r = jv.approve_trade(std::nullopt, std::nullopt, std::nullopt,
                             e.x > 0 ? std::optional<double>(e.x) : std::nullopt);
        break;
      case Event::reject: r = jv.reject_trade(); break;
      case Event::direct_trade:
        if (e.x > 0) {
          std::lock_guard g(_rng_mu);
          _typed.insert(e.x);
        }
        r = jv.jv_trade_ticker(e.sym, 0, 0, 0, e.x);
        break;
      case Event::flash_close: {
        const Json pos = jv._position.get();
        const std::string t = platform::str_or(pos, "ticker", e.sym);
        r = Json{{"claimed", jv._close_after_fill(t, jv._daily_pnl.load(), "FLASH_CLOSE_MOBILE")}};
        break;
      }
      case Event::inject: {
        const double px = _venue.market().price_now(e.sym);
        int score = 0;
        {
          std::lock_guard g(_rng_mu);
          score = 4 + _rng.pick(3);
        }
        // x: the stop's distance below the price (5 % unless the event says).
        const double stop = e.x > 0 ? px * (1.0 - e.x) : px * 0.95;
        Json cand{{"ticker", e.sym}, {"entry", platform::round_to(px, 2)},
                  {"stop", platform::round_to(stop, 2)}, {"target", platform::round_to(px * 1.12, 2)},
                  {"score", score}, {"relvol", 12.0}};
        r = jv.inject_candidate(cand);
        break;
      }
      case Event::loss_limit: {
        Json cfg = core::load_config();
        Json prof = cfg.value("trader_profile_intraday", Json::object());
        prof["daily_max_loss"] = e.x;
        core::save_config({{"trader_profile_intraday", prof}});
        jv._load_brain_params();
        r = Json{{"limit", jv._daily_loss_limit.load()}};
        break;
      }
      default: break;
    }
    if (r.is_object() && r.contains("message")) {
      std::lock_guard g(_ev_mu);
      _r.events[line] += " → " + platform::utf8_cut(platform::str_or(r, "message", ""), 90);
    }
  }

  // A trader's action runs on a thread of its own while the driver watches: a call of the engine
  // held at the door meanwhile is met there (its paired action, then its release) instead of
  // leaving the action waiting on the clock for a call nobody releases, with time held still.
  void act_apart(const Event& e, size_t line) {
    Apart action(_clock, _ended, [&] { trader(e, *_jv, line); });
    while (!action.wait([&] { return held_now() >= 0; }))
      if (const int op = held_now(); op >= 0) on_held(op);
    action.join();
  }

  // A pending approval gets the trader's answer a little later (or none: the time-out).
  void react_to_approvals() {
    JorvaneManager& jv = *_jv;
    if (!jv._pending_approval.load()) {
      _approval_seen = false;
      return;
    }
    if (_approval_seen) return;
    _approval_seen = true;
    Event e{Event::approve, _clock.now() + platform::seconds(_rng.uni(1, 200)) + nanoseconds(_rng.pick(999999)), ""};
    const int k = _rng.pick(10);
    if (k < 4) e.kind = Event::approve;
    else if (k < 7) {
      e.kind = Event::approve_qty;
      e.x = 37 + _rng.pick(900);
    } else if (k < 9) e.kind = Event::reject;
    else return;  // no answer: the approval times out
    auto pos = std::upper_bound(_events.begin() + static_cast<std::ptrdiff_t>(_next_index()), _events.end(), e.at,
                                [](WallTime a, const Event& b) { return a < b.at; });
    _events.insert(pos, e);
  }
  size_t _next_index() const {
    size_t i = 0;
    while (i < _events.size() && _events[i].at <= _clock.now()) ++i;
    return i;
  }

  // The turn that meets the open trade's target, seen ahead on the market's path: once per trade,
  // a call of that turn (before the state moves to TP1) or of its partial (before the runner
  // starts) hangs on the clock while the trader stops or flash-closes past the closing claim's
  // wait, or long enough for the watchdog; or the venue closes the whole position on the partial.
  void aim_at_target() {
    JorvaneManager& jv = *_jv;
    const Json pos = jv._position.get();
    const std::string gen = pos.is_object() ? jv._position_generation() : std::string();
    if (gen == _aimed_gen) return;
    // The trade aimed at ended (or another began): what waits for its turn is dropped.
    _aims_waiting.clear();
    if (_aimed) {
      _venue.clear_aimed();
      _venue_model->clear_slow_reading();
      _hang_pairs.erase("aim:tape");
      _hang_pairs.erase("aim:working_stop_qty");
      _hang_pairs.erase("aim:partial_close");
      _hang_pairs.erase("aim:get_pnl");
      _aimed = false;
    }
    if (gen.empty()) {
      _aimed_gen.clear();
      return;
    }
    const std::string sym = platform::str_or(pos, "ticker", "");
    const double target = platform::num_or(pos, "target", 0.0);
    if (!_venue.market().has(sym) || !(target > 0)) return;
    _aimed_gen = gen;
    const WallTime now = _clock.now();
    aim_at_tranche(pos, sym);
    std::optional<WallTime> met;
    for (const auto& p : _venue.market().ticker(sym).path) {
      if (p.at < now) continue;
      if (p.at > now + minutes(90)) break;
      if (p.price >= target * 0.999) {
        met = p.at;
        break;
      }
    }
    if (!met) return;
    // What the trader does while a call hangs: the stop or the flash close once the call is out,
    // early enough that the closing claim's wait ends first; or nothing, past the watchdog (whose
    // claim then voids the call).
    auto pair = [&](Event& h) {
      const int a = _aim.pick(10);
      h.paired = a < 5 ? Event::stop : a < 7 ? Event::flash_close : Event::nothing;
      if (h.paired == Event::nothing) {
        h.x = _aim.uni(140, 200);
      } else {
        h.x = _aim.uni(40, 80);
        h.press = _aim.uni(1, h.x - 32);
      }
    };
    // A call of the open trade (working_stop_qty, partial_close) hangs from the moment the target
    // is met, with what the trader does while it hangs.
    auto hang_from_met = [&](int op, const std::string& what) {
      Event h{Event::trade_hang, *met, sym};
      h.op = op;
      pair(h);
      _venue.hang_in_trade_from(HELD_OPS[op], platform::seconds(h.x), *met);
      const std::string key = std::string("aim:") + HELD_OPS[op];
      _hang_pairs[key] = h;
      _aims_waiting.insert(key);
      _aimed = true;
      note("aimed: " + what + " hangs " + num(platform::round_to(h.x, 1)) + " s, then " + kind_name(h.paired));
    };
    // The turn that meets the target: its tape reading answers slowly, or its broker-stop check
    // hangs (that one before the turn reads the state).
    const int k = _aim.pick(20);
    if (k < 14) {
      Event h{Event::trade_hang, *met, sym};
      pair(h);
      _venue_model->slow_reading_at_target(sym, target, platform::seconds(h.x));
      _hang_pairs["aim:tape"] = h;
      _aims_waiting.insert("aim:tape");
      _aimed = true;
      note("aimed: the tape reading at the target " + num(target) + " " + sym + " answers in " +
           num(platform::round_to(h.x, 1)) + " s, then " + kind_name(h.paired));
    } else if (k < 17) {
      hang_from_met(5, "the first working_stop_qty from " + hms(*met) + " (target " + num(target) + " " + sym + ")");
    }
    // The partial at the target (the runner's start): the venue closes the whole position on it,
    // or its sell hangs.
    const int m = _aim.pick(10);
    if (m < 4) {
      _aims_waiting.insert("whole");
      _venue.whole_next_partial();
      _aimed = true;
      note("aimed: the partial at the target " + num(target) + " " + sym + " closes the whole position");
    } else if (m < 7) {
      hang_from_met(1, "the partial's sell at the target " + num(target) + " " + sym);
    }
  }

  // The turn whose scale-in sends the first tranche (its gain and its time reached, seen ahead on
  // the path): the scale-in's own position read (the turn's second) hangs while the trader stops
  // or flash-closes, past the closing claim's wait, so the read answers after the trade ended.
  void aim_at_tranche(const Json& pos, const std::string& sym) {
    if (!(_t2_gain > 0) || !_aim.chance(0.5)) return;
    const double entry = platform::num_or(pos, "entry", 0.0);
    if (!(entry > 0)) return;
    const WallTime now = _clock.now();
    const WallTime not_before = now + platform::seconds(_t2_min * 60 + 25);
    std::optional<WallTime> at;
    for (const auto& p : _venue.market().ticker(sym).path) {
      if (p.at < not_before) continue;
      if (p.at > now + minutes(60)) break;
      if (p.price >= entry * (1 + _t2_gain / 100) * 1.001) {
        at = p.at;
        break;
      }
    }
    if (!at) return;
    _aimed = true;
    Event h{Event::trade_hang, *at, sym};
    h.op = 4;  // get_pnl
    h.paired = _aim.chance(0.7) ? Event::stop : Event::flash_close;
    h.x = _aim.uni(40, 80);
    h.press = _aim.uni(1, h.x - 32);
    _venue.hang_in_trade_from(HELD_OPS[h.op], platform::seconds(h.x), *at, 1);
    _hang_pairs["aim:get_pnl"] = h;
    _aims_waiting.insert("aim:get_pnl");
    note("aimed: the scale-in's get_pnl from " + hms(*at) + " (tranche gain " + num(_t2_gain) + " % " + sym +
         ") hangs " + num(platform::round_to(h.x, 1)) + " s, then " + kind_name(h.paired));
  }

  // An in-trade hang that began: the trader acts while it is out (the events list it then).
  void pair_hangs() {
    auto started = _venue.hangs_started();
    if (_venue_model)
      for (const auto& at : _venue_model->slow_readings_started()) started.emplace_back("aim:tape", at);
    for (const auto& [op, began] : started) {
      auto it = _hang_pairs.find(op);
      if (it == _hang_pairs.end()) continue;
      const Event h = it->second;
      _hang_pairs.erase(it);
      note(std::string("hangs: ") + op + " for " + num(platform::round_to(h.x, 1)) + " s");
      ++_r.in_trade_calls;
      _aims_waiting.erase(op);
      if (op == "aim:get_pnl") ++_r.at_tranche;
      else if (op.rfind("aim:", 0) == 0) ++_r.at_target;
      if (h.paired == Event::nothing) continue;
      const double press = h.press >= 0 ? h.press : _rng.uni(1, std::min(h.x - 1, 60.0));
      Event e{h.paired, began + platform::seconds(press), h.sym};
      auto pos = std::upper_bound(_events.begin() + static_cast<std::ptrdiff_t>(_next_index()), _events.end(), e.at,
                                  [](WallTime a, const Event& b) { return a < b.at; });
      _events.insert(pos, e);
    }
  }

  // ---- a call held at the broker's door while the trader acts ----
  int held_now() {
    if (_held_op < 0) return -1;
    return _venue.blocked(HELD_OPS[_held_op]) > 0 ? _held_op : -1;
  }

  void on_held(int op) {
    ++_r.held_calls;
    _r.in_trade_calls += _held_action.kind == Event::trade_hold;
    const size_t line = note(std::string("held: ") + HELD_OPS[op] + " — the trader: " + kind_name(_held_action.paired));
    Event act = _held_action;
    act.kind = _held_action.paired;
    _held_op = -1;
    Apart action(_clock, _ended, [&] { trader(act, *_jv, line); });
    // The action runs until it ends or waits on the clock (for the held call, say).
    const auto give_up = std::chrono::steady_clock::now() + seconds(20);
    int settled = 0;
    while (!action.done() && std::chrono::steady_clock::now() < give_up) {
      // Only this driver and the held call are not parked: the action waits.
      settled = busy() <= 2 ? settled + 1 : 0;
      if (settled > 200) break;
      std::this_thread::yield();
    }
    _venue.release_call(HELD_OPS[op]);
    while (!action.wait([] { return false; })) {
    }
    action.join();
    // The engine goes on from the released call on its own threads: the book is read once they
    // wait again, as at a turn, not while one is between the answer and what it does with it.
    settle();
    read_log();
    check("after the held call");
  }

  // Waits (in real time, virtual time held still) until every thread of the engine waits on the
  // clock: only this driver runs.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + seconds(20);
    int settled = 0;
    while (settled <= 200 && std::chrono::steady_clock::now() < give_up) {
      settled = busy() <= 1 ? settled + 1 : 0;
      std::this_thread::yield();
    }
  }

  // Tracked threads not waiting on the clock, the ended actions waiting to hand back left out.
  int busy() const { return _clock.tracked() - _clock.parked() - _ended.load(); }

  void release_all() {
    if (_held_op >= 0) _venue.release_call(HELD_OPS[_held_op]);
    _held_op = -1;
  }

  // Engine threads still running (every tracked thread but this driver).
  int engine_threads(JorvaneManager&) const { return _clock.tracked() - 1; }

  // ---- the log ----
  void read_log() {
    JorvaneManager& jv = *_jv;
    for (auto& n : _venue.notes()) {
      _r.rested += n.find("rests in the queue") != std::string::npos;
      if (n.find("sells the whole position") != std::string::npos) {
        ++_r.at_target;
        _aims_waiting.erase("whole");
      }
      note(n);
    }
    auto tail = jv.log_tail(JorvaneManager::EVENT_LOG_CAP);
    jv.clear_log();
    for (const auto& ev : tail) {
      _finals += ev.event == "FINALIZED" || ev.event == "REARM";
      _adds += ev.event == "PNL_RECONCILED" || ev.event == "PNL_ESTIMATE";
      _r.tranches += ev.event == "SCALE_T2" || ev.event == "SCALE_T3" || ev.event == "SCALE_PENDING" ||
                     ev.event == "SCALE_VOID";
      if (ev.event == "ENTERED" || ev.event == "FINALIZED" || ev.event == "CLOSE" || ev.event == "TP1_PARTIAL" ||
          ev.event == "SCALE_T2" || ev.event == "SCALE_T3" || ev.event == "SCALE_VOID" || ev.event == "ACTION_VOIDED" ||
          ev.event == "KILL_SWITCH" || ev.event == "CLOSE_FAILED" || ev.event == "MONITOR_WATCHDOG" ||
          ev.event == "PENDING_APPROVAL" || ev.event == "STOP_HIT" || ev.event == "TRADE_APPROVED")
        note_raw(ev.ts.substr(0, 8) + "   · " + ev.event + " " + platform::utf8_cut(ev.detail, 110));
      else if (_o.in_trade && (ev.event == "TARGET_HIT" || ev.event == "RUNNER_START" || ev.event == "SCALE_PENDING" ||
                               ev.event == "BROKER_STOP_RESTORED" || ev.event == "TP1_FULL_EXIT"))
        note_raw(ev.ts.substr(0, 8) + "   · " + ev.event + " " + platform::utf8_cut(ev.detail, 110));
    }
  }

  void note_raw(std::string line) {
    std::lock_guard g(_ev_mu);
    _r.events.push_back(std::move(line));
  }

  // ---- the invariant ----
  void brk(const std::string& what) {
    _r.breaks.push_back(hms(_clock.now()) + " " + what);
  }

  void check(const std::string& when, bool day_end = false) {
    if (!_r.breaks.empty()) return;
    JorvaneManager& jv = *_jv;
    const Json pos = jv._position.get();
    const Json cf = jv._close_failed.get();
    const std::string pos_ticker = platform::str_or(pos, "ticker", "");
    if (cf.is_object()) _bannered.insert(platform::str_or(cf, "ticker", ""));
    for (const auto& sym : _venue.market().tickers()) {
      const ChaosBook b = _venue.book(sym);
      if (b.position < -1e-9) brk(when + ": " + sym + " short " + num(b.position));
      if (b.sell_stops > std::fabs(b.position) + 1e-9)
        brk(when + ": " + sym + " " + num(b.sell_stops) + " under sell stops for " + num(b.position) + " held");
      if (b.entries_in_position > 1)
        brk(when + ": " + sym + " holds the shares of " + std::to_string(b.entries_in_position) + " entries");
      if (b.position > 1e-9) {
        const bool watched = jv._monitor_alive() && pos_ticker == sym;
        const bool banner = cf.is_object() && platform::str_or(cf, "ticker", "") == sym;
        // A close the engine runs answers for the shares until it ends, flat or under the banner;
        // at the day's end every close has ended.
        const bool closing = !day_end && _venue.closing(sym);
        if (b.sell_stops + 1e-9 < b.position && !watched && !banner && !closing)
          brk(when + ": " + sym + " " + num(b.position) + " held, " + num(b.sell_stops) +
              " under a stop, no monitor, no banner");
      }
    }
    const auto s = jv.state();
    if ((s == JorvaneManager::S_TP1 || s == JorvaneManager::S_RUNNER) && pos.is_null() && !jv._monitor_alive())
      brk(when + ": state " + engine::state_name(s) + " without a position");
    for (const auto& v : _venue.violations()) brk(when + ": " + v);
    // The journal and the counters, whenever no trade is open.
    if (pos.is_null() && !jv._monitor_alive()) {
      const Json& j = journal();
      const int entries = j.is_array() ? static_cast<int>(j.size()) : 0;
      if (entries != _finals) brk(when + ": " + std::to_string(entries) + " journal entries for " +
                                  std::to_string(_finals) + " finalisations");
      if (_adds != _finals) brk(when + ": " + std::to_string(_adds) + " realized adds for " +
                                std::to_string(_finals) + " finalisations");
      double booked = 0;
      if (j.is_array())
        for (const auto& e : j)
          if (!platform::bool_or(e, "unconfirmed_close", false)) booked += platform::num_or(e, "pnl", 0.0);
      const auto c = jv._limits.counters();
      if (c.known && std::fabs(c.session_realized - booked) > 0.011)
        brk(when + ": realized " + num(c.session_realized) + " for " + num(booked) + " in the journal");
    }
  }

  // The journal as the engine last wrote it. A check reads it at every wake with no trade open;
  // its text is read each time and parsed again only when it changed.
  const Json& journal() {
    platform::FileRead f = platform::read_file(core::_journal_file());
    if (f.status == platform::ReadStatus::missing) f.data.clear();
    if (_journal_known && f.status == _journal_status && f.data == _journal_text) return _journal;
    _journal_known = false;
    std::optional<Json> parsed;
    if (f.status == platform::ReadStatus::missing) parsed = Json::array();
    else if (f.status == platform::ReadStatus::ok) parsed = platform::parse_json(f.data);
    if (parsed && parsed->is_array()) {
      _journal = std::move(*parsed);
      _journal_status = f.status;
      _journal_text = std::move(f.data);
      _journal_known = true;
    } else {
      _journal = core::_load_journal_raw();  // unreadable or not a list: the engine's own reading
    }
    return _journal;
  }

  void final_checks() {
    if (!_r.breaks.empty()) return;
    const Json& j = journal();
    _r.trades = j.is_array() ? static_cast<int>(j.size()) : 0;
    for (const auto& sym : _venue.market().tickers()) {
      bool unsure = false;
      double pnl = 0;
      int closes = 0;
      if (j.is_array())
        for (const auto& e : j)
          if (platform::str_or(e, "ticker", "") == sym) {
            unsure = unsure || platform::bool_or(e, "unconfirmed_close", false) ||
                     platform::bool_or(e, "pnl_estimated", false);
            pnl += platform::num_or(e, "pnl", 0.0);
            ++closes;
          }
      const ChaosBook b = _venue.book(sym);
      // A close the engine could not confirm (the banner) leaves the fills to the trader.
      unsure = unsure || _bannered.count(sym) > 0;
      if (unsure || b.voided || std::fabs(b.position) > 1e-9 || closes == 0) continue;
      // Each booked figure is rounded to the cent: a cent per fill.
      if (std::fabs(pnl - b.cash) > 0.011 * (b.fills + 1))
        brk("day end: " + sym + " journal P&L " + num(pnl) + " for " + num(platform::round_to(b.cash, 4)) +
            " at the broker over " + std::to_string(b.fills) + " fills");
    }
  }

  const ChaosOptions& _o;
  ChaosResult& _r;
  platform::FakeClock& _clock;
  ChaosVenue& _venue;
  ChaosRng _rng;
  ChaosRng _aim;           // the in-trade days' aimed moments (a stream of their own)
  ChaosModel* _venue_model = nullptr;  // the model's answers (its slow readings)
  std::string _aimed_gen;  // the position generation last aimed at
  bool _aimed = false;     // something waits for that trade's target or tranche
  std::set<std::string> _aims_waiting;  // the aimed moments of the open trade still to come
  double _t2_gain = 0, _t2_min = 0;  // the in-trade profile's first tranche: its gain (%) and minutes
  JorvaneManager* _jv = nullptr;
  std::vector<Event> _events;
  std::set<double> _typed;
  std::set<std::string> _bannered;  // tickers the close-failed banner named today
  int _held_op = -1;
  Event _held_action{Event::stop, {}, ""};
  std::map<std::string, Event> _hang_pairs;  // in-trade hangs still to begin, by call
  std::mutex _rng_mu;                         // the trader's draws and typed quantities
  std::mutex _ev_mu;                          // _r.events
  bool _approval_seen = false;
  int _finals = 0, _adds = 0;
  Json _journal;  // the last journal read (see journal())
  std::string _journal_text;
  platform::ReadStatus _journal_status = platform::ReadStatus::missing;
  bool _journal_known = false;
  std::atomic<int> _ended{0};  // trader actions that ended, waiting for the driver to see it
};

}  // namespace

std::string ChaosResult::report() const {
  std::ostringstream o;
  o << "chaos day seed " << seed << (ok() ? " held" : " BROKE") << " (" << entries << " entries, " << trades
    << " trades, " << held_calls << " held calls, " << tranches << " tranches, " << in_trade_calls
    << " in-trade calls held or hung, " << rested << " tranches rested, " << at_target << " aimed at a target, "
    << at_tranche << " at a tranche, " << monitor_turns << " monitor turns)\n";
  for (const auto& b : breaks) o << "  BREAK " << b << "\n";
  o << "  events:\n";
  for (const auto& e : events) o << "    " << e << "\n";
  o << "  book:\n" << book;
  o << "  replay: ZT_CHAOS_SEED=" << seed << "\n";
  return o.str();
}

ChaosResult run_chaos_day(const ChaosOptions& o) {
  ChaosResult r;
  r.seed = o.seed;
  const auto w0 = std::chrono::steady_clock::now();
  ChaosRng rng(o.seed);
  // A weekday of the year, 04:00 to 20:00 US Eastern.
  static const int days[][2] = {{1, 13}, {2, 18}, {3, 10}, {4, 22}, {5, 12}, {6, 16}, {7, 14},
                                {8, 19}, {9, 15}, {10, 20}, {11, 17}, {12, 15}, {12, 22}};
  const auto& d = days[rng.pick(13)];
  const WallTime open = platform::eastern_to_wall(2026, d[0], d[1], 4, 0);
  const WallTime close = platform::eastern_to_wall(2026, d[0], d[1], 20, 0);
  TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  {
    platform::FakeClock clock{open, platform::FakeClock::WaitMode::park};
    clock.set_io_grace(o.venue == ChaosOptions::Venue::ibkr ? milliseconds(2) : milliseconds(0));
    core::set_journal_clock(&clock);
    Json profile{{"capital", 2000 + 1000 * rng.pick(19)},
                 {"risk", platform::round_to(rng.uni(0.5, 2.0), 1)},
                 {"scaling_enabled", rng.chance(0.5) || o.in_trade},
                 {"max_scale_ins", 2},
                 {"jv_loop_enabled", rng.chance(0.8)},
                 {"jv_pending_timeout", 60 + rng.pick(240)},
                 {"daily_max_loss", 50 + rng.pick(400)}};
    if (o.in_trade) {
      // The in-trade profile scales in sooner and aims farther (its own stream: the plain day's
      // draws stay as they are), so a trade of a run reaches its tranches before its target.
      ChaosRng scale(o.seed ^ 0x5ca1ed1ull);
      const double t2 = platform::round_to(scale.uni(0.3, 1.0), 2);
      profile["jv_t2_gain_pct"] = t2;
      profile["jv_t2_min_min"] = platform::round_to(scale.uni(0.5, 2.5), 1);
      profile["jv_t3_gain_pct"] = platform::round_to(t2 + scale.uni(0.3, 1.0), 2);
      profile["rr"] = 4 + scale.pick(4);
    }
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", profile}});
    auto venue = make_chaos_venue(o, clock, rng.next(), open, close);
    selection::set_fund_cache(std::make_shared<selection::FundamentalsCache>(
        [m = &venue->market()](const std::string& t) {
          selection::FundLookup l;
          l.ok = m->has(t);
          if (l.ok) {
            l.record["float_shares"] = m->float_of(t);
            l.record["market_cap"] = m->float_of(t) * 5.0;
          } else {
            l.error = "inconnu";
          }
          return l;
        },
        clock));
    ChaosModel model(rng.next(), venue->market());
    if (o.in_trade) model.set_hold_exit(0.02);
    {
      QuietOut quiet(!o.engine_output);
      engine::EngineSeams s = engine::default_engine_seams(clock);
      model.bind(s);
      Day day(o, r, clock, *venue);
      day.set_model(&model);
      day.draw_events(open, close);
      {
        JorvaneManager jv(venue->adapter(), clock, std::move(s));
        day.run(jv, close);
        day.end_day();
        r.monitor_turns = jv._monitor_turns.load();
        jv._active = false;
        jv._stop_monitor.set();
        venue->heal();
        jv.join_threads();
        venue->attach(nullptr);
      }
      r.entries = venue->entries();
      r.book = venue->book_text();
      venue.reset();
    }
    selection::set_fund_cache(nullptr);
    core::set_journal_clock(nullptr);
  }
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  if (!r.ok() && o.print_failures) std::fprintf(stderr, "%s", r.report().c_str());
  return r;
}

}  // namespace zetrona::testing
