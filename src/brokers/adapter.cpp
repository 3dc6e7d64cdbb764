#include "brokers/adapter.hpp"

#include "platform/text.hpp"

namespace zetrona::brokers {

namespace {
Json not_supported(const char* message) {
  Json j = Json::object();
  j["ok"] = false;
  j["message"] = message;
  return j;
}
constexpr const char* FOREX_UNSUPPORTED = "Forex non supporté par ce broker";
}  // namespace

std::optional<L2Snapshot> BrokerAdapter::get_l2_snapshot(const std::string&) { return std::nullopt; }

std::optional<std::vector<TapeTrade>> BrokerAdapter::get_time_and_sales(const std::string&) { return std::nullopt; }

std::optional<double> BrokerAdapter::get_buying_power() { return std::nullopt; }

Json BrokerAdapter::get_fills(const std::string&, const Json&) { return fills_not_supported(name()); }

Json BrokerAdapter::partial_close(const std::string& ticker, double, const std::string& direction) {
  return close_position(ticker, direction);
}

Json BrokerAdapter::set_stop_order(const std::string&, double, double) {
  return not_supported("Non implémenté pour ce broker");
}

std::optional<double> BrokerAdapter::working_stop_qty(const std::string&, const std::string&) { return std::nullopt; }

Json BrokerAdapter::get_forex_quote(const std::string&) { return Json::object(); }

Json BrokerAdapter::place_forex_order(const std::string&, double, const std::string&, double, double, double,
                                      const std::string&) {
  return not_supported(FOREX_UNSUPPORTED);
}

Json BrokerAdapter::close_forex_position(const std::string&, const std::string&) {
  return not_supported(FOREX_UNSUPPORTED);
}

Json BrokerAdapter::get_forex_pnl(const std::string&) {
  Json j = Json::object();
  j["ok"] = false;
  j["pnl"] = nullptr;
  j["message"] = FOREX_UNSUPPORTED;
  return j;
}

bool BrokerAdapter::subscribe_symbol(const std::string&, bool) { return false; }

void BrokerAdapter::unsubscribe_symbol(const std::string&) {}

std::vector<BrokerBar> BrokerAdapter::get_bars(const std::string&, const std::string&, const std::string&) {
  return {};
}

Json BrokerAdapter::get_volume_profile(const std::string&) { return Json::object(); }

Json BrokerAdapter::get_short_availability(const std::string&) { return Json::object(); }

Json BrokerAdapter::check_tradable(const std::string&, double) { return Json::object(); }

Json BrokerAdapter::get_forex_board(const std::optional<std::vector<std::string>>&) { return Json::array(); }

HistoryAnswer BrokerAdapter::request_history(const HistoryRequest&) {
  HistoryAnswer a;
  a.error = "Historique non supporté par ce broker";
  return a;
}

std::optional<PairSpec> BrokerAdapter::pair_spec(const std::string&) { return std::nullopt; }

std::string BrokerAdapter::buffer_key(const std::string& ticker) const {
  return platform::to_upper_ascii(platform::trim(ticker));
}

bool BrokerAdapter::is_crypto() const {
  auto n = name();
  return n == "Kraken" || n == "Bitunix";
}

bool is_live_tier(const std::string& tier) {
  return tier == "LIVE" || tier == "PAPER" || tier == BrokerAdapter::TIER_1 || tier == BrokerAdapter::TIER_2;
}

}  // namespace zetrona::brokers
