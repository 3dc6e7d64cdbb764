// The process-wide engine of the program, created once at start-up on the Interactive Brokers
// adapter and never destroyed (its threads end with the process).
#pragma once

#include "engine/jorvane.hpp"

namespace zetrona::app {

class ScannerAPI;

engine::JorvaneManager& _jorvane();

// Pushes the engine's status record to the page after every engine event.
void connect_engine_status(engine::JorvaneManager& engine, ScannerAPI& api);

}  // namespace zetrona::app
