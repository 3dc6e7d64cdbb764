// The chat line beside the manual scan: short commands about a scanned ticker ("détail news",
// "détail score", "update", "squeeze", "continuation", free text) and the Zavaz Aroru idea boards
// ("briefing", "scan forex", ...). Commands answered from the day's cached card cost nothing; the
// others ask the model with the mode's skill (or "alpha-board") and web search, and every paid
// call is added to a cost counter (`cost_alpha` for Zavaz Aroru, `cost_scan` for the rest).
// `run_command` answers JSON text (a `CommandResult` or an error record) and never throws. The
// news refresh ("update") changes a copy of the cached card and stores it back only over the card
// it read, so a scan that replaced the card meanwhile keeps its own.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <string>

namespace zetrona::app {

// The Zavaz Aroru command words, anywhere in the lower-cased command.
inline constexpr const char* AB_COMMANDS[] = {
    "défense",  "idée du jour", "scan forex", "signal etf", "scan crypto", "swing ideas",
    "idea of the day", "scan small caps", "biotech", "brevets", "defense", "patents",
    "briefing", "earnings", "corporate", "calendrier économique", "zavaz aroru", "economic calendar"};
// The light ones: fewer web searches.
inline constexpr const char* ALPHA_LIGHT[] = {"briefing",  "earnings",    "corporate", "calendrier économique",
                                              "zavaz aroru", "economic calendar"};

struct CommandOptions {
  platform::Clock* clock = nullptr;  // the local date of the Zavaz Aroru message (null: system)
};

std::string run_command(const std::string& command, const std::string& ticker, const std::string& mode = "intraday",
                        const std::string& lang = "fr", const CommandOptions& options = {});

// Pieces, apart so they are tested on their own.

// The command lower-cased, accented capitals of Latin-1 included ("DÉTAIL" -> "détail").
std::string command_lower(const std::string& command);
// The squeeze card of a cached verdict: integer score, status by thresholds 8 and 5, details.
Json squeeze_card(const Json& card, const std::string& ticker);

}  // namespace zetrona::app
