// The verified close, the reconciled finalisation and the journal sweep, on the in-process broker.
#include "engine/jorvane_trade_fixture.hpp"

#include "brokers/records.hpp"
#include "core/telegram_notify.hpp"
#include "fakes/fake_telegram.hpp"
#include "platform/numbers.hpp"
#include "platform/secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zetrona::engine::test {
namespace {

using ::testing::HasSubstr;

// A broker whose fills report shows the last exit row only from its third read on.
class LateExitBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  int reads = 0;
  Json get_fills(const std::string& ticker, const Json& since = nullptr) override {
    Json r = SimBroker::get_fills(ticker, since);
    if (++reads >= 3 || !r.contains("fills")) return r;
    // Rebuild the report without the newest SELL row.
    brokers::FillsReport rep;
    rep.queried = true;
    rep.broker = "IBKR";
    rep.message = "ok";
    int last_sell = -1;
    for (int i = 0; i < static_cast<int>(r["fills"].size()); ++i)
      if (r["fills"][i]["side"] == "SELL") last_sell = i;
    for (int i = 0; i < static_cast<int>(r["fills"].size()); ++i) {
      if (i == last_sell) continue;
      const Json& f = r["fills"][i];
      brokers::FillRow row;
      row.side = f["side"] == "BUY" ? brokers::Side::buy : brokers::Side::sell;
      row.price = f["price"].get<double>();
      row.qty = f["qty"].get<double>();
      row.time = f["time"].get<std::string>();
      row.commission = f["commission"].get<double>();
      rep.fills.push_back(row);
    }
    return rep.to_json();
  }
};

// A broker that reports its realized P&L with the fills, and whose fills cannot be read while
// `down` is set (the read fails as a time-out does).
class FillsOutageBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  std::atomic<bool> down{false};
  Json get_fills(const std::string& ticker, const Json& since = nullptr) override {
    if (!down) {
      Json r = SimBroker::get_fills(ticker, since);
      const Json &in = r["buys"], &out = r["sells"];
      if (in.is_object() && out.is_object())
        r["realized_pnl"] = platform::round_to(
            (out["avg_price"].get<double>() - in["avg_price"].get<double>()) * out["qty"].get<double>() -
                r["commission"].get<double>(),
            2);
      return r;
    }
    brokers::FillsReport rep;
    rep.broker = name();
    rep.message = "Timeout lecture des fills";
    return rep.to_json();
  }
};

using CloseTest = TradeFixture;

// The trader's bot at a fake Telegram: the alerts go there on tasks the test waits for.
struct TelegramBot {
  static constexpr const char* kToken = "123456:AAH-closeTOKEN";
  testing::FakeTelegram bot{kToken, "42"};
  platform::TrackedExecutor executor;
  TelegramBot() {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    secrets->set("telegram_bot_token", kToken);
    core::set_secret_store(secrets);
    core::update_config([&](Json& c) {
      c["telegram_chat_id"] = "42";
      c["telegram_api_url"] = bot.base_url();
    });
    core::set_telegram_executor(&executor);
  }
  ~TelegramBot() {
    executor.wait_idle();
    core::set_telegram_executor(nullptr);
  }
  std::vector<testing::FakeTelegram::Message> messages() {
    executor.wait_idle();
    return bot.messages();
  }
};

// 100 bought at 2.00, 50 sold at the target (2.20), the rest stopped at 2.10: the exit is rebuilt
// on the newest 50 sold shares and the partial is added once, even when the exit's own fill shows
// up late in the fills reports (the partial's sell alone never passes for the exit).
TEST_F(CloseTest, PartialThenExitIsRebuiltOnTheRestAndThePartialCountsOnce) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "late exit fill" : "exit fill at once");
    LateExitBroker broker(clock, "IBKR");
    core::save_config({{"lang", "fr"}});
    EngineSeams s = trade_seams();
    jv = std::make_unique<JorvaneManager>(late ? static_cast<brokers::BrokerAdapter*>(&broker)
                                               : static_cast<brokers::BrokerAdapter*>(&ibkr),
                                          clock, s);
    SimBroker& b = late ? broker : ibkr;
    auto& e = *jv;
    const double realized0 = realized();
    // open() works on `ibkr`; do the same on the broker in use.
    b.set_spread("ABC", 0.0);
    b.set_price("ABC", 2.00);
    b.place_limit_order("ABC", 100, 2.05);
    const double t0 = clock.epoch();
    clock.advance(std::chrono::seconds(1));
    e._position.set(Json{{"ticker", "ABC"}, {"qty", 100}, {"entry_qty", 100}, {"direction", "long"},
                         {"entry", 2.0}, {"stop", 1.9}, {"target", 2.2}, {"order_id", 7}, {"entry_time", t0}});
    e._active = true;
    e._state = JorvaneManager::S_RUNNER;
    clock.advance(std::chrono::seconds(5));
    b.set_price("ABC", 2.20);
    b.partial_close("ABC", 50, "long");
    e._position.update([](Json& p) {
      p["qty"] = 50;
      p["partial_pnl"] = 9.75;  // (2.20 - 2.00) x 50 - 0.25
    });
    e._tp1_done = true;
    clock.advance(std::chrono::seconds(60));
    b.set_price("ABC", 2.10);

    ASSERT_TRUE(e._close_after_fill("ABC", 4.0, "STOP_HIT"));

    // (2.10 - 2.00) x 50 - 0.25 (the exit's sell) - 0.50 (the whole buy: the partial's net
    // carries only its own sell) + the partial 9.75: every commission of the trade counted once.
    EXPECT_EQ(count(e, "RECON_PARTIAL_LEGS"), 1);
    EXPECT_THAT(detail(e, "RECON_REBUILT"), HasSubstr("50 actions @ $2.1000 (entrée $2.0) = $4.25"));
    EXPECT_THAT(detail(e, "PNL_PARTIAL_MERGED"), HasSubstr("→ P&L trade $14.00"));
    EXPECT_DOUBLE_EQ(realized() - realized0, 14.0);
    Json j = journal();
    ASSERT_GE(j.size(), 1u);
    EXPECT_DOUBLE_EQ(j[0]["pnl"].get<double>(), 14.0);
    EXPECT_EQ(j[0]["unconfirmed_close"], false);
    EXPECT_EQ(b.position("ABC"), 0);
    if (late) {
      EXPECT_EQ(broker.reads, 3);
    }
    EXPECT_TRUE(e._position.get().is_null());
    EXPECT_EQ(e.state(), JorvaneManager::S_IDLE);
    jv->join_threads();
    jv.reset();
  }
}

// A trade closed while the broker's fills could not be read is journalled on the engine's
// estimate. The sweep offers a direct trade (journal source "zetrona_ai") to the broker as it does
// an engine trade, and both end on the broker's figure.
TEST_F(CloseTest, TheSweepReconcilesADirectTradeClosedOnTheEstimateLikeAnEngineTrade) {
  struct Row {
    const char* scan_source;
    const char* journal_source;
  };
  for (const Row& row : {Row{"jorvane", "jorvane"}, Row{"manual", "zetrona_ai"}}) {
    SCOPED_TRACE(row.scan_source);
    FillsOutageBroker broker(clock, "IBKR");
    jv = std::make_unique<JorvaneManager>(&broker, clock, trade_seams());
    auto& e = *jv;
    broker.set_spread("ABC", 0.0);
    broker.set_price("ABC", 2.00);
    const double t0 = clock.epoch();
    broker.place_limit_order("ABC", 100, 2.05);
    clock.advance(std::chrono::seconds(1));
    e._position.set(Json{{"ticker", "ABC"}, {"qty", 100}, {"entry_qty", 100}, {"direction", "long"},
                         {"entry", 2.0}, {"signal_entry", 2.0}, {"posted_limit", 2.05}, {"stop", 1.9},
                         {"target", 2.4}, {"entry_time", t0}, {"scan_source", row.scan_source}});
    e._active = true;
    e._state = JorvaneManager::S_HOLD;
    clock.advance(std::chrono::seconds(60));
    broker.set_price("ABC", 2.10);
    broker.down = true;
    ASSERT_TRUE(e._close_after_fill("ABC", 12.34, "TAPE_EXIT"));
    EXPECT_EQ(count(e, "PNL_ESTIMATE"), 1);
    Json j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["source"], row.journal_source);
    EXPECT_EQ(j[0]["pnl"], 12.34);
    EXPECT_TRUE(j[0]["pnl_source"].is_null());

    // The fills come back: the sweep reads them and the entry takes the broker's figure.
    broker.down = false;
    EXPECT_EQ(e.reconcile_journal(), 1);
    j = journal();
    EXPECT_EQ(j[0]["pnl_source"], "broker");
    EXPECT_EQ(j[0]["pnl_zetrona"], 12.34);
    EXPECT_DOUBLE_EQ(platform::num_or(j[0], "fill_exit", 0.0), 2.10);
    EXPECT_DOUBLE_EQ(platform::num_or(j[0], "pnl", 0.0), 9.0);  // (2.10 - 2.00) x 100 - 0.50 - 0.50
    EXPECT_EQ(count(e, "JOURNAL_RECONCILED"), 1);
    // Once on the broker's figure it is not offered again.
    EXPECT_EQ(e.reconcile_journal(), 0);
    jv->join_threads();
    jv.reset();
    core::_save_journal_raw(Json::array());
    save_counters(0.0, 0);
  }
}

// Reconciliation of the fills window: a window holding an earlier trade's sells (300 sold for
// 100 bought), one share more than bought (within the 2 % tolerance), and a scaled trade priced
// at its average entry.
TEST_F(CloseTest, FillsWindowCases) {
  struct Case {
    const char* name;
    double extra_before;  // shares of an earlier trade bought before the entry and sold inside the window
    double scale_in;      // shares added at 2.20 after the entry
    double filled;        // shares the entry order filled of its 100 (0: all), its limit 2.05 filling at 2.00
    double expected_pnl;
    const char* event;    // the reconciliation event expected ("" none)
  };
  const Case cases[] = {
      // newest 100 sold at 2.10: 10.00 - 0.50 - 0.50
      {"overscoped", 200, 0, 0, 9.0, "RECON_OVERSCOPED"},
      // 101 sold at 2.10 against 2.00: 10.10 - 1.005 of the report's commission
      {"101 for 100", 1, 0, 0, 9.1, ""},
      // 150 at an average 2.0667, sold at 2.10: 5.00 - 1.50
      {"scaled", 0, 50, 0, 3.5, ""},
      // the entry bought 40 of its 100 at 2.00 and the close withdrew the rest: 40 sold at 2.10
      // against what the fills paid, never the posted limit: 4.00 - 0.20 - 0.20
      {"entry filled in part", 0, 0, 40, 3.6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& e = make();
    if (c.extra_before > 0) {
      ibkr.set_spread("ABC", 0.0);
      ibkr.set_price("ABC", 1.50);
      ibkr.place_limit_order("ABC", c.extra_before, 1.55);
      clock.advance(std::chrono::seconds(30));
    }
    if (c.filled > 0) ibkr.cap_next_limit_fill("ABC", c.filled);
    open("ABC", 100, 2.00, 1.90, 2.40);
    if (c.filled > 0) e._position.update([](Json& p) { p["entry"] = p["posted_limit"] = 2.05; });
    if (c.extra_before > 1) ibkr.place_limit_order("ABC", -c.extra_before, 1.95);  // the earlier trade's exit
    if (c.scale_in > 0) {
      at_price("ABC", 2.20, 30);
      ibkr.place_limit_order("ABC", c.scale_in, 2.25);
      e._scale_ins_done = 1;
      e._position.update([&](Json& p) { p["qty"] = 100 + c.scale_in; });
    }
    at_price("ABC", 2.10, 60);
    ASSERT_TRUE(e._close_after_fill("ABC", 1.0, "TAPE_EXIT"));
    EXPECT_DOUBLE_EQ(journal()[0]["pnl"].get<double>(), c.expected_pnl);
    EXPECT_DOUBLE_EQ(realized(), c.expected_pnl);
    for (const char* code : {"RECON_OVERSCOPED", "RECON_PARTIAL_LEGS"})
      EXPECT_EQ(count(e, code), std::string(c.event) == code ? 1 : 0) << code;
    EXPECT_EQ(count(e, "PNL_RECONCILED"), 1);
    EXPECT_EQ(ibkr.position("ABC"), 0);
    jv->join_threads();
    jv.reset();
    core::_save_journal_raw(Json::array());
    save_counters(0.0, 0);
    clock.advance(std::chrono::hours(1));
  }
}

// A close that stays open after two attempts: the banner, the journal's unconfirmed mark, no
// realized change, and a broker stop on what is left. The sweep lifts the banner only once the
// broker reads the ticker flat, not on a fill alone.
TEST_F(CloseTest, CloseNotFlatTwiceRaisesTheBannerAndTheSweepLiftsItOnlyWhenFlat) {
  TelegramBot phone;
  auto& e = make();
  open("ABC", 100, 2.00, 1.90, 2.40);
  at_price("ABC", 1.95, 30);
  ibkr.fail_next_close(100.0, "Fermeture non confirmée", 2);

  ASSERT_TRUE(e._close_after_fill("ABC", -5.0, "STOP_HIT"));
  EXPECT_EQ(count(e, "CLOSE_RETRY"), 1);
  EXPECT_THAT(detail(e, "CLOSE_FAILED"), HasSubstr("(100 actions encore ouvertes)"));
  EXPECT_EQ(level(e, "UNCONFIRMED_CLOSE"), "ERROR");
  Json cf = e._close_failed.get();
  ASSERT_TRUE(cf.is_object());
  EXPECT_EQ(cf["ticker"], "ABC");
  EXPECT_EQ(cf["remaining"], 100.0);
  EXPECT_EQ(realized(), 0.0);
  EXPECT_EQ(journal()[0]["unconfirmed_close"], true);
  EXPECT_EQ(e.status_dict()["close_failed"]["ticker"], "ABC");
  // The trader's phone gets the alert once, with the ticker, the reason and what is still open.
  const auto alerts = phone.messages();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].chat_id, "42");
  EXPECT_EQ(alerts[0].text, core::_fmt_close_failed("ABC", "STOP_HIT", 100.0));
  EXPECT_THAT(alerts[0].text, HasSubstr("FERMETURE ÉCHOUÉE\nABC (STOP_HIT)\nPosition possiblement encore OUVERTE : "
                                        "100 actions."));
  EXPECT_TRUE(phone.bot.violations().empty());
  // The 100 shares are still held and sit under a broker stop at the risk stop.
  EXPECT_EQ(ibkr.position("ABC"), 100);
  auto working = ibkr.working_orders("ABC");
  ASSERT_EQ(working.size(), 1u);
  EXPECT_EQ(working[0].kind, SimBroker::Kind::stop);
  EXPECT_DOUBLE_EQ(working[0].qty, 100);
  EXPECT_DOUBLE_EQ(working[0].price, 1.90);
  EXPECT_EQ(e.state(), JorvaneManager::S_IDLE);  // never re-armed
  EXPECT_TRUE(e._close_failed_blocks_entry());

  // Half is sold by hand: a fill, but the ticker is not flat. It is not the trade's exit: the
  // entry stays unconfirmed and the banner stays.
  ibkr.partial_close("ABC", 50, "long");
  EXPECT_EQ(e.reconcile_journal(), 0);
  EXPECT_EQ(journal()[0]["unconfirmed_close"], true);
  EXPECT_TRUE(e._close_failed.get().is_object());
  // The rest goes: now the broker reads flat and the sweep lifts the banner.
  at_price("ABC", 1.96, 10);
  ibkr.close_position("ABC", "long", true);
  EXPECT_EQ(e.reconcile_journal(), 1);
  EXPECT_TRUE(e._close_failed.get().is_null());
  EXPECT_EQ(count(e, "CLOSE_FAILED_RESOLVED"), 1);
  EXPECT_FALSE(e._close_failed_blocks_entry());
}

// The monitor confirms its stop and the broker answers both close orders with an empty record
// (neither `flat` nor `ok`) while the shares stay held: the trade is never finalised as flat. The
// banner goes up, the trader's phone is alerted, the day's realized P&L does not move, and what
// is held goes under a broker stop at the risk stop.
TEST_F(CloseTest, AnEmptyCloseAnswerLeavesTheMonitorsTradeUnconfirmed) {
  struct EmptyCloseBroker : SimBroker {
    using SimBroker::SimBroker;
    int closes = 0;
    Json close_position(const std::string&, const std::string&, bool) override {
      ++closes;
      return Json::object();
    }
  };
  TelegramBot phone;
  EmptyCloseBroker broker(clock, "IBKR");
  EngineSeams s = trade_seams();
  int turns = 0;
  s.get_live_quote = [&](JorvaneManager& j, const std::string&) {
    if (++turns > 100) j._active = false;  // a bound on the turns should the close never end
    return Json::object();
  };
  jv = std::make_unique<JorvaneManager>(&broker, clock, s);
  auto& e = *jv;
  broker.set_spread("ABC", 0.0);
  broker.set_price("ABC", 2.00);
  broker.place_limit_order("ABC", 100, 2.05);
  e._position.set(Json{{"ticker", "ABC"}, {"qty", 100}, {"entry_qty", 100}, {"direction", "long"}, {"entry", 2.0},
                       {"stop", 1.9}, {"target", 2.4}, {"order_id", 7}, {"entry_time", clock.epoch()},
                       {"trade_counted", true}});
  e._active = true;
  e._state = JorvaneManager::S_HOLD;
  const auto now = clock.now();
  broker.set_price_path("ABC", {{now, 2.00}, {now + std::chrono::seconds(20), 1.901}});  // at the stop, above the broker's
  e._monitor_loop();

  EXPECT_EQ(count(e, "STOP_HIT"), 1);
  EXPECT_EQ(broker.closes, 2);
  EXPECT_EQ(count(e, "CLOSE_RETRY"), 1);
  EXPECT_EQ(count(e, "CLOSE_FAILED"), 1);
  EXPECT_EQ(count(e, "UNCONFIRMED_CLOSE"), 1);
  EXPECT_EQ(count(e, "PNL_ESTIMATE"), 1);
  EXPECT_EQ(count(e, "PNL_RECONCILED"), 0);
  const Json cf = e._close_failed.get();
  ASSERT_TRUE(cf.is_object());
  EXPECT_EQ(cf["ticker"], "ABC");
  EXPECT_EQ(cf["reason"], "STOP_HIT");
  const Json j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["unconfirmed_close"], true);
  EXPECT_EQ(realized(), 0.0);
  EXPECT_EQ(e.state(), JorvaneManager::S_IDLE);  // never re-armed
  const auto alerts = phone.messages();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0].text, HasSubstr("FERMETURE ÉCHOUÉE\nABC (STOP_HIT)"));
  EXPECT_EQ(broker.position("ABC"), 100);
  const auto working = broker.working_orders("ABC");
  ASSERT_EQ(working.size(), 1u);
  EXPECT_EQ(working[0].kind, SimBroker::Kind::stop);
  EXPECT_DOUBLE_EQ(working[0].qty, 100);
  EXPECT_DOUBLE_EQ(working[0].price, 1.90);
  EXPECT_TRUE(e._close_failed_blocks_entry());
  e.join_threads();
  jv.reset();
}

// Unconfirmed answers: an exception, a null-like record, `ok` false without `flat`.
TEST_F(CloseTest, AnAnswerWithoutFlatOrAnExceptionIsNeverFlat) {
  auto& e = make();
  open("ABC", 100, 2.00, 1.90, 2.40);
  ibkr.throw_next_close("socket fermée");
  auto [res, flat] = e._close_verified("ABC", "long", "STOP_HIT");
  EXPECT_FALSE(flat);
  EXPECT_THAT(detail(e, "CLOSE_ERROR"), HasSubstr("ABC STOP_HIT — socket fermée"));
  EXPECT_EQ(ibkr.position("ABC"), 100);
  ibkr.set_connected(false);  // {ok false, flat false, remaining -1}
  auto [res2, flat2] = e._close_verified("ABC", "long", "STOP_HIT");
  EXPECT_FALSE(flat2);
  EXPECT_EQ(count(e, "CLOSE_RETRY"), 1);
}

// Which exits start the post-exit watch, and its verdict on the move after the exit.
TEST_F(CloseTest, PostExitWatchStartsOnTapeAndStopExitsAndJudgesTheFollowThrough) {
  struct Case {
    const char* reason;
    double peak;  // the highest price within 3 minutes after a first read of 5.00
    const char* verdict;  // "" when no watch
    double follow;
  };
  const Case cases[] = {{"STOP_HIT", 5.03, "continuation manquée", 0.6},
                        {"TAPE_EXIT_RUNNER", 5.02, "sortie OK", 0.4},
                        {"KILL_SWITCH", 5.03, "", 0},
                        {"FORCE_CLOSE_EOD", 5.03, "", 0},
                        {"FLASH_CLOSE_MOBILE", 5.03, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto& e = make();
    open("ABC", 100, 5.00, 4.80, 5.50);
    at_price("ABC", 5.00, 10);
    const auto now = clock.now();
    ibkr.set_price_path("ABC", {{now, 5.00}, {now + std::chrono::seconds(40), c.peak},
                                {now + std::chrono::seconds(100), 4.99}});
    ASSERT_TRUE(e._close_after_fill("ABC", 0.0, c.reason));
    e.join_threads();
    Json entry = journal()[0];
    if (std::string(c.verdict).empty()) {
      EXPECT_EQ(count(e, "POST_EXIT_WATCH"), 0);
      EXPECT_TRUE(entry["post_exit"].is_null());
    } else {
      EXPECT_THAT(detail(e, "POST_EXIT_WATCH"), HasSubstr(std::string("→ ") + c.verdict));
      Json pe = entry["post_exit"];
      ASSERT_TRUE(pe.is_object()) << entry.dump();
      EXPECT_EQ(pe["reason"], c.reason);
      EXPECT_DOUBLE_EQ(pe["base"].get<double>(), 5.0);
      EXPECT_DOUBLE_EQ(pe["extreme"].get<double>(), c.peak);
      EXPECT_DOUBLE_EQ(pe["follow_through_pct"].get<double>(), c.follow);
      EXPECT_EQ(pe["verdict"], c.verdict);
      EXPECT_EQ(pe["window_min"], 3);
    }
    jv.reset();
    core::_save_journal_raw(Json::array());
    clock.advance(std::chrono::hours(1));
  }
}

// A profitable intraday exit goes on the watchlist and re-arms a continuous session; a
// zero-P&L exit is a "profit" for the re-entry veto. The sweep without a broker reads nothing.
TEST_F(CloseTest, FinalisationRearmsAContinuousSessionAndFeedsTheWatchlist) {
  auto& e = make();
  e._continuous_session = true;
  open("ABC", 100, 2.00, 1.90, 2.40);
  at_price("ABC", 2.30, 60);
  ASSERT_TRUE(e._close_after_fill("ABC", 30.0, "TARGET_HIT"));
  EXPECT_EQ(count(e, "REARM"), 1);
  EXPECT_EQ(e.state(), JorvaneManager::S_SCANNING);
  bool listed = false;
  for (const auto& w : e.get_watchlist())
    if (w["ticker"] == "ABC") listed = w["reason"] == "profitable_exit";
  EXPECT_TRUE(listed);
  e._active = false;
  e._stop_monitor.set();
  e.join_threads();

  JorvaneManager none(nullptr, clock, trade_seams());
  EXPECT_EQ(none.reconcile_journal(false), 0);
}

}  // namespace
}  // namespace zetrona::engine::test
