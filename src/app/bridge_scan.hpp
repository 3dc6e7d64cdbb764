// Bridge methods of the manual side of the window: the single-ticker scan, the scan cache and
// histories, the trade journal with its CSV and PDF exports, the risk-calculator window, opening a
// web address in the trader's browser, and the bug report.
#pragma once

#include "app/bridge_chat.hpp"
#include "app/bug_report.hpp"
#include "app/journal_pdf.hpp"
#include "app/scanner_api.hpp"
#include "app/scanner_funcs.hpp"

#include <filesystem>

namespace zetrona::app {

struct ScanBridgeOptions {
  ManualScanOptions scan;
  PdfExportOptions pdf;
  BugReportOptions bug;
  ChatBridgeOptions chat;
  std::filesystem::path assets;  // empty: ASSETS_ROOT()
};

// scan_ticker -> _onScanResult, get_history, get_journal, update_journal_entry, delete_journal_entry,
// export_journal_csv, get_journal_stats, get_from_cache, clear_cache, clear_history,
// export_journal_pdf, open_risk_calculator, open_url, get_watchlist_data, report_bug -> _onBugReportResult,
// and the chat and chart methods (register_chat_methods).
void register_scan_methods(ScannerAPI& api, ScanBridgeOptions options = {});

// The answer of get_from_cache: today's cached card, else the newest history card of that ticker
// (put back into the cache), else {"error": "Aucune donnée en cache pour <ticker>"}.
Json get_from_cache(const std::string& ticker, const std::string& mode = "intraday");
// Empties the histories (one mode, or all three when the mode is none of them) and then the scan
// cache of the given mode (all when none).
Json clear_history(const std::optional<std::string>& mode);
// True for an http or https address that may be handed to the browser.
bool openable_url(const std::string& url);

}  // namespace zetrona::app
