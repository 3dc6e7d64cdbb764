#include "app/singletons.hpp"

#include "app/scanner_api.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"

namespace zetrona::app {

// The program has one engine: this name only forwards to it.
engine::JorvaneManager& _jorvane() { return engine::_jorvane(); }

void connect_engine_status(engine::JorvaneManager& engine, ScannerAPI& api) {
  // The push only queues the script on the window's loop: the engine's thread never waits on it.
  engine.add_text_listener([&api](std::string_view status) { api.push_engine_status(status); });
  // After a trade ends the engine asks the page to read its status again. Set before any session
  // starts (the window's page starts them), so no engine thread reads the seam meanwhile.
  engine.seams().push_refresh_status = [&api] { api.push_refresh_status(); };
}

}  // namespace zetrona::app
