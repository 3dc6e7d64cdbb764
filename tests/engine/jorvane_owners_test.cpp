// The position's owners, as whole trades through the real engine on the in-process broker: the
// entry's bracket, the monitor on its own thread, the in-trade actions, the
// verified close and the finalisation. The trader's stop is pressed while one broker call of an
// in-trade action is held at the broker's door; the closing claim waits for it, or voids it once
// its wait ran out. After each row the book is checked as after every fault.
#include "engine/jorvane_book_invariant.hpp"
#include "engine/jorvane_session_fixture.hpp"

#include <gtest/gtest.h>

#include "platform/numbers.hpp"
#include "selection/gardien_gate.hpp"

#include <functional>
#include <thread>

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

struct Owners : SessionFixture {
  std::string sym;
  platform::WallTime t0{};
  std::unique_ptr<JorvaneManager> jv;
  std::atomic<bool> overstopped{false};
  std::vector<std::string> gated;  // the calls a row holds

  Owners() {
    core::set_journal_clock(&clock);
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
  }
  ~Owners() override {
    end_engine();
    core::set_journal_clock(nullptr);
  }
  void end_engine() {
    if (!jv) return;
    for (const auto& op : gated) ibkr.release_call(op);
    jv->_active = false;
    jv->_stop_monitor.set();
    jv->join_threads();
  }
  EngineSeams seams() {
    EngineSeams s = quiet_seams();
    s.position_monitor = [](JorvaneManager& e) { e._monitor_loop(); };
    // The watchdog's claim is raced in the concurrency test; here its waits would only add up on
    // the shared clock while a call is held.
    s.monitor_watchdog = nullptr;
    s.rescan_or_idle = [](JorvaneManager& e, const std::string&, const std::optional<std::string>&) {
      std::lock_guard g(e._lock);
      e._candidate.set(nullptr);
      e._state = JorvaneManager::S_IDLE;
      e._active = false;
    };
    return s;
  }
  // The price from `t0 + s` on, and a steady traded volume on every quote.
  void path(std::vector<std::pair<int, double>> points) {
    std::vector<SimBroker::PricePoint> p;
    for (auto [s, px] : points) p.push_back({t0 + seconds(s), px});
    ibkr.set_price_path(sym, p);
    std::vector<Json> steps;
    for (int i = 0; i < 4000; ++i) steps.push_back(Json{{"volume", 100000 + 700 * i}});
    ibkr.set_quote_steps(sym, std::move(steps));
  }
  // 200 shares planned at 10.00 (risk 0.50), 100 of them in the first tranche when scaling.
  void enter(bool scaling, double target = 11.0) {
    jv = std::make_unique<JorvaneManager>(&ibkr, clock, seams());
    jv->_daily_loss_limit = -1e9;
    jv->_scaling_enabled = scaling;
    jv->_max_scale_ins = 2;
    jv->_active = true;
    jv->_state = JorvaneManager::S_FOCUS;
    jv->_candidate.set(Json{{"ticker", sym}, {"entry", 10.0}, {"stop", 9.5}, {"target", target}, {"score", 6}});
    jv->_enter_trade();
  }
  // Waits until `done` while the engine's threads move the clock with their own waits.
  static bool wait_for(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void hold(const std::string& op, int times = -1) {
    gated.push_back(op);
    ibkr.block_call(op, times);
  }
  double elapsed() const { return std::chrono::duration<double>(clock.now() - t0).count(); }
  bool claimed() {
    std::lock_guard g(jv->_claim_mu);
    return !jv->_claimed_generation.empty() && jv->_claimed_generation != jv->_finalized_generation;
  }
  bool action_out() {
    std::lock_guard g(jv->_claim_mu);
    return !jv->_action_generation.empty();
  }
  // Follows the engine's threads (their waits move the clock) until `done`, the trade's end or
  // the horizon, checking the stops against what is held at every step.
  bool follow(const std::function<bool()>& done, double horizon_s) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (!stops_within_held(ibkr, sym)) overstopped = true;
      if (done && done()) return true;
      const bool ended = jv->_position.get().is_null() && !jv->_monitor_alive();
      if (ended || elapsed() >= horizon_s) return false;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the row did not end";
        return false;
      }
      if (!jv->_monitor_alive()) clock.advance(seconds(1));
      std::this_thread::yield();
    }
  }
  // The trader's stop while a call is held: with `waits`, the call is released once the stop's
  // claim waits for it (the claim then goes on after it); otherwise the claim's wait runs out
  // first and the call reaches the broker after the close.
  void stop_while_held(const std::string& op, bool waits) {
    if (waits) clock.set_io_grace(20s);  // the claim's wait, in real time, until the release below
    Json answer;
    std::thread press([&] { answer = jv->stop(); });
    if (waits) {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!claimed() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      EXPECT_TRUE(claimed());
      ibkr.release_call(op);
      press.join();
      clock.set_io_grace(20ms);
    } else {
      press.join();
      ibkr.release_call(op);
    }
    EXPECT_EQ(answer["message"], "JORVANE arrete");
  }
  // Lets the engine's threads end and the broker show what is left working afterwards.
  void settle() {
    end_engine();
    clock.advance(seconds(120));
    ibkr.tick();
  }
  // Holds the first call of `op` made at or after `from_s` (the calls before it pass).
  bool catch_call(const std::string& op, double from_s) {
    bool armed = false;
    return follow(
        [&] {
          if (!armed && elapsed() >= from_s - 30) {
            hold(op, 1);
            armed = true;
          }
          if (!armed || ibkr.blocked(op) != 1) return false;
          if (elapsed() >= from_s) return true;
          ibkr.release_call(op);
          ibkr.block_call(op, 1);
          return false;
        },
        from_s + 600);
  }
  int calls_of(const std::string& op) {
    int n = 0;
    for (const auto& c : ibkr.calls()) n += c == op;
    return n;
  }
  double fills_qty(bool buy) {
    double q = 0;
    for (const auto& f : ibkr.fills(sym)) q += f.buy == buy ? f.qty : 0;
    return q;
  }
};

// A stop during a scale-in: before the tranche's order goes out (its held read is out), while the
// order is out and the claim waits for it, and while it is out past the claim's wait.
TEST_F(Owners, StopDuringAScaleInNeverBuysAfterTheClose) {
  struct Row {
    const char* name;
    const char* op;   // the call held inside the scale-in
    bool waits;       // the claim waits for the release
    int limit_calls;  // tranche orders that reached the broker
    double bought;    // shares bought in all
    bool voided;
  };
  const std::vector<Row> rows = {
      {"held read before the order", "get_pnl", true, 0, 100, false},
      {"order out, the claim waits", "place_limit_order", true, 1, 160, false},
      {"order out past the claim's wait", "place_limit_order", false, 1, 160, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sym = "SC" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    ibkr.set_spread(sym, 0.0);  // the tranche's limit at the last fills at once
    t0 = clock.now();
    // The scale-in's turn is the first one priced after 400 s (five minutes have passed by then):
    // its restore read is held, then the scale-in's own call.
    path({{0, 10.00}, {400, 10.30}});
    const int limits_before = calls_of("place_limit_order");
    enter(true);
    ASSERT_TRUE(catch_call("working_stop_qty", 400));
    hold(row.op, 1);
    ibkr.release_call("working_stop_qty");
    ASSERT_TRUE(follow([&] { return ibkr.blocked(row.op) == 1; }, 1200));
    ASSERT_TRUE(action_out());
    stop_while_held(row.op, row.waits);
    settle();

    EXPECT_EQ(calls_of("place_limit_order") - limits_before, row.limit_calls);
    EXPECT_DOUBLE_EQ(fills_qty(true), row.bought);
    EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
    EXPECT_EQ(count(*jv, "ACTION_VOIDED"), row.voided ? 1 : 0);
    EXPECT_EQ(count(*jv, "SCALE_VOID"), row.voided ? 1 : 0);
    EXPECT_EQ(jv->state(), JorvaneManager::S_IDLE);
    EXPECT_FALSE(jv->active());
    const Json j = core::_load_journal_raw();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["verdict_title"], "KILL_SWITCH");
    // The voided tranche's round trip is no trade's: its commission is outside the journal.
    expect_book_safe(ibkr, *jv, sym, {true, !row.voided});
    jv.reset();
    gated.clear();
  }
}

// A tranche that rests, then fills while the monitor waits: one stop for it, never two, and a fall
// through the stops leaves the account flat.
TEST_F(Owners, ATrancheFilledBetweenTwoPollsGetsOneStop) {
  sym = "TWOS";
  ibkr.set_spread(sym, 0.02);  // the limit at the last rests under the ask
  t0 = clock.now();
  path({{0, 10.00}, {400, 10.30}, {440, 10.28}, {700, 9.00}});
  enter(true);
  follow(nullptr, 1200);
  settle();
  EXPECT_FALSE(overstopped.load()) << "more shares under sell stops than held";
  EXPECT_EQ(count(*jv, "SCALE_PENDING"), 1);
  EXPECT_EQ(count(*jv, "SCALE_T2"), 1);
  EXPECT_EQ(count(*jv, "BROKER_STOP_RESTORED"), 0);
  EXPECT_DOUBLE_EQ(fills_qty(true), 158);  // 99 at the ask of 10.01, then 59 (30 % of 198)
  EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "FILLED_BY_BROKER");
  expect_book_safe(ibkr, *jv, sym);
}

// A tranche still resting when the bracket's take-profit leg ends the trade: the finalisation
// withdraws it, so the fall back through its limit buys nothing nobody would watch.
TEST_F(Owners, ATrancheStillRestingWhenALegEndsTheTradeIsWithdrawn) {
  sym = "REST";
  ibkr.set_spread(sym, 0.02);  // the limit at the last rests under the ask
  t0 = clock.now();
  path({{0, 10.00}, {400, 10.30}, {430, 11.60}, {800, 10.00}});
  enter(true, 11.5);
  follow(nullptr, 1200);
  settle();
  EXPECT_EQ(count(*jv, "SCALE_PENDING"), 1);
  EXPECT_EQ(count(*jv, "SCALE_WITHDRAWN"), 1);
  EXPECT_DOUBLE_EQ(fills_qty(true), 99);  // the entry alone
  EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "FILLED_BY_BROKER");
  EXPECT_TRUE(jv->_close_failed.get().is_null());
  expect_book_safe(ibkr, *jv, sym);
}

// A tranche the broker filled before a turn counted it belongs to its trade. One rests under the
// ask and fills as the price falls back under the entry (no turn books it then), and the trader
// stops: the trade is booked on every share it bought and sold. One whose order answered a
// time-out went through all the same: it is counted when its shares show, and no second tranche
// goes out beside it.
TEST_F(Owners, ATrancheFilledBeforeItWasCountedBelongsToItsTrade) {
  struct Row {
    const char* name;
    double spread;      // 0.02: the limit at the last rests under the ask
    bool timeout;       // the tranche's order answers a time-out (it reached the broker)
    std::vector<std::pair<int, double>> path;
    bool stop_at_600;   // the trader stops (else a fall through the stops ends the trade)
    const char* counted;  // the tranche's booking, if a turn books it
  };
  const std::vector<Row> rows = {
      {"rested, filled under the entry, then the stop", 0.02, false, {{0, 10.00}, {400, 10.30}, {410, 9.99}}, true,
       nullptr},
      {"its order timed out but went", 0.0, true, {{0, 10.00}, {400, 10.30}, {700, 9.00}}, false, "SCALE_T2"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sym = "TF" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    ibkr.set_spread(sym, row.spread);
    t0 = clock.now();
    path(row.path);
    const int limits_before = calls_of("place_limit_order");
    enter(true);
    if (row.timeout) ibkr.timeout_next_placement();
    if (row.stop_at_600) {
      follow([&] { return elapsed() >= 600; }, 600);
      EXPECT_EQ(jv->stop()["message"], "JORVANE arrete");
    }
    follow(nullptr, 1200);
    settle();
    EXPECT_FALSE(overstopped.load()) << "more shares under sell stops than held";
    EXPECT_EQ(calls_of("place_limit_order") - limits_before, 1);  // one tranche order, never a second
    EXPECT_GT(fills_qty(true), 150);                              // the entry and its tranche
    if (row.counted) EXPECT_EQ(count(*jv, row.counted), 1);
    EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
    const Json j = core::_load_journal_raw();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_DOUBLE_EQ(platform::num_or(j[0], "intended_qty", 0.0), fills_qty(true));
    expect_book_safe(ibkr, *jv, sym);  // the journal's P&L is the fills'
    jv.reset();
  }
}

// A stop while the take-profit partial's break-even stop is out: the partial is booked before the
// close when the claim waits, and is void when it does not; either way the engine ends idle with
// no runner and no partial flag left for the next trade.
TEST_F(Owners, StopDuringThePartialLeavesNoRunnerBehind) {
  const std::vector<std::pair<const char*, bool>> rows = {{"the claim waits", true}, {"past the claim's wait", false}};
  int n = 0;
  for (const auto& [name, waits] : rows) {
    SCOPED_TRACE(name);
    sym = "TP" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    ibkr.set_spread(sym, 0.0);
    t0 = clock.now();
    path({{0, 10.00}, {60, 10.995}});  // the engine's target, under the broker's leg at 11.00
    hold("set_stop_order");  // the first is the partial's break-even stop
    enter(false);
    ASSERT_TRUE(follow([&] { return ibkr.blocked("set_stop_order") == 1; }, 900));
    stop_while_held("set_stop_order", waits);
    settle();

    EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
    EXPECT_EQ(jv->state(), JorvaneManager::S_IDLE);
    EXPECT_FALSE(jv->active());
    EXPECT_FALSE(jv->_tp1_done.load());
    EXPECT_EQ(count(*jv, "RUNNER_START"), 0);
    EXPECT_EQ(count(*jv, "PNL_PARTIAL_MERGED"), waits ? 1 : 0);
    EXPECT_EQ(count(*jv, "TP1_VOID"), waits ? 0 : 1);
    const Json j = core::_load_journal_raw();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["verdict_title"], "KILL_SWITCH");
    expect_book_safe(ibkr, *jv, sym);
    jv.reset();
    gated.clear();
  }
}

// The partial's break-even stop held past the claim's wait while the stop's close throws: the
// finalisation puts its close-failed stop on the shares left, then the held stop reaches the
// broker beside it. The late stop is settled: the ticker's orders are withdrawn through a close
// (flat, the banner lifts at the next look), or, when that close fails too, the book stays
// within what is held and the banner waits for the orders to be withdrawn.
TEST_F(Owners, ABreakEvenStopLandingAfterTheCloseFailedStopIsWithdrawn) {
  const std::vector<std::pair<const char*, bool>> rows = {{"the withdrawal closes", true},
                                                          {"the withdrawal fails", false}};
  int n = 0;
  for (const auto& [name, closes] : rows) {
    SCOPED_TRACE(name);
    sym = "BE" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    ibkr.set_spread(sym, 0.0);
    t0 = clock.now();
    path({{0, 10.00}, {60, 10.995}});
    hold("set_stop_order", 1);  // the partial's break-even stop; the close-failed stop passes
    enter(false);
    ASSERT_TRUE(follow([&] { return ibkr.blocked("set_stop_order") == 1; }, 900));
    ibkr.throw_next_close();
    Json answer;
    std::thread press([&] { answer = jv->stop(); });
    press.join();
    const auto before = ibkr.book(sym);
    EXPECT_EQ(count(*jv, "CLOSE_FAILED_STOP"), 1);
    EXPECT_DOUBLE_EQ(before.sell_stops, before.position);  // the close-failed stop on what is left
    if (!closes) ibkr.fail_next_close(before.position);
    ibkr.release_call("set_stop_order");
    settle();

    const auto book = ibkr.book(sym);
    EXPECT_LE(book.sell_stops, std::fabs(book.position) + 1e-9) << book.sell_stops << " under stops";
    EXPECT_EQ(count(*jv, "ACTION_VOID_ORDERS"), 1);
    EXPECT_EQ(count(*jv, "TP1_VOID"), 1);
    const Json cf = jv->_close_failed.get();
    ASSERT_TRUE(cf.is_object());
    if (closes) {
      EXPECT_DOUBLE_EQ(book.position, 0.0);
      EXPECT_FALSE(jv->_close_failed_blocks_entry());
    } else {
      EXPECT_TRUE(platform::bool_or(cf, "orders_working", false));
      EXPECT_TRUE(jv->_close_failed_blocks_entry());
    }
    expect_book_safe(ibkr, *jv, sym);
    jv->_close_failed.set(nullptr);
    jv.reset();
    gated.clear();
  }
}

// A quantity typed at the approval belongs to its candidate: whichever way its focus ends without
// a trade of its own (its time-out, or the trader's stop while its entry's order is out, which buys
// the typed shares and sells them back), the next candidate is sized from the profile.
TEST_F(Owners, ATypedQuantityNeverSizesTheNextCandidate) {
  const std::vector<std::pair<const char*, bool>> rows = {{"the focus times out", false},
                                                          {"stop while the entry's order is out", true}};
  int n = 0;
  for (const auto& [name, enters] : rows) {
    SCOPED_TRACE(name);
    const std::string first = "QT" + std::string(1, static_cast<char>('A' + n));
    const std::string next = "QN" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    sym = first;
    ibkr.set_spread(sym, 0.0);
    t0 = clock.now();
    path({{0, 10.00}});
    EngineSeams s = seams();
    s.focus_loop = [](JorvaneManager& e) { e._focus_loop(); };
    s.rescan_or_idle = [](JorvaneManager& e, const std::string&, const std::optional<std::string>& cd) {
      e._rescan_or_idle(cd);
    };
    // The gate and the tape are not what this test reads: for the first candidate they say go at
    // once or never; the next one is bought once its price is back at 10.00.
    s.gardien_ready = [enters, next](brokers::BrokerAdapter&, const std::string& t, std::optional<double> px,
                                     platform::Clock&) {
      selection::GardienVerdict v;
      v.go = t == next ? px.value_or(0) >= 10.0 : enters;
      v.why = v.go ? "structure 5m OK" : "pas de structure";
      return v;
    };
    s.focus_tick_burst = [enters, next](EngineSeams::Broker, const std::string& t, platform::Clock&) {
      const bool go = t == next || enters;
      return Json{{"accelerating", go}, {"n_trades", 40}, {"reason", go ? "CVD +30%" : "CVD -5%"}};
    };
    jv = std::make_unique<JorvaneManager>(&ibkr, clock, s);
    jv->_daily_loss_limit = -1e9;
    jv->_bp.update([](BrainParams& p) {
      p.loop_enabled = false;  // a rescan ends the session
      p.risk_pct = 2.5;        // the profile's stop: 2.5 % under the entry
    });
    jv->_active = true;
    jv->_state = JorvaneManager::S_FOCUS;
    jv->_candidate.set(Json{{"ticker", first}, {"entry", 10.0}, {"stop", 9.5}, {"target", 11.0}, {"score", 6},
                            {"quote_ts", clock.epoch()}});
    jv->_pending_approval = true;
    if (enters) hold("place_bracket_order", 1);
    ASSERT_TRUE(jv->approve_trade(std::nullopt, std::nullopt, std::nullopt, 500.0)["ok"].get<bool>());
    if (enters) {
      ASSERT_TRUE(wait_for([&] { return ibkr.blocked("place_bracket_order") == 1; }));
      EXPECT_EQ(jv->stop()["message"], "JORVANE arrete");
      ibkr.release_call("place_bracket_order");
    } else {
      ASSERT_TRUE(wait_for([&] { return count(*jv, "FOCUS_ABANDON") == 1 && !jv->active(); }));
    }
    end_engine();
    EXPECT_EQ(jv->state(), JorvaneManager::S_IDLE);
    EXPECT_TRUE(jv->candidate().is_null());
    EXPECT_EQ(jv->_qty_override.load(), 0);
    if (enters) {
      ASSERT_FALSE(ibkr.orders(first).empty());
      EXPECT_DOUBLE_EQ(ibkr.orders(first)[0].qty, 500);  // the typed quantity served its own candidate
      EXPECT_EQ(count(*jv, "ENTER_ABORT"), 1);
      const Json j = core::_load_journal_raw();
      ASSERT_EQ(j.size(), 1u);
      EXPECT_EQ(j[0]["verdict_title"], "KILL_SWITCH");
    } else {
      EXPECT_TRUE(ibkr.orders(first).empty());
    }
    expect_book_safe(ibkr, *jv, first, {enters});

    // The next candidate, in a new session, approved without a quantity. A dip to 9.60 in its
    // focus puts the contextual stop under its floor: the profile's stop of 9.75 stands, and the
    // profile's size is 1 % of 10,000 over a risk of 0.25.
    jv->clear_log();
    core::_save_journal_raw(Json::array());
    const double before = jv->_limits.counters().session_realized;
    sym = next;
    ibkr.set_spread(sym, 0.0);
    t0 = clock.now();
    path({{0, 9.60}, {30, 10.00}, {300, 9.00}});  // then through the stops
    jv->_stop_monitor.clear();
    jv->_active = true;
    jv->_state = JorvaneManager::S_FOCUS;
    jv->_candidate.set(Json{{"ticker", next}, {"entry", 10.0}, {"stop", 9.5}, {"target", 11.0}, {"score", 6},
                            {"quote_ts", clock.epoch()}});
    jv->_pending_approval = true;
    ASSERT_TRUE(jv->approve_trade()["ok"].get<bool>());
    ASSERT_TRUE(wait_for([&] { return !jv->_position.get().is_null(); }));
    ASSERT_FALSE(ibkr.orders(next).empty());
    EXPECT_DOUBLE_EQ(ibkr.orders(next)[0].qty, 400);
    follow(nullptr, 900);
    settle();
    EXPECT_FALSE(overstopped.load());
    EXPECT_DOUBLE_EQ(ibkr.position(next), 0.0);
    const Json j = core::_load_journal_raw();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["verdict_title"], "FILLED_BY_BROKER");
    expect_book_safe(ibkr, *jv, next, {true, true, before});
    jv.reset();
    gated.clear();
  }
}

// One share is bought only when it fits the caps: otherwise the entry sends no order, says why on
// its line and leaves the engine idle with nothing held or journalled.
TEST_F(Owners, AnEntryWhoseOneShareDoesNotFitTheCapsSendsNoOrder) {
  struct Row {
    const char* name;
    Json profile;
    Json extra;  // merged into the candidate
    double loss_limit;
    double entry, stop;
    double bought;
  };
  const Json base{{"capital", 10000}, {"risk", 1}};
  const std::vector<Row> rows = {
      {"capital 1,000 at 1,500", {{"capital", 1000}, {"risk", 1}}, Json::object(), -100, 1500, 1450, 0},
      {"0.01 % risk on 100,000", {{"capital", 100000}, {"risk", 0.01}}, Json::object(), -100, 20, 5, 0},
      {"capital mode under a loss limit of 20", {{"capital", 10000}, {"risk", 1}, {"jv_size_mode", "capital"}},
       Json::object(), -20, 100, 75, 0},
      {"an override of 10 at 1,500 on 1,000", {{"capital", 1000}, {"risk", 1}}, {{"_qty_override", 10}}, -100, 1500,
       1450, 0},
      {"risk_reduction_pct 0", base, {{"risk_reduction_pct", 0}}, -100, 10, 9.5, 0},
      {"one share that fits", {{"capital", 1600}, {"risk", 1}}, Json::object(), -100, 1500, 1490, 1},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sym = "SZ" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    core::save_config({{"trader_profile_intraday", row.profile}});
    ibkr.set_spread(sym, 0.0);
    t0 = clock.now();
    path({{0, row.entry}, {60, row.entry * 0.9}});
    const int brackets = calls_of("place_bracket_order");
    jv = std::make_unique<JorvaneManager>(&ibkr, clock, seams());
    jv->_daily_loss_limit = row.loss_limit;
    jv->_active = true;
    jv->_state = JorvaneManager::S_FOCUS;
    Json c{{"ticker", sym}, {"entry", row.entry}, {"stop", row.stop}, {"target", row.entry + 3 * (row.entry - row.stop)},
           {"score", 5}};
    for (auto& [k, v] : row.extra.items()) c[k] = v;
    jv->_candidate.set(c);
    ::testing::internal::CaptureStdout();
    const Json r = jv->_enter_trade();
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (row.bought == 0) {
      EXPECT_FALSE(r["ok"].get<bool>());
      EXPECT_EQ(calls_of("place_bracket_order"), brackets);
      EXPECT_EQ(detail(*jv, "QTY_ERROR"), "Capital ou risque% manquant dans le profil — trade annulé");
      EXPECT_NE(out.find("[Jorvane] Sizing : une action à $" + platform::format_fixed(row.entry, 2) +
                         " dépasse le plafond du capital ou le budget de risque → pas de trade"),
                std::string::npos)
          << out;
      EXPECT_EQ(jv->state(), JorvaneManager::S_IDLE);
      EXPECT_FALSE(jv->active());
      EXPECT_TRUE(jv->_position.get().is_null());
    } else {
      ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
      ASSERT_FALSE(ibkr.orders(sym).empty());
      EXPECT_DOUBLE_EQ(ibkr.orders(sym)[0].qty, row.bought);
      follow(nullptr, 900);
    }
    settle();
    EXPECT_TRUE(core::_load_journal_raw().size() == (row.bought > 0 ? 1u : 0u));
    expect_book_safe(ibkr, *jv, sym, {row.bought > 0});
    jv.reset();
  }
}

// A quiet stretch is a halt only on a reading: quotes that fail or carry no volume leave the traded
// volume unknown and the price the monitor's own, and a burst that cannot be read confirms
// nothing. The position stays held under its stops until the trader's stop.
TEST_F(Owners, AQuietStretchWithoutAReadingIsNoHalt) {
  struct Row {
    const char* name;
    Json quote;        // every quote from 100 s on (the price stands still from then)
    double price;      // the price from 30 s on
    bool burst_broken; // the halt check's burst cannot subscribe to the prints
    bool suspected;    // a halt is suspected (never confirmed)
  };
  const std::vector<Row> rows = {
      {"the quotes fail, 2.5 % in profit", Json(nullptr), 10.25, false, false},
      {"quotes without a volume", Json{{"volume", nullptr}}, 10.25, false, false},
      {"a frozen book, its burst unread", Json{{"bid", 10.6}, {"ask", 10.6}, {"volume", 100000}}, 10.6, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sym = "QH" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    ibkr.set_spread(sym, 0.02);  // a book that is not locked: bid and ask apart until the stretch
    ibkr.break_subscriptions(sym, row.burst_broken);
    t0 = clock.now();
    path({{0, 10.00}, {30, row.price}});
    enter(false);
    bool quiet = false;
    ASSERT_TRUE(follow(
        [&] {
          if (!quiet && elapsed() >= 100) {
            ibkr.set_quote_steps(sym, {row.quote});
            quiet = true;
          }
          return elapsed() >= 500;
        },
        600));
    ASSERT_FALSE(ibkr.orders(sym).empty());
    EXPECT_DOUBLE_EQ(ibkr.book(sym).position, ibkr.orders(sym)[0].qty);  // still held
    EXPECT_EQ(jv->stop()["message"], "JORVANE arrete");
    settle();
    EXPECT_EQ(count(*jv, "HALT_DOWN"), 0);
    EXPECT_EQ(count(*jv, "HALT_UP"), 0);
    EXPECT_EQ(count(*jv, "HALT_PENDING") > 0, row.suspected);
    EXPECT_FALSE(overstopped.load());
    EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
    const Json j = core::_load_journal_raw();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["verdict_title"], "KILL_SWITCH");
    expect_book_safe(ibkr, *jv, sym);
    ibkr.break_subscriptions(sym, false);
    jv.reset();
  }
}

}  // namespace
}  // namespace zetrona::engine::test
