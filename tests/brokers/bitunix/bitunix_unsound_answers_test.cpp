// The Bitunix adapter under answers that cannot be read and values that cannot be used: an order
// answer that is not a decoded refusal is never "not sent", an unreadable amount is never flat,
// no bad argument reaches the venue, the feed drops unsound prints and quotes, and the key and
// secret never appear in what the adapter prints or answers.
#include "brokers/bitunix/bitunix_rig.hpp"

#include <functional>

namespace zetrona::testing {
namespace {

using brokers::BitunixManager;
namespace bx = brokers::bitunix;

const char* POSITIONS = "/position/get_pending_positions";

TEST(BitunixUnsound, AnOrderAnswerThatDoesNotReadIsReadFromThePositionNeverResent) {
  struct Fault {
    const char* what;
    int status;
    bool html, cut;
  };
  const Fault faults[] = {{"502", 502, false, false}, {"504", 504, false, false},
                          {"200 HTML", 0, true, false}, {"200 cut", 0, false, true}};
  struct Path {
    const char* what;
    std::function<Json(BitunixManager&)> call;
    bool held_before;  // a position is open before the order
    int reads_before;  // reads the operation makes before it sends (naming the position)
  };
  const Path paths[] = {
      {"entry", [](BitunixManager& b) { return b.place_bracket_order("btc", 2, 100, 95, 110); }, false, 0},
      {"limit", [](BitunixManager& b) { return b.place_limit_order("btc", 2, 99); }, false, 0},
      {"partial close", [](BitunixManager& b) { return b.partial_close("btc", 1); }, true, 1},
  };
  for (const auto& path : paths) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(path.what) + " / " + f.what);
      BitunixRig rig;
      rig.fake->set_mark("BTCUSDT", 100);
      if (path.held_before) rig.fake->set_position("BTCUSDT", {"BUY", 2, std::nullopt, 100, 100, 0});
      auto& bx = rig.rest_only();
      FakeBitunix::Fault fault;
      fault.status = f.status;
      fault.not_json = f.html;
      fault.cut = f.cut;
      fault.carried_out = true;
      rig.fake->fault("/trade/place_order", fault);
      Json a = path.call(bx);
      EXPECT_EQ(a["timeout"], true) << a.dump();
      EXPECT_TRUE(a["position"].is_object()) << a.dump();
      EXPECT_EQ(rig.fake->calls(POSITIONS), static_cast<size_t>(path.reads_before + 1));
      EXPECT_EQ(rig.fake->calls("/trade/place_order"), 1u);  // never sent again
      if (std::string(path.what) == "entry") {
        EXPECT_EQ(a["ok"], true);  // the venue holds the position
        EXPECT_EQ(a["qty"], 2);
      } else if (std::string(path.what) == "partial close") {
        EXPECT_EQ(a["ok"], true);
        EXPECT_EQ(a["sold_qty"], 1);
        EXPECT_EQ(a["remaining"], 1);
      } else {
        EXPECT_EQ(a["ok"], false);  // a resting limit holds nothing yet: it says so, with the reading
        EXPECT_EQ(a["position"]["flat"], true);
      }
    }
  }
  // A refusal the venue decoded stays a refusal: nothing read, ok false.
  BitunixRig rig;
  auto& bx = rig.rest_only();
  FakeBitunix::Fault refused;
  refused.status = 429;
  rig.fake->fault("/trade/place_order", refused);
  EXPECT_EQ(bx.place_bracket_order("btc", 2, 100, 95, 110)["ok"], false);
  EXPECT_EQ(rig.fake->calls(POSITIONS), 0u);
}

TEST(BitunixUnsound, AnUnreadableAmountIsUnknownNeverFlat) {
  const char* rows[] = {
      R"({"positionId":"1","symbol":"BTCUSDT","qty":"NaN","side":"LONG","avgOpenPrice":"100","markPrice":"100"})",
      R"({"positionId":"1","symbol":"BTCUSDT","qty":"1e400","side":"LONG","avgOpenPrice":"100","markPrice":"100"})",
      R"({"positionId":"1","symbol":"BTCUSDT","qty":1e400,"side":"LONG","avgOpenPrice":"100","markPrice":"100"})",
      R"({"positionId":"1","symbol":"BTCUSDT","qty":"abc","side":"LONG","avgOpenPrice":"100","markPrice":"100"})",
      R"({"positionId":"1","symbol":"BTCUSDT","qty":"-1","side":"LONG","avgOpenPrice":"100","markPrice":"100"})",
      R"({"positionId":"1","symbol":"BTCUSDT","qty":"1","qty":"0","side":"LONG","avgOpenPrice":"100","markPrice":"100"})",
      R"({"positionId":"1","symbol":"BTCUSDT","qty":"1","side":"LONG","avgOpenPrice":"100"})",  // no mark, no feed
      R"({"positionId":"1","symbol":"BTCUSDT","qty":"1","side":"LONG","avgOpenPrice":"100","markPrice":"x"})",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    BitunixRig rig;
    auto& bx = rig.rest_only();
    FakeBitunix::Fault f;
    f.raw = std::string(R"({"code":0,"msg":"Success","data":[)") + row + "]}";
    f.times = 2;
    rig.fake->fault(POSITIONS, f);
    Json p = bx.get_pnl("btc");
    EXPECT_EQ(p["error"], true) << p.dump();
    EXPECT_EQ(p["flat"], false);
    EXPECT_TRUE(p["qty"].is_null());
    EXPECT_EQ(p["message"].get<std::string>().find("Aucune position"), std::string::npos);
    // A close without a readable position sends nothing.
    Json c = bx.close_position("btc");
    EXPECT_EQ(c["flat"], false);
    EXPECT_TRUE(c["remaining"].is_null());
    EXPECT_EQ(rig.fake->calls("/trade/flash_close_position"), 0u);
  }
}

TEST(BitunixUnsound, NoBadArgumentReachesTheVenue) {
  const double bad_numbers[] = {-1, 0, std::nan(""), INFINITY, -INFINITY};
  const std::string bad_symbols[] = {std::string("BTC\0X", 5), "BT\"C", "BTC\nX", std::string(200, 'A'), "BTC&x=1",
                                     "../x"};
  using Call = std::function<Json(BitunixManager&, const std::string&, double)>;
  struct Entry {
    const char* what;
    Call call;
    bool number_checked;
  };
  const Entry entries[] = {
      {"entry qty", [](BitunixManager& b, const std::string& s, double x) { return b.place_bracket_order(s, x, 100, 95, 110); }, true},
      {"entry price", [](BitunixManager& b, const std::string& s, double x) { return b.place_bracket_order(s, 1, x, 95, 110); }, true},
      {"entry stop", [](BitunixManager& b, const std::string& s, double x) { return b.place_bracket_order(s, 1, 100, x, 110); }, true},
      {"entry target", [](BitunixManager& b, const std::string& s, double x) { return b.place_bracket_order(s, 1, 100, 95, x); }, true},
      {"limit qty", [](BitunixManager& b, const std::string& s, double x) { return b.place_limit_order(s, x, 100); }, true},
      {"limit price", [](BitunixManager& b, const std::string& s, double x) { return b.place_limit_order(s, 1, x); }, true},
      {"partial qty", [](BitunixManager& b, const std::string& s, double x) { return b.partial_close(s, x); }, true},
      {"stop qty", [](BitunixManager& b, const std::string& s, double x) { return b.set_stop_order(s, x, 95); }, true},
      {"stop price", [](BitunixManager& b, const std::string& s, double x) { return b.set_stop_order(s, 1, x); }, true},
      {"close", [](BitunixManager& b, const std::string& s, double) { return b.close_position(s); }, false},
      {"leverage", [](BitunixManager& b, const std::string& s, double) { return b.set_leverage(s, 5); }, false},
      {"pnl", [](BitunixManager& b, const std::string& s, double) { return b.get_pnl(s); }, false},
  };
  BitunixRig rig;
  auto& bx = rig.rest_only();
  for (const auto& e : entries) {
    auto check = [&](const Json& a, const std::string& arg) {
      EXPECT_EQ(a["ok"], false) << e.what << " " << arg;
      EXPECT_FALSE(a.value("message", std::string()).empty()) << e.what << " " << arg;
      EXPECT_TRUE(rig.fake->http().requests().empty()) << e.what << " " << arg;
    };
    if (e.number_checked)
      for (double x : bad_numbers) check(e.call(bx, "btc", x), std::to_string(x));
    for (const auto& s : bad_symbols) check(e.call(bx, s, 1), s.substr(0, 12));
  }
  EXPECT_EQ(bx.set_leverage("btc", 5, "hedged")["ok"], false);  // a margin mode the venue does not know
  EXPECT_TRUE(rig.fake->http().requests().empty());
}

TEST(BitunixUnsound, TheFeedDropsUnsoundPrintsAndNeverServesACrossedQuote) {
  BitunixRig rig;
  auto& bx = rig.connected();
  ASSERT_TRUE(bx.subscribe_symbol("btc"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->public_subscriptions().count("BTCUSDT") == 1; }));
  const long long now_ms = static_cast<long long>(rig.clock.epoch() * 1000);
  rig.fake->push_trades("BTCUSDT", parse(R"([{"p":"0","q":"1","m":false},{"p":"-0","q":"1","m":false},
      {"p":"100","q":"-0","m":false},{"p":"100","q":"0","m":true},{"p":"-5","q":"1","m":true},
      {"p":"100.5","q":"1","m":false,"t":)" + std::to_string(now_ms + 86400000LL * 30) + R"(},
      {"p":"100.6","q":"2","m":true,"t":)" + std::to_string(now_ms - 1000) + "}]"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.get_time_and_sales("btc").value_or(std::vector<brokers::TapeTrade>{}).size() == 2; }));
  auto prints = *bx.get_time_and_sales("btc");
  EXPECT_DOUBLE_EQ(prints[0].price, 100.5);
  EXPECT_NEAR(prints[0].ts, rig.clock.epoch(), 1.0);  // a stamp a month ahead takes the arrival time
  EXPECT_NEAR(prints[1].ts, rig.clock.epoch() - 1.0, 0.5);
  // Crossed, negative or priceless tickers are never cached; a sound one is.
  for (const char* t : {R"({"last":"100","bid1":"101","ask1":"100.5"})", R"({"last":"100","bid1":"-1","ask1":"100.5"})",
                        R"({"last":"0","bid1":"99","ask1":"100"})"})
    rig.fake->push_ticker("BTCUSDT", parse(t));
  rig.fake->push_ticker("BTCUSDT", parse(R"({"last":"100","bid1":"99.5","ask1":"100.5"})"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.get_quote("btc").value("source", "") == "Bitunix_WS"; }));
  EXPECT_EQ(bx.get_quote("btc")["bid"], 99.5);
  rig.fake->push_ticker("BTCUSDT", parse(R"({"last":"100","bid1":"102","ask1":"101"})"));
  rig.fake->push_ticker("BTCUSDT", parse(R"({"last":"100.2","bid1":"100","ask1":"100.4"})"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return bx.get_quote("btc")["bid"] == 100.0; }));  // the crossed one never showed
}

TEST(BitunixUnsound, KeyAndSecretNeverShowWhenTheVenueQuotesThemBack) {
  BitunixRig rig;
  rig.fake->quote_key_in_refusals(true);
  rig.fake->refuse_login(true);
  const std::string quoted = std::string("refused for ") + FakeBitunix::KEY + " / " + FakeBitunix::SECRET;
  ::testing::internal::CaptureStdout();
  std::vector<Json> answers;
  rig.bx = std::make_unique<BitunixManager>(rig.clock, rig.options());
  auto& bx = *rig.bx;
  ASSERT_TRUE(bx.connect(FakeBitunix::KEY, FakeBitunix::SECRET).first);
  ASSERT_TRUE(FakeWsServer::wait([&] {
    for (const auto& r : rig.fake->refusals())
      if (r.rfind("login", 0) == 0) return true;
    return false;
  }));
  rig.fake->set_position("BTCUSDT", {"BUY", 1, std::nullopt, 100, 100, 0});
  for (const char* path : {"/trade/place_order", "/tpsl/place_order", "/trade/flash_close_position",
                           "/account/change_leverage", POSITIONS}) {
    FakeBitunix::Fault f;
    f.answer = Json{{"code", 10007}, {"msg", quoted}};
    f.times = -1;
    rig.fake->fault(path, f);
  }
  answers.push_back(bx.place_bracket_order("btc", 1, 100, 95, 110));
  answers.push_back(bx.place_limit_order("btc", 1, 99));
  answers.push_back(bx.get_pnl("btc"));
  answers.push_back(bx.close_position("btc"));
  answers.push_back(bx.set_leverage("btc", 5));
  FakeBitunix::Fault f;
  f.answer = Json{{"code", 10003}, {"msg", quoted}};
  rig.fake->fault("/account", f);
  BitunixManager other(rig.clock, rig.options());
  auto [ok, msg] = other.connect(FakeBitunix::KEY, FakeBitunix::SECRET);
  EXPECT_FALSE(ok);
  answers.push_back(Json(msg));
  bx.disconnect();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("login échoué"), std::string::npos);
  for (const std::string secret : {FakeBitunix::KEY, FakeBitunix::SECRET}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    for (const auto& a : answers) EXPECT_EQ(a.dump().find(secret), std::string::npos) << a.dump();
  }
}

}  // namespace
}  // namespace zetrona::testing
