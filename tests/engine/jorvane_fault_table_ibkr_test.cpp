// The fault table on the real Interactive Brokers adapter over the fake TWS: each row enters a
// stock bracket through the engine's own entry, runs the position monitor on the test's thread
// (its waits move the clock) and breaks one thing on the way: the placement's replies held past
// its wait (the parent filled, or not), a rejection after the acknowledgement, the session
// dropped (and reconnected), a close that does not flatten, a position read that lags the close,
// a take-profit leg filling during the close's cancel, and a model that answers 429, 429 and then
// not at all while the monitor reads the tape. After every row the same rules are checked: never
// more shares than one entry's, never short, every held share under a broker stop or the
// close-failed banner raised, never more under sell stops than held, at most one journal entry
// and one realized add per trade.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/auth_client.hpp"
#include "core/claude_client.hpp"
#include "core/journal.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/fake_tws.hpp"
#include "jorvane_session_fixture.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"

#include <thread>

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeTick;
using testing::FakeTws;

constexpr long long ENTRY_QTY = 200;  // 1 % of 10,000 over a 0.50 risk

bool eventually(const std::function<bool()>& cond, int max_ms = 10000) {
  for (int i = 0; i < max_ms / 2; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

bool working(const std::string& status) { return status == "Submitted" || status == "PreSubmitted"; }

struct FaultTableIbkrConcurrency : SessionFixture {
  FakeTws fake;
  std::unique_ptr<brokers::IBKRManager> ib;
  std::unique_ptr<JorvaneManager> jv;
  // Called on the monitor's thread at each priced turn (its live-quote read), with the turn's number.
  std::function<void(JorvaneManager&, int)> on_turn;
  std::atomic<bool> monitoring{false};
  std::atomic<int> priced{0};
  long long hooked_turn = -1;

  FaultTableIbkrConcurrency() { core::set_journal_clock(&clock); }
  ~FaultTableIbkrConcurrency() override { core::set_journal_clock(nullptr); }

  void SetUp() override {
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    clock.set_io_grace(500ms);
    fake.set_clock(&clock);
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
    quote(10.0);
  }
  void TearDown() override {
    if (jv) {
      jv->_active = false;
      jv->_stop_monitor.set();
      jv->join_threads();
      jv.reset();
    }
    fake.release_held();
    if (ib) ib->disconnect();
  }

  static brokers::IBKRManager::Options options() {
    brokers::IBKRManager::Options o;
    o.waits.snapshot = 100ms;
    // A quote is looked at every poll in real time on the loop: kept well inside the clock's grace.
    o.waits.quote_poll = 5ms;
    return o;
  }
  void connect(brokers::IBKRManager::Options o = options()) {
    ib = std::make_unique<brokers::IBKRManager>(clock, o);
    ASSERT_TRUE(ib->connect("127.0.0.1", fake.port()).first);
  }
  // The touch of ABCD: the bid a cent under the last, the ask at it, and the day's volume.
  void quote(double last, long long volume = 150000) {
    // The volume comes first: a quote read ends at its first bid and ask.
    fake.set_ticks("ABCD", {{FakeTick::size, 8, std::to_string(volume)},
                            {FakeTick::price, 1, platform::format_number(platform::round_to(last - 0.01, 2))},
                            {FakeTick::price, 2, platform::format_number(last)},
                            {FakeTick::price, 4, platform::format_number(last)}});
  }

  EngineSeams seams() {
    EngineSeams s = quiet_seams();
    s.rescan_or_idle = [](JorvaneManager& e, const std::string&, const std::optional<std::string>&) {
      e._state = JorvaneManager::S_SCANNING;
    };
    s.position_monitor = [](JorvaneManager&) {};  // the test runs the monitor itself
    s.monitor_watchdog = nullptr;
    s.get_live_quote = [this](JorvaneManager& e, const std::string& t) {
      Json q = e._get_live_quote(t);
      // Once per turn (the halt check reads the quote again).
      if (monitoring.load() && on_turn && e._monitor_turns.load() != hooked_turn) {
        hooked_turn = e._monitor_turns.load();
        on_turn(e, ++priced);
      }
      return q;
    };
    return s;
  }
  JorvaneManager& make(EngineSeams s) {
    jv = std::make_unique<JorvaneManager>(ib.get(), clock, std::move(s));
    jv->_daily_loss_limit = -1000.0;  // the stop exits, not the day's loss limit
    return *jv;
  }
  // The engine's own entry on a focused ABCD plan (200 shares at 10.00, risk stop 9.50).
  Json enter(JorvaneManager& e) {
    e._active = true;
    e._state = JorvaneManager::S_FOCUS;
    e._candidate.set(Json{{"ticker", "ABCD"}, {"entry", 10.0}, {"stop", 9.5}, {"target", 11.0}, {"score", 5}});
    return e._enter_trade();
  }
  void run_monitor(JorvaneManager& e) {
    monitoring = true;
    e._monitor_loop();
    monitoring = false;
  }

  std::vector<FakeTws::FakeOrder> orders_of(const std::string& action, const std::string& type) const {
    std::vector<FakeTws::FakeOrder> out;
    for (const auto& o : fake.orders())
      if (o.action == action && o.order_type == type) out.push_back(o);
    return out;
  }
  long long bought() const {
    long long n = 0;
    for (const auto& o : fake.orders()) n += o.action == "BUY" ? o.filled : 0;
    return n;
  }

  // The rules every row keeps.
  void expect_sound(const JorvaneManager& e, long long most = ENTRY_QTY) {
    const auto now = fake.book("ABCD");  // one instant: the adapter may be trading meanwhile
    const long long held = now.position, stopped = now.sell_stops;
    EXPECT_GE(held, 0) << "short at the broker";
    EXPECT_LE(held, most);
    EXPECT_LE(bought(), most) << "bought more than one entry";
    if (held > 0) {
      EXPECT_TRUE(stopped >= held || e._close_failed.get().is_object())
          << held << " held, " << stopped << " under a stop, no banner";
    }
    EXPECT_LE(stopped, std::max(held, 0LL)) << "more shares under sell stops than held";
    const Json j = core::_load_journal_raw();
    ASSERT_TRUE(j.is_array());
    EXPECT_LE(j.size(), 1u);
    EXPECT_LE(count(e, "FINALIZED") + count(e, "REARM"), 1);
    const double realized = e._limits.counters().session_realized;
    if (j.empty()) {
      EXPECT_EQ(realized, 0.0);
    } else if (platform::bool_or(j[0], "unconfirmed_close", false)) {
      EXPECT_EQ(realized, 0.0);
    } else {
      EXPECT_DOUBLE_EQ(realized, platform::num_or(j[0], "pnl", 0.0)) << j[0].dump();
    }
  }
};

// The placement's replies are held past the bracket's wait: the order reached TWS, so the
// engine reads the position. Filled: the 200 shares are adopted (under their stop leg) and the
// trade runs to its stop; not filled: the working bracket is withdrawn and nothing is recorded.
TEST_F(FaultTableIbkrConcurrency, TimeOutAfterPlacementFilled) {
  auto o = options();
  o.waits.close = 2500ms;  // the parent, its settle, the legs and the status wait; the check runs out
  connect(o);
  auto& e = make(seams());
  fake.hold(3);
  enter(e);
  EXPECT_EQ(count(e, "ENTER_TIMEOUT"), 1);
  EXPECT_EQ(count(e, "ENTRY_ADOPTED"), 1);
  EXPECT_EQ(fake.position("ABCD"), ENTRY_QTY);
  ASSERT_EQ(e.state(), JorvaneManager::S_HOLD);
  EXPECT_EQ(e._position.get()["qty"], ENTRY_QTY);
  fake.release_held();  // the late acknowledgements arrive
  expect_sound(e);

  on_turn = [this](JorvaneManager&, int n) {
    if (n == 1) quote(9.45);
  };
  run_monitor(e);
  EXPECT_EQ(count(e, "STOP_HIT"), 1);
  EXPECT_EQ(fake.position("ABCD"), 0);
  ASSERT_EQ(orders_of("SELL", "MKT").size(), 1u);
  EXPECT_EQ(orders_of("SELL", "MKT")[0].filled, ENTRY_QTY);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "STOP_HIT");
  EXPECT_LT(e._limits.counters().session_realized, 0.0);
  expect_sound(e);
  for (const auto& x : fake.orders()) EXPECT_FALSE(working(x.status)) << x.id << " " << x.order_type;
}

TEST_F(FaultTableIbkrConcurrency, TimeOutAfterPlacementNotFilled) {
  auto o = options();
  o.waits.close = 2500ms;
  connect(o);
  auto& e = make(seams());
  fake.set_fill_cap("ABCD", 0);  // the limit rests
  fake.hold(3);
  const Json r = enter(e);
  EXPECT_TRUE(platform::bool_or(r, "timeout", false)) << r.dump();
  EXPECT_EQ(count(e, "ENTRY_WITHDRAWN"), 1);
  EXPECT_EQ(fake.orders().size(), 3u);
  for (const auto& x : fake.orders()) EXPECT_FALSE(working(x.status)) << x.id << " " << x.order_type;
  EXPECT_TRUE(e._position.get().is_null());
  EXPECT_NE(e.state(), JorvaneManager::S_HOLD);
  fake.release_held();
  EXPECT_EQ(fake.position("ABCD"), 0);
  expect_sound(e);
}

// TWS acknowledges the bracket and cancels it 25 s later with error 201: the monitor never sees
// a share, withdraws what could still work and ends the trade without a close order.
TEST_F(FaultTableIbkrConcurrency, LateRejection) {
  connect();
  auto& e = make(seams());
  fake.set_fill_cap("ABCD", 0);
  fake.set_late_rejection("ABCD", 201, "Order rejected - reason:The contract is not available for trading", 25s);
  const Json r = enter(e);
  ASSERT_TRUE(platform::bool_or(r, "ok", false)) << r.dump();
  run_monitor(e);
  EXPECT_EQ(count(e, "FILL_PENDING"), 3);
  EXPECT_EQ(count(e, "POSITION_CLOSED"), 1);
  for (const auto& x : fake.orders()) EXPECT_EQ(x.status, "Cancelled") << x.id << " " << x.order_type;
  EXPECT_TRUE(orders_of("SELL", "MKT").empty());
  EXPECT_EQ(fake.position("ABCD"), 0);
  EXPECT_TRUE(e._position.get().is_null());
  EXPECT_FALSE(e._trade_counted.load());
  expect_sound(e);
}

// TWS fills the entry, then 30 s after the placement cancels the bracket's stop and target legs
// with error 201. The monitor finds the 200 shares held with no stop working and puts one back at
// the bracket's catastrophe net, once; from then on they are covered, and the engine's stop exit
// later withdraws it with the rest and sells the 200 once.
TEST_F(FaultTableIbkrConcurrency, LateRejectionOfTheLegsAfterTheFill) {
  connect();
  auto& e = make(seams());
  fake.set_late_leg_rejection("ABCD", 201, "Order rejected - reason:Stop price revision is disallowed", 30s);
  ASSERT_TRUE(platform::bool_or(enter(e), "ok", false));
  ASSERT_EQ(fake.position("ABCD"), ENTRY_QTY);
  expect_sound(e);
  int checked = 0;
  on_turn = [&](JorvaneManager& m, int n) {
    if (n < 8) quote(10.0, 150000 + 1000LL * n);  // a live market: the volume grows
    if (n >= 6 && n <= 8) {
      // The legs are gone by now (the rejection is due from the third poll on) and the turn
      // after it put the stop back.
      const auto legs = fake.orders();
      ASSERT_GE(legs.size(), 3u);
      EXPECT_EQ(legs[1].status, "Cancelled");
      EXPECT_EQ(legs[2].status, "Cancelled");
      EXPECT_EQ(count(m, "BROKER_STOP_RESTORED"), 1);
      expect_sound(m);
      ++checked;
    }
    if (n == 8) quote(9.45);  // under the engine's stop, above the broker's
  };
  run_monitor(e);
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(count(e, "BROKER_STOP_RESTORED"), 1);
  EXPECT_EQ(count(e, "BROKER_STOP_MISSING"), 0);
  const auto restored = orders_of("SELL", "STP LMT");
  ASSERT_EQ(restored.size(), 2u);  // the bracket's leg, then the one put back
  EXPECT_EQ(restored.back().quantity, ENTRY_QTY);
  EXPECT_EQ(restored.back().aux_price, "9.2");
  EXPECT_EQ(count(e, "STOP_HIT"), 1);
  EXPECT_EQ(fake.position("ABCD"), 0);
  ASSERT_EQ(orders_of("SELL", "MKT").size(), 1u);
  EXPECT_EQ(orders_of("SELL", "MKT")[0].filled, ENTRY_QTY);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "STOP_HIT");
  expect_sound(e);
  for (const auto& x : fake.orders()) EXPECT_FALSE(working(x.status)) << x.id << " " << x.order_type;
}

// The TWS session drops in the middle of the trade, two polls after the entry. Dropped for good:
// the monitor reads nothing, closes nothing, and the 200 shares stay under their stop leg at TWS
// until the trader stops the session. Dropped and reconnected: the monitor reads the position
// again and the stop exit sells it once.
void disconnect_row(FaultTableIbkrConcurrency& t, bool reconnect) {
  t.connect();
  auto& e = t.make(t.seams());
  ASSERT_TRUE(platform::bool_or(t.enter(e), "ok", false));
  ASSERT_EQ(t.fake.position("ABCD"), ENTRY_QTY);
  std::atomic<long long> dropped_at{0};
  t.on_turn = [&](JorvaneManager& m, int n) {
    if (n == 2) {
      t.fake.drop_sessions();
      EXPECT_TRUE(eventually([&] { return !t.ib->connected(); }));
      dropped_at = m._monitor_turns.load();
    }
    if (n == 3) t.quote(9.45);  // back on the line: under the stop
  };
  std::thread line([&] {
    if (!eventually([&] { return dropped_at.load() > 0 && e._monitor_turns.load() >= dropped_at.load() + 3; }, 60000))
      return;
    if (reconnect)
      EXPECT_TRUE(t.ib->connect("127.0.0.1", t.fake.port()).first);
    else
      e._active = false;  // the trader stops the session
  });
  t.run_monitor(e);
  line.join();
  EXPECT_EQ(FaultTableIbkrConcurrency::count(e, "POSITION_CLOSED"), 0);
  if (!reconnect) {
    EXPECT_EQ(t.fake.position("ABCD"), ENTRY_QTY);
    EXPECT_TRUE(t.orders_of("SELL", "MKT").empty());
    EXPECT_TRUE(e._position.get().is_object());
    EXPECT_TRUE(core::_load_journal_raw().empty());
  } else {
    EXPECT_EQ(FaultTableIbkrConcurrency::count(e, "STOP_HIT"), 1);
    EXPECT_EQ(t.fake.position("ABCD"), 0);
    EXPECT_EQ(t.orders_of("SELL", "MKT").size(), 1u);
    EXPECT_EQ(core::_load_journal_raw().size(), 1u);
    for (const auto& x : t.fake.orders()) EXPECT_FALSE(working(x.status)) << x.id << " " << x.order_type;
  }
  t.expect_sound(e);
}

TEST_F(FaultTableIbkrConcurrency, DisconnectMidTradeDropped) { disconnect_row(*this, false); }
TEST_F(FaultTableIbkrConcurrency, DisconnectMidTradeReconnected) { disconnect_row(*this, true); }

// The stop exit's close fills 20 shares per order: two attempts leave 120 open. The trade is
// journalled unconfirmed, the banner stands, no realized P&L moves and the 120 go under a broker
// stop; the sweep keeps the banner while they are held and lifts it once they are sold.
TEST_F(FaultTableIbkrConcurrency, CloseNotFlat) {
  connect();
  auto& e = make(seams());
  ASSERT_TRUE(platform::bool_or(enter(e), "ok", false));
  on_turn = [this](JorvaneManager&, int n) {
    if (n == 1) {
      fake.set_fill_cap("ABCD", 20);
      quote(9.45);
    }
  };
  run_monitor(e);
  EXPECT_EQ(count(e, "CLOSE_RETRY"), 1);
  EXPECT_EQ(count(e, "CLOSE_FAILED"), 1);
  EXPECT_EQ(fake.position("ABCD"), 120);
  const Json banner = e._close_failed.get();
  ASSERT_TRUE(banner.is_object());
  EXPECT_EQ(banner["ticker"], "ABCD");
  EXPECT_EQ(banner["remaining"], 120);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_TRUE(platform::bool_or(j[0], "unconfirmed_close", false)) << j[0].dump();
  const auto stops = orders_of("SELL", "STP LMT");
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back().quantity, 120);
  EXPECT_EQ(stops.back().status, "Submitted");
  expect_sound(e);

  e.reconcile_journal();
  EXPECT_TRUE(e._close_failed.get().is_object());  // sells seen, but 120 still held
  Json after = core::_load_journal_raw();
  EXPECT_TRUE(platform::bool_or(after[0], "unconfirmed_close", false)) << "a partial exit read as the trade's exit";
  EXPECT_EQ(after[0]["pnl"], j[0]["pnl"]);
  fake.set_fill_cap("ABCD", -1);
  fake.fill_order(stops.back().id, 0, 9.4);
  e.reconcile_journal();
  EXPECT_TRUE(e._close_failed.get().is_null());
  EXPECT_EQ(count(e, "CLOSE_FAILED_RESOLVED"), 1);
  EXPECT_EQ(fake.position("ABCD"), 0);
}

// Two closes that are flat although the broker's reading says otherwise for a moment: the
// position read lags the close's fill, or the take-profit leg fills while the close cancels it.
// Either way one exit sells the 200 shares once and nothing is sold short.
void racing_close_row(FaultTableIbkrConcurrency& t, bool leg_fills) {
  t.connect();
  auto& e = t.make(t.seams());
  ASSERT_TRUE(platform::bool_or(t.enter(e), "ok", false));
  const auto legs = t.fake.orders();
  ASSERT_EQ(legs.size(), 3u);
  const long long tp_leg = legs.back().id;
  t.on_turn = [&](JorvaneManager&, int n) {
    if (n != 1) return;
    t.quote(9.45);
    if (leg_fills)
      t.fake.fill_on_cancel(tp_leg);
    else
      t.fake.set_position_lag(2);
  };
  t.run_monitor(e);
  EXPECT_EQ(FaultTableIbkrConcurrency::count(e, "STOP_HIT"), 1);
  EXPECT_EQ(FaultTableIbkrConcurrency::count(e, "CLOSE_FAILED"), 0);
  EXPECT_EQ(t.fake.position("ABCD"), 0);
  long long sold = 0;
  for (const auto& x : t.fake.orders()) sold += x.action == "SELL" ? x.filled : 0;
  EXPECT_EQ(sold, ENTRY_QTY);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_FALSE(platform::bool_or(j[0], "unconfirmed_close", false));
  t.expect_sound(e);
}

TEST_F(FaultTableIbkrConcurrency, CloseWhilePositionReadsLag) { racing_close_row(*this, false); }
TEST_F(FaultTableIbkrConcurrency, CloseWhileTheTakeProfitLegFills) { racing_close_row(*this, true); }

// A scaled entry through the adapter: the first tranche (100 of the 200 planned) at 10.00, and the
// market at 10.30 from the monitor's first turn (a live volume on every turn), so that turn's
// scale-in buys the second tranche (30 % of the plan, 60 shares) unless told otherwise. `around`
// runs on the monitor's thread right before (false) and after (true) each scale-in call.
struct ScaledRun {
  std::function<void(JorvaneManager&, bool after)> around;
};

EngineSeams scaled_seams(FaultTableIbkrConcurrency& t, ScaledRun& run) {
  EngineSeams s = t.seams();
  s.try_scale_in = [&run](JorvaneManager& e, const std::string& tk, double last, double entry, double minutes) {
    if (run.around) run.around(e, false);
    const bool r = e._try_scale_in(tk, last, entry, minutes);
    if (run.around) run.around(e, true);
    return r;
  };
  return s;
}

void enter_scaled(FaultTableIbkrConcurrency& t, JorvaneManager& e) {
  e._scaling_enabled = true;
  e._max_scale_ins = 2;
  e._bp.update([](BrainParams& bp) { bp.t2_min_min = 0; });  // no five-minute wait for the tranche
  ASSERT_TRUE(platform::bool_or(t.enter(e), "ok", false));
  ASSERT_EQ(t.fake.position("ABCD"), ENTRY_QTY / 2);
  t.quote(10.30);
  t.on_turn = [&t](JorvaneManager&, int n) { t.quote(10.30, 150000 + 1000LL * n); };
}

// The trader's stop while the tranche's order is out at TWS (its replies held): the closing claim
// waits for the order's answer, the tranche is booked before the close, and the close sells every
// share; no order reaches TWS after the close.
TEST_F(FaultTableIbkrConcurrency, StopWhileATrancheOrderIsOutBuysNothingAfterTheClose) {
  connect();
  ScaledRun run;
  auto& e = make(scaled_seams(*this, run));
  enter_scaled(*this, e);
  std::thread presser;
  Json answer;
  run.around = [&](JorvaneManager& m, bool after) {
    if (after || presser.joinable()) return;
    // The claim's wait and the order's, in real time, until the release below.
    clock.set_io_grace(20s);
    fake.hold(3);
    presser = std::thread([&] {
      EXPECT_TRUE(eventually([&] { return fake.orders().size() > 3; }));  // the tranche reached TWS
      std::thread stopper([&] { answer = m.stop(); });
      EXPECT_TRUE(eventually([&] {
        std::lock_guard g(m._claim_mu);
        return !m._claimed_generation.empty();
      }));
      fake.release_held();
      stopper.join();
    });
  };
  run_monitor(e);
  ASSERT_TRUE(presser.joinable());
  presser.join();
  clock.set_io_grace(500ms);
  EXPECT_EQ(answer["message"], "JORVANE arrete");
  EXPECT_EQ(fake.position("ABCD"), 0);
  EXPECT_EQ(bought(), ENTRY_QTY / 2 + 60);
  long long last_buy = 0, first_close = 0;
  for (const auto& o : fake.orders()) {
    if (o.action == "BUY") last_buy = std::max(last_buy, o.id);
    if (o.action == "SELL" && o.order_type == "MKT" && first_close == 0) first_close = o.id;
  }
  EXPECT_GT(first_close, 0);
  EXPECT_LT(last_buy, first_close) << "an order went out after the close";
  EXPECT_EQ(count(e, "SCALE_T2"), 1);
  EXPECT_EQ(count(e, "ACTION_VOIDED"), 0);
  EXPECT_EQ(e.state(), JorvaneManager::S_IDLE);
  EXPECT_TRUE(e._position.get().is_null());
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "KILL_SWITCH");
  // The journal reads the trade's own fills: every share it bought, at what they cost, and its
  // figure the one the day counted.
  double cost = 0, proceeds = 0;
  for (const auto& o : fake.orders()) (o.action == "BUY" ? cost : proceeds) += o.filled * o.avg_price;
  EXPECT_EQ(j[0]["intended_qty"], ENTRY_QTY / 2 + 60);
  EXPECT_EQ(j[0]["fills_overscoped"], false);
  EXPECT_NEAR(j[0]["entry_real"].get<double>(), cost / (ENTRY_QTY / 2 + 60), 1e-4) << j[0].dump();
  EXPECT_NEAR(j[0]["exit_real"].get<double>(), proceeds / (ENTRY_QTY / 2 + 60), 1e-4) << j[0].dump();
  EXPECT_EQ(j[0]["pnl_source"], "broker");
  EXPECT_EQ(j[0]["fill_status"], "FILLED");
  expect_sound(e, ENTRY_QTY / 2 + 60);
}

// The tranche's limit rests at TWS and fills after the scale-in answered, before the monitor's
// next poll: the 60 shares get one stop (the scale-in's, when it books them at that poll), never
// a second one from the monitor's restore, and a fall under the stops leaves the account flat.
TEST_F(FaultTableIbkrConcurrency, ATrancheFilledBetweenTwoPollsGetsOneStop) {
  connect();
  ScaledRun run;
  auto& e = make(scaled_seams(*this, run));
  enter_scaled(*this, e);
  std::atomic<bool> overstopped{false};
  auto check = [&] {
    const auto now = fake.book("ABCD");
    if (now.sell_stops > std::max(now.position, 0LL)) overstopped = true;
  };
  int calls = 0;
  run.around = [&](JorvaneManager&, bool after) {
    check();
    if (!after && calls == 0) fake.set_fill_cap("ABCD", 0);  // the tranche will rest
    if (after && ++calls == 1) {
      ASSERT_EQ(count(e, "SCALE_PENDING"), 1);
      fake.set_fill_cap("ABCD", -1);
      for (const auto& o : fake.orders())
        if (o.action == "BUY" && o.id > 3 && working(o.status)) fake.fill_order(o.id);
      ASSERT_TRUE(eventually([&] { return fake.position("ABCD") == ENTRY_QTY / 2 + 60; }));
    }
    if (after && calls == 3) quote(9.00);  // under every stop: the engine's stop exit
  };
  on_turn = [&](JorvaneManager&, int n) {
    check();
    if (calls < 3) quote(10.30, 150000 + 1000LL * n);
  };
  run_monitor(e);
  check();
  EXPECT_FALSE(overstopped.load()) << "more shares under sell stops than held";
  EXPECT_EQ(count(e, "SCALE_PENDING"), 1);
  EXPECT_EQ(count(e, "SCALE_T2"), 1);
  EXPECT_EQ(count(e, "BROKER_STOP_RESTORED"), 0);
  const auto stops = orders_of("SELL", "STP LMT");
  ASSERT_EQ(stops.size(), 2u);  // the bracket's leg, then the tranche's own
  EXPECT_EQ(stops[0].quantity, ENTRY_QTY / 2);
  EXPECT_EQ(stops[1].quantity, 60);
  EXPECT_EQ(count(e, "STOP_HIT"), 1);
  EXPECT_EQ(bought(), ENTRY_QTY / 2 + 60);
  EXPECT_EQ(fake.position("ABCD"), 0);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "STOP_HIT");
  expect_sound(e, ENTRY_QTY / 2 + 60);
  for (const auto& x : fake.orders()) EXPECT_FALSE(working(x.status)) << x.id << " " << x.order_type;
}

// The model is slow while the monitor reads the tape in hold mode: it answers 429, 429, then
// nothing at all. Each hold reading makes one attempt without a retry wait and reads HOLD; the
// monitor keeps turning well inside the watchdog's 90 s, and the healthy position is neither
// closed nor touched. The watchdog runs beside it on its own thread, on a clock whose waits park
// until their deadline (the monitor's thread counts for it): time moves only while both wait, so
// the model's slow answers hold it still and the watchdog stays quiet.
TEST_F(FaultTableIbkrConcurrency, SlowModelDuringTheHoldReading) {
  testing::FakeMessagesApi api;
  core::AuthClientOptions ao;  // never logged in: the skill comes from the local folder
  ao.base_url = "http://127.0.0.1:" + std::to_string(FakeTws::unused_port());
  ao.token_file = dir / "dist" / "auth_token.json";
  ao.secrets = std::make_shared<platform::MemorySecretStore>();
  ao.clock = &clock;
  core::set_auth_client(std::make_shared<core::AuthClient>(ao));
  core::reset_skill_loader();
  std::filesystem::create_directories(dir / "skills" / "tape-reader");
  testing::write_text(dir / "skills" / "tape-reader" / "SKILL.md", "Tu lis le tape. Réponds en JSON.");
  platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
  // A stalled answer ends at the client's bound (real time, kept short here) inside the 30 s
  // hold budget.
  core::configure_claude_client({api.base_url(), 2000ms, 400ms, &clock});
  struct Restore {
    ~Restore() {
      core::set_auth_client(nullptr);
      core::configure_claude_client({});
      core::reset_skill_loader();
      platform::set_env_var("ANTHROPIC_API_KEY", "");
    }
  } restore;
  api.push_error(429, "rate_limit_error", "Number of request tokens has exceeded your rate limit");
  api.push_error(429, "rate_limit_error", "Number of request tokens has exceeded your rate limit");
  api.push_stall();

  connect();
  EngineSeams s = seams();
  s.run_tape_confirm = default_engine_seams(clock).run_tape_confirm;
  std::atomic<int> watchdog_runs{0};
  s.monitor_watchdog = [&watchdog_runs](JorvaneManager& m, const std::string& t, const std::string& g,
                                        const std::string& d) {
    ++watchdog_runs;
    m._monitor_watchdog(t, g, d);
  };
  auto& e = make(std::move(s));
  ASSERT_TRUE(platform::bool_or(enter(e), "ok", false));
  clock.set_wait_mode(platform::FakeClock::WaitMode::park);
  std::vector<double> turn_at;
  int prints = 0;
  on_turn = [&](JorvaneManager& m, int n) {
    turn_at.push_back(clock.epoch());
    quote(10.0, 150000 + 1000LL * n);  // a live market: the volume grows
    if (n == 1) clock.clear_waits();  // after the 20 s fill wait
    if (api.requests() >= 3 || n > 40) {
      m._active = false;  // every scripted answer was asked for
      return;
    }
    // The engine's trade feed exists from its first hold reading on: prints arrive on it.
    const auto subs = fake.requests_of(97);
    if (subs.empty()) return;
    const std::string req = subs.back().get("reqId");
    const long long t0 = static_cast<long long>(clock.epoch());
    for (int i = 0; i < 6; ++i)
      fake.send_fields({"99", req, "2", std::to_string(t0 - 5 + i), i % 2 ? "10.0" : "9.99", "100", "0", "ISLAND", ""});
    prints += 6;
    EXPECT_TRUE(eventually([&] { return ib->ts_buffer()->size("ABCD") >= static_cast<size_t>(prints); }));
  };
  {
    platform::Clock::Track track(clock);  // the monitor's thread: time waits for it too
    run_monitor(e);
  }
  jv->join_threads();  // the watchdog sees the session gone at its next look
  clock.set_wait_mode(platform::FakeClock::WaitMode::advance);

  EXPECT_EQ(watchdog_runs.load(), 1);
  EXPECT_EQ(api.requests(), 3u);
  for (const auto& w : clock.waits()) EXPECT_LT(w, platform::Duration(20s)) << "a retry wait in a hold reading";
  for (size_t i = 1; i < turn_at.size(); ++i) EXPECT_LT(turn_at[i] - turn_at[i - 1], 90.0) << "turn " << i;
  EXPECT_EQ(count(e, "TAPE_EXIT"), 0);
  EXPECT_EQ(count(e, "MONITOR_WATCHDOG"), 0);
  EXPECT_TRUE(orders_of("SELL", "MKT").empty());
  EXPECT_EQ(fake.position("ABCD"), ENTRY_QTY);
  EXPECT_TRUE(e._position.get().is_object());
  expect_sound(e);
}

}  // namespace
}  // namespace zetrona::engine::test
