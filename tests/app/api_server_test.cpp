// The phone's server on loopback against a scripted engine: the key gate on every protected route,
// the settings' fall-backs, the status record's reductions, the command table and the start's
// bounded wait, the request lines of the ring, the gainers and watchlist answers, CORS, the icon
// and the manifest, body caps, and the transport's silence on a dropped connection.
#include "app/api_fixture.hpp"

#include "platform/text.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

namespace zetrona::app::test {
namespace {

using namespace std::chrono_literals;

using Api = ApiFixture;

TEST_F(Api, EveryProtectedRouteRefusesABadKeyBeforeItRuns) {
  struct Route {
    const char* method;
    const char* path;
  };
  const std::vector<Route> routes = {{"GET", "/status"},    {"GET", "/log"},         {"GET", "/gainers"},
                                     {"GET", "/watchlist"}, {"POST", "/command"},    {"POST", "/report_bug"},
                                     {"GET", "/debug-log"}};
  struct Key {
    const char* name;
    std::optional<std::string> sent;  // nullopt: no header
  };
  const std::string key = KEY;
  const std::vector<Key> bad = {{"no header", std::nullopt},
                                {"wrong key", std::string("another-key-123")},
                                {"key prefix", key.substr(0, key.size() - 1)},
                                {"case change", platform::to_upper_ascii(key)},
                                {"empty header", std::string()}};
  auto check = [&](const std::string& configured, const std::vector<Key>& keys) {
    start(options(configured));
    for (const auto& r : routes)
      for (const auto& k : keys) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path + " / " + k.name);
        httplib::Headers h;
        if (k.sent) h.emplace("X-API-Key", *k.sent);
        auto res = std::string(r.method) == "GET" ? http->Get(r.path, h)
                                                  : http->Post(r.path, h, R"({"cmd":"stop","description":"x"})",
                                                               "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(Json::parse(res->body), (Json{{"detail", "Non autorisé"}}));
        EXPECT_EQ(res->body.find(key), std::string::npos);
      }
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(backend.bug_report_requests(), 0u);
  };
  check(KEY, bad);
  // No configured key: even the empty header or the key itself opens nothing.
  check("", {{"empty header", std::string()}, {"a key", key}, {"no header", std::nullopt}});

  // Open routes need no key; the right key opens the protected ones.
  for (const char* open : {"/ping", "/", "/manifest.webmanifest", "/icon-192.png", "/favicon.ico"}) {
    SCOPED_TRACE(open);
    auto res = http->Get(open);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  start(options());
  EXPECT_EQ(get("/status").first, 200);
  EXPECT_EQ(command({{"cmd", "stop"}}).first, 200);
  // The key shows in no line of the ring either.
  for (const auto& line : ring.snapshot()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(ApiSettingsRead, PortAndKeyFallBackTogether) {
  struct Case {
    Json settings;
    std::string key;
    int port;
  };
  const std::vector<Case> cases = {
      {Json::object(), "", 8748},
      {{{"mobile_api_key", "  abc  "}}, "abc", 8748},
      {{{"mobile_api_key", "abc"}, {"mobile_api_port", ""}}, "abc", 8748},
      {{{"mobile_api_key", "abc"}, {"mobile_api_port", 0}}, "abc", 8748},
      {{{"mobile_api_key", "abc"}, {"mobile_api_port", "9100"}}, "abc", 9100},
      {{{"mobile_api_key", "abc"}, {"mobile_api_port", 9100}}, "abc", 9100},
      {{{"mobile_api_key", "abc"}, {"mobile_api_port", "abc"}}, "", 8748},
      {{{"mobile_api_key", "abc"}, {"mobile_api_port", 12.5}}, "", 8748},
      {{{"mobile_api_key", "abc"}, {"mobile_api_port", 70000}}, "", 8748},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    ApiSettings s = read_api_settings(c.settings);
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(s.port, c.port);
  }
}

TEST_F(Api, PingShowsTheEasternOffsetOfTheSeason) {
  start();
  EXPECT_EQ(get("/ping", {}).second, (Json{{"ok", true}, {"v", "1.0"}, {"time", "2026-07-15T10:30:05-04:00"}}));
  clock.set(platform::eastern_to_wall(2027, 1, 12, 9, 0, 0));
  EXPECT_EQ(get("/ping", {}).second["time"], "2027-01-12T09:00:00-05:00");
}

TEST_F(Api, StatusReducesTheEngineRecordInItsOrder) {
  const std::string long_text = std::string(250, 'x') + "é";
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "é";
  engine.snap.state = "FOCUS";
  engine.snap.active = true;
  engine.snap.mode = "AUTO";
  engine.snap.daily_pnl = 12.345678;
  engine.snap.trades_today = 3;
  engine.snap.session_realized = -40.004;
  engine.snap.pending_approval = true;
  engine.snap.position = Json{{"ticker", "ABCD"}, {"qty", 100}, {"entry", 2.5}, {"stop", 2.3}, {"target", 3.1},
                              {"pnl", 7.777}, {"order_id", 9}};
  engine.snap.candidate = Json{{"ticker", "ABCD"}, {"score", 7.5}, {"verdict_class", "GO"}, {"entry", 2.5},
                               {"rationale", nullptr}, {"verdict_sub", accents}, {"pending_approval", false}};
  for (int i = 0; i < 7; ++i) engine.snap.ranked.push_back(Json{{"ticker", "R" + std::to_string(i)}});
  for (int i = 0; i < 10; ++i) engine.snap.log.push_back(Json{{"event", "E" + std::to_string(i)}});
  engine.snap.has_broker = true;
  engine.snap.broker_name = "IBKR";
  engine.snap.broker_connected = true;
  engine.snap.broker_tier = "TIER_1";
  start();

  auto [code, st] = get("/status");
  ASSERT_EQ(code, 200);
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "state", "active", "mode", "market_mode", "time_et", "daily_pnl",
                                            "trades_today", "session_realized", "pending_approval", "close_failed",
                                            "market_pulse", "position", "candidate", "ranked", "log", "broker"}));
  EXPECT_EQ(st["mode"], "AUTO");
  EXPECT_EQ(st["market_mode"], "N/A");
  EXPECT_EQ(st["time_et"], "10:30:05 ET");
  EXPECT_EQ(st["daily_pnl"], 12.35);
  EXPECT_EQ(st["session_realized"], -40.0);
  EXPECT_EQ(st["position"], (Json{{"ticker", "ABCD"}, {"direction", "long"}, {"qty", 100}, {"entry", 2.5},
                                  {"stop", 2.3}, {"target", 3.1}, {"pnl", 7.78}}));
  const Json& c = st["candidate"];
  EXPECT_EQ(c["rationale"], "");
  EXPECT_EQ(c["pending_approval"], true);  // the engine's flag, not the record's
  EXPECT_EQ(platform::utf8_length(c["approval_rationale"].get<std::string>()), 200u);
  EXPECT_EQ(c["stop"], nullptr);
  ASSERT_EQ(st["ranked"].size(), 5u);
  EXPECT_EQ(st["ranked"][4]["ticker"], "R4");
  ASSERT_EQ(st["log"].size(), 8u);
  EXPECT_EQ(st["log"][0]["event"], "E2");
  EXPECT_EQ(st["broker"], (Json{{"name", "IBKR"}, {"connected", true}, {"tier", "TIER_1"}}));

  // A long rationale is cut on code points; no broker reads N/A.
  engine.snap.candidate = Json{{"ticker", "ABCD"}, {"rationale", long_text}, {"approval_rationale", "Pump propre"}};
  engine.snap.has_broker = false;
  engine.snap.position = nullptr;
  st = get("/status").second;
  EXPECT_EQ(st["candidate"]["rationale"], std::string(200, 'x'));
  EXPECT_EQ(st["candidate"]["approval_rationale"], "Pump propre");
  EXPECT_EQ(st["position"], nullptr);
  EXPECT_EQ(st["broker"], (Json{{"name", "N/A"}, {"connected", false}, {"tier", "N/A"}}));

  // Without an engine.
  ApiServerOptions o = options();
  o.engine = nullptr;
  start(o);
  EXPECT_EQ(get("/status").second, (Json{{"ok", false}, {"error", "JorvaneManager non chargé"}}));
  EXPECT_EQ(get("/log").second, (Json{{"ok", false}, {"log", Json::array()}}));
  EXPECT_EQ(command({{"cmd", "stop"}}), (std::pair<int, Json>{503, Json{{"detail", "JorvaneManager non disponible"}}}));
}

TEST_F(Api, CommandTable) {
  struct Case {
    std::string name;
    std::function<void(ScriptedEngine&)> setup;
    std::string body;
    int status;
    Json answer;
    std::vector<std::string> engine_calls;  // after the command's reads
  };
  const Json focus_candidate = {{"ticker", "ABCD"}, {"score", 7}};
  const std::vector<Case> cases = {
      {"STOP", [](ScriptedEngine&) {}, R"({"cmd":"STOP"})", 200, {{"ok", true}, {"msg", "JORVANE arrêté"}}, {"stop"}},
      {"start while active", [](ScriptedEngine& e) { e.snap.active = true; }, R"({"cmd":"start"})", 200,
       {{"ok", false}, {"msg", "JORVANE already active"}}, {}},
      {"approve in SCANNING",
       [&](ScriptedEngine& e) {
         e.snap.state = "SCANNING";
         e.snap.candidate = focus_candidate;
       },
       R"({"cmd":"approve"})", 200, {{"ok", false}, {"msg", "État SCANNING — approbation impossible hors FOCUS"}}, {}},
      {"approve without candidate", [](ScriptedEngine& e) { e.snap.state = "FOCUS"; }, R"({"cmd":"approve"})", 200,
       {{"ok", false}, {"msg", "Aucun candidat à approuver"}}, {}},
      {"approve in FOCUS",
       [&](ScriptedEngine& e) {
         e.snap.state = "FOCUS";
         e.snap.candidate = focus_candidate;
       },
       R"({"cmd":"Approve"})", 200, {{"ok", true}, {"msg", "Trade approuvé — entrée en cours"}}, {"approve"}},
      {"approve refused by the engine",
       [&](ScriptedEngine& e) {
         e.snap.state = "FOCUS";
         e.snap.candidate = focus_candidate;
         e.approve_answer = {{"ok", false}, {"message", "Approbation annulee -- timeout deja traite"}};
       },
       R"({"cmd":"approve"})", 200, {{"ok", false}, {"msg", "Approbation annulee -- timeout deja traite"}}, {"approve"}},
      {"reject without candidate", [](ScriptedEngine&) {}, R"({"cmd":"reject"})", 200,
       {{"ok", false}, {"msg", "Aucun candidat à rejeter"}}, {}},
      {"reject without message",
       [&](ScriptedEngine& e) {
         e.snap.candidate = focus_candidate;
         e.reject_answer = {{"ok", true}};
       },
       R"({"cmd":"reject"})", 200, {{"ok", true}, {"msg", "Trade rejeté"}}, {"reject"}},
      {"flash close without position", [](ScriptedEngine&) {}, R"({"cmd":"flash_close"})", 200,
       {{"ok", false}, {"msg", "Aucune position ouverte"}}, {}},
      {"flash close",
       [](ScriptedEngine& e) {
         e.snap.position = {{"ticker", "ABCD"}, {"qty", 100}};
         e.snap.daily_pnl = 12.5;
       },
       R"({"cmd":"flash_close"})", 200, {{"ok", true}, {"msg", "Flash close envoyé — ABCD"}},
       {"flash_close ABCD 12.500000"}},
      {"flash close while the monitor holds the position",
       [](ScriptedEngine& e) {
         e.snap.position = {{"ticker", "ABCD"}};
         e.flash = {false, false, nullptr};
       },
       R"({"cmd":"flash_close"})", 200, {{"ok", false}, {"msg", "Fermeture de ABCD déjà en cours — rien envoyé"}},
       {"flash_close ABCD 0.000000"}},
      {"flash close not confirmed flat",
       [](ScriptedEngine& e) {
         e.snap.position = {{"ticker", "ABCD"}};
         e.flash = {true, false, 40.0};
       },
       R"({"cmd":"flash_close"})", 200,
       {{"ok", false}, {"msg", "Flash close envoyé — ABCD NON confirmé à plat (40 restants) — vérifie le broker"}},
       {"flash_close ABCD 0.000000"}},
      {"unknown", [](ScriptedEngine&) {}, R"({"cmd":"Dance"})", 400, {{"detail", "Commande inconnue: dance"}}, {}},
      {"no cmd", [](ScriptedEngine&) {}, R"({})", 400, {{"detail", "Commande inconnue: "}}, {}},
      {"not an object", [](ScriptedEngine&) {}, R"(["stop"])", 400,
       {{"detail", "Corps JSON invalide — un objet {\"cmd\": ...} est attendu"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    c.setup(engine);
    start();
    auto [status, answer] = post("/command", c.body, keyed());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer, c.answer);
    std::vector<std::string> acts;
    for (const auto& call : engine.calls())
      if (call != "snapshot") acts.push_back(call);
    EXPECT_EQ(acts, c.engine_calls);
    server.reset();
  }
}

TEST_F(Api, StartReportsTheEnginesOwnAnswerOrThatItIsUnderWay) {
  start();
  // The engine answers on a thread of the server's own: the wait gives it time to start on a
  // loaded machine before the clock may jump to the wait's end.
  clock.set_io_grace(std::chrono::milliseconds(5000));
  EXPECT_EQ(command({{"cmd", "start"}}).second,
            (Json{{"ok", true}, {"msg", "JORVANE started — JORVANE démarre — IBKR TIER_1 mode AUTO"}}));
  engine.start_answer = {{"ok", false}, {"message", "IBKR non connecté"}};
  EXPECT_EQ(command({{"cmd", "start_loop"}}).second, (Json{{"ok", false}, {"msg", "IBKR non connecté"}}));

  // An engine that does not answer within the wait (on the test's clock): under way, not started.
  engine.hold_start = true;
  clock.set_io_grace(std::chrono::milliseconds(1));
  const auto before = clock.now();
  EXPECT_EQ(command({{"cmd", "start"}}).second,
            (Json{{"ok", true}, {"msg", "JORVANE start under way — no answer from the engine yet"}}));
  EXPECT_GE(clock.now() - before, 5s);
  engine.release_start();
}

TEST_F(Api, RequestLinesGoToTheRingExceptThePolls) {
  start();
  get("/status");
  EXPECT_EQ(ring.size(), 0u);
  get("/log");
  EXPECT_EQ(ring.snapshot(), (std::vector<std::string>{"[API] GET /log ← 127.0.0.1", "[API] → 200 (/log)"}));
  http->Get("/debug/stream?offset=0", {{"Host", loopback_host()}});
  EXPECT_EQ(ring.size(), 2u);
  get("/log", {});
  EXPECT_EQ(ring.snapshot().back(), "[API] → 401 (/log)");
}

TEST_F(Api, GainersAndWatchlistAnswers) {
  engine.gainers = Json::array({Json{{"symbol", "BTCUSDT"}, {"price", 0.42}, {"change_pct", 31.5}, {"volume", 9e6}},
                                Json{{"ticker", "ABCD"}, {"price", 2.5}, {"relvol", 6.1}}});
  engine.watch = Json::array({Json{{"ticker", "WXYZ"}, {"score", 8}, {"reason", "focus_abandon"}, {"ttl_days", 2}},
                              Json{{"min_relvol", 5.0}}});
  start();
  EXPECT_EQ(get("/gainers").second,
            (Json{{"ok", true},
                  {"gainers", Json::array({Json{{"ticker", "BTCUSDT"}, {"price", 0.42}, {"change_pct", 31.5},
                                                {"relvol", nullptr}, {"volume", 9e6}},
                                           Json{{"ticker", "ABCD"}, {"price", 2.5}, {"change_pct", nullptr},
                                                {"relvol", 6.1}, {"volume", nullptr}}})}}));
  EXPECT_EQ(get("/watchlist").second,
            (Json{{"ok", true},
                  {"watchlist", Json::array({Json{{"ticker", "WXYZ"}, {"score", 8}, {"source", "focus_abandon"},
                                                  {"min_relvol", nullptr}, {"ttl_days", 2}, {"icon", "👀"}},
                                             Json{{"ticker", ""}, {"score", 0}, {"source", ""}, {"min_relvol", 5.0},
                                                  {"ttl_days", nullptr}, {"icon", "👀"}}})}}));
  EXPECT_NE(std::find(engine.calls().begin(), engine.calls().end(), "gainers 10"), engine.calls().end());

  engine.gainers = std::nullopt;
  engine.watchlist_error = "fichier illisible";
  EXPECT_EQ(get("/gainers").second, (Json{{"ok", false}, {"error", "Broker non connecté"}, {"gainers", Json::array()}}));
  EXPECT_EQ(get("/watchlist").second,
            (Json{{"ok", false}, {"error", "get_watchlist : fichier illisible"}, {"watchlist", Json::array()}}));
  engine.gainers_error = "timeout scanner";
  EXPECT_EQ(get("/gainers").second["error"], "get_top_gainers : timeout scanner");
}

TEST_F(Api, PreflightsAndCrossOriginHeaders) {
  start();
  auto pre = http->Options("/command", {{"Origin", "http://192.168.1.20:8748"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "x-api-key, content-type"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "x-api-key, content-type");
  EXPECT_TRUE(engine.calls().empty());
  auto ping = http->Get("/ping");
  EXPECT_EQ(ping->get_header_value("Access-Control-Allow-Origin"), "*");
  auto console = http->Get("/debug", {{"Host", loopback_host()}});
  EXPECT_EQ(console->status, 200);
  EXPECT_FALSE(console->has_header("Access-Control-Allow-Origin"));
  EXPECT_NE(console->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
}

// Width, height, bit depth and colour type from IHDR, and the inflated image data's size.
struct PngInfo {
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  size_t raw = 0;
};
PngInfo read_png(const std::string& png) {
  PngInfo info;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return info;
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  std::string idat;
  for (size_t at = 8; at + 8 <= png.size();) {
    uint32_t len = be32(at);
    std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") {
      info.width = be32(at + 8);
      info.height = be32(at + 12);
      info.depth = uint8_t(png[at + 16]);
      info.colour = uint8_t(png[at + 17]);
    } else if (type == "IDAT") {
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  std::string out(64u << 20, '\0');
  uLongf n = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) ==
      Z_OK)
    info.raw = n;
  return info;
}

TEST_F(Api, IconOnItsFivePathsAndTheManifest) {
  start();
  for (const char* p : {"/apple-touch-icon.png", "/apple-touch-icon-precomposed.png", "/icon-192.png", "/icon-512.png",
                        "/favicon.ico"}) {
    SCOPED_TRACE(p);
    auto r = http->Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "public, max-age=604800");
    PngInfo png = read_png(r->body);
    EXPECT_EQ(png.width, 512u);
    EXPECT_EQ(png.height, 512u);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.colour, 2);                      // RGB, no alpha, no palette
    EXPECT_EQ(png.raw, 512u * (1 + 512u * 3));     // one filter byte and three samples a pixel, each row
  }
  auto m = http->Get("/manifest.webmanifest");
  EXPECT_EQ(m->get_header_value("Content-Type"), "application/manifest+json");
  const Json icon = {{"type", "image/png"}, {"purpose", "any maskable"}};
  Json want = {{"name", "JORVANE — Zetrona"},   {"short_name", "JORVANE"},     {"display", "standalone"},
               {"background_color", "#070b12"}, {"theme_color", "#070b12"}, {"start_url", "/"},
               {"icons", Json::array({Json{{"src", "/icon-192.png"}, {"sizes", "192x192"}, {"type", "image/png"},
                                           {"purpose", "any maskable"}},
                                      Json{{"src", "/icon-512.png"}, {"sizes", "512x512"}, {"type", "image/png"},
                                           {"purpose", "any maskable"}}})}};
  EXPECT_EQ(Json::parse(m->body), want);
  auto page = http->Get("/");
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

TEST_F(Api, BodiesAreCappedAndTheDroppedConnectionPrintsNothing) {
  start();
  const std::string big(10 << 20, 'a');
  for (const char* path : {"/command", "/report_bug"}) {
    SCOPED_TRACE(path);
    auto r = http->Post(path, keyed(), big, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(Json::parse(r->body), (Json{{"detail", "Requête trop volumineuse"}}));
  }
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_EQ(backend.bug_report_requests(), 0u);

  // A client that resets its connection in the middle of a request: nothing is printed, and the
  // server goes on answering.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string part = "POST /command HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"cmd\"";
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    linger l{1, 0};  // closing now sends a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  EXPECT_EQ(get("/ping", {}).first, 200);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(is_connection_reset("[Errno 104] Connection reset by peer"));
  EXPECT_TRUE(is_connection_reset("[WinError 10054] An existing connection was forcibly closed by the remote host"));
  EXPECT_FALSE(is_connection_reset("Address already in use"));
}

TEST(ApiKeyCompare, EqualOnlyForTheSameNonEmptyKey) {
  EXPECT_TRUE(api_key_matches("abc-123", "abc-123"));
  EXPECT_FALSE(api_key_matches("abc-12", "abc-123"));
  EXPECT_FALSE(api_key_matches("abc-1234", "abc-123"));
  EXPECT_FALSE(api_key_matches("ABC-123", "abc-123"));
  EXPECT_FALSE(api_key_matches("", ""));
}

}  // namespace
}  // namespace zetrona::app::test
