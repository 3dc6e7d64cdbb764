// Position amounts from TWS that are finite but past what any account holds, or no number at all,
// through the adapter against the fake TWS: every read answers the unknown state (never flat), and every exit sized
// on the position (close, partial close, protective stop, forex close) answers a failure with
// nothing sent; a sound amount and a negative zero on the same rows read as held and flat.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeContract;
using testing::FakeTws;

struct AmountRow {
  const char* amount;  // the position text TWS sends, for the stock and the pair alike
  bool readable;
  long long held;  // whole shares or units held, for the readable rows
};

IBKRManager::Options quick_waits() {
  IBKRManager::Options o;
  o.waits.snapshot = 100ms;
  o.market.quote_ticks = o.market.pnl_snapshot = 100ms;
  o.market.parent_settle = o.market.order_check = o.market.cancel_settle = 20ms;
  return o;
}

std::vector<std::string> orders_sent(const FakeTws& fake) {
  std::vector<std::string> out;
  for (const auto& o : fake.orders())
    out.push_back(o.symbol + " " + o.action + " " + o.order_type + " " + std::to_string(o.quantity));
  return out;
}

TEST(IbkrPositionRanges, AnAmountPastAnyAccountIsUnknownNeverFlatNorWrapped) {
  testing::TempDir dir;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  const std::vector<AmountRow> rows = {
      {"500", true, 500},   {"-0.0", true, 0},     {"1e300", false, 0},  {"-1e300", false, 0},
      {"1e20", false, 0},   {"9.3e18", false, 0},  {"-1.5e12", false, 0},  // past the bound, inside a double's int range
      {"abc", false, 0},  // no number at all: the frame does not decode, the row stays unreadable
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.amount);
    platform::FakeClock clock{platform::eastern_to_wall(2026, 3, 10, 10, 15)};  // regular hours: market exits
    clock.set_io_grace(3000ms);
    FakeTws fake;
    fake.set_clock(&clock);
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
    const auto eur = FakeContract::eur_usd();
    fake.add_contract(eur);
    fake.set_positions({{"DU111111", "ABCD", 1001, row.amount, "2.0"},
                        {"DU111111", "EUR", 12087792, row.amount, "1.1", "CASH", "IDEALPRO", "USD"}});
    IBKRManager ib(clock, quick_waits());
    ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);

    const Json pnl = ib.get_pnl("ABCD");
    const Json fx_pnl = ib.get_forex_pnl("EURUSD");
    const double quick = ib._safe_open_qty("ABCD");
    const auto open = ib.get_open_position("ABCD");
    const Json stop = ib.set_stop_order("ABCD", 100, 1.50);
    const Json partial = ib.partial_close("ABCD", 100);
    const Json close = ib.close_position("ABCD");
    const Json fx_close = ib.close_forex_position("EURUSD", "long");

    if (!row.readable) {
      for (const Json* read : {&pnl, &fx_pnl}) {
        EXPECT_TRUE(read->value("error", false)) << read->dump();
        EXPECT_FALSE(read->value("flat", false)) << read->dump();
      }
      EXPECT_TRUE(pnl["qty"].is_null());
      EXPECT_TRUE(fx_pnl["units"].is_null());
      EXPECT_EQ(quick, -1);
      EXPECT_FALSE(open);
      EXPECT_FALSE(stop["ok"]) << stop.dump();
      EXPECT_FALSE(partial["ok"]) << partial.dump();
      for (const Json* exit : {&close, &fx_close}) {
        EXPECT_FALSE(exit->value("ok", true)) << exit->dump();
        EXPECT_FALSE(exit->value("flat", true)) << exit->dump();
        EXPECT_EQ((*exit)["remaining"], -1) << exit->dump();
        EXPECT_NE((*exit)["message"].get<std::string>().find("illisible"), std::string::npos) << exit->dump();
      }
      // The engine's forex sizing with such a count is refused before anything leaves.
      const Json placed = ib.place_forex_order("EURUSD", std::strtod(row.amount, nullptr), "long", 1.0900, 1.0850, 1.1000);
      EXPECT_FALSE(placed["ok"]) << placed.dump();
      EXPECT_TRUE(orders_sent(fake).empty()) << ::testing::PrintToString(orders_sent(fake));
    } else if (row.held == 0) {
      EXPECT_TRUE(pnl["flat"]) << pnl.dump();
      EXPECT_TRUE(fx_pnl["flat"]) << fx_pnl.dump();
      EXPECT_EQ(quick, 0);
      EXPECT_FALSE(open);
      EXPECT_FALSE(stop["ok"]);
      EXPECT_FALSE(partial["ok"]);
      EXPECT_TRUE(close["flat"]) << close.dump();
      EXPECT_TRUE(fx_close["flat"]) << fx_close.dump();
      EXPECT_TRUE(orders_sent(fake).empty()) << ::testing::PrintToString(orders_sent(fake));
    } else {
      EXPECT_EQ(pnl["qty"], row.held) << pnl.dump();
      EXPECT_EQ(fx_pnl["units"], row.held) << fx_pnl.dump();
      EXPECT_EQ(quick, row.held);
      ASSERT_TRUE(open);
      EXPECT_EQ(open->qty, row.held);
      EXPECT_TRUE(stop["ok"]) << stop.dump();
      EXPECT_TRUE(partial["ok"]) << partial.dump();
      EXPECT_TRUE(close["flat"]) << close.dump();
      EXPECT_TRUE(fx_close["flat"]) << fx_close.dump();
      EXPECT_EQ(orders_sent(fake), (std::vector<std::string>{"ABCD SELL STP LMT 100", "ABCD SELL MKT 100",
                                                             "ABCD SELL MKT 400", "EUR SELL MKT 500"}));
    }
    ib.disconnect();
  }
}

}  // namespace
}  // namespace zetrona::brokers
