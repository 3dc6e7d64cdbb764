// Pair names, pips, contracts, the bracket's three prices and the forex P&L states.
#include "brokers/ibkr/ibkr_forex.hpp"

#include <gtest/gtest.h>

namespace zetrona::brokers::ibkr {
namespace {

TEST(IbkrForexPairs, NamesPipsAndContracts) {
  struct Case {
    const char* given;
    const char* pair;
    double pip;
    const char* sec_type;
    const char* symbol;
    const char* exchange;
    const char* currency;
  } cases[] = {
      {"usd_jpy", "USDJPY", 0.01, "CASH", "USD", "IDEALPRO", "JPY"},
      {"eur/usd", "EURUSD", 0.0001, "CASH", "EUR", "IDEALPRO", "USD"},
      {"XAUUSD", "XAUUSD", 0.01, "CFD", "XAUUSD", "SMART", "USD"},
      {"xag_usd", "XAGUSD", 0.001, "CFD", "XAGUSD", "SMART", "USD"},
  };
  for (const auto& c : cases) {
    auto p = normalize_pair(c.given);
    EXPECT_EQ(p, c.pair);
    EXPECT_DOUBLE_EQ(pip_size(p), c.pip) << c.given;
    auto k = pair_contract(p);
    EXPECT_EQ(k.sec_type, c.sec_type);
    EXPECT_EQ(k.symbol, c.symbol);
    EXPECT_EQ(k.exchange, c.exchange);
    EXPECT_EQ(k.currency, c.currency);
  }
  EXPECT_FALSE(is_forex_pair(normalize_pair("EURUS")));
  EXPECT_EQ(forex_pair_invalid("EURUS")["error"], "Paire invalide : EURUS");
  EXPECT_TRUE(belongs_to_pair("EUR", "USD", "EURUSD"));
  EXPECT_TRUE(belongs_to_pair("xauusd", "USD", "XAUUSD"));
  EXPECT_FALSE(belongs_to_pair("EUR", "JPY", "EURUSD"));
}

TEST(IbkrForexBracket, LegPricesAndRefusals) {
  struct Case {
    const char* pair;
    const char* direction;
    double entry, stop, target;
    double stop_limit, tp_limit, sl_pips, tp_pips;
  } cases[] = {
      {"EURUSD", "long", 1.0900, 1.0850, 1.0950, 1.0848, 1.0949, 50.0, 50.0},
      {"XAUUSD", "long", 2310.00, 2300.00, 2330.00, 2299.98, 2329.99, 1000.0, 2000.0},
      {"USDJPY", "short", 150.00, 150.40, 149.20, 150.42, 149.21, 40.0, 80.0},
  };
  for (const auto& c : cases) {
    auto p = plan_forex_bracket(c.pair, c.direction, c.entry, c.stop, c.target, "LMT");
    ASSERT_TRUE(p.error.empty()) << p.error;
    EXPECT_DOUBLE_EQ(p.stop_limit, c.stop_limit) << c.pair;
    EXPECT_DOUBLE_EQ(p.tp_limit, c.tp_limit) << c.pair;
    EXPECT_DOUBLE_EQ(p.sl_pips, c.sl_pips) << c.pair;
    EXPECT_DOUBLE_EQ(p.tp_pips, c.tp_pips) << c.pair;
    EXPECT_EQ(p.close_side, std::string(c.direction) == "long" ? "SELL" : "BUY");
    EXPECT_FALSE(p.market_parent);
  }
  struct Refusal {
    const char* direction;
    double entry, stop, target;
    const char* message;
  } refusals[] = {
      {"long", 1.09, 1.09, 1.10, "LONG : stop (1.09) doit être < entry (1.09)"},
      {"long", 1.09, 1.08, 1.09, "LONG : target (1.09) doit être > entry (1.09)"},
      {"short", 1.09, 1.08, 1.07, "SHORT : stop (1.08) doit être > entry (1.09)"},
      {"short", 1.09, 1.10, 1.10, "SHORT : target (1.1) doit être < entry (1.09)"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(plan_forex_bracket("EURUSD", r.direction, r.entry, r.stop, r.target, "LMT").error, r.message);
  EXPECT_TRUE(plan_forex_bracket("EURUSD", "long", 1.09, 1.08, 1.1, "MKT").market_parent);
}

TEST(IbkrForexTexts, OrderAndCloseMessages) {
  EXPECT_EQ(forex_placed_message("EURUSD", "long", 10000, "12"), "Forex bracket placé — EURUSD LONG 10,000u id:12");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(forex_close_message("EURUSD", "short", true, 25000, 0, true, 2),
            "Position EURUSD short fermée (25,000 units — escaladée) + 2 ordres annulés");
  EXPECT_EQ(forex_close_message("EURUSD", "long", false, 25000, 5000, true, 0),
            "⚠️ EURUSD fermeture INCOMPLÈTE : 5000 units restants + 0 ordres annulés");
}

TEST(IbkrForexPnl, FourStatesAndTheShortsSign) {
  auto unknown = forex_pnl_unknown("EURUSD", "TWS non connecté");
  EXPECT_TRUE(unknown["error"].get<bool>());
  EXPECT_FALSE(unknown.contains("flat"));
  EXPECT_TRUE(unknown["units"].is_null());

  auto flat = forex_pnl_flat("EURUSD");
  EXPECT_TRUE(flat["flat"].get<bool>());
  EXPECT_EQ(flat["units"], 0);
  EXPECT_EQ(flat["message"], "Aucune position ouverte sur EURUSD");

  // A short of 10,000 from 1.10000 with the price at 1.09000 has gained.
  auto short_gain = forex_pnl("EURUSD", -10000, 1.10, 1.09);
  EXPECT_TRUE(short_gain["ok"].get<bool>());
  EXPECT_EQ(short_gain["units"], -10000);
  EXPECT_DOUBLE_EQ(short_gain["pnl"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(short_gain["pnl_pct"].get<double>(), 0.9091);
  auto long_loss = forex_pnl("EURUSD", 10000, 1.10, 1.09);
  EXPECT_DOUBLE_EQ(long_loss["pnl"].get<double>(), -100.0);
  EXPECT_DOUBLE_EQ(long_loss["pnl_pct"].get<double>(), -0.9091);
  EXPECT_DOUBLE_EQ(long_loss["avg_cost"].get<double>(), 1.1);

  // Neither a last trade nor a close: still open, never priced with a non-number.
  auto no_price = forex_pnl("USDJPY", 20000, 150.1, std::nullopt);
  EXPECT_FALSE(no_price["ok"].get<bool>());
  EXPECT_FALSE(no_price["flat"].get<bool>());
  EXPECT_TRUE(no_price["quote_unavailable"].get<bool>());
  EXPECT_TRUE(no_price["pnl_pct"].is_null());
  EXPECT_EQ(no_price["message"], "Position USDJPY ouverte — quote indisponible");
  for (const auto& j : {unknown, short_gain, no_price})
    EXPECT_EQ(j.value("message", "").find("Aucune position"), std::string::npos);
}

TEST(IbkrForexBoard, RowsFromTheFeed) {
  auto full = forex_board_row("EURUSD", 1.08500, 1.08520, std::nullopt, 1.08000).to_json();
  EXPECT_DOUBLE_EQ(full["price"].get<double>(), 1.0851);
  EXPECT_DOUBLE_EQ(full["spread_pips"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(full["change_pct"].get<double>(), 0.47);
  // A metal without a market-data subscription: no price, spread 0.0.
  auto none = forex_board_row("XAGUSD", std::nullopt, std::nullopt, std::nullopt, std::nullopt).to_json();
  EXPECT_TRUE(none["price"].is_null());
  EXPECT_DOUBLE_EQ(none["spread_pips"].get<double>(), 0.0);
  EXPECT_TRUE(none["change_pct"].is_null());
}

}  // namespace
}  // namespace zetrona::brokers::ibkr
