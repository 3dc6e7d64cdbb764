// The phone's real server on loopback for the browser tests, with a scripted engine, a fake
// account backend and its own ring. Prints {"port", "key"} once it listens, then takes one JSON
// command a line on standard input and answers one JSON line:
//   {"op":"script", "snap":{...}, "gainers":[...], "watchlist":[...]}   the engine's state
//   {"op":"calls"}                        the engine calls made since the last "calls" (no reads)
//   {"op":"ring", "lines":[...]}          lines appended to the ring, as the capture would
//   {"op":"stop"}                         the server stops (the console sees it go)
#include "app/api_fixture.hpp"

#include "platform/digest.hpp"

#include <iostream>
#include <string>

using namespace zetrona;
using zetrona::testing::ScriptedEngine;

namespace {

app::MobileSnapshot snapshot_of(const Json& j) {
  app::MobileSnapshot s;
  s.state = platform::str_or(j, "state", "IDLE");
  s.active = platform::bool_or(j, "active", false);
  if (j.contains("mode")) s.mode = platform::str_or(j, "mode", "");
  if (j.contains("market_mode")) s.market_mode = platform::str_or(j, "market_mode", "");
  if (auto v = platform::get_number(j, "daily_pnl")) s.daily_pnl = *v;
  s.trades_today = platform::int_or(j, "trades_today", 0);
  if (auto v = platform::get_number(j, "session_realized")) s.session_realized = *v;
  s.pending_approval = platform::bool_or(j, "pending_approval", false);
  s.close_failed = j.value("close_failed", Json(nullptr));
  s.position = j.value("position", Json(nullptr));
  s.candidate = j.value("candidate", Json(nullptr));
  s.ranked = j.value("ranked", Json::array());
  s.log = j.value("log", Json::array());
  if (j.contains("broker") && j["broker"].is_object()) {
    s.has_broker = true;
    s.broker_name = platform::str_or(j["broker"], "name", "");
    s.broker_connected = platform::bool_or(j["broker"], "connected", false);
    s.broker_tier = platform::str_or(j["broker"], "tier", "");
  }
  return s;
}

}  // namespace

int main() {
  const std::string key = "page-test-key-" + platform::uuid4().substr(0, 8);
  zetrona::testing::TempDir dir;
  zetrona::testing::FakeAccountBackend backend([] { return platform::system_clock().epoch(); });
  auto auth = app::test::install_core_stores(dir, platform::system_clock(), backend.base_url());
  ScriptedEngine engine;
  app::DebugBuffer ring(500);
  const auto log = dir / "zetrona_debug_2026-07-15.log";
  zetrona::testing::write_text(log, "démarrage\n");

  app::ApiServerOptions o;
  o.settings = {key, 0};
  o.host = "127.0.0.1";
  o.engine = &engine;
  o.assets_root = zetrona::testing::source_root();
  o.ring = &ring;
  o.debug_log = [log] { return log; };
  o.backend_url = backend.base_url();
  auto server = std::make_unique<app::ApiServer>(std::move(o));
  std::string error;
  if (!server->start(&error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::cout << Json{{"port", server->port()}, {"key", key}}.dump() << std::endl;

  size_t seen = 0;
  for (std::string line; std::getline(std::cin, line);) {
    Json cmd = Json::parse(line, nullptr, false);
    const std::string op = platform::str_or(cmd, "op", "");
    Json answer = {{"ok", true}};
    if (op == "script") {
      engine.snap = snapshot_of(cmd.value("snap", Json::object()));
      if (cmd.contains("gainers")) engine.gainers = cmd["gainers"];
      if (cmd.contains("watchlist")) engine.watch = cmd["watchlist"];
    } else if (op == "calls") {
      Json calls = Json::array();
      auto all = engine.calls();
      for (size_t i = seen; i < all.size(); ++i)
        if (all[i] != "snapshot") calls.push_back(all[i]);
      seen = all.size();
      answer["calls"] = calls;
      answer["bug_reports"] = backend.bug_reports().size();
    } else if (op == "ring") {
      for (const auto& l : cmd.value("lines", Json::array())) ring.append(l.get<std::string>());
    } else if (op == "stop") {
      server.reset();
    } else {
      answer = {{"ok", false}, {"error", "commande inconnue"}};
    }
    std::cout << answer.dump() << std::endl;
  }
  server.reset();
  app::test::release_core_stores();
  return 0;
}
