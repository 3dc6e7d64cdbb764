// Bridge methods of the window shell itself: what the header shows, the bridge check and the
// page's own error lines into the debug log.
#pragma once

#include "app/scanner_api.hpp"

namespace zetrona::app {

// get_app_info(), ping(payload), ping_async(payload) -> _onPingResult, log_from_page(level, text).
void register_shell_methods(ScannerAPI& api);

}  // namespace zetrona::app
