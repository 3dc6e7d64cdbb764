// Whole trades on the real Interactive Brokers adapter over the fake TWS, whose prices, prints
// and book follow a path on the test's clock, with the engine's production seams. A stock session
// goes from the radar and the scan (the model's answer from the fake Messages API) through the
// approval, the focus, the bracket and the position monitor to the reconciled journal twice: once
// the engine takes its own TP1 partial (the broker's take-profit leg rests under the target),
// moves the stop to break-even and stops the runner out; once the broker's leg fills everything
// and the monitor finds the position gone. A forex short is monitored with its target and stop
// mirrored.
#include "analysis/daily_context.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/claude_client.hpp"
#include "core/journal.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/fake_tws.hpp"
#include "jorvane_session_fixture.hpp"
#include "platform/paths.hpp"
#include "selection/jorvane_prefilter.hpp"
#include "selection/jorvane_scan.hpp"

#include <gmock/gmock.h>

#include <cstdio>
#include <thread>

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeBar;
using testing::FakePricePoint;
using testing::FakeTape;
using testing::FakeTick;
using testing::FakeTws;

constexpr long long kVolume = 4'500'000;

// On parked waits time moves once every engine thread has waited this long in real time: room for
// a loopback answer, wider under the thread checker, which slows every thread.
#if defined(__SANITIZE_THREAD__)
constexpr auto kParkedGrace = 300ms;
constexpr int kUntilMs = 300000;
#else
constexpr auto kParkedGrace = 100ms;
constexpr int kUntilMs = 120000;
#endif

// A bar's time as TWS writes it (epoch seconds) for an Eastern wall time in December 2026.
std::string et(int day, int h, int m) {
  return std::to_string(static_cast<long long>(platform::to_epoch(platform::eastern_to_wall(2026, 12, day, h, m))));
}

struct JorvaneWholeTradeIbkrConcurrency : ScanFixture {
  FakeTws fake;
  testing::FakeMessagesApi api;
  std::unique_ptr<brokers::IBKRManager> ib;
  std::unique_ptr<JorvaneManager> jv;

  void SetUp() override {
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    core::set_journal_clock(&clock);
    clock.set_io_grace(500ms);
    // Waits park until their deadline: the shadow entry's 30-minute watch keeps its own cadence
    // beside the trade's waits instead of adding its sleeps to theirs.
    clock.set_wait_mode(platform::FakeClock::WaitMode::park);
    fake.set_clock(&clock);
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
    fake.add_contract({"WXYZ", 1002});
    // The forex orders wait on the adapter's loop in real time: kept well inside the clock's grace.
    brokers::IBKRManager::Options o;
    o.waits.snapshot = 200ms;
    // A quote is looked at every poll in real time on the loop: kept well inside the clock's grace.
    o.waits.quote_poll = 5ms;
    o.market.parent_settle = 30ms;
    o.market.order_check = 100ms;
    o.market.cancel_settle = 50ms;
    o.market.pnl_snapshot = 200ms;
    o.waits.close = 60s;  // other threads' waits move this clock while an order operation runs
    // A trade subscription counts as made after this real wait on the loop: inside the grace.
    o.waits.stream_confirm = 20ms;
    ib = std::make_unique<brokers::IBKRManager>(clock, o);
    ASSERT_TRUE(ib->connect("127.0.0.1", fake.port()).first);
  }
  void TearDown() override {
    jv.reset();  // its end also ends the shadow and post-exit watches
    ib->disconnect();
    core::set_journal_clock(nullptr);
    core::configure_claude_client({});
    core::_skill_cache().set("jorvane", "");
    core::reset_skill_loader();
    platform::set_env_var("ANTHROPIC_API_KEY", "");
    selection::clear_reentry_cache();
  }

  // The model service (the scan's ranking, the tape readings), the skills it is sent, and the
  // company data the scan reads: what the program reaches outside the broker.
  void outside_world() {
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 10000ms, &clock});
    core::_skill_cache().set("jorvane", "STOCK SKILL");
    std::filesystem::create_directories(dir / "skills" / "tape-reader");
    testing::write_text(dir / "skills" / "tape-reader" / "SKILL.md", "TAPE SKILL");
    core::reset_skill_loader();
    analysis::clear_cache();
    selection::clear_reentry_cache();
    selection::set_fund_cache(std::make_shared<selection::FundamentalsCache>(
        [](const std::string&) {
          selection::FundLookup l;
          l.ok = true;
          l.record["float_shares"] = 8e6;
          l.record["market_cap"] = 60e6;
          l.record["sector"] = "Healthcare";
          return l;
        },
        clock));
  }

  // `ticker` is the one top gainer: up 25 % on the day at 10.00, at many times its volume, hard
  // to borrow; its 5-minute bars flat at 9.80 since yesterday's close, its last 1-minute bars
  // climbing to 9.95, and buyers lifting the offer four times a second.
  void gainer(const std::string& ticker) {
    fake.set_scan("TOP_PERC_GAIN", {{ticker, "NASDAQ"}});
    fake.set_ticks(ticker, {{FakeTick::price, 6, "10.10"},
                            {FakeTick::price, 7, "8.00"},
                            {FakeTick::price, 9, "8.00"},
                            {FakeTick::generic, 46, "3.0"},
                            {FakeTick::generic, 89, "50000"}});
    std::vector<FakeBar> daily;
    for (int d = 1; d <= 30; ++d) {
      char day[16];
      std::snprintf(day, sizeof day, "202611%02d", d);
      daily.push_back({day, 7.9, 8.1, 7.8, 8.0, 100000});
    }
    fake.set_bars(ticker, "1 day", daily);
    std::vector<FakeBar> five;
    for (int i = 0; i < 12; ++i) five.push_back({et(18, 15, 5 * i), 9.79, 9.82, 9.78, 9.80, 50000});
    for (int i = 0; i < 6; ++i) five.push_back({et(21, 9, 30 + 5 * i), 9.79, 9.82, 9.78, 9.80, 150000});
    fake.set_bars(ticker, "5 mins", five);
    std::vector<FakeBar> one;
    for (int i = 0; i < 12; ++i) {
      const double c = i < 11 ? 9.40 + 0.04 * i : 9.95;
      one.push_back({et(21, 9, 48 + i), c - 0.01, c + 0.02, c - 0.02, c, 20000});
    }
    fake.set_bars(ticker, "1 min", one);
    quote(ticker, 10.0, 9.99, 10.01, FakeTape{4, 200, 1.0});
  }

  // The model's ranking: the ticker is a pump the trader must approve.
  void scan_answer(const std::string& ticker) {
    api.push_text(R"({"ranked": [{"ticker": ")" + ticker +
                      R"(", "score": 5, "verdict_class": "tradeable", "verdict_sub": "pump", "direction": "long",
          "entry": 10.0, "stop": 9.5, "target": 11.0, "catalyst": "FDA"}],
      "winner": null, "approval_candidate": ")" +
                      ticker + R"(", "approval_rationale": "pump sans historique"})",
                  testing::FakeUsage{2400, 350});
  }

  // From now on `ticker` trades at `last` with this touch and tape.
  void quote(const std::string& ticker, double last, double bid, double ask, FakeTape tape = {}) {
    fake.set_price_path(ticker, {FakePricePoint{clock.now(), last, bid, ask, kVolume, tape}});
  }
  // Waits (real time, bounded) for the engine's threads to reach `done`.
  static bool until(const std::function<bool()>& done, int max_ms = kUntilMs) {
    for (int i = 0; i < max_ms / 2; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  bool working(const std::string& key) {
    for (const auto& o : fake.orders())
      if (o.key == key && !o.what_if && o.status != "Filled" && o.status != "Cancelled") return true;
    return false;
  }
  double realized() const { return jv->_limits.counters().session_realized; }
  static Json journal_entry(const std::string& ticker) {
    for (const auto& e : core::_load_journal_raw())
      if (e.value("ticker", "") == ticker) return e;
    return nullptr;
  }
  // The events of `wanted` in the order they came.
  std::vector<std::string> sequence(const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& ev : jv->log_tail(1000))
      if (std::find(wanted.begin(), wanted.end(), ev.event) != wanted.end()) out.push_back(ev.event);
    return out;
  }

  // Starts a session and takes it to an open position: the radar finds the gainer hot and its
  // burst real, the scan asks the model, whose candidate waits for the approval; the approval
  // hands it to the focus, which watches a dip to just over the level it defends (so the plan's
  // stop stands; buyers still hold the bid) and enters with the bracket once the price is back
  // and buyers lift the offer.
  void enter(const std::string& ticker) {
    gainer(ticker);
    scan_answer(ticker);
    const size_t asked = api.received().size();
    const Json started = jv->start("SEMI_AUTO");
    ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
    ASSERT_TRUE(until([&] { return jv->_pending_approval.load() && count(*jv, "PENDING_APPROVAL") == 1; }))
        << ::testing::PrintToString(codes(*jv));
    EXPECT_THAT(detail(*jv, "PENDING_APPROVAL"), HasSubstr("pump sans historique"));
    EXPECT_THAT(detail(*jv, "PREGATE_HOT"), HasSubstr(ticker + " momentum 1-min"));
    ASSERT_EQ(api.received().size(), asked + 1);  // the scan's one model call
    EXPECT_EQ(api.received().back().body["system"][0]["text"], "STOCK SKILL");
    const Json approved = jv->approve_trade();
    ASSERT_TRUE(approved["ok"].get<bool>()) << approved.dump();
    quote(ticker, 9.51, 9.50, 9.52, FakeTape{4, 200, 0.7});
    ASSERT_TRUE(until([&] { return jv->_focus_low.load() <= 9.52; })) << ::testing::PrintToString(codes(*jv));
    quote(ticker, 10.0, 10.0, 10.0, FakeTape{4, 200, 1.0});
    ASSERT_TRUE(until([&] { return jv->state() == JorvaneManager::S_HOLD && fake.position(ticker) == 200; }))
        << ::testing::PrintToString(codes(*jv));
    EXPECT_EQ(count(*jv, "FOCUS_READY"), 1);
    EXPECT_THAT(detail(*jv, "FOCUS_READY"), HasSubstr("FORCE OK — tick accélère"));
    const Json p = jv->_position.get();
    EXPECT_EQ(p["entry"], 10.0);
    EXPECT_EQ(p["stop"], 9.5);
    EXPECT_EQ(p["target"], 11.0);
  }
};

// Every thread waits on its own deadline (parked waits), so the approval's time-out and the
// monitor's watchdog run beside the trade without ageing it.
TEST_F(JorvaneWholeTradeIbkrConcurrency, TheEngineTakesTp1ThenTheBrokerLegFillsTheNextTrade) {
  clock.set_wait_mode(platform::FakeClock::WaitMode::park);
  clock.set_io_grace(kParkedGrace);
  outside_world();
  jv = std::make_unique<JorvaneManager>(ib.get(), clock, default_engine_seams(clock));
  {
    SCOPED_TRACE("TP1 by the engine, the runner stopped at break-even");
    enter("ABCD");
    const auto legs = fake.orders();
    ASSERT_EQ(legs.size(), 3u);
    EXPECT_EQ(legs[2].lmt_price, "10.94");  // the take-profit leg rests 0.5 % under the target
    // The last reaches the target, the bid stays under the leg: only the engine can take it.
    quote("ABCD", 11.0, 10.90, 11.01, FakeTape{2, 100, 0.7});
    ASSERT_TRUE(until([&] { return jv->state() == JorvaneManager::S_RUNNER; })) << ::testing::PrintToString(codes(*jv));
    EXPECT_EQ(fake.position("ABCD"), 100);
    EXPECT_THAT(detail(*jv, "TP1_PARTIAL"), HasSubstr("Vendu 100 shares @ $10.9000 | garde 100 | stop → BE $10.0000"));
    // The legs went with the partial; one break-even stop protects the rest.
    std::vector<FakeTws::FakeOrder> stops;
    for (const auto& o : fake.orders())
      if (o.order_type == "STP LMT" && o.status == "Submitted") stops.push_back(o);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].aux_price, "10.0");
    EXPECT_EQ(stops[0].quantity, 100);
    // Just above the broker's stop, at the engine's: confirmed on two polls.
    quote("ABCD", 10.005, 10.0, 10.01, FakeTape{2, 100, 0.5});
    ASSERT_TRUE(until([&] { return count(*jv, "MONITOR_END") == 1 && jv->_position.get().is_null(); }))
        << ::testing::PrintToString(codes(*jv));
    EXPECT_EQ(sequence({"PREGATE_HOT", "PENDING_APPROVAL", "TRADE_APPROVED", "FOCUS_LOOP_START", "FOCUS_READY",
                        "ENTERED", "MONITOR_START", "TARGET_HIT", "TP1_PARTIAL", "RUNNER_START", "STOP_PENDING",
                        "STOP_HIT", "RECON_PARTIAL_LEGS", "PNL_PARTIAL_MERGED", "FINALIZED", "MONITOR_END"}),
              (std::vector<std::string>{"PREGATE_HOT", "PENDING_APPROVAL", "TRADE_APPROVED", "FOCUS_LOOP_START",
                                        "FOCUS_READY", "ENTERED", "MONITOR_START", "TARGET_HIT", "TP1_PARTIAL",
                                        "RUNNER_START", "STOP_PENDING", "STOP_HIT", "RECON_PARTIAL_LEGS",
                                        "PNL_PARTIAL_MERGED", "FINALIZED", "MONITOR_END"}));
    EXPECT_EQ(count(*jv, "MONITOR_WATCHDOG"), 0);
    EXPECT_EQ(count(*jv, "PENDING_TIMEOUT"), 0);
    EXPECT_EQ(fake.position("ABCD"), 0);
    EXPECT_FALSE(working("ABCD"));
    const Json e = journal_entry("ABCD");
    EXPECT_EQ(e["verdict_title"], "STOP_HIT");
    EXPECT_EQ(e["tp1_done"], true);
    // The engine's figure, added once to the day: the partial's 100 at 10.90 net of its
    // commission (89.00), then the rest rebuilt on the newest 100 sold at 10.00 less its sell's
    // commission and the whole entry's (-2.00).
    EXPECT_DOUBLE_EQ(e["pnl_zetrona"].get<double>(), 87.0);
    EXPECT_DOUBLE_EQ(realized(), 87.0);
    // The journal keeps the broker's realized figure beside it: its two reports, net of both
    // commissions as TWS reports them (the entry's in the average cost), 88.50 and -1.50.
    EXPECT_EQ(e["pnl_source"], "broker");
    EXPECT_DOUBLE_EQ(e["pnl"].get<double>(), 87.0);
    // The stop exit's 3-minute watch stores its verdict on the entry; it ends before the next
    // trade, whose waits it would otherwise share on this clock.
    ASSERT_TRUE(until([&] { return count(*jv, "POST_EXIT_WATCH") == 1; })) << ::testing::PrintToString(codes(*jv));
    EXPECT_THAT(detail(*jv, "POST_EXIT_WATCH"), HasSubstr("ABCD STOP_HIT — suivi 3min"));
    EXPECT_TRUE(journal_entry("ABCD")["post_exit"].is_object());
  }
  ASSERT_TRUE(until([&] { return jv->state() == JorvaneManager::S_IDLE && !jv->_active.load(); }))
      << ::testing::PrintToString(codes(*jv));
  const double after_first = realized();
  {
    SCOPED_TRACE("the broker's take-profit leg fills everything");
    enter("WXYZ");
    const size_t executions_read = fake.count(7);
    quote("WXYZ", 11.0, 10.95, 11.01, FakeTape{2, 100, 0.7});  // the bid reaches the leg
    ASSERT_TRUE(until([&] { return fake.position("WXYZ") == 0; }));
    ASSERT_TRUE(until([&] { return count(*jv, "MONITOR_END") == 1 && jv->_position.get().is_null(); }))
        << ::testing::PrintToString(codes(*jv));
    EXPECT_EQ(count(*jv, "FILL_PENDING"), 3);
    EXPECT_EQ(count(*jv, "POSITION_CLOSED"), 1);
    EXPECT_EQ(count(*jv, "TARGET_HIT"), 0);
    EXPECT_EQ(count(*jv, "PNL_RECONCILED"), 1);
    EXPECT_EQ(count(*jv, "FINALIZED"), 1);
    EXPECT_EQ(count(*jv, "MONITOR_WATCHDOG"), 0);
    EXPECT_GT(fake.count(7), executions_read);  // the exit was read back from the executions
    EXPECT_FALSE(working("WXYZ"));
    ASSERT_EQ(core::_load_journal_raw().size(), 2u);
    const Json e = journal_entry("WXYZ");
    EXPECT_EQ(e["verdict_title"], "FILLED_BY_BROKER");
    EXPECT_EQ(e["pnl_source"], "broker");
    // 200 sold by the leg at 10.94 against 200 bought at 10.00, less both commissions.
    EXPECT_DOUBLE_EQ(e["pnl"].get<double>(), 186.0);
    EXPECT_DOUBLE_EQ(realized(), after_first + 186.0);
  }
}

// The monitor runs on the test thread, so its polls fall at fixed times on the clock: the first
// 20 s after its start, then every 5 s; the path is laid out on them.
TEST_F(JorvaneWholeTradeIbkrConcurrency, ForexShortTakesNoWrongWayTargetAndItsStopIsMirrored) {
  const auto eur = testing::FakeContract::eur_usd();
  fake.add_contract(eur);
  fake.set_price_path("EUR.USD", {FakePricePoint{clock.now(), 1.0899, 1.0899, 1.0901, std::nullopt}});
  EngineSeams s = default_engine_seams(clock);
  s.position_monitor = [](JorvaneManager&) {};  // run below, on this thread
  s.monitor_watchdog = nullptr;
  jv = std::make_unique<JorvaneManager>(ib.get(), clock, std::move(s));
  jv->_market_mode.set("forex");
  jv->_active = true;
  jv->_state = JorvaneManager::S_FOCUS;
  jv->_candidate.set(Json{{"pair", "EURUSD"}, {"entry", 1.09}, {"stop", 1.095}, {"target", 1.08},
                          {"direction", "short"}, {"units", 20000}, {"score", 5}});
  const Json entered = jv->_enter_trade();
  ASSERT_TRUE(entered["ok"].get<bool>()) << entered.dump();
  ASSERT_EQ(fake.position("EUR.USD"), -20000);
  const Json p = jv->_position.get();
  const double entry = p["entry"].get<double>(), stop = p["stop"].get<double>(), target = p["target"].get<double>();
  ASSERT_LT(target, entry);
  ASSERT_GT(stop, entry);
  // Between the target and the entry for five polls (a long's target test would fire on every
  // one), then within 0.1 % under the stop, short of the broker's stop leg, for two.
  const double near_stop = platform::round_to(stop * 0.9995, 5);
  const auto t = clock.now();
  // After the exit (about t + 50 s) the pair falls on without the position, inside the
  // post-exit watch's 3 minutes.
  fake.set_price_path("EUR.USD", {FakePricePoint{t, 1.0880, 1.0879, 1.0881, std::nullopt},
                                  FakePricePoint{t + 42s, near_stop, near_stop, near_stop, std::nullopt},
                                  FakePricePoint{t + 150s, 1.0880, 1.0879, 1.0881, std::nullopt}});
  jv->_monitor_loop();
  EXPECT_EQ(count(*jv, "TARGET_HIT"), 0);
  EXPECT_EQ(count(*jv, "POSITION_CLOSED"), 0);  // the units were read: never an empty report
  EXPECT_EQ(count(*jv, "STOP_PENDING"), 1);
  EXPECT_EQ(count(*jv, "STOP_HIT"), 1);
  EXPECT_THAT(detail(*jv, "STOP_HIT"), HasSubstr("(confirmé sur 2 polls)"));
  EXPECT_EQ(fake.position("EUR.USD"), 0);
  EXPECT_FALSE(working("EUR.USD"));
  bool bought_back = false;
  for (const auto& o : fake.orders())
    bought_back = bought_back || (o.action == "BUY" && o.order_type == "MKT" && o.quantity == 20000 &&
                                  o.status == "Filled");
  EXPECT_TRUE(bought_back);
  const Json j = core::_load_journal_raw();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["verdict_title"], "STOP_HIT");
  EXPECT_EQ(j[0]["direction"], "short");
  // A short's loss on its 20,000 units as the broker priced them at the last poll.
  EXPECT_NEAR(j[0]["pnl"].get<double>(), (entry - near_stop) * 20000, 0.01) << j[0].dump();
  // The post-exit watch reads the pair through the forex quote (a stock quote never prices it)
  // and finds the continuation the stop missed: (base - low) / base for a short.
  jv->join_threads();
  ASSERT_EQ(count(*jv, "POST_EXIT_WATCH"), 1) << ::testing::PrintToString(codes(*jv));
  const Json post = core::_load_journal_raw()[0]["post_exit"];
  ASSERT_TRUE(post.is_object()) << core::_load_journal_raw()[0].dump();
  const double base = post["base"].get<double>(), low = post["extreme"].get<double>();
  EXPECT_NEAR(base, near_stop, 0.0003);
  EXPECT_NEAR(low, 1.0880, 0.00011);  // the pair's touch after the fall
  EXPECT_NEAR(post["follow_through_pct"].get<double>(), (base - low) / base * 100.0, 0.006);
  EXPECT_EQ(post["verdict"], "continuation manquée");
}

}  // namespace
}  // namespace zetrona::engine::test
