// The process-wide engine, on the Interactive Brokers adapter.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "engine/jorvane.hpp"

namespace zetrona::engine {

JorvaneManager& _jorvane() {
  static auto* engine = new JorvaneManager(&brokers::_ibkr());  // never destroyed
  return *engine;
}

}  // namespace zetrona::engine
