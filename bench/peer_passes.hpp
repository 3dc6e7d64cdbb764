// The per-pass rates of a benchmark run against a peer's: ours and the peer's, each pass timed on
// the wall clock, compared best against best and median against median. The peer runs in node.
#pragma once

#include "platform/json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct Passes {
  std::vector<double> rates;  // items per second of each pass on the wall clock
  double best() const { return *std::max_element(rates.begin(), rates.end()); }
  double median() const {
    std::vector<double> r = rates;
    std::sort(r.begin(), r.end());
    const std::size_t n = r.size();
    return n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
  }
};

// Runs `cmd` (a node script printing one JSON object whose "rates" are its passes' rates) and reads
// its answer: the object when the command ran and gave at least one rate, else null. `out` keeps
// what it printed, for the error the caller reports.
inline zetrona::Json peer_run(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  auto j = zetrona::Json::parse(out, nullptr, false);
  if (rc != 0 || !j.is_object() || !j.contains("rates") || !j["rates"].is_array()) return nullptr;
  return j;
}

// The positive rates of a peer's answer, added to `into`. Answers whether there was one.
inline bool take_rates(const zetrona::Json& answer, Passes& into) {
  const std::size_t before = into.rates.size();
  for (const auto& r : answer["rates"])
    if (r.is_number() && r.get<double>() > 0) into.rates.push_back(r.get<double>());
  return into.rates.size() > before;
}
