// The crypto venues when what an order left behind cannot be read: an unreadable position is never
// flat and never an open position, a lost entry answer with no new balance is no fill, and two
// ledger writers never leave the older state on disk.
#include "brokers/bitunix/bitunix_rig.hpp"
#include "brokers/kraken/kraken_rig.hpp"

#include "platform/atomic_file.hpp"

#include <atomic>
#include <thread>

namespace zetrona::testing {
namespace {

const char* POSITIONS = "/position/get_pending_positions";

// A positions answer that does not say it succeeded, or cannot be read, is never a reading.
std::vector<std::pair<const char*, FakeBitunix::Fault>> unreadable_positions() {
  std::vector<std::pair<const char*, FakeBitunix::Fault>> out;
  for (const char* raw : {R"({"msg":"Success","data":[]})", R"({"data":[]})", R"({"code":null,"msg":"","data":[]})",
                          R"({"code":"x","data":[]})"}) {
    FakeBitunix::Fault f;
    f.raw = raw;
    f.times = -1;
    out.emplace_back(raw, f);
  }
  FakeBitunix::Fault status;
  status.status = 500;
  status.times = -1;
  out.emplace_back("500", status);
  FakeBitunix::Fault html;
  html.not_json = true;
  html.times = -1;
  out.emplace_back("HTML", html);
  return out;
}

TEST(BitunixMoneyPaths, APositionsAnswerWithoutItsResultCodeIsUnreadableNeverFlat) {
  {  // The same list with its code reads flat: the code is what makes it a reading.
    BitunixRig rig;
    FakeBitunix::Fault f;
    f.raw = R"({"code":0,"msg":"Success","data":[]})";
    rig.fake->fault(POSITIONS, f);
    EXPECT_EQ(rig.rest_only().get_pnl("btc")["flat"], true);
  }
  for (const auto& [what, fault] : unreadable_positions()) {
    SCOPED_TRACE(what);
    BitunixRig rig;
    rig.fake->set_mark("BTCUSDT", 100);
    rig.fake->set_position("BTCUSDT", {"BUY", 2, std::nullopt, 100, 100, 0});
    auto& bx = rig.rest_only();
    rig.fake->fault(POSITIONS, fault);
    Json p = bx.get_pnl("btc");
    EXPECT_EQ(p["error"], true) << p.dump();
    EXPECT_NE(p["flat"], true);
    EXPECT_TRUE(p["qty"].is_null());
    Json c = bx.close_position("btc");
    EXPECT_EQ(c["flat"], false) << c.dump();
    EXPECT_EQ(rig.fake->calls("/trade/flash_close_position"), 0u);
  }
}

TEST(BitunixMoneyPaths, AnEntryWithALostAnswerAndAnUnreadablePositionIsNotPlaced) {
  for (bool carried_out : {false, true}) {
    for (const auto& [what, fault] : unreadable_positions()) {
      SCOPED_TRACE(std::string(what) + (carried_out ? " / carried out" : " / not carried out"));
      BitunixRig rig;
      rig.fake->set_mark("BTCUSDT", 100);
      auto& bx = rig.rest_only();
      FakeBitunix::Fault lost;
      lost.status = 504;
      lost.carried_out = carried_out;
      rig.fake->fault("/trade/place_order", lost);
      rig.fake->fault(POSITIONS, fault);
      Json a = bx.place_bracket_order("btc", 2, 100, 95, 110, "short");
      EXPECT_EQ(a["ok"], false) << a.dump();
      EXPECT_EQ(a["timeout"], true);
      EXPECT_FALSE(a.contains("qty")) << a.dump();
      EXPECT_NE(a["position"]["flat"], true);
      EXPECT_NE(a["message"].get<std::string>().find("illisible"), std::string::npos);
      EXPECT_EQ(rig.fake->calls("/trade/place_order"), 1u);  // never sent again
    }
  }
}

TEST(KrakenMoneyPaths, AnEntryWhoseAnswerNeverCameAndWhoseBalanceDidNotGrowIsNotFilled) {
  for (double held_before : {0.0, 0.5}) {
    for (int status : {502, 504}) {
      SCOPED_TRACE(std::to_string(held_before) + " held / " + std::to_string(status));
      KrakenRig rig;
      auto& k = rig.rest_only();
      rig.fake->set_balance("XXBT", held_before);
      FakeKraken::Fault lost;
      lost.status = status;
      rig.fake->fault("/0/private/AddOrder", lost);
      Json r = k.place_bracket_order("BTC", 0.01, 100000, 95000, 110000);
      EXPECT_EQ(r["ok"], false) << r.dump();
      EXPECT_EQ(r["timeout"], true);
      EXPECT_EQ(rig.fake->calls("/0/private/AddOrder"), 1u);
      EXPECT_TRUE(rig.fake->open_orders().empty());
      EXPECT_TRUE(k.ledger().get("BTC/USD").empty());
    }
  }
}

TEST(KrakenMoneyPaths, ACloseWhoseSaleWentOutButWhosePositionCannotBeReadIsNotFlat) {
  KrakenRig rig;
  auto& k = rig.rest_only();
  ASSERT_EQ(k.place_bracket_order("BTC", 0.02, 100000, 95000, 110000)["ok"], true);
  rig.clock.advance(std::chrono::seconds(3));
  FakeKraken::Fault unreadable;
  unreadable.status = 500;
  unreadable.times = -1;
  unreadable.skip = 1;  // the reading before the sale passes, every one after it fails
  rig.fake->fault("/0/private/Balance", unreadable);
  Json c = k.close_position("BTC");
  EXPECT_EQ(c["flat"], false) << c.dump();
  EXPECT_EQ(c["ok"], false);
  EXPECT_TRUE(c["remaining"].is_null()) << c.dump();
  ASSERT_EQ(rig.fake->calls("/0/private/AddOrder"), 2u);  // the sale went out
  EXPECT_EQ(rig.fake->bodies("/0/private/AddOrder").back()["type"], "sell");
  EXPECT_DOUBLE_EQ(k.ledger().get("BTC/USD").qty, 0.02);  // what the ledger knew stays
}

// Writer A holds its copy; writer B changes the ledger and saves. Whatever the order the two saves
// take, the file ends with B's state. A is released once B has finished or is held at the file.
TEST(KrakenLedgerConcurrency, TwoWritersSavingTogetherNeverLeaveTheOlderStateOnDisk) {
  TempDir dir;
  const auto file = dir / "kraken_positions.json";
  platform::FakeClock clock{platform::from_epoch(1732178880.0)};
  brokers::kraken::Ledger ledger(clock, file);
  std::atomic<int> copies{0};
  std::atomic<bool> a_parked{false}, release{false}, b_locking{false}, b_done{false};
  ledger._set_save_hook([&](const char* stage) {
    const std::string s = stage;
    if (s == "copied" && copies.fetch_add(1) == 0) {
      a_parked = true;
      while (!release) std::this_thread::yield();
    } else if (s == "locking" && a_parked) {
      b_locking = true;
    }
  });
  std::thread a([&] { ledger.set("BTC/USD", {1.0, 100.0, std::string("OSTOP-A")}); });
  while (!a_parked) std::this_thread::yield();
  std::thread b([&] {
    ledger.set("BTC/USD", {2.0, 100.0, std::string("OSTOP-B")});
    b_done = true;
  });
  for (;;) {
    if (b_done) break;
    if (b_locking) {
      auto& lock = platform::path_lock(file);
      if (!lock.try_lock()) break;  // somebody holds the file: B waits for it or writes under it
      lock.unlock();
    }
    std::this_thread::yield();
  }
  release = true;
  a.join();
  b.join();
  auto disk = platform::read_json_file(file, false);
  ASSERT_EQ(disk.state, platform::JsonFileState::ok);
  EXPECT_EQ(disk.value["BTC/USD"]["qty"], 2.0) << disk.value.dump();
  EXPECT_EQ(disk.value["BTC/USD"]["stop_txid"], "OSTOP-B");
}

}  // namespace
}  // namespace zetrona::testing
