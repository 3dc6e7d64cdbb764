// The adapter's market-data and forex operations end to end: IBKRManager against the fake TWS.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeContract;
using testing::FakeTick;
using testing::FakeTws;

class IbkrMarketAdapterConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(5000ms);
    fake.set_clock(&clock);
    FakeContract spy;
    spy.symbol = "SPY";
    spy.con_id = 756733;
    fake.add_contract(spy);
    const auto eur = FakeContract::eur_usd();
    fake.add_contract(eur);
    fake.set_positions({{"DU111111", "EUR", 12087792, "-25000", "1.1", "CASH", "IDEALPRO", "USD"}});
    fake.set_ticks("EUR.USD", {{FakeTick::price, 4, "1.09"}});
    fake.set_bars("SPY", "1 min", {{"1773149400", 500, 501, 499, 500.5, 1000}});
  }

  static IBKRManager::Options options() {
    IBKRManager::Options o;
    o.waits.quote_ticks = 300ms;
    o.market.quote_ticks = o.market.pnl_snapshot = 100ms;
    o.market.parent_settle = o.market.order_check = o.market.cancel_settle = 20ms;
    return o;
  }

  testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 3, 10, 10, 0)};
  FakeTws fake;
  IBKRManager ib{clock, options()};
};

TEST_F(IbkrMarketAdapterConcurrency, MarketDataAndForexThroughTheAdapter) {
  EXPECT_TRUE(ib.get_bars("SPY").empty());  // disconnected
  EXPECT_TRUE(ib.get_pnl("EURUSD")["error"].get<bool>());
  auto [ok, msg] = ib.connect("127.0.0.1", fake.port());
  ASSERT_TRUE(ok) << msg;
  for (Feature f : {Feature::get_bars, Feature::get_volume_profile, Feature::get_forex_board, Feature::market_pulse})
    EXPECT_TRUE(ib.offers(f));

  auto bars = ib.get_bars("SPY", "1 min", "1 D");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(std::get<std::string>(bars[0].date), "20260310 09:30:00 US/Eastern");

  // The scans' own request on the adapter's loop; TWS paces an identical one.
  tws::HistoryQuery q;
  auto own = ib.request_history(tws::Contract::stock("SPY"), q, 8s);
  EXPECT_FALSE(own.ok);  // identical to get_bars' request a moment ago
  EXPECT_EQ(own.error_code, 162);
  // The same through the interface, as the scans and the radar ask it.
  EXPECT_TRUE(ib.offers(Feature::request_history));
  BrokerAdapter& adapter = ib;
  auto radar = adapter.request_history(HistoryRequest{"SPY", "600 S", "1 min", "TRADES", false, 6s});
  EXPECT_TRUE(radar.ok) << radar.error;
  ASSERT_EQ(radar.bars.size(), 1u);

  // A forex pair given to the stock P&L and close reaches the forex forms: an open short is
  // never answered flat, and its close is a BUY.
  auto pnl = ib.get_pnl("EURUSD");
  EXPECT_TRUE(pnl["ok"].get<bool>()) << pnl.dump();
  EXPECT_EQ(pnl["units"], -25000);
  EXPECT_GT(pnl["pnl_pct"].get<double>(), 0.0);
  auto closed = ib.close_position("EURUSD", "short");
  EXPECT_TRUE(closed["flat"].get<bool>()) << closed.dump();
  ASSERT_FALSE(fake.orders().empty());
  EXPECT_EQ(fake.orders().back().action, "BUY");
  EXPECT_EQ(fake.orders().back().quantity, 25000);
  EXPECT_TRUE(ib.get_forex_pnl("EURUSD")["flat"].get<bool>());
  ib.disconnect();
}

TEST_F(IbkrMarketAdapterConcurrency, ACloseWithoutDirectionReadsAsLong) {
  // Through the interface a close without direction arrives as "not given" and reads as "long".
  fake.set_positions({{"DU111111", "EUR", 12087792, "10000", "1.1", "CASH", "IDEALPRO", "USD"}});
  ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
  BrokerAdapter& adapter = ib;
  auto unsaid = adapter.close_position("EURUSD");
  EXPECT_TRUE(unsaid["flat"].get<bool>()) << unsaid.dump();
  EXPECT_NE(unsaid["message"].get<std::string>().find("EURUSD long fermée"), std::string::npos) << unsaid.dump();
  ASSERT_FALSE(fake.orders().empty());
  EXPECT_EQ(fake.orders().back().action, "SELL");
  ib.disconnect();
}

}  // namespace
}  // namespace zetrona::brokers
