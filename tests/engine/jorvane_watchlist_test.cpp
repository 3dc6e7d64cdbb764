/*
 * Checks how watchlist entries are added, ranked, aged, downgraded and saved, and how a per-broker
 * restricted list forgets old refusals. The fixture ties a settable clock, a temporary directory,
 * a scorecard and an event recorder together; tests build a list on them, act, then compare the
 * list in memory, the logged text and the JSON on disk. Building a second list over the same path
 * and calling load plays a restart. Two tests go further: one kills a separate writer process
 * again and again, the other runs eight threads against one list and one scorecard.
 */
#include "engine/jorvane_watchlist.hpp"

#include "fakes/test_support.hpp"
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

using namespace zetrona;
using engine::DailyWatchlist;
using engine::RestrictedList;
using platform::eastern_to_wall;
using platform::utc_to_wall;
using zetrona::testing::slurp;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;

namespace {

struct Logged {
  std::string event, detail;
};

class WatchlistTest : public ::testing::Test {
 protected:
  // Expiries depend on this start: at 10:00 the day's 20:00 limit is still ahead, so Thursday
  // itself counts as the first day.
  platform::FakeClock clock{eastern_to_wall(2026, 12, 17, 10, 0)};  // a Thursday
  TempDir dir;
  std::vector<Logged> events;
  // Keeps the event code and detail and drops the third argument. The callback holds a pointer to
  // the fixture, so a list made from it must not outlive the test.
  selection::EventLogFn log = [this](const std::string& e, const std::string& d, const std::string&) {
    events.push_back({e, d});
  };
  selection::ScoreCard scorecard{nullptr, false, clock};
  std::filesystem::path file() const { return dir / "daily_watchlist.json"; }
  // Each call gives a separate list over the same file and scorecard. Nothing is read from disk
  // until the test calls load.
  DailyWatchlist make() { return DailyWatchlist(log, &scorecard, clock, file()); }
  // Compares the whole detail string, so rounding, icons and French wording in the messages are
  // part of what the tests pin down.
  bool logged(const std::string& code, const std::string& detail) const {
    for (const auto& e : events)
      if (e.event == code && e.detail == detail) return true;
    return false;
  }
};

double epoch(platform::WallTime t) { return platform::to_epoch(t); }

}  // namespace

// The first day is the calendar day of the addition, or the next one from 20:00 on, even on a
// weekend; further days skip Saturday and Sunday. Friday 21:00 with two days counts Saturday, then
// Monday, and ends Monday 20:00. Friday at exactly 20:00 with one day ends Saturday 20:00.
TEST(WatchlistExpiry, EndsAtEightPmEasternAfterTheBusinessDays) {
  struct Case {
    const char* name;
    platform::WallTime added;
    const char* reason;
    double score;
    platform::WallTime expires;
  };
  // The two clock-change rows give their expiry in UTC so that the offset is fixed independently:
  // Monday 20:00 Eastern is 00:00 UTC the next day in March but 01:00 in November. Adding
  // multiples of 24 hours to the start would miss by an hour.
  for (const Case& c : std::vector<Case>{
           {"thursday morning", eastern_to_wall(2026, 12, 17, 10, 0), "tape_rejected", 4, eastern_to_wall(2026, 12, 18, 20, 0)},
           {"friday evening", eastern_to_wall(2026, 12, 18, 21, 0), "tape_rejected", 4, eastern_to_wall(2026, 12, 21, 20, 0)},
           {"friday at eight", eastern_to_wall(2026, 12, 18, 20, 0), "manual", 0, eastern_to_wall(2026, 12, 19, 20, 0)},
           {"saturday one day", eastern_to_wall(2026, 12, 19, 9, 0), "pregate_hot", 5, eastern_to_wall(2026, 12, 19, 20, 0)},
           {"abandon, no score", eastern_to_wall(2026, 12, 14, 10, 0), "focus_abandon", 0, eastern_to_wall(2026, 12, 15, 20, 0)},
           {"abandon, score 5", eastern_to_wall(2026, 12, 14, 10, 0), "focus_abandon", 5, eastern_to_wall(2026, 12, 16, 20, 0)},
           {"profitable exit", eastern_to_wall(2026, 12, 17, 10, 0), "profitable_exit", 0, eastern_to_wall(2026, 12, 21, 20, 0)},
           {"unknown reason", eastern_to_wall(2026, 12, 17, 10, 0), "other", 3, eastern_to_wall(2026, 12, 17, 20, 0)},
           // Clocks move forward on Sunday 8 March 2026 and back on Sunday 1 November 2026.
           {"spring weekend", eastern_to_wall(2026, 3, 6, 21, 0), "tape_rejected", 4, utc_to_wall(2026, 3, 10, 0, 0)},
           {"autumn weekend", eastern_to_wall(2026, 10, 30, 21, 0), "tape_rejected", 4, utc_to_wall(2026, 11, 3, 1, 0)},
       }) {
    // The reason and score choose the day count first: focus_abandon gives two days without a
    // score and three with a score of 5, while an unknown reason gives one.
    int days = engine::watchlist_days(c.reason, c.score);
    EXPECT_EQ(engine::watchlist_expiry(c.added, days), epoch(c.expires)) << c.name;
  }
}

TEST_F(WatchlistTest, AddReplaceListAndExpire) {
  auto wl = make();
  wl.add("ABCD", "tape_rejected", 4, 2.345678, "FDA", 4.26);
  ASSERT_TRUE(logged("WATCHLIST_ADD", "👀 ABCD ajouté (tape_rejected) score:4.0★ min_relvol:4.3x TTL:2j"));
  wl.add("EFGH", "manual", 6);
  wl.add("IJKL", "pregate_hot", 4);
  Json list = wl.get_watchlist();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["ticker"], "EFGH");
  EXPECT_EQ(list[1]["ticker"], "ABCD");  // equal scores keep their order of addition
  EXPECT_EQ(list[2]["ticker"], "IJKL");
  const Json& a = list[1];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this also requires the JSON object to keep its keys
  // in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"ticker", "reason", "icon", "score", "prev_high", "catalyst", "min_relvol",
                                            "added_ts", "expires", "ttl_days"}));
  EXPECT_EQ(a["icon"], "🔴");
  // Values are rounded when stored: 2.345678 becomes 2.3457 at four decimals, and the 4.26
  // relative volume becomes 4.3 at one.
  EXPECT_EQ(a["prev_high"], 2.3457);
  EXPECT_EQ(a["min_relvol"], 4.3);

  // A new addition replaces the entry, reason and expiry included.
  wl.add("ABCD", "profitable_exit", 1);
  Json abcd = wl.snapshot()["ABCD"];
  EXPECT_EQ(abcd["reason"], "profitable_exit");
  // Thursday, Friday and Monday make the three days of a profitable exit; the two-day limit of the
  // replaced entry is gone.
  EXPECT_EQ(abcd["expires"], epoch(eastern_to_wall(2026, 12, 21, 20, 0)));

  // Thursday 20:00 ends the one-day entries; the file keeps them until the next write.
  clock.set(eastern_to_wall(2026, 12, 17, 20, 0, 1));
  // Reading filters by the clock without saving, which is why the list shows one entry while the
  // file still holds three.
  list = wl.get_watchlist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ticker"], "ABCD");
  EXPECT_EQ(platform::parse_json(slurp(file())).value().size(), 3u);

  // A restart loads only the live entries.
  auto again = make();
  again.load();
  EXPECT_EQ(again.snapshot().size(), 1u);
}

TEST_F(WatchlistTest, NotradeVerdictKeepsAutomaticSourcesOut) {
  scorecard.record("SKIP", selection::NOTRADE, 2.0);
  auto wl = make();
  // The verdict is recorded before the additions, and each of these four reasons must be refused
  // because of it.
  for (const char* reason : {"pregate_hot", "tape_rejected", "focus_abandon", "jv_scan_caution"}) wl.add("SKIP", reason, 4);
  EXPECT_TRUE(wl.snapshot().empty());
  EXPECT_TRUE(logged("WATCHLIST_SKIP", "⛔ SKIP NON ajouté (pregate_hot) — Claude l'a jugé NOTRADE aujourd'hui (2.0★)"));
  wl.add("skip", "pregate_hot");  // the scorecard is asked in capitals
  EXPECT_TRUE(wl.snapshot().empty());
  // These two reasons pass despite the verdict. The second addition replaces the first, so the
  // reason read back is zetrona_ai.
  wl.add("SKIP", "manual");
  wl.add("SKIP", "zetrona_ai");
  EXPECT_EQ(wl.snapshot()["SKIP"]["reason"], "zetrona_ai");
}

TEST_F(WatchlistTest, PurgeDowngradesThenRemoves) {
  auto wl = make();
  wl.add("ABCD", "tape_rejected", 4);
  wl.add("EFGH", "pregate_hot", 3);
  wl.add("EURUSD", "focus_abandon", 3);
  double expiry = wl.snapshot()["ABCD"]["expires"];
  // The rows cover the matching rules: a lowercase ticker still matches, an empty ticker falls
  // back to the trimmed pair, disqualified counts like notrade, and a scored row changes nothing.
  // ZZZZ is not on the list, so the count is 2 and not 3.
  Json ranked = Json::array({
      {{"ticker", "abcd"}, {"verdict_class", "notrade"}, {"verdict_sub", std::string(80, 's')}},
      {{"ticker", "EFGH"}, {"verdict_class", "scored"}},
      {{"ticker", ""}, {"pair", " EURUSD "}, {"verdict_class", "disqualified"}},
      {{"ticker", "ZZZZ"}, {"verdict_class", "notrade"}},
  });
  EXPECT_EQ(wl.purge_notrade(ranked), 2);
  Json m = wl.snapshot();
  EXPECT_EQ(m["ABCD"]["reason"], "notrade_requalif");
  EXPECT_EQ(m["ABCD"]["icon"], "🔴");
  // A downgrade changes the reason but keeps the deadline, so it does not extend the entry's life.
  EXPECT_EQ(m["ABCD"]["expires"], expiry);
  EXPECT_EQ(m["EURUSD"]["reason"], "notrade_requalif");
  EXPECT_EQ(m["EFGH"]["reason"], "pregate_hot");
  // The 80-character sub-verdict is cut to 50 in the message.
  EXPECT_TRUE(logged("WATCHLIST_DOWNGRADE", "⏸️ ABCD rétrogradé watchlist — NOTRADE structurel (" + std::string(50, 's') +
                                                ") — reste visible, alerte seulement, requalifiable si EMA9(5m)+VWAP repris"));
  EXPECT_EQ(platform::parse_json(slurp(file())).value()["ABCD"]["reason"], "notrade_requalif");
  EXPECT_EQ(wl.purge_notrade(ranked), 0);  // already downgraded

  // After the day's requalification, a second notrade is final.
  scorecard.record("ABCD", selection::NOTRADE, 1.0);
  // The same notrade row returned 0 just above; with the verdict recorded and the requalification
  // armed on the scorecard, it now removes the entry.
  scorecard.arm_requalify("ABCD");
  EXPECT_EQ(wl.purge_notrade(Json::array({{{"ticker", "ABCD"}, {"verdict_class", "notrade"}, {"verdict_sub", "x"}}})), 1);
  EXPECT_FALSE(wl.snapshot().contains("ABCD"));
  EXPECT_TRUE(logged("WATCHLIST_REMOVE",
                     "🗑️ ABCD retiré watchlist — 2e NOTRADE (requalification consommée, verdict définitif) (x)"));
  EXPECT_FALSE(platform::parse_json(slurp(file())).value().contains("ABCD"));
}

TEST_F(WatchlistTest, RemoveClearAndUnparsableFile) {
  auto wl = make();
  wl.add("ABCD", "manual");
  EXPECT_EQ(wl.remove_from_watchlist("abcd"), Json({{"ok", true}}));
  EXPECT_TRUE(logged("WATCHLIST_REMOVE", "👀 ABCD retiré"));
  EXPECT_EQ(wl.remove_from_watchlist("abcd"), Json({{"ok", false}, {"message", "ABCD pas dans la watchlist"}}));
  wl.add("EFGH", "manual");
  EXPECT_EQ(wl.clear_watchlist(), Json({{"ok", true}}));
  // Clearing leaves a valid empty object on disk rather than deleting the file.
  EXPECT_EQ(platform::parse_json(slurp(file())).value(), Json::object());

  // A damaged file is set aside at load, never emptied by the next write.
  std::string damaged = "{\"WXYZ\": {\"ticker\": \"WXYZ\", \"expires\": 9";
  write_text(file(), damaged);
  ::testing::internal::CaptureStdout();
  auto fresh = make();
  fresh.load();
  fresh.add("NEW", "manual");
  ::testing::internal::GetCapturedStdout();
  bool kept = false;
  // The search from position 0 is a prefix test, since the name goes on after the dash. The
  // content must match byte for byte, so the damaged text can still be recovered.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("daily_watchlist.json.bad-", 0) == 0) kept = slurp(e.path()) == damaged;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(platform::parse_json(slurp(file())).value().contains("NEW"));
}

TEST_F(WatchlistTest, RestrictedEntriesLiveThirtyDaysPerBroker) {
  // The list is built before its file exists, so the entries written below are found only because
  // the file is read later than construction.
  RestrictedList rl(clock, dir / "broker_restricted.json");
  double now = clock.epoch();
  write_text(dir / "broker_restricted.json",
             Json({{"IBKR:OLD29", {{"ts", now - 29 * 86400.0}, {"reason", "no permission"}}},
                   {"IBKR:OLD31", {{"ts", now - 31 * 86400.0}, {"reason", "no permission"}}},
                   {"KRAKEN:ABCD", {{"ts", now}, {"reason", "region"}}}})
                 .dump());
  EXPECT_EQ(rl.tickers("IBKR"), std::set<std::string>{"OLD29"});
  // The broker name is matched whatever its case: Kraken finds the KRAKEN key.
  EXPECT_EQ(rl.tickers("Kraken"), std::set<std::string>{"ABCD"});
  EXPECT_TRUE(rl.tickers("Bitunix").empty());
  rl.add("IBKR", "efgh", std::string(250, 'e'));
  // An empty broker is accepted and forms its own group, read back below with an empty name.
  rl.add("", "nobr", "no broker");
  Json doc = platform::parse_json(slurp(dir / "broker_restricted.json")).value();
  EXPECT_FALSE(doc.contains("IBKR:OLD31"));  // expired entries vanish at each write
  EXPECT_EQ(doc["IBKR:EFGH"]["reason"].get<std::string>().size(), 200u);
  EXPECT_EQ(rl.tickers("IBKR"), (std::set<std::string>{"EFGH", "OLD29"}));
  EXPECT_EQ(rl.tickers(""), std::set<std::string>{"NOBR"});
}

TEST_F(WatchlistTest, WriterKilledMidLoopLeavesWholeFiles) {
  auto wl_file = dir / "daily_watchlist.json";
  auto sc_file = dir / "jorvane_scorecard.json";
  // The fixed seed repeats the same line counts and delays on each run, though where the kill
  // lands still depends on scheduling.
  std::mt19937 rng(11);
  std::set<std::string> wl_held, sc_held;
  for (int round = 0; round < 120; ++round) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(zetrona::testing::helper_program("daystate_writer").c_str(), "daystate_writer", dir.path().c_str(),
            std::to_string(round).c_str(), nullptr);
      // Reached only if the exec fails; _exit ends the child without running the test program's
      // exit handlers.
      _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the writer is gone, instead of
    // blocking forever.
    close(out[1]);
    // Each line the writer prints names the ticker whose two writes have returned.
    std::string got;
    char buf[256];
    int want = 1 + static_cast<int>(rng() % 4), lines = 0;
    while (lines < want) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      lines = static_cast<int>(std::count(got.begin(), got.end(), '\n'));
    }
    // Up to 3 ms of extra running lets the kill land at varying points, including the middle of a
    // save.
    usleep(rng() % 3000);
    kill(pid, SIGKILL);
    // The writer must be fully gone before the files are read, or a late write could change them
    // under the checks.
    waitpid(pid, nullptr, 0);
    close(out[0]);
    auto wl = platform::read_json_file(wl_file, false);
    auto sc = platform::read_json_file(sc_file, false);
    ASSERT_EQ(wl.state, platform::JsonFileState::ok) << "round " << round;
    ASSERT_EQ(sc.state, platform::JsonFileState::ok) << "round " << round;
    for (const auto& t : wl_held) ASSERT_TRUE(wl.value.contains(t)) << t << " lost in round " << round;
    for (const auto& t : sc_held) ASSERT_TRUE(sc.value["cards"].contains(t)) << t << " lost in round " << round;
    // Tickers confirmed by the writer before the kill are in both files.
    size_t pos = 0;
    // Only complete lines are taken; a last line without its newline confirms nothing.
    while ((pos = got.find('\n')) != std::string::npos) {
      std::string t = got.substr(0, pos);
      got.erase(0, pos + 1);
      if (t.empty()) continue;
      ASSERT_TRUE(wl.value.contains(t)) << t;
      ASSERT_TRUE(sc.value["cards"].contains(t)) << t;
    }
    // Tickers found on disk are held even when unconfirmed: once seen, they must survive the later
    // rounds.
    for (auto it = wl.value.begin(); it != wl.value.end(); ++it) wl_held.insert(it.key());
    for (auto it = sc.value["cards"].begin(); it != sc.value["cards"].end(); ++it) sc_held.insert(it.key());
  }
  EXPECT_GE(wl_held.size(), 120u);
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
}

TEST(WatchlistConcurrency, EightThreadsAddRemoveAndList) {
  TempDir dir;
  platform::FakeClock clock{eastern_to_wall(2026, 12, 17, 10, 0)};
  selection::ScoreCard scorecard{nullptr, true, clock, dir / "jorvane_scorecard.json"};
  // Atomic because the callback can run on several threads at once.
  std::atomic<int> logged{0};
  DailyWatchlist wl([&](const std::string&, const std::string&, const std::string&) { ++logged; }, &scorecard, clock,
                    dir / "daily_watchlist.json");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string tk = "T" + std::to_string(t) + "X" + std::to_string(i);
        // Recorded before the addition, so for i = 0, 10 and 20 the tape_rejected addition meets a
        // NOTRADE verdict, while 5 and 15 go in as manual.
        scorecard.record(tk, i % 5 == 0 ? selection::NOTRADE : selection::SCORED, i % 6);
        wl.add(tk, i % 2 ? "manual" : "tape_rejected", i % 6);
        if (i % 3 == 0) wl.remove_from_watchlist(tk);
        // Of the multiples of 7, 7 and 14 are still listed here; 0 was refused and 21 has just
        // been removed.
        if (i % 7 == 0) wl.purge_notrade(Json::array({{{"ticker", tk}, {"verdict_class", "notrade"}}}));
        Json list = wl.get_watchlist();
        // Other threads keep changing the list, yet each returned copy must be sorted by falling
        // score in itself.
        for (size_t k = 1; k < list.size(); ++k) ASSERT_GE(list[k - 1]["score"], list[k]["score"]);
        wl.set_alert(tk, 120.0, 4.5);
      }
    });
  for (auto& t : ts) t.join();
  Json disk = platform::parse_json(slurp(dir / "daily_watchlist.json")).value();
  // Holds only if saves reach the disk in the order of the changes; an older state written last
  // would differ from memory.
  EXPECT_EQ(disk, wl.snapshot());
  // Eight threads with 25 distinct tickers each make 200 cards; leaving the watchlist does not
  // remove a card.
  EXPECT_EQ(platform::parse_json(slurp(dir / "jorvane_scorecard.json")).value()["cards"].size(), 200u);
  EXPECT_GT(logged.load(), 0);
}
