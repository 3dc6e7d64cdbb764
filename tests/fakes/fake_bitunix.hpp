// A fake Bitunix futures exchange on loopback: REST under /api/v1/futures on the paths of the
// venue's published reference, and the /public/ and /private/ sockets. Every private request and
// the socket login are checked with the fake's own SHA-256 over the raw query and body it
// received; a bad key, signature, reused nonce or a timestamp more than 60 s from the fake's clock
// is refused with a non-zero `code`, as the exchange does. Bodies are checked against the
// reference's required fields (numbers the reference types as text must be text; a close, a
// partial close or a stop without a `positionId` of an open position, an unknown margin mode, a
// kline `limit` above 200 and an unknown path are refused in the venue's {code, msg, data}
// envelope). It keeps positions, each with its own id (market entries fill fully or in part at the
// mark price), answers the market endpoints with what it is given, injects HTTP statuses,
// non-JSON or cut bodies and late answers, and its public socket pushes depth (a snapshot at
// subscription, then changes), trades and tickers and answers application pings. The positions
// answer in the documented shape (`data` a list, `side` LONG/SHORT, `avgOpenPrice`) or, as a
// mode, in the older shape (`data.positionList`, `side` BUY/SELL, `entryPrice`).
#pragma once

#include "fakes/fake_http_server.hpp"
#include "fakes/fake_ws_server.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zetrona::testing {

class FakeBitunix {
 public:
  struct Position {
    Position() = default;
    Position(std::string side_, double qty_, std::optional<double> available_, double entry_, double mark_,
             double upnl_)
        : side(std::move(side_)), qty(qty_), available(available_), entry(entry_), mark(mark_), upnl(upnl_) {}
    std::string side = "BUY";  // BUY long, SELL short
    double qty = 0;
    std::optional<double> available;  // the total when absent
    double entry = 0;
    double mark = 0;
    double upnl = 0;
    std::string id;                  // the position's id; given one when empty
    std::optional<double> sl_price;  // the position's stop, as the last TP/SL order set it
    std::optional<double> sl_qty;
  };
  enum class Shape { documented, older };
  struct Fault {
    int status = 0;                      // an HTTP status instead of the answer (429, 500)
    bool not_json = false;               // a body that is not JSON (an HTML gateway page)
    bool cut = false;                    // the normal answer cut in the middle (after carrying it out)
    bool carried_out = false;            // with `status` or `not_json`: the request is carried out first
    std::chrono::milliseconds delay{0};  // the answer comes this late (the operation is carried out)
    std::optional<Json> answer;          // this whole answer instead of the normal one
    std::optional<std::string> raw;      // this body text instead of the normal answer (after the signature check)
    int skip = 0;                        // requests to the path that pass untouched first
    int times = 1;                       // how many requests it hits (-1: all)
  };

  explicit FakeBitunix(platform::Clock& clock, bool tls_sockets = false);

  std::string rest_base() const;
  std::string ws_public() const;
  std::string ws_private() const;
  FakeHttpServer& http() { return _http; }
  FakeWsServer& ws() { return _ws; }

  static constexpr const char* KEY = "bx-test-key-0001";
  // The signature the fake expects for what it received: its own digest, never the client's.
  static std::string expected_sign(const std::string& nonce, const std::string& timestamp, const std::string& key,
                                   const std::string& raw_query, const std::string& body, const std::string& secret);
  static constexpr const char* SECRET = "bx-test-secret-0001";

  // ---- state
  void set_position(const std::string& symbol, Position p);
  std::optional<Position> position(const std::string& symbol) const;
  void set_mark(const std::string& symbol, double mark);
  void set_fill_ratio(double ratio);  // market entries fill this part of the quantity
  // A partial close fills this part of what is asked, and a flash close removes the position
  // only after this many further position reads (0: at once).
  void set_close_lag_reads(int reads);
  void fault(const std::string& path, Fault f);  // path under /api/v1/futures, e.g. "/market/kline"
  void set_market(const std::string& path, const std::string& symbol, Json data);  // data of a market answer
  void refuse_login(bool refuse);
  void set_shape(Shape shape);
  // Every refusal text carries the API key back, as some gateways do.
  void quote_key_in_refusals(bool quote);

  // ---- records
  std::vector<Json> orders() const;  // accepted order bodies, every private POST path
  std::vector<Json> orders_to(const std::string& path) const;
  std::vector<std::string> refusals() const;  // why private requests or logins were refused
  // Requests whose parameters the venue would refuse: "path : why".
  std::vector<std::string> rejected() const;
  size_t calls(const std::string& path) const;
  std::vector<double> arrivals(const std::string& path) const;  // on the fake's clock

  // ---- sockets
  void push_depth(const std::string& symbol, const Json& bids, const Json& asks);
  void push_trades(const std::string& symbol, const Json& prints);
  void push_ticker(const std::string& symbol, const Json& data);
  void push_private(const Json& msg);
  void ping_public(const Json& value);  // an application ping from the exchange
  // The depth snapshot sent at each subscription of `symbol`.
  void set_book(const std::string& symbol, Json bids, Json asks);
  std::set<std::string> public_subscriptions() const;
  std::vector<double> subscribe_arrivals(const std::string& symbol) const;  // socket arrivals of its subscribes

 private:
  ScriptedAnswer answer(const RecordedRequest& req);
  std::optional<std::string> check_signature(const RecordedRequest& req);
  Json handle(const std::string& path, const RecordedRequest& req, const Json& body);
  Json positions_of(const std::string& symbol, const std::string& id);
  std::optional<std::string> check_body(const std::string& path, const Json& body);
  Json refuse(const std::string& path, int code, const std::string& msg);
  void on_ws(int conn, const std::string& path, const std::string& text);

  platform::Clock& _clock;
  mutable std::mutex _mu;
  std::map<std::string, Position> _positions;
  std::map<std::string, double> _marks;
  double _fill_ratio = 1.0;
  int _close_lag = 0;
  std::map<std::string, int> _pending_close;  // symbol -> reads left before a flash close lands
  std::map<std::string, std::vector<Fault>> _faults;
  std::map<std::string, std::map<std::string, Json>> _market;  // path -> symbol ("" for all) -> data
  std::set<std::string> _nonces;
  std::vector<std::pair<std::string, Json>> _orders;
  std::vector<std::string> _refusals;
  std::map<std::string, std::vector<double>> _arrivals;
  std::map<int, std::set<std::string>> _subs;
  std::map<std::string, std::vector<double>> _sub_arrivals;
  std::map<std::string, std::pair<Json, Json>> _books;
  bool _refuse_login = false;
  bool _quote_key = false;
  Shape _shape = Shape::documented;
  std::vector<std::string> _rejected;
  long long _next_position = 19848247723000;
  long long _next_order = 1000;
  // Last, so they stop (and no handler runs) before the state above goes.
  FakeHttpServer _http;
  FakeWsServer _ws;
};

}  // namespace zetrona::testing
