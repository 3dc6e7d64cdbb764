// The debug routes of the phone's server: the loopback console's rules (client address, Host,
// Origin, the console's header for a clear), the stream that follows a full ring by entry number,
// the clear, the key-protected log tail over the capture's own files, and the bug relay.
#include "app/api_fixture.hpp"

#include "app/bug_report.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace zetrona::app::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccountBackend;
using testing::write_text;

using ApiDebug = ApiFixture;

std::string request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

TEST_F(ApiDebug, ConsoleRoutesAnswerOnlyThisMachinesOwnConsole) {
  start();
  const std::string host = "Host: " + loopback_host();
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<std::string> headers;
    std::string source;
    int status;
  };
  const std::string port = std::to_string(server->port());
  const std::vector<Case> cases = {
      {"console", "GET", "/debug", {host}, "127.0.0.1", 200},
      {"stream", "GET", "/debug/stream", {host}, "127.0.0.1", 200},
      {"localhost by name", "GET", "/debug/stream", {"Host: localhost:" + port}, "127.0.0.1", 200},
      {"another loopback address", "GET", "/debug", {host}, "127.0.0.2", 403},
      {"stream from 127.0.0.2", "GET", "/debug/stream", {host}, "127.0.0.2", 403},
      {"a rebound name", "GET", "/debug/stream", {"Host: evil.example:" + port}, "127.0.0.1", 403},
      {"loopback without the port", "GET", "/debug/stream", {"Host: 127.0.0.1"}, "127.0.0.1", 403},
      {"no Host", "GET", "/debug/stream", {}, "127.0.0.1", 403},
      {"a foreign page", "GET", "/debug/stream", {host, "Origin: http://evil.example"}, "127.0.0.1", 403},
      {"clear from a foreign page", "POST", "/debug/clear", {host, "Origin: http://evil.example", "X-Zetrona-Console: 1"},
       "127.0.0.1", 403},
      {"clear without the console's header", "POST", "/debug/clear", {host}, "127.0.0.1", 403},
      {"clear from 127.0.0.2", "POST", "/debug/clear", {host, "X-Zetrona-Console: 1"}, "127.0.0.2", 403},
      {"preflight of a clear", "OPTIONS", "/debug/clear",
       {host, "Origin: http://evil.example", "Access-Control-Request-Method: POST"}, "127.0.0.1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ring.append("ligne témoin");
    const std::vector<std::string> before = ring.snapshot();
    RawAnswer a = raw_request(server->port(), request(c.method, c.target, c.headers), c.source);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(a.head.find("Access-Control-Allow"), std::string::npos);
    if (c.status == 403) {
      EXPECT_EQ(Json::parse(a.body), (Json{{"detail", "Debug accessible depuis localhost uniquement"}}));
      // The ring lost nothing.
      const std::vector<std::string> now = ring.snapshot();
      ASSERT_GE(now.size(), before.size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
    }
  }
  // The console's own clear empties it.
  RawAnswer a = raw_request(server->port(),
                            request("POST", "/debug/clear", {host, "Origin: http://" + loopback_host(), "X-Zetrona-Console: 1"}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Json::parse(a.body), (Json{{"ok", true}}));
  EXPECT_EQ(ring.snapshot(), (std::vector<std::string>{"[API] → 200 (/debug/clear)"}));
}

TEST_F(ApiDebug, StreamFollowsTheCaptureThroughAFullRingAndStartsAfterAClear) {
  start();
  DebugCapture::Options o;
  o.debug_path = dir / "capture.log";
  o.ring = &ring;
  o.clock = &clock;
  std::string error;
  auto capture = DebugCapture::open(o, &error);
  ASSERT_TRUE(capture) << error;
  auto stream = [&](std::uint64_t offset) {
    auto r = http->Get(("/debug/stream?offset=" + std::to_string(offset)).c_str(), {{"Host", loopback_host()}});
    return Json::parse(r->body);
  };
  // 1,200 printed lines, the console polling every 300: every line once, in order.
  std::vector<std::string> seen;
  std::uint64_t offset = 0;
  for (int i = 0; i < 1200; ++i) {
    capture->write("ligne " + std::to_string(i) + "\n");
    if (i % 300 == 299) {
      Json a = stream(offset);
      for (const auto& l : a["lines"]) seen.push_back(l.get<std::string>());
      offset = a["total"].get<std::uint64_t>();
    }
  }
  ASSERT_EQ(seen.size(), 1200u);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(seen[i], "ligne " + std::to_string(i));
  EXPECT_EQ(offset, 1200u);
  EXPECT_EQ(stream(offset)["lines"], Json::array());
  // An offset ahead of the ring (a console left open across a restart) starts at the oldest line.
  Json ahead = stream(99999);
  ASSERT_EQ(ahead["lines"].size(), 500u);
  EXPECT_EQ(ahead["lines"][0], "ligne 700");

  // After a clear the console starts again at 0 and gets the first later line.
  raw_request(server->port(), request("POST", "/debug/clear", {"Host: " + loopback_host(), "X-Zetrona-Console: 1"}));
  capture->write("après le vidage\n");
  Json after = stream(0);
  EXPECT_EQ(after["lines"], (Json::array({"[API] → 200 (/debug/clear)", "après le vidage"})));

  auto bad = http->Get("/debug/stream?offset=-3", {{"Host", loopback_host()}});
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(Json::parse(bad->body)["detail"], "Paramètre « offset » invalide : un nombre entier positif ou nul est attendu");
}

TEST_F(ApiDebug, LogTailReadsTheFilesTheCaptureHasOpen) {
  start();
  auto tail = [&](const std::string& query) { return get("/debug-log" + query); };

  // No capture at all.
  debug_log.clear();
  EXPECT_EQ(tail("").second, (Json{{"ok", false}, {"log", "Log introuvable"}, {"lines", 0}, {"date", "2026-07-15"}}));

  debug_log = dir / "zetrona_debug_2026-07-15.log";
  write_text(debug_log, "d1\nd2\nbad \xff\xfe bytes\nd4\n");
  // No engine log: the debug log's tail, still of type "jorvane".
  Json a = tail("?lines=2").second;
  EXPECT_EQ(a, (Json{{"ok", true},
                     {"log", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\nd4"},
                     {"lines", 2},
                     {"total", 4},
                     {"date", "2026-07-15"},
                     {"type", "jorvane"},
                     {"path", debug_log.string()}}));

  write_text(dir / "zetrona_jorvane_2026-07-15.log", "[JORVANE] a\n[JORVANE] b\n[JORVANE] c\n");
  a = tail("?lines=0").second;
  EXPECT_EQ(a["log"], "[JORVANE] a\n[JORVANE] b\n[JORVANE] c");
  EXPECT_EQ(a["lines"], 3);
  a = tail("?full=true&lines=1").second;
  EXPECT_EQ(a["log"], "d4");
  EXPECT_EQ(a["type"], "full");

  // Past midnight the capture still writes into the start date's files: they are the ones read.
  clock.set(platform::eastern_to_wall(2026, 7, 16, 1, 0, 0));
  a = tail("?lines=1").second;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["date"], "2026-07-15");
  EXPECT_EQ(a["log"], "[JORVANE] c");

  // A stored secret never leaves in a tail.
  core::save_config({{"telegram_bot_token", "tg-secret-55Aa"}});
  write_text(dir / "zetrona_jorvane_2026-07-15.log", "[JORVANE] token tg-secret-55Aa\n");
  EXPECT_EQ(tail("").second["log"], "[JORVANE] token ***");

  for (const char* q : {"?lines=abc", "?lines=-1", "?full=maybe"}) {
    SCOPED_TRACE(q);
    auto [status, body] = tail(q);
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(body["detail"].get<std::string>().rfind("Paramètre « ", 0) == 0) << body;
  }
}

TEST_F(ApiDebug, BugRelayTakesThePhonesFieldsAndReportsTheBackendsAnswer) {
  start();
  write_text(debug_log, "avant\nligne finale\n");
  std::string description;
  for (int i = 0; i < 2100; ++i) description += "é";
  auto [status, r] = post("/report_bug", Json{{"description", description}, {"broker_mode", nullptr}}.dump(), keyed());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(r, (Json{{"ok", true}}));
  ASSERT_EQ(backend.bug_reports().size(), 1u);
  auto sent = backend.bug_reports()[0];
  EXPECT_EQ(sent.authorization, "Bearer");  // no stored token: the header still goes, empty
  EXPECT_EQ(platform::utf8_length(sent.body["description"].get<std::string>()), 2000u);
  EXPECT_EQ(sent.body["version"], "1.0.x");
  EXPECT_EQ(sent.body["broker_mode"], "unknown");
  EXPECT_EQ(sent.body["log_tail"], "avant\nligne finale");
  EXPECT_EQ(sent.body["os_info"].get<std::string>().find(" · "), std::string::npos);

  const std::string access = FakeAccountBackend::make_jwt(clock.epoch() + 3600);
  auth->save_tokens(access, "rt-relay-1");
  post("/report_bug", Json{{"description", "x"}, {"version", "2.1.0"}, {"broker_mode", "crypto"}}.dump(), keyed());
  ASSERT_EQ(backend.bug_reports().size(), 2u);
  EXPECT_EQ(backend.bug_reports()[1].authorization, "Bearer " + access);
  EXPECT_EQ(backend.bug_reports()[1].body["version"], "2.1.0");

  struct Case {
    FakeAccountBackend::Mode mode;
    std::string error_prefix;
  };
  for (const Case& c : std::vector<Case>{{FakeAccountBackend::Mode::unauthorized, "HTTP 401: {\"detail\":\"Not authenticated\"}"},
                                         {FakeAccountBackend::Mode::plain_500, "HTTP 500: Internal Server Error"}}) {
    backend.set_bug_report_mode(c.mode);
    ::testing::internal::CaptureStdout();
    Json f = post("/report_bug", R"({"description":"x"})", keyed()).second;
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(f, (Json{{"ok", false}, {"error", c.error_prefix}}));
    EXPECT_NE(printed.find("[BUG_REPORT] ❌ Erreur Bexmoor: "), std::string::npos) << printed;
  }
  backend.set_bug_report_mode(FakeAccountBackend::Mode::drop);
  Json dropped = post("/report_bug", R"({"description":"x"})", keyed()).second;
  EXPECT_EQ(dropped["ok"], false);
  EXPECT_FALSE(dropped["error"].get<std::string>().empty());
  EXPECT_EQ(post("/report_bug", "pas du json", keyed()).second, (Json{{"ok", false}, {"error", "payload invalide"}}));
}

}  // namespace
}  // namespace zetrona::app::test
