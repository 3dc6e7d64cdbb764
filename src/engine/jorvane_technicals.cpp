// The technicals snapshot of the status record.
#include "engine/jorvane.hpp"

namespace zetrona::engine {

// No price has been sampled until the focus and monitor loops keep a history.
Json JorvaneManager::_get_technicals_snapshot() const { return Json::object(); }

}  // namespace zetrona::engine
