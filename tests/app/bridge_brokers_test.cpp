// Broker connections and market panels through the bridge: the hand-over of each connect and
// disconnect, the stop of an engine whose broker goes away, a running engine never moved, the
// data tier, the OANDA practice switch and the stored secrets; then the real IB adapter on the
// fake TWS for the connect, the quote, the gainers and the market pulse; the forex board on the
// real OANDA adapter and its fake service; venues not connected answer refusals.
#include "bridge_fixture.hpp"

#include "brokers/ibkr/ibkr_manager.hpp"
#include "brokers/oanda/oanda_broker.hpp"
#include "fakes/fake_oanda.hpp"
#include "fakes/fake_tws.hpp"
#include "selection/jorvane_scan_forex.hpp"

#include <array>

#include <tuple>

namespace zetrona::app::test {
namespace {

using BrokerBridge = BridgeFixture;

TEST_F(BrokerBridge, HandOverTable) {
  struct Case {
    std::string name;
    std::vector<testing::SimBroker*> connected;  // before the call
    std::string method;
    Json args;
    testing::SimBroker* before;
    testing::SimBroker* after;
  };
  const std::vector<Case> cases = {
      {"IBKR seul", {}, "connect_ibkr", Json::array({"127.0.0.1", 7497}), &oanda, &ibkr},
      {"IBKR avec Kraken", {&kraken}, "connect_ibkr", Json::array({"127.0.0.1", "7497"}), &kraken, &kraken},
      {"IBKR avec Bitunix", {&bitunix}, "connect_ibkr", Json::array({}), &bitunix, &bitunix},
      {"Bitunix", {}, "connect_bitunix", Json::array({"k", "s"}), &ibkr, &bitunix},
      {"Kraken", {&bitunix}, "connect_kraken", Json::array({"k", "s"}), &bitunix, &kraken},
      {"Oanda", {}, "connect_oanda", Json::array({"k", "101", "true"}), &ibkr, &oanda},
      {"déconnexion IBKR", {}, "disconnect_ibkr", Json::array(), &ibkr, &ibkr},
      {"déconnexion Bitunix avec Kraken", {&kraken, &bitunix}, "disconnect_bitunix", Json::array(), &bitunix, &kraken},
      {"déconnexion Bitunix seul", {&bitunix}, "disconnect_bitunix", Json::array(), &bitunix, &ibkr},
      {"déconnexion Kraken avec Bitunix", {&kraken, &bitunix}, "disconnect_kraken", Json::array(), &kraken, &bitunix},
      {"déconnexion Oanda", {&oanda}, "disconnect_oanda", Json::array(), &oanda, &ibkr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (testing::SimBroker* b : {&bitunix, &kraken, &oanda}) b->set_connected(false);
    for (testing::SimBroker* b : k.connected) b->set_connected(true);
    jv.set_broker(k.before);
    Json r = call(k.method, k.args);
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(r.contains("status"));
    EXPECT_EQ(jv.broker(), k.after) << jv.broker()->name();
  }
  // A failed connect changes nothing.
  jv.set_broker(&ibkr);
  EXPECT_EQ(call("connect_ibkr", Json::array({"127.0.0.1", "74x97"}))["ok"], false);
  EXPECT_EQ(jv.broker(), &ibkr);
}

TEST_F(BrokerBridge, LosingTheEnginesBrokerStopsAndClosesFirst) {
  kraken.set_connected(true);
  bitunix.set_connected(true);
  jv.set_broker(&bitunix);
  jv._market_mode.set("crypto");
  jv._active = true;
  bitunix.set_price("BTCUSDT", 100.0);
  bitunix.place_limit_order("BTCUSDT", 1, 100.5);
  jv._position.set(Json{{"ticker", "BTCUSDT"}, {"qty", 1}, {"entry", 100.0}, {"direction", "long"}});
  ASSERT_EQ(bitunix.position("BTCUSDT"), 1);

  EXPECT_EQ(call("disconnect_bitunix")["ok"], true);
  auto evs = codes(jv);
  auto at = [&](const std::string& c) { return std::find(evs.begin(), evs.end(), c) - evs.begin(); };
  ASSERT_LT(at("BROKER_LOST"), static_cast<long>(evs.size()));
  EXPECT_EQ(level(jv, "BROKER_LOST"), "WARN");
  EXPECT_EQ(detail(jv, "BROKER_LOST"),
            "🔌 Bitunix déconnecté — JORVANE tournait sur ce broker, arrêt automatique (un moteur sans broker ne peut ni "
            "lire ni sortir).");
  EXPECT_FALSE(jv.active());
  // The close went through Bitunix while it was connected, then the disconnect, then Kraken took over.
  auto calls = bitunix.calls();
  auto close_at = std::find(calls.begin(), calls.end(), "close_position");
  auto disc_at = std::find(calls.begin(), calls.end(), "disconnect");
  ASSERT_NE(close_at, calls.end());
  ASSERT_NE(disc_at, calls.end());
  EXPECT_LT(close_at - calls.begin(), disc_at - calls.begin());
  EXPECT_EQ(bitunix.position("BTCUSDT"), 0);
  EXPECT_FALSE(bitunix.connected());
  EXPECT_EQ(jv.broker(), &kraken);
}

TEST_F(BrokerBridge, ARunningEngineKeepsItsBroker) {
  hold(jv, "ABCD", 100);
  jv._active = true;
  kraken.set_connected(false);
  EXPECT_EQ(call("connect_kraken", Json::array({"k", "s"}))["ok"], true);
  EXPECT_EQ(jv.broker(), &ibkr);
  EXPECT_EQ(call("connect_oanda", Json::array({"k", "101"}))["ok"], true);
  EXPECT_EQ(call("disconnect_kraken")["ok"], true);
  EXPECT_EQ(jv.broker(), &ibkr);
  EXPECT_EQ(count(jv, "BROKER_LOST"), 0);
  EXPECT_EQ(ibkr.position("ABCD"), 100);
  // An idle engine holding a position is not moved either.
  jv._active = false;
  EXPECT_EQ(call("connect_bitunix", Json::array({"k", "s"}))["ok"], true);
  EXPECT_EQ(jv.broker(), &ibkr);
}

TEST_F(BrokerBridge, TierStatusPracticeAndStoredSecrets) {
  ibkr.set_connected(false);
  jv.set_broker(nullptr);
  EXPECT_EQ(call("get_broker_status")["data_tier"], "TIER_3");
  struct TierCase {
    std::vector<testing::SimBroker*> on;
    testing::SimBroker* engine;
    std::string tier;
  };
  ibkr.set_tier("TIER_2");
  kraken.set_tier("TIER_1");
  oanda.set_tier("TIER_2");
  bitunix.set_tier("LIVE");
  const std::vector<TierCase> tiers = {
      {{&ibkr, &kraken}, &ibkr, "TIER_2"},    // the engine's own broker when connected
      {{&ibkr, &kraken}, &oanda, "TIER_1"},   // else Bitunix, Kraken, OANDA, IBKR
      {{&ibkr, &oanda, &bitunix}, nullptr, "LIVE"},
      {{&ibkr}, nullptr, "TIER_2"},
  };
  for (const auto& t : tiers) {
    for (testing::SimBroker* b : {&ibkr, &bitunix, &kraken, &oanda}) b->set_connected(false);
    for (testing::SimBroker* b : t.on) b->set_connected(true);
    jv.set_broker(t.engine);
    EXPECT_EQ(call("get_broker_status")["data_tier"], t.tier);
  }
  Json s = call("get_broker_status");
  EXPECT_EQ(s["host"], "127.0.0.1");
  EXPECT_EQ(s["port"], 7497);
  EXPECT_EQ(s["connected"], true);

  struct Practice {
    std::string given;
    bool stored;
  };
  for (const Practice& p : std::vector<Practice>{{"No", false}, {"FALSE", false}, {"0", false}, {"1", true}, {"oui", true}}) {
    call("connect_oanda", Json::array({"tok-1", "101-1", p.given}));
    EXPECT_EQ(core::load_config()["oanda_practice"], p.stored) << p.given;
  }
  // Secrets typed once stay stored when the page sends empty fields back.
  call("connect_bitunix", Json::array({"bx-key", "bx-secret"}));
  call("connect_bitunix", Json::array({"", ""}));
  Json c = core::load_config();
  EXPECT_EQ(c["bitunix_api_key"], "bx-key");
  EXPECT_EQ(c["bitunix_api_secret"], "bx-secret");
  EXPECT_EQ(c["oanda_api_key"], "tok-1");
  for (std::string m : {"connect_bitunix", "connect_oanda", "get_broker_status", "get_oanda_status"})
    EXPECT_EQ(api.call(m, Json::array()).find("bx-secret"), std::string::npos) << m;

  // The forex board without a forex broker, and gainers of venues that are not connected: a
  // refusal to a guarded callback, never an empty list the page would show as a success.
  for (testing::SimBroker* b : {&ibkr, &oanda, &bitunix, &kraken}) b->set_connected(false);
  const std::vector<std::array<std::string, 3>> refusals = {
      {"get_forex_board", "_onForexBoardResult", FOREX_BOARD_NO_BROKER},
      {"get_top_gainers_tws", "_onTopGainersResult", "IBKR non connecté — aucune valeur chargée"},
      {"get_top_movers_bitunix", "_onTopMoversCryptoResult", "Bitunix non connecté — aucune valeur chargée"},
      {"get_top_movers_kraken", "_onTopMoversKrakenResult", "Kraken non connecté — aucune valeur chargée"}};
  for (const auto& [method, callback, message] : refusals) {
    SCOPED_TRACE(method);
    window->clear();
    api.call(method, Json::array());
    workers.wait_idle();
    auto got = pushed(callback);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"ok", false}, {"message", message}}));
  }
}

TEST(BrokerBridgeUnavailable, KrakenAndOandaAnswerNotAvailable) {
  zetrona::testing::TempDir dir;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  platform::FakeClock clock{platform::eastern_to_wall(2026, 12, 21, 10, 0)};
  zetrona::testing::SimBroker ibkr{clock, "IBKR"}, bitunix{clock, "Bitunix"};
  engine::JorvaneManager jv{&ibkr, clock, engine::EngineSeams{}};
  ScannerAPI api;
  register_broker_methods(api, BridgeContext{&jv, &ibkr, &bitunix, nullptr, nullptr, &clock});
  auto call = [&](const std::string& m) { return platform::parse_json(api.call(m, Json::array({"k", "s"}))).value(); };
  EXPECT_EQ(call("connect_kraken")["message"], KRAKEN_UNAVAILABLE);
  EXPECT_EQ(call("connect_oanda")["message"], OANDA_NOT_FOUND);
  EXPECT_EQ(call("disconnect_oanda"), (Json{{"ok", false}, {"message", OANDA_UNAVAILABLE}, {"status", ""}}));
  EXPECT_EQ(call("get_oanda_status"), (Json{{"connected", false}, {"status", "Module non disponible"}}));
  EXPECT_EQ(call("connect_kraken")["ok"], false);
}

}  // namespace
}  // namespace zetrona::app::test

namespace zetrona::app::test {
namespace {

using namespace std::chrono_literals;

std::string et_epoch(int y, int m, int d, int h, int mi) {
  return std::to_string(static_cast<long long>(platform::to_epoch(platform::eastern_to_wall(y, m, d, h, mi))));
}

TEST(BrokerBridgeTwsConcurrency, ConnectFromTheBridgeThenQuoteGainersAndPulse) {
  zetrona::testing::TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  platform::FakeClock clock{platform::eastern_to_wall(2026, 3, 10, 10, 0)};
  clock.set_io_grace(5000ms);
  zetrona::testing::FakeTws fake;
  fake.set_clock(&clock);
  fake.set_accounts({"DU111111"});
  long long id = 2000;
  for (const char* t : {"AAA", "BBB", "SPY"}) fake.add_contract(zetrona::testing::FakeContract(t, ++id));
  using zetrona::testing::FakeTick;
  fake.set_ticks("AAA", {{FakeTick::price, 1, "2.49"}, {FakeTick::price, 2, "2.51"}, {FakeTick::price, 4, "2.5"}});
  fake.set_scan("TOP_PERC_GAIN", {{"AAA", "NASDAQ"}, {"BBB", "NYSE"}});
  fake.set_scan("TOP_TRADE_RATE", {{"AAA", "NASDAQ"}});
  for (auto [t, prev, px] : {std::tuple{"AAA", 2.0, 2.5}, std::tuple{"BBB", 4.0, 4.4}}) {
    fake.set_bars(t, "5 mins", {{et_epoch(2026, 3, 10, 9, 30), px, px, px, px, 500000}});
    fake.set_bars(t, "1 day", {{"20260306", prev, prev, prev, prev, 100000}, {"20260309", prev, prev, prev, prev, 100000}});
  }
  brokers::IBKRManager::Options o;
  o.waits.quote_ticks = 300ms;
  o.market.quote_ticks = o.market.pnl_snapshot = 100ms;
  o.market.parent_settle = o.market.order_check = o.market.cancel_settle = 20ms;
  brokers::IBKRManager ib{clock, o};
  zetrona::testing::SimBroker bitunix{clock, "Bitunix"};
  bitunix.set_connected(false);
  engine::JorvaneManager jv{nullptr, clock, engine::EngineSeams{}};
  platform::TrackedExecutor workers;
  ScannerAPI api{&workers};
  auto window = std::make_shared<RecordingWindow>();
  api.set_window(window);
  register_broker_methods(api, BridgeContext{&jv, &ib, &bitunix, nullptr, nullptr, &clock});

  Json r = platform::parse_json(api.call("connect_ibkr", Json::array({"127.0.0.1", std::to_string(fake.port())}))).value();
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["status"], ib.status_label());
  EXPECT_EQ(core::load_config()["ibkr_host"], "127.0.0.1");
  EXPECT_EQ(core::load_config()["ibkr_port"], fake.port());
  EXPECT_EQ(jv.broker(), &ib);
  EXPECT_EQ(platform::parse_json(api.call("get_broker_status", Json::array())).value()["connected"], true);

  auto records = [&](const std::string& name) {
    std::vector<Json> out;
    const std::string head = "window." + name + "(`";
    for (const auto& s : window->taken())
      if (s.rfind(head, 0) == 0) out.push_back(platform::parse_json(template_value(s.substr(head.size(), s.size() - head.size() - 2))).value());
    return out;
  };
  api.call("get_live_quote", Json::array({" aaa "}));
  workers.wait_idle();
  auto quotes = records("_onJvL2QuoteResult");
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_DOUBLE_EQ(quotes[0]["last"].get<double>(), 2.5) << quotes[0];

  api.call("get_top_gainers_tws", Json::array());
  workers.wait_idle();
  ASSERT_EQ(records("_onTopGainersResult").size(), 1u);
  EXPECT_EQ(records("_onTopGainersResult")[0][0]["ticker"], "AAA");
  EXPECT_TRUE(records("_onMarketPulse").empty());  // no pulse before the second fetch
  clock.advance(30s);
  window->clear();
  api.call("get_top_gainers_tws", Json::array());
  workers.wait_idle();
  auto scripts = window->taken();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].rfind("window._onTopGainersResult(`", 0), 0u);  // the gainers, then the pulse
  EXPECT_EQ(scripts[1].rfind("window._onMarketPulse(`", 0), 0u);
  EXPECT_TRUE(records("_onMarketPulse")[0].contains("verdict"));
  api.call("disconnect_ibkr", Json::array());
}

}  // namespace
}  // namespace zetrona::app::test

namespace zetrona::app::test {
namespace {

// The forex board through the bridge on the real OANDA adapter and its fake service: every pair
// of the scan's board is known to the service and priced; a refusal of the prices reaches the
// page as a failure with the service's text, never as "no broker" or an empty board.
TEST(ForexBoardBridge, RealOandaAdapterGivesEveryPairOrItsOwnFailure) {
  zetrona::testing::TempDir dir;
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  zetrona::testing::FakeOanda fake;
  for (const std::string& pair : selection::FOREX_PAIRS)
    fake.set_price(pair.substr(0, 3) + "_" + pair.substr(3), "1.00000", "1.00020");
  brokers::OandaBroker::Options opt;
  opt.base_practice = opt.base_live = fake.base_url();
  opt.log = [](brokers::oanda::LogLevel, const std::string&) {};
  brokers::OandaBroker oanda(opt);
  ASSERT_TRUE(oanda.connect(zetrona::testing::FakeOanda::TOKEN, zetrona::testing::FakeOanda::ACCOUNT).first);
  platform::TrackedExecutor workers;
  ScannerAPI api{&workers};
  auto window = std::make_shared<RecordingWindow>();
  api.set_window(window);
  BridgeContext ctx;
  ctx.oanda = &oanda;
  register_broker_methods(api, ctx);
  auto board = [&] {
    window->clear();
    api.call("get_forex_board", Json::array());
    workers.wait_idle();
    auto taken = window->taken();
    EXPECT_EQ(taken.size(), 1u);
    const std::string head = "window._onForexBoardResult(`";
    const std::string& s = taken.at(0);
    auto at = s.find(head);
    return platform::parse_json(template_value(s.substr(at + head.size(), s.size() - at - head.size() - 2))).value();
  };
  Json rows = board();
  ASSERT_EQ(rows.size(), selection::FOREX_PAIRS.size()) << rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["pair"], selection::FOREX_PAIRS[i]);
    EXPECT_TRUE(rows[i]["bid"].is_number()) << rows[i];
  }

  zetrona::testing::ScriptedAnswer refused;
  refused.status = 503;
  refused.body = R"({"errorMessage":"Service unavailable"})";
  fake.http().on_any([refused](const zetrona::testing::RecordedRequest&) { return refused; });
  EXPECT_EQ(board(), (Json{{"ok", false},
                           {"message", "Tableau forex indisponible — Oanda : prix refusés par OANDA : HTTP 503 : "
                                       "Service unavailable"}}));
  oanda.disconnect();
}

}  // namespace
}  // namespace zetrona::app::test
