// The economic calendar's pure parts: the rule-based events of a year against a hand-made table,
// the keyword filter, the day feed through a loopback server (headers, date, row mapping, failures),
// the comparison of two lists and the cache file (atomic, a cut file set aside, never lost).
#include "app/economic_calendar.hpp"

#include "fakes/fake_http_server.hpp"
#include "fakes/test_support.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace zetrona::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;

ScriptedAnswer reply(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

std::vector<std::pair<std::string, std::string>> month_of(const std::vector<Json>& events, const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& e : events)
    if (e["date"].get<std::string>().rfind(prefix, 0) == 0) out.emplace_back(e["date"], e["event"]);
  return out;
}

TEST(EconCalRules, TwoYearsMatchTheHandMadeTable) {
  const std::string press = "FOMC — Powell Press Conference";
  struct Case {
    int year;
    std::string month;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      // The 1st is a Thursday: CPI on the 14th, PPI on the 15th; an FOMC month whose 3rd Wednesday
      // also holds Retail Sales (created first, so listed first).
      {2026, "2026-01",
       {{"2026-01-02", "Non-Farm Payrolls (NFP)"}, {"2026-01-14", "CPI (Consumer Price Index)"},
        {"2026-01-15", "PPI (Producer Price Index)"}, {"2026-01-20", "FOMC Meeting Day 1"},
        {"2026-01-21", "Retail Sales"}, {"2026-01-21", "FOMC Rate Decision ⚠️"}, {"2026-01-21", press}}},
      // The 1st is a Friday: NFP on the 1st.
      {2026, "2026-05",
       {{"2026-05-01", "Non-Farm Payrolls (NFP)"}, {"2026-05-13", "CPI (Consumer Price Index)"},
        {"2026-05-14", "PPI (Producer Price Index)"}, {"2026-05-19", "FOMC Meeting Day 1"},
        {"2026-05-20", "Retail Sales"}, {"2026-05-20", "FOMC Rate Decision ⚠️"}, {"2026-05-20", press}}},
      {2027, "2027-01",
       {{"2027-01-01", "Non-Farm Payrolls (NFP)"}, {"2027-01-13", "CPI (Consumer Price Index)"},
        {"2027-01-14", "PPI (Producer Price Index)"}, {"2027-01-19", "FOMC Meeting Day 1"},
        {"2027-01-20", "Retail Sales"}, {"2027-01-20", "FOMC Rate Decision ⚠️"}, {"2027-01-20", press}}},
      // No decision in April.
      {2027, "2027-04",
       {{"2027-04-02", "Non-Farm Payrolls (NFP)"}, {"2027-04-14", "CPI (Consumer Price Index)"},
        {"2027-04-15", "PPI (Producer Price Index)"}, {"2027-04-21", "Retail Sales"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.month);
    const auto events = generate_algorithmic_events(c.year);
    EXPECT_EQ(month_of(events, c.month), c.expected);
    EXPECT_EQ(events.size(), 12u * 4 + 8 * 3);
    std::set<std::string> ids;
    for (size_t i = 0; i < events.size(); ++i) {
      ids.insert(events[i]["id"].get<std::string>());
      if (i) {
        EXPECT_LE(events[i - 1]["date"], events[i]["date"]);
      }
    }
    EXPECT_EQ(ids.size(), events.size());
  }
  const Json decision = generate_algorithmic_events(2026)[5];
  EXPECT_EQ(decision, (Json{{"id", "algo_2026-01-21_fomc_rate_decision_⚠️"}, {"date", "2026-01-21"}, {"time", ""},
                            {"country", "US"}, {"event", "FOMC Rate Decision ⚠️"}, {"impact", "high"},
                            {"actual", ""}, {"estimate", ""}, {"prev", ""}, {"source", "algorithmic"},
                            {"note", "APPROX — 14:00 ET"}}));
  EXPECT_EQ(generate_algorithmic_events(2026)[3]["note"], "APPROX — vérifier federalreserve.gov");

  struct Nth {
    int year, month, n, weekday;
    std::string expected;
  };
  for (const auto& c : std::vector<Nth>{{2026, 1, 5, 4, "2026-01-30"},   // a fifth Friday
                                         {2026, 5, 0, 0, "2026-05-25"},   // the last Monday
                                         {2026, 5, -1, 0, "2026-05-25"},
                                         {2027, 2, 1, 6, "2027-02-07"}})  // Sunday
    EXPECT_EQ(_nth_weekday(c.year, c.month, c.n, c.weekday), c.expected) << c.month << " " << c.n;
}

TEST(EconCalRules, KeywordFilterAndHighImpact) {
  struct Case {
    std::string name, impact;
    bool always, surprise, high;
  };
  const std::vector<Case> cases = {
      {"Housing Starts", "medium", false, false, false},
      {"Housing Starts", "3", false, false, true},
      {"Housing Starts", "HIGH", false, false, true},
      {"Emergency Federal Reserve Meeting (Unscheduled)", "low", true, true, true},
      {"Emergency Meeting", "low", false, true, true},
      {"Initial Jobless Claims", "low", true, true, true},
      {"Core PCE Price Index", "medium", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_event_passes_whitelist(c.name), c.always) << c.name;
    EXPECT_EQ(_event_passes_whitelist(c.name, true), c.surprise) << c.name;
    EXPECT_EQ(_is_high_impact(c.name, c.impact), c.high) << c.name << " " << c.impact;
  }
}

struct EconCalFeed : ::testing::Test {
  platform::FakeClock clock{platform::local_to_wall(2026, 12, 21, 10, 0)};
  FakeHttpServer server;
  DayFeedOptions feed() {
    DayFeedOptions o;
    o.base_url = server.base_url();
    o.referer = "https://feed.example/home";
    o.timeout = 300ms;
    return o;
  }
  void answer(Json rows) {
    server.script("GET", "/api/calendar/economicevents", reply(200, Json{{"data", {{"rows", rows}}}}.dump()));
  }
};

TEST_F(EconCalFeed, RowsMapToTodaysUsEvents) {
  answer(Json::array({
      {{"eventName", "Housing Starts"}, {"country", "United States"}, {"importance", 3}},
      {{"eventName", "Emergency Federal Reserve Meeting (Unscheduled)"}, {"country", "United States"},
       {"importance", 3}, {"gmt", "2026-12-22T19:00:00Z"}, {"actual", nullptr}, {"consensus", ""},
       {"forecast", "4.5%"}, {"previous", 4.75}},
      {{"eventName", "CPI m/m"}, {"country", "Euro Area"}, {"importance", "3"}},
      {{"event", "Initial Jobless Claims"}, {"importance", "2"}, {"time", "08:30"}, {"actual", "221K"},
       {"prior", "219K"}},
      {{"eventName", "Retail Sales"}, {"country", "us"}},
      {{"eventName", "Nonfarm Payrolls"}, {"country", "US"}, {"importance", "5"}, {"gmt", nullptr}},
  }));
  auto events = fetch_nasdaq_today(feed(), clock);
  ASSERT_TRUE(events);
  const auto req = server.requests_to("/api/calendar/economicevents");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].query, "date=2026-12-21");
  EXPECT_EQ(req[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(req[0].header("Accept"), "application/json, text/plain, */*");
  EXPECT_EQ(req[0].header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(req[0].header("Referer"), "https://feed.example/home");

  const std::vector<Json> expected = {
      {{"id", "nasdaq_2026-12-22_emergency_federal_reserve"}, {"date", "2026-12-22"}, {"time", "19:00"},
       {"country", "US"}, {"event", "Emergency Federal Reserve Meeting (Unscheduled)"}, {"impact", "high"},
       {"actual", ""}, {"estimate", "4.5%"}, {"prev", "4.75"}, {"source", "nasdaq"}},
      {{"id", "nasdaq_2026-12-21_initial_jobless_claims"}, {"date", "2026-12-21"}, {"time", ""}, {"country", "US"},
       {"event", "Initial Jobless Claims"}, {"impact", "medium"}, {"actual", "221K"}, {"estimate", ""},
       {"prev", "219K"}, {"source", "nasdaq"}},
      {{"id", "nasdaq_2026-12-21_retail_sales"}, {"date", "2026-12-21"}, {"time", ""}, {"country", "US"},
       {"event", "Retail Sales"}, {"impact", "low"}, {"actual", ""}, {"estimate", ""}, {"prev", ""},
       {"source", "nasdaq"}},
      {{"id", "nasdaq_2026-12-21_nonfarm_payrolls"}, {"date", "2026-12-21"}, {"time", ""}, {"country", "US"},
       {"event", "Nonfarm Payrolls"}, {"impact", "medium"}, {"actual", ""}, {"estimate", ""}, {"prev", ""},
       {"source", "nasdaq"}},
  };
  EXPECT_EQ(*events, expected);
}

TEST_F(EconCalFeed, FailuresAnswerNullWithAWarningAndEmptyDaysQuietly) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    bool warns;
  };
  ScriptedAnswer stall = reply(200, R"({"data":{"rows":[]}})");
  stall.delay = 1500ms;
  ScriptedAnswer dropped;
  dropped.drop = true;
  const std::vector<Case> cases = {
      {"stall", stall, true},
      {"server error", reply(503, "busy"), true},
      {"dropped", dropped, true},
      {"not json", reply(200, "<html>"), true},
      {"no data", reply(200, R"({"status":{"rCode":400}})"), false},
      {"nothing passes", reply(200, R"({"data":{"rows":[{"eventName":"Housing Starts"}]}})"), false},
      {"null rows", reply(200, R"({"data":{"rows":null}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer one;  // a server per case: a queued answer would otherwise serve the next request
    one.script("GET", "/api/calendar/economicevents", c.answer);
    DayFeedOptions options = feed();
    options.base_url = one.base_url();
    ::testing::internal::CaptureStderr();
    auto events = fetch_nasdaq_today(options, clock);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(events.has_value());
    EXPECT_EQ(err.rfind("[EconCal] Nasdaq fetch failed: ", 0) == 0, c.warns) << err;
    if (!c.warns) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(one.count("/api/calendar/economicevents"), 1u);
  }
}

Json ev(const std::string& id, const std::string& name, const std::string& day, const std::string& time = "",
        const std::string& impact = "high") {
  return Json{{"id", id}, {"date", day}, {"time", time}, {"country", "US"}, {"event", name}, {"impact", impact},
              {"actual", ""}, {"estimate", ""}, {"prev", ""}, {"source", "nasdaq"}};
}

TEST(EconCalDiff, ChangesFollowTheRulesInTheirOrder) {
  const std::string today = "2026-12-21";
  const Json cpi = ev("c", "CPI", today, "08:30", "high");
  const Json claims = ev("j", "Initial Jobless Claims", today, "08:30", "med");
  const Json housing = ev("h", "Housing Starts", today, "10:00", "medium");
  struct Case {
    std::string name;
    std::vector<Json> before, after;
    std::vector<std::string> messages;  // "<type> <priority> <message>"
  };
  auto with = [](Json e, const char* key, const char* value) {
    e[key] = value;
    return e;
  };
  const std::vector<Case> cases = {
      {"reordered lists", {cpi, claims, housing}, {housing, cpi, claims}, {}},
      {"impact falls", {cpi}, {with(cpi, "impact", "medium")}, {}},
      {"impact rises from med",
       {claims},
       {with(claims, "impact", "high")},
       {"impact_changed high ⚠️ Impact rehaussé : Initial Jobless Claims → HIGH (était MED)"}},
      {"impact rises from nothing",
       {with(housing, "impact", "")},
       {housing},
       {"impact_changed high ⚠️ Impact rehaussé : Housing Starts → MEDIUM (était ?)"}},
      {"time moves, a low name stays normal",
       {housing},
       {with(housing, "time", "10:30")},
       {"time_changed normal 🕐 Heure modifiée : Housing Starts → 10:30 (était 10:00)"}},
      {"a time that appears is no move", {with(cpi, "time", "")}, {cpi}, {}},
      {"yesterday's rule event gone", {ev("y", "CPI", "2026-12-20")}, {}, {}},
      {"today's rule event gone",
       {ev("t", "CPI", today)},
       {},
       {"removed high ❌ Événement annulé : CPI (2026-12-21)"}},
      {"a date that cannot be read", {ev("u", "CPI", "21/12/2026")}, {}, {}},
      {"a surprise-only name gone", {ev("s", "Tariff statement", today)}, {}, {}},
      {"added: surprise names pass, others do not",
       {},
       {ev("e", "Emergency Meeting", "2026-12-22", "", "low"), ev("x", "Housing Starts", today)},
       {"added high 📅 Nouvel événement : Emergency Meeting (2026-12-22)"}},
      {"a repeated id: the last one wins",
       {},
       {ev("d", "Housing Starts", today), ev("d", "FOMC Minutes", "2026-12-30")},
       {"added high 📅 Nouvel événement : FOMC Minutes (2026-12-30)"}},
      {"added, then removed, then both changes of one event",
       {ev("gone", "Retail Sales", "2026-12-23"), cpi},
       {with(with(cpi, "time", "09:00"), "impact", "high"), ev("new", "FOMC Rate Decision", "2026-12-23")},
       {"added high 📅 Nouvel événement : FOMC Rate Decision (2026-12-23)",
        "removed high ❌ Événement annulé : Retail Sales (2026-12-23)",
        "time_changed high 🕐 Heure modifiée : CPI → 09:00 (était 08:30)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Json& ch : diff_calendars(c.before, c.after, today)) {
      got.push_back(ch["type"].get<std::string>() + " " + ch["priority"].get<std::string>() + " " +
                    ch["message"].get<std::string>());
      if (ch["type"] == "time_changed") {
        EXPECT_TRUE(ch.contains("old_time"));
      }
      if (ch["type"] == "impact_changed") {
        EXPECT_EQ(ch["old_impact"], c.before.back()["impact"]);
      }
      if (ch["type"] == "removed") {
        EXPECT_EQ(ch["event"], c.before.front());
      }
    }
    EXPECT_EQ(got, c.messages);
  }
}

TEST(EconCalCache, SavedWholeAndACutFileIsSetAsideThenRebuilt) {
  testing::TempDir dir;
  platform::FakeClock clock{platform::local_to_wall(2026, 12, 21, 10, 0, 5)};
  const auto path = dir / CACHE_FILE_NAME;

  ::testing::internal::CaptureStderr();
  Json empty = load_cache(path, clock);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a first run: no file, no warning
  EXPECT_EQ(empty, (Json{{"events", Json::array()}, {"last_updated", nullptr}, {"snapshot_ids", Json::array()}}));

  const auto events = generate_algorithmic_events(2026);
  save_cache(events, path, clock);
  const std::string text = testing::slurp(path);
  EXPECT_NE(text.find("FOMC Rate Decision ⚠️"), std::string::npos);  // non-ASCII kept
  EXPECT_NE(text.find("\n  \"events\": [\n"), std::string::npos);     // indented by 2
  Json back = load_cache(path, clock);
  EXPECT_EQ(back["events"], Json(events));
  EXPECT_EQ(back["last_updated"], "2026-12-21T10:00:05");
  EXPECT_EQ(back["snapshot_ids"][0], events[0]["id"]);
  EXPECT_EQ(back["snapshot_ids"].size(), events.size());

  for (const std::string& broken : {text.substr(0, text.size() / 2), std::string(R"({"events": {"a": 1}})")}) {
    testing::write_text(path, broken);
    ::testing::internal::CaptureStderr();
    Json cut = load_cache(path, clock);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cut["events"], Json::array());
    EXPECT_EQ(err.rfind("[EconCal] Cache load error: ", 0), 0u) << err;
    EXPECT_FALSE(std::filesystem::exists(path));
    bool kept = false;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
      kept |= f.path().filename().string().rfind(std::string(CACHE_FILE_NAME) + ".bad-", 0) == 0 &&
              testing::slurp(f.path()) == broken;
    EXPECT_TRUE(kept) << broken.substr(0, 40);
    save_cache(events, path, clock);
    EXPECT_EQ(load_cache(path, clock)["events"].size(), events.size());
    clock.advance(std::chrono::seconds(1));  // a second set-aside file gets its own stamp
  }

  ::testing::internal::CaptureStderr();
  save_cache(events, "/proc/econ_cal_cache.json", clock);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[EconCal] Cache save error: "), std::string::npos);
}

}  // namespace
}  // namespace zetrona::app
