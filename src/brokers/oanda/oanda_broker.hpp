// The OANDA adapter: forex pairs and metals over the v20 REST API, on a practice or a live
// account. It is synchronous: every operation is one or a few HTTP calls on the caller's thread,
// through one kept connection renewed at each disconnect. Operations never throw; reads answer
// {error} records or failure states (a failed position read is never flat), orders and closes
// `ok` false with the service's message. Instruments, account and order ids are checked before
// they enter a URL. The bearer token never reaches a line, a status or an error text.
#pragma once

#include "brokers/adapter.hpp"
#include "brokers/oanda/oanda_http.hpp"
#include "brokers/oanda/oanda_log.hpp"
#include "brokers/oanda/oanda_rules.hpp"
#include "platform/guarded.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::brokers {

class OandaBroker final : public BrokerAdapter {
 public:
  static constexpr const char* BASE_PRACTICE = "https://api-fxpractice.oanda.com";
  static constexpr const char* BASE_LIVE = "https://api-fxtrade.oanda.com";

  struct Options {
    std::string base_practice = BASE_PRACTICE;
    std::string base_live = BASE_LIVE;
    std::chrono::milliseconds timeout{8000};
    oanda::LogSink log;  // null: the default (information dropped, warnings to standard error)
  };
  explicit OandaBroker(Options options);
  OandaBroker() : OandaBroker(Options{}) {}

  std::string name() const override { return "Oanda"; }
  bool connected() const override { return _connected.load(); }
  std::string status_label() const override { return _status.get(); }
  std::string data_tier() const override { return TIER_2; }  // connected or not

  // `settings`: `api_key`, `account_id` (texts, empty by default), `practice` (true by default);
  // other keys are ignored.
  std::pair<bool, std::string> connect(const Json& settings) override;
  std::pair<bool, std::string> connect(const std::string& api_key, const std::string& account_id,
                                       bool practice = true);
  std::string disconnect() override;

  // Prices (oanda_market.cpp).
  Json get_forex_quote(const std::string& pair) override;
  Json get_quote(const std::string& ticker) override { return get_forex_quote(ticker); }
  // The adapter's instruments by spread, smallest first (the service has no movers list).
  Json get_top_gainers(int limit = 10) override;
  // The board's rows; when the service refuses the prices, the record {ok false, error} with its
  // reason instead (the page shows it as the board's failure, never as an empty board).
  Json get_forex_board(const std::optional<std::vector<std::string>>& pairs = std::nullopt) override;

  // Orders (oanda_orders.cpp). An empty `order_type` (not given) is "MARKET": fill-or-kill with
  // its take-profit and stop-loss attached on fill; "LIMIT" rests good-till-cancelled at `entry`.
  Json place_forex_order(const std::string& pair, double units, const std::string& direction, double entry,
                         double stop, double target, const std::string& order_type = "MARKET") override;
  // {ok, order_id, message} or {ok false, message}.
  Json cancel_order(const std::string& order_id);
  Json place_bracket_order(const std::string& ticker, double qty, double entry, double stop, double target) override;
  Json place_limit_order(const std::string& ticker, double qty, double price, bool outside_rth = false) override;

  // Positions (oanda_positions.cpp). `direction` "long" or "short" closes that side; anything
  // else ("both", empty) every side that holds units.
  Json close_forex_position(const std::string& pair, const std::string& direction) override;
  Json close_forex_position(const std::string& pair) { return close_forex_position(pair, "both"); }
  Json get_forex_pnl(const std::string& pair) override;
  Json get_pnl(const std::string& ticker) override { return get_forex_pnl(ticker); }
  Json close_position(const std::string& ticker, const std::string& direction = "",
                      bool emergency = false) override;
  // The interface's whole-position close, once the quantity is a finite number above 0 and the
  // instrument valid: a bad quantity closes nothing.
  Json partial_close(const std::string& ticker, double qty, const std::string& direction = "long") override;

  bool offers(Feature f) const override { return f == Feature::get_forex_board; }

  // The base address of the account type last given to connect.
  std::string _base() const;

 private:
  struct Credentials {
    std::string api_key, account_id;
    bool practice = true;
  };
  Credentials credentials() const;
  // The base address, the account's URL prefix ("{base}/v3/accounts/{account}") and the token of
  // one call, or the refusal's text.
  struct AccountUrl {
    std::string base, url, token, refusal;
  };
  AccountUrl account_url() const;
  Json pricing(const AccountUrl& acct, const std::vector<std::string>& instruments) const;
  Json position(const AccountUrl& acct, const std::string& instrument) const;
  std::optional<double> mid_of(const AccountUrl& acct, const std::string& instrument) const;
  void log(oanda::LogLevel level, const std::string& line) const;

  Options _options;
  oanda::V20Http _http;
  mutable std::mutex _cred_mu;
  Credentials _cred;
  std::atomic<bool> _connected{false};
  std::atomic<unsigned> _generation{0};  // moved on by every disconnect
  platform::Guarded<std::string> _status{std::string("Not connected")};
  std::mutex _lock;  // disconnect
};

// The process-wide adapter (created at start-up, never destroyed). Its base addresses come from
// the settings `oanda_practice_url` and `oanda_live_url` when they are set.
OandaBroker& _oanda();

}  // namespace zetrona::brokers
