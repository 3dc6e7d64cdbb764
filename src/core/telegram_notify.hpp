// Telegram alerts: short French messages pushed through the user's bot so they reach a locked
// phone. Live alerts are best-effort: each one is sent on its own task (an injectable executor)
// and every failure is swallowed. The test message is synchronous and reports the real outcome.
// The bot token sits in the request path, so no printed line or error text ever holds the address.
#pragma once

#include "platform/json.hpp"
#include "platform/threads.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zetrona::core {

// Settings of the Bot API's base address and of the public charting site the alerts link to.
inline constexpr const char* TELEGRAM_API_URL_KEY = "telegram_api_url";
inline constexpr const char* TELEGRAM_API_URL_DEFAULT = "https://api.telegram.org";
inline constexpr const char* CHART_SITE_URL_KEY = "chart_site_url";
inline constexpr const char* CHART_SITE_URL_DEFAULT = "https://www.tradingview.com";

// Where live alerts run (default: one daemon thread per alert). Null restores the default.
void set_telegram_executor(platform::Executor* executor);

struct PendingAlert {
  std::string ticker;
  std::optional<double> price;
  std::optional<double> change_pct;
  std::optional<double> relvol;
  std::string rationale;
  int timeout = 180;
  bool auto_approved = false;
};

void send_pending_alert(const PendingAlert& alert);
void send_cost_cap_alert(double daily_cost, double cap);
void send_close_failed_alert(const std::string& ticker, const std::string& reason = "",
                             std::optional<double> remaining = std::nullopt);
void send_scan_error_alert(const std::string& message, std::optional<long long> scan_count = std::nullopt,
                           int retry_sec = 60);
// {"ok": true} or {"ok": false, "error": text}.
Json send_test_alert();

// The trimmed token and chat id, or nothing when either is empty.
std::optional<std::pair<std::string, std::string>> _load_telegram_config();
// Message texts (exposed for the callers that preview them).
std::string _fmt_message(const PendingAlert& alert);
std::string _fmt_cost_cap(double daily_cost, double cap);
std::string _fmt_close_failed(const std::string& ticker, const std::string& reason, std::optional<double> remaining);
std::string _fmt_scan_error(const std::string& message, std::optional<long long> scan_count, int retry_sec);
// The "📊 <site>/chart/?symbol=<ticker>" line.
std::string _chart_line(const std::string& ticker);

}  // namespace zetrona::core
