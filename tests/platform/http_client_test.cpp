#include "platform/http_client.hpp"

#include "fakes/fake_http_server.hpp"

#include <gtest/gtest.h>

using namespace zetrona::platform;
using zetrona::testing::FakeHttpServer;
using zetrona::testing::ScriptedAnswer;

TEST(HttpClient, SendsAndReceivesAgainstALoopbackPeer) {
  FakeHttpServer fake;
  fake.script("POST", "/api/v1/x", {201, R"({"ok":true})", "application/json", {{"X-Reply", "1"}}});
  HttpClient client(fake.base_url());
  auto res = client.post_json("/api/v1/x?a=b%20c", R"({"q":1})", {{"Authorization", "Bearer secret-token"}});
  ASSERT_TRUE(res.transport_ok()) << res.error;
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_EQ(res.header("x-reply"), "1");
  auto reqs = fake.requests_to("/api/v1/x");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[0].body, R"({"q":1})");
  EXPECT_EQ(reqs[0].params.find("a")->second, "b c");
}

TEST(HttpClient, ErrorsNeverHoldTheAddressOrHeaders) {
  FakeHttpServer fake;
  fake.script("GET", "/bot123:SECRET/sendMessage", {200, "{}", "application/json", {}, {}, false, true});
  HttpClient client(fake.base_url());
  auto dropped = client.get("/bot123:SECRET/sendMessage", {{"X-Key", "SECRET"}});
  EXPECT_FALSE(dropped.transport_ok());
  EXPECT_EQ(dropped.error.find("SECRET"), std::string::npos);
  EXPECT_EQ(dropped.error.find("127.0.0.1"), std::string::npos);
  HttpClient refused("http://127.0.0.1:1");
  auto r = refused.get("/token/SECRET");
  EXPECT_FALSE(r.transport_ok());
  EXPECT_EQ(r.error.find("SECRET"), std::string::npos);
}

TEST(HttpClient, TotalTimeOutEndsAStalledAnswer) {
  FakeHttpServer fake;
  ScriptedAnswer held;
  held.hold = true;
  fake.script("GET", "/stall", held);
  HttpClient client(fake.base_url());
  HttpRequest req;
  req.path = "/stall";
  req.total_timeout = std::chrono::milliseconds(150);
  auto res = client.send(req);
  EXPECT_TRUE(res.timed_out);
  EXPECT_EQ(res.error, "délai dépassé");
  fake.release();
}

TEST(HttpClient, UrlEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(url_encode("AB c/d?e=f&é"), "AB%20c%2Fd%3Fe%3Df%26%C3%A9");
}
