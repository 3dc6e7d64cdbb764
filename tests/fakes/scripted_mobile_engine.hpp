// The engine behind the phone's routes, scripted: it answers what the test set and records every
// call it receives (a start can be held until the test lets it answer).
#pragma once

#include "app/mobile_engine.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zetrona::testing {

using app::MobileSnapshot;

// Answers as scripted and records every call it receives.
class ScriptedEngine : public app::MobileEngine {
 public:
  MobileSnapshot snap;
  Json start_answer{{"ok", true}, {"message", "JORVANE démarre — IBKR TIER_1 mode AUTO"}};
  Json approve_answer{{"ok", true}, {"message", "Approuvé"}};
  Json reject_answer{{"ok", true}, {"message", "ABCD rejeté — rescan"}};
  std::optional<Json> gainers = Json::array();
  std::string gainers_error, watchlist_error;
  Json watch = Json::array();
  FlashClose flash{true, true, nullptr};
  bool hold_start = false;  // the start waits until `release_start`

  // Back to the defaults above, no call recorded.
  void reset() {
    std::lock_guard g(_mu);
    snap = MobileSnapshot{};
    start_answer = {{"ok", true}, {"message", "JORVANE démarre — IBKR TIER_1 mode AUTO"}};
    approve_answer = {{"ok", true}, {"message", "Approuvé"}};
    reject_answer = {{"ok", true}, {"message", "ABCD rejeté — rescan"}};
    gainers = Json::array();
    gainers_error.clear();
    watchlist_error.clear();
    watch = Json::array();
    flash = {true, true, nullptr};
    _calls.clear();
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(_mu);
    return _calls;
  }
  void release_start() {
    {
      std::lock_guard g(_mu);
      _released = true;
    }
    _cv.notify_all();
  }

  MobileSnapshot snapshot(size_t) override {
    record("snapshot");
    return snap;
  }
  Json event_log(size_t n) override {
    record("log " + std::to_string(n));
    return snap.log;
  }
  std::optional<Json> top_gainers(int limit) override {
    record("gainers " + std::to_string(limit));
    if (!gainers_error.empty()) throw std::runtime_error(gainers_error);
    return gainers;
  }
  Json watchlist() override {
    record("watchlist");
    if (!watchlist_error.empty()) throw std::runtime_error(watchlist_error);
    return watch;
  }
  Json start_auto_loop() override {
    record("start");
    std::unique_lock l(_mu);
    if (hold_start) _cv.wait(l, [&] { return _released; });
    return start_answer;
  }
  Json stop() override {
    record("stop");
    return Json{{"ok", true}, {"message", "JORVANE arrete"}};
  }
  Json approve() override {
    record("approve");
    return approve_answer;
  }
  Json reject() override {
    record("reject");
    return reject_answer;
  }
  FlashClose flash_close(const std::string& ticker, double pnl) override {
    record("flash_close " + ticker + " " + std::to_string(pnl));
    return flash;
  }

 private:
  void record(std::string c) {
    std::lock_guard g(_mu);
    _calls.push_back(std::move(c));
  }
  mutable std::mutex _mu;
  std::condition_variable _cv;
  bool _released = false;
  std::vector<std::string> _calls;
};

}  // namespace zetrona::testing
