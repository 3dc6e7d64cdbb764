#include "fakes/fake_oanda.hpp"

#include <cmath>
#include <cstdio>
#include <regex>

namespace zetrona::testing {

namespace {
using Json = FakeOanda::Json;

// Decimal places the service accepts in a price of each instrument.
const std::map<std::string, int>& precision() {
  static const auto* p = new std::map<std::string, int>{
      {"EUR_USD", 5}, {"GBP_USD", 5}, {"USD_JPY", 3}, {"USD_CAD", 5}, {"AUD_USD", 5}, {"EUR_JPY", 3},
      {"GBP_JPY", 3}, {"XAU_USD", 3}, {"XAG_USD", 4}, {"NZD_USD", 5}, {"USD_CHF", 5}, {"EUR_GBP", 5},
      {"EUR_CAD", 5}, {"AUD_CAD", 5}, {"AUD_JPY", 3}, {"CAD_JPY", 3}};
  return *p;
}
bool known(const std::string& instrument) { return precision().count(instrument) > 0; }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

ScriptedAnswer reply(int status, const Json& body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}
ScriptedAnswer error(int status, const std::string& message, const std::string& code = "") {
  Json j = Json::object();
  if (!code.empty()) j["errorCode"] = code;
  j["errorMessage"] = message;
  return reply(status, j);
}

// A decimal sent as text with at most `decimals` places; nullopt otherwise.
std::optional<double> price_field(const Json& obj, const char* key, int decimals) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return std::nullopt;
  const std::string s = obj[key].get<std::string>();
  static const std::regex re(R"(^\d+(\.(\d+))?$)");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return std::nullopt;
  if (m[2].matched && static_cast<int>(m[2].length()) > decimals) return std::nullopt;
  return std::stod(s);
}
}  // namespace

FakeOanda::FakeOanda() {
  _http.set_keep_alive(100000, std::chrono::seconds(30));
  _http.on_any([this](const RecordedRequest& req) {
    ScriptedAnswer a = handle(req);
    std::lock_guard g(_mu);
    a.delay = _delay;
    return a;
  });
}

void FakeOanda::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard g(_mu);
  _delay = delay;
}

void FakeOanda::set_account(const std::string& alias, const std::string& currency, const std::string& balance) {
  std::lock_guard g(_mu);
  _alias = alias, _currency = currency, _balance = balance;
}
void FakeOanda::set_price(const std::string& instrument, const std::string& bid, const std::string& ask,
                          bool tradeable) {
  std::lock_guard g(_mu);
  _prices[instrument] = Price{bid, ask, tradeable};
}
void FakeOanda::set_candle_open(const std::string& instrument, const std::string& open) {
  std::lock_guard g(_mu);
  _candle_open[instrument] = open;
  _candle_fail.erase(instrument);
}
void FakeOanda::fail_candles(const std::string& instrument, int status) {
  std::lock_guard g(_mu);
  _candle_fail[instrument] = status;
}
void FakeOanda::fail_position_reads(const std::string& instrument, int status, int times) {
  std::lock_guard g(_mu);
  _position_fail[instrument] = {status, times};
}
void FakeOanda::set_position(const std::string& instrument, long long long_units, double long_avg,
                             long long short_units, double short_avg) {
  std::lock_guard g(_mu);
  _positions[instrument] = Position{{long_units, long_avg}, {short_units, short_avg}};
  _traded.insert(instrument);
}
void FakeOanda::set_liquidity(const std::string& instrument, long long units) {
  std::lock_guard g(_mu);
  _liquidity[instrument] = units;
}
void FakeOanda::reject_close(const std::string& instrument, const std::string& side, const std::string& reason) {
  std::lock_guard g(_mu);
  _close_reject[instrument + " " + side] = reason;
}
void FakeOanda::garble_next(const std::string& what, Garbled how) {
  std::lock_guard g(_mu);
  _garble[what] = how;
}

void FakeOanda::hold_order_replies(bool hold) {
  std::lock_guard g(_mu);
  _hold_orders = hold;
}
FakeOanda::Position FakeOanda::position(const std::string& instrument) const {
  std::lock_guard g(_mu);
  auto it = _positions.find(instrument);
  return it == _positions.end() ? Position{} : it->second;
}
std::map<std::string, Json> FakeOanda::pending_orders() const {
  std::lock_guard g(_mu);
  return _pending;
}
std::vector<Json> FakeOanda::order_requests() const {
  std::lock_guard g(_mu);
  return _order_requests;
}
std::vector<Json> FakeOanda::close_requests() const {
  std::lock_guard g(_mu);
  return _close_requests;
}
size_t FakeOanda::connections() const {
  std::set<int> ports;
  for (const auto& r : _http.requests()) ports.insert(r.remote_port);
  return ports.size();
}

std::string FakeOanda::next_id() { return std::to_string(++_last_id); }

double FakeOanda::mid(const std::string& instrument) const {
  auto it = _prices.find(instrument);
  if (it == _prices.end() || it->second.bid.empty() || it->second.ask.empty()) return 0.0;
  return (std::stod(it->second.bid) + std::stod(it->second.ask)) / 2;
}

ScriptedAnswer FakeOanda::handle(const RecordedRequest& req) {
  const std::string auth = req.header("Authorization");
  if (auth != std::string("Bearer ") + TOKEN) return error(401, "Insufficient authorization to perform request.");
  const std::string accept = req.header("Accept");
  if (!accept.empty() && accept.find("application/json") == std::string::npos && accept.find("*/*") == std::string::npos)
    return error(406, "Not acceptable: " + accept);
  if (!req.body.empty() && req.header("Content-Type").rfind("application/json", 0) != 0)
    return error(415, "Unsupported content type");

  static const std::regex acct_re(R"(^/v3/accounts/([^/]+)(/.*)?$)");
  static const std::regex candles_re(R"(^/v3/instruments/([^/]+)/candles$)");
  std::smatch m;
  if (req.method == "GET" && std::regex_match(req.path, m, candles_re)) return candles(req, m[1]);
  if (!std::regex_match(req.path, m, acct_re)) return error(404, "The requested resource does not exist");
  if (m[1] != ACCOUNT) return error(403, "The provided request was forbidden.");
  const std::string rest = m[2].matched ? m[2].str() : "";
  static const std::regex pos_re(R"(^/positions/([^/]+)$)");
  static const std::regex close_re(R"(^/positions/([^/]+)/close$)");
  static const std::regex cancel_re(R"(^/orders/([^/]+)/cancel$)");
  std::smatch p;
  if (req.method == "GET" && rest.empty()) return account(m[1]);
  if (req.method == "GET" && rest == "/pricing") return pricing(req);
  auto garbled = [&](const std::string& what, ScriptedAnswer a) {
    std::lock_guard g(_mu);
    auto it = _garble.find(what);
    if (it == _garble.end()) return a;
    const Garbled how = it->second;
    _garble.erase(it);
    return garble(std::move(a), how);
  };
  if (req.method == "POST" && rest == "/orders") {
    ScriptedAnswer a = garbled("order", order(req));
    std::lock_guard g(_mu);
    a.hold = _hold_orders;
    return a;
  }
  if (req.method == "GET" && std::regex_match(rest, p, pos_re)) return position_answer(p[1]);
  if (req.method == "PUT" && std::regex_match(rest, p, close_re)) return garbled("close", close(req, p[1]));
  if (req.method == "PUT" && std::regex_match(rest, p, cancel_re)) return cancel(p[1]);
  return error(404, "The requested resource does not exist");
}

ScriptedAnswer FakeOanda::account(const std::string& account_id) {
  std::lock_guard g(_mu);
  Json a = {{"id", account_id},      {"alias", _alias},         {"currency", _currency},
            {"balance", _balance},   {"NAV", _balance},         {"openPositionCount", _positions.size()},
            {"hedgingEnabled", false}};
  return reply(200, Json{{"account", a}, {"lastTransactionID", std::to_string(_last_id)}});
}

ScriptedAnswer FakeOanda::pricing(const RecordedRequest& req) {
  auto it = req.params.find("instruments");
  if (it == req.params.end() || it->second.empty()) return error(400, "Invalid value specified for 'instruments'");
  std::vector<std::string> list;
  std::string cur;
  for (char c : it->second + ",") {
    if (c == ',') {
      if (!cur.empty()) list.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  std::lock_guard g(_mu);
  Json prices = Json::array();
  for (const auto& i : list) {
    if (!known(i)) return error(400, "Invalid value specified for 'instruments'");
    auto pr = _prices.find(i);
    const Price price = pr == _prices.end() ? Price{"", "", false} : pr->second;
    Json bids = Json::array(), asks = Json::array();
    if (!price.bid.empty()) bids.push_back({{"price", price.bid}, {"liquidity", 10000000}});
    if (!price.ask.empty()) asks.push_back({{"price", price.ask}, {"liquidity", 10000000}});
    Json e = {{"type", "PRICE"},   {"instrument", i}, {"time", "2026-03-10T15:00:00.000000000Z"},
              {"status", price.tradeable ? "tradeable" : "non-tradeable"},
              {"tradeable", price.tradeable}, {"bids", bids}, {"asks", asks}};
    if (!price.bid.empty()) e["closeoutBid"] = price.bid;
    if (!price.ask.empty()) e["closeoutAsk"] = price.ask;
    prices.push_back(e);
  }
  return reply(200, Json{{"time", "2026-03-10T15:00:00.000000000Z"}, {"prices", prices}});
}

ScriptedAnswer FakeOanda::candles(const RecordedRequest& req, const std::string& instrument) {
  if (!known(instrument)) return error(400, "Invalid value specified for 'instrument'");
  auto param = [&](const char* k) {
    auto it = req.params.find(k);
    return it == req.params.end() ? std::string() : it->second;
  };
  if (param("granularity") != "D" || param("count") != "1" || param("price") != "M")
    return error(400, "Invalid value specified for 'granularity', 'count' or 'price'");
  std::lock_guard g(_mu);
  if (auto f = _candle_fail.find(instrument); f != _candle_fail.end())
    return error(f->second, "Candle service unavailable");
  const int d = precision().at(instrument);
  auto o = _candle_open.find(instrument);
  const std::string open = o != _candle_open.end() ? o->second : fixed(mid(instrument), d);
  const std::string close = fixed(mid(instrument), d);
  Json c = {{"complete", false},
            {"volume", 4321},
            {"time", "2026-03-09T22:00:00.000000000Z"},
            {"mid", {{"o", open}, {"h", close}, {"l", open}, {"c", close}}}};
  return reply(200, Json{{"instrument", instrument}, {"granularity", "D"}, {"candles", Json::array({c})}});
}

void FakeOanda::apply_fill(const std::string& instrument, long long units, double price) {
  Position& pos = _positions[instrument];
  _traded.insert(instrument);
  if (units > 0) {
    const long long reduce = std::min(units, -pos.short_side.units);
    pos.short_side.units += reduce;
    if (pos.short_side.units == 0) pos.short_side.avg = 0;
    const long long open = units - reduce;
    if (open > 0) {
      pos.long_side.avg = (pos.long_side.avg * pos.long_side.units + price * open) / (pos.long_side.units + open);
      pos.long_side.units += open;
    }
  } else {
    const long long reduce = std::min(-units, pos.long_side.units);
    pos.long_side.units -= reduce;
    if (pos.long_side.units == 0) pos.long_side.avg = 0;
    const long long open = -units - reduce;
    if (open > 0) {
      pos.short_side.avg = (pos.short_side.avg * -pos.short_side.units + price * open) / (-pos.short_side.units + open);
      pos.short_side.units -= open;
    }
  }
}

ScriptedAnswer FakeOanda::order(const RecordedRequest& req) {
  Json body = Json::parse(req.body, nullptr, false);
  std::lock_guard g(_mu);
  _order_requests.push_back(body);
  auto reject = [&](const std::string& code, const std::string& message, const Json& order) {
    const std::string id = next_id();
    Json tx = {{"id", id}, {"type", "MARKET_ORDER_REJECT"}, {"rejectReason", code}, {"reason", "CLIENT_ORDER"}};
    if (order.is_object())
      for (const char* k : {"instrument", "units"})
        if (order.contains(k)) tx[k] = order[k];
    return reply(400, Json{{"orderRejectTransaction", tx}, {"relatedTransactionIDs", {id}}, {"lastTransactionID", id},
                           {"errorCode", code}, {"errorMessage", message}});
  };
  if (body.is_discarded() || !body.is_object() || !body.contains("order") || !body["order"].is_object())
    return error(400, "Invalid value specified for 'order'", "INVALID_ORDER");
  const Json o = body["order"];
  const std::string type = o.value("type", "");
  if (type != "MARKET" && type != "LIMIT") return reject("INVALID_TYPE", "Invalid value specified for 'type'", o);
  const std::string instrument = o.value("instrument", "");
  if (!known(instrument)) return reject("INSTRUMENT_NOT_TRADEABLE", "The instrument specified is unknown", o);
  const int d = precision().at(instrument);
  static const std::regex units_re(R"(^-?\d+$)");
  if (!o.contains("units") || !o["units"].is_string() || !std::regex_match(o["units"].get<std::string>(), units_re) ||
      std::stoll(o["units"].get<std::string>()) == 0)
    return reject("UNITS_INVALID", "The units specified is invalid", o);
  const long long units = std::stoll(o["units"].get<std::string>());
  const std::string tif = o.value("timeInForce", type == "MARKET" ? "FOK" : "GTC");
  if (type == "MARKET" && tif != "FOK" && tif != "IOC")
    return reject("TIME_IN_FORCE_INVALID", "The time in force specified is invalid for a market order", o);
  if (type == "LIMIT" && tif != "GTC" && tif != "GFD" && tif != "FOK" && tif != "IOC")
    return reject("TIME_IN_FORCE_INVALID", "The time in force specified is invalid", o);
  std::optional<double> limit;
  if (type == "LIMIT") {
    limit = price_field(o, "price", d);
    if (!limit) return reject("PRICE_PRECISION_EXCEEDED", "The price specified is invalid or too precise", o);
  }
  std::optional<double> tp, sl;
  for (const char* k : {"takeProfitOnFill", "stopLossOnFill"}) {
    if (!o.contains(k)) continue;
    auto v = price_field(o[k], "price", d);
    if (!v)
      return reject(std::string(k) == "takeProfitOnFill" ? "TAKE_PROFIT_ON_FILL_PRICE_PRECISION_EXCEEDED"
                                                         : "STOP_LOSS_ON_FILL_PRICE_PRECISION_EXCEEDED",
                    std::string("The ") + k + " price specified is invalid or too precise", o);
    (std::string(k) == "takeProfitOnFill" ? tp : sl) = v;
  }

  const std::string create_id = next_id();
  Json create = {{"id", create_id}, {"type", type + "_ORDER"}, {"instrument", instrument},
                 {"units", o["units"]}, {"timeInForce", tif}, {"positionFill", "DEFAULT"}, {"reason", "CLIENT_ORDER"}};
  if (limit) create["price"] = o["price"];
  for (const char* k : {"takeProfitOnFill", "stopLossOnFill"})
    if (o.contains(k)) create[k] = o[k];
  Json answer = {{"orderCreateTransaction", create}};
  Json related = Json::array({create_id});
  auto cancelled = [&](const std::string& reason) {
    const std::string id = next_id();
    related.push_back(id);
    answer["orderCancelTransaction"] = {{"id", id}, {"type", "ORDER_CANCEL"}, {"orderID", create_id}, {"reason", reason}};
    answer["relatedTransactionIDs"] = related;
    answer["lastTransactionID"] = id;
    return reply(201, answer);
  };

  const Price price = _prices.count(instrument) ? _prices[instrument] : Price{"", "", false};
  const bool buying = units > 0;
  const std::string& side_text = buying ? price.ask : price.bid;
  const bool marketable = price.tradeable && !side_text.empty() &&
                          (!limit || (buying ? *limit >= std::stod(side_text) : *limit <= std::stod(side_text)));
  if (type == "LIMIT" && !marketable) {
    Json resting = create;
    resting["type"] = "LIMIT";
    resting["state"] = "PENDING";
    _pending[create_id] = resting;
    answer["relatedTransactionIDs"] = related;
    answer["lastTransactionID"] = create_id;
    return reply(201, answer);
  }
  if (!marketable) return cancelled("MARKET_HALTED");
  const long long liquidity = _liquidity.count(instrument) ? _liquidity[instrument] : 10000000;
  if (std::llabs(units) > liquidity) return cancelled("INSUFFICIENT_LIQUIDITY");
  const double fill = std::stod(side_text);
  if (tp && (buying ? *tp <= fill : *tp >= fill)) return cancelled("TAKE_PROFIT_ON_FILL_LOSS");
  if (sl && (buying ? *sl >= fill : *sl <= fill)) return cancelled("STOP_LOSS_ON_FILL_LOSS");

  apply_fill(instrument, units, fill);
  const std::string fill_id = next_id();
  related.push_back(fill_id);
  answer["orderFillTransaction"] = {{"id", fill_id},        {"type", "ORDER_FILL"},     {"orderID", create_id},
                                    {"instrument", instrument}, {"units", o["units"]},   {"price", side_text},
                                    {"fullVWAP", side_text}, {"reason", type + "_ORDER"}, {"pl", "0.0000"},
                                    {"tradeOpened", {{"tradeID", fill_id}, {"units", o["units"]}}}};
  const std::string side = buying ? "long" : "short";
  for (const char* k : {"takeProfitOnFill", "stopLossOnFill"}) {
    if (!o.contains(k)) continue;
    const std::string id = next_id();
    related.push_back(id);
    _pending[id] = {{"id", id},          {"type", std::string(k) == "takeProfitOnFill" ? "TAKE_PROFIT" : "STOP_LOSS"},
                    {"tradeID", fill_id}, {"instrument", instrument}, {"side", side}, {"price", o[k]["price"]},
                    {"timeInForce", "GTC"}, {"state", "PENDING"}};
  }
  answer["relatedTransactionIDs"] = related;
  answer["lastTransactionID"] = related.back();
  return reply(201, answer);
}

Json FakeOanda::position_json(const std::string& instrument) const {
  auto it = _positions.find(instrument);
  const Position pos = it == _positions.end() ? Position{} : it->second;
  auto pr = _prices.find(instrument);
  const double bid = pr != _prices.end() && !pr->second.bid.empty() ? std::stod(pr->second.bid) : 0.0;
  const double ask = pr != _prices.end() && !pr->second.ask.empty() ? std::stod(pr->second.ask) : 0.0;
  const int d = precision().count(instrument) ? precision().at(instrument) : 5;
  auto side = [&](const Side& s, bool is_long) {
    const double mark = is_long ? bid : ask;
    const double upl = s.units == 0 || mark == 0 ? 0.0 : (mark - s.avg) * static_cast<double>(s.units);
    Json j = {{"units", std::to_string(s.units)}, {"pl", "0.0000"}, {"unrealizedPL", fixed(upl, 4)},
              {"tradeIDs", Json::array()}};
    if (s.units != 0) j["averagePrice"] = fixed(s.avg, d + 1);
    return j;
  };
  Json l = side(pos.long_side, true), s = side(pos.short_side, false);
  const double total = std::stod(l["unrealizedPL"].get<std::string>()) + std::stod(s["unrealizedPL"].get<std::string>());
  return {{"instrument", instrument}, {"long", l}, {"short", s}, {"pl", "0.0000"}, {"unrealizedPL", fixed(total, 4)}};
}

ScriptedAnswer FakeOanda::position_answer(const std::string& instrument) {
  std::lock_guard g(_mu);
  if (!known(instrument)) return error(400, "Invalid value specified for 'instrument'");
  if (auto f = _position_fail.find(instrument); f != _position_fail.end() && f->second.second > 0) {
    const int status = f->second.first;
    if (--f->second.second == 0) _position_fail.erase(f);
    return error(status, "Service temporarily unavailable");
  }
  if (!_traded.count(instrument))
    return error(404, "The Account does not have a position for the instrument", "NO_SUCH_POSITION");
  return reply(200, Json{{"position", position_json(instrument)}, {"lastTransactionID", std::to_string(_last_id)}});
}

ScriptedAnswer FakeOanda::close(const RecordedRequest& req, const std::string& instrument) {
  Json body = Json::parse(req.body, nullptr, false);
  std::lock_guard g(_mu);
  _close_requests.push_back(body);
  if (!known(instrument)) return error(400, "Invalid value specified for 'instrument'");
  if (body.is_discarded() || !body.is_object()) return error(400, "Invalid JSON body");
  auto wanted = [&](const char* key) {
    if (!body.contains(key)) return std::string("NONE");
    return body[key].is_string() ? body[key].get<std::string>() : std::string("?");
  };
  const std::string lu = wanted("longUnits"), su = wanted("shortUnits");
  if (lu == "NONE" && su == "NONE")
    return error(400, "The request must specify the longUnits or the shortUnits to close", "CLOSEOUT_POSITION_REJECT");
  Position& pos = _positions[instrument];
  Json answer = Json::object();
  Json related = Json::array();
  bool rejected = false;
  struct Plan {
    const char* name;
    std::string units;
    Side* side;
  };
  const Plan plans[] = {{"long", lu, &pos.long_side}, {"short", su, &pos.short_side}};
  for (const auto& p : plans) {
    if (p.units == "NONE") continue;
    std::string reason;
    if (auto r = _close_reject.find(instrument + " " + p.name); r != _close_reject.end()) reason = r->second;
    else if (p.side->units == 0) reason = "CLOSEOUT_POSITION_DOESNT_EXIST";
    else if (p.units != "ALL") reason = "CLOSEOUT_POSITION_PARTIAL_UNITS_MISSING";
    if (reason.empty()) continue;
    const std::string id = next_id();
    related.push_back(id);
    answer[std::string(p.name) + "OrderRejectTransaction"] = {
        {"id", id}, {"type", "MARKET_ORDER_REJECT"}, {"instrument", instrument},
        {"reason", "POSITION_CLOSEOUT"}, {"rejectReason", reason}};
    rejected = true;
  }
  if (rejected) {
    // The service refuses the whole request: nothing is closed.
    answer["relatedTransactionIDs"] = related;
    answer["lastTransactionID"] = related.back();
    answer["errorCode"] = "CLOSEOUT_POSITION_REJECT";
    answer["errorMessage"] = "The Position close-out was rejected";
    return reply(400, answer);
  }
  const Price price = _prices.count(instrument) ? _prices[instrument] : Price{"", "", false};
  for (const auto& p : plans) {
    if (p.units == "NONE") continue;
    const bool is_long = std::string(p.name) == "long";
    const long long units = -p.side->units;  // the opposite of what is held
    const std::string create_id = next_id();
    related.push_back(create_id);
    answer[std::string(p.name) + "OrderCreateTransaction"] = {
        {"id", create_id}, {"type", "MARKET_ORDER"}, {"instrument", instrument}, {"units", std::to_string(units)},
        {"timeInForce", "FOK"}, {"reason", "POSITION_CLOSEOUT"},
        {std::string(p.name) + "PositionCloseout", {{"instrument", instrument}, {"units", "ALL"}}}};
    const std::string& mark = is_long ? price.bid : price.ask;
    const std::string id = next_id();
    related.push_back(id);
    if (!price.tradeable || mark.empty()) {
      answer[std::string(p.name) + "OrderCancelTransaction"] = {
          {"id", id}, {"type", "ORDER_CANCEL"}, {"orderID", create_id}, {"reason", "MARKET_HALTED"}};
      continue;
    }
    answer[std::string(p.name) + "OrderFillTransaction"] = {
        {"id", id}, {"type", "ORDER_FILL"}, {"orderID", create_id}, {"instrument", instrument},
        {"units", std::to_string(units)}, {"price", mark}, {"reason", "MARKET_ORDER_POSITION_CLOSEOUT"}};
    *p.side = Side{};
    for (auto it = _pending.begin(); it != _pending.end();)
      it = it->second.value("instrument", "") == instrument && it->second.value("side", "") == p.name
               ? _pending.erase(it)
               : std::next(it);
  }
  answer["relatedTransactionIDs"] = related;
  answer["lastTransactionID"] = related.back();
  return reply(200, answer);
}

ScriptedAnswer FakeOanda::cancel(const std::string& order_id) {
  std::lock_guard g(_mu);
  const std::string id = next_id();
  auto it = _pending.find(order_id);
  if (it == _pending.end())
    return reply(404, Json{{"orderCancelRejectTransaction",
                            {{"id", id}, {"type", "ORDER_CANCEL_REJECT"}, {"orderID", order_id},
                             {"rejectReason", "ORDER_DOESNT_EXIST"}}},
                           {"relatedTransactionIDs", {id}}, {"lastTransactionID", id},
                           {"errorCode", "ORDER_DOESNT_EXIST"}, {"errorMessage", "The Order specified does not exist"}});
  _pending.erase(it);
  return reply(200, Json{{"orderCancelTransaction",
                          {{"id", id}, {"type", "ORDER_CANCEL"}, {"orderID", order_id}, {"reason", "CLIENT_REQUEST"}}},
                         {"relatedTransactionIDs", {id}}, {"lastTransactionID", id}});
}

}  // namespace zetrona::testing
