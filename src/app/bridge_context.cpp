#include "app/bridge_context.hpp"

#include "app/bridge_brokers.hpp"
#include "app/bridge_calendar.hpp"
#include "app/bridge_engine.hpp"
#include "app/bridge_settings.hpp"
#include "app/singletons.hpp"
#include "app/startup.hpp"
#include "brokers/bitunix/bitunix_manager.hpp"
#include "brokers/ibkr/ibkr_manager.hpp"
#include "brokers/kraken/kraken_manager.hpp"
#include "brokers/oanda/oanda_broker.hpp"

namespace zetrona::app {

BridgeContext program_bridge_context() {
  BridgeContext ctx;
  ctx.engine = &_jorvane();
  ctx.ibkr = &brokers::_ibkr();
  ctx.bitunix = &brokers::_bitunix();
  ctx.kraken = &brokers::_kraken();
  ctx.oanda = availability().oanda ? &brokers::_oanda() : nullptr;
  ctx.clock = &ctx.engine->clock();
  ctx.econ_cal = &program_econ_cal();
  return ctx;
}

// One line per area.
void register_bridge_methods(ScannerAPI& api, const BridgeContext& ctx) {
  register_settings_methods(api, ctx);
  register_broker_methods(api, ctx);
  register_engine_methods(api, ctx);
  register_calendar_methods(api, ctx.econ_cal);
}

Json arg_at(const Json& args, size_t i) { return args.is_array() && i < args.size() ? args[i] : Json(); }

std::string arg_text(const Json& args, size_t i, const std::string& fallback) {
  return arg_opt_text(args, i).value_or(fallback);
}

std::optional<std::string> arg_opt_text(const Json& args, size_t i) {
  Json v = arg_at(args, i);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return platform::dump_compact(v);
}

std::string error_answer(const std::string& error) {
  return platform::dump_compact(Json{{"ok", false}, {"error", error}});
}

}  // namespace zetrona::app
