// The phone's server under load: 200 concurrent keep-alive pollers of /status on loopback for
// 30 s (ZT_BENCH_SECONDS changes it) against a fixture status of 50 events, 5 ranked entries and
// a position. The server runs in a child process with the program's pool settings so that its
// peak memory is its own. Reports requests per second, p50 and p99 latency, errors and the
// server's peak resident memory.
#include "app/api_server.hpp"
#include "fakes/scripted_mobile_engine.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace zetrona;
using Clock = std::chrono::steady_clock;

constexpr int POLLERS = 200;

app::MobileSnapshot fixture_status() {
  app::MobileSnapshot s;
  s.state = "HOLD";
  s.active = true;
  s.mode = "AUTO";
  s.market_mode = "intraday";
  s.daily_pnl = 42.1234;
  s.trades_today = 3;
  s.session_realized = 118.5;
  s.position = Json{{"ticker", "ABCD"}, {"direction", "long"}, {"qty", 400}, {"entry", 2.51}, {"stop", 2.38},
                    {"target", 2.9}, {"pnl", 42.1234}, {"order_id", 1001}, {"entry_time", 1.7e9}};
  for (int i = 0; i < 5; ++i)
    s.ranked.push_back(Json{{"ticker", "R" + std::to_string(i)}, {"score", 8 - i}, {"reason", "gap + volume relatif"}});
  for (int i = 0; i < 50; ++i)
    s.log.push_back(Json{{"ts", "10:30:05 ET"}, {"level", "INFO"}, {"event", "MONITOR_TICK"},
                         {"detail", "ABCD 2.55 — pnl +17.60 $ — stop 2.38 — objectif 2.90 — ligne " + std::to_string(i)},
                         {"owner", "jorvane"}});
  s.has_broker = true;
  s.broker_name = "IBKR";
  s.broker_connected = true;
  s.broker_tier = "TIER_1";
  return s;
}

// The child: serves until killed; writes its port to `fd`.
[[noreturn]] void serve_child(int fd) {
  testing::ScriptedEngine engine;
  engine.snap = fixture_status();
  app::DebugBuffer ring(500);
  app::ApiServerOptions o;  // the program's pool, queue, caps and time-outs
  o.settings = {"bench-key-0123", 0};
  o.host = "127.0.0.1";
  o.engine = &engine;
  o.ring = &ring;
  o.debug_log = [] { return std::filesystem::path(); };
  app::ApiServer server(std::move(o));
  std::string error;
  if (!server.bind(&error)) _exit(2);
  int port = server.port();
  if (::write(fd, &port, sizeof port) != sizeof port) _exit(3);
  ::close(fd);
  server.serve();
  _exit(0);
}

long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_StatusPollers(benchmark::State& state) {
  const char* env = std::getenv("ZT_BENCH_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 30;
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    serve_child(fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) {
    state.SkipWithError("le serveur n'a pas démarré");
    return;
  }
  ::close(fds[0]);

  std::atomic<long> errors{0};
  std::vector<std::vector<double>> latencies(POLLERS);
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> pollers;
    for (int i = 0; i < POLLERS; ++i)
      pollers.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        c.set_read_timeout(10, 0);
        const httplib::Headers h = {{"X-API-Key", "bench-key-0123"}};
        auto& mine = latencies[i];
        mine.reserve(200000);
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          auto r = c.Get("/status", h);
          const auto t1 = Clock::now();
          if (!r || r->status != 200 || r->body.size() < 100) {
            ++errors;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    for (auto& t : pollers) t.join();
  }
  const long rss = peak_rss_kb(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["errors"] = static_cast<double>(errors.load());
  state.counters["server_peak_rss_kb"] = static_cast<double>(rss);
  state.counters["pollers"] = POLLERS;
}
BENCHMARK(BM_StatusPollers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
