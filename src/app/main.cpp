// Zetrona AI: start-up of the desktop program.
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "platform/print.hpp"

#include <cstdlib>
#include <exception>

int main() {
  using namespace zetrona;
  try {
    core::init_folders();
    Json cfg = core::load_config();
    // The model client reads the key from the environment before the settings.
    setenv("ANTHROPIC_API_KEY", platform::str_or(cfg, "anthropic_api_key", "").c_str(), 1);
  } catch (const std::exception& e) {
    platform::print_line(std::string("❌ Démarrage impossible : ") + e.what());
    return 1;
  }
  return 0;
}
