// OandaBroker against the fake v20 service: connection, prices, orders, closes and P&L, the
// faults of the service and the network, and the one kept connection.
#include "brokers/oanda/oanda_broker.hpp"
#include "fakes/fake_oanda.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeOanda;
using testing::ScriptedAnswer;

const std::string ACCT = std::string("/v3/accounts/") + FakeOanda::ACCOUNT;

ScriptedAnswer answer(int status, const std::string& body, const std::string& type = "application/json") {
  ScriptedAnswer a;
  a.status = status;
  a.body = body;
  a.content_type = type;
  return a;
}

class OandaBrokerTest : public ::testing::Test {
 protected:
  OandaBrokerTest() : broker(options()) {
    fake.set_price("EUR_USD", "1.08500", "1.08520");
    fake.set_price("USD_JPY", "150.100", "150.112");
    fake.set_price("XAU_USD", "2310.10", "2310.50");
    fake.set_candle_open("EUR_USD", "1.08000");
  }
  OandaBroker::Options options() {
    OandaBroker::Options o;
    o.base_practice = o.base_live = fake.base_url();
    o.timeout = 2000ms;
    o.log = [this](oanda::LogLevel level, const std::string& line) {
      std::lock_guard g(log_mu);
      lines.emplace_back(level, line);
    };
    return o;
  }
  void connect() { ASSERT_TRUE(broker.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first) << broker.status_label(); }
  std::vector<std::string> warnings() {
    std::lock_guard g(log_mu);
    std::vector<std::string> out;
    for (auto& [level, line] : lines)
      if (level == oanda::LogLevel::warning) out.push_back(line);
    return out;
  }
  size_t sent() { return fake.http().requests().size(); }

  FakeOanda fake;
  std::mutex log_mu;
  std::vector<std::pair<oanda::LogLevel, std::string>> lines;
  OandaBroker broker;
};

TEST_F(OandaBrokerTest, ConnectAndDisconnectWithTheirTexts) {
  EXPECT_EQ(broker.status_label(), "Not connected");
  EXPECT_EQ(broker.data_tier(), "TIER_2");
  EXPECT_EQ(broker.connect("", FakeOanda::ACCOUNT), std::make_pair(false, std::string("API key and Account ID required")));

  const std::string wrong = "wrong-token-value";
  auto [ok, status] = broker.connect(wrong, FakeOanda::ACCOUNT);
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, "Connection error: HTTP 401 : Insufficient authorization to perform request.");
  EXPECT_EQ(broker.status_label(), status);
  EXPECT_FALSE(broker.connected());
  EXPECT_EQ(broker.data_tier(), "TIER_2");

  fake.set_account("Compte démo", "USD", "1234567.8900");
  ::testing::internal::CaptureStdout();
  auto [ok2, status2] = broker.connect(Json{{"api_key", std::string("  ") + FakeOanda::TOKEN + " "},
                                            {"account_id", FakeOanda::ACCOUNT}, {"other", 1}});
  EXPECT_TRUE(ok2);
  EXPECT_EQ(status2, "✅ Oanda Practice — Compte démo — USD 1,234,567.89");
  EXPECT_TRUE(broker.connected());
  EXPECT_EQ(broker.disconnect(), "Oanda disconnected");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // information lines stay off standard output
  EXPECT_FALSE(broker.connected());
  EXPECT_EQ(broker.status_label(), "Disconnected");
  {
    std::lock_guard g(log_mu);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "[OANDA] Connected: " + status2);
    EXPECT_EQ(lines[1].second, "[OANDA] Disconnected");
  }
  EXPECT_EQ(broker.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT, false).second,
            "✅ Oanda Live — Compte démo — USD 1,234,567.89");
  for (const auto& r : fake.http().requests()) EXPECT_EQ(r.header("Accept"), "application/json");
}

TEST_F(OandaBrokerTest, NamesAndIdsOutsideTheirFormsAreRefusedBeforeAnyRequest) {
  connect();
  const size_t before = sent();
  EXPECT_EQ(broker.get_forex_quote("EURUSD?x"), Json({{"error", "Instrument Oanda invalide : EURUSD?x"}}));
  EXPECT_TRUE(broker.get_forex_pnl("..")["error"].get<bool>());
  EXPECT_FALSE(broker.place_forex_order("../EUR", 1000, "long", 1, 0.9, 1.1)["ok"].get<bool>());
  EXPECT_FALSE(broker.close_forex_position("EUR/USD/x")["flat"].get<bool>());
  EXPECT_EQ(broker.cancel_order("12/../3")["message"], "Identifiant d'ordre Oanda invalide : 12/../3");
  EXPECT_FALSE(broker.place_forex_order("EURUSD", 0, "long", 1, 0.9, 1.1)["ok"].get<bool>());
  EXPECT_EQ(sent(), before);
  auto [ok, status] = broker.connect(FakeOanda::TOKEN, "101/../x");
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, "Connection error: Identifiant de compte Oanda invalide");
  EXPECT_EQ(broker.get_forex_quote("EURUSD"), Json({{"error", "Identifiant de compte Oanda invalide"}}));
  EXPECT_EQ(sent(), before);
}

TEST_F(OandaBrokerTest, QuotesMoversAndTheBoard) {
  connect();
  EXPECT_EQ(broker.get_quote("eur/usd"),
            Json::parse(R"({"bid":1.085,"ask":1.0852,"last":1.0851,"spread_pips":2.0,"spread_pct":0.02,
                            "instrument":"EUR_USD","pair":"EURUSD","tradeable":true})"));
  fake.set_price("GBP_USD", "", "1.27010", false);
  const Json half = broker.get_forex_quote("GBPUSD");
  EXPECT_EQ(half["bid"], 0.0);
  EXPECT_EQ(half["last"], 0.0);
  EXPECT_FALSE(half["tradeable"].get<bool>());
  fake.http().script("GET", ACCT + "/pricing", answer(429, R"({"errorMessage":"Requests are being rate limited"})"));
  EXPECT_EQ(broker.get_forex_quote("EURUSD"), Json({{"error", "HTTP 429 : Requests are being rate limited"}}));
  EXPECT_TRUE(broker.get_top_gainers().empty());
  EXPECT_EQ(fake.http().count(ACCT + "/pricing"), 4u);  // nothing retried
}

TEST_F(OandaBrokerTest, BoardKeepsAPairWhoseCandleFails) {
  EXPECT_TRUE(broker.get_forex_board().empty());  // not connected
  connect();
  fake.fail_candles("USD_JPY", 500);
  ::testing::internal::CaptureStdout();
  const Json rows = broker.get_forex_board(std::vector<std::string>{"EURUSD", "USDJPY", "XAGUSD", "XAUUSD"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Json::parse(R"({"pair":"EURUSD","price":1.0851,"bid":1.085,"ask":1.0852,"spread_pips":2.0,
                                     "change_pct":0.47})"));
  EXPECT_EQ(rows[1]["pair"], "USDJPY");
  EXPECT_EQ(rows[1]["price"], 150.106);
  EXPECT_TRUE(rows[1]["change_pct"].is_null());
  EXPECT_TRUE(rows[2]["price"].is_null());  // no price from the service: the row stays, no candle asked
  EXPECT_EQ(rows[3]["change_pct"], 0.0);
  EXPECT_EQ(fake.http().count("/v3/instruments/XAG_USD/candles"), 0u);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "[OANDA] board candle USD_JPY: HTTP 500 : Candle service unavailable");

  const Json movers = broker.get_top_gainers(3);
  ASSERT_EQ(movers.size(), 3u);  // EUR_USD, GBP_USD (no price), USD_JPY
  EXPECT_EQ(movers[0]["ticker"], "GBPUSD");
  EXPECT_EQ(movers[1]["ticker"], "USDJPY");
  EXPECT_EQ(broker.get_forex_board().size(), 9u);
}

TEST_F(OandaBrokerTest, PnlOfLongShortAndTwoSidedPositions) {
  connect();
  fake.set_position("EUR_USD", 10000, 1.08, 0, 0);
  Json p = broker.get_pnl("EURUSD");
  EXPECT_TRUE(p["ok"].get<bool>()) << p.dump();
  EXPECT_EQ(p["units"], 10000);
  EXPECT_EQ(p["pnl"], 50.0);  // marked at the bid
  EXPECT_EQ(p["last"], 1.0851);
  fake.set_position("USD_JPY", 0, 0, -20000, 151.0);
  p = broker.get_forex_pnl("USD_JPY");
  EXPECT_EQ(p["units"], -20000);
  EXPECT_EQ(p["qty"], 20000);
  EXPECT_GT(p["pnl_pct"].get<double>(), 0.0);
  fake.set_position("XAU_USD", 30, 2300.0, -10, 2320.0);
  p = broker.get_forex_pnl("XAUUSD");
  EXPECT_EQ(p["units"], 20);
  EXPECT_EQ(p["avg_cost"], 2300.0);
  EXPECT_EQ(p["pnl"], 303.0 + 95.0);

  const Json never = broker.get_forex_pnl("GBPUSD");  // 404: never traded on the account
  EXPECT_TRUE(never["flat"].get<bool>());
  EXPECT_EQ(never["message"], "Aucune position ouverte pour GBPUSD");

  fake.http().script("GET", ACCT + "/pricing", answer(500, R"({"errorMessage":"down"})"));
  p = broker.get_pnl("EURUSD");
  EXPECT_TRUE(p["ok"].get<bool>());
  EXPECT_EQ(p["last"], 1.08);  // the quote failed: priced at the average cost
  EXPECT_EQ(p["pnl_pct"], 0.0);
}

TEST_F(OandaBrokerTest, AFailedPositionReadIsNeverFlat) {
  const std::string path = ACCT + "/positions/EUR_USD";
  ScriptedAnswer late;
  late.hold = true;
  ScriptedAnswer dropped;
  dropped.drop = true;
  for (const ScriptedAnswer& fault : {answer(500, R"({"errorMessage":"internal"})"),
                                      answer(200, "<html>maintenance</html>", "text/html"), dropped, late}) {
    SCOPED_TRACE(fault.body);
    FakeOanda f;
    f.set_position("EUR_USD", 10000, 1.08, 0, 0);
    f.http().script("GET", path, fault);
    OandaBroker::Options o;
    o.base_practice = f.base_url();
    o.timeout = fault.hold ? 300ms : 2000ms;  // the held answer comes after the time-out
    o.log = [](oanda::LogLevel, const std::string&) {};
    OandaBroker b(o);
    ASSERT_TRUE(b.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
    const Json p = b.get_forex_pnl("EURUSD");
    EXPECT_TRUE(p["error"].get<bool>()) << p.dump();
    EXPECT_FALSE(p["flat"].get<bool>()) << p.dump();
    EXPECT_TRUE(p["qty"].is_null());
    EXPECT_EQ(p["message"].get<std::string>().rfind("Erreur Oanda (get_forex_pnl) : ", 0), 0u) << p.dump();
    f.http().release();
  }
}

TEST_F(OandaBrokerTest, MarketOrdersFillOrAreKilled) {
  connect();
  BrokerAdapter& adapter = broker;  // the engine's way: no order type
  Json r = adapter.place_forex_order("EURUSD", 10000, "long", 1.0852, 1.0800, 1.0950);
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_TRUE(r["filled"].get<bool>());
  EXPECT_EQ(r["message"], "Order filled — ID " + r["order_id"].get<std::string>());
  const Json body = fake.order_requests().back()["order"];
  EXPECT_EQ(body, Json::parse(R"({"type":"MARKET","instrument":"EUR_USD","units":"10000",
                                  "takeProfitOnFill":{"price":"1.09500"},"stopLossOnFill":{"price":"1.08000"},
                                  "timeInForce":"FOK"})"));
  EXPECT_EQ(fake.position("EUR_USD").long_side.units, 10000);
  size_t tp = 0, sl = 0;
  for (const auto& [id, o] : fake.pending_orders()) (o["type"] == "TAKE_PROFIT" ? tp : sl) += 1;
  EXPECT_EQ(tp, 1u);
  EXPECT_EQ(sl, 1u);

  fake.set_liquidity("XAU_USD", 10);
  r = broker.place_forex_order("XAUUSD", 50, "short", 2310.10, 2330.0, 2290.0);
  EXPECT_EQ(r["message"], "Ordre non rempli : INSUFFICIENT_LIQUIDITY");
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(fake.order_requests().back()["order"]["units"], "-50");
  EXPECT_EQ(fake.position("XAU_USD").short_side.units, 0);

  r = broker.place_forex_order("EURUSD", 1000, "long", 1.0852, 1.0800, 1.0950, "STOP");
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["message"], "Invalid value specified for 'type'");
  fake.http().script("POST", ACCT + "/orders", answer(429, R"({"errorMessage":"Too many requests"})"));
  const size_t orders = fake.http().count(ACCT + "/orders");
  r = broker.place_forex_order("EURUSD", 1000, "long", 1.0852, 1.0800, 1.0950);
  EXPECT_EQ(r["message"], "Too many requests");
  EXPECT_EQ(fake.http().count(ACCT + "/orders"), orders + 1);  // never sent again
}

TEST_F(OandaBrokerTest, LimitOrdersRestAndCanBeCancelled) {
  connect();
  Json r = broker.place_forex_order("EURUSD", 5000, "long", 1.08000, 1.07500, 1.09000, "LIMIT");
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_TRUE(r["pending"].get<bool>());
  EXPECT_FALSE(r["filled"].get<bool>());
  const std::string id = r["order_id"];
  EXPECT_EQ(r["message"], "Order LIMIT posé (pending) — ID " + id);
  EXPECT_EQ(fake.pending_orders().at(id)["price"], "1.08000");
  EXPECT_EQ(fake.order_requests().back()["order"]["timeInForce"], "GTC");
  EXPECT_EQ(broker.cancel_order(id), Json({{"ok", true}, {"order_id", id}, {"message", "Ordre " + id + " annulé"}}));
  EXPECT_FALSE(fake.pending_orders().count(id));
  EXPECT_EQ(broker.cancel_order(id)["message"], "The Order specified does not exist");

  r = broker.place_forex_order("USDJPY", 5000, "short", 150.0, 150.5, 149.0, "LIMIT");  // marketable: fills
  EXPECT_TRUE(r["filled"].get<bool>()) << r.dump();
  EXPECT_EQ(r["message"], "Order LIMIT rempli — ID " + r["order_id"].get<std::string>());
  EXPECT_EQ(fake.order_requests().back()["order"]["price"], "150.000");
}

TEST_F(OandaBrokerTest, AnOrderWhoseAnswerIsLostIsReadFromThePosition) {
  OandaBroker::Options quick = options();
  quick.timeout = 300ms;
  OandaBroker impatient(quick);
  ASSERT_TRUE(impatient.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
  fake.hold_order_replies(true);  // carried out, answered after the time-out
  Json r = impatient.place_forex_order("EURUSD", 10000, "short", 1.0850, 1.0900, 1.0750);
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_TRUE(r["filled"].get<bool>());
  EXPECT_TRUE(r["timeout"].get<bool>());
  EXPECT_EQ(fake.order_requests().size(), 1u);
  fake.http().release();

  FakeOanda f;  // a connection dropped before the order reached the book
  ScriptedAnswer dropped;
  dropped.drop = true;
  f.http().script("POST", ACCT + "/orders", dropped);
  OandaBroker::Options o;
  o.base_practice = f.base_url();
  o.timeout = 2000ms;
  OandaBroker b(o);
  ASSERT_TRUE(b.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
  r = b.place_forex_order("EURUSD", 10000, "long", 1.0852, 1.0800, 1.0950);
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  EXPECT_NE(r["message"].get<std::string>().find("vérifier les ordres Oanda"), std::string::npos);
  EXPECT_EQ(f.http().count(ACCT + "/orders"), 1u);
}

TEST_F(OandaBrokerTest, ClosesSendOnlyTheSidesThatHoldUnits) {
  connect();
  fake.set_position("EUR_USD", 10000, 1.08, 0, 0);
  Json r = broker.close_forex_position("EURUSD");  // "both"
  EXPECT_EQ(r, Json::parse(R"({"ok":true,"flat":true,"remaining":0,"message":"Position EURUSD fermée"})"));
  EXPECT_EQ(fake.close_requests().back(), Json::parse(R"({"longUnits":"ALL"})"));

  fake.set_position("USD_JPY", 0, 0, -20000, 151.0);
  BrokerAdapter& adapter = broker;
  r = adapter.close_position("USDJPY");  // no direction: every side that holds units
  EXPECT_TRUE(r["flat"].get<bool>()) << r.dump();
  EXPECT_EQ(fake.close_requests().back(), Json::parse(R"({"shortUnits":"ALL"})"));
  EXPECT_EQ(fake.position("USD_JPY").short_side.units, 0);

  fake.set_position("XAU_USD", 3, 2300, -1, 2320);
  r = broker.close_forex_position("XAUUSD");
  EXPECT_TRUE(r["flat"].get<bool>()) << r.dump();
  EXPECT_EQ(fake.close_requests().back(), Json::parse(R"({"longUnits":"ALL","shortUnits":"ALL"})"));

  fake.set_position("EUR_USD", 5000, 1.08, 0, 0);
  r = adapter.partial_close("EURUSD", 1000);  // closes the whole position
  EXPECT_TRUE(r["flat"].get<bool>()) << r.dump();
  EXPECT_EQ(fake.position("EUR_USD").long_side.units, 0);

  const size_t closes = fake.close_requests().size();
  r = broker.close_forex_position("EURUSD", "long");  // flat already: nothing sent
  EXPECT_TRUE(r["flat"].get<bool>());
  EXPECT_EQ(r["message"], "Aucune position ouverte pour EURUSD");
  EXPECT_EQ(fake.close_requests().size(), closes);
}

TEST_F(OandaBrokerTest, RefusedOrFailedClosesLeaveThePositionOpen) {
  connect();
  fake.set_position("EUR_USD", 10000, 1.08, 0, 0);
  fake.reject_close("EUR_USD", "long", "MARKET_HALTED");
  Json r = broker.close_forex_position("EURUSD", "both");
  EXPECT_EQ(r, Json::parse(R"({"ok":false,"flat":false,"remaining":10000,"message":"Fermeture rejetée : MARKET_HALTED"})"));
  r = broker.close_forex_position("EURUSD", "short");  // the side asked holds nothing
  EXPECT_EQ(r["message"], "Fermeture rejetée : CLOSEOUT_POSITION_DOESNT_EXIST");
  EXPECT_FALSE(r["flat"].get<bool>());

  // A 503 page is no refusal: the position read afterwards says what is left.
  fake.http().script("PUT", ACCT + "/positions/EUR_USD/close", answer(503, "<html>down</html>", "text/html"));
  r = broker.close_forex_position("EURUSD");
  EXPECT_EQ(r["flat"], false);
  EXPECT_EQ(r["remaining"], 10000);
  EXPECT_EQ(r["timeout"], true);
  EXPECT_EQ(r["message"], "Fermeture EURUSD sans réponse claire (HTTP 503) — non renvoyée, 10000 restant");
  EXPECT_EQ(fake.position("EUR_USD").long_side.units, 10000);
}

TEST_F(OandaBrokerTest, OneKeptConnectionRenewedAtDisconnect) {
  connect();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(broker.get_quote("EURUSD").contains("error"));
  fake.set_position("EUR_USD", 1000, 1.08, 0, 0);
  ASSERT_TRUE(broker.get_pnl("EURUSD")["ok"].get<bool>());
  EXPECT_EQ(fake.connections(), 1u);
  broker.disconnect();
  ASSERT_TRUE(broker.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
  ASSERT_FALSE(broker.get_quote("EURUSD").contains("error"));
  EXPECT_EQ(fake.connections(), 2u);
}

TEST_F(OandaBrokerTest, TheTokenReachesNoTextAndStocksAreRefused) {
  // An answer that echoes the request (some proxies do) still never shows the token.
  fake.http().script("GET", ACCT, answer(401, std::string(R"({"errorMessage":"bad token Bearer )") + FakeOanda::TOKEN + "\"}"));
  auto [ok, status] = broker.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT);
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, "Connection error: HTTP 401 : bad token Bearer ***");
  EXPECT_EQ(broker.place_bracket_order("AAPL", 1, 1, 0.9, 1.1)["message"], "Oanda: use place_forex_order() for forex pairs");
  EXPECT_EQ(broker.place_limit_order("AAPL", 1, 1)["message"], "Oanda: stocks not supported");
  std::lock_guard g(log_mu);
  for (auto& [level, line] : lines) EXPECT_EQ(line.find(FakeOanda::TOKEN), std::string::npos) << line;
}

}  // namespace
}  // namespace zetrona::brokers
