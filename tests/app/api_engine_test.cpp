// The phone's commands through the real engine on the in-process broker: the start reported as the
// engine answered it, the stop, the approval outside focus, the flash close through the engine's
// closing claim; and the flash close racing the position monitor's own exit, a thousand times.
#include "app/api_server.hpp"

#include "engine/jorvane_trade_fixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace zetrona::app::test {
namespace {

using Json = zetrona::Json;

struct PhoneOnEngine : engine::test::TradeFixture {
  static constexpr const char* KEY = "phone-key-Rr42";
  DebugBuffer ring{500};
  std::unique_ptr<JorvaneMobileEngine> mobile;
  std::unique_ptr<ApiServer> server;
  std::unique_ptr<httplib::Client> http;

  ~PhoneOnEngine() override {
    http.reset();
    server.reset();
  }
  void serve(engine::JorvaneManager& e) {
    mobile = std::make_unique<JorvaneMobileEngine>(e);
    ApiServerOptions o;
    o.settings = {KEY, 0};
    o.host = "127.0.0.1";
    o.engine = mobile.get();
    o.clock = &clock;
    o.ring = &ring;
    o.debug_log = [] { return fs::path(); };
    server = std::make_unique<ApiServer>(std::move(o));
    std::string error;
    ASSERT_TRUE(server->start(&error, "ZetronaAPI-test")) << error;
    http = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    http->set_keep_alive(true);
    http->set_tcp_nodelay(true);
    http->set_read_timeout(60, 0);
  }
  Json command(const std::string& cmd) {
    auto r = http->Post("/command", {{"X-API-Key", KEY}}, Json{{"cmd", cmd}}.dump(), "application/json");
    return r ? Json::parse(r->body) : Json();
  }
  static Json reply(bool ok, const std::string& msg) { return Json{{"ok", ok}, {"msg", msg}}; }
};

TEST_F(PhoneOnEngine, CommandsReachTheEngine) {
  auto& e = make();
  serve(e);
  // The start's wait ends as soon as the engine answers; its real grace covers a slow machine.
  clock.set_io_grace(std::chrono::milliseconds(3000));
  ibkr.set_connected(false);
  EXPECT_EQ(command("start"), reply(false, "IBKR non connecté"));
  EXPECT_FALSE(e.active());

  ibkr.set_connected(true);
  EXPECT_EQ(command("start"), reply(true, "JORVANE started — JORVANE démarre — IBKR TIER_1 mode AUTO"));
  EXPECT_TRUE(e.active());
  EXPECT_TRUE(e._loop_mode.load());
  EXPECT_EQ(e._mode.get(), "AUTO");
  EXPECT_EQ(command("start"), reply(false, "JORVANE already active"));

  e._candidate.set(Json{{"ticker", "ABCD"}, {"score", 7}});
  e._state = engine::JorvaneManager::S_SCANNING;
  EXPECT_EQ(command("approve"), reply(false, "État SCANNING — approbation impossible hors FOCUS"));
  e._candidate.set(nullptr);

  EXPECT_EQ(command("STOP"), reply(true, "JORVANE arrêté"));
  EXPECT_FALSE(e.active());
  EXPECT_EQ(command("flash_close"), reply(false, "Aucune position ouverte"));

  open("ABCD", 100, 2.00, 1.90, 2.40);
  at_price("ABCD", 2.10);
  e._daily_pnl = 10.0;
  EXPECT_EQ(command("flash_close"), reply(true, "Flash close envoyé — ABCD"));
  EXPECT_EQ(market_fills("ABCD"), 1);
  EXPECT_EQ(ibkr.position("ABCD"), 0);
  EXPECT_EQ(count(e, "FINALIZED"), 1);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_TRUE(e._position.get().is_null());

  // A close the broker does not confirm is not reported as done.
  open("WXYZ", 50, 3.00, 2.80, 3.60);
  ibkr.fail_next_close(50.0, "Fermeture non confirmée", 2);
  Json r = command("flash_close");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["msg"], "Flash close envoyé — WXYZ NON confirmé à plat (50 restants) — vérifie le broker");
  e.join_threads();
}

// The phone's flash close and the monitor's own exit on the same position: one close order at the
// broker and one journal entry every round, whoever wins the claim.
// Each round rewrites the journal and the day's counters whole, flushed to disk: the data folder
// lives in memory when the machine has one, so the thousand rounds stay quick.
struct ApiFlashCloseConcurrency : PhoneOnEngine {
  fs::path mem;
  ApiFlashCloseConcurrency() {
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec)) return;
    mem = fs::path("/dev/shm") / ("zt-phone-close-" + std::to_string(::getpid()));
    fs::create_directories(mem, ec);
    if (ec) return;
    core::override_folders({mem, mem, false});
    core::set_config_path(mem / "config.json");
    core::save_config({{"lang", "fr"}});
  }
  ~ApiFlashCloseConcurrency() override {
    http.reset();
    server.reset();
    if (jv) {
      jv->_active = false;
      jv->_stop_monitor.set();
      jv->join_threads();
      jv.reset();
    }
    core::override_folders({dir.path(), dir.path(), false});
    core::set_config_path(dir / "config.json");
    std::error_code ec;
    if (!mem.empty()) fs::remove_all(mem, ec);
  }
};

TEST_F(ApiFlashCloseConcurrency, OneCloseAndOneJournalEntryEachRound) {
  auto& e = make();
  serve(e);
  // No loopback peer answers the engine here (the broker is in-process): its waits need no grace.
  clock.set_io_grace(std::chrono::milliseconds(1));
  constexpr int ROUNDS = 1000;
  for (int i = 0; i < ROUNDS; ++i) {
    const std::string t = "T" + std::to_string(i);
    e.clear_log();
    open(t, 100, 2.00, 1.90, 2.40);
    at_price(t, 2.10);
    std::atomic<int> go{0};
    auto wait_go = [&] {
      ++go;
      while (go.load() < 2) std::this_thread::yield();
    };
    Json answer;
    std::thread phone([&] {
      wait_go();
      answer = command("flash_close");
    });
    std::thread monitor([&] {
      wait_go();
      e._close_after_fill(t, 9.0, "TARGET_HIT");
    });
    phone.join();
    monitor.join();

    ASSERT_EQ(market_fills(t), 1) << "round " << i;
    ASSERT_EQ(ibkr.position(t), 0) << "round " << i;
    ASSERT_EQ(count(e, "FINALIZED"), 1) << "round " << i;
    ASSERT_TRUE(e._position.get().is_null()) << "round " << i;
    ASSERT_TRUE(answer == reply(true, "Flash close envoyé — " + t) ||
                answer == reply(false, "Fermeture de " + t + " déjà en cours — rien envoyé") ||
                answer == reply(false, "Aucune position ouverte"))
        << "round " << i << ": " << answer;
    if (i % 50 == 49) {
      ASSERT_EQ(journal().size(), 50u) << "round " << i;
      core::_save_journal_raw(Json::array());
    }
  }
  e.join_threads();
}

}  // namespace
}  // namespace zetrona::app::test
