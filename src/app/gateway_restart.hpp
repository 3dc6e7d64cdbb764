// The daily refresh of the Interactive Brokers session. IB Gateway logs its session out once a day
// and the adapter's API session then goes stale overnight: once a day at a quiet hour (23:00 US
// Eastern) a thread disconnects the adapter and connects it again to the same address, but never
// while the engine could be trading. The check of the engine and the mark that keeps a start out
// until the reconnect is done are made in one hold of the engine's lock.
#pragma once

#include "platform/clock.hpp"

#include <stop_token>

namespace zetrona::brokers {
class IBKRManager;
}
namespace zetrona::engine {
class JorvaneManager;
}

namespace zetrona::app {

// Seconds from now to the next `hour`:00:00 of US Eastern wall time (tomorrow's when today's is not
// later than now), never less than 60.
double _seconds_until(int hour, platform::Clock& clock);

class GatewayRestart {
 public:
  GatewayRestart(platform::Clock& clock, brokers::IBKRManager& ib, engine::JorvaneManager& engine, int hour_et = 23);

  // Forever until `stop`: wait for the hour, refresh (or skip), pause 90 s so that the next wait
  // lands on the next day.
  void run(std::stop_token stop);
  // One refresh with its skips and its lines; no error escapes.
  void refresh_once(std::stop_token stop = {});

 private:
  platform::Clock& _clock;
  brokers::IBKRManager& _ib;
  engine::JorvaneManager& _engine;
  int _hour;
};

// Starts the thread "GatewayRestart" on the program's adapter and engine.
void _start_gateway_restart_scheduler(int hour_et = 23);

}  // namespace zetrona::app
