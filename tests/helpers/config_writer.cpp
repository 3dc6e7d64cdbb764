// Saves settings in a loop until killed: config_writer <config.json> <secrets.json>.
// Each round sets one key "k<N>" and raises "counter"; stdout gets the number of the last round
// whose save returned.
#include "core/config_manager.hpp"

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  using namespace zetrona;
  if (argc < 3) return 2;
  core::set_config_path(argv[1]);
  core::set_secret_store(std::make_shared<platform::FileSecretStore>(argv[2]));
  Json cur = core::load_config();
  long long n = platform::int_or(cur, "counter", 0);
  for (;;) {
    ++n;
    core::update_config([&](Json& c) {
      c["counter"] = n;
      c["k" + std::to_string(n % 50)] = std::string(200, 'x');
      c["anthropic_api_key"] = "sk-test-" + std::to_string(n % 3);
    });
    std::printf("%lld\n", n);
    std::fflush(stdout);
  }
}
