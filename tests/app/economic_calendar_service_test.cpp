// The economic calendar service and its bridge on a parked clock, with the day feed on a loopback
// server and the page pushes in a recording window: the first run, changes between two polls
// pushed once as an object literal, the purge of an older provider's cache, the 14-day window,
// the unavailable answers, refreshes that overlap, and a cut cache set aside and rebuilt.
#include "app/bridge_calendar.hpp"

#include "app/recording_host.hpp"
#include "app/scanner_api.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace zetrona::app {
namespace {

using namespace std::chrono_literals;
using platform::FakeClock;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;

const std::string FEED_PATH = "/api/calendar/economicevents";
const std::string REFRESH_SCRIPT = "if(typeof window.onEconCalRefresh==='function')window.onEconCalRefresh()";

std::string rows(const Json& list) { return Json{{"data", {{"rows", list}}}}.dump(); }

struct EconCalService : ::testing::Test {
  testing::TempDir dir;
  FakeClock clock{platform::local_to_wall(2026, 12, 21, 10, 0), FakeClock::WaitMode::park};
  // This thread counts for the clock and never waits on it: time moves only when a test advances it.
  platform::Clock::Track self{clock};
  FakeHttpServer server;
  std::shared_ptr<test::RecordingWindow> window = std::make_shared<test::RecordingWindow>();
  platform::InlineExecutor workers;
  ScannerAPI api{&workers};
  EconCalSlot slot;
  // The feed's answer, how long it takes, and how many requests it served at once at most.
  std::mutex fmu;
  std::string body = rows(Json::array());
  std::chrono::milliseconds delay{0};
  std::atomic<int> in_flight{0}, most{0};

  EconCalService() {
    api.set_window(window);
    register_calendar_methods(api, &slot);
    server.on("GET", FEED_PATH, [this](const testing::RecordedRequest&) {
      int now = ++in_flight;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ScriptedAnswer a;
      {
        std::lock_guard g(fmu);
        a.body = body;
        a.delay = delay;
      }
      std::this_thread::sleep_for(a.delay);
      a.delay = 0ms;
      --in_flight;
      return a;
    });
  }
  void feed(const Json& list, std::chrono::milliseconds slow = 0ms) {
    std::lock_guard g(fmu);
    body = rows(list);
    delay = slow;
  }
  ~EconCalService() override {
    stop_econ_calendar(slot);
    slot.set(nullptr, nullptr);
  }
  fs::path cache() const { return dir / CACHE_FILE_NAME; }
  EconomicCalendar::Options options() {
    EconomicCalendar::Options o;
    o.clock = &clock;
    o.cache_path = cache();
    o.feed.base_url = server.base_url();
    o.feed.timeout = 2000ms;
    return o;
  }
  void start() { _init_econ_calendar(api, slot, true, options()); }
  int refreshes() {
    int n = 0;
    for (const auto& s : window->taken()) n += s == REFRESH_SCRIPT;
    return n;
  }
  // Waits (real time) until the page has had `n` refresh pushes.
  bool refreshed(int n) {
    return testing::eventually([&] { return refreshes() >= n; }, 20000);
  }
  // Every surprise record pushed, read back from its object literal.
  std::vector<Json> surprises() {
    std::vector<Json> out;
    const std::string head = "window.onEconCalSurprise(";
    for (const auto& s : window->taken()) {
      if (s.rfind(head, 0) != 0) continue;
      out.push_back(platform::parse_json(s.substr(head.size(), s.size() - head.size() - 1)).value_or(Json("<illisible>")));
    }
    return out;
  }
  static std::vector<std::string> summary(const Json& record) {
    std::vector<std::string> out;
    for (const Json& c : record["changes"])
      out.push_back(c["type"].get<std::string>() + " " + c["priority"].get<std::string>() + " " +
                    c["event"]["event"].get<std::string>());
    return out;
  }
  // Moves the clock one poll interval on, once the poller waits for it.
  void next_poll() {
    ASSERT_TRUE(testing::eventually([&] { return clock.parked() >= 1; }, 20000));
    clock.advance(3600s);
  }
  Json call(const std::string& method, Json args = Json::array()) {
    return platform::parse_json(api.call(method, args)).value();
  }
};

TEST_F(EconCalService, FirstRunPushesNoSurpriseThenAChangeBetweenPollsIsPushedOnce) {
  start();
  ASSERT_TRUE(refreshed(1));
  EXPECT_TRUE(surprises().empty());
  ASSERT_TRUE(std::filesystem::exists(cache()));
  EXPECT_EQ(load_cache(cache(), clock)["events"].size(), 2u * 72);  // two years of rules, no feed event
  EXPECT_EQ(server.count(FEED_PATH), 1u);

  // An emergency meeting appears in the feed today; the next poll, an hour later, reports it.
  feed(Json::array({{{"eventName", "Emergency FOMC Meeting <b>now</b>"}, {"country", "United States"},
                                         {"importance", 3}, {"gmt", "2026-12-21T15:00:00Z"}}}));
  next_poll();
  ASSERT_TRUE(refreshed(2));
  auto pushed = surprises();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(summary(pushed[0]), std::vector<std::string>{"added high Emergency FOMC Meeting <b>now</b>"});
  EXPECT_EQ(pushed[0]["changes"][0]["message"], "📅 Nouvel événement : Emergency FOMC Meeting <b>now</b> (2026-12-21)");

  // The same feed again: nothing new.
  next_poll();
  ASSERT_TRUE(refreshed(3));
  EXPECT_EQ(surprises().size(), 1u);
  Json today = call("get_today_economic");
  EXPECT_EQ(today["success"], true);
  ASSERT_EQ(today["count"], 1);
  EXPECT_EQ(today["events"][0]["source"], "nasdaq");
}

TEST_F(EconCalService, TheFeedReplacingTodaysRuleEventsReportsEachAsRemovedAndAdded) {
  clock.set(platform::local_to_wall(2026, 12, 9, 7, 0));  // a CPI day of the rules
  start();
  ASSERT_TRUE(refreshed(1));
  feed(Json::array({{{"eventName", "CPI m/m"}, {"country", "US"}, {"importance", "3"},
                                         {"gmt", "2026-12-09T13:30:00Z"}, {"consensus", "0.3%"}}}));
  EXPECT_EQ(call("refresh_economic_calendar"), (Json{{"success", true}, {"message", "Refresh déclenché"}}));
  auto pushed = surprises();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(summary(pushed[0]),
            (std::vector<std::string>{"added high CPI m/m", "removed high CPI (Consumer Price Index)"}));
}

TEST_F(EconCalService, AnOlderProvidersCacheIsPurgedNotCompared) {
  Json old_event{{"id", "fh_1"}, {"date", "2026-12-22"}, {"time", "13:30"}, {"country", "US"},
                 {"event", "Initial Jobless Claims"}, {"impact", "high"}, {"source", "finnhub"}};
  testing::write_text(cache(), Json{{"events", {old_event}}}.dump());
  start();
  ASSERT_TRUE(refreshed(1));
  EXPECT_TRUE(surprises().empty());  // its claims, absent from the rules, were not reported removed
  const Json cached = load_cache(cache(), clock);
  for (const Json& e : cached["events"]) EXPECT_NE(e["source"], "finnhub");
  const Json shown = call("get_economic_calendar", Json::array({30}));
  for (const Json& e : shown["events"]) EXPECT_NE(e["source"], "finnhub");
}

TEST_F(EconCalService, TheBridgeAnswersTheWindowFiltersAndOrder) {
  feed(Json::array({{{"eventName", "Retail Sales"}, {"importance", "2"}, {"gmt", "2026-12-21T15:00:00Z"}},
                                        {{"eventName", "Fed Rate Statement"}, {"importance", "3"}, {"gmt", "2026-12-21"}},
                                        {{"eventName", "CPI"}, {"importance", "3"}, {"gmt", "2026-12-21T13:30:00Z"}}}));
  start();
  ASSERT_TRUE(refreshed(1));
  struct Case {
    std::string name;
    Json args;
    std::vector<std::string> events;  // "date time event"
  };
  const std::vector<Case> cases = {
      {"14 days by default, today first, an empty time before the others",
       Json::array(),
       {"2026-12-21  Fed Rate Statement", "2026-12-21 13:30 CPI", "2026-12-21 15:00 Retail Sales",
        "2027-01-01  Non-Farm Payrolls (NFP)"}},
      {"days as text, country and impact in any case", Json::array({"0", "us", "HIGH"}),
       {"2026-12-21  Fed Rate Statement", "2026-12-21 13:30 CPI"}},
      {"empty filters are none", Json::array({1.9, "", ""}),
       {"2026-12-21  Fed Rate Statement", "2026-12-21 13:30 CPI", "2026-12-21 15:00 Retail Sales"}},
      {"another country", Json::array({14, "FR"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = call("get_economic_calendar", c.args);
    EXPECT_EQ(r["success"], true);
    std::vector<std::string> got;
    for (const Json& e : r["events"])
      got.push_back(e["date"].get<std::string>() + " " + e["time"].get<std::string>() + " " + e["event"].get<std::string>());
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(r["count"], c.events.size());
  }
  EXPECT_EQ(call("get_today_economic")["count"], 3);
}

TEST_F(EconCalService, UnavailableCalendarAnswersFalseOnAllThreeMethods) {
  _init_econ_calendar(api, slot, false, options());
  EXPECT_EQ(slot.api(), nullptr);
  const Json empty{{"success", false}, {"events", Json::array()}, {"count", 0}};
  EXPECT_EQ(call("get_economic_calendar", Json::array({14})), empty);
  EXPECT_EQ(call("get_today_economic"), empty);
  EXPECT_EQ(call("refresh_economic_calendar"), (Json{{"success", false}, {"message", "Calendrier non initialisé"}}));
  EXPECT_EQ(server.count(FEED_PATH), 0u);
}

TEST_F(EconCalService, ACutCacheIsSetAsideAndRebuilt) {
  save_cache(generate_algorithmic_events(2026), cache(), clock);
  const std::string text = testing::slurp(cache());
  const std::string cut = text.substr(0, text.size() / 2);
  testing::write_text(cache(), cut);
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(refreshed(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[EconCal] Cache load error: "), std::string::npos) << err;
  EXPECT_TRUE(surprises().empty());
  bool kept = false;
  for (const auto& f : std::filesystem::directory_iterator(dir.path()))
    kept |= f.path().filename().string().find(".bad-") != std::string::npos && testing::slurp(f.path()) == cut;
  EXPECT_TRUE(kept);
  EXPECT_EQ(load_cache(cache(), clock)["events"].size(), 2u * 72);
  stop_econ_calendar(slot);
  EXPECT_FALSE(slot.calendar()->running());
}

TEST_F(EconCalService, ConcurrentRefreshesAskTheFeedOneAtATimeAndPushEachChangeOnce) {
  start();
  ASSERT_TRUE(refreshed(1));
  feed(Json::array({{{"eventName", "Unscheduled Fed Statement"}, {"importance", "3"}}}), 40ms);  // a slow feed
  server.clear_requests();
  std::vector<std::thread> callers;
  std::vector<Json> answers(8);
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] { answers[i] = call("refresh_economic_calendar"); });
  for (auto& t : callers) t.join();
  for (const Json& a : answers) EXPECT_EQ(a["message"], "Refresh déclenché");
  EXPECT_EQ(most.load(), 1);
  auto pushed = surprises();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(summary(pushed[0]), std::vector<std::string>{"added high Unscheduled Fed Statement"});
  EXPECT_EQ(refreshes(), 9);
}

}  // namespace
}  // namespace zetrona::app
