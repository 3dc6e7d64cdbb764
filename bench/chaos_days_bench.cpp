// Chaos days in bulk: as many seeded trading days as asked through the real engine, on the
// in-process broker or through the IB adapter and the fake TWS, each with its venue faults and
// trader actions and the book's invariants checked after every turn. Each day runs in a process of
// its own (a few at once), so a day that hangs is seen, killed and named by its seed instead of
// stopping the run. Reported: days, days per second, the days that broke and the days that hung
// (a broken day prints its seed, events and book).
//   ZT_CHAOS_DAYS        days to run (default 20)
//   ZT_CHAOS_FIRST_SEED  the first seed (default 1); the days take the seeds that follow
//   ZT_CHAOS_VENUE       "sim" (default) or "ibkr"
//   ZT_CHAOS_IN_TRADE    "1": days aimed at the in-trade races (see ChaosOptions::in_trade)
//   ZT_CHAOS_JOBS        days run at once (default 4)
//   ZT_CHAOS_DAY_LIMIT   seconds of wall time a day may take before it counts as hung (default 180)
#include "fakes/chaos_day.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

long long env_number(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// What a day's process hands back through its pipe.
struct DayFigures {
  int ok = 0;
  int entries = 0;
  int trades = 0;
  int held = 0;
  int tranches = 0;
};

struct Child {
  std::uint64_t seed = 0;
  int fd = -1;
  std::chrono::steady_clock::time_point started;
};

void BM_ChaosDays(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const long long days = env_number("ZT_CHAOS_DAYS", 20);
  const auto first = static_cast<std::uint64_t>(env_number("ZT_CHAOS_FIRST_SEED", 1));
  const long long jobs = std::max(1LL, env_number("ZT_CHAOS_JOBS", 4));
  const auto limit = std::chrono::seconds(std::max(1LL, env_number("ZT_CHAOS_DAY_LIMIT", 180)));
  const char* venue = std::getenv("ZT_CHAOS_VENUE");
  const bool ib = venue && std::string(venue) == "ibkr";
  const bool in_trade = env_number("ZT_CHAOS_IN_TRADE", 0) != 0;
  long long breaks = 0, hung = 0, entries = 0, trades = 0, held = 0, tranches = 0;
  std::vector<std::uint64_t> broken_seeds, hung_seeds;
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    std::map<pid_t, Child> running;
    long long next = 0;
    while (next < days || !running.empty()) {
      while (next < days && static_cast<long long>(running.size()) < jobs) {
        const std::uint64_t seed = first + static_cast<std::uint64_t>(next++);
        int p[2];
        if (::pipe(p) != 0) std::abort();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(p[0]);
          zetrona::testing::ChaosOptions o;
          o.seed = seed;
          o.venue = ib ? zetrona::testing::ChaosOptions::Venue::ibkr : zetrona::testing::ChaosOptions::Venue::sim;
          o.in_trade = in_trade;
          const auto r = zetrona::testing::run_chaos_day(o);
          const DayFigures f{r.ok() ? 1 : 0, r.entries, r.trades, r.held_calls, r.tranches};
          (void)!::write(p[1], &f, sizeof f);
          ::close(p[1]);
          std::fflush(nullptr);
          ::_exit(0);
        }
        ::close(p[1]);
        running[pid] = Child{seed, p[0], clock::now()};
      }
      int status = 0;
      const pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done > 0) {
        auto it = running.find(done);
        if (it == running.end()) continue;
        DayFigures f;
        const bool read = ::read(it->second.fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        ::close(it->second.fd);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (killed) {
          ++hung;
          hung_seeds.push_back(it->second.seed);
          std::fprintf(stderr, "HUNG seed %llu (killed after %lld s)\n",
                       static_cast<unsigned long long>(it->second.seed), static_cast<long long>(limit.count()));
        } else if (!read || !f.ok) {
          ++breaks;
          broken_seeds.push_back(it->second.seed);
          std::fprintf(stderr, "BROKEN seed %llu%s\n", static_cast<unsigned long long>(it->second.seed),
                       read ? "" : " (the day's process ended without its figures)");
        }
        entries += f.entries;
        trades += f.trades;
        held += f.held;
        tranches += f.tranches;
        running.erase(it);
        continue;
      }
      for (auto& [pid, c] : running)
        if (clock::now() - c.started > limit) ::kill(pid, SIGKILL);
      ::usleep(20000);
    }
    wall += std::chrono::duration<double>(clock::now() - t0).count();
  }
  auto list = [](const std::vector<std::uint64_t>& seeds) {
    std::string out;
    for (auto s : seeds) out += (out.empty() ? "" : " ") + std::to_string(s);
    return out.empty() ? std::string("none") : out;
  };
  state.counters["days"] = static_cast<double>(days);
  state.counters["days_per_s"] = wall > 0 ? static_cast<double>(days) / wall : 0;
  state.counters["breaks"] = static_cast<double>(breaks);
  state.counters["hung"] = static_cast<double>(hung);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["held_calls"] = static_cast<double>(held);
  state.counters["tranches"] = static_cast<double>(tranches);
  std::fprintf(stderr,
               "chaos days (%s%s): %lld days from seed %llu in %.1f s on %lld processes at once — %.2f days/s, "
               "%lld broke (%s), %lld hung (%s), %lld entries, %lld trades, %lld held calls\n",
               ib ? "ibkr" : "sim", in_trade ? ", in trade" : "", days, static_cast<unsigned long long>(first), wall, jobs,
               wall > 0 ? static_cast<double>(days) / wall : 0.0, breaks, list(broken_seeds).c_str(), hung,
               list(hung_seeds).c_str(), entries, trades, held);
}
BENCHMARK(BM_ChaosDays)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
