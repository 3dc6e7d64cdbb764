#include "fakes/fake_bitunix.hpp"

#include "fakes/form_decode.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zetrona::testing {

namespace {
constexpr const char* PREFIX = "/api/v1/futures";

// The fake's own digest, straight on OpenSSL: independent of the client's signing code.
std::string sha256_hex(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

// The exchange's signed form of a raw query: keys sorted, key and value joined, no separators.
std::string signed_query(const std::string& raw) {
  auto kv = decode_form(raw);
  std::stable_sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : kv) out += k + v;
  return out;
}

Json envelope(int code, const std::string& msg, Json data = nullptr) {
  Json j = Json::object();
  j["code"] = code;
  j["msg"] = msg;
  j["data"] = std::move(data);
  return j;
}

std::string text_of(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", x);
  return buf;
}

double number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (...) {
    }
  }
  return std::nan("");
}
}  // namespace

FakeBitunix::FakeBitunix(platform::Clock& clock, bool tls_sockets)
    : _clock(clock), _ws(FakeWsServer::Options{tls_sockets, &clock, "localhost"}) {
  for (const char* p : {"/account", "/position/pending_positions", "/market/ticker", "/market/tickers",
                        "/market/trading_pairs", "/market/kline"})
    _http.on("GET", std::string(PREFIX) + p, [this](const RecordedRequest& r) { return answer(r); });
  for (const char* p : {"/account/change_position_mode", "/account/change_margin_mode", "/account/change_leverage",
                        "/trade/place_order", "/trade/flash_close_position", "/tpsl/place_order"})
    _http.on("POST", std::string(PREFIX) + p, [this](const RecordedRequest& r) { return answer(r); });
  _ws.on_message([this](int conn, const std::string& path, const std::string& text) { on_ws(conn, path, text); });
}

std::string FakeBitunix::rest_base() const { return _http.base_url() + PREFIX; }
std::string FakeBitunix::ws_public() const { return _ws.url("/public/"); }
std::string FakeBitunix::ws_private() const { return _ws.url("/private/"); }

void FakeBitunix::set_position(const std::string& symbol, Position p) {
  std::lock_guard g(_mu);
  if (p.qty <= 0)
    _positions.erase(symbol);
  else
    _positions[symbol] = p;
}

std::optional<FakeBitunix::Position> FakeBitunix::position(const std::string& symbol) const {
  std::lock_guard g(_mu);
  auto it = _positions.find(symbol);
  if (it == _positions.end()) return std::nullopt;
  return it->second;
}

void FakeBitunix::set_mark(const std::string& symbol, double mark) {
  std::lock_guard g(_mu);
  _marks[symbol] = mark;
  if (auto it = _positions.find(symbol); it != _positions.end()) it->second.mark = mark;
}

void FakeBitunix::set_fill_ratio(double ratio) {
  std::lock_guard g(_mu);
  _fill_ratio = ratio;
}

void FakeBitunix::set_close_lag_reads(int reads) {
  std::lock_guard g(_mu);
  _close_lag = reads;
}

void FakeBitunix::fault(const std::string& path, Fault f) {
  std::lock_guard g(_mu);
  _faults[path].push_back(std::move(f));
}

void FakeBitunix::set_market(const std::string& path, const std::string& symbol, Json data) {
  std::lock_guard g(_mu);
  _market[path][symbol] = std::move(data);
}

void FakeBitunix::refuse_login(bool refuse) {
  std::lock_guard g(_mu);
  _refuse_login = refuse;
}

std::vector<Json> FakeBitunix::orders() const {
  std::lock_guard g(_mu);
  std::vector<Json> out;
  for (const auto& [p, b] : _orders) out.push_back(b);
  return out;
}

std::vector<Json> FakeBitunix::orders_to(const std::string& path) const {
  std::lock_guard g(_mu);
  std::vector<Json> out;
  for (const auto& [p, b] : _orders)
    if (p == path) out.push_back(b);
  return out;
}

std::vector<std::string> FakeBitunix::refusals() const {
  std::lock_guard g(_mu);
  return _refusals;
}

size_t FakeBitunix::calls(const std::string& path) const {
  std::lock_guard g(_mu);
  auto it = _arrivals.find(path);
  return it == _arrivals.end() ? 0 : it->second.size();
}

std::vector<double> FakeBitunix::arrivals(const std::string& path) const {
  std::lock_guard g(_mu);
  auto it = _arrivals.find(path);
  return it == _arrivals.end() ? std::vector<double>{} : it->second;
}

std::string FakeBitunix::expected_sign(const std::string& nonce, const std::string& timestamp, const std::string& key,
                                       const std::string& raw_query, const std::string& body,
                                       const std::string& secret) {
  return sha256_hex(sha256_hex(nonce + timestamp + key + signed_query(raw_query) + body) + secret);
}

std::optional<std::string> FakeBitunix::check_signature(const RecordedRequest& req) {
  const std::string key = req.header("api-key"), nonce = req.header("nonce"), ts = req.header("timestamp"),
                    sign = req.header("sign");
  if (key.empty() || nonce.empty() || ts.empty() || sign.empty()) return "en-têtes de signature absents";
  if (key != KEY) return "clé inconnue";
  if (nonce.size() != 32) return "nonce invalide";
  double stamp = number(Json(ts));
  if (!std::isfinite(stamp) || std::fabs(stamp - _clock.epoch() * 1000.0) > 60000.0) return "timestamp hors délai";
  if (expected_sign(nonce, ts, key, req.query, req.body, SECRET) != sign)
    return "signature invalide";
  std::lock_guard g(_mu);
  if (!_nonces.insert(nonce).second) return "nonce déjà utilisé";
  return std::nullopt;
}

ScriptedAnswer FakeBitunix::answer(const RecordedRequest& req) {
  const std::string path = req.path.substr(std::string(PREFIX).size());
  const bool priv = path.rfind("/market/", 0) != 0;
  std::optional<Fault> fault;
  {
    std::lock_guard g(_mu);
    _arrivals[path].push_back(_clock.epoch());
    auto it = _faults.find(path);
    if (it != _faults.end() && !it->second.empty()) {
      fault = it->second.front();
      if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
    }
  }
  ScriptedAnswer out;
  if (fault && fault->delay.count() > 0) out.delay = fault->delay;
  if (fault && fault->status) {
    out.status = fault->status;
    out.body = envelope(fault->status == 429 ? 10006 : 10001, fault->status == 429 ? "Too many requests" : "System error").dump();
    return out;
  }
  if (fault && fault->not_json) {
    out.body = "<html><body>502 Bad Gateway</body></html>";
    out.content_type = "text/html";
    return out;
  }
  if (priv) {
    if (auto why = check_signature(req)) {
      std::lock_guard g(_mu);
      _refusals.push_back(*why);
      int code = *why == "timestamp hors délai" ? 10008 : (*why == "clé inconnue" ? 10003 : 10007);
      out.body = envelope(code, *why == "timestamp hors délai" ? "Timestamp expired" : "Signature error").dump();
      return out;
    }
  }
  if (fault && fault->answer) {
    out.body = fault->answer->dump();
    return out;
  }
  Json body;
  if (!req.body.empty()) {
    auto parsed = platform::parse_json(req.body);
    if (!parsed) {
      out.body = envelope(10002, "Parameter error").dump();
      return out;
    }
    body = *parsed;
  }
  std::string symbol;
  if (auto it = req.params.find("symbol"); it != req.params.end()) symbol = it->second;
  out.body = handle(path, req, body).dump();
  (void)symbol;
  return out;
}

Json FakeBitunix::positions_of(const std::string& symbol) {
  Json list = Json::array();
  std::lock_guard g(_mu);
  for (auto it = _positions.begin(); it != _positions.end();) {
    const std::string sym = it->first;
    const Position& p = it->second;
    if (!symbol.empty() && sym != symbol) {
      ++it;
      continue;
    }
    if (auto lag = _pending_close.find(sym); lag != _pending_close.end() && lag->second-- <= 0) {
      _pending_close.erase(lag);  // the flash close has landed
      it = _positions.erase(it);
      continue;
    }
    Json row = Json::object();
    row["positionId"] = "p-" + sym;
    row["symbol"] = sym;
    row["qty"] = text_of(p.qty);
    row["available"] = text_of(p.available.value_or(p.qty));
    row["side"] = p.side;
    row["entryPrice"] = text_of(p.entry);
    row["markPrice"] = text_of(p.mark);
    row["unrealizedPNL"] = text_of(p.upnl);
    list.push_back(row);
    ++it;
  }
  Json data = Json::object();
  data["positionList"] = list;
  return data;
}

Json FakeBitunix::handle(const std::string& path, const RecordedRequest& req, const Json& body) {
  std::string symbol;
  if (auto it = req.params.find("symbol"); it != req.params.end()) symbol = it->second;
  if (path.rfind("/market/", 0) == 0) {
    std::lock_guard g(_mu);
    auto& by = _market[path];
    auto it = by.find(symbol);
    if (it == by.end()) it = by.find("");
    if (it == by.end()) return envelope(2, "symbol not found");
    return envelope(0, "Success", it->second);
  }
  if (path == "/account") return envelope(0, "Success", Json::array({Json{{"marginCoin", "USDT"}, {"available", "1000"}}}));
  if (path == "/position/pending_positions") return envelope(0, "Success", positions_of(symbol));
  if (path == "/account/change_position_mode" || path == "/account/change_margin_mode" ||
      path == "/account/change_leverage") {
    std::lock_guard g(_mu);
    _orders.emplace_back(path, body);
    return envelope(0, "Success", nullptr);
  }
  const std::string sym = body.value("symbol", std::string());
  if (sym.empty()) return envelope(10002, "Parameter error: symbol");
  std::lock_guard g(_mu);
  if (path == "/tpsl/place_order") {
    if (!_positions.count(sym)) return envelope(20007, "Position not exist");
    _orders.emplace_back(path, body);
    return envelope(0, "Success", Json{{"orderId", std::to_string(++_next_order)}});
  }
  const std::string side = body.value("side", std::string());
  if (side != "BUY" && side != "SELL") return envelope(10002, "Parameter error: side");
  if (path == "/trade/flash_close_position") {
    _orders.emplace_back(path, body);
    auto it = _positions.find(sym);
    // Only the opposite side closes: a SELL closes a long, a BUY a short.
    if (it != _positions.end() && it->second.side != side) {
      if (_close_lag > 0)
        _pending_close[sym] = _close_lag;
      else
        _positions.erase(it);
    }
    return envelope(0, "Success", nullptr);
  }
  if (path == "/trade/place_order") {
    double qty = number(body.contains("qty") ? body["qty"] : Json());
    if (!(qty > 0)) return envelope(10002, "Parameter error: qty");
    const std::string trade = body.value("tradeSide", std::string("OPEN"));
    const std::string type = body.value("orderType", std::string());
    _orders.emplace_back(path, body);
    if (trade == "OPEN" && type == "MARKET") {
      double mark = _marks.count(sym) ? _marks[sym] : 100.0;
      double filled = qty * _fill_ratio;
      auto& p = _positions[sym];
      if (p.qty == 0) {
        p.side = side;
        p.entry = mark;
      }
      p.qty += filled;
      p.mark = mark;
    } else if (trade == "CLOSE") {
      auto it = _positions.find(sym);
      if (it == _positions.end() || it->second.side == side) return envelope(20007, "Position not exist");
      it->second.qty -= std::min(qty, it->second.qty);
      if (it->second.qty <= 1e-12) _positions.erase(it);
    }
    return envelope(0, "Success", Json{{"orderId", std::to_string(++_next_order)}, {"clientId", ""}});
  }
  return envelope(10002, "Parameter error");
}

// ---- sockets

void FakeBitunix::set_book(const std::string& symbol, Json bids, Json asks) {
  std::lock_guard g(_mu);
  _books[symbol] = {std::move(bids), std::move(asks)};
}

std::set<std::string> FakeBitunix::public_subscriptions() const {
  std::lock_guard g(_mu);
  std::set<std::string> out;
  for (const auto& [c, s] : _subs) out.insert(s.begin(), s.end());
  return out;
}

std::vector<double> FakeBitunix::subscribe_arrivals(const std::string& symbol) const {
  std::lock_guard g(_mu);
  auto it = _sub_arrivals.find(symbol);
  return it == _sub_arrivals.end() ? std::vector<double>{} : it->second;
}

void FakeBitunix::on_ws(int conn, const std::string& path, const std::string& text) {
  auto msg = platform::parse_json(text);
  if (!msg || !msg->is_object()) return;
  const std::string op = msg->value("op", std::string());
  const long long now = static_cast<long long>(std::floor(_clock.epoch()));
  if (op == "ping") {
    Json r = Json::object();
    r["op"] = "ping";
    r["pong"] = (*msg)["ping"];
    r["ping"] = now;
    _ws.send(conn, r.dump());
    return;
  }
  if (op == "pong") return;
  if (path == "/private/") {
    if (op == "login") {
      const Json a = msg->contains("args") && (*msg)["args"].is_array() && !(*msg)["args"].empty() ? (*msg)["args"][0]
                                                                                                  : Json::object();
      const std::string key = a.value("apiKey", ""), ts = a.value("timestamp", ""), nonce = a.value("nonce", ""),
                        sign = a.value("sign", "");
      bool refuse;
      {
        std::lock_guard g(_mu);
        refuse = _refuse_login;
      }
      std::string why;
      if (refuse) why = "refus scripté";
      else if (key != KEY) why = "clé inconnue";
      else if (std::fabs(number(Json(ts)) - _clock.epoch()) > 60) why = "timestamp hors délai";
      else if (sha256_hex(sha256_hex(nonce + ts + key) + SECRET) != sign) why = "signature invalide";
      Json r = Json::object();
      r["op"] = "login";
      if (why.empty()) {
        r["data"] = Json{{"result", true}};
      } else {
        std::lock_guard g(_mu);
        _refusals.push_back("login : " + why);
        r["code"] = 10007;
        r["msg"] = "login failed";
        r["data"] = Json{{"result", false}};
      }
      _ws.send(conn, r.dump());
    } else if (op == "subscribe") {
      _ws.send(conn, R"({"op":"subscribe","data":{"result":true}})");
    }
    return;
  }
  if (op != "subscribe" && op != "unsubscribe") return;
  if (!msg->contains("args") || !(*msg)["args"].is_array()) return;
  for (const auto& a : (*msg)["args"]) {
    const std::string sym = a.value("symbol", ""), ch = a.value("ch", "");
    if (sym.empty() || ch != "depth_books") continue;
    std::optional<std::pair<Json, Json>> book;
    {
      std::lock_guard g(_mu);
      if (op == "subscribe") {
        _subs[conn].insert(sym);
        _sub_arrivals[sym].push_back(_clock.epoch());
        if (_books.count(sym)) book = _books[sym];
      } else {
        _subs[conn].erase(sym);
      }
    }
    if (book) {
      Json d = Json::object();
      d["ch"] = "depth_books";
      d["symbol"] = sym;
      d["ts"] = static_cast<long long>(_clock.epoch() * 1000);
      d["data"] = Json{{"b", book->first}, {"a", book->second}};
      _ws.send(conn, d.dump());
    }
  }
}

void FakeBitunix::push_depth(const std::string& symbol, const Json& bids, const Json& asks) {
  Json d = Json::object();
  d["ch"] = "depth_books";
  d["symbol"] = symbol;
  d["ts"] = static_cast<long long>(_clock.epoch() * 1000);
  d["data"] = Json{{"b", bids}, {"a", asks}};
  _ws.broadcast(d.dump(), "/public/");
}

void FakeBitunix::push_trades(const std::string& symbol, const Json& prints) {
  Json d = Json::object();
  d["ch"] = "trade";
  d["symbol"] = symbol;
  d["ts"] = static_cast<long long>(_clock.epoch() * 1000);
  d["data"] = prints;
  _ws.broadcast(d.dump(), "/public/");
}

void FakeBitunix::push_ticker(const std::string& symbol, const Json& data) {
  Json d = Json::object();
  d["ch"] = "ticker";
  d["symbol"] = symbol;
  d["ts"] = static_cast<long long>(_clock.epoch() * 1000);
  d["data"] = data;
  _ws.broadcast(d.dump(), "/public/");
}

void FakeBitunix::push_private(const Json& msg) { _ws.broadcast(msg.dump(), "/private/"); }

void FakeBitunix::ping_public(const Json& value) {
  Json d = Json::object();
  d["op"] = "ping";
  if (!value.is_null()) d["ping"] = value;
  _ws.broadcast(d.dump(), "/public/");
}

}  // namespace zetrona::testing
