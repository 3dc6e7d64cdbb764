#include "platform/ws_client.hpp"

#include "fakes/fake_ws_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace zetrona::platform;
using zetrona::testing::FakeWsServer;

namespace {

// Everything the four callbacks saw.
struct Seen {
  std::mutex mu;
  std::vector<std::string> messages, errors;
  std::atomic<int> opens{0};
  std::atomic<bool> closed{false};
  int code = 0;
  std::string reason;
  WsCallbacks callbacks() {
    WsCallbacks cb;
    cb.on_open = [this] { ++opens; };
    cb.on_message = [this](const std::string& t) {
      std::lock_guard g(mu);
      messages.push_back(t);
    };
    cb.on_error = [this](const std::string& e) {
      std::lock_guard g(mu);
      errors.push_back(e);
    };
    cb.on_close = [this](int c, const std::string& r) {
      {
        std::lock_guard g(mu);
        code = c;
        reason = r;
      }
      closed = true;
    };
    return cb;
  }
  size_t count() {
    std::lock_guard g(mu);
    return messages.size();
  }
};

bool wait(const std::function<bool()>& ready) { return FakeWsServer::wait(ready); }

}  // namespace

TEST(WsUrl, ParsesSchemesPortsAndPaths) {
  auto a = WsUrl::parse("wss://fapi.example.com/public/");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->port, "443");
  EXPECT_EQ(a->target, "/public/");
  auto b = WsUrl::parse("ws://127.0.0.1:8080");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port, "8080");
  EXPECT_EQ(b->target, "/");
  EXPECT_FALSE(WsUrl::parse("http://x/"));
  EXPECT_FALSE(WsUrl::parse("ws://:80/"));
  EXPECT_FALSE(WsUrl::parse("ws://h:8x/"));
}

TEST(WsClientConcurrency, ExchangesTextBothWaysFromManyThreadsAndReassemblesFragments) {
  FakeWsServer server;
  server.on_message([&](int conn, const std::string&, const std::string& text) { server.send(conn, "echo:" + text); });
  Seen seen;
  WsClient c(server.url("/public/"), seen.callbacks());
  c.start("ws-test");
  ASSERT_TRUE(wait([&] { return c.is_open(); }));
  EXPECT_TRUE(c.send("hello"));
  ASSERT_TRUE(wait([&] { return seen.count() == 1; }));
  int conn = server.open_connections("/public/").at(0);
  const std::string big(10000, 'x');
  server.send_fragmented(conn, big, 333);
  ASSERT_TRUE(wait([&] { return seen.count() == 2; }));
  {
    std::lock_guard g(seen.mu);
    EXPECT_EQ(seen.messages[0], "echo:hello");
    EXPECT_EQ(seen.messages[1], big);
  }
  // Writes from many threads at once all go out whole, each answered.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ok += c.send("t" + std::to_string(t) + "-" + std::to_string(i)).ok ? 1 : 0;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 100);
  ASSERT_TRUE(wait([&] { return server.received("/public/").size() == 101; }));
  c.close(1000, "bye");
  ASSERT_TRUE(c.wait_finished(std::chrono::seconds(5)));
  EXPECT_EQ(seen.code, 1000);
  EXPECT_EQ(seen.opens.load(), 1);
  EXPECT_FALSE(c.send("late"));
}

TEST(WsClient, ReportsTheServersCloseAndADropWithoutCloseFrame) {
  FakeWsServer server;
  Seen a, b;
  WsClient ca(server.url("/a"), a.callbacks());
  WsClient cb(server.url("/b"), b.callbacks());
  ca.start();
  cb.start();
  // The client is open once it read the handshake's answer; the server counts the connection a
  // moment later, once its answer has gone out.
  ASSERT_TRUE(wait([&] {
    return ca.is_open() && cb.is_open() && server.open_connections("/a").size() == 1 &&
           server.open_connections("/b").size() == 1;
  }));
  server.close(server.open_connections("/a").at(0), 4001, "maintenance");
  server.drop(server.open_connections("/b").at(0));
  ASSERT_TRUE(ca.wait_finished(std::chrono::seconds(5)));
  ASSERT_TRUE(cb.wait_finished(std::chrono::seconds(5)));
  EXPECT_EQ(a.code, 4001);
  EXPECT_EQ(a.reason, "maintenance");
  EXPECT_EQ(b.code, 1006);
  EXPECT_FALSE(b.errors.empty());
}

TEST(WsClient, ASilentServerIsClosedWithinPingPlusDeadline) {
  FakeWsServer server;
  Seen seen;
  WsOptions opt;
  opt.ping_interval = std::chrono::milliseconds(100);
  opt.ping_timeout = std::chrono::milliseconds(150);
  WsClient c(server.url("/"), seen.callbacks(), opt);
  c.start();
  ASSERT_TRUE(wait([&] { return c.is_open(); }));
  // Answered pings keep it open across several intervals.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(c.is_open());
  auto t0 = std::chrono::steady_clock::now();
  server.set_silent(true);
  ASSERT_TRUE(c.wait_finished(std::chrono::seconds(5)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(100 + 150 + 1500));
  EXPECT_EQ(seen.code, 1006);
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_NE(seen.errors[0].find("pong"), std::string::npos);
}

TEST(WsClient, OversizedMessageAndRefusedPeerEndTheSocket) {
  FakeWsServer server;
  Seen seen;
  WsOptions opt;
  opt.max_message_bytes = 1000;
  WsClient c(server.url("/"), seen.callbacks(), opt);
  c.start();
  ASSERT_TRUE(wait([&] { return c.is_open(); }));
  server.broadcast(std::string(5000, 'y'));
  ASSERT_TRUE(c.wait_finished(std::chrono::seconds(5)));
  EXPECT_EQ(seen.count(), 0u);
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_NE(seen.errors[0].find("trop long"), std::string::npos);

  server.set_refuse(true);
  Seen r;
  WsClient refused(server.url("/"), r.callbacks());
  refused.start();
  ASSERT_TRUE(refused.wait_finished(std::chrono::seconds(5)));
  EXPECT_EQ(r.opens.load(), 0);
  EXPECT_TRUE(r.closed.load());
  EXPECT_EQ(r.code, 1006);
}

TEST(WsClient, WssChecksTheChainAndTheHostName) {
  FakeWsServer::Options so;
  so.tls = true;
  FakeWsServer server(so);
  server.on_message([&](int conn, const std::string&, const std::string& text) { server.send(conn, text); });
  WsOptions trusted;
  trusted.extra_ca_pem = server.ca_pem();
  {
    Seen seen;
    WsClient c(server.url("/private/"), seen.callbacks(), trusted);
    c.start();
    ASSERT_TRUE(wait([&] { return c.is_open(); })) << (seen.errors.empty() ? "" : seen.errors[0]);
    EXPECT_TRUE(c.send("over tls"));
    ASSERT_TRUE(wait([&] { return seen.count() == 1; }));
  }
  // The certificate names localhost only: the same server under its address is refused.
  {
    Seen seen;
    WsClient c("wss://127.0.0.1:" + std::to_string(server.port()) + "/", seen.callbacks(), trusted);
    c.start();
    ASSERT_TRUE(c.wait_finished(std::chrono::seconds(5)));
    EXPECT_EQ(seen.opens.load(), 0);
    ASSERT_FALSE(seen.errors.empty());
    EXPECT_NE(seen.errors[0].find("TLS"), std::string::npos);
  }
  // Without the run-time CA the chain is refused.
  {
    Seen seen;
    WsClient c(server.url("/"), seen.callbacks());
    c.start();
    ASSERT_TRUE(c.wait_finished(std::chrono::seconds(5)));
    EXPECT_EQ(seen.opens.load(), 0);
  }
}
