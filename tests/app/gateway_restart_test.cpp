// The daily refresh of the broker session through the real adapter and the fake TWS, on parked
// waits: the time to the next 23:00 US Eastern (floor, daylight saving), the skips and their lines,
// the reconnect to the address of the last connection after 3 s, a failed reconnect that waits a
// day, and a start refused while the refresh runs.
#include "app/gateway_restart.hpp"

#include "brokers/ibkr/ibkr_manager.hpp"
#include "engine/jorvane_session_fixture.hpp"
#include "fakes/fake_tws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zetrona::app {
namespace {

using namespace std::chrono_literals;
using platform::eastern_to_wall;
using platform::FakeClock;
using testing::FakeTws;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kParkedGrace = 600ms;
#else
constexpr auto kParkedGrace = 200ms;
#endif

TEST(GatewayRestartWait, SecondsUntilTheNextHourOfEasternWallTime) {
  struct Case {
    std::string name;
    platform::WallTime now;
    double expected;
  };
  const std::vector<Case> cases = {
      {"just past the hour: tomorrow", eastern_to_wall(2026, 12, 21, 23, 0, 30), 86400 - 30},
      {"just before: the floor", eastern_to_wall(2026, 12, 21, 22, 59, 30), 60},
      {"at the hour itself: tomorrow", eastern_to_wall(2026, 12, 21, 23, 0, 0), 86400},
      {"morning", eastern_to_wall(2026, 12, 21, 10, 0, 0), 13 * 3600},
      // The clocks go forward on Sunday 8 March 2026: that evening's 23:00 is one hour nearer.
      {"eve of spring forward", eastern_to_wall(2026, 3, 7, 23, 0, 30), 86400 - 3600 - 30},
      {"spring-forward day", eastern_to_wall(2026, 3, 8, 12, 0, 0), 11 * 3600},
      // And back on Sunday 1 November 2026: one hour further.
      {"eve of fall back", eastern_to_wall(2026, 10, 31, 23, 0, 30), 86400 + 3600 - 30},
      {"fall-back day", eastern_to_wall(2026, 11, 1, 12, 0, 0), 11 * 3600},
  };
  for (const auto& c : cases) {
    FakeClock clock{c.now};
    EXPECT_DOUBLE_EQ(_seconds_until(23, clock), c.expected) << c.name;
  }
}

struct GatewayRestartConcurrency : engine::test::SessionFixture {
  FakeTws fake;
  brokers::IBKRManager ib{clock};
  engine::JorvaneManager jv{&ibkr, clock, quiet_seams()};

  GatewayRestartConcurrency() {
    fake.set_accounts({"DU111111"});
    fake.add_contract({"SPY", 756733});
  }
  // Connects the adapter to the fake, then puts the clock at 22:59:30 ET on parked waits.
  void connect_then_park() {
    clock.set_io_grace(5000ms);
    auto [ok, msg] = ib.connect("127.0.0.1", fake.port());
    ASSERT_TRUE(ok) << msg;
    clock.set(eastern_to_wall(2026, 12, 21, 22, 59, 30));
    clock.set_io_grace(kParkedGrace);
    clock.set_wait_mode(FakeClock::WaitMode::park);
    clock.clear_waits();
  }
  // Runs the restart loop on its own thread while this (tracked) thread sleeps on the clock until
  // `hour`:`minute` ET (doing `meanwhile` at `at` on the way); answers what was printed meanwhile.
  std::string run_until(int hour, int minute, const std::function<void()>& meanwhile = nullptr,
                        platform::WallTime at = {}) {
    ::testing::internal::CaptureStdout();
    {
      platform::Clock::Track self(clock);
      // Counted from now, so time cannot move before the loop has taken its first wait.
      auto track = std::make_unique<platform::Clock::Track>(clock, platform::Clock::Track::Start::on_adopt);
      GatewayRestart restart(clock, ib, jv);
      std::jthread thread([&, t = std::move(track)](std::stop_token stop) {
        t->adopt();
        restart.run(stop);
      });
      if (meanwhile) {
        clock.sleep_for(at - clock.now());
        meanwhile();
      }
      const auto until = eastern_to_wall(2026, 12, 21, hour, minute);
      clock.sleep_for(until - clock.now());
      thread.request_stop();
    }
    return ::testing::internal::GetCapturedStdout();
  }
  // The restart's own waits: the first one, and whether one of about a day followed.
  bool waited_a_day() {
    auto w = clock.waits();
    return std::any_of(w.begin(), w.end(), [](platform::Duration d) { return d > 86000s && d < 86400s; });
  }
  bool waited(platform::Duration d) {
    auto w = clock.waits();
    return std::find(w.begin(), w.end(), d) != w.end();
  }
};

TEST_F(GatewayRestartConcurrency, RefreshReconnectsToTheLastAddressAfterThreeSeconds) {
  connect_then_park();
  ASSERT_EQ(fake.count(71), 1u);
  const std::string out = run_until(23, 5);
  const std::string address = "127.0.0.1:" + std::to_string(fake.port());
  EXPECT_NE(out.find("[GatewayRestart] 🔄 Rafraîchissement session IB Gateway (" + address + ")..."), std::string::npos)
      << out;
  EXPECT_NE(out.find("[GatewayRestart] ✅ reconnect : Connecté — comptes: DU111111"), std::string::npos) << out;
  // The first session was closed and a second handshake came on the same port.
  EXPECT_EQ(fake.count(71), 2u);
  EXPECT_EQ(fake.sessions(), 2);
  EXPECT_TRUE(ib.connected());
  EXPECT_EQ(ib.last_connection(), std::make_pair(std::string("127.0.0.1"), fake.port()));
  EXPECT_TRUE(waited(60s));  // the floor: 22:59:30 waits 60 s, not 30
  EXPECT_TRUE(waited(3s));
  EXPECT_TRUE(waited(90s));
  EXPECT_TRUE(waited_a_day());
  EXPECT_FALSE(jv.gateway_refresh_running());
  ib.disconnect();
}

TEST_F(GatewayRestartConcurrency, SkipsAndAFailedReconnectWaitForTheNextDay) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;
    size_t handshakes;
  };
  const std::vector<Case> cases = {
      {"disconnected", [this] { ib.disconnect(); }, "[GatewayRestart] _ibkr non connecté — skip", 1},
      {"engine active", [this] { jv._active = true; },
       "[GatewayRestart] JORVANE actif / position vivante — restart REPORTÉ", 1},
      {"engine holds a position", [this] { hold(jv, "ABCD", 100); },
       "[GatewayRestart] JORVANE actif / position vivante — restart REPORTÉ", 1},
      {"reconnect refused", [this] { fake.set_mode(FakeTws::Mode::client_id_in_use); },
       "[GatewayRestart] ❌ reconnect : Erreur connexion TWS : Erreur TWS 326", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_mode(FakeTws::Mode::normal);
    const size_t before = fake.count(71);
    jv._active = false;
    jv._position.set(nullptr);
    clock.set_wait_mode(FakeClock::WaitMode::advance);
    connect_then_park();
    c.arrange();
    const std::string out = run_until(23, 5);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(fake.count(71) - before, c.handshakes);
    EXPECT_TRUE(waited_a_day()) << "no second attempt that night";
    EXPECT_FALSE(jv.gateway_refresh_running());
    ib.disconnect();
  }
}

TEST_F(GatewayRestartConcurrency, AStartDuringTheRefreshIsRefused) {
  connect_then_park();
  fake.hold(71);  // the reconnect's handshake stays unanswered until the test lets it go
  Json during_start, during_trade;
  // The refresh starts at 23:00:30 and its 3 s pause ends at 23:00:33.5: at 23:00:34 the reconnect
  // is waiting for its handshake. This thread is then busy outside the clock, so time stands still
  // until it lets the handshake go.
  const std::string out = run_until(
      23, 2,
      [&] {
        ASSERT_TRUE(fake.wait_for(71, 2, 20000));
        EXPECT_TRUE(jv.gateway_refresh_running());
        during_start = jv.start("SEMI_AUTO");
        during_trade = jv.jv_trade_ticker("ABCD");
        EXPECT_FALSE(jv.begin_gateway_refresh());
        fake.release_held();
      },
      eastern_to_wall(2026, 12, 21, 23, 0, 34));
  EXPECT_EQ(during_start, (Json{{"ok", false}, {"message", engine::JorvaneManager::GATEWAY_REFRESH_REFUSAL}}));
  EXPECT_EQ(during_trade["message"], engine::JorvaneManager::GATEWAY_REFRESH_REFUSAL);
  EXPECT_FALSE(jv.active());
  EXPECT_NE(out.find("[GatewayRestart] ✅ reconnect"), std::string::npos) << out;
  EXPECT_FALSE(jv.gateway_refresh_running());
  ib.disconnect();
}

}  // namespace
}  // namespace zetrona::app
