// Construction, broker attachment, the live-data check and the working parameters.
#include "engine/jorvane.hpp"

#include "core/config_manager.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"

namespace zetrona::engine {

const char* state_name(EngineState s) {
  switch (s) {
    case EngineState::idle: return "IDLE";
    case EngineState::scanning: return "SCANNING";
    case EngineState::focus: return "FOCUS";
    case EngineState::entry: return "ENTRY";
    case EngineState::hold: return "HOLD";
    case EngineState::tp1: return "TP1";
    case EngineState::runner: return "RUNNER";
  }
  return "IDLE";
}

JorvaneManager::JorvaneManager(brokers::BrokerAdapter* broker, platform::Clock& clock)
    : JorvaneManager(broker, clock, default_engine_seams(clock)) {}

JorvaneManager::JorvaneManager(brokers::BrokerAdapter* broker, platform::Clock& clock, EngineSeams seams)
    : _clock(clock),
      _broker(broker),
      _stop_monitor(clock),
      _limits(LimitsHooks{log_callback(),
                          {},
                          [this] {
                            auto* b = this->broker();
                            return b ? b->name() : std::string();
                          },
                          [this] { return _market_mode.get(); },
                          [this] { return _bp.get().to_json(); }},
              clock),
      _seams(std::move(seams)) {
  _build_satellites();
}

// Every engine loop waits on `_stop_monitor` and tests `_active` when it wakes, so this ends them.
JorvaneManager::~JorvaneManager() {
  _active = false;
  _stop_monitor.set();
  _watch_stop.request_stop();
  join_threads();
}

void JorvaneManager::set_broker(brokers::BrokerAdapter* broker) {
  _broker.store(broker);
  std::string name = broker ? broker->name() : std::string("aucun");
  std::string tier = broker ? broker->data_tier() : std::string("NONE");
  _log_event("BROKER_SET", name + " — tier:" + tier);
}

std::pair<bool, std::optional<std::string>> JorvaneManager::_data_live_ok() const {
  auto* b = broker();
  if (!b)
    return {false,
            "⛔ Aucun broker connecté — JORVANE et Zetrona AI requièrent des données live pour calculer entrées et "
            "stops."};
  std::string tier = b->data_tier();
  if (tier.empty()) tier = "NONE";
  if (!brokers::is_live_tier(tier)) {
    std::string label;
    if (tier == "DELAYED")
      label = "retardées 15 min";
    else if (tier == "NONE")
      label = "indisponibles";
    else if (tier == brokers::BrokerAdapter::TIER_3)
      label = "offline";
    else
      label = "non-live (" + tier + ")";
    return {false, "⛔ Données " + label +
                       " — JORVANE et Zetrona AI sont bloqués.\n"
                       "Les entrées, stops et targets seraient calculés sur des prix invalides → risque de pertes "
                       "importantes.\n"
                       "Active un abonnement données marché live dans TWS (Market Data Subscriptions) pour continuer."};
  }
  if (tier == "PAPER")
    return {true,
            "⚠️ Mode Paper Trading — prix live, fills simulés.\n"
            "Slippage, liquidité et impact marché ne reflètent pas les conditions live.\n"
            "Les résultats paper peuvent surestimer les performances réelles."};
  return {true, std::nullopt};
}

void JorvaneManager::set_forced_ticker(std::optional<std::string> ticker) {
  _bp.update([&](BrainParams& bp) { bp.forced_ticker = std::move(ticker); });
}

void JorvaneManager::_load_brain_params() {
  auto* b = broker();
  const std::string name = b ? b->name() : std::string();
  try {
    Json settings = core::load_config();
    Json profile = select_trader_profile(settings, name, _market_mode.get());
    BrainParams fresh = brain_params_from_profile(profile, name);
    _bp.update([&](BrainParams& bp) {
      fresh.forced_ticker = bp.forced_ticker;
      bp = fresh;
    });
    if (auto loss = platform::get_number(profile, "daily_max_loss"); loss && *loss > 0) _daily_loss_limit = -*loss;
    std::string line = "🧠 Brain params chargés : broker=" + (name.empty() ? std::string("aucun") : name) +
                       " strategy=" + fresh.strategy + " tp1=" + std::to_string(fresh.tp1_pct) + "% trail=EMA9(" +
                       fresh.ema9_exit_tf + ") eod=" + fresh.eod_exit + " halt_up=" + fresh.halt_up;
    if (name == "Kraken" || name == "Bitunix")
      line += " currency=" + fresh.contract_currency + " funding=" + std::to_string(fresh.funding_interval) +
              "h lev_max=" + std::to_string(fresh.leverage_max) + "×";
    platform::print_line(line);
  } catch (const std::exception& e) {
    platform::print_line(std::string("⚠️ Brain params fallback défauts : ") + e.what());
  }
}

selection::EventLogFn JorvaneManager::log_callback() {
  return [this](const std::string& event, const std::string& detail, const std::string& level) {
    _log_event(event, detail, level);
  };
}

// Each satellite is built behind its own guard; one that fails stays null and the engine works
// without it.
void JorvaneManager::_build_satellites() {
  try {
    _scorecard = std::make_unique<selection::ScoreCard>(log_callback(), true, _clock);
  } catch (const std::exception& e) {
    _scorecard.reset();
    platform::print_line(std::string("[Jorvane] scorecard indisponible : ") + e.what());
  }
  try {
    _daily_watchlist = std::make_unique<DailyWatchlist>(log_callback(), _scorecard.get(), _clock);
    _daily_watchlist->load();
  } catch (const std::exception& e) {
    _daily_watchlist.reset();
    platform::print_line(std::string("[Jorvane] watchlist indisponible : ") + e.what());
  }
  // The pre-market list and the re-entry veto share one guard: a failure leaves the one not yet
  // built null.
  try {
    if (_seams.make_pm_intel) _pm_intel = _seams.make_pm_intel(*this);
    auto call = _seams.call_claude;
    if (!call)
      call = [](const std::string& skill, const std::string& message, const core::ClaudeCallOptions& options) {
        return core::_call_claude(skill, message, options);
      };
    _reentry = std::make_unique<selection::ReentryManager>(call, log_callback(), _clock);
  } catch (const std::exception& e) {
    platform::print_line(std::string("⚠️ Extensions JORVANE non chargées : ") + e.what());
    platform::print_line("   JORVANE démarre en mode normal.");
  }
}

}  // namespace zetrona::engine
