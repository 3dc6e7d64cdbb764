// The what-if probe against the fake TWS: margins, refusals of the symbol, answers that say
// nothing about the symbol, and no answer at all. Whatever the answer, nothing of the probe may
// be left working at the broker.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeTws;

class IbkrProbe : public ::testing::Test {
 protected:
  IbkrProbe() : ib(clock) {}
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(500ms);
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
  }
  void connect() { ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first); }

  testing::TempDir dir;
  platform::FakeClock clock{platform::from_epoch(1766323681.0)};
  FakeTws fake;
  IBKRManager ib;
};

TEST_F(IbkrProbe, AnswersFollowTheWhatIfAndLeaveNothingWorking) {
  struct Case {
    int code;  // the fake's what-if answer: 0 margins, -1 nothing
    const char* text;
    bool tradable;
    int error_code;
    const char* reason_start;
  };
  const Case cases[] = {
      {0, "", true, 0, "IBKR accepte le symbole"},
      {201, "Order rejected - reason:closing only", false, 201, "IBKR REFUSE LE SYMBOLE (Error 201) — "},
      {203, "The security is not available or allowed for this account", false, 203,
       "SYMBOLE INTERDIT (Error 203) — "},
      {354, "Requested market data is not subscribed", true, 354, "PAS D'ABONNEMENT MARKET DATA (Error 354) — "},
      {-1, "", true, 0, "whatIf non concluant en 3s — pré-check ignoré"},
  };
  connect();
  EXPECT_TRUE(ib.offers(Feature::check_tradable));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake.set_what_if_answer("ABCD", c.code, c.text);
    const Json r = ib.check_tradable("abcd", 250);
    EXPECT_EQ(r["tradable"], c.tradable) << r.dump();
    EXPECT_EQ(r["error_code"], c.error_code);
    EXPECT_TRUE(platform::starts_with(r["reason"].get<std::string>(), c.reason_start)) << r["reason"];
  }
  // The probe withdraws its unanswered order without waiting for TWS: let the cancel arrive.
  ASSERT_TRUE(fake.wait_for(4));
  const auto sent = fake.orders();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const auto& o : sent) {
    SCOPED_TRACE(o.id);
    EXPECT_TRUE(o.what_if);
    EXPECT_EQ(o.action, "BUY");
    EXPECT_EQ(o.order_type, "LMT");
    EXPECT_EQ(o.lmt_price, "0.01");
    EXPECT_EQ(o.quantity, 250);
    EXPECT_EQ(o.tif, "GTC");
    EXPECT_EQ(o.outside_rth, "1");
  }
  // The unanswered one was withdrawn; the others were never working.
  EXPECT_EQ(sent.back().status, "Cancelled");
  for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].status, "") << sent[i].id;
  // A what-if is never one of the account's open orders.
  EXPECT_TRUE(ib.close_position("ABCD")["ok"].is_boolean());
  for (const auto& o : fake.orders()) EXPECT_NE(o.order_type, "MKT");
}

TEST_F(IbkrProbe, FailsOpenWithoutBrokerAndRefusesAnUnknownContract) {
  Json r = ib.check_tradable("ABCD");
  EXPECT_EQ(r, Json::parse(R"({"tradable":true,"reason":"broker non connecté — pas de pré-check","error_code":0})"));
  connect();
  r = ib.check_tradable("");
  EXPECT_TRUE(r["tradable"]);
  r = ib.check_tradable("ZZZZ", 0);
  EXPECT_EQ(r, Json::parse(R"({"tradable":false,"reason":"contrat non qualifié chez IBKR","error_code":200})"));
  EXPECT_TRUE(fake.orders().empty());
  // A quantity below one share still probes one share.
  ASSERT_TRUE(ib.check_tradable("ABCD", 0)["tradable"]);
  EXPECT_EQ(fake.orders().at(0).quantity, 1);
}

}  // namespace
}  // namespace zetrona::brokers
