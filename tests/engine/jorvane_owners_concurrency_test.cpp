// The position's owners raced: each round holds one position at the in-process broker and lets the
// trader's stop, a flash close, the watchdog's emergency close and the monitor's take-profit
// partial and scale-in (in either order, on its one thread) loose at once, in a random order. Whatever the order, one close finalises the trade and
// the book holds: flat, never short, no sell stop left over, one journal entry and one realized add.
#include "engine/jorvane_book_invariant.hpp"
#include "engine/jorvane_session_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace zetrona::engine::test {
namespace {

using namespace std::chrono_literals;

// A thousand rounds in every stage, the thread checker's included: the journal and the counters
// live in a memory folder, so a round is the engine's calls, not the disk's.
constexpr int ROUNDS = 1000;

struct OwnersConcurrency : SessionFixture {
  // Each round writes the journal and the day's counters whole, flushed to disk: in memory those
  // flushes cost nothing, and a round is the engine's work alone.
  TempDir files{zetrona::testing::memory_folder()};

  OwnersConcurrency() {
    core::override_folders({files.path(), files.path(), false});
    core::set_config_path(files / "config.json");
    core::set_journal_clock(&clock);
    core::save_config({{"lang", "fr"}, {"trader_profile_intraday", {{"capital", 10000}, {"risk", 1}}}});
    // A claim waits on the clock for an action out at the broker: the in-process calls return long
    // before this real grace, so a claim voids an action only when one truly hangs.
    clock.set_io_grace(2000ms);
  }
  ~OwnersConcurrency() override { core::set_journal_clock(nullptr); }
};

TEST_F(OwnersConcurrency, StopFlashCloseWatchdogPartialAndScaleInInAnyOrder) {
  EngineSeams s = quiet_seams();
  s.monitor_watchdog = nullptr;
  JorvaneManager jv(&ibkr, clock, s);
  jv._daily_loss_limit = -1e9;
  std::unique_ptr<SimBroker> sim;
  std::mt19937 rng(20261227);
  int voided = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const std::string sym = "R" + std::to_string(round);
    // A broker of its own per round: its book stays the size of one trade.
    auto next = std::make_unique<SimBroker>(clock, "IBKR");
    next->set_tier("TIER_1");
    jv._broker = next.get();
    sim = std::move(next);
    SimBroker& ibkr = *sim;
    core::_save_journal_raw(Json::array());
    jv.clear_log();
    const double realized_before = jv._limits.counters().session_realized;
    ibkr.set_spread(sym, 0.0);
    // Bought at 10.60 and held at 10.50: the scale-in is told its gain (+5 % on 10.00), and the
    // trade ends at a small loss (a winner would also write the day's watchlist every round).
    ibkr.set_price(sym, 10.6);
    ibkr.place_bracket_order(sym, 100, 10.6, 9.2, 12.0);
    ibkr.set_price(sym, 10.5);
    jv._position.set(Json{{"ticker", sym}, {"qty", 100}, {"entry_qty", 100}, {"direction", "long"}, {"entry", 10.6},
                          {"stop", 9.5}, {"order_stop", 9.2}, {"target", 10.5}, {"order_id", round + 1},
                          {"entry_time", clock.epoch() - 1}});
    jv._scaling_enabled = true;
    jv._original_qty = 200;
    jv._scale_ins_done = 0;
    jv._tp1_done = false;
    jv._stop_monitor.clear();
    jv._active = true;
    jv._state = JorvaneManager::S_HOLD;

    // The partial and the scale-in are the monitor's, one after the other on its thread.
    const bool partial_first = rng() % 2;
    std::vector<std::function<void()>> moves = {
        [&] { jv.stop(); },
        [&] { jv._close_after_fill(sym, 0.0, "FLASH_CLOSE", true); },
        [&] { jv._close_after_fill(sym, 0.0, "MONITOR_WATCHDOG", true); },
        [&] {
          if (partial_first) jv._execute_tp1_partial(sym, 10.5, 50.0);
          jv._try_scale_in(sym, 10.5, 10.0, 6.0);
          if (!partial_first) jv._execute_tp1_partial(sym, 10.5, 50.0);
        },
    };
    std::shuffle(moves.begin(), moves.end(), rng);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < moves.size(); ++i) {
      const int spin = static_cast<int>(rng() % 200);
      threads.emplace_back([&, i, spin] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < spin * static_cast<int>(i); ++k) std::this_thread::yield();
        moves[i]();
      });
    }
    while (ready.load() < static_cast<int>(moves.size())) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    jv.join_threads();

    ASSERT_TRUE(jv._position.get().is_null());
    EXPECT_EQ(jv.state(), JorvaneManager::S_IDLE);
    EXPECT_FALSE(jv.active());
    EXPECT_FALSE(jv._tp1_done.load());
    EXPECT_DOUBLE_EQ(ibkr.position(sym), 0.0);
    const bool void_round = count(jv, "ACTION_VOIDED") > 0;
    voided += void_round;
    expect_book_safe(ibkr, jv, sym, {true, !void_round, realized_before});
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_LE(voided, ROUNDS / 100) << "claims gave up on actions that were not hanging";
}

}  // namespace
}  // namespace zetrona::engine::test
