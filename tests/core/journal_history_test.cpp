#include "core/journal.hpp"

#include "core/journal_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include "build_paths.hpp"

using namespace zetrona;
using zetrona::testing::slurp;
using zetrona::testing::write_text;

namespace {

class HistoryTest : public zetrona::testing::JournalFixture {};

const std::filesystem::path kData = std::filesystem::path(ZT_TEST_SOURCE_DIR) / "core" / "data";

TEST_F(HistoryTest, OneEntryPerTickerNewestFirstAndCapped) {
  for (int i = 0; i < 51; ++i) {
    core::_save_to_history("T" + std::to_string(i), {{"verdict_class", "trade"}, {"price", i}}, "crypto");
  }
  core::_save_to_history("T5", {{"company", "Cinq"}, {"stars", "★★★"}}, "crypto");
  Json list = parse(core::get_history("crypto"));
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0], Json({{"ticker", "T5"},
                           {"date", "2026-03-10 14:30"},
                           {"company", "Cinq"},
                           {"verdict_class", "notrade"},
                           {"verdict_title", "N/D"},
                           {"stars", "★★★"},
                           {"price", "N/D"},
                           {"data", {{"company", "Cinq"}, {"stars", "★★★"}}}}));
  EXPECT_EQ(list[1]["ticker"], "T50");
  EXPECT_EQ(list[49]["ticker"], "T1");  // T0 dropped, T5 moved to the top
  for (const auto& h : list) EXPECT_TRUE(h["ticker"] != "T5" || &h == &list[0]);

  // Every recorded scan is also a scan record of the journal, in its mode.
  Json j = journal();
  EXPECT_EQ(j.size(), 52u);
  EXPECT_EQ(j[0]["mode"], "crypto");
  EXPECT_EQ(j[0]["source"], "scanner");

  // Other modes share the intraday file; forex has its own.
  core::_save_to_history("AAA", Json::object(), "alpha-board");
  core::_save_to_history("EURUSD", Json::object(), "forex");
  EXPECT_EQ(parse(core::get_history("intraday"))[0]["ticker"], "AAA");
  EXPECT_EQ(parse(core::get_history("forex")).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "history_forex.json"));
}

TEST_F(HistoryTest, BrokenHistoryIsKeptAsideAndAFailedWriteAddsNoJournalEntry) {
  write_text(dir / "history_intraday.json", "[{\"ticker\": ");
  EXPECT_EQ(core::get_history(), "[]");
  core::_save_to_history("ABC", Json::object());
  EXPECT_EQ(parse(core::get_history()).size(), 1u);
  bool aside = false;
  for (const auto& f : std::filesystem::directory_iterator(dir.path()))
    aside |= f.path().filename().string().rfind("history_intraday.json.bad-", 0) == 0;
  EXPECT_TRUE(aside);

  // The history file's place is taken by a folder: the write fails, the journal stays as it was.
  std::filesystem::create_directory(dir / "history_crypto.json");
  size_t before = journal().size();
  core::_save_to_history("XYZ", Json::object(), "crypto");
  EXPECT_EQ(journal().size(), before);
}

TEST_F(HistoryTest, CsvExportMatchesTheGoldenFileAndReadsBackInPython) {
  write_text(dir / "journal.json", slurp(kData / "journal_fixture.json"));
  Json r = parse(core::export_journal_csv(dir / "Downloads"));
  ASSERT_EQ(r["ok"], true) << r;
  std::filesystem::path out = r["path"].get<std::string>();
  EXPECT_EQ(out, dir / "Downloads" / "journal_export_20260310_143005.csv");
  EXPECT_EQ(slurp(out), slurp(kData / "journal_export.csv"));

  std::string cmd = "python3 '" + (kData / "read_csv_back.py").string() + "' '" + out.string() + "' '" +
                    (kData / "journal_fixture.json").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(HistoryTest, CsvOfScansOnlyAndOfAnEmptyJournal) {
  EXPECT_EQ(parse(core::export_journal_csv(dir / "Downloads")), Json({{"error", "Journal vide"}}));
  core::_add_to_journal("abc", {{"verdict_class", "trade"}, {"company", "A, B"}});
  std::string csv = core::journal_csv_text(journal());
  std::string row = csv.substr(csv.find("\r\n") + 2);
  // id and time vary; the rest of the row is fixed, every fill column empty.
  EXPECT_EQ(row.substr(8), ",2026-03-10,14:30,ABC,intraday,\"A, B\",N/D,trade,N/D,,N/D,N/D,0,N/D,False" +
                               std::string(29, ',') + "\r\n");
}

TEST_F(HistoryTest, StatisticsFollowTheOutcomeRules) {
  Json entries = Json::parse(R"([
    {"ticker": "NEW", "date": "2026-03-10", "trade_taken": true, "verdict_class": "jorvane", "result": "TARGET_HIT",
     "pnl": 30, "pnl_r": 1.5},
    {"ticker": "WLOSS", "date": "2026-03-10", "trade_taken": true, "verdict_class": "jorvane", "result": "win",
     "pnl": -12},
    {"ticker": "MANUAL", "date": "2026-03-09", "trade_taken": true, "verdict_class": "zetrona_ai", "result": "STOP",
     "outcome_manual": "win", "pnl": -5, "intended_entry": 2.0, "intended_stop": 1.9, "intended_qty": 100},
    {"ticker": "MISSFILL", "date": "2026-03-09", "trade_taken": true, "result": "TAPE_EXIT", "pnl": 8,
     "pnl_broker": -40, "fill_status": "MISS"},
    {"ticker": "BROKER", "date": "2026-03-09", "trade_taken": true, "verdict_class": "jorvane", "pnl": 8,
     "pnl_broker": -40, "fill_status": "FILLED", "intended_entry": 2.0, "intended_stop": 1.9, "filled_qty": 100,
     "intended_qty": 200},
    {"ticker": "OPEN", "date": "2026-03-09", "trade_taken": true, "unconfirmed_close": true, "pnl": 100, "pnl_r": 9},
    {"ticker": "OLD", "date": "2026-03-08", "trade_taken": true, "verdict_class": "jorvane", "pnl": 20, "pnl_r": 1.5},
    {"ticker": "FLAT", "date": "2026-03-08", "trade_taken": true, "verdict_class": "jorvane", "result": "breakeven",
     "pnl": 3},
    {"ticker": "NOPNL", "date": "2026-03-08", "trade_taken": true},
    {"ticker": "SKIP", "date": "2026-03-08", "trade_taken": false, "result": "missed"},
    {"ticker": "SCAN", "date": "2026-03-08", "trade_taken": false, "pnl": 50}
  ])");
  ASSERT_TRUE(core::_save_journal_raw(entries));
  Json s = parse(core::get_journal_stats());
  // Counted: NEW win, WLOSS loss (its P&L disagrees), MANUAL win (the trader's word), MISSFILL win (judged on pnl),
  // BROKER loss (broker P&L), OLD win, FLAT breakeven. R: 1.5, -0.5 (from the plan), -4.0 (broker P&L on the
  // filled quantity), 1.5; best is the newer of the two 1.5.
  EXPECT_EQ(s, Json::parse(R"({"total_scans": 11, "trades_taken": 7, "wins": 4, "losses": 2, "breakeven": 1,
    "missed": 1, "unconfirmed": 1, "win_rate": 57.1, "win_rate_excl_be": 66.7, "avg_r": -0.38, "total_pnl": 4.0,
    "best_trade": {"ticker": "NEW", "pnl_r": 1.5, "date": "2026-03-10"},
    "worst_trade": {"ticker": "BROKER", "pnl_r": -4.0, "date": "2026-03-09"},
    "by_verdict": {"jorvane": {"total": 5, "wins": 2}, "zetrona_ai": {"total": 1, "wins": 1},
                   "?": {"total": 1, "wins": 1}}})"));

  // A broker P&L from a report that mixed several trades is not this trade's.
  ASSERT_TRUE(core::_save_journal_raw(Json::parse(R"([{"trade_taken": true, "pnl": 10, "pnl_broker": -500,
    "fill_status": "FILLED", "fills_overscoped": true}])")));
  s = parse(core::get_journal_stats());
  EXPECT_EQ(s["wins"], 1);
  EXPECT_EQ(s["total_pnl"], 10.0);

  ASSERT_TRUE(core::_save_journal_raw(Json::parse(R"([{"trade_taken": false, "result": "missed"},
    {"trade_taken": true, "unconfirmed_close": true, "pnl": 5}])")));
  EXPECT_EQ(parse(core::get_journal_stats()), Json::parse(R"({"total_scans": 2, "trades_taken": 0, "wins": 0,
    "losses": 0, "breakeven": 0, "missed": 1, "unconfirmed": 1, "win_rate": 0, "win_rate_excl_be": 0, "avg_r": null,
    "total_pnl": null, "best_trade": null, "worst_trade": null, "by_verdict": {}})"));
}

}  // namespace
