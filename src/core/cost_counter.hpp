// The AI cost counters of the settings (`cost_jv`, `cost_scan`, `cost_chart`, `cost_alpha`,
// `cost_postmortem`): US dollars with 6 decimals. Every addition is one locked load-change-save
// of the settings, so additions from concurrent scans are never lost.
#pragma once

#include <string>

namespace zetrona::core {

// Adds `amount` US dollars to the counter `config_key` (0 when absent), rounded to 6 decimals.
// Never throws: a failure prints "⚠️ _accumulate_cost(<key>): <error>" and the counter is left as it was.
void _accumulate_cost(const std::string& config_key, double amount);

}  // namespace zetrona::core
