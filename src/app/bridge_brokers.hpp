// Bridge methods of the brokers: connect and disconnect each of the four on the trader's request,
// hand the connected one to the engine, report their status and data tier, and feed the market
// panels (stock quote, top gainers and market pulse, crypto movers, forex board and quote, the
// manual stock close and P&L).
//
// The engine's broker never changes under a session: while the engine is active or holds a
// position, no connect and no disconnect fallback hands it another adapter (its next start picks
// by market). A disconnect of the adapter the engine runs on first stops the engine, which closes
// its position through that adapter while it is still connected.
#pragma once

#include "app/bridge_context.hpp"
#include "platform/json.hpp"

#include <string>

namespace zetrona::app {

// connect_ibkr, disconnect_ibkr, connect_bitunix, disconnect_bitunix, connect_kraken,
// disconnect_kraken, connect_oanda, disconnect_oanda, get_broker_status, get_bitunix_status,
// get_kraken_status, get_oanda_status, get_live_quote, get_top_gainers_tws, get_top_movers_bitunix,
// get_top_movers_kraken, get_forex_board, get_forex_quote, ibkr_close_position, ibkr_get_pnl.
void register_broker_methods(ScannerAPI& api, const BridgeContext& ctx);

// BrokerStatus.
Json broker_status(const BridgeContext& ctx);
// The tier the engine would work with (its broker when connected, else the first connected of
// Bitunix, Kraken, OANDA, IBKR), TIER_3 when none is connected.
std::string effective_data_tier(const BridgeContext& ctx);
// Stops the engine when it runs on `adapter` (logging BROKER_LOST first).
void _stop_jv_if_running_on(const BridgeContext& ctx, brokers::BrokerAdapter* adapter);

inline constexpr const char* KRAKEN_UNAVAILABLE = "Kraken non disponible dans cette version";
inline constexpr const char* OANDA_NOT_FOUND = "Module Oanda introuvable — adaptateur OANDA non disponible";
inline constexpr const char* OANDA_CREDENTIALS_REQUIRED = "❌ Clé API et identifiant de compte OANDA requis";
inline constexpr const char* FOREX_BOARD_NO_BROKER = "Aucun broker forex connecté — connecte OANDA ou IBKR";
inline constexpr const char* OANDA_UNAVAILABLE = "Oanda non disponible";

}  // namespace zetrona::app
