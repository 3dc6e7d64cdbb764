// Bridge methods of the chat line and the chart panel: a chat command (the ticker picked out of
// the command line), the chart analysis of one or two screenshots, and the native dialog that
// chooses them. The command and the analysis run on workers and push their result text.
#pragma once

#include "app/scanner_api.hpp"
#include "app/scanner_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zetrona::app {

// Command words never taken as a ticker.
inline constexpr const char* RESERVED[] = {
    "détail", "vs",     "fade",    "load",    "scan",     "cache",   "check",    "heure",   "liste",
    "macro",  "scalp",  "score",   "split",   "detail",   "update",  "widget",   "compare", "complet",
    "reverse", "squeeze", "dilution", "sections", "warrants", "ownership", "catalyseur"};

// The largest image file the dialog reads: its base64 text must stay within the service's 5 MB.
inline constexpr std::uintmax_t IMAGE_MAX_BYTES = 5u * 1024 * 1024 / 4 * 3;

struct ChatBridgeOptions {
  CommandOptions command;
};

// execute_command -> _onCmdResult, analyze_chart -> _onChartResult, open_image_dialog.
void register_chat_methods(ScannerAPI& api, ChatBridgeOptions options = {});

// The ticker of a command line: the last run of 1 to 10 ASCII letters or digits that is not a
// command word, upper-cased; "TICKER" when none.
std::string command_ticker(const std::string& command);
// The images of analyze_chart's argument: a list, one record (a one-element list), or JSON text
// of either; anything else an empty list.
Json chart_images(const Json& arg);
// The dialog's answer for the chosen files: null when none, else the first two read whole as
// {path, filename, b64, mime}; a file above IMAGE_MAX_BYTES is refused ({"error": ...}) before
// it is read. Throws when a chosen file cannot be read.
Json image_attachments(const std::vector<std::filesystem::path>& chosen);

}  // namespace zetrona::app
