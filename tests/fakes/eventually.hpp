// Loopback delivery is asynchronous: a poll of a condition every 2 ms for a bounded real time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zetrona::testing {

// Answers the condition's last result after at most `max_ms` of real time.
inline bool eventually(const std::function<bool()>& cond, int max_ms = 5000) {
  for (int i = 0; i < max_ms / 2; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace zetrona::testing
