#include "core/journal.hpp"

#include "core/journal_fixture.hpp"
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>

using namespace zetrona;
using zetrona::testing::slurp;
using zetrona::testing::write_text;

namespace {

class JournalTest : public zetrona::testing::JournalFixture {};

// The engine's record of a closed trade, keys in the engine's order.
Json engine_trade() {
  return Json::parse(R"({"jorvane": true, "reason": "STOP_HIT", "pnl": -50.126, "squeeze_score": 7,
    "scan_source": "jorvane", "pmh": 2.3, "bull_trap_risk": null, "open_strategy": null, "broker": "IBKR",
    "tier": "TIER_1", "entry": 2.02, "signal_entry": 2.0, "posted_limit": 2.02, "intended_qty": 1000,
    "entry_time": 1773150000.5, "stop": 1.97, "target": 2.2, "direction": "long", "scaling": 0,
    "strategy": "momentum", "highest": 2.0712, "tp1_done": false, "unconfirmed_close": false})");
}

const std::vector<std::string> kEntryFields = {
    "id", "ticker", "mode", "date", "time", "datetime_et", "company", "price", "verdict_class", "verdict_title",
    "verdict_sub", "stars", "score_detail", "squeeze_score", "scan_source", "pmh", "bull_trap_risk",
    "open_strategy", "highest", "tp1_done", "scaling", "sizing", "sizing_reason", "trade_taken",
    "unconfirmed_close", "source", "result", "outcome_manual", "pnl", "pnl_r", "entry_real", "exit_real",
    "post_exit", "intended_entry", "posted_limit", "intended_stop", "intended_target", "intended_qty", "t0_epoch",
    "direction", "fill_entry", "fill_exit", "entry_slippage", "entry_slippage_pct", "entry_slippage_total",
    "exit_slippage", "exit_slippage_pct", "exit_slippage_total", "slippage_cost_total", "execution_slippage_cost",
    "intended_exit", "spread_cost", "fill_vs_limit_cost", "latency_ms", "latency_sec", "fill_status", "filled_qty",
    "commission", "pnl_broker", "fills_source", "pnl_zetrona", "pnl_source", "pnl_diff", "notes"};

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(JournalTest, EntryKindsCarryTheirFieldsInOrder) {
  std::string engine_id = add(engine_trade(), "abcd");
  Json manual = engine_trade();
  manual["scan_source"] = "manual";
  manual["reason"] = "TAPE_EXIT";
  manual["tape_confirm"] = {{"signal", "BUY"}, {"cvd_pct", 61.5}};
  add(manual, "efgh");
  add(Json{{"verdict_class", "trade"}, {"verdict_title", "Setup A+"}, {"company", "Élan Corp"}, {"price", 3.1}},
      "ijkl", "crypto");

  Json list = journal();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& e : list) EXPECT_EQ(keys_of(e), kEntryFields);

  const Json& scan = list[0];
  EXPECT_EQ(scan["ticker"], "IJKL");
  EXPECT_EQ(scan["mode"], "crypto");
  EXPECT_EQ(scan["source"], "scanner");
  EXPECT_EQ(scan["trade_taken"], false);
  EXPECT_EQ(scan["verdict_class"], "trade");
  EXPECT_EQ(scan["company"], "Élan Corp");
  EXPECT_EQ(scan["price"], 3.1);
  EXPECT_TRUE(scan["direction"].is_null());
  EXPECT_TRUE(scan["result"].is_null());
  EXPECT_EQ(scan["stars"], "N/D");
  EXPECT_EQ(scan["notes"], "");
  EXPECT_EQ(scan["date"], "2026-03-10");
  EXPECT_EQ(scan["time"], "14:30");
  EXPECT_EQ(scan["datetime_et"], "2026-03-10 14:30");

  const Json& m = list[1];  // the manual-scanner test wins over the engine flag
  EXPECT_EQ(m["source"], "zetrona_ai");
  EXPECT_EQ(m["verdict_class"], "zetrona_ai");
  EXPECT_EQ(m["verdict_title"], "🤖 Zetrona AI — TAPE_EXIT");
  EXPECT_EQ(m["notes"],
            "🤖 Zetrona AI — toi tu picks | broker:IBKR tier:TIER_1 entry:2.02 stop:1.97 target:2.2 "
            "tape_signal:BUY cvd:61.5%");

  const Json& e = list[2];
  EXPECT_EQ(e["id"], engine_id);
  EXPECT_EQ(engine_id.size(), 8u);
  EXPECT_EQ(engine_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(e["source"], "jorvane");
  EXPECT_EQ(e["verdict_class"], "jorvane");
  EXPECT_EQ(e["verdict_title"], "STOP_HIT");
  EXPECT_EQ(e["verdict_sub"], "momentum");
  EXPECT_EQ(e["result"], "STOP_HIT");
  EXPECT_EQ(e["trade_taken"], true);
  EXPECT_EQ(e["price"], 2.02);
  EXPECT_EQ(e["pnl"], -50.13);
  EXPECT_EQ(e["pnl_r"], -1.0);  // -50.126 / (0.05 * 1000)
  EXPECT_EQ(e["entry_real"], 2.02);
  EXPECT_EQ(e["intended_entry"], 2.0);
  EXPECT_EQ(e["intended_stop"], 1.97);
  EXPECT_EQ(e["t0_epoch"], 1773150000.5);
  EXPECT_EQ(e["squeeze_score"], 7);
  EXPECT_EQ(e["notes"], "🦅 JORVANE — broker:IBKR tier:TIER_1 stop:1.97 target:2.2 highest:2.0712 tp1:False scale_ins:0");

  // Written as stored files are: indent 2, non-ASCII kept.
  EXPECT_NE(slurp(dir / "journal.json").find("    \"company\": \"Élan Corp\""), std::string::npos);
}

TEST_F(JournalTest, EngineTradeWithoutPnl) {
  Json d = engine_trade();
  d.erase("pnl");
  d.erase("broker");
  add(d);
  Json e = journal()[0];
  EXPECT_TRUE(e["pnl"].is_null());
  EXPECT_TRUE(e["pnl_r"].is_null());
  EXPECT_EQ(e["trade_taken"], true);
  EXPECT_NE(e["notes"].get<std::string>().find("broker:N/A tier:TIER_1"), std::string::npos);
}

TEST_F(JournalTest, RMultiple) {
  struct Case {
    Json pnl, entry, stop, qty, want;
  };
  const Case cases[] = {
      {50, 2.00, 1.90, 1000, 0.5},
      {50, 2.00, 2.00, 1000, nullptr},       // no risk
      {-30, 2.00, 2.10, 100, -3.0},          // a short's stop above the entry
      {50, nullptr, 1.90, 1000, 0.03},       // missing entry reads as 0
      {50, 2.00, 1.90, nullptr, nullptr},    // no quantity, no risk
      {nullptr, 2.00, 1.90, 1000, nullptr},  // no P&L
      {"abc", 2.00, 1.90, 1000, nullptr},
      {50, "2.00", 1.90, 1000, 0.5},  // numeric text reads as its number
      {50, 2.00, "x", 1000, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::_compute_pnl_r(c.pnl, c.entry, c.stop, c.qty), c.want) << c.pnl << " " << c.entry << " " << c.stop;
}

TEST_F(JournalTest, FiveHundredFirstEntryDropsTheOldest) {
  Json seed = Json::array();
  for (int i = 0; i < 500; ++i) seed.push_back({{"id", "old" + std::to_string(i)}, {"ticker", "T"}});
  ASSERT_TRUE(core::_save_journal_raw(seed));
  std::string id = add(Json::object(), "new");
  Json list = journal();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["id"], "old0");
  EXPECT_EQ(list[499]["id"], "old498");
}

TEST_F(JournalTest, UpdatesCopyOnlyTheEditableKeys) {
  struct Case {
    const char* base;  // "trade" or "scan"
    const char* update;
    const char* want_result;  // null: unchanged
    Json want_outcome;
  };
  const Case cases[] = {
      {"trade", R"({"result": "win"})", nullptr, "win"},
      {"trade", R"({"result": "win", "outcome_manual": "loss"})", nullptr, "loss"},
      {"trade", R"({"result": "missed"})", nullptr, nullptr},  // still taken: only `updated` changes
      {"trade", R"({"result": "missed", "trade_taken": false})", "missed", nullptr},
      {"scan", R"({"result": "missed"})", "missed", nullptr},
      {"scan", R"({"result": "missed", "trade_taken": true})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string id = std::string(c.base) == "trade" ? add(engine_trade()) : add(Json::object());
    Json before = journal()[0];
    clock.advance(std::chrono::minutes(7));
    Json r = parse(core::update_journal_entry(id, c.update));
    EXPECT_EQ(r, Json({{"ok", true}, {"id", id}}));
    Json after = journal()[0];
    EXPECT_EQ(after["result"], c.want_result ? Json(c.want_result) : before["result"]) << c.update;
    EXPECT_EQ(after["outcome_manual"], c.want_outcome) << c.update;
    EXPECT_EQ(after["updated"], core::journal_clock().local().format("%Y-%m-%d %H:%M"));
    Json expected = before;
    for (const char* k : {"result", "outcome_manual", "updated", "trade_taken"}) {
      expected.erase(k);
      after.erase(k);
    }
    EXPECT_EQ(after, expected) << c.update;
  }

  std::string id = add(engine_trade());
  Json r = parse(core::update_journal_entry(
      id, R"({"notes": "revu", "pnl": 12.5, "exit_real": 2.1, "ticker": "HACK", "id": "x", "pnl_source": "broker",
              "post_exit": {"max": 2.5}})"));
  EXPECT_EQ(r["ok"], true);
  Json e = journal()[0];
  EXPECT_EQ(e["notes"], "revu");
  EXPECT_EQ(e["pnl"], 12.5);
  EXPECT_EQ(e["exit_real"], 2.1);
  EXPECT_EQ(e["post_exit"], Json({{"max", 2.5}}));
  EXPECT_EQ(e["ticker"], "ABCD");
  EXPECT_EQ(e["id"], id);
  EXPECT_TRUE(e["pnl_source"].is_null());

  EXPECT_EQ(parse(core::update_journal_entry("zzzzzzzz", "{}")), Json({{"error", "Entrée zzzzzzzz introuvable"}}));
  EXPECT_TRUE(parse(core::update_journal_entry(id, "[1, 2")).contains("error"));
}

TEST_F(JournalTest, DeleteRemovesOneEntryAndLeavesTheFileAloneOtherwise) {
  std::string a = add(Json::object(), "aaa");
  std::string b = add(Json::object(), "bbb");
  std::string before = slurp(dir / "journal.json");
  EXPECT_EQ(parse(core::delete_journal_entry("nope")), Json({{"error", "Entrée nope introuvable"}}));
  EXPECT_EQ(slurp(dir / "journal.json"), before);
  EXPECT_EQ(parse(core::delete_journal_entry(a)), Json({{"ok", true}}));
  Json list = parse(core::get_journal());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], b);
}

TEST_F(JournalTest, GetJournalCreatesAnEmptyFile) {
  EXPECT_EQ(core::get_journal(), "[]");
  EXPECT_EQ(parse(slurp(dir / "journal.json")), Json::array());
}

TEST_F(JournalTest, CorruptJournalIsMovedAsideNeverOverwritten) {
  const std::string cases[] = {"[{\"id\": \"keep1\", \"ticker\": \"AB\"", R"({"not": "a list"})"};
  for (const auto& broken : cases) {
    write_text(dir / "journal.json", broken);
    EXPECT_EQ(core::get_journal(), "[]");
    EXPECT_EQ(slurp(dir / "journal.json"), broken);  // a read never touches it
    add(Json::object(), "new");
    EXPECT_EQ(journal().size(), 1u);
    int aside = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      if (f.path().filename().string().rfind("journal.json.bad-", 0) == 0 && slurp(f.path()) == broken) ++aside;
    }
    EXPECT_EQ(aside, 1) << broken;
  }
}

// Makes every file write beyond its first byte fail (EFBIG), for root too.
class FailingWrites {
 public:
  FailingWrites() {
    getrlimit(RLIMIT_FSIZE, &_saved);
    _old = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = _saved;
    lim.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FailingWrites() {
    setrlimit(RLIMIT_FSIZE, &_saved);
    std::signal(SIGXFSZ, _old);
  }

 private:
  rlimit _saved{};
  void (*_old)(int) = nullptr;
};

TEST_F(JournalTest, FailedWritesAreAnsweredAsFailures) {
  std::string id = add(engine_trade());
  std::string before = slurp(dir / "journal.json");
  {
    FailingWrites fail;
    EXPECT_FALSE(core::_add_to_journal("ZZZ", Json::object()).has_value());
    EXPECT_TRUE(parse(core::update_journal_entry(id, R"({"notes": "x"})")).contains("error"));
    EXPECT_TRUE(parse(core::delete_journal_entry(id)).contains("error"));
    EXPECT_TRUE(parse(core::mark_postmortem_done(id, Json::object())).contains("error"));
    EXPECT_TRUE(parse(core::update_journal_fills(id, Json{{"buys", {{"avg_price", 2.0}, {"qty", 1000}}}}))
                    .contains("error"));
    EXPECT_FALSE(core::_save_journal_raw(Json::array()));
  }
  EXPECT_EQ(slurp(dir / "journal.json"), before);

  // A read-only data folder (root writes there anyway, hence the file-size limit above).
  if (geteuid() != 0) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(core::_add_to_journal("ZZZ", Json::object()).has_value());
    EXPECT_TRUE(parse(core::update_journal_entry(id, R"({"notes": "x"})")).contains("error"));
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(slurp(dir / "journal.json"), before);
  }

  // A data folder that cannot be created.
  write_text(dir / "blocker", "x");
  core::override_folders({dir.path(), dir / "blocker" / "data", false});
  EXPECT_FALSE(core::_add_to_journal("ZZZ", Json::object()).has_value());
  EXPECT_EQ(core::get_journal(), "[]");  // nothing stored there: an empty journal
}

TEST(JournalConcurrency, ParallelAddsAndUpdatesLoseNothing) {
  zetrona::testing::TempDir dir;
  core::override_folders({dir.path(), dir.path(), false});
  constexpr int kThreads = 8, kPerThread = 8;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      for (int i = 0; i < kPerThread; ++i) {
        auto id = core::_add_to_journal("T" + std::to_string(t), Json{{"jorvane", true}, {"pnl", i}});
        if (!id) continue;
        ids[t].push_back(*id);
        core::update_journal_entry(*id, Json{{"notes", "n" + std::to_string(t) + "-" + std::to_string(i)}}.dump());
      }
    });
  }
  for (auto& th : threads) th.join();
  Json list = Json::parse(zetrona::testing::slurp(dir / "journal.json"));
  ASSERT_EQ(list.size(), size_t(kThreads * kPerThread));
  std::map<std::string, std::string> notes;
  for (const auto& e : list) notes[e["id"]] = e["notes"];
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(notes[ids[t][i]], "n" + std::to_string(t) + "-" + std::to_string(i));
  }
}

}  // namespace
