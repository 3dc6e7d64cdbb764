#include "brokers/bitunix/bitunix_wire.hpp"

#include "platform/digest.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace zetrona::brokers::bitunix {

using platform::get_number;

bool valid_symbol(const std::string& symbol) {
  if (symbol.size() < 2 || symbol.size() > 30) return false;
  return std::all_of(symbol.begin(), symbol.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string to_symbol(const std::string& ticker) {
  std::string s = platform::to_upper_ascii(platform::trim(ticker));
  auto ends = [&](const char* tail) {
    std::string_view t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
  };
  if (!ends("USDT") && !ends("USDC")) s += "USDT";
  return s;
}

std::string nonce() {
  std::string u = platform::uuid4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

namespace {
Params sorted(const Params& params) {
  Params p = params;
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return p;
}
}  // namespace

std::string build_query_str(const Params& params) {
  std::string out;
  for (const auto& [k, v] : sorted(params)) out += k + v;
  return out;
}

std::string sign(const std::string& api_key, const std::string& secret_key, const std::string& nonce,
                 const std::string& timestamp, const std::string& query_params, const std::string& body) {
  std::string digest = platform::sha256_hex(nonce + timestamp + api_key + query_params + body);
  return platform::sha256_hex(digest + secret_key);
}

std::string url_query(const Params& params) {
  std::string out;
  for (const auto& [k, v] : sorted(params)) {
    if (!out.empty()) out += '&';
    out += platform::url_encode(k) + "=" + platform::url_encode(v);
  }
  return out;
}

std::string body_text(const Json& body) {
  if (!body.is_object() || body.empty()) return "";
  return body.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string normalize_side(const Json& m) {
  if (m.is_boolean()) return m.get<bool>() ? "sell" : "buy";
  std::string text;
  if (m.is_string())
    text = m.get<std::string>();
  else if (m.is_number_integer() || m.is_number_unsigned())
    text = std::to_string(m.get<long long>());
  else if (m.is_null())
    text = "none";
  else
    text = m.dump();
  text = platform::to_lower_ascii(platform::trim(text));
  if (text == "true" || text == "1") return "sell";
  if (text == "false" || text == "0") return "buy";
  return text;
}

std::string channel_message(const std::string& op, const std::string& symbol) {
  Json args = Json::array();
  for (const char* ch : {"depth_books", "trade", "ticker"}) {
    Json a = Json::object();
    a["symbol"] = symbol;
    a["ch"] = ch;
    args.push_back(a);
  }
  Json m = Json::object();
  m["op"] = op;
  m["args"] = args;
  return m.dump();
}

std::string login_message(const std::string& api_key, const std::string& timestamp, const std::string& nonce,
                          const std::string& sign) {
  Json a = Json::object();
  a["apiKey"] = api_key;
  a["timestamp"] = timestamp;
  a["nonce"] = nonce;
  a["sign"] = sign;
  Json m = Json::object();
  m["op"] = "login";
  m["args"] = Json::array({a});
  return m.dump();
}

std::string private_subscribe_message() {
  Json args = Json::array();
  for (const char* ch : {"order", "position", "balance", "tpsl"}) {
    Json a = Json::object();
    a["ch"] = ch;
    args.push_back(a);
  }
  Json m = Json::object();
  m["op"] = "subscribe";
  m["args"] = args;
  return m.dump();
}

std::string ping_message(long long epoch_seconds) {
  Json m = Json::object();
  m["op"] = "ping";
  m["ping"] = epoch_seconds;
  return m.dump();
}

std::string pong_message(const Json& value) {
  Json m = Json::object();
  m["op"] = "pong";
  m["pong"] = value;
  return m.dump();
}

Ticker parse_ticker(const Json& data) {
  Ticker t;
  if (!data.is_object()) return t;
  // The feed's names first, then the REST tickers' (`lastPrice`, `baseVol`, `high`, `low`).
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (auto v = get_number(data, n)) return *v;
    return 0.0;
  };
  t.last = first({"last", "lastPrice"});
  t.bid = first({"bid1", "bidPrice"});
  t.ask = first({"ask1", "askPrice"});
  t.volume = first({"vol24h", "baseVol"});
  t.high = first({"high24h", "high"});
  t.low = first({"low24h", "low"});
  double open = first({"open"});
  // A change past the double range (a last of 1e300 over an open of 1e-300) is no change: NaN,
  // which no sound ticker carries.
  const double change = open > 0 ? (t.last - open) / open * 100.0 : 0.0;
  t.change_pct = std::isfinite(change) ? platform::round_to(change, 2) : std::nan("");
  return t;
}

bool sound_ticker(const Ticker& t) {
  if (!(t.last > 0) || t.bid < 0 || t.ask < 0 || !std::isfinite(t.change_pct)) return false;
  return !(t.bid > 0 && t.ask > 0 && t.bid > t.ask);
}

namespace {
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return platform::parse_number(v.get<std::string>());
  return std::nullopt;
}
}  // namespace

std::vector<std::pair<double, double>> parse_levels(const Json& side) {
  std::vector<std::pair<double, double>> out;
  if (!side.is_array()) return out;
  out.reserve(side.size());
  for (const auto& lvl : side) {
    if (!lvl.is_array() || lvl.size() < 2) continue;
    auto p = number_of(lvl[0]);
    auto q = number_of(lvl[1]);
    if (!p || !q || *p <= 0 || *q < 0) continue;
    out.emplace_back(*p, *q);
  }
  return out;
}

std::vector<TapeTrade> parse_trades(const Json& data, double arrival) {
  std::vector<TapeTrade> out;
  if (!data.is_array()) return out;
  out.reserve(data.size());
  for (const auto& p : data) {
    if (!p.is_object()) continue;
    auto price = get_number(p, "p");
    auto qty = get_number(p, "q");
    // A print at no price or of no size (-0 included) is not a trade.
    if (!price || !qty || !(*price > 0) || !(*qty > 0)) continue;
    TapeTrade t;
    t.price = *price;
    t.qty = *qty;
    t.side = normalize_side(p.contains("m") ? p["m"] : Json()) == "sell" ? Side::sell : Side::buy;
    auto ts = get_number(p, "t");
    t.ts = !ts ? arrival : (*ts > 1e11 ? *ts / 1000.0 : *ts);
    // A stamp far from the arrival (a wrong unit, a stale replay) takes the arrival time.
    if (std::fabs(t.ts - arrival) > MAX_PRINT_SKEW_S) t.ts = arrival;
    out.push_back(t);
  }
  return out;
}

void LocalBook::apply(const std::vector<std::pair<double, double>>& bids,
                      const std::vector<std::pair<double, double>>& asks) {
  for (const auto& [p, q] : bids) {
    if (q == 0) {
      _bids.erase(p);
      continue;
    }
    _bids[p] = q;
    _asks.erase(_asks.begin(), _asks.upper_bound(p));  // asks at or below a live bid are gone
  }
  for (const auto& [p, q] : asks) {
    if (q == 0) {
      _asks.erase(p);
      continue;
    }
    _asks[p] = q;
    _bids.erase(_bids.begin(), _bids.upper_bound(p));  // bids at or above a live ask are gone
  }
  while (_bids.size() > MAX_LEVELS) _bids.erase(std::prev(_bids.end()));
  while (_asks.size() > MAX_LEVELS) _asks.erase(std::prev(_asks.end()));
}

std::vector<DepthLevel> LocalBook::top_bids(size_t n) const {
  std::vector<DepthLevel> out;
  for (auto it = _bids.begin(); it != _bids.end() && out.size() < n; ++it) out.push_back({it->first, it->second, {}});
  return out;
}

std::vector<DepthLevel> LocalBook::top_asks(size_t n) const {
  std::vector<DepthLevel> out;
  for (auto it = _asks.begin(); it != _asks.end() && out.size() < n; ++it) out.push_back({it->first, it->second, {}});
  return out;
}

std::optional<long long> envelope_code(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("code");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<unsigned long long>();
    return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::optional<long long>(static_cast<long long>(u))
               : std::nullopt;
  }
  if (it->is_number_integer()) return it->get<long long>();
  // A code written as a decimal or as text counts only when it is a whole number in range:
  // 0.5 is no success, and 1e300 is no code at all.
  auto c = platform::get_number(answer, "code");
  if (!c || *c != std::trunc(*c) || std::fabs(*c) >= 9.0e18) return std::nullopt;
  return static_cast<long long>(*c);
}

std::string envelope_msg(const Json& answer, const std::string& fallback) {
  if (answer.is_object() && answer.contains("msg")) {
    const auto& m = answer["msg"];
    if (m.is_string() && !m.get<std::string>().empty()) return platform::make_valid_utf8(m.get<std::string>());
    if (!m.is_null() && !m.is_string()) return m.dump();
  }
  return fallback;
}

namespace {
// Keys seen in each open object; an array level holds no keys.
struct DuplicateKeys : nlohmann::json_sax<Json> {
  std::vector<std::set<std::string>> open;
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!open.empty() && !open.back().insert(k).second) found = true;
    return !found;
  }
  bool end_object() override {
    if (!open.empty()) open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};
}  // namespace

bool has_duplicate_keys(std::string_view text) {
  DuplicateKeys h;
  try {
    Json::sax_parse(text, &h);
  } catch (...) {
    return h.found;
  }
  return h.found;
}

}  // namespace zetrona::brokers::bitunix
