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
  for (const char* p : {"/account", "/position/get_pending_positions", "/market/tickers", "/market/trading_pairs",
                        "/market/kline"})
    _http.on("GET", std::string(PREFIX) + p, [this](const RecordedRequest& r) { return answer(r); });
  for (const char* p : {"/account/change_position_mode", "/account/change_margin_mode", "/account/change_leverage",
                        "/trade/place_order", "/trade/flash_close_position", "/tpsl/place_order"})
    _http.on("POST", std::string(PREFIX) + p, [this](const RecordedRequest& r) { return answer(r); });
  // Any other path: the venue's envelope with its "not found" code.
  _http.on_any([this](const RecordedRequest& r) {
    {
      std::lock_guard g(_mu);
      _rejected.push_back(r.method + " " + r.path + " : chemin inconnu");
    }
    ScriptedAnswer a;
    a.status = 404;
    a.body = envelope(404, "Not Found").dump();
    return a;
  });
  _ws.on_message([this](int conn, const std::string& path, const std::string& text) { on_ws(conn, path, text); });
}

std::string FakeBitunix::rest_base() const { return _http.base_url() + PREFIX; }
std::string FakeBitunix::ws_public() const { return _ws.url("/public/"); }
std::string FakeBitunix::ws_private() const { return _ws.url("/private/"); }

void FakeBitunix::set_position(const std::string& symbol, Position p) {
  std::lock_guard g(_mu);
  if (p.qty <= 0) {
    _positions.erase(symbol);
    return;
  }
  if (p.id.empty()) p.id = std::to_string(++_next_position);
  _positions[symbol] = p;
}

void FakeBitunix::set_shape(Shape shape) {
  std::lock_guard g(_mu);
  _shape = shape;
}

void FakeBitunix::quote_key_in_refusals(bool quote) {
  std::lock_guard g(_mu);
  _quote_key = quote;
}

std::vector<std::string> FakeBitunix::rejected() const {
  std::lock_guard g(_mu);
  return _rejected;
}

Json FakeBitunix::refuse(const std::string& path, int code, const std::string& msg) {
  _rejected.push_back(path + " : " + msg);  // _mu held by the caller
  return envelope(code, _quote_key ? msg + " (apiKey " + std::string(KEY) + ", secret " + SECRET + ")" : msg);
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
      if (it->second.front().skip > 0) {
        --it->second.front().skip;
      } else {
        fault = it->second.front();
        if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
      }
    }
  }
  ScriptedAnswer out;
  if (fault && fault->delay.count() > 0) out.delay = fault->delay;
  // A gateway that answers badly after forwarding: the venue carried the request out behind it.
  if (fault && fault->carried_out && (fault->status || fault->not_json) && (!priv || !check_signature(req))) {
    auto parsed = platform::parse_json(req.body);
    handle(path, req, req.body.empty() ? Json() : (parsed ? *parsed : Json()));
  }
  if (fault && fault->status) {
    out.status = fault->status;
    out.body = envelope(fault->status == 429 ? 10006 : 10001, fault->status == 429 ? "Too many requests" : "System error").dump();
    if (fault->status == 502 || fault->status == 504) {
      out.body = "<html><body>" + std::to_string(fault->status) + " Gateway</body></html>";
      out.content_type = "text/html";
    }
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
      std::string msg = *why == "timestamp hors délai" ? "Timestamp expired" : "Signature error";
      if (_quote_key) msg += " (apiKey " + std::string(KEY) + ")";
      out.body = envelope(code, msg).dump();
      return out;
    }
  }
  if (fault && fault->answer) {
    out.body = fault->answer->dump();
    return out;
  }
  if (fault && fault->raw) {
    out.body = *fault->raw;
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
  out.body = handle(path, req, body).dump();
  if (fault && fault->cut) out.body = out.body.substr(0, out.body.size() / 2);
  return out;
}

Json FakeBitunix::positions_of(const std::string& symbol, const std::string& id) {
  Json list = Json::array();
  std::lock_guard g(_mu);
  for (auto it = _positions.begin(); it != _positions.end();) {
    const std::string sym = it->first;
    const Position& p = it->second;
    if ((!symbol.empty() && sym != symbol) || (!id.empty() && p.id != id)) {
      ++it;
      continue;
    }
    if (auto lag = _pending_close.find(sym); lag != _pending_close.end() && lag->second-- <= 0) {
      _pending_close.erase(lag);  // the flash close has landed
      it = _positions.erase(it);
      continue;
    }
    Json row = Json::object();
    row["positionId"] = p.id;
    row["symbol"] = sym;
    row["qty"] = text_of(p.qty);
    if (_shape == Shape::documented) {
      row["entryValue"] = text_of(p.qty * p.entry);
      row["side"] = p.side == "SELL" ? "SHORT" : "LONG";
      row["marginMode"] = "ISOLATION";
      row["positionMode"] = "ONE_WAY";
      row["leverage"] = 10;
      row["unrealizedPNL"] = text_of(p.upnl);
      row["avgOpenPrice"] = text_of(p.entry);
      row["markPrice"] = text_of(p.mark);
      row["ctime"] = 1691382137448LL;
    } else {
      row["available"] = text_of(p.available.value_or(p.qty));
      row["side"] = p.side;
      row["entryPrice"] = text_of(p.entry);
      row["markPrice"] = text_of(p.mark);
      row["unrealizedPNL"] = text_of(p.upnl);
    }
    list.push_back(row);
    ++it;
  }
  if (_shape == Shape::documented) return list;
  Json data = Json::object();
  data["positionList"] = list;
  return data;
}

namespace {
// A field the reference types as text (a number written as a JSON number is refused).
bool text_number(const Json& body, const char* name, bool required) {
  if (!body.contains(name)) return !required;
  if (!body[name].is_string()) return false;
  double v = number(body[name]);
  return std::isfinite(v) && v > 0;
}
bool has_text(const Json& body, const char* name) {
  return body.contains(name) && body[name].is_string() && !body[name].get<std::string>().empty();
}
}  // namespace

// The reference's required fields of each private POST; nullopt when the body holds them.
std::optional<std::string> FakeBitunix::check_body(const std::string& path, const Json& body) {
  if (!body.is_object()) return "Parameter error: body";
  if (path == "/account/change_position_mode") {
    const std::string m = body.value("positionMode", std::string());
    if (m != "ONE_WAY" && m != "HEDGE") return "Parameter error: positionMode";
  } else if (path == "/account/change_margin_mode") {
    if (!has_text(body, "symbol") || !has_text(body, "marginCoin")) return "Parameter error: symbol/marginCoin";
    const std::string m = body.value("marginMode", std::string());
    if (m != "ISOLATION" && m != "CROSS") return "Parameter error: marginMode";
  } else if (path == "/account/change_leverage") {
    if (!has_text(body, "symbol") || !has_text(body, "marginCoin")) return "Parameter error: symbol/marginCoin";
    if (!body.contains("leverage") || !body["leverage"].is_number_integer()) return "Parameter error: leverage";
  } else if (path == "/trade/place_order") {
    if (!has_text(body, "symbol")) return "Parameter error: symbol";
    if (!text_number(body, "qty", true)) return "Parameter error: qty";
    const std::string side = body.value("side", std::string());
    if (side != "BUY" && side != "SELL") return "Parameter error: side";
    const std::string trade = body.value("tradeSide", std::string());
    if (trade != "OPEN" && trade != "CLOSE") return "Parameter error: tradeSide";
    const std::string type = body.value("orderType", std::string());
    if (type != "MARKET" && type != "LIMIT") return "Parameter error: orderType";
    if (!text_number(body, "price", type == "LIMIT")) return "Parameter error: price";
    if (!text_number(body, "tpPrice", false) || !text_number(body, "slPrice", false)) return "Parameter error: tp/sl";
    if (trade == "CLOSE" && !has_text(body, "positionId")) return "Parameter error: positionId";
  } else if (path == "/trade/flash_close_position") {
    if (!has_text(body, "positionId")) return "Parameter error: positionId";
  } else if (path == "/tpsl/place_order") {
    if (!has_text(body, "symbol") || !has_text(body, "positionId")) return "Parameter error: symbol/positionId";
    if (!body.contains("tpPrice") && !body.contains("slPrice")) return "Parameter error: tpPrice/slPrice";
    if (!body.contains("tpQty") && !body.contains("slQty")) return "Parameter error: tpQty/slQty";
    for (const char* n : {"tpPrice", "slPrice", "tpQty", "slQty"})
      if (!text_number(body, n, false)) return std::string("Parameter error: ") + n;
  }
  return std::nullopt;
}

Json FakeBitunix::handle(const std::string& path, const RecordedRequest& req, const Json& body) {
  auto param = [&](const char* name) {
    auto it = req.params.find(name);
    return it == req.params.end() ? std::string() : it->second;
  };
  if (path.rfind("/market/", 0) == 0) {
    std::lock_guard g(_mu);
    if (path == "/market/kline") {
      const std::string limit = param("limit");
      if (param("symbol").empty() || param("interval").empty()) return refuse(path, 10002, "Parameter error: symbol/interval");
      if (!limit.empty() && !(number(Json(limit)) >= 1 && number(Json(limit)) <= 200))
        return refuse(path, 10002, "Parameter error: limit (maximum 200)");
    }
    std::string symbol = param("symbol");
    if (symbol.empty()) symbol = param("symbols");
    auto& by = _market[path];
    auto it = by.find(symbol);
    if (it == by.end()) it = by.find("");
    if (it == by.end()) return envelope(2, "symbol not found");
    return envelope(0, "Success", it->second);
  }
  if (path == "/account") return envelope(0, "Success", Json::array({Json{{"marginCoin", "USDT"}, {"available", "1000"}}}));
  if (path == "/position/get_pending_positions")
    return envelope(0, "Success", positions_of(param("symbol"), param("positionId")));
  std::lock_guard g(_mu);
  if (auto why = check_body(path, body)) return refuse(path, 10002, *why);
  if (path == "/account/change_position_mode" || path == "/account/change_margin_mode" ||
      path == "/account/change_leverage") {
    _orders.emplace_back(path, body);
    return envelope(0, "Success", nullptr);
  }
  // The position a close or a stop names.
  auto by_id = [&](const std::string& id) {
    for (auto it = _positions.begin(); it != _positions.end(); ++it)
      if (it->second.id == id) return it;
    return _positions.end();
  };
  if (path == "/tpsl/place_order") {
    auto it = by_id(body.value("positionId", std::string()));
    if (it == _positions.end() || it->first != body.value("symbol", std::string()))
      return refuse(path, 20007, "Position not exist");
    if (body.contains("slQty") && number(body["slQty"]) > it->second.qty + 1e-12)
      return refuse(path, 10002, "Parameter error: slQty above the position");
    _orders.emplace_back(path, body);
    if (body.contains("slPrice")) {
      it->second.sl_price = number(body["slPrice"]);
      it->second.sl_qty = number(body["slQty"]);
    }
    return envelope(0, "Success", Json{{"orderId", std::to_string(++_next_order)}});
  }
  if (path == "/trade/flash_close_position") {
    auto it = by_id(body.value("positionId", std::string()));
    if (it == _positions.end()) return refuse(path, 20007, "Position not exist");
    _orders.emplace_back(path, body);
    if (_close_lag > 0)
      _pending_close[it->first] = _close_lag;
    else
      _positions.erase(it);
    return envelope(0, "Success", Json{{"positionId", body["positionId"]}});
  }
  if (path == "/trade/place_order") {
    const std::string sym = body.value("symbol", std::string());
    const std::string side = body.value("side", std::string());
    const double qty = number(body["qty"]);
    const std::string trade = body.value("tradeSide", std::string());
    const std::string type = body.value("orderType", std::string());
    if (trade == "CLOSE") {
      // The reference's close names the position and its own side (BUY closes a long).
      auto it = by_id(body.value("positionId", std::string()));
      if (it == _positions.end() || it->first != sym) return refuse(path, 20007, "Position not exist");
      if (it->second.side != side) return refuse(path, 10002, "Parameter error: side of the position");
      _orders.emplace_back(path, body);
      it->second.qty -= std::min(qty, it->second.qty);
      if (it->second.sl_qty) it->second.sl_qty = std::min(*it->second.sl_qty, it->second.qty);
      if (it->second.qty <= 1e-12) _positions.erase(it);
    } else {
      _orders.emplace_back(path, body);
      if (type == "MARKET") {
        double mark = _marks.count(sym) ? _marks[sym] : 100.0;
        double filled = qty * _fill_ratio;
        auto& p = _positions[sym];
        if (p.qty == 0) {
          p.side = side;
          p.entry = mark;
          p.id = std::to_string(++_next_position);
          if (body.contains("slPrice")) {
            p.sl_price = number(body["slPrice"]);
            p.sl_qty = filled;
          }
        }
        p.qty += filled;
        p.mark = mark;
      }
    }
    return envelope(0, "Success", Json{{"orderId", std::to_string(++_next_order)}, {"clientId", ""}});
  }
  return refuse(path, 10002, "Parameter error");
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
        r["msg"] = _quote_key ? "login failed for apiKey " + std::string(KEY) : std::string("login failed");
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
