#include "fakes/fake_kraken.hpp"

#include "fakes/form_decode.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <zlib.h>

#include <algorithm>

namespace zetrona::testing {

namespace {

// The fake's own digests, straight on OpenSSL: independent of the client's signing code.
std::string sha256_raw(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string b64_decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string b64_encode(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string text8(double x, int decimals = 8) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::optional<double> plain_decimal(const std::string& s, int max_decimals) {
  // The exchange reads plain decimal text only: no exponent, no more decimals than the pair has.
  if (s.empty()) return std::nullopt;
  size_t dot = s.find('.');
  for (size_t i = 0; i < s.size(); ++i)
    if (!(std::isdigit(static_cast<unsigned char>(s[i])) || (i == dot))) return std::nullopt;
  if (dot != std::string::npos && static_cast<int>(s.size() - dot - 1) > max_decimals) return std::nullopt;
  return std::stod(s);
}

Json envelope(Json result) { return Json{{"error", Json::array()}, {"result", std::move(result)}}; }
Json refusal(const std::string& text) { return Json{{"error", Json::array({text})}}; }

Json pair_info(const std::string& altname, const std::string& wsname, const std::string& base,
               const std::string& quote, int lot, int pair_dec, const std::string& ordermin,
               const std::string& costmin, const std::string& status = "online") {
  Json j = Json::object();
  j["altname"] = altname;
  j["wsname"] = wsname;
  j["aclass_base"] = "currency";
  j["base"] = base;
  j["aclass_quote"] = "currency";
  j["quote"] = quote;
  j["pair_decimals"] = pair_dec;
  j["cost_decimals"] = 5;
  j["lot_decimals"] = lot;
  j["lot_multiplier"] = 1;
  j["ordermin"] = ordermin;
  j["costmin"] = costmin;
  j["tick_size"] = "0.1";
  j["status"] = status;
  return j;
}

}  // namespace

FakeKraken::FakeKraken(platform::Clock& clock) : _clock(clock), _ws(FakeWsServer::Options{false, &clock, "localhost"}) {
  _pairs = Json::object();
  _pairs["XXBTZUSD"] = pair_info("XBTUSD", "XBT/USD", "XXBT", "ZUSD", 8, 1, "0.00005", "0.5");
  _pairs["XETHZUSD"] = pair_info("ETHUSD", "ETH/USD", "XETH", "ZUSD", 8, 2, "0.002", "0.5");
  _pairs["XDGUSD"] = pair_info("XDGUSD", "XDG/USD", "XXDG", "ZUSD", 8, 7, "13", "0.5");
  _pairs["SOLUSD"] = pair_info("SOLUSD", "SOL/USD", "SOL", "ZUSD", 8, 2, "0.02", "0.5");
  _pairs["ADAUSD"] = pair_info("ADAUSD", "ADA/USD", "ADA", "ZUSD", 8, 6, "5", "0.5", "cancel_only");
  _pairs["XXBTZEUR"] = pair_info("XBTEUR", "XBT/EUR", "XXBT", "ZEUR", 8, 1, "0.00005", "0.5");
  _pairs["XETHXXBT"] = pair_info("ETHXBT", "ETH/XBT", "XETH", "XXBT", 8, 5, "0.002", "0.00002");
  _tickers["XXBTZUSD"] = ticker_entry(100000.0, 99990.0, 100010.0, 1500, 99000, 101000, 97000, 98000);
  _tickers["XETHZUSD"] = ticker_entry(3000.0, 2999.5, 3000.5, 20000, 2950, 3050, 2900, 2980);
  _tickers["XDGUSD"] = ticker_entry(0.1234567, 0.1234, 0.1235, 50000000, 0.12, 0.13, 0.11, 0.121);
  _tickers["SOLUSD"] = ticker_entry(200.0, 199.9, 200.1, 100000, 195, 205, 190, 198);
  _balances["ZUSD"] = 100000.0;
  for (const char* p : {"/0/public/AssetPairs", "/0/public/Ticker", "/0/public/OHLC", "/0/public/Time"})
    _http.on("GET", p, [this](const RecordedRequest& r) { return answer(r, false); });
  for (const char* p : {"/0/private/Balance", "/0/private/AddOrder", "/0/private/QueryOrders", "/0/private/OpenOrders",
                        "/0/private/CancelOrder", "/0/private/TradesHistory", "/0/private/ClosedOrders"})
    _http.on("POST", p, [this](const RecordedRequest& r) { return answer(r, true); });
  _ws.on_open([this](int conn, const std::string&) {
    Json s = Json::object();
    s["channel"] = "status";
    s["type"] = "update";
    s["data"] = Json::array({Json{{"version", "2.0.8"}, {"system", "online"}, {"api_version", "v2"},
                                  {"connection_id", 1000 + conn}}});
    _ws.send(conn, s.dump());
  });
  _ws.on_message([this](int conn, const std::string& path, const std::string& text) { on_ws(conn, path, text); });
}

std::string FakeKraken::expected_sign(const std::string& secret_b64, const std::string& path, const std::string& body) {
  std::string nonce;
  for (const auto& [k, v] : decode_form(body))
    if (k == "nonce") nonce = v;
  const std::string key = b64_decode(secret_b64);
  const std::string msg = path + sha256_raw(nonce + body);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return b64_encode(std::string(reinterpret_cast<char*>(out), n));
}

std::uint32_t FakeKraken::book_checksum(const Json& bids, const Json& asks) {
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  auto digits = [&](const Json& v) {
    std::string t = text(v);
    t.erase(std::remove(t.begin(), t.end(), '.'), t.end());
    return t.substr(std::min(t.find_first_not_of('0'), t.size()));
  };
  auto side = [&](const Json& levels, bool high_first) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& l : levels) {
      const double p = l["price"].is_string() ? std::stod(l["price"].get<std::string>()) : l["price"].get<double>();
      rows.emplace_back(p, digits(l["price"]) + digits(l["qty"]));
    }
    std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return high_first ? a.first > b.first : a.first < b.first; });
    std::string out;
    for (size_t i = 0; i < rows.size() && i < 10; ++i) out += rows[i].second;
    return out;
  };
  const std::string s = side(asks, false) + side(bids, true);
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

Json FakeKraken::ticker_entry(double last, double bid, double ask, double volume24, double vwap24, double high,
                              double low, double open) {
  Json e = Json::object();
  e["a"] = Json::array({text8(ask, 5), "1", "1.000"});
  e["b"] = Json::array({text8(bid, 5), "1", "1.000"});
  e["c"] = Json::array({text8(last, 5), "0.01000000"});
  e["v"] = Json::array({text8(volume24 / 2), text8(volume24)});
  e["p"] = Json::array({text8(vwap24, 5), text8(vwap24, 5)});
  e["t"] = Json::array({100, 2000});
  e["l"] = Json::array({text8(low, 5), text8(low, 5)});
  e["h"] = Json::array({text8(high, 5), text8(high, 5)});
  e["o"] = text8(open, 5);
  return e;
}

void FakeKraken::set_pair(const std::string& key, Json info) {
  std::lock_guard g(_mu);
  _pairs[key] = std::move(info);
}
void FakeKraken::remove_pair(const std::string& key) {
  std::lock_guard g(_mu);
  _pairs.erase(key);
}
Json FakeKraken::asset_pairs() const {
  std::lock_guard g(_mu);
  return _pairs;
}
void FakeKraken::set_ticker(const std::string& key, Json entry) {
  std::lock_guard g(_mu);
  _tickers[key] = std::move(entry);
}
void FakeKraken::set_ohlc(const std::string& key, Json rows) {
  std::lock_guard g(_mu);
  _ohlc[key] = std::move(rows);
}
void FakeKraken::set_ohlc_empty_with_since(bool empty) {
  std::lock_guard g(_mu);
  _ohlc_empty_since = empty;
}
void FakeKraken::set_balance(const std::string& asset, double amount) {
  std::lock_guard g(_mu);
  _balances[asset] = amount;
}
double FakeKraken::balance(const std::string& asset) const {
  std::lock_guard g(_mu);
  auto it = _balances.find(asset);
  return it == _balances.end() ? 0.0 : it->second;
}
void FakeKraken::set_fill_mode(FillMode mode, int reads) {
  std::lock_guard g(_mu);
  _mode = mode;
  _mode_reads = reads;
}
void FakeKraken::set_attach_stop(bool attach) {
  std::lock_guard g(_mu);
  _attach = attach;
}
void FakeKraken::fault(const std::string& path, Fault f) {
  std::lock_guard g(_mu);
  _faults[path].push_back(std::move(f));
}

void FakeKraken::patch_order_reads(Json fields) {
  std::lock_guard g(_mu);
  _order_patch = std::move(fields);
}

std::string FakeKraken::add_open_order(const std::string& key, const std::string& type, const std::string& ordertype,
                                       double volume, double price) {
  std::lock_guard g(_mu);
  Order o;
  char id[32];
  std::snprintf(id, sizeof id, "OX%04lld-EXT-%05lld", _next, _next * 7);
  ++_next;
  o.txid = id;
  o.pair = key;
  o.type = type;
  o.ordertype = ordertype;
  o.volume = volume;
  o.price = price;
  o.opentm = _clock.epoch();
  _orders[o.txid] = o;
  _order_seq.push_back(o.txid);
  return o.txid;
}

void FakeKraken::add_trade(const std::string& key, const std::string& type, double price, double vol, double time,
                           double fee) {
  std::lock_guard g(_mu);
  Json t = Json::object();
  t["ordertxid"] = "OSEED-" + std::to_string(_next);
  t["pair"] = key;
  t["time"] = time;
  t["type"] = type;
  t["ordertype"] = "market";
  t["price"] = text8(price, 5);
  t["cost"] = text8(price * vol, 5);
  t["fee"] = text8(fee, 5);
  t["vol"] = text8(vol);
  _trades["TSEED-" + std::to_string(_next++)] = t;
}

std::vector<FakeKraken::Order> FakeKraken::orders() const {
  std::lock_guard g(_mu);
  std::vector<Order> out;
  for (const auto& id : _order_seq) out.push_back(_orders.at(id));
  return out;
}
std::optional<FakeKraken::Order> FakeKraken::order(const std::string& txid) const {
  std::lock_guard g(_mu);
  auto it = _orders.find(txid);
  if (it == _orders.end()) return std::nullopt;
  return it->second;
}
std::vector<FakeKraken::Order> FakeKraken::open_orders() const {
  std::vector<Order> out;
  for (auto& o : orders())
    if (o.status == "open") out.push_back(o);
  return out;
}
std::vector<std::map<std::string, std::string>> FakeKraken::bodies(const std::string& path) const {
  std::lock_guard g(_mu);
  auto it = _bodies.find(path);
  return it == _bodies.end() ? std::vector<std::map<std::string, std::string>>{} : it->second;
}
std::vector<std::string> FakeKraken::raw_bodies(const std::string& path) const {
  std::lock_guard g(_mu);
  auto it = _raw.find(path);
  return it == _raw.end() ? std::vector<std::string>{} : it->second;
}
std::vector<std::string> FakeKraken::refusals() const {
  std::lock_guard g(_mu);
  return _refusals;
}
size_t FakeKraken::calls(const std::string& path) const {
  std::lock_guard g(_mu);
  auto it = _calls.find(path);
  return it == _calls.end() ? 0 : it->second;
}
std::vector<double> FakeKraken::arrivals(const std::string& path) const {
  std::lock_guard g(_mu);
  auto it = _arrivals.find(path);
  return it == _arrivals.end() ? std::vector<double>{} : it->second;
}

std::optional<std::string> FakeKraken::check(const RecordedRequest& req, std::map<std::string, std::string>& body) {
  const std::string key = req.header("API-Key");
  std::string secret;
  if (key == KEY) secret = SECRET;
  else if (key == CCXT_KEY) secret = CCXT_SECRET;
  else return "EAPI:Invalid key";
  std::string nonce_text;
  for (const auto& [k, v] : decode_form(req.body)) {
    body[k] = v;
    if (k == "nonce") nonce_text = v;
  }
  if (expected_sign(secret, req.path, req.body) != req.header("API-Sign")) return "EAPI:Invalid signature";
  unsigned long long nonce = 0;
  try {
    size_t used = 0;
    nonce = std::stoull(nonce_text, &used);
    if (used != nonce_text.size()) return "EAPI:Invalid nonce";
  } catch (const std::exception&) {
    return "EAPI:Invalid nonce";
  }
  std::lock_guard g(_mu);
  auto& last = _last_nonce[key];
  if (nonce <= last) return "EAPI:Invalid nonce";
  last = nonce;
  return std::nullopt;
}

ScriptedAnswer FakeKraken::answer(const RecordedRequest& req, bool priv) {
  std::optional<Fault> hit;
  {
    std::lock_guard g(_mu);
    ++_calls[req.path];
    _arrivals[req.path].push_back(_clock.epoch());
    auto it = _faults.find(req.path);
    if (it != _faults.end() && !it->second.empty() && it->second.front().skip > 0) {
      --it->second.front().skip;
    } else if (it != _faults.end() && !it->second.empty()) {
      hit = it->second.front();
      if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
    }
  }
  ScriptedAnswer a;
  if (hit && hit->status) {
    a.status = hit->status;
    a.body = hit->status == 429 ? "Too Many Requests" : "Internal Server Error";
    a.content_type = "text/plain";
    return a;
  }
  Json out;
  if (hit && !hit->error.empty()) {
    out = refusal(hit->error);
  } else if (priv) {
    std::map<std::string, std::string> body;
    if (auto why = check(req, body)) {
      std::lock_guard g(_mu);
      _refusals.push_back(*why);
      out = refusal(*why);
    } else {
      {
        std::lock_guard g(_mu);
        _bodies[req.path].push_back(body);
        _raw[req.path].push_back(req.body);
      }
      out = handle_private(req.path, body);
    }
  } else {
    out = handle_public(req.path, req);
  }
  if (hit) a.delay = hit->delay;
  a.body = out.dump();
  if (hit && !hit->body.empty()) a.body = hit->body;
  if (hit) return garble(std::move(a), hit->garbled);
  return a;
}

std::string FakeKraken::key_of(const std::string& pair) const {
  if (_pairs.contains(pair)) return pair;
  for (const auto& [k, v] : _pairs.items())
    if (v.value("altname", "") == pair || v.value("wsname", "") == pair) return k;
  return "";
}

std::string FakeKraken::base_of(const std::string& key) const {
  return _pairs.contains(key) ? _pairs[key].value("base", "") : "";
}

Json FakeKraken::handle_public(const std::string& path, const RecordedRequest& req) {
  auto param = [&](const std::string& k) -> std::optional<std::string> {
    auto it = req.params.find(k);
    if (it == req.params.end()) return std::nullopt;
    return it->second;
  };
  std::lock_guard g(_mu);
  if (path == "/0/public/Time") return envelope(Json{{"unixtime", static_cast<long long>(_clock.epoch())}});
  if (path == "/0/public/AssetPairs") return envelope(_pairs);
  if (path == "/0/public/Ticker") {
    Json result = Json::object();
    if (auto p = param("pair")) {
      const std::string key = key_of(*p);
      if (key.empty() || !_tickers.count(key)) return refusal("EQuery:Unknown asset pair");
      result[key] = _tickers[key];
    } else {
      for (const auto& [k, v] : _tickers) result[k] = v;
    }
    return envelope(result);
  }
  if (path == "/0/public/OHLC") {
    auto p = param("pair");
    const std::string key = p ? key_of(*p) : "";
    if (key.empty()) return refusal("EQuery:Unknown asset pair");
    Json rows = _ohlc.count(key) ? _ohlc[key] : Json::array();
    if (auto since = param("since")) {
      if (_ohlc_empty_since) {
        rows = Json::array();
      } else {
        Json kept = Json::array();
        const double s = std::stod(*since);
        for (const auto& r : rows)
          if (r[0].get<double>() > s) kept.push_back(r);
        rows = kept;
      }
    }
    Json result = Json::object();
    result[key] = rows;
    result["last"] = rows.empty() ? 0LL : rows.back()[0].get<long long>();
    return envelope(result);
  }
  return refusal("EGeneral:Unknown method");
}

double FakeKraken::market_price(const std::string& key, const std::string& side) const {
  auto it = _tickers.find(key);
  if (it == _tickers.end()) return 0;
  const Json& e = it->second;
  const Json& v = side == "buy" ? e["a"] : e["b"];
  return std::stod(v[0].get<std::string>());
}

double FakeKraken::frozen(const std::string& base) const {
  double f = 0;
  for (const auto& [id, o] : _orders)
    if (o.status == "open" && o.type == "sell" && base_of(o.pair) == base) f += o.volume - o.vol_exec;
  return f;
}

void FakeKraken::fill(Order& o, double vol) {
  if (vol <= 0) return;
  const double price = o.ordertype == "market" ? market_price(o.pair, o.type) : o.price;
  const std::string base = base_of(o.pair);
  const std::string quote = _pairs[o.pair].value("quote", "ZUSD");
  if (o.type == "buy") {
    _balances[base] += vol;
    _balances[quote] -= vol * price;
  } else {
    _balances[base] -= vol;
    _balances[quote] += vol * price;
  }
  o.cost += vol * price;
  o.vol_exec += vol;
  if (o.vol_exec >= o.volume - 1e-12) o.status = "closed";
  Json t = Json::object();
  t["ordertxid"] = o.txid;
  t["pair"] = o.pair;
  t["time"] = _clock.epoch();
  t["type"] = o.type;
  t["ordertype"] = o.ordertype;
  t["price"] = text8(price, 5);
  t["cost"] = text8(vol * price, 5);
  t["fee"] = text8(vol * price * 0.0026, 5);
  t["vol"] = text8(vol);
  char id[32];
  std::snprintf(id, sizeof id, "T%05lld-FILL-%04lld", _next, _next % 9973);
  ++_next;
  _trades[id] = t;
  // The conditional close is made by the exchange on fill, sized on what filled.
  if (!o.close_type.empty() && _attach) {
    if (o.attached.empty()) {
      Order s;
      char sid[32];
      std::snprintf(sid, sizeof sid, "OS%04lld-STOP-%05lld", _next, _next * 3);
      ++_next;
      s.txid = sid;
      s.pair = o.pair;
      s.type = "sell";
      s.ordertype = o.close_type;
      s.price = o.close_price;
      s.volume = vol;
      s.opentm = _clock.epoch();
      _orders[s.txid] = s;
      _order_seq.push_back(s.txid);
      o.attached = s.txid;
    } else {
      _orders[o.attached].volume += vol;
    }
  }
}

Json FakeKraken::order_json(const Order& o) const {
  Json d = Json::object();
  const std::string alt = _pairs.contains(o.pair) ? _pairs[o.pair].value("altname", o.pair) : o.pair;
  d["pair"] = alt;
  d["type"] = o.type;
  d["ordertype"] = o.ordertype;
  d["price"] = text8(o.price, 5);
  d["price2"] = "0";
  d["leverage"] = "none";
  d["order"] = o.type + " " + text8(o.volume) + " " + alt + " @ " + o.ordertype;
  d["close"] = o.close_type.empty() ? "" : "close position @ " + o.close_type + " " + text8(o.close_price, 5);
  Json j = Json::object();
  j["refid"] = nullptr;
  j["status"] = o.status;
  j["opentm"] = o.opentm;
  j["descr"] = d;
  j["vol"] = text8(o.volume);
  j["vol_exec"] = text8(o.vol_exec);
  j["cost"] = text8(o.cost, 5);
  j["fee"] = "0.00000";
  j["price"] = text8(o.vol_exec > 0 ? o.cost / o.vol_exec : 0.0, 5);
  return j;
}

Json FakeKraken::add_order(const std::map<std::string, std::string>& body) {
  auto get = [&](const std::string& k) {
    auto it = body.find(k);
    return it == body.end() ? std::string() : it->second;
  };
  const std::string key = key_of(get("pair"));
  if (key.empty()) return refusal("EQuery:Unknown asset pair");
  const Json& info = _pairs[key];
  const std::string type = get("type"), ordertype = get("ordertype");
  if (type != "buy" && type != "sell") return refusal("EGeneral:Invalid arguments:type");
  auto vol = plain_decimal(get("volume"), info.value("lot_decimals", 8));
  if (!vol || *vol <= 0) return refusal("EGeneral:Invalid arguments:volume");
  if (*vol < std::stod(info.value("ordermin", "0"))) return refusal("EOrder:Order minimum not met");
  const int pd = info.value("pair_decimals", 5);
  double price = 0;
  if (ordertype != "market") {
    auto p = plain_decimal(get("price"), pd);
    if (!p) return refusal("EOrder:Invalid price:" + info.value("altname", key) + " price can only be specified up to " +
                           std::to_string(pd) + " decimals.");
    price = *p;
  }
  Order o;
  char id[32];
  std::snprintf(id, sizeof id, "O%05lld-K%04lld-%05lld", _next, _next % 7919, _next * 13);
  ++_next;
  o.txid = id;
  o.pair = key;
  o.type = type;
  o.ordertype = ordertype;
  o.volume = *vol;
  o.price = price;
  o.opentm = _clock.epoch();
  if (!get("close[ordertype]").empty()) {
    auto cp = plain_decimal(get("close[price]"), pd);
    if (!cp) return refusal("EOrder:Invalid price:close");
    o.close_type = get("close[ordertype]");
    o.close_price = *cp;
  }
  const std::string base = base_of(key), quote = info.value("quote", "ZUSD");
  if (type == "sell") {
    if (*vol > _balances[base] - frozen(base) + 1e-12) return refusal("EOrder:Insufficient funds");
  } else {
    const double p = ordertype == "market" ? market_price(key, "buy") : price;
    if (*vol * p > _balances[quote] + 1e-9) return refusal("EOrder:Insufficient funds");
  }
  _orders[o.txid] = o;
  _order_seq.push_back(o.txid);
  Order& live = _orders[o.txid];
  if (ordertype == "market") {
    if (type == "sell" || _mode == FillMode::at_once)
      fill(live, live.volume);
    else if (_mode == FillMode::two_parts)
      fill(live, std::floor(live.volume / 2 * 1e8) / 1e8);
  }
  Json descr = Json::object();
  descr["order"] = type + " " + text8(*vol) + " " + info.value("altname", key) + " @ " + ordertype;
  if (!o.close_type.empty()) descr["close"] = "close position @ " + o.close_type + " " + get("close[price]");
  return envelope(Json{{"descr", descr}, {"txid", Json::array({o.txid})}});
}

Json FakeKraken::handle_private(const std::string& path, const std::map<std::string, std::string>& body) {
  auto get = [&](const std::string& k) {
    auto it = body.find(k);
    return it == body.end() ? std::string() : it->second;
  };
  std::lock_guard g(_mu);
  if (path == "/0/private/Balance") {
    Json r = Json::object();
    for (const auto& [k, v] : _balances) r[k] = text8(v, 10);
    return envelope(r);
  }
  if (path == "/0/private/AddOrder") return add_order(body);
  if (path == "/0/private/QueryOrders") {
    Json r = Json::object();
    std::string ids = get("txid");
    size_t from = 0;
    while (from <= ids.size()) {
      size_t comma = ids.find(',', from);
      std::string id = ids.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      auto it = _orders.find(id);
      if (it == _orders.end()) return refusal("EOrder:Invalid order");
      Order& o = it->second;
      ++o.reads;
      const bool market_buy = o.ordertype == "market" && o.type == "buy";
      if (o.status == "open" && market_buy && _mode == FillMode::after_reads && o.reads > _mode_reads)
        fill(o, o.volume);
      r[id] = order_json(o);
      for (const auto& [k, v] : _order_patch.items()) r[id][k] = v;
      // A two-part fill: the first read shows the first part, the rest fills right after it.
      if (o.status == "open" && market_buy && _mode == FillMode::two_parts && o.vol_exec > 0)
        fill(o, o.volume - o.vol_exec);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    return envelope(r);
  }
  if (path == "/0/private/OpenOrders") {
    Json open = Json::object();
    for (const auto& id : _order_seq) {
      const Order& o = _orders.at(id);
      if (o.status == "open") open[id] = order_json(o);
    }
    return envelope(Json{{"open", open}});
  }
  if (path == "/0/private/CancelOrder") {
    auto it = _orders.find(get("txid"));
    if (it == _orders.end() || it->second.status != "open") return refusal("EOrder:Unknown order");
    // A slow market buy may fill just as its cancel arrives: the cancel then finds nothing open.
    Order& o = it->second;
    if (o.ordertype == "market" && o.type == "buy" && _mode == FillMode::after_reads && o.reads >= _mode_reads) {
      fill(o, o.volume - o.vol_exec);
      return refusal("EOrder:Unknown order");
    }
    it->second.status = "canceled";
    return envelope(Json{{"count", 1}});
  }
  if (path == "/0/private/TradesHistory") {
    Json trades = Json::object();
    const std::string start = get("start");
    for (const auto& [id, t] : _trades.items())
      if (start.empty() || t["time"].get<double>() > std::stod(start)) trades[id] = t;
    return envelope(Json{{"trades", trades}, {"count", trades.size()}});
  }
  return refusal("EGeneral:Unknown method");
}

void FakeKraken::push(const Json& msg) { _ws.broadcast(msg.dump(), "/v2"); }
void FakeKraken::push_text(const std::string& text) { _ws.broadcast(text, "/v2"); }

void FakeKraken::set_book(const std::string& symbol, Json bids, Json asks) {
  std::lock_guard g(_mu);
  _books[symbol] = {std::move(bids), std::move(asks)};
}

void FakeKraken::set_book_checksum_wrong(const std::string& symbol, bool wrong) {
  std::lock_guard g(_mu);
  if (wrong)
    _wrong_checksums.insert(symbol);
  else
    _wrong_checksums.erase(symbol);
}

void FakeKraken::set_trades(const std::string& symbol, Json items) {
  std::lock_guard g(_mu);
  _sub_trades[symbol] = std::move(items);
}

size_t FakeKraken::subscribes(const std::string& channel, const std::string& symbol) const {
  std::lock_guard g(_mu);
  auto it = _subscribes.find({channel, symbol});
  return it == _subscribes.end() ? 0 : it->second;
}

std::vector<Json> FakeKraken::socket_messages() const {
  std::lock_guard g(_mu);
  return _socket_messages;
}

void FakeKraken::on_ws(int conn, const std::string&, const std::string& text) {
  auto msg = platform::parse_json(text);
  if (!msg || !msg->is_object()) return;
  {
    std::lock_guard g(_mu);
    _socket_messages.push_back(*msg);
  }
  const std::string method = msg->value("method", std::string());
  const double now = _clock.epoch();
  if (method == "ping") {
    Json r = Json::object();
    r["method"] = "pong";
    if (msg->contains("req_id")) r["req_id"] = (*msg)["req_id"];
    r["time_in"] = now;
    r["time_out"] = now;
    _ws.send(conn, r.dump());
    return;
  }
  if (method != "subscribe" && method != "unsubscribe") return;
  const Json params = msg->contains("params") ? (*msg)["params"] : Json::object();
  const std::string channel = params.value("channel", "");
  const Json symbols = params.contains("symbol") ? params["symbol"] : Json::array();
  for (const auto& s : symbols) {
    const std::string sym = s.is_string() ? s.get<std::string>() : "";
    bool known = false;
    std::optional<std::pair<Json, Json>> book;
    std::optional<Json> trades;
    bool wrong_checksum = false;
    {
      std::lock_guard g(_mu);
      for (const auto& [k, v] : _pairs.items()) {
        std::string ws = v.value("wsname", "");
        if (ws.rfind("XBT/", 0) == 0) ws = "BTC/" + ws.substr(4);
        if (ws.rfind("XDG/", 0) == 0) ws = "DOGE/" + ws.substr(4);
        if (ws == sym) known = true;
      }
      if (known && method == "subscribe") {
        ++_subscribes[{channel, sym}];
        if (channel == "book" && _books.count(sym)) book = _books[sym];
        if (channel == "book") wrong_checksum = _wrong_checksums.count(sym) != 0;
        if (channel == "trade" && _sub_trades.count(sym)) trades = _sub_trades[sym];
      }
    }
    Json ack = Json::object();
    ack["method"] = method;
    Json result = Json::object();
    result["channel"] = channel;
    result["symbol"] = sym;
    if (channel == "book") result["depth"] = params.value("depth", 10);
    result["snapshot"] = params.value("snapshot", true);
    if (known) {
      ack["result"] = result;
      ack["success"] = true;
    } else {
      ack["error"] = "Currency pair not supported " + sym;
      ack["success"] = false;
      ack["symbol"] = sym;
    }
    ack["time_in"] = now;
    ack["time_out"] = now;
    if (msg->contains("req_id")) ack["req_id"] = (*msg)["req_id"];
    _ws.send(conn, ack.dump());
    if (book) {
      auto levels = [](const Json& side) {
        Json out = Json::array();
        for (const auto& l : side) out.push_back(Json{{"price", l[0]}, {"qty", l[1]}});
        return out;
      };
      Json snap = Json::object();
      snap["channel"] = "book";
      snap["type"] = "snapshot";
      const Json bids = levels(book->first), asks = levels(book->second);
      snap["data"] = Json::array({Json{{"symbol", sym}, {"bids", bids}, {"asks", asks},
                                       {"checksum", book_checksum(bids, asks) ^ (wrong_checksum ? 1u : 0u)}}});
      _ws.send(conn, snap.dump());
    }
    if (trades) {
      Json t = Json::object();
      t["channel"] = "trade";
      t["type"] = "update";
      t["data"] = *trades;
      _ws.send(conn, t.dump());
    }
  }
}

}  // namespace zetrona::testing
