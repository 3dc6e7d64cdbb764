// What the bridge's method areas work on: the engine and the four broker adapters, taken from one
// place so that tests hand in their own (an engine on a test clock, simulated brokers) and the
// program hands in its singletons. Also the small argument readers every area shares.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <optional>
#include <string>

namespace zetrona::brokers {
class BrokerAdapter;
}
namespace zetrona::engine {
class JorvaneManager;
}

namespace zetrona::app {

class ScannerAPI;
struct EconCalSlot;

struct BridgeContext {
  engine::JorvaneManager* engine = nullptr;
  brokers::BrokerAdapter* ibkr = nullptr;
  brokers::BrokerAdapter* bitunix = nullptr;
  brokers::BrokerAdapter* kraken = nullptr;  // null: no Kraken adapter in this build
  brokers::BrokerAdapter* oanda = nullptr;   // null: the OANDA adapter could not be set up
  platform::Clock* clock = nullptr;          // the engine's clock
  EconCalSlot* econ_cal = nullptr;           // null: the calendar answers as unavailable
};

// The program's own: the process-wide engine and adapters.
BridgeContext program_bridge_context();

// Every area of bridge methods, registered on `api` (start-up and the page test kit's list).
void register_bridge_methods(ScannerAPI& api, const BridgeContext& ctx);

// ---- arguments as the page passes them (a JSON array) ----
// The argument at `i`, or null when absent.
Json arg_at(const Json& args, size_t i);
// Text of the argument: a text as is, a number or a boolean in its JSON form; `fallback` when
// absent or null.
std::string arg_text(const Json& args, size_t i, const std::string& fallback = "");
// The argument when given and not null.
std::optional<std::string> arg_opt_text(const Json& args, size_t i);

// `{"ok": true}`, and the `ok` false record with `error` (a saver's failure).
inline constexpr const char* OK_ANSWER = R"({"ok": true})";
std::string error_answer(const std::string& error);

}  // namespace zetrona::app
