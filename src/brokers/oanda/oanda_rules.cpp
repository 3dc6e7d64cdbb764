#include "brokers/oanda/oanda_rules.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::brokers::oanda {

using platform::get_number;
using platform::get_string;
using platform::round_to;

namespace {
constexpr double MAX_UNITS = 1e12;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string shown(std::string_view given) { return platform::utf8_cut(platform::make_valid_utf8(given), 40); }

// A v20 decimal (sent as text) or a number; nullopt when neither.
std::optional<double> decimal(const Json& obj, std::string_view key) { return get_number(obj, key); }

const Json& member(const Json& obj, std::string_view key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? none : *it;
}

// A transaction's id as text (the service sends text; a number is accepted).
std::optional<std::string> transaction_id(const Json& tx) {
  const Json& id = member(tx, "id");
  if (id.is_string() && !id.get<std::string>().empty()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();  // exact, unsigned ones included
  return std::nullopt;
}

std::string reason_of(const Json& tx, std::string_view fallback) {
  auto r = get_string(tx, "reason");
  return r && !r->empty() ? platform::make_valid_utf8(*r) : std::string(fallback);
}

Json order_answer(bool ok, const Json& order_id, const std::string& message, bool filled, bool pending) {
  Json j = Json::object();
  j["ok"] = ok;
  if (!order_id.is_null()) j["order_id"] = order_id;
  j["message"] = message;
  j["filled"] = filled;
  j["pending"] = pending;
  return j;
}
}  // namespace

std::string _to_oanda(std::string_view pair) {
  std::string s;
  for (char c : platform::to_upper_ascii(pair))
    if (c != '/' && c != '-') s += c;
  if (s.size() == 6 && s.find('_') == std::string::npos) s.insert(3, "_");
  return s;
}

std::string _to_zetrona(std::string_view instrument) {
  std::string s;
  for (char c : instrument)
    if (c != '_') s += c;
  return s;
}

int pip_factor(std::string_view instrument) {
  if (has(instrument, "XAU")) return 100;
  if (has(instrument, "XAG")) return 1000;
  if (has(instrument, "JPY")) return 100;
  return 10000;
}

int price_decimals(std::string_view instrument) {
  if (has(instrument, "XAU")) return 2;
  if (has(instrument, "XAG")) return 3;
  if (has(instrument, "JPY")) return 3;
  return 5;
}

std::string price_text(double price, std::string_view instrument) {
  return platform::format_fixed(price, price_decimals(instrument));
}

bool valid_instrument(std::string_view s) {
  if (s.size() != 7 || s[3] != '_') return false;
  for (size_t i = 0; i < 7; ++i)
    if (i != 3 && !is_upper(s[i])) return false;
  return true;
}

bool valid_account_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_upper(c) || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-';
  });
}

bool valid_order_id(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), is_digit);
}

std::string instrument_refused(std::string_view given) { return "Instrument Oanda invalide : " + shown(given); }

std::string account_refused(std::string_view account) {
  return account.empty() ? "Compte Oanda non configuré" : "Identifiant de compte Oanda invalide";
}

std::string order_id_refused(std::string_view given) { return "Identifiant d'ordre Oanda invalide : " + shown(given); }

// ---- answers --------------------------------------------------------------------------------

bool failed(const Json& a) { return !a.is_object() || a.contains("error") || a.contains("errorMessage"); }

std::string failure_text(const Json& a, std::string_view fallback) {
  for (const char* key : {"errorMessage", "error"}) {
    auto t = get_string(a, key);
    if (t && !t->empty()) return platform::make_valid_utf8(*t);
  }
  return std::string(fallback);
}

bool no_reply(const Json& a) { return a.is_object() && a.contains("error") && !a.contains("status_code"); }

bool in_doubt(const Json& a) {
  if (!failed(a)) return false;
  const long long status = platform::int_or(a, "status_code", 0);
  if (status == 0 || status >= 500 || status < 400) return true;
  return !platform::get_string(a, "errorMessage").has_value();
}

std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// ---- account --------------------------------------------------------------------------------

std::string money_text(double amount) {
  std::string fixed = platform::format_fixed(std::isfinite(amount) ? amount : 0.0, 2);
  std::string sign;
  if (!fixed.empty() && fixed[0] == '-') {
    sign = "-";
    fixed.erase(0, 1);
  }
  const size_t dot = fixed.find('.');
  std::string whole = fixed.substr(0, dot), out;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  return sign + out + fixed.substr(dot);
}

std::string connected_status(const Json& account, const std::string& account_id, bool practice) {
  auto alias = get_string(account, "alias");
  auto currency = get_string(account, "currency");
  const std::string a = alias && !alias->empty() ? platform::make_valid_utf8(*alias) : account_id;
  const std::string c = currency && !currency->empty() ? platform::make_valid_utf8(*currency) : "USD";
  return std::string("✅ Oanda ") + (practice ? "Practice" : "Live") + " — " + a + " — " + c + " " +
         money_text(platform::num_or(account, "balance", 0.0));
}

// ---- prices ---------------------------------------------------------------------------------

// Halves first: the sum of two prices near the double's top is infinite, their halves' sum is not.
double TopOfBook::mid() const { return bid > 0 && ask > 0 ? round_to(bid / 2 + ask / 2, 6) : 0.0; }

double TopOfBook::spread_pips(std::string_view instrument) const {
  return bid > 0 && ask > 0 ? round_to((ask - bid) * pip_factor(instrument), 1) : 0.0;
}

TopOfBook top_of_book(const Json& price) {
  TopOfBook b;
  auto first = [&](const char* side) {
    const Json& list = member(price, side);
    if (!list.is_array() || list.empty()) return 0.0;
    auto v = decimal(list.front(), "price");
    return v && *v > 0 ? *v : 0.0;
  };
  b.bid = first("bids");
  b.ask = first("asks");
  // A bid above the ask (a negative spread) or a spread past the double range (checked at 10000,
  // the largest pip factor) is no price: both sides read as missing.
  if (b.bid > 0 && b.ask > 0 && (b.bid > b.ask || !std::isfinite((b.ask - b.bid) * pip_factor("")))) {
    b = TopOfBook{};
    b.unusable = true;
  }
  return b;
}

const Json* find_price(const Json& answer, std::string_view instrument) {
  const Json& prices = member(answer, "prices");
  if (!prices.is_array()) return nullptr;
  for (const auto& p : prices)
    if (get_string(p, "instrument").value_or("") == instrument) return &p;
  return nullptr;
}

Json forex_quote(const Json& answer, const std::string& instrument) {
  if (failed(answer) || !member(answer, "prices").is_array())
    return Json{{"error", failed(answer) ? failure_text(answer, "No pricing data") : "No pricing data"}};
  const Json& prices = answer["prices"];
  if (prices.empty()) return Json{{"error", "No price for " + instrument}};
  const Json& p = prices.front();
  const TopOfBook b = top_of_book(p);
  if (b.unusable) return Json{{"error", "No usable price for " + instrument + " (bid above ask)"}};
  Json q = Json::object();
  q["bid"] = b.bid;
  q["ask"] = b.ask;
  q["last"] = b.mid();
  q["spread_pips"] = b.spread_pips(instrument);
  q["spread_pct"] = b.ask > 0 ? round_to((b.ask - b.bid) / b.ask * 100, 2) : 0.0;
  q["instrument"] = instrument;
  q["pair"] = _to_zetrona(instrument);
  const Json& t = member(p, "tradeable");
  q["tradeable"] = t.is_boolean() ? t.get<bool>() : true;
  return q;
}

Json mover_row(const Json& price) {
  const std::string instrument = platform::make_valid_utf8(get_string(price, "instrument").value_or(""));
  const TopOfBook b = top_of_book(price);
  Json r = Json::object();
  r["ticker"] = _to_zetrona(instrument);
  r["instrument"] = instrument;
  r["price"] = b.mid();
  r["bid"] = b.bid;
  r["ask"] = b.ask;
  r["spread_pips"] = b.spread_pips(instrument);
  r["change_pct"] = 0.0;
  r["volume"] = 0;
  return r;
}

Json movers(const Json& answer) {
  Json rows = Json::array();
  if (failed(answer) || !member(answer, "prices").is_array()) return rows;
  std::vector<Json> list;
  for (const auto& p : answer["prices"])
    if (!top_of_book(p).unusable) list.push_back(mover_row(p));
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["spread_pips"].get<double>() < b["spread_pips"].get<double>();
  });
  for (auto& r : list) rows.push_back(std::move(r));
  return rows;
}

Json board_row(const std::string& instrument, const TopOfBook& b, std::optional<double> day_open) {
  const double mid = b.mid();
  Json r = Json::object();
  r["pair"] = _to_zetrona(instrument);
  r["price"] = mid > 0 ? Json(mid) : Json(nullptr);
  r["bid"] = b.bid > 0 ? Json(b.bid) : Json(nullptr);
  r["ask"] = b.ask > 0 ? Json(b.ask) : Json(nullptr);
  r["spread_pips"] = b.spread_pips(instrument);
  // A change past the double range (an open of 1e-300) is unavailable, never infinite.
  const double change = mid > 0 && day_open && *day_open > 0 ? (mid - *day_open) / *day_open * 100 : NAN;
  r["change_pct"] = std::isfinite(change) ? Json(round_to(change, 2)) : Json(nullptr);
  return r;
}

std::optional<double> candle_open(const Json& answer) {
  const Json& candles = member(answer, "candles");
  if (!candles.is_array() || candles.empty()) return std::nullopt;
  return decimal(member(candles.front(), "mid"), "o");
}

// ---- orders ---------------------------------------------------------------------------------

std::string order_type_or_default(const std::string& given) {
  const std::string t = platform::to_upper_ascii(platform::trim(given));
  if (t.empty() || t == "MKT") return "MARKET";
  if (t == "LMT") return "LIMIT";
  return t;
}

Json order_body(const std::string& instrument, long long signed_units, const std::string& type, double entry,
                double stop, double target) {
  Json o = Json::object();
  o["type"] = type;
  o["instrument"] = instrument;
  o["units"] = std::to_string(signed_units);
  o["takeProfitOnFill"] = Json{{"price", price_text(target, instrument)}};
  o["stopLossOnFill"] = Json{{"price", price_text(stop, instrument)}};
  o["timeInForce"] = type == "MARKET" ? "FOK" : "GTC";
  if (type == "LIMIT") o["price"] = price_text(entry, instrument);
  return Json{{"order", o}};
}

Json order_result(const Json& answer, const std::string& type) {
  if (failed(answer)) return order_answer(false, nullptr, failure_text(answer, "Order failed"), false, false);
  const Json& fill = member(answer, "orderFillTransaction");
  const Json& cancel = member(answer, "orderCancelTransaction");
  const auto fill_id = transaction_id(fill);
  const auto created_id = transaction_id(member(answer, "orderCreateTransaction"));
  if (type == "MARKET") {
    if (!fill_id) {
      const std::string why = cancel.is_object() ? reason_of(cancel, "aucun fill (orderFillTransaction absent)")
                                                 : "aucun fill (orderFillTransaction absent)";
      return order_answer(false, created_id ? Json(*created_id) : Json(nullptr), "Ordre non rempli : " + why, false,
                          false);
    }
    return order_answer(true, *fill_id, "Order filled — ID " + *fill_id, true, false);
  }
  if (transaction_id(cancel))
    return order_answer(false, created_id ? Json(*created_id) : Json(nullptr),
                        "Ordre " + type + " annulé : " + reason_of(cancel, "?"), false, false);
  const bool filled = fill_id.has_value();
  const std::string id = filled ? *fill_id : created_id.value_or("unknown");
  return order_answer(true, id, "Order " + type + " " + (filled ? "rempli" : "posé (pending)") + " — ID " + id,
                      filled, !filled);
}

// ---- positions ------------------------------------------------------------------------------

PositionRead read_position(const Json& answer) {
  PositionRead r;
  const Json& pos = member(answer, "position");
  if (!pos.is_object()) {
    if (platform::int_or(answer, "status_code", 0) == 404) {
      r.state = PositionRead::State::flat;
    } else {
      r.error = failure_text(answer, "inconnue");
    }
    return r;
  }
  bool readable = true;
  auto side = [&](const char* name, long long& units, double& pl, std::optional<double>& avg) {
    const Json& s = member(pos, name);
    if (!s.is_object()) return;
    if (s.contains("units")) {
      auto u = decimal(s, "units");
      // Beyond any real position (1e300 would wrap past the integer range), or of the other
      // side's sign: unreadable.
      const bool is_long = std::string_view(name) == "long";
      // Units are whole: 1.5 is no position the service can hold.
      if (!u || std::fabs(*u) > MAX_UNITS || (is_long ? *u < 0 : *u > 0) || *u != std::trunc(*u)) {
        readable = false;
        return;
      }
      units = std::llround(*u);
    }
    pl = decimal(s, "unrealizedPL").value_or(0.0);
    avg = decimal(s, "averagePrice");
  };
  double long_pl = 0, short_pl = 0;
  std::optional<double> long_avg, short_avg;
  side("long", r.long_units, long_pl, long_avg);
  side("short", r.short_units, short_pl, short_avg);
  if (!readable) {
    r.error = "position illisible";
    return r;
  }
  r.units = r.long_units + r.short_units;
  if (r.units == 0) {
    r.state = PositionRead::State::flat;
    return r;
  }
  // P&L past the double range (1e308 on each side) does not read.
  if (!std::isfinite(long_pl + short_pl)) {
    r.error = "P&L illisible";
    return r;
  }
  r.state = PositionRead::State::open;
  r.pnl = round_to(long_pl + short_pl, 2);
  // The average of the side that holds the units, else the other one.
  const auto& first = r.units > 0 ? long_avg : short_avg;
  const auto& second = r.units > 0 ? short_avg : long_avg;
  r.avg_cost = first && *first > 0 ? *first : (second && *second > 0 ? *second : 0.0);
  return r;
}

Json pnl_unknown(const std::string& pair, const std::string& message) {
  Json j = Json::object();
  j["ok"] = false;
  j["flat"] = false;
  j["error"] = true;
  j["pair"] = pair;
  j["qty"] = nullptr;
  j["units"] = nullptr;
  j["pnl"] = nullptr;
  j["pnl_pct"] = nullptr;
  j["message"] = message;
  return j;
}

Json pnl_report(const PositionRead& p, const std::string& pair, std::optional<double> last) {
  if (p.state == PositionRead::State::unknown)
    return pnl_unknown(pair, "Erreur Oanda (get_forex_pnl) : " + (p.error.empty() ? "inconnue" : p.error));
  Json j = Json::object();
  if (p.state == PositionRead::State::flat) {
    j["ok"] = false;
    j["flat"] = true;
    j["error"] = false;
    j["pair"] = pair;
    j["qty"] = 0;
    j["units"] = 0;
    j["pnl"] = nullptr;
    j["pnl_pct"] = nullptr;
    j["message"] = "Aucune position ouverte pour " + pair;
    return j;
  }
  const double cost = p.avg_cost;
  const double price = last && *last > 0 ? *last : cost;
  double pct = cost > 0 ? (price - cost) / cost * 100 : 0.0;
  if (p.units < 0) pct = -pct;
  if (!std::isfinite(pct)) return pnl_unknown(pair, "Erreur Oanda (get_forex_pnl) : P&L illisible");
  j["ok"] = true;
  j["flat"] = false;
  j["error"] = false;
  j["pair"] = pair;
  j["pnl"] = p.pnl;
  j["qty"] = std::llabs(p.units);
  j["units"] = p.units;
  j["avg_cost"] = cost;
  j["last"] = price;
  j["pnl_pct"] = cost > 0 ? round_to(pct, 4) : 0.0;
  return j;
}

Json close_body(bool long_side, bool short_side) {
  Json b = Json::object();
  if (long_side) b["longUnits"] = "ALL";
  if (short_side) b["shortUnits"] = "ALL";
  return b;
}

std::vector<std::string> close_refusals(const Json& answer) {
  std::vector<std::string> reasons;
  // A reject transaction names its cause in `rejectReason` (its `reason` is why the order was
  // made); a cancel transaction in `reason`.
  for (const char* key : {"longOrderRejectTransaction", "shortOrderRejectTransaction"}) {
    const Json& tx = member(answer, key);
    if (!tx.is_object()) continue;
    auto why = get_string(tx, "rejectReason");
    reasons.push_back(why && !why->empty() ? platform::make_valid_utf8(*why) : reason_of(tx, "?"));
  }
  for (const char* key : {"longOrderCancelTransaction", "shortOrderCancelTransaction"}) {
    const Json& tx = member(answer, key);
    if (tx.is_object()) reasons.push_back(reason_of(tx, "?"));
  }
  return reasons;
}

}  // namespace zetrona::brokers::oanda
