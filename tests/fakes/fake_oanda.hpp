// A fake OANDA v20 REST service on 127.0.0.1 (plain HTTP), built on FakeHttpServer. It keeps an
// account: prices per instrument, daily candles, positions with a long and a short side (netted
// as the service does), market orders filled or cancelled fill-or-kill, limit orders resting,
// take-profit and stop-loss orders created on fill, closes per side and order cancels. It checks
// what the service checks: the bearer token, the content and accept types, the account, the
// instrument, units and prices sent as text with at most the instrument's precision, the time in
// force. Faults (500, 429, non-JSON, late or dropped answers) are scripted per path through
// `http()`. Every request is recorded with its client port.
#pragma once

#include "fakes/fake_http_server.hpp"
#include "fakes/garbled_reply.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zetrona::testing {

class FakeOanda {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* TOKEN = "fake-oanda-token-7f3a9c";
  static constexpr const char* ACCOUNT = "101-004-1234567-001";

  FakeOanda();
  FakeHttpServer& http() { return _http; }
  std::string base_url() const { return _http.base_url(); }
  int port() const { return _http.port(); }

  void set_account(const std::string& alias, const std::string& currency, const std::string& balance);
  // Prices as the service sends them (text); an empty text leaves that side empty.
  void set_price(const std::string& instrument, const std::string& bid, const std::string& ask, bool tradeable = true);
  void set_candle_open(const std::string& instrument, const std::string& open);
  // The candles request of `instrument` answers this HTTP status with an errorMessage.
  void fail_candles(const std::string& instrument, int status);
  // Sets a position (and marks the instrument traded on the account).
  void set_position(const std::string& instrument, long long long_units, double long_avg, long long short_units,
                    double short_avg);
  // Units a market order may take before it is cancelled for insufficient liquidity.
  void set_liquidity(const std::string& instrument, long long units);
  // The next `times` reads of the position of `instrument` answer this HTTP status with an
  // errorMessage, whatever the account holds (a busy service right after an order).
  void fail_position_reads(const std::string& instrument, int status, int times = 1);
  // The close-out of that side ("long" or "short") is refused with `reason`.
  void reject_close(const std::string& instrument, const std::string& side, const std::string& reason);
  // Every answer comes this much later (real time; benchmarks).
  void set_reply_delay(std::chrono::milliseconds delay);
  // Order answers are held back (the order itself is carried out) until `http().release()`.
  void hold_order_replies(bool hold);
  // The next order ("order") or close ("close") is carried out and its answer garbled.
  void garble_next(const std::string& what, Garbled how);

  struct Side {
    long long units = 0;
    double avg = 0.0;
  };
  struct Position {
    Side long_side, short_side;
  };
  Position position(const std::string& instrument) const;
  // Orders resting on the account (LIMIT, TAKE_PROFIT, STOP_LOSS), keyed by id.
  std::map<std::string, Json> pending_orders() const;
  // Every order request body received, accepted or not.
  std::vector<Json> order_requests() const;
  std::vector<Json> close_requests() const;
  // Distinct client ports among the requests received: the TCP connections opened.
  size_t connections() const;

 private:
  struct Price {
    std::string bid, ask;
    bool tradeable = true;
  };
  ScriptedAnswer handle(const RecordedRequest& req);
  ScriptedAnswer account(const std::string& account_id);
  ScriptedAnswer pricing(const RecordedRequest& req);
  ScriptedAnswer candles(const RecordedRequest& req, const std::string& instrument);
  ScriptedAnswer order(const RecordedRequest& req);
  ScriptedAnswer close(const RecordedRequest& req, const std::string& instrument);
  ScriptedAnswer cancel(const std::string& order_id);
  ScriptedAnswer position_answer(const std::string& instrument);
  Json position_json(const std::string& instrument) const;  // under _mu
  std::string next_id();                                     // under _mu
  // Moves `units` (signed) into the instrument's position at `price`, reducing the other side first.
  void apply_fill(const std::string& instrument, long long units, double price);  // under _mu
  double mid(const std::string& instrument) const;                                  // under _mu

  mutable std::mutex _mu;
  std::string _alias = "Zetrona practice", _currency = "USD", _balance = "100000.0000";
  std::map<std::string, Price> _prices;
  std::map<std::string, std::string> _candle_open;
  std::map<std::string, int> _candle_fail;
  std::map<std::string, std::pair<int, int>> _position_fail;  // instrument -> (status, reads left)
  std::map<std::string, Position> _positions;
  std::set<std::string> _traded;
  std::map<std::string, long long> _liquidity;
  std::map<std::string, std::string> _close_reject;  // "EUR_USD long" -> reason
  std::map<std::string, Json> _pending;
  std::vector<Json> _order_requests, _close_requests;
  bool _hold_orders = false;
  std::map<std::string, Garbled> _garble;
  std::chrono::milliseconds _delay{0};
  long long _last_id = 6000;
  // Last, so that it stops (and no handler runs) before the account above is gone.
  FakeHttpServer _http;
};

}  // namespace zetrona::testing
