// The trader's own numbers checked before they steer a session or an order: the profile's capital
// and risk per trade, and the values typed for a direct trade. Each check answers the French
// refusal that names the field, or nothing when the value may be used. Stored profiles are never
// changed here: only what reads them refuses.
#pragma once

#include "platform/json.hpp"

#include <optional>
#include <string>

namespace zetrona::engine {

// `capital` and `risk` (percent of capital per trade) of a trader profile. A value that is set must
// be a finite number above 0, and the risk at most 100 % of the capital. An absent, null or empty
// value, or 0, is "not set" and left to the caller (the engine falls back, the page refuses).
std::optional<std::string> profile_risk_refusal(const Json& profile);

// One value typed for a direct trade (entry, stop, target, quantity, scaling): 0 is "none", a
// negative or non-finite value is refused. `field` is the French name shown to the trader.
std::optional<std::string> order_value_refusal(const std::string& field, double value);

}  // namespace zetrona::engine
