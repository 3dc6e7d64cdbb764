// The phone's server on loopback for tests: a scripted, recording engine behind it, the core's
// stores in a test folder, a fake account backend for the relay, the server's own ring, and two
// clients: cpp-httplib for ordinary calls and a raw socket that can choose its source address and
// send any header (Host, Origin) or a broken request.
#pragma once

#include "app/api_server.hpp"
#include "app/core_stores.hpp"
#include "fakes/fake_account_backend.hpp"
#include "fakes/scripted_mobile_engine.hpp"
#include "fakes/test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zetrona::app::test {

using Json = zetrona::Json;
using testing::ScriptedEngine;

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Sends `request` as is from `source` (a loopback address) and reads the answer to the end.
inline RawAnswer raw_request(int port, const std::string& request, const std::string& source = "127.0.0.1") {
  RawAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return out;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return out;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t split = all.find("\r\n\r\n");
  out.head = all.substr(0, split);
  out.body = split == std::string::npos ? "" : all.substr(split + 4);
  if (all.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(all.c_str() + 9);
  return out;
}

struct ApiFixture : ::testing::Test {
  static constexpr const char* KEY = "k3y-Phone-7Qw";
  testing::TempDir dir;
  platform::FakeClock clock{platform::eastern_to_wall(2026, 7, 15, 10, 30, 5)};
  testing::FakeAccountBackend backend{[this] { return clock.epoch(); }};
  std::shared_ptr<core::AuthClient> auth;
  ScriptedEngine engine;
  DebugBuffer ring{500};
  fs::path debug_log;
  std::unique_ptr<ApiServer> server;
  std::unique_ptr<httplib::Client> http;

  ApiFixture() {
    auth = install_core_stores(dir, clock, backend.base_url());
    debug_log = dir / "zetrona_debug_2026-07-15.log";
  }
  ~ApiFixture() override {
    engine.release_start();
    http.reset();
    server.reset();
    release_core_stores();
  }
  ApiServerOptions options(const std::string& key = KEY) {
    ApiServerOptions o;
    o.settings = {key, 0};
    o.host = "127.0.0.1";
    o.engine = &engine;
    o.clock = &clock;
    o.assets_root = testing::source_root();
    o.ring = &ring;
    o.debug_log = [this] { return debug_log; };
    o.backend_url = backend.base_url();
    return o;
  }
  void start(ApiServerOptions o) {
    server = std::make_unique<ApiServer>(std::move(o));
    std::string error;
    ASSERT_TRUE(server->start(&error, "ZetronaAPI-test")) << error;
    http = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    http->set_read_timeout(30, 0);
  }
  void start() { start(options()); }
  int port() const { return server->port(); }

  httplib::Headers keyed(const std::string& key = KEY) const { return {{"X-API-Key", key}}; }
  // GET or POST with the key; the answer's status and JSON body.
  std::pair<int, Json> get(const std::string& path, const httplib::Headers& h) {
    auto r = http->Get(path.c_str(), h);
    if (!r) return {0, nullptr};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  std::pair<int, Json> get(const std::string& path) { return get(path, keyed()); }
  std::pair<int, Json> post(const std::string& path, const std::string& body, const httplib::Headers& h) {
    auto r = http->Post(path.c_str(), h, body, "application/json");
    if (!r) return {0, nullptr};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  std::pair<int, Json> command(const Json& body) { return post("/command", body.dump(), keyed()); }
  std::string loopback_host() const { return "127.0.0.1:" + std::to_string(server->port()); }
};

}  // namespace zetrona::app::test
