// The client against the fake TWS on loopback: the connection sequence, state pushed at connect,
// routed replies, faults of the stream and replies that come after the caller gave up.
#include "brokers/ibkr/tws/client.hpp"
#include "fakes/fake_tws.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zetrona::brokers::tws {
namespace {

using testing::FakeTws;
using namespace std::chrono_literals;

struct Session {
  platform::FakeClock clock{platform::from_epoch(1766323681.0)};
  FakeTws fake;
  Client client;

  explicit Session(Client::Options o = {}) : client(clock, o) { clock.set_io_grace(5000ms); }

  Client::ConnectOutcome connect(int client_id = 1) {
    client.start();
    auto out = client.call<Client::ConnectOutcome>(12s, [this, client_id](const auto& reply) {
      client.connect_attempt("127.0.0.1", fake.port(), client_id, [reply](Client::ConnectOutcome o) { reply->set(o); });
    });
    return out.value_or(Client::ConnectOutcome{false, "<no answer>", {}});
  }

  std::optional<std::pair<std::vector<ContractDetails>, std::optional<ApiError>>> details(const std::string& sym,
                                                                                          platform::Duration wait = 5s) {
    using R = std::pair<std::vector<ContractDetails>, std::optional<ApiError>>;
    return client.call<R>(wait, [this, sym](const auto& reply) {
      client.req_contract_details(Contract::stock(sym), [reply](std::vector<ContractDetails> d, std::optional<ApiError> e) {
        reply->set(R{std::move(d), std::move(e)});
      });
    });
  }
};

TEST(TwsClientConcurrency, ConnectsAndWaitsForTheInitialState) {
  Session s;
  s.fake.set_accounts({"DU111111", "DU222222"});
  s.fake.set_positions({{"DU111111", "AAPL", 265598, "10", "150.25"}});
  s.fake.set_account_values({{"DU111111", "BuyingPower", "40000", "USD"}});
  auto out = s.connect(9);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.accounts, (std::vector<std::string>{"DU111111", "DU222222"}));
  EXPECT_EQ(s.fake.handshake_text(), "v176..193");
  auto start = s.fake.requests_of(71);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].get("clientId"), "9");
  // The answer came only after positions, open orders, executions and the account download.
  for (int id : {61, 5, 7, 6}) EXPECT_EQ(s.fake.count(id), 1u) << id;
  auto pos = s.client.positions();
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].contract.symbol, "AAPL");
  EXPECT_EQ(pos[0].position, 10.0);
  EXPECT_EQ(pos[0].avgCost, 150.25);
  auto vals = s.client.account_values();
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].value, "40000");
  EXPECT_EQ(s.client.next_order_id(), 1);
  EXPECT_TRUE(s.client.is_connected());
}

TEST(TwsClientConcurrency, RefusesAServerBelowTheSupportedVersions) {
  Session s;
  s.fake.set_server_version(170);
  auto out = s.connect();
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("version du serveur TWS trop ancienne (170)"), std::string::npos) << out.error;
  EXPECT_EQ(s.fake.count(71), 0u);  // never started the API
}

TEST(TwsClientConcurrency, ContractDetailsAndUnknownSymbols) {
  for (auto mode : {FakeTws::WriteMode::per_message, FakeTws::WriteMode::byte_by_byte, FakeTws::WriteMode::merged}) {
    Session s;
    s.fake.set_write_mode(mode);
    s.fake.add_contract({"AAPL", 265598, "APPLE INC"});
    ASSERT_TRUE(s.connect().ok);
    auto d = s.details("AAPL");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->first.size(), 1u);
    EXPECT_EQ(d->first[0].contract.conId, 265598);
    EXPECT_EQ(d->first[0].longName, "APPLE INC");
    EXPECT_EQ(d->first[0].contract.primaryExchange, "NASDAQ");
    auto unknown = s.details("ZZZZQ");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->first.empty());
    ASSERT_TRUE(unknown->second);
    EXPECT_EQ(unknown->second->code, 200);
    auto req = s.fake.requests_of(9);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].get("symbol"), "AAPL");
    EXPECT_EQ(req[0].get("exchange"), "SMART");
    EXPECT_EQ(req[0].get("currency"), "USD");
  }
}

TEST(TwsClientConcurrency, MalformedFramesAreDroppedAndTheSessionGoesOn) {
  Session s;
  s.fake.add_contract({"AAPL", 265598});
  ASSERT_TRUE(s.connect().ok);
  s.fake.send_fields({"1", "3", "notanumber", "1", "2.0", "1", "0"});  // bad integer
  s.fake.send_fields({"9"});                                            // too few fields
  s.fake.send_raw(std::string("\0\0\0\0", 4));                          // empty frame
  auto d = s.details("AAPL");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.size(), 1u);
  EXPECT_TRUE(s.client.is_connected());
}

TEST(TwsClientConcurrency, AnErrorWhoseIdWrapsToARequestNeverEndsIt) {
  Session s;
  s.fake.add_contract({"AAPL", 265598});
  ASSERT_TRUE(s.connect().ok);
  s.fake.hold(9);
  std::optional<std::pair<std::vector<ContractDetails>, std::optional<ApiError>>> got;
  std::thread asking([&] { got = s.details("AAPL"); });
  ASSERT_TRUE(s.fake.wait_for(9));
  const long long req = std::stoll(s.fake.requests_of(9).at(0).get("reqId"));
  // Request ids beyond an int whose low 32 bits are this request's: "no security definition".
  s.fake.send_fields({"4", "2", std::to_string(req + (1LL << 32)), "200", "Aucune définition", ""});
  s.fake.send_fields({"4", "2", std::to_string(req - (1LL << 32)), "200", "Aucune définition", ""});
  s.fake.release_held();
  asking.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second) << got->second->code;
  ASSERT_EQ(got->first.size(), 1u);
  EXPECT_EQ(got->first[0].contract.conId, 265598);
  for (const auto& e : s.client.recent_errors()) EXPECT_NE(e.code, 200) << e.id;
  EXPECT_TRUE(s.client.is_connected());
}

TEST(TwsClientConcurrency, AReplyAfterTheTimeoutIsDroppedByItsRequestId) {
  Session s;
  s.fake.add_contract({"AAPL", 265598});
  ASSERT_TRUE(s.connect().ok);
  s.fake.hold(9);
  s.clock.set_io_grace(50ms);
  EXPECT_FALSE(s.details("AAPL"));  // the wait ran out
  ASSERT_TRUE(s.fake.wait_for(9));
  s.fake.release_held();
  s.clock.set_io_grace(5000ms);
  // The late reply reached a request id nobody routes any more; the next call gets its own.
  auto again = s.details("AAPL");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.size(), 1u);
  EXPECT_TRUE(s.client.is_connected());
}

TEST(TwsClientConcurrency, CurrentTimeIdsAndTheOutgoingThrottle) {
  Client::Options o;
  o.connection.max_messages_per_second = 20;
  Session s(o);
  ASSERT_TRUE(s.connect().ok);
  s.fake.on(49, [](const testing::FakeRequest&, int) {
    return std::vector<std::vector<std::string>>{{"49", "1", "1766323681"}};
  });
  auto t = s.client.call<long long>(5s, [&](const auto& reply) { s.client.req_current_time([reply](long long v) { reply->set(v); }); });
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 1766323681);
  // A burst beyond the rate limit leaves in pieces of at most 20 a second, and nothing is lost.
  s.client.connection().post([&] {
    for (int i = 0; i < 30; ++i) s.client.req_ids();
  });
  ASSERT_TRUE(s.fake.wait_for(8, 30, 5000));
  EXPECT_EQ(s.fake.count(8), 30u);
  // No 21 messages of the session (handshake aside) within one second.
  auto all = s.fake.requests();
  for (size_t i = 0; i + 20 < all.size(); ++i)
    EXPECT_GE(all[i + 20].at - all[i].at, 950ms) << "messages " << i << " to " << i + 20;
}

TEST(TwsClientConcurrency, ADroppedSessionEndsTheConnection) {
  Session s;
  ASSERT_TRUE(s.connect().ok);
  s.fake.drop_sessions();
  for (int i = 0; i < 500 && s.client.is_connected(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(s.client.is_connected());
}

}  // namespace
}  // namespace zetrona::brokers::tws
