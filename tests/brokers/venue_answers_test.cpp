// The venue adapters against their fakes when an answer is in doubt: an order the venue carried
// out whose answer came back as a gateway's 502 or 504, an HTML page or a cut body. One row per
// order path of a venue; each row seeds what the venue holds, garbles the order's answer and
// reports what the test checks.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "brokers/kraken/kraken_manager.hpp"
#include "brokers/oanda/oanda_broker.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_kraken.hpp"
#include "fakes/fake_oanda.hpp"
#include "fakes/fake_tws.hpp"
#include "fakes/garbled_reply.hpp"
#include "fakes/test_support.hpp"
#include "kraken/kraken_rig.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

namespace zetrona::testing {
namespace {

using namespace std::chrono_literals;

std::string shown_symbol_for_test(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += c < 0x20 || c == 0x7f ? "\\x" + std::to_string(c) : std::string(1, char(c));
  return out.size() > 30 ? out.substr(0, 30) + "…" : out;
}

// Requests to `read` that came after the first request to `order`.
size_t reads_after(const std::vector<RecordedRequest>& reqs, const std::string& order, const std::string& read) {
  size_t n = 0;
  bool sent = false;
  for (const auto& r : reqs) {
    if (r.path == order) sent = true;
    else if (sent && r.path == read) ++n;
  }
  return n;
}

struct Outcome {
  Json answer;
  size_t orders = 0;  // order requests the venue received
  size_t reads = 0;   // position reads after the order went
  double held = 0;    // what the venue holds afterwards
  std::optional<double> carried;  // what the answer says is held
};

struct OrderPath {
  const char* venue;
  const char* path;
  std::function<Outcome(Garbled)> run;
};

// ---- Kraken: the position is the balance; orders are AddOrder calls.
Outcome kraken_run(Garbled how, double seeded, const std::function<Json(brokers::KrakenManager&)>& call) {
  KrakenRig rig;
  auto& k = rig.rest_only();
  if (seeded > 0) {
    rig.fake->set_balance("XXBT", seeded);
    rig.fake->add_trade("XXBTZUSD", "buy", 100000, seeded, rig.clock.epoch() - 600);
  }
  FakeKraken::Fault f;
  f.garbled = how;
  rig.fake->fault("/0/private/AddOrder", f);
  Outcome o;
  o.answer = call(k);
  o.orders = rig.fake->calls("/0/private/AddOrder");
  o.reads = reads_after(rig.fake->http().requests(), "/0/private/AddOrder", "/0/private/Balance");
  o.held = rig.fake->balance("XXBT");
  const Json& a = o.answer;
  if (a.contains("position") && a["position"].is_object()) o.carried = platform::get_number(a["position"], "qty");
  else if (a.value("ok", false)) o.carried = platform::get_number(a, "qty");
  return o;
}

// ---- OANDA: the position is GET /positions/{instrument}; orders are POST /orders and the closes.
const std::string OANDA_ACCT = std::string("/v3/accounts/") + FakeOanda::ACCOUNT;

Outcome oanda_run(Garbled how, const char* what, long long seeded, const std::function<Json(brokers::OandaBroker&)>& call) {
  FakeOanda fake;
  fake.set_price("EUR_USD", "1.08500", "1.08520");
  if (seeded) fake.set_position("EUR_USD", seeded, 1.08, 0, 0);
  brokers::OandaBroker::Options opt;
  opt.base_practice = opt.base_live = fake.base_url();
  opt.timeout = 2000ms;
  opt.log = [](brokers::oanda::LogLevel, const std::string&) {};
  brokers::OandaBroker b(opt);
  EXPECT_TRUE(b.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
  fake.garble_next(what, how);
  Outcome o;
  o.answer = call(b);
  const std::string order_path = std::string(what) == "order" ? OANDA_ACCT + "/orders"
                                                              : OANDA_ACCT + "/positions/EUR_USD/close";
  o.orders = fake.http().count(order_path);
  o.reads = reads_after(fake.http().requests(), order_path, OANDA_ACCT + "/positions/EUR_USD");
  o.held = static_cast<double>(fake.position("EUR_USD").long_side.units);
  if (o.answer.contains("position")) o.carried = platform::get_number(o.answer["position"], "qty");
  return o;
}

std::vector<OrderPath> order_paths() {
  return {
      {"Kraken", "place_bracket_order",
       [](Garbled how) {
         return kraken_run(how, 0, [](auto& k) { return k.place_bracket_order("BTC", 0.01, 100000, 95000, 110000); });
       }},
      {"Kraken", "place_limit_order",
       [](Garbled how) { return kraken_run(how, 0.02, [](auto& k) { return k.place_limit_order("BTC", 0.01, 90000); }); }},
      {"Kraken", "partial_close",
       [](Garbled how) { return kraken_run(how, 0.02, [](auto& k) { return k.partial_close("BTC", 0.01); }); }},
      {"Kraken", "close_position",
       [](Garbled how) { return kraken_run(how, 0.02, [](auto& k) { return k.close_position("BTC"); }); }},
      {"Kraken", "set_stop_order",
       [](Garbled how) { return kraken_run(how, 0.02, [](auto& k) { return k.set_stop_order("BTC", 0.02, 95000); }); }},
      {"Oanda", "place_forex_order MARKET",
       [](Garbled how) {
         return oanda_run(how, "order", 0, [](auto& b) {
           return b.place_forex_order("EURUSD", 10000, "long", 1.0852, 1.0800, 1.0950);
         });
       }},
      {"Oanda", "place_forex_order LIMIT",
       [](Garbled how) {
         return oanda_run(how, "order", 5000, [](auto& b) {
           return b.place_forex_order("EURUSD", 10000, "long", 1.0700, 1.0650, 1.0950, "LIMIT");
         });
       }},
      {"Oanda", "close_forex_position",
       [](Garbled how) { return oanda_run(how, "close", 10000, [](auto& b) { return b.close_forex_position("EURUSD"); }); }},
  };
}

TEST(VenueAnswers, AnOrderAnswerInDoubtIsNeverResentAndIsAnsweredFromOnePositionRead) {
  for (const auto& p : order_paths()) {
    for (Garbled how : GARBLED_REPLIES) {
      SCOPED_TRACE(std::string(p.venue) + " " + p.path + " / " + garbled_name(how));
      ::testing::internal::CaptureStdout();
      const Outcome o = p.run(how);
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(o.orders, 1u) << "resent";
      EXPECT_EQ(o.reads, 1u);
      EXPECT_EQ(o.answer.value("timeout", false), true) << o.answer.dump();
      ASSERT_TRUE(o.carried.has_value()) << "the answer carries no position: " << o.answer.dump();
      EXPECT_DOUBLE_EQ(*o.carried, o.held) << o.answer.dump();
    }
  }
}

// ---- amounts that do not read: the unknown state each time, never flat, and nothing closed.

struct BadAmount {
  const char* name;
  std::string value;       // JSON text standing for the amount
  bool duplicated = false;  // the amount given twice in one object: a real one, then 0
};

std::vector<BadAmount> bad_amounts() {
  return {{"NaN", R"("NaN")"},    {"1e400", "1e400"},    {"text 1e400", R"("1e400")"}, {"abc", R"("abc")"},
          {"null", "null"},       {"empty", R"("")"},     {"object", R"({"v":"1"})"},   {"negative", R"("-0.5")"},
          {"duplicated", "", true}};
}

struct AmountReader {
  const char* venue;
  // Serves `bad` where the venue writes the held amount, reads the P&L and tries a close; checks
  // what only that venue can show (its stored state).
  std::function<void(const BadAmount& bad)> check;
};

void expect_unknown(const Json& pnl) {
  EXPECT_EQ(pnl["error"], true) << pnl.dump();
  EXPECT_FALSE(pnl.contains("flat") && pnl["flat"] == true) << pnl.dump();
  EXPECT_TRUE(pnl["qty"].is_null()) << pnl.dump();
  EXPECT_EQ(pnl["message"].get<std::string>().find("Aucune position"), std::string::npos) << pnl.dump();
}

std::vector<AmountReader> amount_readers() {
  return {
      {"Kraken",
       [](const BadAmount& bad) {
         KrakenRig rig;
         auto& k = rig.rest_only();
         rig.fake->set_balance("XXBT", 0.5);
         k.ledger().set("BTC/USD", brokers::kraken::LedgerFields{0.5, 100000.0, std::string("OSTOP-1")});
         const std::string before = slurp(rig.ledger_file());
         const std::string amount = bad.duplicated ? R"("0.5","XXBT":"0")" : bad.value;
         FakeKraken::Fault f;
         f.body = R"({"error":[],"result":{"ZUSD":"100000.0000","XXBT":)" + amount + "}}";
         f.times = -1;
         rig.fake->fault("/0/private/Balance", f);
         ::testing::internal::CaptureStdout();
         expect_unknown(k.get_pnl("BTC"));
         const Json close = k.close_position("BTC");
         ::testing::internal::GetCapturedStdout();
         EXPECT_EQ(close["flat"], false);
         EXPECT_EQ(rig.fake->calls("/0/private/AddOrder"), 0u);
         EXPECT_EQ(slurp(rig.ledger_file()), before);  // cost and stop id kept on disk
       }},
      {"Oanda",
       [](const BadAmount& bad) {
         FakeOanda fake;
         fake.set_price("EUR_USD", "1.08500", "1.08520");
         const std::string units = bad.duplicated ? R"("10000","units":"0")" : bad.value;
         ScriptedAnswer a;
         a.body = R"({"position":{"instrument":"EUR_USD","long":{"units":)" + units +
                  R"(,"averagePrice":"1.08000","unrealizedPL":"5.0"},"short":{"units":"0","unrealizedPL":"0"}},)"
                  R"("lastTransactionID":"6001"})";
         fake.http().script("GET", OANDA_ACCT + "/positions/EUR_USD", a);
         brokers::OandaBroker::Options opt;
         opt.base_practice = opt.base_live = fake.base_url();
         opt.log = [](brokers::oanda::LogLevel, const std::string&) {};
         brokers::OandaBroker b(opt);
         ASSERT_TRUE(b.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
         expect_unknown(b.get_forex_pnl("EURUSD"));
         const Json close = b.close_forex_position("EURUSD", "long");
         EXPECT_EQ(close["flat"], false) << close.dump();
       }},
  };
}

TEST(VenueAnswers, AnAmountThatDoesNotReadIsUnknownNeverFlat) {
  for (const auto& reader : amount_readers())
    for (const auto& bad : bad_amounts()) {
      SCOPED_TRACE(std::string(reader.venue) + " / " + bad.name);
      reader.check(bad);
    }
}

// ---- the order contract: every entry point refuses a bad argument before anything is sent.

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// One entry point: `call(symbol, qty, p1, p2, p3)`; `prices` of the p's are its prices.
struct EntryPoint {
  const char* name;
  int prices;
  bool takes_qty;
  std::function<Json(const std::string&, double, double, double, double)> call;
};

// A venue's adapter against its fake, connected; `requests` counts what the fake received.
struct VenueRig {
  const char* venue;
  std::string symbol;    // a symbol the venue knows
  double good[4];        // a sound quantity and prices
  std::function<size_t()> requests;
  std::vector<EntryPoint> points;
  std::shared_ptr<void> keep;  // the fake and the adapter
};

VenueRig kraken_rig() {
  auto rig = std::make_shared<KrakenRig>();
  auto& k = rig->rest_only();
  auto* f = rig->fake.get();
  VenueRig v{"Kraken", "BTC", {0.01, 100000, 95000, 110000}, [f] { return f->http().requests().size(); }, {}, rig};
  v.points = {
      {"place_bracket_order", 3, true, [&k](auto& s, double q, double a, double b, double c) { return k.place_bracket_order(s, q, a, b, c); }},
      {"place_limit_order", 1, true, [&k](auto& s, double q, double a, double, double) { return k.place_limit_order(s, q, a); }},
      {"set_stop_order", 1, true, [&k](auto& s, double q, double a, double, double) { return k.set_stop_order(s, q, a); }},
      {"partial_close", 0, true, [&k](auto& s, double q, double, double, double) { return k.partial_close(s, q); }},
      {"close_position", 0, false, [&k](auto& s, double, double, double, double) { return k.close_position(s); }},
  };
  return v;
}

VenueRig oanda_rig() {
  struct Rig {
    FakeOanda fake;
    std::unique_ptr<brokers::OandaBroker> b;
  };
  auto rig = std::make_shared<Rig>();
  rig->fake.set_price("EUR_USD", "1.08500", "1.08520");
  rig->fake.set_position("EUR_USD", 10000, 1.08, 0, 0);
  brokers::OandaBroker::Options opt;
  opt.base_practice = opt.base_live = rig->fake.base_url();
  opt.log = [](brokers::oanda::LogLevel, const std::string&) {};
  rig->b = std::make_unique<brokers::OandaBroker>(opt);
  EXPECT_TRUE(rig->b->connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).first);
  brokers::OandaBroker& b = *rig->b;
  auto* f = &rig->fake;
  VenueRig v{"Oanda", "EURUSD", {10000, 1.0852, 1.0800, 1.0950}, [f] { return f->http().requests().size(); }, {}, rig};
  brokers::BrokerAdapter& a = b;
  v.points = {
      {"place_forex_order", 3, true, [&b](auto& s, double q, double e, double st, double t) { return b.place_forex_order(s, q, "long", e, st, t); }},
      {"place_forex_order LIMIT", 3, true, [&b](auto& s, double q, double e, double st, double t) { return b.place_forex_order(s, q, "long", e, st, t, "LIMIT"); }},
      {"partial_close", 0, true, [&a](auto& s, double q, double, double, double) { return a.partial_close(s, q); }},
      {"close_forex_position", 0, false, [&b](auto& s, double, double, double, double) { return b.close_forex_position(s, "long"); }},
  };
  return v;
}

VenueRig ibkr_rig() {
  struct Rig {
    TempDir dir;
    platform::FakeClock clock{platform::from_epoch(1766323681.0)};
    FakeTws fake;
    std::unique_ptr<brokers::IBKRManager> ib;
  };
  auto rig = std::make_shared<Rig>();
  core::set_config_path(rig->dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  rig->clock.set_io_grace(500ms);
  rig->fake.add_contract({"ABCD", 1001});
  rig->fake.set_positions({{"DU111111", "ABCD", 1001, "1000", "2.0"}});
  rig->clock.set(platform::eastern_to_wall(2025, 12, 22, 10, 15));
  rig->ib = std::make_unique<brokers::IBKRManager>(rig->clock, brokers::IBKRManager::Options{});
  EXPECT_TRUE(rig->ib->connect("127.0.0.1", rig->fake.port()).first);
  brokers::IBKRManager& ib = *rig->ib;
  auto* f = &rig->fake;
  // Orders (3) and contract details (9): nothing of the kind may go.
  VenueRig v{"IBKR", "ABCD", {100, 5.0, 4.0, 6.0}, [f] { return f->count(3) + f->count(9); }, {}, rig};
  v.points = {
      {"place_bracket_order", 3, true, [&ib](auto& s, double q, double a, double b, double c) { return ib.place_bracket_order(s, q, a, b, c); }},
      {"place_limit_order", 1, true, [&ib](auto& s, double q, double a, double, double) { return ib.place_limit_order(s, q, a); }},
      {"set_stop_order", 1, true, [&ib](auto& s, double q, double a, double, double) { return ib.set_stop_order(s, q, a); }},
      {"partial_close", 0, true, [&ib](auto& s, double q, double, double, double) { return ib.partial_close(s, q); }},
  };
  return v;
}

TEST(VenueAnswers, EveryEntryPointRefusesABadArgumentAndSendsNothing) {
  const double bad_numbers[] = {-1.0, 0.0, NaN, Inf, -Inf};
  const std::vector<std::string> bad_symbols = {std::string("BTC\0USD", 7), "BTC\"USD", "BTC'USD", "BTC\nUSD",
                                                std::string(200, 'B'), "BTC&x=1", "../x", ""};
  for (auto make : {kraken_rig, oanda_rig, ibkr_rig}) {
    VenueRig v = make();
    ::testing::internal::CaptureStdout();
    const size_t before = v.requests();
    for (const auto& ep : v.points) {
      auto expect_refused = [&](const Json& r, const std::string& what) {
        EXPECT_EQ(r["ok"], false) << v.venue << " " << ep.name << " " << what << " " << r.dump();
        EXPECT_NE(r["message"].get<std::string>().find("invalide"), std::string::npos)
            << v.venue << " " << ep.name << " " << what << " " << r.dump();
        if (r.contains("flat")) EXPECT_EQ(r["flat"], false) << v.venue << " " << ep.name << " " << what;
      };
      const double* g = v.good;
      if (ep.takes_qty)
        for (double q : bad_numbers) expect_refused(ep.call(v.symbol, q, g[1], g[2], g[3]), "qty " + std::to_string(q));
      for (int slot = 1; slot <= ep.prices; ++slot)
        for (double p : bad_numbers) {
          double x[] = {g[0], g[1], g[2], g[3]};
          x[slot] = p;
          expect_refused(ep.call(v.symbol, x[0], x[1], x[2], x[3]),
                         "price " + std::to_string(slot) + "=" + std::to_string(p));
        }
      for (const auto& s : bad_symbols) expect_refused(ep.call(s, g[0], g[1], g[2], g[3]), "symbol " + shown_symbol_for_test(s));
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.requests(), before) << v.venue << ": the venue received a request";
  }
}

// ---- feed values: no print at no price or of no size is stored, no crossed or negative ticker is
// served.

struct PrintCase {
  const char* name;
  Json price, qty;
  bool far_time;  // a time a year from now
  bool kept;
};

std::vector<PrintCase> print_cases() {
  return {{"sound", 100000.5, 0.25, false, true},   {"price 0", 0.0, 0.25, false, false},
          {"price -1", -1.0, 0.25, false, false},   {"price -0", "-0", 0.25, false, false},
          {"qty 0", 100000.0, 0.0, false, false},   {"qty -0", 100000.0, "-0", false, false},
          {"qty -0.5", 100000.0, -0.5, false, false}, {"time far from now", 100001.0, 0.1, true, true}};
}

struct TickerCase {
  const char* name;
  double last, bid, ask;
};
const TickerCase BAD_TICKERS[] = {{"bid above ask", 100000, 100010, 100000}, {"negative bid", 100000, -1, 100010},
                                  {"negative ask", 100000, 99990, -5}, {"negative last", -100000, 99990, 100010}};

struct FeedReader {
  const char* venue;
  // Pushes the prints through the venue's fake socket and checks the buffer; then each ticker.
  std::function<void()> check;
};

std::vector<FeedReader> feed_readers() {
  return {{"Kraken", [] {
             KrakenRig rig;
             auto& kr = rig.connected();
             ASSERT_TRUE(kr.subscribe_symbol("BTC"));
             const auto cases = print_cases();
             Json items = Json::array();
             for (size_t i = 0; i < cases.size(); ++i)
               items.push_back(Json{{"symbol", "BTC/USD"}, {"side", "buy"}, {"price", cases[i].price},
                                    {"qty", cases[i].qty}, {"ord_type", "market"}, {"trade_id", 100 + i},
                                    {"timestamp", cases[i].far_time ? "2027-12-27T06:00:00Z" : "2024-11-21T08:48:00Z"}});
             rig.fake->push(Json{{"channel", "trade"}, {"type", "update"}, {"data", items}});
             const size_t kept = std::count_if(cases.begin(), cases.end(), [](const auto& c) { return c.kept; });
             ASSERT_TRUE(FakeWsServer::wait([&] { return kr.ts_buffer()->size("BTC/USD") == kept; }));
             for (const auto& t : kr.ts_buffer()->copy("BTC/USD")) {
               const auto& c = cases.at(static_cast<size_t>(*t.seq - 100));
               EXPECT_TRUE(c.kept) << c.name;
               EXPECT_GT(t.price, 0) << c.name;
               EXPECT_GT(t.qty, 0) << c.name;
               if (c.far_time) EXPECT_NEAR(t.ts, rig.clock.epoch(), 5.0) << c.name;  // the arrival
             }
             for (const auto& tk : BAD_TICKERS) {
               SCOPED_TRACE(tk.name);
               // A sound ticker first, so a bad one would replace a served quote.
               rig.fake->push(Json{{"channel", "ticker"}, {"type", "update"},
                                   {"data", Json{{"symbol", "BTC/USD"}, {"last", 100000.0}, {"bid", 99990.0},
                                                 {"ask", 100010.0}, {"volume", 10.0}, {"change_pct", 1.0},
                                                 {"high", 101000.0}, {"low", 99000.0}}}});
               ASSERT_TRUE(FakeWsServer::wait([&] { return kr.get_quote("BTC").value("source", "") == "Kraken_WS"; }));
               rig.fake->push(Json{{"channel", "ticker"}, {"type", "update"},
                                   {"data", Json{{"symbol", "BTC/USD"}, {"last", tk.last}, {"bid", tk.bid},
                                                 {"ask", tk.ask}, {"volume", 10.0}, {"change_pct", 1.0},
                                                 {"high", 101000.0}, {"low", 99000.0}}}});
               ASSERT_TRUE(FakeWsServer::wait([&] { return kr.get_quote("BTC").value("source", "") != "Kraken_WS"; }));
               const Json q = kr.get_quote("BTC");
               if (q.contains("bid")) EXPECT_LE(q["bid"].get<double>(), q["ask"].get<double>()) << q.dump();
               rig.clock.advance(std::chrono::seconds(3));  // the next REST fallback may go
             }
           }}};
}

TEST(VenueAnswers, FeedValuesThatCannotBeTradesOrQuotesNeverReachTheBuffersOrTheQuotes) {
  for (const auto& f : feed_readers()) {
    SCOPED_TRACE(f.venue);
    ::testing::internal::CaptureStdout();
    f.check();
    ::testing::internal::GetCapturedStdout();
  }
}

// ---- keys: a venue that quotes the credentials back in every refusal; they reach no line and no
// answer.

struct KeyQuoter {
  const char* venue;
  std::vector<std::string> secrets;
  // Runs every operation against a fake that quotes `secrets` back; answers every answer's text.
  std::function<std::string()> run;
};

std::vector<KeyQuoter> key_quoters() {
  return {
      {"Kraken", {FakeKraken::KEY, FakeKraken::SECRET},
       [] {
         KrakenRig rig;
         FakeKraken::Fault f;
         f.error = std::string("EAPI:Invalid key ") + FakeKraken::KEY + " (secret " + FakeKraken::SECRET + ")";
         f.times = -1;
         std::string out;
         {
           brokers::KrakenManager k(rig.clock, rig.options());
           rig.fake->fault("/0/private/Balance", f);
           out += k.connect(FakeKraken::KEY, FakeKraken::SECRET).second;
         }
         auto& k = rig.rest_only();
         for (const char* path : {"/0/private/AddOrder", "/0/private/OpenOrders", "/0/private/QueryOrders",
                                  "/0/private/CancelOrder", "/0/private/TradesHistory"})
           rig.fake->fault(path, f);
         for (const Json& a : {k.get_pnl("BTC"), k.place_bracket_order("BTC", 0.01, 100000, 95000, 110000),
                               k.place_limit_order("BTC", 0.01, 90000), k.partial_close("BTC", 0.01),
                               k.close_position("BTC"), k.set_stop_order("BTC", 0.01, 95000), k.get_fills("BTC"),
                               k.get_open_position("BTC")})
           out += a.dump();
         return out;
       }},
      {"Oanda", {FakeOanda::TOKEN},
       [] {
         FakeOanda fake;
         fake.set_price("EUR_USD", "1.08500", "1.08520");
         brokers::OandaBroker::Options opt;
         opt.base_practice = opt.base_live = fake.base_url();
         std::string logged;
         opt.log = [&logged](brokers::oanda::LogLevel, const std::string& line) { logged += line + "\n"; };
         brokers::OandaBroker b(opt);
         ScriptedAnswer quoted;
         quoted.status = 400;
         quoted.body = Json{{"errorMessage", std::string("Invalid token ") + FakeOanda::TOKEN}}.dump();
         fake.http().script("GET", OANDA_ACCT, quoted);
         std::string out = b.connect(FakeOanda::TOKEN, FakeOanda::ACCOUNT).second + b.status_label();
         fake.http().on_any([quoted](const RecordedRequest&) { return quoted; });
         out += b.get_forex_pnl("EURUSD").dump() + b.get_forex_quote("EURUSD").dump() +
                b.place_forex_order("EURUSD", 1000, "long", 1.0852, 1.08, 1.09).dump() +
                b.close_forex_position("EURUSD").dump() + b.cancel_order("6001").dump() +
                b.get_forex_board().dump();
         return out + logged;
       }},
  };
}

TEST(VenueAnswers, ARefusalThatQuotesTheKeyShowsItNowhere) {
  for (const auto& q : key_quoters()) {
    SCOPED_TRACE(q.venue);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string answers = q.run();
    const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(answers.find("***"), std::string::npos) << "the refusal's text was not shown: " << answers;
    for (const auto& secret : q.secrets) {
      EXPECT_EQ(answers.find(secret), std::string::npos) << answers;
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    }
  }
}

}  // namespace
}  // namespace zetrona::testing
