// Every page callback the program calls, whoever pushes it: the one place that names them. A
// callback is a global function of the page; the push passes the result as JSON text (or, for the
// two marked `none`, nothing; for the calendar's surprise, the record itself as an object literal).
#pragma once

namespace zetrona::app {

enum class PushArg { text, object, none };
// main: the bridge's window; first: the first window of the web view (the main window);
// every: each open window.
enum class PushTarget { main, first, every };

struct PageCallback {
  const char* name;
  PushArg arg;
  PushTarget target;
  bool guarded;  // the push first checks that the page defines the function
};

namespace page_callbacks {
using enum PushArg;
using enum PushTarget;
inline constexpr PageCallback ScanResult{"_onScanResult", text, main, false};
inline constexpr PageCallback CmdResult{"_onCmdResult", text, main, false};
inline constexpr PageCallback ChartResult{"_onChartResult", text, main, false};
inline constexpr PageCallback BugReportResult{"_onBugReportResult", text, main, false};
inline constexpr PageCallback JvL2QuoteResult{"_onJvL2QuoteResult", text, main, false};
inline constexpr PageCallback TopGainersResult{"_onTopGainersResult", text, main, false};
inline constexpr PageCallback MarketPulse{"_onMarketPulse", text, main, false};
inline constexpr PageCallback TopMoversCryptoResult{"_onTopMoversCryptoResult", text, main, false};
inline constexpr PageCallback TopMoversKrakenResult{"_onTopMoversKrakenResult", text, main, false};
inline constexpr PageCallback ForexBoardResult{"_onForexBoardResult", text, main, true};
inline constexpr PageCallback IbkrCloseResult{"_onIbkrCloseResult", text, main, false};
inline constexpr PageCallback JvStartResult{"_onJvStartResult", text, main, false};
inline constexpr PageCallback JvStopResult{"_onJvStopResult", text, main, false};
inline constexpr PageCallback JvApproveResult{"_onJvApproveResult", text, main, false};
inline constexpr PageCallback JvRejectResult{"_onJvRejectResult", text, main, false};
inline constexpr PageCallback JvInjectResult{"_onJvInjectResult", text, main, false};
inline constexpr PageCallback JvReconcileResult{"_onJvReconcileResult", text, main, false};
inline constexpr PageCallback JvStatusResult{"_onJvStatusResult", text, main, false};
// The engine's own status push after every engine event.
inline constexpr PageCallback JvStatusEvent{"_onJvStatusResult", text, first, false};
inline constexpr PageCallback JvL2StatusResult{"_onJvL2StatusResult", text, main, false};
inline constexpr PageCallback JorvaneScanResult{"_onJorvaneScanResult", text, main, false};
inline constexpr PageCallback JorvaneForexScanResult{"_onJorvaneForexScanResult", text, main, false};
inline constexpr PageCallback ForexKillZoneResult{"_onForexKillZoneResult", text, main, false};
inline constexpr PageCallback GetPremarketStatus{"_onGetPremarketStatus", text, main, true};
// The pre-market list's own updates go to every window; the debug methods' to the main one, guarded.
inline constexpr PageCallback PreMarketIntelUpdate{"_onPreMarketIntelUpdate", text, every, false};
inline constexpr PageCallback PreMarketIntelDebug{"_onPreMarketIntelUpdate", text, main, true};
inline constexpr PageCallback EconCalSurprise{"onEconCalSurprise", object, main, false};
inline constexpr PageCallback EconCalRefresh{"onEconCalRefresh", none, main, true};
inline constexpr PageCallback JvRefreshStatus{"jvRefreshStatus", none, first, true};
// The shell's bridge check (answer of `ping_async`).
inline constexpr PageCallback PingResult{"_onPingResult", text, main, false};

inline constexpr const PageCallback* ALL[] = {
    &ScanResult,         &CmdResult,           &ChartResult,         &BugReportResult,       &JvL2QuoteResult,
    &TopGainersResult,   &MarketPulse,         &TopMoversCryptoResult, &TopMoversKrakenResult, &ForexBoardResult,
    &IbkrCloseResult,    &JvStartResult,       &JvStopResult,        &JvApproveResult,       &JvRejectResult,
    &JvInjectResult,     &JvReconcileResult,   &JvStatusResult,      &JvStatusEvent,         &JvL2StatusResult,
    &JorvaneScanResult,  &JorvaneForexScanResult, &ForexKillZoneResult, &GetPremarketStatus,  &PreMarketIntelUpdate,
    &PreMarketIntelDebug, &EconCalSurprise,    &EconCalRefresh,      &JvRefreshStatus,       &PingResult};
}  // namespace page_callbacks

}  // namespace zetrona::app
