// The fake TWS a selection test scans through: a Tuesday 10:30 ET virtual clock, the real
// Interactive Brokers adapter with short quote waits, one NASDAQ name as the only top gainer, and
// the runner's tape both stock scans read.
#pragma once

#include "brokers/ibkr/ibkr_manager.hpp"
#include "fakes/fake_tws.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zetrona::selection::test {

// A bar's time as TWS writes it (epoch seconds) for an Eastern wall time in 2026.
inline std::string epoch_at(int month, int day, int h, int m, int plus_s = 0) {
  return std::to_string(
      static_cast<long long>(platform::to_epoch(platform::eastern_to_wall(2026, month, day, h, m))) + plus_s);
}

struct TwsScanDesk {
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 14, 10, 30)};
  testing::FakeTws fake;
  brokers::IBKRManager ib{clock, options()};
  std::string symbol;

  // `symbol` (contract `con_id`, primary NASDAQ) is the one row of the top-gainers scan.
  TwsScanDesk(std::string sym, int con_id) : symbol(std::move(sym)) {
    using namespace std::chrono_literals;
    clock.set_io_grace(1500ms);
    fake.set_clock(&clock);
    testing::FakeContract c;
    c.symbol = symbol;
    c.con_id = con_id;
    c.primary_exchange = "NASDAQ";
    fake.add_contract(c);
    fake.set_scan("TOP_PERC_GAIN", {{symbol, "NASDAQ"}});
  }

  static brokers::IBKRManager::Options options() {
    using namespace std::chrono_literals;
    brokers::IBKRManager::Options o;
    o.waits.quote_ticks = 300ms;
    o.market.quote_ticks = o.market.pnl_snapshot = 100ms;
    return o;
  }

  // The runner both stock scans read: bid 2.00, ask and last 2.01, high 2.10, low 1.80, previous
  // close 1.60, a volume of 30000 lots, hard to borrow (3.0) with 50000 shares available; then
  // yesterday's last 5-minute bar and today's twenty from 09:00, rising to 2.00.
  void set_runner_tape() {
    using testing::FakeTick;
    fake.set_ticks(symbol, {{FakeTick::price, 1, "2.00"},
                            {FakeTick::price, 2, "2.01"},
                            {FakeTick::price, 4, "2.01"},
                            {FakeTick::price, 6, "2.10"},
                            {FakeTick::price, 7, "1.80"},
                            {FakeTick::price, 9, "1.60"},
                            {FakeTick::size, 8, "30000"},
                            {FakeTick::generic, 46, "3.0"},
                            {FakeTick::generic, 89, "50000"}});
    std::vector<testing::FakeBar> five = {{epoch_at(7, 13, 15, 55), 1.6, 1.61, 1.59, 1.60, 20000}};
    for (int i = 0; i < 20; ++i) {
      const double px = 1.62 + i * 0.02;
      five.push_back({epoch_at(7, 14, 9, 0, 300 * i), px - 0.01, px + 0.01, px - 0.02, px, 150000});
    }
    fake.set_bars(symbol, "5 mins", five);
  }

  ::testing::AssertionResult connect() {
    auto [ok, msg] = ib.connect("127.0.0.1", fake.port());
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << msg;
  }
};

}  // namespace zetrona::selection::test
