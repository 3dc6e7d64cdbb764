// A fake Kraken spot exchange on loopback: REST under /0/public/ and /0/private/, and the version 2
// socket at /v2. Every private call is checked with the fake's own HMAC-SHA512 over the raw form
// body it received (`nonce` wherever it stands): an unknown key, a bad signature or a nonce not
// above that key's last is refused with the exchange's texts. It keeps an account: balances that
// fills move, orders (market buys fill at once, in two parts, after N reads or never; the attached
// stop-loss is made on fill, or not), resting sells that freeze the balance they cover, and the
// trade history. Faults: refusals such as "EAPI:Rate limit exceeded", HTTP 429/500, and late
// answers (the operation is carried out, the answer comes late). The socket answers subscriptions
// with acknowledgements and book snapshots and lets the test push any message.
#pragma once

#include "fakes/fake_http_server.hpp"
#include "fakes/garbled_reply.hpp"
#include "fakes/fake_ws_server.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zetrona::testing {

class FakeKraken {
 public:
  static constexpr const char* KEY = "kr-test-key-0001";
  // Secrets are base64 text, as the exchange issues them.
  static constexpr const char* SECRET =
      "a3ItdGVzdC1zZWNyZXQtMDAwMS1rci10ZXN0LXNlY3JldC0wMDAxLWtyLXRlc3Qtc2VjcmV0LTAwMDEtPz8/Pz8/Pw==";
  // A second key for the independent client (its nonces run on another scale).
  static constexpr const char* CCXT_KEY = "kr-ccxt-key-0002";
  static constexpr const char* CCXT_SECRET =
      "Y2N4dC1zZWNyZXQtMDAwMi1jY3h0LXNlY3JldC0wMDAyLWNjeHQtc2VjcmV0LTAwMDItY2N4dC1zZWNyZXQtMDA=";

  enum class FillMode { at_once, two_parts, after_reads, never };

  struct Fault {
    int status = 0;                      // an HTTP status instead of the answer (429, 500)
    std::string error;                   // a refusal with this text ("EAPI:Rate limit exceeded")
    std::chrono::milliseconds delay{0};  // the answer comes this late (the operation is carried out)
    int times = 1;                       // how many requests it hits (-1: all)
    int skip = 0;                        // requests to the path that pass untouched first
    // The operation is carried out, then its answer reaches the client this way.
    Garbled garbled = Garbled::none;
    std::string body;                    // this exact body instead of the answer (200)
  };

  struct Order {
    std::string txid, pair, type, ordertype;  // `pair` is the pair key
    double volume = 0, price = 0, vol_exec = 0, cost = 0;
    std::string status = "open";
    std::string close_type;
    double close_price = 0;
    int reads = 0;
    double opentm = 0;
    std::string attached;  // txid of the stop made on fill
  };

  explicit FakeKraken(platform::Clock& clock);

  std::string rest_base() const { return _http.base_url(); }
  std::string ws_url() const { return _ws.url("/v2"); }
  FakeHttpServer& http() { return _http; }
  FakeWsServer& ws() { return _ws; }

  // The signature the fake expects for a body it received: its own digest, never the client's.
  static std::string expected_sign(const std::string& secret_b64, const std::string& path, const std::string& body);

  // ---- market
  // AssetPairs `result`. Defaults: XXBTZUSD (BTC), XETHZUSD (ETH), XDGUSD (DOGE), SOLUSD, an
  // offline ADAUSD, and the non-USD XXBTZEUR and XETHXXBT.
  void set_pair(const std::string& key, Json info);
  void remove_pair(const std::string& key);
  Json asset_pairs() const;
  // A Ticker entry ({a, b, c, v, p, t, l, h, o}) of a pair key.
  void set_ticker(const std::string& key, Json entry);
  // A simple entry: last, bid, ask, 24-h volume and VWAP, high, low, open.
  static Json ticker_entry(double last, double bid, double ask, double volume24, double vwap24, double high,
                           double low, double open);
  void set_ohlc(const std::string& key, Json rows);
  void set_ohlc_empty_with_since(bool empty);

  // ---- account
  void set_balance(const std::string& asset, double amount);  // asset key as the exchange writes it ("XXBT")
  double balance(const std::string& asset) const;
  void set_fill_mode(FillMode mode, int reads = 0);
  void set_attach_stop(bool attach);
  // An open order placed by someone else (another trade's stop, say).
  std::string add_open_order(const std::string& key, const std::string& type, const std::string& ordertype,
                             double volume, double price);
  void add_trade(const std::string& key, const std::string& type, double price, double vol, double time,
                 double fee = 0);
  void fault(const std::string& path, Fault f);  // path as "/0/private/Balance"
  // Every order record QueryOrders answers from now on carries these fields in place of its own
  // (an execution record no venue would send: {"vol_exec": "-1"}); the order itself is unchanged.
  void patch_order_reads(Json fields);

  // ---- records
  std::vector<Order> orders() const;
  std::optional<Order> order(const std::string& txid) const;
  std::vector<Order> open_orders() const;
  // Decoded form bodies of accepted private calls to `path`.
  std::vector<std::map<std::string, std::string>> bodies(const std::string& path) const;
  std::vector<std::string> raw_bodies(const std::string& path) const;
  std::vector<std::string> refusals() const;
  size_t calls(const std::string& path) const;
  std::vector<double> arrivals(const std::string& path) const;  // on the fake's clock

  // ---- socket
  void push(const Json& msg);
  void push_text(const std::string& text);
  void set_book(const std::string& symbol, Json bids, Json asks);  // sent at each book subscription
  // The venue at fault: the snapshots of `symbol` carry a checksum that is not their levels' own.
  void set_book_checksum_wrong(const std::string& symbol, bool wrong);
  // The venue's CRC32 of a book's top ten levels ({price, qty} lists, texts as they are written).
  static std::uint32_t book_checksum(const Json& bids, const Json& asks);
  void set_trades(const std::string& symbol, Json items);          // an update sent after each trade subscription
  // Subscribe messages received for (channel, symbol).
  size_t subscribes(const std::string& channel, const std::string& symbol) const;
  std::vector<Json> socket_messages() const;

 private:
  ScriptedAnswer answer(const RecordedRequest& req, bool priv);
  Json handle_public(const std::string& path, const RecordedRequest& req);
  Json handle_private(const std::string& path, const std::map<std::string, std::string>& body);
  std::optional<std::string> check(const RecordedRequest& req, std::map<std::string, std::string>& body);
  Json add_order(const std::map<std::string, std::string>& body);
  void fill(Order& o, double vol);  // under _mu
  double market_price(const std::string& key, const std::string& side) const;
  double frozen(const std::string& base) const;
  std::string base_of(const std::string& key) const;
  std::string key_of(const std::string& pair) const;
  Json order_json(const Order& o) const;
  void on_ws(int conn, const std::string& path, const std::string& text);

  platform::Clock& _clock;
  mutable std::mutex _mu;
  Json _pairs;
  std::map<std::string, Json> _tickers;
  std::map<std::string, Json> _ohlc;
  bool _ohlc_empty_since = false;
  std::map<std::string, double> _balances;
  FillMode _mode = FillMode::at_once;
  int _mode_reads = 0;
  bool _attach = true;
  Json _order_patch = Json::object();
  std::map<std::string, Order> _orders;
  std::vector<std::string> _order_seq;
  Json _trades = Json::object();
  std::map<std::string, std::vector<Fault>> _faults;
  std::map<std::string, unsigned long long> _last_nonce;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> _bodies;
  std::map<std::string, std::vector<std::string>> _raw;
  std::vector<std::string> _refusals;
  std::map<std::string, size_t> _calls;
  std::map<std::string, std::vector<double>> _arrivals;
  std::map<std::string, std::pair<Json, Json>> _books;
  std::set<std::string> _wrong_checksums;
  std::map<std::string, Json> _sub_trades;
  std::map<std::pair<std::string, std::string>, size_t> _subscribes;
  std::vector<Json> _socket_messages;
  long long _next = 1;
  // Last, so they stop (and no handler runs) before the state above goes.
  FakeHttpServer _http;
  FakeWsServer _ws;
};

}  // namespace zetrona::testing
