// One whole trade on the in-process broker, through the engine's production seams: the stock scan
// asks the model (the fake Messages API) and its answer goes through the scan-results code, the
// trader approves at the push, the focus waits for the real gardien and the real tick burst on the
// broker's prints, the entry sends its bracket, the monitor takes the partial at the target and
// runs the rest until it exits, and the finalisation reconciles the fills and writes the journal.
// Only the outside world is faked: the broker, the model service and the company data.
#include "core/claude_client.hpp"
#include "core/journal.hpp"
#include "engine/jorvane_trade_fixture.hpp"
#include "fakes/fake_messages_api.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "selection/jorvane_postmortem.hpp"
#include "selection/jorvane_scan.hpp"
#include "selection/postmortem_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace zetrona::engine::test {
namespace {

using ::testing::HasSubstr;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* T = "ACME";
constexpr double P0 = 4.998;      // the price at the scan (bid 4.996, ask 5.000)
constexpr double SPREAD = 0.004;  // absolute

// The market the engine trades in: the simulated broker, whose quotes also carry the day's volume,
// growing with the clock as trades print.
class Market : public SimBroker {
 public:
  Market(platform::Clock& clock, double t0) : SimBroker(clock, "IBKR"), _clk(clock), _t0(t0) {}
  Json get_quote(const std::string& ticker) override {
    Json q = SimBroker::get_quote(ticker);
    if (q.is_object() && !q.empty()) q["volume"] = 2'000'000 + static_cast<long long>(400 * (_clk.epoch() - _t0));
    return q;
  }

 private:
  platform::Clock& _clk;
  double _t0;
};

brokers::BrokerBar bar(double start, double open, double high, double low, double close, long long volume) {
  brokers::BrokerBar b;
  b.date = static_cast<long long>(start);
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  b.volume = volume;
  return b;
}

struct WholeTradeTest : TradeFixture {
  zetrona::testing::FakeMessagesApi api;
  const double t0 = clock.epoch();
  Market market{clock, t0};
  std::atomic<bool> approved{false};

  WholeTradeTest() {
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), std::chrono::milliseconds(2000), std::chrono::milliseconds(10000),
                                   &clock});
    core::_skill_cache().set("jorvane", "STOCK SKILL");
    std::filesystem::create_directories(dir / "skills" / "tape-reader");
    zetrona::testing::write_text(dir / "skills" / "tape-reader" / "SKILL.md", "TAPE SKILL");
    core::reset_skill_loader();
    selection::set_fund_cache(std::make_shared<selection::FundamentalsCache>(
        [](const std::string&) {
          selection::FundLookup l;
          l.ok = true;
          l.record["float_shares"] = 8e6;
          l.record["market_cap"] = 60e6;
          return l;
        },
        clock));
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 2000}, {"risk", 1}}}});
    market.set_tier("TIER_1");
    market.set_spread(T, SPREAD);
    market.set_price(T, P0);
    market.set_gainers(Json::array({Json{{"ticker", T}, {"change_pct", 12.0}, {"relvol", 20.0}}}));
    market.set_volume_profile(T, {{"cum_volume", 2'000'000}, {"avg_vol_30d", 100'000}, {"change_pct", 12.0},
                                  {"prev_close", 4.46}});
    // Twelve complete 5-minute bars flat at 4.90 (the price rides 2 % over the EMA9) and twelve
    // 1-minute bars climbing to the price, the last one still forming.
    const double now = clock.epoch();
    std::vector<brokers::BrokerBar> b5, b1;
    const double first5 = std::floor(now / 300) * 300 - 300 * 12;
    for (int i = 0; i < 12; ++i) b5.push_back(bar(first5 + 300 * i, 4.90, 4.92, 4.88, 4.90, 50'000));
    const double first1 = std::floor(now / 60) * 60 - 60 * 11;
    for (int i = 0; i < 12; ++i) {
      const double c = 4.95 + 0.004 * i;
      b1.push_back(bar(first1 + 60 * i, c - 0.002, c + 0.002, c - 0.004, c, 20'000));
    }
    market.set_bars(T, "5 mins", b5);
    market.set_bars(T, "1 min", b1);
    // Buyers lifting the offer for the first minute: what the focus's tick burst reads.
    for (int i = 0; i < 240; ++i) {
      brokers::TapeTrade p;
      p.price = P0 + SPREAD / 2;
      p.qty = 200;
      p.side = brokers::Side::buy;
      p.seq = i + 1;
      market.schedule_print(T, clock.now() + std::chrono::milliseconds(250 * i), p);
    }
  }
  ~WholeTradeTest() override {
    if (jv) {
      jv->_active = false;
      jv->_stop_monitor.set();
      jv->join_threads();
      jv.reset();
    }
    core::configure_claude_client({});
    core::_skill_cache().set("jorvane", "");
    core::reset_skill_loader();
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }

  // The engine on the market with every production seam; the trader approves at the push.
  JorvaneManager& engine() {
    jv = std::make_unique<JorvaneManager>(&market, clock, default_engine_seams(clock));
    jv->add_listener([this](const Json&) {
      if (approved.load() || !jv->_pending_approval.load()) return;
      const auto last = jv->log_tail(1);
      if (last.empty() || last.back().event != "PENDING_APPROVAL") return;
      approved = true;
      // The watchdog keeps its rule with a wider threshold (set after the approval's reload of
      // the parameters): on the test's clock every thread's wait moves time for all, so the
      // 30-minute shadow watch ages the monitor's last turn at once.
      jv->_bp.update([](BrainParams& p) { p.monitor_watchdog_s = 4 * 3600.0; });
      jv->approve_trade();
    });
    return *jv;
  }

  // One scan cycle of an active session, as the scan loop runs it after its radar.
  void scan(JorvaneManager& e, const std::string& answer) {
    api.push_text(answer, zetrona::testing::FakeUsage{2400, 350});
    {
      std::lock_guard g(e._lock);
      e._active = true;
      e._state = JorvaneManager::S_SCANNING;
    }
    JorvaneManager::ScanCycle c;
    c.session_id = e._scan_session_id.load();
    c.number = 1;
    ScanRequest req;
    req.broker = &market;
    req.max_candidates = std::max(1, e.brain_params().max_candidates);
    req.add_to_watchlist = [&e](const std::string& t, const std::string& reason, double score, double prev_high,
                                const std::string& catalyst, double min_relvol) {
      e._add_to_watchlist(t, reason, score, prev_high, catalyst, min_relvol);
    };
    const std::string text = e._seams.run_jorvane_scan(req);
    const Json parsed = Json::parse(text);
    ASSERT_EQ(parsed["status"], "ok") << parsed.dump(1);
    e._handle_scan_answer(text, c);
  }

  // Waits (on the engine's own progress, never on a timer) until `done` holds.
  template <class F>
  static bool until(F done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The price of the ticker from `after` on.
  void price_from(std::vector<std::pair<platform::Duration, double>> steps) {
    std::vector<SimBroker::PricePoint> path{{clock.now(), P0}};
    const auto now = clock.now();
    for (auto [after, px] : steps) path.push_back({now + after, px});
    market.set_price_path(T, path);
  }

  // The events of `codes` in the order they came (other events left out).
  std::vector<std::string> sequence(const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    for (const auto& ev : jv->log_tail(1000))
      if (std::find(codes.begin(), codes.end(), ev.event) != codes.end()) out.push_back(ev.event);
    return out;
  }

  Json trades() {
    Json out = Json::array();
    for (const auto& e : journal())
      if (e.value("source", "") == "jorvane") out.push_back(e);
    return out;
  }

  std::vector<Json> shadow_lines() {
    std::vector<Json> out;
    std::ifstream in(dir / "shadow_entries.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }

  // What the trade made at the broker: sells less buys less every commission.
  double broker_pnl() {
    double pnl = 0;
    for (const auto& f : market.fills(T)) pnl += (f.buy ? -1 : 1) * f.qty * f.price - f.commission;
    return platform::round_to(pnl, 2);
  }

  static std::string approval_answer() {
    return R"({"ranked": [{"ticker": "ACME", "score": 5, "verdict_class": "tradeable", "verdict_sub": "pump",
      "direction": "long", "entry": 4.998, "stop": 4.8, "target": 5.4, "catalyst": "FDA"}],
      "winner": null, "approval_candidate": "ACME", "approval_rationale": "pump sans catalyseur confirmé"})";
  }
};

// Scan → approval → focus → bracket → the target's partial → the runner → its stop at break-even
// → the reconciled journal.
TEST_F(WholeTradeTest, ScanToJournalWithPartialRunnerAndStop) {
  auto& e = engine();
  scan(e, approval_answer());
  ASSERT_TRUE(until([&] { return e.state() == JorvaneManager::S_HOLD && e._position.get().is_object(); }))
      << platform::dump_compact(Json(codes(e)));
  const Json pos = e._position.get();
  const double entry = pos["entry"].get<double>(), target = pos["target"].get<double>();
  const double qty = pos["qty"].get<double>();
  double leg = 0;
  for (const auto& o : market.orders(T))
    if (o.kind == SimBroker::Kind::limit && !o.buy) leg = o.price;
  ASSERT_GT(leg, 0);
  // The target rule's price, under the broker's take-profit leg; then a price just over the
  // break-even stop: inside the monitor's stop rule, above the broker's stop order.
  const double tp_px = std::min(target, leg) - 0.001;
  const double be_stop = e._px_unit_protective(entry, "long");
  const double exit_px = platform::round_to(entry * 1.0005, 4);
  ASSERT_GE(tp_px, target * 0.999);
  ASSERT_LE(exit_px, entry * 1.001);
  ASSERT_GT(exit_px - SPREAD / 2, be_stop);
  price_from({{minutes(35), tp_px}, {minutes(70), exit_px}});

  ASSERT_TRUE(until([&] { return e.state() == JorvaneManager::S_IDLE && !e._monitor_alive(); }))
      << platform::dump_compact(Json(codes(e)));
  e.join_threads();  // the post-exit and shadow watches

  // The road, in order.
  EXPECT_EQ(sequence({"PENDING_APPROVAL", "TRADE_APPROVED", "FOCUS_LOOP_START", "FOCUS_TRIGGER", "FOCUS_READY",
                      "ENTERING", "SHADOW_ENTRY", "ENTERED", "MONITOR_START", "TARGET_HIT", "TP1_PARTIAL",
                      "RUNNER_START", "STOP_PENDING", "STOP_HIT", "RECON_PARTIAL_LEGS", "RECON_REBUILT",
                      "PNL_RECONCILED", "PNL_PARTIAL_MERGED", "CLOSE", "FINALIZED", "MONITOR_END"}),
            (std::vector<std::string>{"PENDING_APPROVAL", "TRADE_APPROVED", "FOCUS_LOOP_START", "FOCUS_TRIGGER",
                                      "FOCUS_READY", "ENTERING", "SHADOW_ENTRY", "ENTERED", "MONITOR_START",
                                      "TARGET_HIT", "TP1_PARTIAL", "RUNNER_START", "STOP_PENDING", "STOP_HIT",
                                      "RECON_PARTIAL_LEGS", "RECON_REBUILT", "PNL_RECONCILED",
                                      "PNL_PARTIAL_MERGED", "CLOSE", "FINALIZED", "MONITOR_END"}));
  EXPECT_THAT(detail(e, "FOCUS_READY"), HasSubstr("accélération confirmée"));
  EXPECT_THAT(detail(e, "FOCUS_TRIGGER"), HasSubstr("GARDIEN GO — 5m"));
  EXPECT_EQ(count(e, "MONITOR_WATCHDOG"), 0);
  EXPECT_EQ(count(e, "PNL_ESTIMATE"), 0);

  // The broker: one bracket, the partial, the exit; flat, nothing left working or held.
  const auto fills = market.fills(T);
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_TRUE(fills[0].buy);
  EXPECT_DOUBLE_EQ(fills[0].qty, qty);
  EXPECT_DOUBLE_EQ(fills[1].qty + fills[2].qty, qty);
  EXPECT_DOUBLE_EQ(fills[2].price, exit_px - SPREAD / 2);
  EXPECT_EQ(market.position(T), 0);
  for (const auto& o : market.orders(T))
    EXPECT_TRUE(o.status == SimBroker::Status::filled || o.status == SimBroker::Status::cancelled) << o.id;
  EXPECT_THAT(detail(e, "RECON_REBUILT"),
              HasSubstr("sur " + platform::format_fixed(fills[2].qty, 0) + " actions @ $" +
                        platform::format_fixed(fills[2].price, 4)));

  // The journal: one trade, reconciled from those fills, its partial counted once.
  const Json all = trades();
  ASSERT_EQ(all.size(), 1u) << all.dump(1);
  const Json& j = all[0];
  EXPECT_EQ(j["ticker"], T);
  EXPECT_EQ(j["verdict_title"], "STOP_HIT");
  EXPECT_EQ(j["result"], "STOP_HIT");
  EXPECT_EQ(j["tp1_done"], true);
  EXPECT_EQ(j["unconfirmed_close"], false);
  EXPECT_EQ(j["direction"], "long");
  EXPECT_EQ(j["intended_qty"], qty);
  // The fills' truth: the partial books its own sell commission, the rebuild the rest's and the
  // whole entry's.
  EXPECT_NEAR(j["pnl"].get<double>(), broker_pnl(), 0.011) << j.dump(1);
  EXPECT_THAT(detail(e, "PNL_PARTIAL_MERGED"), HasSubstr("→ P&L trade $" + platform::format_fixed(j["pnl"].get<double>(), 2)));
  EXPECT_NEAR(realized(), j["pnl"].get<double>(), 1e-9);  // added once
  EXPECT_EQ(e._limits.counters().trades_today, 1);
  ASSERT_TRUE(j["post_exit"].is_object()) << j.dump(1);
  EXPECT_EQ(j["post_exit"]["reason"], "STOP_HIT");
  EXPECT_EQ(j["post_exit"]["verdict"], "sortie OK");

  // The shadow line written at the entry, and its outcome.
  const auto lines = shadow_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "entry_probe");
  EXPECT_EQ(lines[0]["ticker"], T);
  EXPECT_DOUBLE_EQ(lines[0]["entry_real"].get<double>(), entry);
  EXPECT_EQ(lines[0]["qty_real"], static_cast<long long>(qty));
  EXPECT_EQ(lines[1]["kind"], "entry_outcome");
  EXPECT_TRUE(e._position.get().is_null());
  EXPECT_TRUE(e._close_failed.get().is_null());
  EXPECT_EQ(e.state(), JorvaneManager::S_IDLE);
}

// The broker's take-profit leg fills the whole position before the monitor sees the target: the
// trade ends as FILLED_BY_BROKER, reconciled from that execution.
TEST_F(WholeTradeTest, TakeProfitLegFillsEverything) {
  auto& e = engine();
  scan(e, approval_answer());
  ASSERT_TRUE(until([&] { return e.state() == JorvaneManager::S_HOLD && e._position.get().is_object(); }))
      << platform::dump_compact(Json(codes(e)));
  const Json pos = e._position.get();
  const double qty = pos["qty"].get<double>();
  double leg = 0;
  for (const auto& o : market.orders(T))
    if (o.kind == SimBroker::Kind::limit && !o.buy) leg = o.price;
  ASSERT_GT(leg, 0);
  // A jump through the leg: its bid is the leg's price, the last well over the target rule.
  price_from({{minutes(35), leg + SPREAD / 2}});

  ASSERT_TRUE(until([&] { return e.state() == JorvaneManager::S_IDLE && !e._monitor_alive(); }))
      << platform::dump_compact(Json(codes(e)));
  e.join_threads();

  EXPECT_EQ(count(e, "FILL_PENDING"), 3);
  EXPECT_EQ(count(e, "TARGET_HIT"), 0);
  EXPECT_EQ(count(e, "TP1_PARTIAL"), 0);
  EXPECT_EQ(count(e, "CLOSE"), 0);  // no close order: the broker's leg did it
  EXPECT_THAT(detail(e, "PNL_RECONCILED"), HasSubstr("FILLED_BY_BROKER — réalisé broker $"));
  const auto fills = market.fills(T);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_FALSE(fills[1].buy);
  EXPECT_DOUBLE_EQ(fills[1].qty, qty);
  EXPECT_NEAR(fills[1].price, leg, 1e-9);
  EXPECT_EQ(market.position(T), 0);
  for (const auto& o : market.orders(T))
    EXPECT_TRUE(o.status == SimBroker::Status::filled || o.status == SimBroker::Status::cancelled) << o.id;

  const Json all = trades();
  ASSERT_EQ(all.size(), 1u) << all.dump(1);
  const Json& j = all[0];
  EXPECT_EQ(j["verdict_title"], "FILLED_BY_BROKER");
  EXPECT_EQ(j["tp1_done"], false);
  EXPECT_EQ(j["unconfirmed_close"], false);
  EXPECT_NEAR(j["pnl"].get<double>(), broker_pnl(), 0.011) << j.dump(1);
  EXPECT_NEAR(realized(), j["pnl"].get<double>(), 1e-9);
  EXPECT_TRUE(j["post_exit"].is_null());  // not a tape or stop exit
  EXPECT_EQ(e.state(), JorvaneManager::S_IDLE);
}

// The whole day: the trade to its break-even stop, then the post-mortem on the same clock, armed
// before the close and running at its first check from 16:15 US Eastern, its sweep being the
// engine's own: the verdict lands on the journal entry and the day's record at the backend.
TEST_F(WholeTradeTest, TradeThenEndOfDayPostMortem) {
  zetrona::testing::FakeAccountBackend backend{[this] { return clock.epoch(); }};
  auto auth = zetrona::testing::bind_account_backend(backend, clock, dir / "dist" / "auth_token.json",
                                                     zetrona::testing::FakeAccountBackend::make_jwt(t0 + 86400));
  auto& e = engine();
  scan(e, approval_answer());
  ASSERT_TRUE(until([&] { return e.state() == JorvaneManager::S_HOLD && e._position.get().is_object(); }))
      << platform::dump_compact(Json(codes(e)));
  const Json pos = e._position.get();
  const double entry = pos["entry"].get<double>(), target = pos["target"].get<double>();
  double leg = 0;
  for (const auto& o : market.orders(T))
    if (o.kind == SimBroker::Kind::limit && !o.buy) leg = o.price;
  ASSERT_GT(leg, 0);
  price_from({{minutes(35), std::min(target, leg) - 0.001}, {minutes(70), platform::round_to(entry * 1.0005, 4)}});
  ASSERT_TRUE(until([&] { return e.state() == JorvaneManager::S_IDLE && !e._monitor_alive(); }))
      << platform::dump_compact(Json(codes(e)));
  e.join_threads();
  ASSERT_EQ(trades().size(), 1u);
  const std::string id = trades()[0]["id"];

  const auto armed = platform::eastern_to_wall(2026, 12, 21, 16, 10);
  ASSERT_LT(clock.now(), armed);
  clock.set(armed);
  clock.set_wait_mode(platform::FakeClock::WaitMode::park);
  platform::Clock::Track me(clock);  // time moves only when this test moves it
  auto settle = [&] { return until([&] { return clock.parked() == 1; }); };
  api.push_text("Verdict :\n```json\n{\"post_verdict\": \"WIN\", \"post_analysis\": \"Partiel pris à la "
                "cible, runner sorti au break-even.\", \"post_error_type\": null, \"post_bias_flag\": null}\n```",
                zetrona::testing::FakeUsage{900, 120});
  selection::PostMortemOptions o;
  o.clock = &clock;
  o.reconcile = [&e](bool today_only) { return e.reconcile_journal(today_only); };
  selection::EodPostMortem pm(o);
  ::testing::internal::CaptureStdout();
  pm.start();
  ASSERT_TRUE(settle());
  EXPECT_EQ(pm.batches(), 0);  // 16:10: before the window, no catch-up
  clock.advance(std::chrono::seconds(selection::CHECK_INTERVAL));
  ASSERT_TRUE(settle());
  pm.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  core::set_auth_client(nullptr);
  EXPECT_EQ(pm.batches(), 1);
  EXPECT_EQ(clock.eastern().format("%H:%M"), "16:15");
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] ⏰ Fenêtre EOD détectée — batch post-mortem JORVANE"));
  EXPECT_THAT(out, HasSubstr("[POSTMORTEM] ✅ Sync OK — 1/1 trades"));

  // The model read the trade as the journal holds it, fills and post-exit watch included.
  const Json j = trades()[0];
  const std::string prompt = api.received().back().body["messages"][0]["content"];
  EXPECT_EQ(prompt, selection::_build_postmortem_prompt(j));
  EXPECT_THAT(prompt, HasSubstr("Ticker   : ACME | Direction: long"));
  EXPECT_THAT(prompt, HasSubstr("POST-SORTIE (suivi 3 min après la sortie) :"));
  EXPECT_EQ(j["post_mortem_done"], true);
  EXPECT_EQ(j["post_verdict"], "WIN");
  EXPECT_EQ(j["post_analysis"], "Partiel pris à la cible, runner sorti au break-even.");

  ASSERT_EQ(backend.journal_syncs().size(), 1u);
  const Json sent = backend.journal_syncs()[0]["trades"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["local_id"], id);
  EXPECT_EQ(sent[0]["ticker"], T);
  EXPECT_EQ(sent[0]["entry_price"], j["entry_real"]);
  EXPECT_EQ(sent[0]["exit_price"], j["exit_real"]);
  EXPECT_EQ(sent[0]["pnl_dollars"], j["pnl"]);
  EXPECT_EQ(sent[0]["result"], "STOP_HIT");
  EXPECT_EQ(sent[0]["mfe_high"], j["highest"]);
  EXPECT_EQ(sent[0]["post_exit_follow_pct"], j["post_exit"]["follow_through_pct"]);
  EXPECT_EQ(sent[0]["post_verdict"], "WIN");
  EXPECT_GT(platform::num_or(core::load_config(), "cost_postmortem", 0), 0);
}

}  // namespace
}  // namespace zetrona::engine::test
