// A broker that only serves bars, for the readings' tests: scripted bar lists per bar size, an
// optional failure, and a count of requests.
#pragma once

#include "brokers/adapter.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zetrona::testing {

class BarBroker : public brokers::BrokerAdapter {
 public:
  void set_bars(const std::string& bar_size, std::vector<brokers::BrokerBar> bars) {
    std::lock_guard lock(_mu);
    _bars[bar_size] = std::move(bars);
  }
  void fail_with(std::string error) {
    std::lock_guard lock(_mu);
    _error = std::move(error);
  }
  int requests() const { return _requests.load(); }
  std::string last_request() const {
    std::lock_guard lock(_mu);
    return _last;
  }

  std::string name() const override { return "IBKR"; }
  bool connected() const override { return true; }
  std::string status_label() const override { return "test"; }
  std::pair<bool, std::string> connect(const Json&) override { return {true, ""}; }
  std::string disconnect() override { return ""; }
  Json get_quote(const std::string&) override { return Json::object(); }
  Json get_top_gainers(int) override { return Json::array(); }
  Json place_bracket_order(const std::string&, double, double, double, double) override { return Json::object(); }
  Json place_limit_order(const std::string&, double, double, bool) override { return Json::object(); }
  Json get_pnl(const std::string&) override { return Json::object(); }
  Json close_position(const std::string&, const std::string&, bool) override { return Json::object(); }

  bool offers(brokers::Feature f) const override { return f == brokers::Feature::get_bars; }
  std::vector<brokers::BrokerBar> get_bars(const std::string& ticker, const std::string& bar_size,
                                           const std::string& duration) override {
    ++_requests;
    std::lock_guard lock(_mu);
    _last = ticker + " " + bar_size + " " + duration;
    if (!_error.empty()) throw std::runtime_error(_error);
    auto it = _bars.find(bar_size);
    return it == _bars.end() ? std::vector<brokers::BrokerBar>{} : it->second;
  }

 private:
  mutable std::mutex _mu;
  std::map<std::string, std::vector<brokers::BrokerBar>> _bars;
  std::string _error;
  std::string _last;
  std::atomic<int> _requests{0};
};

}  // namespace zetrona::testing
