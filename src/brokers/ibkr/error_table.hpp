// Broker error codes explained to the trader in French, and the reading of a rejected order's
// status log. `broker_refusal` marks the codes where the broker refuses the symbol itself, so no
// other order on it can succeed.
#pragma once

#include "platform/json.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::brokers {

struct BrokerErrorInfo {
  int code = 0;
  std::string title;
  std::string meaning;
  bool broker_refusal = false;
  std::string raw;  // the broker's own text, at most 400 characters
  Json to_json() const;
};

// One entry of an order's status log as TWS reported it.
struct OrderLogEntry {
  std::string status;
  std::string message;
  int error_code = 0;
};

// Code -> (title, meaning).
const std::map<int, std::pair<std::string, std::string>>& IBKR_ERROR_MEANINGS();

BrokerErrorInfo explain_ibkr_error(int code, const std::string& raw = "");
// Walks the log from the newest entry back: the first coded entry explains the rejection.
BrokerErrorInfo extract_reject_reason(const std::vector<OrderLogEntry>& log);

}  // namespace zetrona::brokers
