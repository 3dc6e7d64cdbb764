// Hot paths of the Kraken adapter against the fake exchange on loopback.
// - BM_BookFile/full, BM_BookFile/live, BM_TradeFile: the messages of one file (a snapshot and
//   2,000 updates of 10 levels a side; a snapshot and 2,000 live-like updates of 1 to 3 levels;
//   2,000 trade messages of 5 prints), each decoded and applied to the book (checksum verified) or
//   the trade buffer as the socket thread does. Beside it, in the same run on the same file, the
//   independent client ccxt's own handlers reading the file offline (tests/node/kraken_feed_bench.js).
//   Both sides are timed pass by pass over the file on the wall clock, each while the other is not
//   running, in six rounds of 0.8 s a side: `ours_best_per_s`/`ccxt_best_per_s` are the best passes
//   (messages per second), the `_median_` counters the median ones, `x_best` and `x_median` our
//   figure over theirs. The benchmark needs node and ccxt (scripts/install-node-deps) and fails
//   without them.
// - BM_BookMessage / BM_TradeMessage: one message read through the parsed document (the reader
//   that takes what the in-place reader leaves), for comparison.
// - BM_TsEpoch, BM_Sign, BM_CachedQuote: `_ts_epoch` of a 9-digit time, the request signature, and
//   get_quote answered from the feed's ticker.
// - BM_Soak/60 (BM_Soak/5 for a quick check): 10 symbols, 2,000 book and 1,000 trade messages a
//   second in all through the fake's socket, 4 readers copying every symbol's buffer and book 10
//   times a second. Reported: seq_gaps (holes or repeats in each symbol's `trade_id` sequence seen
//   by a watcher that polls every buffer; must be 0), prints_lost, and delay_us_p50/p99 from the
//   fake's write of a trade message to the first copy that holds its prints.
#include "brokers/kraken/kraken_manager.hpp"
#include "fakes/fake_kraken.hpp"

#include "brokers/kraken/kraken_feed_reader.hpp"
#include "build_paths.hpp"
#include "platform/numbers.hpp"

#include "feed_soak.hpp"
#include "peer_passes.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace zetrona;
using Steady = std::chrono::steady_clock;

struct Rig {
  platform::FakeClock clock{platform::from_epoch(1732178880.0)};
  testing::FakeKraken fake{clock};
  std::unique_ptr<brokers::KrakenManager> kr;
  Rig() {
    for (int i = 0; i < 10; ++i) {
      const std::string b = "S" + std::to_string(i);
      fake.set_pair(b + "USD", Json{{"altname", b + "USD"}, {"wsname", b + "/USD"}, {"base", b}, {"quote", "ZUSD"},
                                   {"lot_decimals", 8}, {"pair_decimals", 2}, {"ordermin", "0.1"}, {"costmin", "0.5"},
                                   {"status", "online"}});
    }
    brokers::KrakenManager::Options o;
    o.rest_base = fake.rest_base();
    o.ws_public = fake.ws_url();
    o.ledger_path = std::filesystem::temp_directory_path() / ("kraken_bench_" + std::to_string(::getpid()) + ".json");
    kr = std::make_unique<brokers::KrakenManager>(clock, o);
    kr->connect(testing::FakeKraken::KEY, testing::FakeKraken::SECRET);
    testing::FakeWsServer::wait([&] { return kr->_ws_ready(); });
  }
  ~Rig() {
    kr->disconnect();
    std::error_code ec;
    std::filesystem::remove(kr->ledger().path(), ec);
  }
};

std::string book_message(int i) {
  Json b = Json::array(), a = Json::array();
  for (int k = 0; k < 10; ++k) {
    b.push_back(Json{{"price", 100.0 - k * 0.1 - (i % 7) * 0.01}, {"qty", 1.25}});
    a.push_back(Json{{"price", 100.1 + k * 0.1 + (i % 7) * 0.01}, {"qty", 0.75}});
  }
  return Json{{"channel", "book"}, {"type", "update"},
              {"data", Json::array({Json{{"symbol", "BTC/USD"}, {"bids", b}, {"asks", a},
                                         {"timestamp", "2024-11-21T08:48:00.123456Z"}}})}}
      .dump();
}

// ---- the files both clients read

using Levels = std::vector<std::pair<double, double>>;

std::string book_text(const char* type, const Levels& bids, const Levels& asks, std::optional<std::uint32_t> sum) {
  auto side = [](const Levels& l) {
    std::string s = "[";
    for (const auto& [p, q] : l) {
      if (s.size() > 1) s += ",";
      s += "{\"price\":" + platform::format_fixed(p, 2) + ",\"qty\":" + platform::format_fixed(q, 8) + "}";
    }
    return s + "]";
  };
  std::string t = std::string(R"({"channel":"book","type":")") + type + R"(","data":[{"symbol":"BTC/USD","bids":)" +
                  side(bids) + ",\"asks\":" + side(asks);
  if (sum) t += ",\"checksum\":" + std::to_string(*sum);
  return t + R"(,"timestamp":"2024-11-21T08:48:00.123456Z"}]})";
}

// A snapshot and 2,000 updates, each stamped with the checksum of the book it leaves.
std::vector<std::string> book_file(bool full) {
  std::mt19937 rng(42);
  brokers::kraken::Book book;
  std::vector<std::string> out;
  auto stamp = [&](const char* type, const Levels& bids, const Levels& asks) {
    auto m = brokers::kraken::read_feed_in_place(book_text(type, bids, asks, std::nullopt), 0);
    if (type[0] == 's')
      book.snapshot_levels(m->books[0].bids, m->books[0].asks);
    else
      book.update_levels(m->books[0].bids, m->books[0].asks);
    out.push_back(book_text(type, bids, asks, book.checksum()));
  };
  Levels bids, asks;
  for (int k = 0; k < 10; ++k) {
    bids.emplace_back(100.0 - k * 0.1, 1.25);
    asks.emplace_back(100.1 + k * 0.1, 0.75);
  }
  stamp("snapshot", bids, asks);
  std::uniform_int_distribution<int> ticks(0, 30), n(1, 3), coin(0, 3);
  for (int i = 0; i < 2000; ++i) {
    Levels b, a;
    if (full) {
      for (int k = 0; k < 10; ++k) {
        b.emplace_back(100.0 - k * 0.1 - (i % 7) * 0.01, 1.25 + (i % 5) * 0.01);
        a.emplace_back(100.1 + k * 0.1 + (i % 7) * 0.01, 0.75 + (i % 3) * 0.01);
      }
    } else {
      const auto top_b = book.top_bids(1), top_a = book.top_asks(1);
      const double bb = top_b.empty() ? 100.0 : top_b[0].price, ba = top_a.empty() ? 100.1 : top_a[0].price;
      for (int k = n(rng); k > 0; --k) {
        const bool bid = coin(rng) % 2 == 0;
        const double p = bid ? bb - ticks(rng) * 0.01 : ba + ticks(rng) * 0.01;
        (bid ? b : a).emplace_back(p, coin(rng) == 0 ? 0.0 : 0.01 * (1 + ticks(rng)));
      }
    }
    stamp("update", b, a);
  }
  return out;
}

Json trade_items_for_file(int i);

std::vector<std::string> trade_file() {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i)
    out.push_back(Json{{"channel", "trade"}, {"type", "update"},
                       {"data", trade_items_for_file(i)}}.dump());
  return out;
}

// One run of ccxt's handlers over the file at `path` for `seconds`: the rate of each of its passes,
// or the benchmark run ends with an error.
void ccxt_passes(const std::filesystem::path& path, double seconds, Passes& into) {
  const std::string cmd = "node " ZETRONA_SOURCE_DIR "/tests/node/kraken_feed_bench.js " + path.string() + " " +
                          std::to_string(seconds) + " 2>&1";
  std::string out;
  const Json j = peer_run(cmd, out);
  if (j.is_object() && take_rates(j, into)) return;
  std::fprintf(stderr, "kraken_feed_bench: ccxt's figure is needed beside ours (node and tests/node's packages: "
                       "scripts/install-node-deps): %s\n", out.c_str());
  std::exit(2);
}

// Our passes over `lines` for at least `seconds` of the wall clock, after one warm-up pass: every
// message read and applied as the socket thread does (each pass of a book file starts with its
// snapshot). Answers the time spent.
double our_passes(brokers::KrakenManager& kr, const std::vector<std::string>& lines, double seconds, Passes& into) {
  auto pass = [&] {
    for (const auto& l : lines) kr._on_message(l, 1732178885.0);
  };
  pass();
  double spent = 0;
  while (spent < seconds) {
    const auto t0 = Steady::now();
    pass();
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    into.rates.push_back(static_cast<double>(lines.size()) / s);
    spent += s;
  }
  return spent;
}

// Six rounds, each ccxt's run then ours, never both at once: a load that comes and goes on a shared
// machine falls on both sides. Compared: best pass against best pass, median against median.
void run_file(benchmark::State& st, const std::vector<std::string>& lines, const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() / ("kraken_bench_" + name + "_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream f(path);
    for (const auto& l : lines) f << l << "\n";
  }
  Rig rig;
  rig.kr->subscribe_symbol("btc");
  testing::FakeWsServer::wait([&] { return rig.kr->_subscribed_symbols().size() == 1; });
  Passes ours, theirs;
  double spent = 0;
  for (auto _ : st) {
    for (int round = 0; round < 6; ++round) {
      ccxt_passes(path, 0.8, theirs);
      spent += our_passes(*rig.kr, lines, 0.8, ours);
    }
    st.SetIterationTime(spent);
  }
  std::filesystem::remove(path);
  st.SetItemsProcessed(static_cast<std::int64_t>(ours.rates.size() * lines.size()));
  st.counters["ours_best_per_s"] = ours.best();
  st.counters["ours_median_per_s"] = ours.median();
  st.counters["ccxt_best_per_s"] = theirs.best();
  st.counters["ccxt_median_per_s"] = theirs.median();
  st.counters["x_best"] = ours.best() / theirs.best();
  st.counters["x_median"] = ours.median() / theirs.median();
  if (!rig.kr->get_l2_snapshot("btc") && name != "trades") st.SkipWithError("the book was dropped: a checksum did not match");
}

void BM_BookFile(benchmark::State& st) {
  const bool full = st.range(0) == 1;
  static const auto full_lines = book_file(true), live_lines = book_file(false);
  run_file(st, full ? full_lines : live_lines, full ? "full" : "live");
}
BENCHMARK(BM_BookFile)->ArgName("full")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_TradeFile(benchmark::State& st) {
  static const auto lines = trade_file();
  run_file(st, lines, "trades");
}
BENCHMARK(BM_TradeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

Json trade_items(const std::string& sym, long long first_id, int n, double price) {
  Json d = Json::array();
  for (int k = 0; k < n; ++k)
    d.push_back(Json{{"symbol", sym}, {"side", k % 2 ? "buy" : "sell"}, {"price", price}, {"qty", 0.01},
                     {"ord_type", "market"}, {"trade_id", first_id + k}, {"timestamp", "2024-11-21T08:48:00.123456789Z"}});
  return d;
}

Json trade_items_for_file(int i) { return trade_items("BTC/USD", 1 + 5LL * i, 5, 100.0 + (i % 11) * 0.01); }

void BM_BookMessage(benchmark::State& st) {
  Rig rig;
  rig.kr->subscribe_symbol("btc");
  std::vector<std::string> msgs;
  for (int i = 0; i < 64; ++i) msgs.push_back(book_message(i));
  size_t i = 0;
  for (auto _ : st) rig.kr->_on_message(msgs[i++ & 63], 1732178885.0, false);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BookMessage);

void BM_TradeMessage(benchmark::State& st) {
  Rig rig;
  rig.kr->subscribe_symbol("btc");
  const std::string msg = Json{{"channel", "trade"}, {"type", "update"}, {"data", trade_items("BTC/USD", 1, 5, 100.0)}}.dump();
  for (auto _ : st) rig.kr->_on_message(msg, 1732178885.0, false);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TradeMessage);

void BM_TsEpoch(benchmark::State& st) {
  const Json t("2024-11-21T08:48:00.123456789Z");
  for (auto _ : st) benchmark::DoNotOptimize(brokers::kraken::ts_epoch(t, 0.0));
}
BENCHMARK(BM_TsEpoch)->Unit(benchmark::kMicrosecond);

void BM_Sign(benchmark::State& st) {
  const std::string body = "pair=XBTUSD&type=buy&ordertype=market&volume=0.01000000&close%5Bordertype%5D=stop-loss"
                           "&close%5Bprice%5D=95000.0&nonce=1732178884994000";
  for (auto _ : st)
    benchmark::DoNotOptimize(
        brokers::kraken::sign_kraken(testing::FakeKraken::SECRET, "/0/private/AddOrder", body, "1732178884994000"));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_CachedQuote(benchmark::State& st) {
  Rig rig;
  rig.kr->subscribe_symbol("btc");
  rig.fake.push(Json{{"channel", "ticker"}, {"type", "snapshot"},
                     {"data", Json::array({Json{{"symbol", "BTC/USD"}, {"last", 100.5}, {"bid", 100.4}, {"ask", 100.6}}})}});
  testing::FakeWsServer::wait([&] { return rig.kr->get_quote("btc").value("source", "") == "Kraken_WS"; });
  for (auto _ : st) benchmark::DoNotOptimize(rig.kr->get_quote("btc"));
}
BENCHMARK(BM_CachedQuote)->Unit(benchmark::kMicrosecond);

void BM_Soak(benchmark::State& st) {
  const int seconds = static_cast<int>(st.range(0));
  Rig rig;
  std::vector<std::string> syms;
  for (int i = 0; i < 10; ++i) {
    syms.push_back("S" + std::to_string(i) + "/USD");
    rig.kr->subscribe_symbol(syms.back());
  }
  testing::FakeWsServer::wait([&] { return rig.kr->_subscribed_symbols().size() == 10; });
  std::atomic<bool> stop{false};
  SoakReaders readers(*rig.kr, syms);
  // Each trade message's prints carry its send instant (steady µs) as their price.
  std::mutex mu;
  std::vector<double> delays_us;
  std::map<std::string, long long> last_seen;
  long long gaps = 0, prints_seen = 0;
  std::thread watcher([&] {
    while (!stop) {
      for (const auto& s : syms) {
        for (const auto& p : rig.kr->ts_buffer()->since(s, last_seen[s])) {
          const long long now_us = steady_us();
          std::lock_guard g(mu);
          if (*p.seq != last_seen[s] + 1) ++gaps;
          last_seen[s] = *p.seq;
          ++prints_seen;
          delays_us.push_back(static_cast<double>(now_us) - p.price);
        }
      }
    }
  });
  long long sent_prints = 0;
  std::map<std::string, long long> next_id;
  for (auto _ : st) {
    auto start = Steady::now();
    const int ticks = seconds * 100;  // every 10 ms: 20 book + 10 trade messages
    for (int t = 0; t < ticks; ++t) {
      for (int k = 0; k < 20; ++k) {
        const auto& s = syms[static_cast<size_t>((t * 20 + k) % 10)];
        rig.fake.push(Json{{"channel", "book"}, {"type", "update"},
                           {"data", Json::array({Json{{"symbol", s}, {"bids", Json::array({Json{{"price", 100.0}, {"qty", 1 + k}}})},
                                                      {"asks", Json::array({Json{{"price", 100.1}, {"qty", 1}}})}}})}});
      }
      for (int k = 0; k < 10; ++k) {
        const auto& s = syms[static_cast<size_t>((t * 10 + k) % 10)];
        const double us = static_cast<double>(steady_us());
        auto& id = next_id[s];
        rig.fake.push(Json{{"channel", "trade"}, {"type", "update"}, {"data", trade_items(s, id + 1, 2, us)}});
        id += 2;
        sent_prints += 2;
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (t + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  stop = true;
  const long long copies = readers.stop();
  watcher.join();
  std::lock_guard g(mu);
  report_soak(st, delays_us, gaps, sent_prints - prints_seen, copies);
}
BENCHMARK(BM_Soak)->Arg(5)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
