// The Interactive Brokers adapter against the fake TWS: connect and its failure texts, the data
// tier as TWS grants it, quotes from live and delayed ticks, buying power and its cache, borrow
// data, late replies, and the error table.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeTick;
using testing::FakeTws;

const std::string REFUSED_TEXT =
    "⛔ Connexion TWS refusée.\n\nAssurez-vous que :\n1. TWS (Trader Workstation) est ouvert sur votre PC\n"
    "2. L'API Socket est activée : File → Global Configuration → API → Settings\n"
    "   → Cochez 'Enable ActiveX and Socket Clients'\n"
    "3. Le port configuré (";

IBKRManager::Options test_options() {
  IBKRManager::Options o;
  // In-loop limits are real time; keep them short where a test lets them run out.
  o.waits.quote_ticks = 300ms;
  o.waits.shortable_ticks = 300ms;
  return o;
}

class IbkrConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(5000ms);
    fake.set_accounts({"DU111111", "DU222222"});
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"AAPL", 265598, "APPLE INC"});
  }
  std::pair<bool, std::string> connect() { return ib.connect("127.0.0.1", fake.port()); }

  testing::TempDir dir;
  platform::FakeClock clock{platform::from_epoch(1766323681.0)};
  FakeTws fake;
  IBKRManager ib{clock, test_options()};
};

TEST_F(IbkrConcurrency, ConnectStatusTierAndDisconnect) {
  EXPECT_EQ(ib.status_label(), "🔴 Non connecté");
  EXPECT_EQ(ib.data_tier(), "TIER_3");
  EXPECT_EQ(ib.get_quote("AAPL"), Json::object());  // disconnected form

  auto [ok, msg] = connect();
  ASSERT_TRUE(ok) << msg;
  EXPECT_EQ(msg, "Connecté — comptes: DU111111, DU222222");
  EXPECT_TRUE(ib.connected());
  EXPECT_EQ(ib.status_label(), "🟢 TWS Paper (127.0.0.1:" + std::to_string(fake.port()) + ")");
  EXPECT_EQ(ib.data_tier(), "LIVE");
  // Live data was asked before the probe stream.
  ASSERT_EQ(fake.count(59), 1u);
  EXPECT_EQ(fake.requests_of(59)[0].get("marketDataType"), "1");

  EXPECT_EQ(connect(), std::make_pair(true, std::string("Déjà connecté")));
  EXPECT_EQ(fake.count(71), 1u);  // no second session

  core::save_config({{"ibkr_l2_enabled", true}});
  EXPECT_EQ(ib.data_tier(), "TIER_1");
  core::save_config({{"ibkr_l2_enabled", false}});

  EXPECT_EQ(ib.disconnect(), "Déconnecté");
  EXPECT_FALSE(ib.connected());
  EXPECT_EQ(ib.data_tier(), "TIER_3");
  EXPECT_EQ(ib.status_label(), "🔴 Non connecté");
  EXPECT_EQ(ib._host(), "127.0.0.1");
  EXPECT_EQ(ib._port(), fake.port());
}

TEST_F(IbkrConcurrency, ConnectFailuresGiveTheirTextAndClientIdRule) {
  struct Case {
    const char* name;
    std::function<int()> arrange;  // answers the port to connect to
    std::string expected_prefix;
    int id_step;
  };
  std::vector<Case> cases = {
      {"refused", [] { return FakeTws::unused_port(); }, REFUSED_TEXT, 0},
      {"silent", [this] { fake.set_mode(FakeTws::Mode::silent); clock.set_io_grace(200ms); return fake.port(); },
       "Erreur connexion TWS : ", 1},
      {"client id in use", [this] { fake.set_mode(FakeTws::Mode::client_id_in_use); return fake.port(); },
       "Erreur connexion TWS : Erreur TWS 326 : Unable to connect as the client id is already in use", 1},
  };
  for (auto& c : cases) {
    const int before = ib.client_id();
    const int port = c.arrange();
    auto [ok, msg] = ib.connect("127.0.0.1", port);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(msg.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << msg;
    if (std::string(c.name) == "silent") {
      EXPECT_EQ(msg, "Erreur connexion TWS : ");
    }
    if (std::string(c.name) == "refused") {
      EXPECT_NE(msg.find("(" + std::to_string(port) + ") correspond à TWS (7496=live, 7497=paper)"), std::string::npos);
    }
    EXPECT_EQ(ib.client_id(), before + c.id_step) << c.name;
    EXPECT_FALSE(ib.connected()) << c.name;
    EXPECT_EQ(ib._ib(), nullptr) << c.name;
  }
  // After the id in use, the next attempt carries the next id.
  fake.set_mode(FakeTws::Mode::normal);
  clock.set_io_grace(5000ms);
  ASSERT_TRUE(connect().first);
  EXPECT_EQ(fake.requests_of(71).back().get("clientId"), "3");
}

TEST_F(IbkrConcurrency, ConnectWaitsForTheInitialStateBeforeAnsweringOk) {
  fake.hold(61);  // positions never arrive within the wait
  clock.set_io_grace(300ms);
  auto [ok, msg] = connect();
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "Erreur connexion TWS : ");
  EXPECT_FALSE(ib.connected());
}

TEST_F(IbkrConcurrency, DelayedDataNeverReportsLive) {
  fake.set_granted_market_data_type(3);
  ASSERT_TRUE(connect().first);
  EXPECT_EQ(ib.market_data_type(), 3);
  EXPECT_EQ(ib.data_tier(), "TIER_2");
  // Depth enabled changes nothing while the data is delayed.
  core::save_config({{"ibkr_l2_enabled", true}});
  EXPECT_EQ(ib.data_tier(), "TIER_2");
  core::save_config({{"ibkr_l2_enabled", false}});
  ib.disconnect();

  // Granted live at connect, later served delayed: the tier follows the grant.
  fake.set_granted_market_data_type(1);
  ASSERT_TRUE(connect().first);
  EXPECT_EQ(ib.data_tier(), "LIVE");
  fake.set_granted_market_data_type(3);
  fake.set_ticks("AAPL", {{FakeTick::price, 1, "1.00"}, {FakeTick::price, 2, "1.04"}});
  EXPECT_FALSE(ib.get_quote("AAPL").empty());
  EXPECT_EQ(ib.data_tier(), "TIER_2");
}

TEST_F(IbkrConcurrency, QuoteFromLiveAndDelayedTicksIsTheSame) {
  // Before the open: no last trade; bid and ask come last so the whole quote is in.
  fake.set_ticks("AAPL", {{FakeTick::price, 6, "1.10"},
                          {FakeTick::price, 7, "0.95"},
                          {FakeTick::price, 9, "0.98"},
                          {FakeTick::price, 14, "1.01"},
                          {FakeTick::size, 8, "12345"},
                          {FakeTick::price, 1, "1.00"},
                          {FakeTick::price, 2, "1.04"}});
  Json quotes[2];
  for (int i = 0; i < 2; ++i) {
    fake.set_granted_market_data_type(i == 0 ? 1 : 3);
    ASSERT_TRUE(connect().first);
    const double asked_at = clock.epoch();
    quotes[i] = ib.get_quote("aapl");
    EXPECT_EQ(quotes[i]["feed_ts"], asked_at);
    quotes[i].erase("feed_ts");
    ib.disconnect();
  }
  EXPECT_EQ(quotes[0], quotes[1]);
  const Json& q = quotes[0];
  EXPECT_EQ(q["bid"], 1.0);
  EXPECT_EQ(q["ask"], 1.04);
  EXPECT_EQ(q["last"], 1.02);  // the midpoint: no last trade yet
  EXPECT_EQ(q["spread_pct"], 3.85);
  EXPECT_EQ(q["drop_from_high_pct"], 7.27);
  EXPECT_EQ(q["prev_close"], 0.98);
  EXPECT_EQ(q["open"], 1.01);
  EXPECT_EQ(q["volume"], 12345);
  EXPECT_EQ(q["trade_ts"], nullptr);
  EXPECT_EQ(q["source"], "IBKR_L1");
  // The stream was a real-time-volume stream, cancelled once answered.
  auto req = fake.requests_of(1);
  ASSERT_GE(req.size(), 2u);
  EXPECT_EQ(req.back().get("genericTickList"), "233");
  EXPECT_EQ(req.back().get("snapshot"), "0");
  EXPECT_EQ(req.back().get("conId"), "265598");
  EXPECT_TRUE(fake.wait_for(2, 3));
}

TEST_F(IbkrConcurrency, QuoteEdgeCases) {
  ASSERT_TRUE(connect().first);
  fake.add_contract({"INV", 1});
  fake.set_ticks("INV", {{FakeTick::price, 6, "0"}, {FakeTick::price, 1, "2.10"}, {FakeTick::price, 2, "2.00"}});
  auto q = ib.get_quote("INV");
  EXPECT_EQ(q["spread_pct"], nullptr);         // ask below bid
  EXPECT_EQ(q["drop_from_high_pct"], nullptr);  // high of 0
  EXPECT_EQ(q["last"], 2.05);

  // Bid and ask first, then the last trade and the day's volume in the same burst: the quote is
  // the venue's whole one, not a midpoint without volume.
  fake.add_contract({"BRST", 2});
  fake.set_ticks("BRST", {{FakeTick::price, 1, "3.10"},
                          {FakeTick::price, 2, "3.20"},
                          {FakeTick::price, 4, "3.19"},
                          {FakeTick::size, 8, "125000"}});
  const Json burst = ib.get_quote("BRST");
  EXPECT_EQ(burst["bid"], 3.1);
  EXPECT_EQ(burst["ask"], 3.2);
  EXPECT_EQ(burst["last"], 3.19);
  EXPECT_EQ(burst["volume"], 125000);

  // The real-time volume tick dates the last trade.
  fake.set_ticks("AAPL", {{FakeTick::string, 48, "187.2;100;1766323600500;12345;187.1;true"},
                          {FakeTick::price, 4, "187.2"}});
  auto t = ib.get_quote("AAPL");
  EXPECT_EQ(t["trade_ts"], 1766323600.5);
  EXPECT_EQ(t["last"], 187.2);

  EXPECT_EQ(ib.get_quote("ZZZZQ"), Json::object());  // error 200: not qualified
  EXPECT_EQ(ib.get_quote("AA;PL\n"), Json::object());  // never reaches TWS
  for (const auto& r : fake.requests_of(9)) EXPECT_NE(r.get("symbol"), "AA;PL\n");
}

TEST_F(IbkrConcurrency, AQuoteWhoseReplyComesLateAnswersTimeoutAndChangesNothing) {
  ASSERT_TRUE(connect().first);
  fake.set_ticks("AAPL", {{FakeTick::price, 4, "190.5"}});
  fake.hold(1);
  clock.set_io_grace(100ms);
  EXPECT_EQ(ib.get_quote("AAPL"), Json::object());
  // The give-up cancelled the stream on the loop.
  ASSERT_TRUE(fake.wait_for(2));
  const std::string late_req = fake.requests_of(1).back().get("reqId");
  ASSERT_TRUE(fake.wait_for(2, 2));  // the probe's cancel, then this one
  EXPECT_EQ(fake.requests_of(2).back().get("reqId"), late_req);
  fake.release_held();
  clock.set_io_grace(5000ms);
  fake.set_ticks("AAPL", {{FakeTick::price, 4, "191.25"}});
  auto q = ib.get_quote("AAPL");
  EXPECT_EQ(q["last"], 191.25);  // the late 190.5 reached no one
  EXPECT_TRUE(ib.connected());
}

TEST_F(IbkrConcurrency, ADroppedSessionReadsAsDisconnected) {
  ASSERT_TRUE(connect().first);
  fake.drop_sessions();
  for (int i = 0; i < 500 && ib.connected(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(ib.connected());
  EXPECT_EQ(ib.data_tier(), "TIER_3");
  EXPECT_EQ(ib.get_quote("AAPL"), Json::object());
  // The trader reconnects; a new session starts.
  ASSERT_TRUE(connect().first);
  EXPECT_EQ(fake.count(71), 2u);
}

TEST_F(IbkrConcurrency, BuyingPowerIsAskedOncePer45Seconds) {
  fake.set_account_summary({{"DU111111", "BuyingPower", "25000.50", "USD"},
                            {"DU111111", "NetLiquidation", "10000", "USD"},
                            {"DU111111", "Cushion", "0.5", ""}});
  ASSERT_TRUE(connect().first);
  EXPECT_EQ(ib.get_buying_power(), 25000.5);
  clock.advance(30s);
  EXPECT_EQ(ib.get_buying_power(), 25000.5);
  EXPECT_EQ(fake.count(62), 1u);
  clock.advance(16s);
  EXPECT_EQ(ib.get_buying_power(), 25000.5);
  EXPECT_EQ(fake.count(62), 2u);
  auto req = fake.requests_of(62).back();
  EXPECT_EQ(req.get("tags"), "BuyingPower,AvailableFunds,NetLiquidation,TotalCashValue");
  EXPECT_EQ(ib.get_account_summary(), Json({{"BuyingPower", 25000.5}, {"NetLiquidation", 10000.0}}));

  // The cache survives a disconnect; a zero buying power falls back to the available funds.
  ib.disconnect();
  EXPECT_EQ(ib.get_buying_power(), 25000.5);
  clock.advance(60s);
  EXPECT_EQ(ib.get_buying_power(), std::nullopt);
  fake.set_account_summary({{"DU111111", "BuyingPower", "0", "USD"}, {"DU111111", "AvailableFunds", "1200", "USD"}});
  ASSERT_TRUE(connect().first);
  EXPECT_EQ(ib.get_buying_power(), 1200.0);
}

TEST_F(IbkrConcurrency, AccountSummaryFallsBackToTheAccountUpdates) {
  fake.set_account_values({{"DU111111", "BuyingPower", "5000", "USD"}, {"DU111111", "AvailableFunds", "800", "EUR"}});
  fake.hold(62);
  ASSERT_TRUE(connect().first);
  clock.set_io_grace(100ms);
  EXPECT_EQ(ib.get_account_summary(), Json({{"BuyingPower", 5000.0}}));
}

TEST_F(IbkrConcurrency, ShortAvailabilityThreshold) {
  ASSERT_TRUE(connect().first);
  struct Case {
    std::string shares;
    Json hard;
  };
  const Case cases[] = {{"99999", true}, {"100000", false}, {"", nullptr}};
  for (const auto& c : cases) {
    std::vector<FakeTick> ticks = {{FakeTick::generic, 46, "3.0"}};
    if (!c.shares.empty()) ticks.push_back({FakeTick::generic, 89, c.shares});
    fake.set_ticks("AAPL", ticks);
    auto s = ib.get_short_availability("AAPL");
    EXPECT_EQ(s["hard_to_borrow"], c.hard) << c.shares;
    EXPECT_EQ(s["shortable_shares"], c.shares.empty() ? Json(nullptr) : Json(std::stoll(c.shares))) << c.shares;
    EXPECT_EQ(s["fee_rate"], nullptr);
    EXPECT_EQ(s["source"], "IBKR_tick236");
    EXPECT_EQ(fake.requests_of(1).back().get("genericTickList"), "236");
  }
  EXPECT_EQ(ib.get_short_availability("ZZZZQ"), Json::object());
}

TEST(IbkrErrorTable, ExplainsCodesAndRejectedOrders) {
  auto unknown = IBKRManager::_explain_ibkr_error(399, "x");
  EXPECT_EQ(unknown.title, "REJET TWS");
  EXPECT_EQ(unknown.meaning, "Code non répertorié — voir le message brut.");
  EXPECT_FALSE(unknown.broker_refusal);
  EXPECT_TRUE(IBKRManager::_explain_ibkr_error(201).broker_refusal);
  EXPECT_TRUE(IBKRManager::_explain_ibkr_error(203).broker_refusal);
  EXPECT_FALSE(IBKRManager::_explain_ibkr_error(200).broker_refusal);
  EXPECT_EQ(IBKRManager::_explain_ibkr_error(200).title, "CONTRAT INTROUVABLE");
  EXPECT_EQ(IBKRManager::_explain_ibkr_error(321, std::string(500, 'r')).raw.size(), 400u);

  // Newest first: the first coded entry explains; before it the newest message is kept as raw.
  std::vector<OrderLogEntry> log = {{"PreSubmitted", "", 0},
                                    {"Inactive", "Order rejected - reason: close-only", 201},
                                    {"Inactive", "later note", 0}};
  auto r = IBKRManager::_extract_reject_reason(log);
  EXPECT_EQ(r.code, 201);
  EXPECT_EQ(r.raw, "Order rejected - reason: close-only");
  EXPECT_TRUE(r.broker_refusal);
  auto none = IBKRManager::_extract_reject_reason({{"Submitted", "first", 0}, {"Inactive", "newest", 0}});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.title, "REJET TWS");
  EXPECT_EQ(none.meaning, "");
  EXPECT_EQ(none.raw, "newest");
}

}  // namespace
}  // namespace zetrona::brokers
