// The Kraken REST paths against the fake exchange: signed private calls (a tampered body and a
// reused nonce refused), the public gate shared by every thread, the connect steps, the pair
// table's reload rules, and the ledger file (average cost, atomic rewrites, a corrupt file kept
// aside, a writer killed mid-write).
#include "kraken_rig.hpp"

#include "platform/atomic_file.hpp"
#include "platform/digest.hpp"

#include <csignal>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zetrona::testing {
namespace {

namespace kr = brokers::kraken;

// One private call sent by hand, as a client that signs `signed_body` but sends `sent_body`.
int post_raw(const FakeKraken& fake, const std::string& signed_body, const std::string& sent_body,
             const std::string& key = FakeKraken::KEY, std::string* error = nullptr) {
  httplib::Client c("127.0.0.1", std::stoi(fake.rest_base().substr(fake.rest_base().rfind(':') + 1)));
  httplib::Headers h{{"API-Key", key},
                     {"API-Sign", kr::sign_kraken(FakeKraken::SECRET, "/0/private/Balance", signed_body,
                                                  signed_body.substr(signed_body.rfind('=') + 1))}};
  auto res = c.Post("/0/private/Balance", h, sent_body, "application/x-www-form-urlencoded");
  if (!res) return -1;
  auto j = Json::parse(res->body);
  if (error) *error = kr::joined_errors(j);
  return res->status;
}

TEST(KrakenRest, PrivateCallsAreSignedOverTheSentBytesAndTheFakeRefusesTamperingAndReuse) {
  KrakenRig rig;
  auto& kr = rig.rest_only();
  Json a = kr.rest().rest_private("/private/AddOrder", {{"pair", "XBTUSD"},
                                                        {"type", "buy"},
                                                        {"ordertype", "market"},
                                                        {"volume", "0.01000000"},
                                                        {"close[ordertype]", "stop-loss"},
                                                        {"close[price]", "95000.0"}});
  EXPECT_FALSE(kr::refused(a)) << a.dump();
  auto raw = rig.fake->raw_bodies("/0/private/AddOrder");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].substr(0, raw[0].find("&nonce=")),
            "pair=XBTUSD&type=buy&ordertype=market&volume=0.01000000&close%5Bordertype%5D=stop-loss&close%5Bprice%5D=95000.0");
  const auto req = rig.fake->http().requests_to("/0/private/AddOrder").at(0);
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.header("User-Agent"), "ZetronaAI/1.0");

  std::string error;
  const std::string good = "nonce=" + kr::nonce_kraken(rig.clock);
  EXPECT_EQ(post_raw(*rig.fake, good, good + "&asset=XBT", FakeKraken::KEY, &error), 200);
  EXPECT_EQ(error, "EAPI:Invalid signature");
  EXPECT_EQ(post_raw(*rig.fake, good, good, FakeKraken::KEY, &error), 200);
  EXPECT_EQ(error, "");
  EXPECT_EQ(post_raw(*rig.fake, good, good, FakeKraken::KEY, &error), 200);
  EXPECT_EQ(error, "EAPI:Invalid nonce");
  const std::string next = "nonce=" + kr::nonce_kraken(rig.clock);
  EXPECT_EQ(post_raw(*rig.fake, next, next, "someone-else", &error), 200);
  EXPECT_EQ(error, "EAPI:Invalid key");
}

TEST(KrakenRest, PublicCallsOfEveryThreadPassOneGateWhilePrivateCallsGoAtOnce) {
  KrakenRig rig;
  auto& kr = rig.rest_only();
  rig.clock.clear_waits();
  const double start = rig.clock.epoch();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] { kr.rest().rest_public("/public/Ticker", {{"pair", "XBTUSD"}}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rig.fake->calls("/0/public/Ticker"), 3u);
  // The first passes at once; each next one waits out the 1.05 s since the one before it.
  const auto waits = rig.clock.waits();
  ASSERT_EQ(waits.size(), 2u);
  for (auto w : waits) EXPECT_NEAR(std::chrono::duration<double>(w).count(), 1.05, 1e-6);
  EXPECT_NEAR(rig.clock.epoch() - start, 2.1, 1e-6);
  // Right after a public call, private calls are not held by the gate.
  rig.clock.clear_waits();
  const double before = rig.clock.epoch();
  for (int i = 0; i < 3; ++i) kr.rest().rest_private("/private/Balance");
  EXPECT_TRUE(rig.clock.waits().empty());
  EXPECT_EQ(rig.clock.epoch(), before);
}

TEST(KrakenRest, ConnectChecksTheKeysLoadsThePairsAndAnswersInFrench) {
  {
    KrakenRig rig;
    brokers::KrakenManager kr(rig.clock, rig.options());
    EXPECT_EQ(kr.connect("", "x").second, "Clé API et secret requis");
    EXPECT_EQ(kr.connect("wrong-key", FakeKraken::SECRET).second, "Clés invalides : EAPI:Invalid key");
    rig.fake->fault("/0/public/AssetPairs", {0, "EService:Unavailable", {}, 1});
    EXPECT_EQ(kr.connect(FakeKraken::KEY, FakeKraken::SECRET).second,
              "Chargement AssetPairs échoué : EService:Unavailable");
    EXPECT_FALSE(kr.connected());
    EXPECT_EQ(kr.status_label(), "🔴 Kraken non connecté");
    EXPECT_EQ(kr.data_tier(), "TIER_3");
  }
  {
    KrakenRig rig;
    const Json all = rig.fake->asset_pairs();
    for (const auto& [k, _] : all.items()) rig.fake->remove_pair(k);
    brokers::KrakenManager kr(rig.clock, rig.options());
    EXPECT_EQ(kr.connect(FakeKraken::KEY, FakeKraken::SECRET).second,
              "AssetPairs vide — impossible de valider la précision des ordres");
  }
  KrakenRig rig;
  brokers::KrakenManager kr(rig.clock, rig.options());
  ::testing::internal::CaptureStdout();
  auto [ok, msg] = kr.connect("  " + std::string(FakeKraken::KEY) + "\n", std::string(FakeKraken::SECRET) + " ");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << msg;
  EXPECT_EQ(msg, "Connecté (spot, LONG ONLY)");
  EXPECT_NE(out.find("✅ Kraken Spot connecté — 4 paires /USD · tier:TIER_1"), std::string::npos) << out;
  EXPECT_EQ(out.find(FakeKraken::KEY), std::string::npos);
  EXPECT_EQ(kr.status_label(), "🟢 Kraken Spot");
  EXPECT_EQ(kr.pair_spec("XDG")->wsname, "DOGE/USD");
  EXPECT_EQ(kr.disconnect(), "Déconnecté");
  // The table stays after a disconnect: symbols still map.
  EXPECT_EQ(kr.to_symbol("ETH"), "ETH/USD");
  EXPECT_EQ(kr.buffer_key("XBTUSD"), "BTC/USD");
  EXPECT_EQ(kr.to_symbol("NOPEUSDT"), "NOPE/USD");
}

TEST(KrakenRest, ThePairTableReloadsAfterSixHoursAndRetriesAFailureOnlyOnceAMinute) {
  KrakenRig rig;
  auto& kr = rig.rest_only();
  ASSERT_TRUE(kr._spec("BTC"));
  EXPECT_EQ(rig.fake->calls("/0/public/AssetPairs"), 1u);
  rig.clock.advance(std::chrono::hours(5));
  kr._spec("ETH");
  EXPECT_EQ(rig.fake->calls("/0/public/AssetPairs"), 1u);
  rig.clock.advance(std::chrono::hours(1) + std::chrono::seconds(1));
  rig.fake->fault("/0/public/AssetPairs", {500, "", {}, -1});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kr._spec("ETH")->wsname, "ETH/USD");  // the table in hand serves
  kr._spec("SOL");
  rig.clock.advance(std::chrono::seconds(30));
  kr._spec("SOL");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Kraken AssetPairs : HTTP 500"), std::string::npos) << out;
  EXPECT_EQ(rig.fake->calls("/0/public/AssetPairs"), 2u);
  rig.clock.advance(std::chrono::seconds(31));
  kr._spec("SOL");
  EXPECT_EQ(rig.fake->calls("/0/public/AssetPairs"), 3u);
}

TEST(KrakenRest, BalancesThatCannotBeReadAreNullNeverEmpty) {
  KrakenRig rig;
  auto& kr = rig.rest_only();
  rig.fake->set_balance("XXBT", 0.25);
  auto b = kr._balances();
  ASSERT_TRUE(b);
  EXPECT_EQ(kr::asset_balance(*b, "XBT"), 0.25);
  EXPECT_EQ(kr._cash_usd(), 100000.0);
  rig.fake->fault("/0/private/Balance", {0, "EAPI:Rate limit exceeded", {}, 1});
  rig.fake->fault("/0/private/Balance", {429, "", {}, 1});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(kr._balances());
  EXPECT_FALSE(kr._cash_usd());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Kraken Balance : EAPI:Rate limit exceeded"), std::string::npos) << out;
  EXPECT_NE(out.find("⚠️ Kraken Balance : HTTP 429"), std::string::npos) << out;
}

TEST(KrakenLedger, AveragesPurchasesKeepsTheCostOnSalesAndRewritesTheFileEachTime) {
  KrakenRig rig;
  kr::Ledger ledger(rig.clock, rig.ledger_file());
  ledger.add_fill("BTC/USD", 1, 100);
  ledger.add_fill("BTC/USD", 1, 110);
  EXPECT_DOUBLE_EQ(ledger.get("BTC/USD").avg_cost, 105);
  ledger.add_fill("BTC/USD", -1, 130);
  EXPECT_DOUBLE_EQ(ledger.get("BTC/USD").qty, 1);
  EXPECT_DOUBLE_EQ(ledger.get("BTC/USD").avg_cost, 105);
  ledger.add_fill("ETH/USD", 2, 3000);
  auto file = platform::read_json_file(rig.ledger_file(), false);
  ASSERT_EQ(file.state, platform::JsonFileState::ok);
  EXPECT_EQ(file.value["BTC/USD"]["avg_cost"], 105.0);
  EXPECT_EQ(file.value["BTC/USD"]["stop_txid"], "");
  EXPECT_EQ(slurp(rig.ledger_file()).find("{\n  \""), 0u);  // indent of 2
  ledger.add_fill("BTC/USD", -1, 120);
  EXPECT_TRUE(ledger.get("BTC/USD").empty());
  file = platform::read_json_file(rig.ledger_file(), false);
  EXPECT_FALSE(file.value.contains("BTC/USD"));
  EXPECT_TRUE(file.value.contains("ETH/USD"));
  // A restarted program knows its cost.
  kr::Ledger again(rig.clock, rig.ledger_file());
  again.load();
  EXPECT_DOUBLE_EQ(again.get("ETH/USD").avg_cost, 3000);
}

TEST(KrakenLedger, ACorruptFileIsWarnedAndKeptAsideAndTheConnectStillSucceeds) {
  for (const std::string corrupt : {"{\"BTC/USD\": {\"qty\": 1, \"avg_cost\": 9",
                                    "{\"BTC/USD\": {\"qty\": 1e400, \"avg_cost\": 90000}}"}) {
    SCOPED_TRACE(corrupt);
    KrakenRig rig;
    write_text(rig.ledger_file(), corrupt);
    brokers::KrakenManager kr(rig.clock, rig.options());
    ::testing::internal::CaptureStdout();
    std::pair<bool, std::string> connected;
    EXPECT_NO_THROW(connected = kr.connect(FakeKraken::KEY, FakeKraken::SECRET));
    EXPECT_TRUE(FakeWsServer::wait([&] { return kr._ws_ready(); }));
    kr.ledger().add_fill("ETH/USD", 1, 3000);
    kr.disconnect();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(connected.first) << connected.second;
    EXPECT_NE(out.find("⚠️ Kraken registre (lecture) : "), std::string::npos) << out;
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(rig.dir.path()))
      if (e.path().filename().string().rfind("kraken_positions.json.bad-", 0) == 0) kept = slurp(e.path()) == corrupt;
    EXPECT_TRUE(kept);
    EXPECT_TRUE(platform::read_json_file(rig.ledger_file(), false).value.contains("ETH/USD"));
  }
}

TEST(KrakenLedger, ConcurrentChangesLeaveTheNewestStateOnDisk) {
  KrakenRig rig;
  kr::Ledger ledger(rig.clock, rig.ledger_file());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ledger.add_fill("P" + std::to_string(t) + "/USD", 1, 10.0 + i);
    });
  for (auto& th : threads) th.join();
  auto file = platform::read_json_file(rig.ledger_file(), false);
  ASSERT_EQ(file.state, platform::JsonFileState::ok);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(file.value["P" + std::to_string(t) + "/USD"]["qty"], 25.0);
}

TEST(KrakenLedger, AWriterKilledMidWriteLeavesAParseableFileWithEveryConfirmedEntry) {
  TempDir dir;
  const std::string path = (dir / "kraken_positions.json").string();
  std::mt19937 rng(7);
  long long confirmed = 0;
  for (int round = 0; round < 200; ++round) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(helper_program("kraken_ledger_writer").c_str(), "kraken_ledger_writer", path.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    // Let the writer confirm a few changes, then kill it somewhere in the middle of one.
    std::string text;
    char buf[256];
    int lines = 0, want = 1 + static_cast<int>(rng() % 3);
    ssize_t n;
    while (lines < want && (n = read(out[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      lines = 0;
      for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))) ++lines;
    }
    usleep(rng() % 2000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    size_t from = 0;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) break;
      const std::string line = text.substr(from, nl - from);
      if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) confirmed = std::max(confirmed, std::stoll(line));
      from = nl + 1;
    }
    auto f = platform::read_json_file(path, false);
    ASSERT_EQ(f.state, platform::JsonFileState::ok) << "round " << round;
    for (long long k = 1; k <= confirmed; ++k)
      ASSERT_TRUE(f.value.contains("E" + std::to_string(k) + "/USD")) << "E" << k << " lost in round " << round;
  }
  EXPECT_GE(confirmed, 200);
  // Every writer loads first: the temporary files of the killed ones are gone, the last one's
  // with the next load.
  kr::Ledger(platform::system_clock(), path).load();
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace zetrona::testing
