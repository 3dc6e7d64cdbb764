// The manual single-ticker scan: the trader's profile, a ticker check, the research record and a
// live quote go into one model call with the mode's skill text and web search; the model's verdict
// card (`ScanVerdict`) is completed with its token statistics and, on a refused setup with a
// strong squeeze or volume, a momentum signal. Every paid scan is stored in this order: the day's
// scan cache, the mode's history and the journal, the scan log to the account backend, the
// `cost_scan` counter. The scan answers JSON text and never throws; refusals before the model
// call cost nothing and reach no peer.
#pragma once

#include "app/research_engine.hpp"
#include "core/claude_client.hpp"
#include "platform/json.hpp"

#include <functional>
#include <exception>
#include <string>

namespace zetrona::brokers {
class BrokerAdapter;
}

namespace zetrona::app {

// The four modes of the scan cache; any other mode is refused before any request.
inline constexpr const char* SCAN_MODES[] = {"intraday", "crypto", "forex", "alpha-board"};
// The name of the market-data source in the prompt's price and volume notes.
inline constexpr const char* MARKET_DATA_NAME = "Company Info";

using ScanLogFn = std::function<void(const std::string& ticker, const std::string& mode, const Json& result)>;

struct ManualScanOptions {
  ResearchSources sources;                // addresses and the clock (US Eastern, local, UTC)
  brokers::BrokerAdapter* ibkr = nullptr;  // null: the program's Interactive Brokers adapter
  ScanLogFn post_scan_log;                // null: the program's scan-log upload (core::_post_scan_log)
  // The research record (null: run_research on `sources`).
  std::function<Json(const std::string& ticker)> research;
};

std::string run_full_scan(const std::string& ticker, const std::string& mode = "intraday",
                          const std::string& lang = "fr", const ManualScanOptions& options = {});

// Pieces of the scan, apart so they are tested on their own.

// The trader's profile block appended to the instruction ("" without capital, risk or style).
std::string scan_profile_block(const Json& profile, const std::string& mode);
// The mode's profile (`trader_profile_<mode>`, else `trader_profile`), an empty record on error.
Json scan_profile(const std::string& mode);
// The instruction suffix of a mode (profile block and the English override included).
std::string scan_instruction_suffix(const std::string& mode, const std::string& profile_block, const std::string& lang);
// The user message. `research` is the record with the live-quote keys in its base; `pre_market`
// is the research flag or the US Eastern time before 09:30.
std::string scan_user_message(const std::string& ticker, const std::string& mode, const Json& research,
                              const platform::Clock& clock);
// The cost of the call: its priced cost, or the list-price estimate when it is missing or 0.
double _scan_cost(const core::TokenStats& stats);
// Puts the momentum signal first on a "notrade" or "fade" verdict with squeeze >= 7 or relative
// volume >= 20 (the base's volumes as fallback). Answers whether it did.
bool apply_momentum_signal(Json& verdict, const Json& base, const std::string& ticker);

// The class name of an exception without its namespaces, for the error records.
std::string type_name(const std::exception& e);

// Binds the program's scan-log upload (the default of `post_scan_log`).
void set_default_scan_log(ScanLogFn fn);

}  // namespace zetrona::app
