#include "core/cost_counter.hpp"

#include "core/config_manager.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

#include <cmath>
#include <stdexcept>

namespace zetrona::core {

void _accumulate_cost(const std::string& config_key, double amount) {
  try {
    if (config_key.empty()) throw std::invalid_argument("clé vide");
    if (!std::isfinite(amount)) throw std::invalid_argument("montant non fini");
    std::string why;
    bool ok = update_config([&](Json& cfg) {
      double previous = 0;
      if (cfg.contains(config_key) && !cfg[config_key].is_null()) {
        auto v = platform::get_number(cfg, config_key);
        if (!v) {
          why = "valeur actuelle illisible";
          throw std::runtime_error(why);
        }
        previous = *v;
      }
      cfg[config_key] = platform::round_to(previous + amount, 6);
    });
    if (!ok) throw std::runtime_error(why.empty() ? std::string("réglages non enregistrés") : why);
  } catch (const std::exception& e) {
    platform::print_line("⚠️ _accumulate_cost(" + config_key + "): " + e.what());
  }
}

}  // namespace zetrona::core
