// Faults around one trade on the in-process broker, each row a whole entry through the real
// engine: the bracket from the focus's candidate, the position monitor with its watchdog on their
// own threads, the verified close and the reconciled finalisation. After each row the same checks
// hold: never more shares than the entry's, never short, every held share under a broker stop or
// the close-failed banner raised, never more shares under sell stops than held, at most one journal
// entry and one realized add for the trade (exactly one once it ended), its realized P&L the fills'.
#include "engine/jorvane_book_invariant.hpp"
#include "engine/jorvane_session_fixture.hpp"

#include "core/auth_client.hpp"
#include "core/claude_client.hpp"
#include "core/journal.hpp"
#include "fakes/fake_messages_api.hpp"
#include "fakes/fake_tws.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace zetrona::engine::test {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

int calls_of(SimBroker& b, const std::string& op) {
  int n = 0;
  for (const auto& c : b.calls()) n += c == op;
  return n;
}

struct FaultTable : SessionFixture {
  testing::FakeMessagesApi api;
  std::atomic<int> tape_readings{0};
  std::vector<std::string> tape_actions;  // under `mu`
  std::string sym;
  platform::WallTime t0{};
  std::unique_ptr<JorvaneManager> jv;
  int closes_before = 0;  // close calls at the broker before the row
  std::atomic<bool> uncovered{false};  // shares seen held without a broker stop once it was put back

  FaultTable() {
    core::set_journal_clock(&clock);
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    // The hold-mode tape reads the real skill loader (never logged in: the local folder) and the
    // real model client against the fake Messages API, whose answers time out after 300 ms (the
    // hold call's budget at the scale of this test).
    core::AuthClientOptions ao;
    ao.base_url = "http://127.0.0.1:" + std::to_string(testing::FakeTws::unused_port());
    ao.token_file = dir / "dist" / "auth_token.json";
    ao.secrets = std::make_shared<platform::MemorySecretStore>();
    ao.clock = &clock;
    core::set_auth_client(std::make_shared<core::AuthClient>(ao));
    core::reset_skill_loader();
    std::filesystem::create_directories(dir / "skills" / "tape-reader");
    testing::write_text(dir / "skills" / "tape-reader" / "SKILL.md", "Tu lis le tape. Réponds en JSON.");
    platform::set_env_var("ANTHROPIC_API_KEY", api.api_key());
    core::configure_claude_client({api.base_url(), 2000ms, 300ms, &clock});
  }
  ~FaultTable() override {
    end_engine();
    core::set_journal_clock(nullptr);
    core::set_auth_client(nullptr);
    core::configure_claude_client({});
    core::reset_skill_loader();
    platform::set_env_var("ANTHROPIC_API_KEY", "");
  }
  void end_engine() {
    if (!jv) return;
    ibkr.release_pnl();
    jv->_active = false;
    jv->_stop_monitor.set();
    jv->join_threads();
  }

  // The engine's own monitor, watchdog, close and finalisation, and with `tape` its hold-mode
  // tape gate (counted); a refused entry goes idle.
  EngineSeams seams(bool tape) {
    EngineSeams s = quiet_seams();
    if (tape) {
      auto real = default_engine_seams(clock).run_tape_confirm;
      s.run_tape_confirm = [this, real](const Json& c, EngineSeams::Broker b, int window, const std::string& lang,
                                        const std::string& min_conf, const std::string& mode) {
        ++tape_readings;
        Json v = real(c, b, window, lang, min_conf, mode);
        std::lock_guard g(mu);
        tape_actions.push_back(platform::str_or(v, "action", "?"));
        return v;
      };
    }
    s.position_monitor = [](JorvaneManager& e) { e._monitor_loop(); };
    s.monitor_watchdog = [](JorvaneManager& e, const std::string& t, const std::string& g, const std::string& d) {
      e._monitor_watchdog(t, g, d);
    };
    s.rescan_or_idle = [](JorvaneManager& e, const std::string&, const std::optional<std::string>&) {
      std::lock_guard g(e._lock);
      e._candidate.set(nullptr);
      e._state = JorvaneManager::S_IDLE;
      e._active = false;
    };
    return s;
  }
  // The price from `t0 + s` on, for each (s, price); a traded volume on every quote.
  void path(std::vector<std::pair<int, double>> points, std::optional<double> ask = std::nullopt) {
    std::vector<SimBroker::PricePoint> p;
    for (auto [s, px] : points) p.push_back({t0 + seconds(s), px});
    ibkr.set_price_path(sym, p);
    std::vector<Json> steps;
    for (int i = 0; i < 4000; ++i) {
      Json q{{"volume", 100000 + 700 * i}};
      if (ask) {
        q["bid"] = *ask - 0.01;
        q["ask"] = *ask;
      }
      steps.push_back(std::move(q));
    }
    ibkr.set_quote_steps(sym, std::move(steps));
  }
  double elapsed() const { return std::chrono::duration<double>(clock.now() - t0).count(); }
  double realized() const { return jv->_limits.counters().session_realized; }
  Json position_json() const { return jv->_position.get(); }
};

struct Row {
  const char* name;
  std::function<void(FaultTable&)> script;            // before the entry (t0 is the entry's time)
  std::function<void(FaultTable&, double)> during;    // on the test thread, with the seconds since t0
  double horizon_s;                                   // the row's end when the trade has not ended
  bool ends;                                          // a finalisation happens
  const char* reason;                                 // its journalled reason
  bool confirmed;                                     // the close was confirmed flat
  std::function<void(FaultTable&)> check;             // row-specific checks
  bool tape = false;                                  // the real hold-mode tape gate reads the position
};

TEST_F(FaultTable, EveryRowLeavesTheBookSafeAndTheTradeCountedOnce) {
  const std::vector<Row> rows = {
      {"time-out after placement, filled",
       [](FaultTable& f) {
         f.ibkr.timeout_next_placement();
         f.path({{0, 10.00}, {60, 9.00}});  // through the bracket's stop leg
       },
       nullptr, 400, true, "FILLED_BY_BROKER", true,
       [](FaultTable& f) {
         EXPECT_EQ(count(*f.jv, "ENTRY_ADOPTED"), 1);
         EXPECT_EQ(count(*f.jv, "PNL_RECONCILED"), 1);
         EXPECT_LT(f.realized(), 0.0);
       }},
      {"time-out after placement, filled but not yet in the position read",
       [](FaultTable& f) {
         f.ibkr.timeout_next_placement();
         f.ibkr.set_position_lag(seconds(5));
         f.path({{0, 10.00}, {60, 9.00}});
       },
       nullptr, 400, true, "FILLED_BY_BROKER", true,
       [](FaultTable& f) {
         // Adopted from the order's own fill, not sold back unseen by the withdrawal.
         EXPECT_EQ(count(*f.jv, "ENTRY_ADOPTED"), 1);
         EXPECT_EQ(count(*f.jv, "ENTRY_WITHDRAWN"), 0);
         EXPECT_LT(f.realized(), 0.0);
       }},
      {"time-out after placement, not filled",
       [](FaultTable& f) {
         f.ibkr.timeout_next_placement();
         f.path({{0, 10.00}, {30, 9.80}}, 9.95);  // the parent rests under the market, then would fill
       },
       nullptr, 120, false, "", true,
       [](FaultTable& f) {
         EXPECT_EQ(count(*f.jv, "ENTRY_WITHDRAWN"), 1);
         EXPECT_TRUE(f.ibkr.fills(f.sym).empty());
       }},
      {"late rejection before the fill",
       [](FaultTable& f) {
         f.path({{0, 10.00}, {30, 9.80}}, 9.95);
         f.ibkr.reject_working_at(f.sym, f.t0 + seconds(8), 201, "Ordre rejeté - raison : marge insuffisante");
       },
       nullptr, 400, true, "FILLED_BY_BROKER", true,
       [](FaultTable& f) {
         auto late = f.ibkr.late_rejections(f.sym);
         ASSERT_EQ(late.size(), 1u);
         EXPECT_EQ(late[0].error_code, 201);
         EXPECT_EQ(late[0].cancelled, 3);  // the parent and its two legs
         EXPECT_TRUE(f.ibkr.fills(f.sym).empty());
         EXPECT_EQ(count(*f.jv, "FILL_PENDING"), 3);
         EXPECT_DOUBLE_EQ(f.realized(), 0.0);
       }},
      {"late rejection of the legs after the fill",
       [](FaultTable& f) {
         f.path({{0, 10.00}, {90, 9.00}});
         f.ibkr.reject_working_at(f.sym, f.t0 + seconds(30), 201, "Ordre rejeté - raison : stop refusé");
       },
       [](FaultTable& f, double) {
         // From the monitor's first poll after the loss on, the shares are under a broker stop again.
         if (count(*f.jv, "BROKER_STOP_RESTORED") == 0 || f.jv->_position.get().is_null()) return;
         const auto now = f.ibkr.book(f.sym);  // the monitor's thread trades meanwhile
         if (now.position > 0 && now.sell_stops < now.position) f.uncovered = true;
       },
       400, true, "FILLED_BY_BROKER", true,
       [](FaultTable& f) {
         ASSERT_EQ(f.ibkr.late_rejections(f.sym).size(), 1u);
         EXPECT_EQ(f.ibkr.late_rejections(f.sym)[0].cancelled, 2);
         // One stop put back on every share bought, at the bracket's catastrophe net (9.2092 to
         // the cent below); it sold them at the drop, before the engine's own stop could confirm.
         EXPECT_EQ(count(*f.jv, "BROKER_STOP_RESTORED"), 1);
         // The monitor's thread polls while the path falls: when the restored stop sells between its
         // position read and its stop read, the second restore is refused for want of shares. Any
         // other refusal would leave shares unprotected.
         for (const auto& e : f.jv->log_tail(1000))
           if (e.event == "BROKER_STOP_MISSING")
             EXPECT_NE(e.detail.find("aucune position ouverte"), std::string::npos) << e.detail;
         double bought = 0;
         for (const auto& o : f.ibkr.orders(f.sym))
           if (o.buy && o.parent_id == 0 && o.kind == SimBroker::Kind::limit) bought += o.qty;
         int restored = 0;
         for (const auto& o : f.ibkr.orders(f.sym))
           if (o.kind == SimBroker::Kind::stop && o.parent_id == 0 && !o.buy) {
             ++restored;
             EXPECT_DOUBLE_EQ(o.qty, bought);
             EXPECT_DOUBLE_EQ(o.price, 9.2);
             EXPECT_EQ(o.status, SimBroker::Status::filled);
           }
         EXPECT_EQ(restored, 1);
         EXPECT_FALSE(f.uncovered.load());
         EXPECT_EQ(count(*f.jv, "STOP_PENDING"), 0);
       }},
      {"disconnect mid-trade, dropped",
       [](FaultTable& f) { f.path({{0, 10.00}}); },
       [](FaultTable& f, double at) {
         if (at >= 30) f.ibkr.set_connected(false);
       },
       300, false, "", true,
       [](FaultTable& f) {
         // The trader's stop cannot reach a dead link: the position stays remembered for the
         // next start's recovery, the venue's stop leg still guarding it.
         EXPECT_FALSE(f.jv->_position.get().is_null());
         EXPECT_EQ(calls_of(f.ibkr, "close_position"), f.closes_before);
         EXPECT_EQ(count(*f.jv, "MONITOR_WATCHDOG"), 0);
       }},
      {"disconnect mid-trade, reconnected",
       [](FaultTable& f) { f.path({{0, 10.00}, {60, 9.00}}); },  // the stop leg fills while the link is down
       [](FaultTable& f, double at) { f.ibkr.set_connected(at < 30 || at >= 120); },
       600, true, "FILLED_BY_BROKER", true,
       [](FaultTable& f) {
         EXPECT_EQ(count(*f.jv, "PNL_RECONCILED"), 1);
         EXPECT_EQ(count(*f.jv, "MONITOR_WATCHDOG"), 0);
       }},
      {"disconnect mid-trade, the link hangs then drops",
       [](FaultTable& f) { f.path({{0, 10.00}}); },
       [](FaultTable& f, double at) {
         if (at >= 30 && f.ibkr.connected()) {
           f.ibkr.block_pnl();
           f.ibkr.set_connected(false);
         }
         // The hung calls answer at last (as a time-out would) once the watchdog's close failed.
         if (count(*f.jv, "CLOSE_FAILED") > 0) f.ibkr.release_pnl();
       },
       600, true, "MONITOR_WATCHDOG", false,
       [](FaultTable& f) {
         EXPECT_EQ(count(*f.jv, "MONITOR_WATCHDOG"), 1);
         EXPECT_EQ(count(*f.jv, "CLOSE_FAILED"), 1);
         // The venue's stop leg still guards the shares nobody could sell.
         EXPECT_GT(f.ibkr.position(f.sym), 0.0);
       }},
      {"close not flat",
       [](FaultTable& f) {
         f.path({{0, 10.00}, {40, 9.40}});  // under the engine's stop, above the broker's
         f.ibkr.fail_next_close(std::nullopt, "Fermeture non confirmée", 2);
       },
       nullptr, 400, true, "STOP_HIT", false,
       [](FaultTable& f) {
         EXPECT_EQ(count(*f.jv, "CLOSE_RETRY"), 1);
         EXPECT_EQ(count(*f.jv, "CLOSE_FAILED"), 1);
         // The protective stop on the rest, above the market, sold it at once.
         EXPECT_EQ(count(*f.jv, "CLOSE_FAILED_STOP"), 1);
         EXPECT_DOUBLE_EQ(f.ibkr.position(f.sym), 0.0);
       }},
      {"slow model: 429, 429, then an answer slower than the hold budget",
       [](FaultTable& f) {
         f.path({{0, 10.00}});
         for (int i = 0; i < 400; ++i) {
           brokers::TapeTrade t;
           t.price = i % 2 ? 10.01 : 10.00;
           t.qty = 100;
           t.side = i % 2 ? brokers::Side::buy : brokers::Side::sell;
           f.ibkr.schedule_print(f.sym, f.t0 + std::chrono::milliseconds(500 * i), t);
         }
         f.api.push_error(429, "rate_limit_error", "Rate limited");
         f.api.push_error(429, "rate_limit_error", "Rate limited");
         f.api.push_stall();
         // A wait first leaves the loopback peers this long, so the watchdog's clock cannot run
         // ahead while the monitor's thread waits on the model in real time.
         f.clock.set_io_grace(300ms);
       },
       nullptr, 240, true, "KILL_SWITCH", true,
       [](FaultTable& f) {
         // Each reading made one attempt and read HOLD; the monitor never went silent long
         // enough for its watchdog, and the healthy position ran until the trader's stop.
         EXPECT_GE(f.tape_readings.load(), 4);  // the fourth after the slow one
         // One attempt per reading, never a retry of a 429; the trader's stop may cut the last
         // reading before its request goes out.
         const auto readings = static_cast<size_t>(f.tape_readings.load());
         EXPECT_LE(f.api.requests(), readings);
         EXPECT_GE(f.api.requests() + 1, readings);
         {
           std::lock_guard g(f.mu);
           for (const auto& a : f.tape_actions) EXPECT_EQ(a, "HOLD");
         }
         EXPECT_EQ(count(*f.jv, "MONITOR_WATCHDOG"), 0);
         EXPECT_EQ(count(*f.jv, "TAPE_EXIT"), 0);
         EXPECT_EQ(f.closes_before + 1, calls_of(f.ibkr, "close_position"));
       },
       true},
  };

  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sym = "FT" + std::string(1, static_cast<char>('A' + n++));
    core::_save_journal_raw(Json::array());
    save_counters(0.0, 0);
    ibkr.set_connected(true);
    ibkr.set_position_lag(seconds(0));
    ibkr.set_spread(sym, 0.02);
    t0 = clock.now();
    closes_before = calls_of(ibkr, "close_position");
    row.script(*this);
    jv = std::make_unique<JorvaneManager>(&ibkr, clock, seams(row.tape));
    jv->_daily_loss_limit = -1e9;  // the day's loss limit is not what these rows test
    jv->_active = true;
    jv->_state = JorvaneManager::S_FOCUS;
    jv->_candidate.set(Json{{"ticker", sym}, {"entry", 10.0}, {"stop", 9.5}, {"target", 11.0}, {"score", 6}});
    jv->_enter_trade();

    // The monitor and its watchdog move the clock; the test thread only follows it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const double at = elapsed();
      if (row.during) row.during(*this, at);
      const bool ended = jv->_position.get().is_null() && !jv->_monitor_alive();
      if (ended || at >= row.horizon_s || std::chrono::steady_clock::now() > give_up) break;
      if (!jv->_monitor_alive()) clock.advance(seconds(1));
      std::this_thread::yield();
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the row did not end";
    if (jv->active()) jv->stop();
    end_engine();
    clock.set_io_grace(20ms);
    // What a still-working order would do afterwards shows at the broker.
    clock.advance(seconds(120));
    ibkr.tick();

    // Never more than one entry's shares, never short, at any time.
    double entry_qty = 0;
    int entries = 0;
    for (const auto& o : ibkr.orders(sym))
      if (o.buy && o.parent_id == 0 && o.kind == SimBroker::Kind::limit) {
        entry_qty += o.qty;
        ++entries;
      }
    EXPECT_EQ(entries, 1) << "one order per entry";
    double held = 0;
    for (const auto& fl : ibkr.fills(sym)) {
      held += fl.buy ? fl.qty : -fl.qty;
      EXPECT_GE(held, 0.0) << "short";
      EXPECT_LE(held, entry_qty) << "more than the entry";
    }
    EXPECT_DOUBLE_EQ(held, ibkr.position(sym));
    // Every held share under a broker stop, or the banner raised.
    if (held > 0) {
      double stopped = 0;
      for (const auto& o : ibkr.working_orders(sym))
        if (o.kind == SimBroker::Kind::stop && !o.buy) stopped += o.qty;
      const Json cf = jv->_close_failed.get();
      EXPECT_TRUE(stopped >= held || (cf.is_object() && cf["ticker"] == sym))
          << held << " held, " << stopped << " under a stop";
    }
    // One finalisation, one journal entry, one realized add, once the trade ended.
    const Json j = core::_load_journal_raw();
    EXPECT_EQ(j.size(), row.ends ? 1u : 0u);
    EXPECT_EQ(count(*jv, "PNL_RECONCILED") + count(*jv, "PNL_ESTIMATE"), row.ends ? 1 : 0);
    EXPECT_EQ(count(*jv, "FINALIZED") + count(*jv, "REARM"), row.ends ? 1 : 0);
    if (row.ends && j.size() == 1) {
      EXPECT_EQ(j[0]["verdict_title"], row.reason);
      EXPECT_EQ(j[0]["unconfirmed_close"].get<bool>(), !row.confirmed);
      EXPECT_DOUBLE_EQ(realized(), row.confirmed ? j[0]["pnl"].get<double>() : 0.0);
      const Json cf = jv->_close_failed.get();
      EXPECT_EQ(cf.is_object(), !row.confirmed);
    }
    if (!row.ends) {
      EXPECT_DOUBLE_EQ(realized(), 0.0);
    }
    // And the book's own rules: no more under sell stops than held, the realized P&L the fills'.
    expect_book_safe(ibkr, *jv, sym, {row.ends, true});
    if (row.check) row.check(*this);
    jv.reset();
    ibkr.set_connected(true);
  }
}

}  // namespace
}  // namespace zetrona::engine::test
