// The stock exits of the Interactive Brokers adapter against the fake TWS: the close in and out of
// regular hours with its escalation, a short bought back, the close that finds nothing, the
// close whose wait runs out, two closes of one ticker at once, the partial close never beyond
// the position and the protective stop on the side that protects it.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/test_support.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace zetrona::brokers {
namespace {

using namespace std::chrono_literals;
using testing::FakeTick;
using testing::FakeTws;

class IbkrCloseConcurrency : public ::testing::Test {
 protected:
  IbkrCloseConcurrency() : ib(clock, options()) {}
  static IBKRManager::Options options() {
    IBKRManager::Options o;
    o.waits.snapshot = 200ms;
    return o;
  }
  void SetUp() override {
    core::set_config_path(dir / "config.json");
    core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    clock.set_io_grace(500ms);
    fake.add_contract({"SPY", 756733});
    fake.add_contract({"ABCD", 1001});
  }
  void connect_at(int hour, int minute) {
    clock.set(platform::eastern_to_wall(2025, 12, 22, hour, minute));
    ASSERT_TRUE(ib.connect("127.0.0.1", fake.port()).first);
  }
  void hold_position(const std::string& qty) { fake.set_positions({{"DU111111", "ABCD", 1001, qty, "2.0"}}); }
  std::vector<FakeTws::FakeOrder> sent(const std::string& type = "") {
    std::vector<FakeTws::FakeOrder> out;
    for (const auto& o : fake.orders())
      if (type.empty() || o.order_type == type) out.push_back(o);
    return out;
  }

  testing::TempDir dir;
  platform::FakeClock clock{platform::from_epoch(1766323681.0)};
  FakeTws fake;
  IBKRManager ib;
};

TEST_F(IbkrCloseConcurrency, RegularHoursCloseCancelsTheStopAndSellsWhatIsHeld) {
  hold_position("1000");
  connect_at(10, 15);
  ASSERT_TRUE(ib.set_stop_order("ABCD", 1000, 4.0)["ok"]);
  const Json r = ib.close_position("abcd");
  EXPECT_TRUE(r["flat"]) << r.dump();
  EXPECT_TRUE(r["ok"]);
  EXPECT_EQ(r["remaining"], 0);
  EXPECT_EQ(r["escalated"], false);
  EXPECT_EQ(r["cancelled"], 1);
  EXPECT_EQ(r["message"], "Position abcd fermée (1000 actions) + 1 ordres annulés");
  const auto mkt = sent("MKT");
  ASSERT_EQ(mkt.size(), 1u);
  EXPECT_EQ(mkt[0].action, "SELL");
  EXPECT_EQ(mkt[0].quantity, 1000);
  EXPECT_EQ(sent("STP LMT").at(0).status, "Cancelled");
}

TEST_F(IbkrCloseConcurrency, PartlyFilledCloseEscalatesForTheRemainderOnly) {
  hold_position("1000");
  fake.set_fill_cap("ABCD", 700);
  connect_at(10, 15);
  const Json r = ib.close_position("ABCD");
  EXPECT_TRUE(r["flat"]) << r.dump();
  EXPECT_EQ(r["escalated"], true);
  EXPECT_EQ(r["message"], "Position ABCD fermée (1000 actions — escaladée) + 0 ordres annulés");
  const auto mkt = sent("MKT");
  ASSERT_EQ(mkt.size(), 2u);
  EXPECT_EQ(mkt[0].quantity, 1000);
  EXPECT_EQ(mkt[0].status, "Cancelled");  // withdrawn before the second order went
  EXPECT_EQ(mkt[1].quantity, 300);
}

TEST_F(IbkrCloseConcurrency, AShortIsBoughtBackAndNoPositionIsFlat) {
  hold_position("-50");
  connect_at(10, 15);
  const Json r = ib.close_position("ABCD", "long");  // the position's sign decides, not the hint
  EXPECT_TRUE(r["flat"]) << r.dump();
  ASSERT_EQ(sent("MKT").size(), 1u);
  EXPECT_EQ(sent("MKT")[0].action, "BUY");
  EXPECT_EQ(sent("MKT")[0].quantity, 50);

  const Json none = ib.close_position("ABCD");
  EXPECT_TRUE(none["flat"]);
  EXPECT_EQ(none["remaining"], 0);
  EXPECT_EQ(none["message"], "Aucune position ouverte sur ABCD — 0 ordres annulés");
  EXPECT_EQ(sent("MKT").size(), 1u);  // nothing sent for nothing held
}

TEST_F(IbkrCloseConcurrency, ExtendedHoursLimitsAndAnIncompleteClose) {
  hold_position("1000");
  fake.set_ticks("ABCD", {{FakeTick::price, 1, "3.20"}, {FakeTick::price, 2, "3.25"}});
  fake.set_fill_cap("ABCD", 0);  // nobody takes the shares
  connect_at(17, 30);
  const Json r = ib.close_position("ABCD");
  // The close says so and leaves nothing working.
  EXPECT_FALSE(r["flat"]) << r.dump();
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["remaining"], 1000);
  EXPECT_EQ(r["escalated"], true);
  EXPECT_EQ(r["cancelled"], 1);
  const auto lmt = sent("LMT");
  ASSERT_EQ(lmt.size(), 2u);
  EXPECT_DOUBLE_EQ(std::stod(lmt[0].lmt_price), 3.17);
  EXPECT_EQ(lmt[0].tif, "GTC");
  EXPECT_EQ(lmt[0].outside_rth, "1");
  EXPECT_DOUBLE_EQ(std::stod(lmt[1].lmt_price), 3.10);
  for (const auto& o : lmt) EXPECT_EQ(o.status, "Cancelled");

  // Emergency: aggressive from the first order, which the bid takes.
  fake.set_fill_cap("ABCD", -1);
  const Json e = ib.close_position("ABCD", "long", true);
  EXPECT_TRUE(e["flat"]) << e.dump();
  EXPECT_EQ(e["escalated"], false);
  EXPECT_DOUBLE_EQ(std::stod(sent("LMT").at(2).lmt_price), 3.10);
  EXPECT_EQ(sent("LMT").at(2).status, "Filled");
  EXPECT_EQ(fake.position("ABCD"), 0);
}

TEST_F(IbkrCloseConcurrency, ACloseWhoseWaitRunsOutReportsWhatTheQuickReadFinds) {
  hold_position("1000");
  connect_at(10, 15);
  fake.hold(61);  // positions never answered
  clock.set_io_grace(50ms);
  const Json r = ib.close_position("ABCD");
  EXPECT_TRUE(r["timeout"]);
  EXPECT_FALSE(r["flat"]);
  EXPECT_EQ(r["remaining"], -1);
  EXPECT_EQ(r["message"], "Timeout fermeture ABCD — restants: -1");
  EXPECT_TRUE(sent("MKT").empty());  // nothing sold blind
  fake.release_held();
}

TEST_F(IbkrCloseConcurrency, TwoClosesOfOneTickerSellOnce) {
  hold_position("1000");
  connect_at(10, 15);
  std::vector<Json> answers(2);
  std::thread a([&] { answers[0] = ib.close_position("ABCD"); });
  std::thread b([&] { answers[1] = ib.close_position("abcd"); });
  a.join();
  b.join();
  EXPECT_TRUE(answers[0]["flat"]);
  EXPECT_TRUE(answers[1]["flat"]);
  ASSERT_EQ(sent("MKT").size(), 1u);
  EXPECT_EQ(sent("MKT")[0].quantity, 1000);
}

// A partial close asked while a full close of the ticker runs (here one that must escalate: 700
// of 1000 fill at first) waits for it behind the ticker's close lock, then finds nothing left to
// sell: the full close's two orders are the only ones sent.
TEST_F(IbkrCloseConcurrency, APartialCloseDuringAFullCloseWaitsAndSellsNothingAlreadySold) {
  hold_position("1000");
  fake.set_fill_cap("ABCD", 700);
  connect_at(10, 15);
  Json full, partial;
  std::atomic<bool> full_done{false};
  bool partial_after_full = false;
  std::thread closer([&] {
    full = ib.close_position("ABCD");
    full_done = true;
  });
  ASSERT_TRUE(fake.wait_for(3, 1));  // the full close's first order is out: it holds the lock
  std::thread trimmer([&] {
    partial = ib.partial_close("abcd", 500);
    partial_after_full = full_done.load();
  });
  closer.join();
  trimmer.join();
  EXPECT_TRUE(full["flat"]) << full.dump();
  EXPECT_EQ(full["escalated"], true);
  EXPECT_TRUE(partial_after_full);
  EXPECT_FALSE(partial["ok"]) << partial.dump();
  EXPECT_EQ(partial["sold_qty"], 0);
  const auto mkt = sent("MKT");
  ASSERT_EQ(mkt.size(), 2u);
  EXPECT_EQ(mkt[0].quantity, 1000);
  EXPECT_EQ(mkt[1].quantity, 300);
  EXPECT_EQ(fake.position("ABCD"), 0);  // never short
}

TEST_F(IbkrCloseConcurrency, PartialCloseNeverBeyondThePosition) {
  hold_position("1000");
  fake.set_ticks("ABCD", {{FakeTick::price, 1, "0"}, {FakeTick::price, 4, "2.40"}, {FakeTick::price, 2, "2.50"}});
  connect_at(18, 0);
  Json r = ib.partial_close("ABCD", 50);
  EXPECT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["sold_qty"], 50);
  EXPECT_DOUBLE_EQ(std::stod(sent("LMT").at(0).lmt_price), 2.35);
  EXPECT_EQ(sent("LMT").at(0).action, "SELL");
  r = ib.partial_close("ABCD", 5000);
  EXPECT_EQ(r["sold_qty"], 1000);  // capped at what is held
  r = ib.partial_close("ABCD", 10, "short");  // a long is not shorted further
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(sent("LMT").size(), 2u);

  hold_position("-100");
  r = ib.partial_close("ABCD", 40, "short");
  EXPECT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(sent("LMT").at(2).action, "BUY");
  EXPECT_DOUBLE_EQ(std::stod(sent("LMT").at(2).lmt_price), 2.55);
}

TEST_F(IbkrCloseConcurrency, ProtectiveStopOnTheSideThatProtects) {
  hold_position("600");
  connect_at(10, 15);
  Json r = ib.set_stop_order("ABCD", 600, 4.0);
  EXPECT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["message"], "Stop STP LMT placé — trigger $4.0 qty:600");
  auto stop = sent("STP LMT").at(0);
  EXPECT_EQ(stop.action, "SELL");
  EXPECT_DOUBLE_EQ(std::stod(stop.aux_price), 4.0);
  EXPECT_DOUBLE_EQ(std::stod(stop.lmt_price), 3.96);
  EXPECT_EQ(stop.tif, "GTC");
  EXPECT_EQ(stop.outside_rth, "1");

  hold_position("-50");
  r = ib.set_stop_order("ABCD", 80, 1.0);
  EXPECT_TRUE(r["ok"]) << r.dump();
  stop = sent("STP LMT").at(1);
  EXPECT_EQ(stop.action, "BUY");
  EXPECT_EQ(stop.quantity, 50);
  EXPECT_DOUBLE_EQ(std::stod(stop.lmt_price), 1.02);

  fake.set_positions({});
  EXPECT_FALSE(ib.set_stop_order("ABCD", 80, 1.0)["ok"]);  // a stop on nothing would open a position
  EXPECT_EQ(sent("STP LMT").size(), 2u);
}

}  // namespace
}  // namespace zetrona::brokers

namespace zetrona::brokers {
namespace {

TEST_F(IbkrCloseConcurrency, BracketLegsCarryTheParentAndTheLastReleasesThem) {
  connect_at(10, 15);
  Json r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 12.0);
  ASSERT_TRUE(r["ok"]) << r.dump();
  const auto all = fake.orders();
  ASSERT_EQ(all.size(), 3u);
  const auto& parent = all[0];
  EXPECT_EQ(r["order_id"], parent.id);
  EXPECT_EQ(r["message"], "Bracket order placé — id:" + std::to_string(parent.id));
  EXPECT_EQ(parent.action, "BUY");
  EXPECT_EQ(parent.order_type, "LMT");
  EXPECT_FALSE(parent.transmit);
  EXPECT_EQ(parent.tif, "GTC");
  EXPECT_EQ(all[1].order_type, "STP LMT");
  EXPECT_DOUBLE_EQ(std::stod(all[1].lmt_price), 3.96);
  EXPECT_FALSE(all[1].transmit);
  EXPECT_DOUBLE_EQ(std::stod(all[2].lmt_price), 11.94);
  EXPECT_TRUE(all[2].transmit);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(all[i].parent_id, parent.id);  // never 0: no leg stands alone as a short sale
    EXPECT_EQ(all[i].action, "SELL");
  }
  EXPECT_EQ(parent.status, "Submitted");

  // The buy limit of a scale-in.
  r = ib.place_limit_order("ABCD", 50, 5.1, true);
  EXPECT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(fake.orders().back().outside_rth, "1");
  EXPECT_EQ(fake.orders().back().tif, "");
}

TEST_F(IbkrCloseConcurrency, BracketRefusalsFundsAndBrokerReason) {
  fake.set_account_summary({{"DU111111", "BuyingPower", "4000", "USD"}});
  connect_at(10, 15);
  Json r = ib.place_bracket_order("ABCD", 1000, 5.0, 4.0, 6.0);
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["message"], "Buying power insuffisant — ordre $5,000 > disponible $4,000");
  EXPECT_TRUE(fake.orders().empty());  // refused before anything was sent

  fake.set_order_rejection("ABCD", 201, "Order rejected - reason:closing only");
  r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
  EXPECT_FALSE(r["ok"]) << r.dump();
  EXPECT_TRUE(r["rejected"]);
  EXPECT_EQ(r["error_code"], 201);
  EXPECT_TRUE(r["broker_refusal"]);
  EXPECT_TRUE(platform::starts_with(r["message"].get<std::string>(), "IBKR REFUSE LE SYMBOLE (Error 201) — "));
  EXPECT_EQ(r["raw"], "Order rejected - reason:closing only");

  // The reason comes 2 s after "Inactive", when the adapter has read the status and waits: it is
  // still the answer.
  fake.set_order_rejection("ABCD", 203, "The security is not available or allowed for this account",
                           FakeTws::ReasonTiming::on_release);
  const size_t placed = fake.count(3);
  std::thread broker([&] { r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0); });
  ASSERT_TRUE(fake.wait_for(3, placed + 3));
  for (int i = 0; i < 2000 && clock.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(2s);
  fake.release_reasons();
  broker.join();
  EXPECT_TRUE(r["rejected"]) << r.dump();
  EXPECT_EQ(r["error_code"], 203);
  EXPECT_TRUE(r["broker_refusal"]);
  EXPECT_TRUE(platform::starts_with(r["message"].get<std::string>(), "SYMBOLE INTERDIT (Error 203) — "));

  // No reason at all: the adapter waits 4 s more after its 1.5 s read, then says so.
  fake.set_order_rejection("ABCD", 203, "", FakeTws::ReasonTiming::never);
  clock.clear_waits();
  r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
  EXPECT_TRUE(r["rejected"]) << r.dump();
  EXPECT_EQ(r["error_code"], 0);
  EXPECT_FALSE(r["broker_refusal"]);
  EXPECT_EQ(r["message"],
            "Ordre rejeté par TWS (statut: Inactive) — aucune raison remontée après 5.5s. Vérifier TWS manuellement.");
  const auto waits = clock.waits();
  EXPECT_NE(std::find(waits.begin(), waits.end(), platform::Duration(4s)), waits.end());
}

// TWS refuses an entry with "Inactive" or with "Cancelled": either way the bracket and the
// scale-in limit answer a rejection with the broker's reason (or say that none came), never a
// placed order, and nothing of the bracket is left working.
TEST_F(IbkrCloseConcurrency, EntriesAnsweredCancelledOrInactiveAreRejections) {
  connect_at(10, 15);
  for (const std::string status : {"Cancelled", "Inactive"}) {
    SCOPED_TRACE(status);
    fake.set_order_rejection("ABCD", 201, "Order rejected - reason:closing only",
                             FakeTws::ReasonTiming::with_status, status);
    const size_t placed = fake.count(3);
    Json r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
    ASSERT_TRUE(fake.wait_for(3, placed + 3));  // the legs sent behind the refused parent
    EXPECT_FALSE(r["ok"]) << r.dump();
    EXPECT_TRUE(r["rejected"]);
    EXPECT_EQ(r["error_code"], 201);
    EXPECT_TRUE(r["broker_refusal"]);
    EXPECT_EQ(r["raw"], "Order rejected - reason:closing only");
    EXPECT_TRUE(platform::starts_with(r["message"].get<std::string>(), "IBKR REFUSE LE SYMBOLE (Error 201) — "));
    for (const auto& o : fake.orders()) EXPECT_TRUE(o.status == "Cancelled" || o.status == "Inactive") << o.id;

    r = ib.place_limit_order("ABCD", 50, 5.1, true);
    EXPECT_FALSE(r["ok"]) << r.dump();
    EXPECT_EQ(r["message"], "Order rejected - reason:closing only");
    EXPECT_FALSE(r.contains("order_id"));

    // No reason at all: the bracket says so with the status it got.
    fake.set_order_rejection("ABCD", 0, "", FakeTws::ReasonTiming::never, status);
    r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
    EXPECT_FALSE(r["ok"]) << r.dump();
    EXPECT_TRUE(r["rejected"]);
    EXPECT_EQ(r["error_code"], 0);
    EXPECT_EQ(r["message"], "Ordre rejeté par TWS (statut: " + status +
                                ") — aucune raison remontée après 5.5s. Vérifier TWS manuellement.");
    r = ib.place_limit_order("ABCD", 50, 5.1, true);
    EXPECT_FALSE(r["ok"]) << r.dump();
    EXPECT_EQ(r["message"], "Rejeté par TWS (statut: " + status + ")");
  }
  EXPECT_EQ(fake.position("ABCD"), 0);
}

// An entry TWS acknowledges and cancels a minute later (error 201, then Cancelled) leaves nothing
// working: the bracket was placed, its legs went with the parent, and a close afterwards finds
// neither an order to withdraw nor a share to sell. A parent filled before its rejection is due
// stays filled, with its stop working.
TEST_F(IbkrCloseConcurrency, ALateRejectionCancelsTheBracketAfterItsAcknowledgement) {
  fake.set_clock(&clock);
  connect_at(10, 15);
  fake.set_late_rejection("ABCD", 201, "Order rejected - reason:Short sale not allowed", 60s);
  Json r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(fake.orders().at(0).status, "Submitted");
  EXPECT_NE(ib.get_pnl("ABCD")["message"].get<std::string>().find("Aucune position"), std::string::npos);
  for (const auto& o : fake.orders()) EXPECT_NE(o.status, "Cancelled") << o.id;  // not yet due

  clock.advance(61s);
  ib.get_pnl("ABCD");  // any request: the rejection is due and reaches the client first
  for (const auto& o : fake.orders()) EXPECT_EQ(o.status, "Cancelled") << o.id;
  const size_t cancels = fake.count(4);
  r = ib.close_position("ABCD");
  EXPECT_TRUE(r["flat"]) << r.dump();
  EXPECT_EQ(r["cancelled"], 0);
  EXPECT_EQ(fake.count(4), cancels);

  // Filled first: the rejection finds a final parent and leaves the position and its stop.
  fake.set_ticks("ABCD", {{FakeTick::price, 1, "4.99"}, {FakeTick::price, 2, "5.0"}, {FakeTick::price, 4, "5.0"}});
  r = ib.place_bracket_order("ABCD", 100, 5.0, 4.0, 6.0);
  ASSERT_TRUE(r["ok"]) << r.dump();
  fake.release_late_rejections();
  EXPECT_EQ(fake.position("ABCD"), 100);
  const auto all = fake.orders();
  EXPECT_EQ(all[all.size() - 3].status, "Filled");
  EXPECT_EQ(all[all.size() - 2].status, "Submitted");  // the stop protects the 100 shares
}

// Each bracket as TWS decodes it: the parent's id on both legs, the stop's limit and the
// take-profit's limit inside the stop and target by their offsets (with their floors), the
// flags of every leg, and a market parent that fills at once and releases its legs.
TEST_F(IbkrCloseConcurrency, BracketLegPricesAsTwsReadsThem) {
  struct Case {
    double entry, stop, target;
    const char* type;
    double stop_limit, tp_limit;
  };
  const Case cases[] = {
      {5.00, 4.00, 12.00, "LMT", 3.96, 11.94},  // offsets 0.04 and 0.06
      {2.00, 1.50, 5.00, "LMT", 1.48, 4.97},    // stop offset at its 0.02 floor
      {0.80, 0.60, 1.00, "LMT", 0.58, 0.99},    // both offsets at their floors
      {5.00, 4.00, 12.00, "MKT", 3.96, 11.94},
  };
  connect_at(10, 15);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stop) + " " + std::to_string(c.target) + " " + c.type);
    const Json r = ib.place_bracket_order("ABCD", 100, c.entry, c.stop, c.target, c.type);
    ASSERT_TRUE(r["ok"]) << r.dump();
    auto all = fake.orders();
    ASSERT_GE(all.size(), 3u);
    const auto parent = all[all.size() - 3], stop = all[all.size() - 2], tp = all.back();
    EXPECT_EQ(r["order_id"], parent.id);
    EXPECT_EQ(parent.order_type, c.type);
    EXPECT_EQ(parent.action, "BUY");
    if (std::string(c.type) == "LMT") {
      EXPECT_DOUBLE_EQ(std::stod(parent.lmt_price), c.entry);
    }
    EXPECT_EQ(stop.order_type, "STP LMT");
    EXPECT_DOUBLE_EQ(std::stod(stop.aux_price), c.stop);
    EXPECT_DOUBLE_EQ(std::stod(stop.lmt_price), c.stop_limit);
    EXPECT_EQ(tp.order_type, "LMT");
    EXPECT_DOUBLE_EQ(std::stod(tp.lmt_price), c.tp_limit);
    EXPECT_EQ(std::vector<bool>({parent.transmit, stop.transmit, tp.transmit}), std::vector<bool>({false, false, true}));
    for (const auto& leg : {stop, tp}) {
      EXPECT_EQ(leg.parent_id, parent.id);
      EXPECT_EQ(leg.action, "SELL");
      EXPECT_EQ(leg.short_sale_slot, "0");
      EXPECT_EQ(leg.designated_location, "");
    }
    for (const auto& leg : {parent, stop, tp}) {
      EXPECT_EQ(leg.tif, "GTC");
      EXPECT_EQ(leg.outside_rth, "1");
    }
    // A market parent fills at once; its legs then work.
    const bool market = std::string(c.type) == "MKT";
    EXPECT_EQ(parent.status, market ? "Filled" : "Submitted");
    EXPECT_EQ(stop.status, market ? "Submitted" : "PreSubmitted");
  }
}

// The take-profit fills while a close cancels it: the close finds the position gone and sells
// nothing, even when TWS's position answer still shows the shares for a while; a partial close
// in the same race sells nothing either.
TEST_F(IbkrCloseConcurrency, ATakeProfitFillingDuringTheCancelIsNeverSoldAgain) {
  connect_at(10, 15);
  auto enter = [&](int lag) {
    fake.set_positions({});
    fake.set_position_lag(0);
    EXPECT_TRUE(ib.place_bracket_order("ABCD", 1000, 5.0, 4.0, 6.0)["ok"]);
    const auto legs = fake.orders();
    fake.fill_order(legs[legs.size() - 3].id, 0, 5.0);
    fake.set_position_lag(lag);
    fake.fill_on_cancel(legs.back().id);
    return legs.back().id;
  };
  for (int lag : {0, 2}) {
    SCOPED_TRACE("position lag " + std::to_string(lag));
    const long long tp = enter(lag);
    const size_t before = fake.orders().size();
    const Json r = ib.close_position("ABCD");
    EXPECT_TRUE(r["flat"]) << r.dump();
    EXPECT_EQ(r["message"], "Aucune position ouverte sur ABCD — 2 ordres annulés");
    EXPECT_EQ(fake.orders().size(), before);  // no exit order sent
    EXPECT_EQ(fake.position("ABCD"), 0);      // never short
    for (const auto& o : fake.orders()) {
      if (o.parent_id == tp - 2) {
        EXPECT_EQ(o.status, o.id == tp ? "Filled" : "Cancelled");
      }
    }
  }
  enter(2);
  const size_t before = fake.orders().size();
  const Json p = ib.partial_close("ABCD", 500);
  EXPECT_FALSE(p["ok"]) << p.dump();
  EXPECT_EQ(fake.orders().size(), before);
  EXPECT_EQ(fake.position("ABCD"), 0);
}

// A take-profit leg that fills in part takes its shares off the stop leg, as TWS reduces the
// legs' one-cancels-all group: the stop never covers shares already sold.
TEST_F(IbkrCloseConcurrency, ATakeProfitFilledInPartShrinksItsStopSibling) {
  connect_at(10, 15);
  ASSERT_TRUE(ib.place_bracket_order("ABCD", 1000, 5.0, 4.0, 6.0)["ok"]);
  const auto legs = fake.orders();
  const long long parent = legs[legs.size() - 3].id, stop = legs[legs.size() - 2].id, tp = legs.back().id;
  fake.fill_order(parent, 0, 5.0);
  auto order = [&](long long id) {
    for (const auto& o : fake.orders())
      if (o.id == id) return o;
    return FakeTws::FakeOrder{};
  };
  fake.fill_order(tp, 400, 6.0);
  EXPECT_EQ(fake.position("ABCD"), 600);
  EXPECT_EQ(order(stop).quantity, 600);
  EXPECT_EQ(order(stop).status, "Submitted");
  EXPECT_EQ(ib.working_stop_qty("ABCD"), std::optional<double>(600.0));
  fake.fill_order(tp, 0, 6.0);
  EXPECT_EQ(fake.position("ABCD"), 0);
  EXPECT_EQ(order(stop).status, "Cancelled");
}

// A close whose first order fills 700 of 1000 while positions lag: the escalation sells the 300
// the executions say are left, not the 1000 the stale position shows.
TEST_F(IbkrCloseConcurrency, EscalationSizedByExecutionsWhenPositionsLag) {
  hold_position("1000");
  fake.set_fill_cap("ABCD", 700);
  fake.set_position_lag(2);
  connect_at(10, 15);
  const Json r = ib.close_position("ABCD");
  EXPECT_TRUE(r["flat"]) << r.dump();
  EXPECT_EQ(r["escalated"], true);
  const auto mkt = sent("MKT");
  ASSERT_EQ(mkt.size(), 2u);
  EXPECT_EQ(mkt[1].quantity, 300);
  EXPECT_EQ(fake.position("ABCD"), 0);
}

}  // namespace
}  // namespace zetrona::brokers
