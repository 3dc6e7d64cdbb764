#include "brokers/bitunix/bitunix_rules.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zetrona::brokers::bitunix {

std::string kline_interval(const std::string& bar_size) {
  static const std::pair<const char*, const char*> table[] = {
      {"1 min", "1m"},   {"1min", "1m"},    {"1m", "1m"},    {"5 mins", "5m"},  {"5 min", "5m"},
      {"5m", "5m"},      {"15 mins", "15m"}, {"15 min", "15m"}, {"15m", "15m"}, {"30 mins", "30m"},
      {"30m", "30m"},    {"1 hour", "1h"},  {"1h", "1h"},    {"60 mins", "1h"}, {"4 hours", "4h"},
      {"4h", "4h"},      {"1 day", "1d"},   {"1d", "1d"}};
  std::string key = platform::to_lower_ascii(platform::trim(bar_size));
  for (auto [size, interval] : table)
    if (key == size) return interval;
  return "1m";
}

int kline_limit(const std::string& duration) {
  std::string d = platform::to_upper_ascii(platform::trim(duration));
  return std::min((d == "1 D" || d == "2 D" || d == "1 W") ? 720 : 500, KLINE_MAX);
}

namespace {
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return platform::parse_number(platform::trim(v.get<std::string>()));
  return std::nullopt;
}

// The first of `names` present and neither null nor empty text; nullopt when none, or when that
// one does not read as a number.
std::optional<double> first_field(const Json& row, std::initializer_list<const char*> names, bool& unreadable) {
  for (const char* n : names) {
    if (!row.contains(n)) continue;
    const Json& v = row[n];
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    auto d = number_of(v);
    if (!d) unreadable = true;
    return d;
  }
  return std::nullopt;
}

std::optional<BrokerBar> make_bar(double time, double o, double h, double l, double c, double v) {
  if (time > 1e11) time /= 1000.0;
  // A time that is no second of this era (1.7e87 would not even fit the integer) and prices no
  // candle can have make no bar.
  if (!(time >= 0 && time < MAX_BAR_TIME)) return std::nullopt;
  if (!(o > 0 && h > 0 && l > 0 && c > 0) || h < l || !(v >= 0)) return std::nullopt;
  BrokerBar b;
  b.date = static_cast<long long>(std::floor(time));
  b.open = o;
  b.high = h;
  b.low = l;
  b.close = c;
  b.volume = v;
  return b;
}
}  // namespace

std::optional<BrokerBar> parse_bar(const Json& row) {
  if (row.is_array()) {
    if (row.size() < 5) return std::nullopt;
    double f[6] = {0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < 6 && i < row.size(); ++i) {
      auto d = number_of(row[i]);
      if (!d) return std::nullopt;
      f[i] = *d;
    }
    return make_bar(f[0], f[1], f[2], f[3], f[4], f[5]);
  }
  if (!row.is_object()) return std::nullopt;
  bool bad = false;
  auto t = first_field(row, {"time", "ts", "timestamp", "t", "openTime"}, bad);
  auto o = first_field(row, {"open", "o", "openPrice"}, bad);
  auto h = first_field(row, {"high", "h", "highPrice"}, bad);
  auto l = first_field(row, {"low", "l", "lowPrice"}, bad);
  auto c = first_field(row, {"close", "c", "closePrice", "last"}, bad);
  auto v = first_field(row, {"volume", "vol", "v", "baseVol", "baseVolume", "quoteVol"}, bad);
  if (bad || !t || !o || !h || !l || !c) return std::nullopt;
  return make_bar(*t, *o, *h, *l, *c, v.value_or(0.0));
}

Json kline_rows(const Json& data) {
  if (data.is_array()) return data;
  if (data.is_object()) {
    if (data.contains("list") && data["list"].is_array()) return data["list"];
    if (data.contains("klines") && data["klines"].is_array()) return data["klines"];
  }
  return Json::array();
}

namespace {
// The decimals of an increment (0.001 -> 3), -1 past 12.
int decimals_of(double step) {
  for (int d = 0; d <= 12; ++d) {
    double scaled = step * std::pow(10.0, d);
    if (std::fabs(scaled - std::nearbyint(scaled)) < 1e-7 * std::max(1.0, scaled)) return d;
  }
  return -1;
}

std::optional<int> whole_count(const Json& row, const char* name) {
  if (!row.contains(name)) return std::nullopt;
  auto d = number_of(row[name]);
  if (!d || *d < 0 || *d > MAX_DECIMALS || *d != std::trunc(*d)) return std::nullopt;
  return static_cast<int>(*d);
}
}  // namespace

PairSpec pair_spec(const Json& row) {
  PairSpec spec;
  if (!row.is_object()) return spec;
  if (auto d = whole_count(row, "quotePrecision")) {
    spec.price_tick = std::pow(10.0, -*d);
    spec.price_decimals = *d;
  } else {
    for (const char* n : {"pricePrecision", "priceStep", "tickSize"}) {
      if (!row.contains(n)) continue;
      auto d = number_of(row[n]);
      if (!d || *d <= 0) continue;
      if (std::string_view(n) == "pricePrecision" && *d == std::trunc(*d)) {
        if (*d > MAX_DECIMALS) continue;
        spec.price_tick = std::pow(10.0, -*d);
        spec.price_decimals = static_cast<int>(*d);
      } else {
        // An increment below MIN_TICK ("1e-320") is unreadable: a price over it is past the range.
        if (*d < MIN_TICK) continue;
        spec.price_tick = *d;
        spec.price_decimals = decimals_of(*d);
      }
      break;
    }
  }
  if (auto d = whole_count(row, "basePrecision")) spec.qty_decimals = *d;
  return spec;
}

std::optional<double> price_tick(const Json& row) { return pair_spec(row).price_tick; }

Json pair_row(const Json& data, const std::string& symbol) {
  if (data.is_array()) {
    if (!symbol.empty())
      for (const auto& r : data)
        if (r.is_object() && platform::str_or(r, "symbol", "") == symbol) return r;
    return data.empty() ? Json() : data[0];
  }
  return data;
}

double round_price(double price, std::optional<double> tick) {
  if (!std::isfinite(price)) return price;
  if (tick && *tick > 0) {
    if (*tick < MIN_TICK) return std::nan("");
    // The quotient is snapped before the half-even step: 0.35 / 0.1 is 3.4999999999999996 in
    // binary, and the exchange counts it as 3.5 ticks.
    double steps = platform::round_to(price / *tick, 9);
    double n = std::nearbyint(steps);  // the default rounding mode sends halves to even
    const double out = platform::round_to(n * *tick, 10);
    return std::isfinite(out) ? out : std::nan("");
  }
  return platform::round_to(price, 6);
}

namespace {
std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string s = buf;
  if (s == "-0" || s.rfind("-0.", 0) == 0) {
    bool zero = s.find_first_not_of("-0.") == std::string::npos;
    if (zero) s.erase(0, 1);
  }
  return s;
}
// Fixed-point text without trailing zeros (never an exponent: 0.000012, not 1.2e-05).
std::string plain(double x, int max_decimals) {
  std::string s = fixed(x, max_decimals);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}
}  // namespace

std::string price_text(double price, const PairSpec& spec) {
  if (spec.price_decimals >= 0) return fixed(price, spec.price_decimals);
  return plain(platform::round_to(price, 6), 6);
}

std::optional<std::string> qty_text(double qty, const PairSpec& spec) {
  if (!(std::isfinite(qty) && qty > 0)) return std::nullopt;
  if (spec.qty_decimals < 0) return plain(qty, 12);
  const double scale = std::pow(10.0, spec.qty_decimals);
  const double units = std::floor(platform::round_to(qty * scale, 6));
  if (!(units > 0)) return std::nullopt;
  return fixed(units / scale, spec.qty_decimals);
}

std::string margin_mode_wire(const std::string& mode) {
  const std::string m = platform::to_lower_ascii(platform::trim(mode));
  if (m == "isolated" || m == "isolation") return "ISOLATION";
  if (m == "cross" || m == "crossed") return "CROSS";
  return "";
}

bool is_short(const std::string& direction) { return direction == "short"; }

Json pnl_unknown(const std::string& ticker, const std::string& why) {
  Json j = Json::object();
  j["ok"] = false;
  j["flat"] = false;
  j["error"] = true;
  j["ticker"] = ticker;
  j["qty"] = nullptr;
  j["pnl"] = nullptr;
  j["pnl_pct"] = nullptr;
  // The unknown state must never read as flat to the position monitor.
  std::string text = platform::make_valid_utf8(why);
  if (platform::contains(text, "Aucune position") || platform::contains(text, "No position")) text = "réponse illisible";
  j["message"] = "Erreur Bitunix (get_pnl) : " + text;
  return j;
}

Json pnl_flat(const std::string& ticker) {
  Json j = Json::object();
  j["ok"] = false;
  j["flat"] = true;
  j["error"] = false;
  j["ticker"] = ticker;
  j["qty"] = 0;
  j["pnl"] = nullptr;
  j["pnl_pct"] = nullptr;
  j["message"] = "Aucune position ouverte pour " + ticker;
  return j;
}

namespace {
enum class Read { ok, absent, bad };
// A present value that must be a finite number.
Read read_number(const Json& row, const char* name, double& out) {
  if (!row.contains(name) || row[name].is_null()) return Read::absent;
  const Json& v = row[name];
  if (v.is_string() && platform::trim(v.get<std::string>()).empty()) return Read::absent;
  auto d = number_of(v);
  if (!d) return Read::bad;
  out = *d;
  return Read::ok;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return "";
}
}  // namespace

Json pnl_from_positions(const Json& answer, const std::string& symbol, const std::string& ticker,
                        std::optional<double> last_fallback) {
  auto code = envelope_code(answer);
  if (!code || *code != 0) return pnl_unknown(ticker, envelope_msg(answer, "inconnue"));
  if (!answer.contains("data")) return pnl_unknown(ticker, "réponse sans positions lisibles");
  const Json& data = answer["data"];
  // The venue answers the list itself; the older shape wraps it in `positionList`. An object
  // without that list says nothing about the position: only a list can read as flat.
  const Json* rows = nullptr;
  if (data.is_array())
    rows = &data;
  else if (data.is_object() && data.contains("positionList") && data["positionList"].is_array())
    rows = &data["positionList"];
  if (!rows) return pnl_unknown(ticker, "réponse sans positions lisibles");
  for (const auto& p : *rows) {
    if (!p.is_object()) return pnl_unknown(ticker, "ligne de position illisible");
    if (platform::str_or(p, "symbol", "") != symbol) continue;
    double total = 0;
    for (const char* n : {"qty", "total", "available"}) {
      double v = 0;
      Read r = read_number(p, n, v);
      if (r == Read::bad || (r == Read::ok && v < 0))
        return pnl_unknown(ticker, std::string("quantité illisible (") + n + ")");
      if (r == Read::ok && v != 0 && total == 0) total = v;
    }
    if (!(total > 0)) continue;
    const std::string side = platform::to_upper_ascii(platform::trim(platform::str_or(p, "side", "LONG")));
    bool shrt;
    if (side == "LONG" || side == "BUY")
      shrt = false;
    else if (side == "SHORT" || side == "SELL")
      shrt = true;
    else
      return pnl_unknown(ticker, "sens de position illisible");
    double entry = 0;
    Read er = read_number(p, "avgOpenPrice", entry);
    if (er == Read::absent) er = read_number(p, "entryPrice", entry);
    if (er == Read::bad) return pnl_unknown(ticker, "prix d'entrée illisible");
    double mark = 0;
    Read mr = read_number(p, "markPrice", mark);
    if (mr == Read::bad || (mr == Read::ok && !(mark > 0))) mr = Read::bad;
    if (mr != Read::ok) {
      if (!(last_fallback && std::isfinite(*last_fallback) && *last_fallback > 0))
        return pnl_unknown(ticker, "position sans prix de marque lisible");
      mark = *last_fallback;
    }
    double upnl = 0;
    if (read_number(p, "unrealizedPNL", upnl) == Read::bad) return pnl_unknown(ticker, "P&L illisible");
    double available = 0;
    read_number(p, "available", available);
    double pct = 0;
    if (entry > 0) pct = shrt ? (entry - mark) / entry * 100.0 : (mark - entry) / entry * 100.0;
    // An entry of 1e-300 under a mark of 1e300 gives no percentage: the position does not read.
    if (!std::isfinite(pct)) return pnl_unknown(ticker, "P&L illisible");
    Json j = Json::object();
    j["ok"] = true;
    j["flat"] = false;
    j["error"] = false;
    j["ticker"] = ticker;
    j["direction"] = shrt ? "short" : "long";
    j["qty"] = qty_json(total);
    j["available"] = qty_json(available);
    j["avg_cost"] = entry;
    j["last"] = mark;
    j["pnl"] = platform::round_to(upnl, 4);
    j["pnl_pct"] = platform::round_to(pct, 4);
    j["position_id"] = p.contains("positionId") ? text_of(p["positionId"]) : std::string();
    return j;
  }
  return pnl_flat(ticker);
}

Json quote_json(const Ticker& t, const std::string& source) {
  Json j = Json::object();
  j["last"] = t.last;
  j["bid"] = t.bid;
  j["ask"] = t.ask;
  j["volume"] = qty_json(t.volume);
  j["change_pct"] = t.change_pct;
  j["high"] = t.high;
  j["low"] = t.low;
  j["price"] = t.last;
  j["spread_pct"] = t.ask > 0 ? platform::round_to((t.ask - t.bid) / t.ask * 100.0, 2) : 0.0;
  j["source"] = source;
  return j;
}

Json rest_quote(const Json& answer, const std::string& symbol) {
  auto code = envelope_code(answer);
  if (!code || *code != 0 || !answer.contains("data")) return Json::object();
  Json data = answer["data"];
  if (data.is_array()) {
    Json row;
    for (const auto& r : data)
      if (r.is_object() && platform::str_or(r, "symbol", symbol) == symbol) {
        row = r;
        break;
      }
    data = row;
  }
  if (!data.is_object()) return Json::object();
  auto t = parse_ticker(data);
  if (!sound_ticker(t)) return Json::object();
  return quote_json(t, "Bitunix_REST");
}

KlineRead read_klines(const Json& answer) {
  KlineRead r;
  auto code = envelope_code(answer);
  if (!code || *code != 0) {
    r.refused = true;
    return r;
  }
  r.rows = kline_rows(answer.contains("data") ? answer["data"] : Json::array());
  for (const auto& row : r.rows)
    if (auto b = parse_bar(row)) r.bars.push_back(*b);
  std::stable_sort(r.bars.begin(), r.bars.end(), [](const BrokerBar& a, const BrokerBar& b) {
    return std::get<long long>(a.date) < std::get<long long>(b.date);
  });
  return r;
}

PairSpec spec_of(const Json& answer, const std::string& symbol) {
  auto code = envelope_code(answer);
  if (code && *code == 0 && answer.contains("data")) return pair_spec(pair_row(answer["data"], symbol));
  return {};
}

Json gainers_of(const Json& answer, int limit) {
  auto code = envelope_code(answer);
  if (!code || *code != 0) return Json::array();
  return rank_gainers(answer.contains("data") ? answer["data"] : Json(), limit);
}

Json rank_gainers(const Json& tickers, int limit) {
  struct Row {
    std::string symbol;
    double last, change, volume;
  };
  std::vector<Row> rows;
  if (tickers.is_array()) {
    for (const auto& t : tickers) {
      if (!t.is_object()) continue;
      double qv = platform::num_or(t, "quoteVol", 0);
      if (!(qv > 0)) continue;
      double last = platform::num_or(t, "last", platform::num_or(t, "lastPrice", 0));
      double open = platform::num_or(t, "open", 0);
      // A mover without a price, or whose change is past the double range, is no mover.
      const double change = open > 0 ? (last - open) / open * 100.0 : 0.0;
      if (!(last > 0) || !std::isfinite(change)) continue;
      rows.push_back({platform::str_or(t, "symbol", ""), last, change, qv});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.change > b.change; });
  Json out = Json::array();
  for (const auto& r : rows) {
    if (static_cast<int>(out.size()) >= limit) break;
    Json j = Json::object();
    j["symbol"] = r.symbol;
    j["ticker"] = r.symbol;
    j["last"] = r.last;
    j["price"] = r.last;
    j["change_pct"] = platform::round_to(r.change, 2);
    j["volume"] = qty_json(r.volume);
    out.push_back(j);
  }
  return out;
}

}  // namespace zetrona::brokers::bitunix
