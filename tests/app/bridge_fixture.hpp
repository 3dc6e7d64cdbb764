// The bridge's engine and broker areas on a test engine: a virtual Monday clock, four in-process
// brokers named as the real adapters, a window that records every push, and workers the test
// waits for.
#pragma once

#include "app/bridge_brokers.hpp"
#include "app/bridge_engine.hpp"
#include "app/recording_host.hpp"
#include "app/scanner_api.hpp"
#include "engine/jorvane_session_fixture.hpp"
#include "platform/paths.hpp"
#include "platform/threads.hpp"

#include <string>
#include <vector>

namespace zetrona::app::test {

// What a template literal of the page yields for the escaped text.
inline std::string template_value(const std::string& escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) {
      out += escaped[++i];
      continue;
    }
    out += escaped[i];
  }
  return out;
}

struct BridgeFixture : engine::test::SessionFixture {
  testing::SimBroker bitunix{clock, "Bitunix"};
  testing::SimBroker kraken{clock, "Kraken"};
  testing::SimBroker oanda{clock, "Oanda"};
  engine::JorvaneManager jv{&ibkr, clock, quiet_seams()};
  platform::TrackedExecutor workers;
  ScannerAPI api{&workers};
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();

  BridgeFixture() {
    for (testing::SimBroker* b : {&bitunix, &kraken, &oanda}) b->set_connected(false);
    api.set_window(window);
    register_broker_methods(api, context());
    register_engine_methods(api, context());
  }
  ~BridgeFixture() override {
    workers.wait_idle();
    jv.stop();
    jv.join_threads();
  }
  BridgeContext context() { return BridgeContext{&jv, &ibkr, &bitunix, &kraken, &oanda, &clock}; }

  Json call(const std::string& method, Json args = Json::array()) {
    return platform::parse_json(api.call(method, args)).value();
  }
  // Calls an asynchronous method, waits for its worker, answers what it pushed to `callback`.
  Json call_async(const std::string& method, Json args, const std::string& callback) {
    window->clear();
    EXPECT_EQ(api.call(method, args), ASYNC_ANSWER) << method;
    workers.wait_idle();
    auto got = pushed(callback);
    EXPECT_EQ(got.size(), 1u) << method << " -> " << callback;
    return got.empty() ? Json() : got.back();
  }
  // Every record pushed to `callback`, in order.
  std::vector<Json> pushed(const std::string& callback) {
    std::vector<Json> out;
    const std::string head = "window." + callback + "(`";
    for (const auto& s : window->taken()) {
      auto at = s.find(head);
      if (at == std::string::npos) continue;
      std::string text = template_value(s.substr(at + head.size(), s.size() - at - head.size() - 2));
      out.push_back(platform::parse_json(text).value_or(Json("<illisible>")));
    }
    return out;
  }
  // The settings the start checks pass with.
  void ready_to_start(const std::string& profile_key = "trader_profile_intraday") {
    platform::set_env_var("ANTHROPIC_API_KEY", "");
    core::save_config({{"anthropic_api_key", "sk-ant-0123456789"}, {profile_key, Json{{"capital", 5000}, {"risk", 1}}}});
  }
};

}  // namespace zetrona::app::test
