#include "app/singletons.hpp"

#include "app/scanner_api.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"

namespace zetrona::app {

engine::JorvaneManager& _jorvane() {
  static auto* engine = new engine::JorvaneManager(&brokers::_ibkr());
  return *engine;
}

void connect_engine_status(engine::JorvaneManager& engine, ScannerAPI& api) {
  // The push only queues the script on the window's loop: the engine's thread never waits on it.
  engine.add_listener([&api](const Json& status) { api.push_engine_status(status); });
}

}  // namespace zetrona::app
