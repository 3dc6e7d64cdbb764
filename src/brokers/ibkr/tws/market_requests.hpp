// Market-data requests of the TWS client beyond level 1: historical bars, market scanner
// snapshots and the qualification of many contracts at once. All of them run on the client's loop
// thread and answer once through `done` (the data, or the error TWS sent for the request).
#pragma once

#include "brokers/ibkr/tws/client.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zetrona::brokers::tws {

// TWS's pacing refusal of a historical request (identical request within 15 s, too many requests).
inline constexpr int ERR_HISTORICAL_PACING = 162;

struct HistoryQuery {
  std::string end_date_time;  // empty: now
  std::string duration = "1 D";
  std::string bar_size = "1 min";
  std::string what_to_show = "TRADES";  // or "MIDPOINT"
  bool use_rth = false;                 // false: extended hours included
  // 1: date-time texts in the TWS login zone; 2: epoch seconds (daily bars stay "YYYYMMDD").
  int format_date = 2;
};

struct HistoricalBar {
  std::string date;  // as sent: epoch seconds, "YYYYMMDD" or "YYYYMMDD HH:MM:SS[ zone]"
  std::optional<double> open, high, low, close, volume, wap;
  std::optional<long long> bar_count;  // nullopt: absent or unreadable
};

int req_historical_data(Client& c, const Contract& contract, const HistoryQuery& q,
                        std::function<void(std::vector<HistoricalBar>, std::optional<ApiError>)> done);
void cancel_historical_data(Client& c, int req_id);

// Streaming requests whose messages the caller routes under `req_id`: trade-by-trade prints
// (`tick_type` "AllLast", "Last", "BidAsk" or "MidPoint") and depth of book (`rows` levels;
// smart depth merges the venues). False when the request could not be sent.
bool req_tick_by_tick_data(Client& c, int req_id, const Contract& contract, const std::string& tick_type,
                           int number_of_ticks = 0, bool ignore_size = false);
void cancel_tick_by_tick_data(Client& c, int req_id);
bool req_mkt_depth(Client& c, int req_id, const Contract& contract, int rows, bool smart_depth);
void cancel_mkt_depth(Client& c, int req_id, bool smart_depth);

struct ScanQuery {
  std::string instrument = "STK";
  std::string location;
  std::string scan_code;
  std::optional<double> above_price, below_price;
  int rows = 50;
};

struct ScanRow {
  int rank = 0;
  Contract contract;  // symbol, secType, exchange, currency, conId as the scanner sent them
  std::string market_name;
};

// One snapshot of a scan: the subscription is cancelled as soon as its first result arrives.
int req_scanner_snapshot(Client& c, const ScanQuery& q,
                         std::function<void(std::vector<ScanRow>, std::optional<ApiError>)> done);
void cancel_scanner_subscription(Client& c, int req_id);

// Qualifies every contract at once; the answer holds, in order, each contract's first match or
// nullopt (unknown, error, or not answered within `limit`).
void qualify_contracts(Client& c, const std::vector<Contract>& contracts, std::chrono::milliseconds limit,
                       std::function<void(std::vector<std::optional<ContractDetails>>)> done);

// Informational codes TWS sends against a request id without failing it.
bool is_warning_code(int code);

}  // namespace zetrona::brokers::tws
