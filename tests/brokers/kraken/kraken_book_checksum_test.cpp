// The version 2 book checked against the venue's checksum: the documented example, a thousand
// random sequences whose checksums the independent client ccxt computed, a missed update found and
// mended with a fresh snapshot through the fake exchange's socket, and crossing updates that never
// leave the book crossed.
#include "brokers/kraken/kraken_feed_reader.hpp"
#include "fakes/node_interop.hpp"
#include "kraken_rig.hpp"

#include <fstream>
#include <random>

namespace zetrona::testing {
namespace {

using brokers::kraken::Book;
using brokers::kraken::FeedLevel;
using brokers::kraken::read_feed_in_place;

// The example of the venue's checksum guide: ten levels a side, texts as sent.
const std::vector<std::pair<const char*, const char*>> DOC_BIDS{
    {"45283.5", "0.10000000"}, {"45283.4", "1.54582015"}, {"45282.1", "0.10000000"}, {"45281.0", "0.10000000"},
    {"45280.3", "1.54592586"}, {"45279.0", "0.07990000"}, {"45277.6", "0.03310103"}, {"45277.5", "0.30000000"},
    {"45277.3", "1.54602737"}, {"45276.6", "0.15445238"}};
const std::vector<std::pair<const char*, const char*>> DOC_ASKS{
    {"45285.2", "0.00100000"}, {"45286.4", "1.54571953"}, {"45286.6", "1.54571109"}, {"45289.6", "1.54560911"},
    {"45290.2", "0.15890660"}, {"45291.8", "1.54553491"}, {"45294.7", "0.04454749"}, {"45296.1", "0.35380000"},
    {"45297.5", "0.09945542"}, {"45299.5", "0.18772827"}};
constexpr std::uint32_t DOC_CHECKSUM = 3310070434u;

// A book message with its levels written as `quote` wants (numbers as raw tokens, or texts).
std::string book_text(const char* type, const std::vector<std::pair<std::string, std::string>>& bids,
                      const std::vector<std::pair<std::string, std::string>>& asks, std::optional<std::uint32_t> sum,
                      bool quote = false) {
  auto side = [&](const auto& levels) {
    std::string s = "[";
    for (const auto& [p, q] : levels) {
      if (s.size() > 1) s += ",";
      s += quote ? "{\"price\":\"" + p + "\",\"qty\":\"" + q + "\"}" : "{\"price\":" + p + ",\"qty\":" + q + "}";
    }
    return s + "]";
  };
  std::string t = std::string(R"({"channel":"book","type":")") + type + R"(","data":[{"symbol":"BTC/USD","bids":)" +
                  side(bids) + ",\"asks\":" + side(asks);
  if (sum) t += ",\"checksum\":" + std::to_string(*sum);
  return t + R"(,"timestamp":"2024-11-21T08:48:00.123456Z"}]})";
}

std::vector<std::pair<std::string, std::string>> doc(const std::vector<std::pair<const char*, const char*>>& l) {
  return {l.begin(), l.end()};
}

TEST(KrakenBookChecksum, TheVenuesDocumentedExampleGivesItsChecksumFromNumbersAndFromTexts) {
  EXPECT_EQ(brokers::kraken::checksum_digits("0.00100000"), "100000");
  EXPECT_EQ(brokers::kraken::checksum_digits("45285.2"), "452852");
  for (bool quote : {false, true}) {
    auto m = read_feed_in_place(book_text("snapshot", doc(DOC_BIDS), doc(DOC_ASKS), DOC_CHECKSUM, quote), 0);
    ASSERT_TRUE(m);
    Book b;
    b.snapshot_levels(m->books[0].bids, m->books[0].asks);
    EXPECT_EQ(b.checksum(), DOC_CHECKSUM) << quote;
    EXPECT_EQ(m->books[0].checksum, DOC_CHECKSUM);
  }
}

TEST(KrakenBookChecksum, AThousandRandomSequencesMatchTheChecksumsCcxtComputed) {
  ASSERT_TRUE(node_package_ready("ccxt"));
  TempDir dir;
  const std::string file = (dir / "sequences.txt").string();
  const std::string out = run_node_script("kraken_book_checksums.js", {"1000", "20260101", file});
  ASSERT_NE(out.find("\"sequences\":1000"), std::string::npos) << out;
  std::ifstream in(file);
  size_t sequences = 0, messages = 0, mismatches = 0;
  std::map<std::string, Book> books;
  std::string first_mismatch;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      ++sequences;
      continue;
    }
    auto m = read_feed_in_place(line, 0);
    ASSERT_TRUE(m) << line;
    ASSERT_EQ(m->books.size(), 1u);
    const auto& item = m->books[0];
    Book& b = books[item.symbol];
    if (m->snapshot)
      b.snapshot_levels(item.bids, item.asks);
    else
      b.update_levels(item.bids, item.asks);
    ++messages;
    if (b.checksum() != item.checksum) {
      if (first_mismatch.empty()) first_mismatch = line;
      ++mismatches;
    }
  }
  EXPECT_EQ(sequences, 1000u);
  EXPECT_GT(messages, 10000u);
  EXPECT_EQ(mismatches, 0u) << first_mismatch;
}

// The venue's side of the test: its book with the texts it sends, and its checksum.
struct VenueBook {
  std::map<double, std::pair<std::string, std::string>, std::greater<double>> bids;
  std::map<double, std::pair<std::string, std::string>> asks;
  void set(bool bid, const std::string& p, const std::string& q) {
    const double price = std::stod(p);
    if (std::stod(q) == 0) {
      bid ? (void)bids.erase(price) : (void)asks.erase(price);
      return;
    }
    if (bid)
      bids[price] = {p, q};
    else
      asks[price] = {p, q};
    while (bids.size() > 10) bids.erase(std::prev(bids.end()));
    while (asks.size() > 10) asks.erase(std::prev(asks.end()));
  }
  Json side(bool bid, bool pairs = false) const {
    Json out = Json::array();
    auto add = [&](const auto& m) {
      for (const auto& [_, l] : m)
        out.push_back(pairs ? Json::array({l.first, l.second}) : Json{{"price", l.first}, {"qty", l.second}});
    };
    bid ? add(bids) : add(asks);
    return out;
  }
  std::uint32_t checksum() const { return FakeKraken::book_checksum(side(true), side(false)); }
};

TEST(KrakenBookChecksum, AMissedUpdateDropsTheBookAndAsksTheVenueForAFreshSnapshot) {
  KrakenRig rig;
  auto& kr = rig.connected();
  ASSERT_TRUE(kr.subscribe_symbol("BTC"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->subscribes("book", "BTC/USD") == 1; }));
  VenueBook venue;
  for (const auto& [p, q] : DOC_BIDS) venue.set(true, p, q);
  for (const auto& [p, q] : DOC_ASKS) venue.set(false, p, q);
  ::testing::internal::CaptureStdout();
  rig.fake->push_text(book_text("snapshot", doc(DOC_BIDS), doc(DOC_ASKS), DOC_CHECKSUM));
  auto update = [&](bool bid, const std::string& p, const std::string& q, bool sent) {
    venue.set(bid, p, q);
    const std::vector<std::pair<std::string, std::string>> one{{p, q}}, none;
    if (sent) rig.fake->push_text(book_text("update", bid ? one : none, bid ? none : one, venue.checksum()));
  };
  update(true, "45284.0", "0.50000000", true);  // a better bid, checksum right
  ASSERT_TRUE(FakeWsServer::wait([&] {
    auto s = kr.get_l2_snapshot("btc");
    return s && s->bids.front().price == 45284.0;
  }));
  EXPECT_EQ(kr.get_l2_snapshot("btc")->bids.size(), 10u);
  update(false, "45285.2", "0", false);  // lost on the way: the best ask went
  venue.set(true, "45283.5", "0.20000000");
  rig.fake->set_book("BTC/USD", venue.side(true, true), venue.side(false, true));  // what a new subscription gets
  rig.fake->push_text(book_text("update", {{"45283.5", "0.20000000"}}, {}, venue.checksum()));  // our book still holds the old best ask
  ASSERT_TRUE(FakeWsServer::wait([&] { return rig.fake->subscribes("book", "BTC/USD") == 2; }));
  ASSERT_TRUE(FakeWsServer::wait([&] {
    auto s = kr.get_l2_snapshot("btc");
    return s && s->asks.front().price == 45286.4;
  }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Kraken book BTC/USD : checksum "), std::string::npos) << out;
  EXPECT_NE(out.find("carnet abandonné, nouveau snapshot demandé"), std::string::npos) << out;
  std::vector<std::string> methods;
  for (const auto& m : rig.fake->socket_messages())
    if (m["params"].value("channel", "") == "book") methods.push_back(m.value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"subscribe", "unsubscribe", "subscribe"}));
  auto snap = *kr.get_l2_snapshot("btc");
  EXPECT_EQ(snap.bids[1].price, 45283.5);
  EXPECT_EQ(snap.bids[1].qty, 0.2);
  EXPECT_EQ(snap.asks.size(), 9u);
}

// A venue that keeps sending a book that does not check is not asked in a loop: again at once,
// then after 2 s and 4 s of the adapter's clock; then the symbol keeps its trades without a book,
// said once, and its book is asked every 300 s. A book that holds 60 s starts the count again.
TEST(KrakenBookChecksum, ABookThatNeverChecksIsAskedAgainAtAGrowingPaceThenKeptWithoutABook) {
  KrakenRig rig;
  auto& kr = rig.connected();
  VenueBook venue;
  for (const auto& [p, q] : DOC_BIDS) venue.set(true, p, q);
  for (const auto& [p, q] : DOC_ASKS) venue.set(false, p, q);
  rig.fake->set_book("BTC/USD", venue.side(true, true), venue.side(false, true));
  rig.fake->set_book_checksum_wrong("BTC/USD", true);
  auto asked = [&] { return rig.fake->subscribes("book", "BTC/USD"); };
  // Every message the fake sent before is read once this trade's print is in the buffer.
  long long trade_id = 0;
  auto settle = [&] {
    const long long id = ++trade_id;
    rig.fake->push_text(R"({"channel":"trade","type":"update","data":[{"symbol":"BTC/USD","side":"buy","price":45284.0,)"
                        R"("qty":0.01,"ord_type":"market","trade_id":)" + std::to_string(id) +
                        R"(,"timestamp":"2024-11-21T08:48:00.123456Z"}]})");
    return FakeWsServer::wait([&] {
      const auto prints = kr.ts_buffer()->copy("BTC/USD");
      return !prints.empty() && prints.back().seq && *prints.back().seq == id;
    });
  };
  // The adapter's clock moves on, then a heartbeat (the venue sends one every second).
  auto later = [&](double s) {
    rig.clock.advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s)));
    rig.fake->push_text(R"({"channel":"heartbeat"})");
    return settle();
  };
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(kr.subscribe_symbol("BTC"));
  ASSERT_TRUE(FakeWsServer::wait([&] { return asked() == 2; }));  // the first bad snapshot: asked at once
  struct Step {
    double after;  // seconds of the clock
    std::size_t asked;
  };
  // Each pause ends between two steps, never on one: 2 s after 0, 4 s after 2.1, then 300 s.
  for (const Step& step : {Step{0, 2}, Step{1.9, 2}, Step{0.2, 3}, Step{3.8, 3}, Step{0.3, 4}, Step{299, 4},
                           Step{1.1, 5}, Step{299.5, 5}}) {
    ASSERT_TRUE(later(step.after));
    ASSERT_TRUE(FakeWsServer::wait([&] { return asked() >= step.asked; }));
    ASSERT_TRUE(settle());  // the snapshot the ask brought is read
    ASSERT_EQ(asked(), step.asked) << "after " << step.after << " s";
    EXPECT_FALSE(kr.get_l2_snapshot("btc"));
  }
  // The venue mends its book: the next slow ask brings a book that checks.
  rig.fake->set_book_checksum_wrong("BTC/USD", false);
  ASSERT_TRUE(later(0.6));
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr.get_l2_snapshot("btc").has_value(); }));
  EXPECT_EQ(asked(), 6u);
  // Held past 60 s: a later miss is asked again at once.
  ASSERT_TRUE(later(61));
  rig.fake->push_text(book_text("update", {}, {}, venue.checksum()));
  rig.fake->push_text(book_text("update", {}, {}, venue.checksum() ^ 1u));
  ASSERT_TRUE(FakeWsServer::wait([&] { return asked() == 7; }));
  ASSERT_TRUE(FakeWsServer::wait([&] { return kr.get_l2_snapshot("btc").has_value(); }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("carnet abandonné, nouveau snapshot demandé\n"), 2u) << out;
  EXPECT_EQ(count("carnet abandonné, nouveau snapshot demandé dans 2 s (essai 2/3)"), 1u) << out;
  EXPECT_EQ(count("carnet abandonné, nouveau snapshot demandé dans 4 s (essai 3/3)"), 1u) << out;
  EXPECT_EQ(count("carnet abandonné : 3 snapshots de suite sans checksum juste — symbole gardé sans carnet, "
                  "nouvel essai toutes les 300 s"),
            1u)
      << out;
  EXPECT_EQ(count("carnet abandonné : toujours faux — symbole gardé sans carnet, nouvel essai dans 300 s"), 1u) << out;
}

std::vector<FeedLevel> lv(std::initializer_list<std::pair<double, double>> l) {
  std::vector<FeedLevel> out;
  for (const auto& [p, q] : l) out.push_back({p, q, Json(p).dump(), Json(q).dump()});
  return out;
}

std::vector<double> prices(const std::vector<brokers::DepthLevel>& side) {
  std::vector<double> out;
  for (const auto& l : side) out.push_back(l.price);
  return out;
}

TEST(KrakenBook, ACrossingUpdateRemovesWhatItCrossesOnceTheWholeMessageIsApplied) {
  struct Case {
    const char* what;
    std::vector<FeedLevel> bids, asks;
    std::vector<double> want_bids, want_asks;
  };
  // Before each case: bids 100, 99, 98; asks 101, 102, 103.
  const std::vector<Case> cases{
      {"a bid through two asks", lv({{102, 1}}), {}, {102, 100, 99, 98}, {103}},
      {"an ask through the best bid", {}, lv({{99.5, 1}}), {99, 98}, {99.5, 101, 102, 103}},
      {"a bid at the best ask", lv({{101, 1}}), {}, {101, 100, 99, 98}, {102, 103}},
      {"a cross the same message takes back", lv({{103, 1}, {103, 0}}), {}, {100, 99, 98}, {101, 102, 103}},
      {"both sides: the ask, set after the bids, wins", lv({{102, 1}}), lv({{100.5, 1}}), {100, 99, 98}, {100.5, 101, 102, 103}},
  };
  for (const auto& c : cases) {
    Book b;
    b.snapshot({{100, 1}, {99, 1}, {98, 1}}, {{101, 1}, {102, 1}, {103, 1}});
    b.update_levels(c.bids, c.asks);
    EXPECT_EQ(prices(b.top_bids()), c.want_bids) << c.what;
    EXPECT_EQ(prices(b.top_asks()), c.want_asks) << c.what;
  }
  // Random updates, crossing or not: never crossed, never a level at or below 0, ten a side.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> tick(1, 400), n(1, 4), coin(0, 3);
  Book b;
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::pair<double, double>> bids, asks;
    for (int k = n(rng); k > 0; --k) {
      auto& side = coin(rng) % 2 ? bids : asks;
      side.emplace_back(tick(rng) * 0.25, coin(rng) == 0 ? 0.0 : tick(rng) * 0.01);
    }
    b.update(bids, asks);
    const auto tb = b.top_bids(), ta = b.top_asks();
    ASSERT_LE(tb.size(), 10u);
    ASSERT_LE(ta.size(), 10u);
    if (!tb.empty() && !ta.empty()) ASSERT_LT(tb.front().price, ta.front().price) << i;
    for (const auto& l : tb) ASSERT_TRUE(l.price > 0 && l.qty > 0);
    for (const auto& l : ta) ASSERT_TRUE(l.price > 0 && l.qty > 0);
  }
}

}  // namespace
}  // namespace zetrona::testing
