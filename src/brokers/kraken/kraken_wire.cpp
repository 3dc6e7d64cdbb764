#include "brokers/kraken/kraken_wire.hpp"

#include "platform/digest.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace zetrona::brokers::kraken {

namespace {

// Module tables `_V2_WSNAME` and `_ALIAS_BASE`.
const std::map<std::string, std::string>& v2_wsname() {
  static const std::map<std::string, std::string> t{{"XBT", "BTC"}, {"XDG", "DOGE"}};
  return t;
}
const std::map<std::string, std::string>& alias_base() {
  static const std::map<std::string, std::string> t{{"XBT", "BTC"}, {"BTC", "XBT"}, {"XDG", "DOGE"}, {"DOGE", "XDG"}};
  return t;
}

std::string alias_key(const std::string& s) {
  std::string out;
  for (char c : platform::to_upper_ascii(s))
    if (c != '/') out.push_back(c);
  return out;
}

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return platform::parse_number(platform::trim(v.get<std::string>()));
  return std::nullopt;
}

double number_or(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  return number_of(obj[key]).value_or(fallback);
}

// Entry `i` of a REST ticker list field ("c": ["price", "lot volume"]).
std::optional<double> list_entry(const Json& entry, const char* key, size_t i) {
  if (!entry.is_object() || !entry.contains(key)) return std::nullopt;
  const Json& v = entry[key];
  if (v.is_array()) return v.size() > i ? number_of(v[i]) : std::nullopt;
  return i == 0 ? number_of(v) : std::nullopt;
}

Json num(double v) { return platform::num_or_null(v); }

// A pair's decimals: `fallback` when absent, nullopt when not a whole number of 0 to 15.
std::optional<int> decimals_of(const Json& info, const char* key, int fallback) {
  if (!info.contains(key) || info[key].is_null()) return fallback;
  auto d = number_of(info[key]);
  if (!d || *d < 0 || *d > 15 || *d != std::trunc(*d)) return std::nullopt;
  return static_cast<int>(*d);
}

// A pair's minimum: 0 when absent, nullopt when present but not a finite amount of at least 0.
std::optional<double> minimum_of(const Json& info, const char* key) {
  if (!info.contains(key) || info[key].is_null()) return 0.0;
  auto d = number_of(info[key]);
  if (!d || *d < 0) return std::nullopt;
  return *d;
}

}  // namespace

std::string sign_kraken(const std::string& secret_b64, const std::string& path, const std::string& post,
                        const std::string& nonce) {
  auto secret = platform::base64_decode(secret_b64);
  if (!secret) throw std::invalid_argument("secret API non base64");
  return platform::base64_encode(platform::hmac_sha512(*secret, path + platform::sha256(nonce + post)));
}

std::string nonce_kraken(platform::Clock& clock) {
  static std::mutex mu;
  static long long last = 0;
  const long long n = static_cast<long long>(std::floor(clock.epoch() * 1000.0)) * 1000;
  std::lock_guard g(mu);
  last = n > last ? n : last + 1;
  return std::to_string(last);
}

std::string form_encode(const Form& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += platform::url_encode(k) + "=" + platform::url_encode(v);
  }
  return out;
}

std::string post_data(const Form& fields, const std::string& nonce) {
  Form all = fields;
  all.emplace_back("nonce", nonce);
  return form_encode(all);
}

std::string joined_errors(const Json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return "";
  const Json& e = answer["error"];
  std::string out;
  auto add = [&](const Json& x) {
    if (!out.empty()) out += "; ";
    out += x.is_string() ? x.get<std::string>() : x.dump();
  };
  if (e.is_array()) {
    for (const auto& x : e) add(x);
  } else if (e.is_string()) {
    if (!e.get<std::string>().empty()) add(e);
  } else if (!e.is_null()) {
    add(e);
  }
  return platform::make_valid_utf8(out);
}

bool refused(const Json& answer) { return !joined_errors(answer).empty(); }

std::string normalize_ticker(const std::string& ticker) {
  std::string t = platform::to_upper_ascii(platform::trim(ticker));
  if (platform::starts_with(t, "PF_") || platform::starts_with(t, "FI_")) t = t.substr(3);
  if (auto slash = t.find('/'); slash != std::string::npos) t = t.substr(0, slash);
  for (const char* suffix : {"USDT", "USDC", "USD", "CAD", "PERP"}) {
    const std::string s = suffix;
    if (t.size() > s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0) {
      t = t.substr(0, t.size() - s.size());
      break;
    }
  }
  if (t == "XBT" || t == "BITCOIN") t = "BTC";
  return t;
}

std::string truncate_text(double x, int decimals) {
  if (!std::isfinite(x)) return platform::format_fixed(0.0, decimals);
  decimals = std::clamp(decimals, 0, 15);
  char buf[400];
  // The shortest text that reads back as `x`, in fixed form: what the trader typed, not its
  // binary neighbour (0.29 is stored as 0.28999...).
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, r.ec == std::errc() ? r.ptr : buf);
  if (s.empty()) return platform::format_fixed(x, decimals);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s = s.substr(1);
  auto dot = s.find('.');
  std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  frac = frac.substr(0, std::min<size_t>(frac.size(), static_cast<size_t>(decimals)));
  frac.append(static_cast<size_t>(decimals) - frac.size(), '0');
  bool zero = std::all_of(whole.begin(), whole.end(), [](char c) { return c == '0'; }) &&
              std::all_of(frac.begin(), frac.end(), [](char c) { return c == '0'; });
  std::string out = (neg && !zero ? "-" : "") + whole;
  if (decimals > 0) out += "." + frac;
  return out;
}

double round_qty(const PairSpec& spec, double qty) {
  return platform::parse_number(truncate_text(qty, spec.lot_decimals)).value_or(0.0);
}

double round_price(const PairSpec& spec, double price) { return platform::round_to(price, std::clamp(spec.pair_decimals, 0, 15)); }

std::string fmt_qty(const PairSpec& spec, double qty) { return truncate_text(qty, spec.lot_decimals); }

std::string fmt_price(const PairSpec& spec, double price) {
  const int d = std::clamp(spec.pair_decimals, 0, 15);
  return platform::format_fixed(platform::round_to(price, d), d);
}

const PairSpec* PairTable::find(const std::string& ticker) const {
  auto a = alias.find(alias_key(normalize_ticker(ticker)));
  if (a == alias.end()) return nullptr;
  auto p = pairs.find(a->second);
  return p == pairs.end() ? nullptr : &p->second;
}

const PairSpec* PairTable::by_restname(const std::string& key) const {
  for (const auto& [_, spec] : pairs)
    if (spec.restname == key) return &spec;
  return nullptr;
}

PairTable parse_asset_pairs(const Json& result) {
  PairTable t;
  if (!result.is_object()) return t;
  for (const auto& [key, info] : result.items()) {
    if (!info.is_object()) continue;
    const std::string ws = platform::str_or(info, "wsname", "");
    auto slash = ws.find('/');
    if (slash == std::string::npos) continue;
    const std::string rest_base = ws.substr(0, slash), quote = ws.substr(slash + 1);
    if (quote != QUOTE) continue;
    if (platform::to_lower_ascii(platform::str_or(info, "status", "online")) != "online") continue;
    auto v2 = v2_wsname().find(rest_base);
    const std::string base = v2 == v2_wsname().end() ? rest_base : v2->second;
    PairSpec s;
    s.wsname = base + "/" + QUOTE;
    s.altname = platform::str_or(info, "altname", key);
    if (s.altname.empty()) s.altname = key;
    s.restname = key;
    s.base = base;
    s.base_rest = rest_base;
    s.quote = QUOTE;
    // A precision or a minimum that does not read (4294967297 decimals, 2.5, -1) leaves the pair
    // out: it cannot be traded without knowing how to write its orders.
    auto lot = decimals_of(info, "lot_decimals", 8);
    auto px = decimals_of(info, "pair_decimals", 5);
    auto ordermin = minimum_of(info, "ordermin");
    auto costmin = minimum_of(info, "costmin");
    if (!lot || !px || !ordermin || !costmin) continue;
    s.lot_decimals = *lot;
    s.pair_decimals = *px;
    s.ordermin = *ordermin;
    s.costmin = *costmin;
    std::vector<std::string> names{s.wsname, ws, s.altname, key, rest_base, base};
    for (const auto& b : {rest_base, base})
      if (auto p = alias_base().find(b); p != alias_base().end()) names.push_back(p->second);
    for (const auto& n : names) t.alias[alias_key(n)] = s.wsname;
    t.pairs[s.wsname] = std::move(s);
  }
  return t;
}

bool pair_matches(const PairSpec& spec, const std::string& pair) {
  const std::string p = alias_key(pair);
  return !p.empty() && (p == alias_key(spec.altname) || p == alias_key(spec.restname) || p == alias_key(spec.wsname));
}

std::optional<double> asset_balance(const Json& balances, const std::string& asset) {
  if (!balances.is_object()) return std::nullopt;
  const std::string a = platform::to_upper_ascii(asset);
  // A present amount must read as a finite number of at least 0: anything else is unknown.
  auto amount = [](const Json& v) -> std::optional<double> {
    auto d = number_of(v);
    if (!d || *d < 0) return std::nullopt;
    return *d == 0 ? 0.0 : *d;
  };
  for (const std::string& k : {a, "X" + a, "XX" + a, "Z" + a})
    if (balances.contains(k)) return amount(balances[k]);
  auto strip = [](const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == 'X' || s[i] == 'Z')) ++i;
    return s.substr(i);
  };
  const std::string sa = strip(a);
  for (const auto& [k, v] : balances.items())
    if (strip(platform::to_upper_ascii(k)) == sa) return amount(v);
  return 0.0;
}

namespace {
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
unsigned days_in_month(int y, int m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::optional<double> parse_rfc3339(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // A day the month does not have (2024-02-31) is no time, never rolled into the next month.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  size_t i = 19;
  long long micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 6) micros = micros * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (i == start) return std::nullopt;
    for (size_t k = n; k < 6; ++k) micros *= 10;
  }
  long long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const long long secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
                         h * 3600LL + mi * 60LL + se - offset;
  return static_cast<double>(secs) + static_cast<double>(micros) / 1e6;
}

double ts_epoch(const Json& value, double now) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) ? v : now;
  }
  if (!value.is_string() || platform::trim(value.get<std::string>()).empty()) return now;
  return parse_rfc3339(value.get<std::string>()).value_or(now);
}

std::string channel_message(const std::string& method, const std::string& channel, const std::string& symbol) {
  Json params = Json::object();
  params["channel"] = channel;
  params["symbol"] = Json::array({symbol});
  if (channel == "book") params["depth"] = static_cast<int>(Book::DEPTH);
  params["snapshot"] = channel != "trade";
  Json m = Json::object();
  m["method"] = method;
  m["params"] = std::move(params);
  return m.dump();
}

std::vector<std::string> symbol_messages(const std::string& method, const std::string& symbol) {
  return {channel_message(method, "book", symbol), channel_message(method, "trade", symbol),
          channel_message(method, "ticker", symbol)};
}

namespace {
std::vector<FeedLevel> with_texts(const std::vector<std::pair<double, double>>& levels) {
  std::vector<FeedLevel> out;
  out.reserve(levels.size());
  for (const auto& [p, q] : levels) out.push_back({p, q, Json(p).dump(), Json(q).dump()});
  return out;
}
}  // namespace

namespace {
// Where `price` stands in a side kept best first (bids high to low, asks low to high).
template <class V>
auto position(V& side, bool bid, double price) {
  return std::lower_bound(side.begin(), side.end(), price,
                          [bid](const auto& e, double p) { return bid ? e.price > p : e.price < p; });
}
}  // namespace

void Book::set(bool bid, const FeedLevel& l) {
  auto& side = bid ? _bids : _asks;
  auto it = position(side, bid, l.price);
  if (it == side.end() || it->price != l.price) it = side.insert(it, Entry{l.price, 0, {}});
  it->qty = l.qty;
  it->digits.clear();
  append_checksum_digits(it->digits, l.price_text);
  append_checksum_digits(it->digits, l.qty_text);
  _set.emplace_back(bid, l.price);
}

void Book::erase(bool bid, double price) {
  auto& side = bid ? _bids : _asks;
  auto it = position(side, bid, price);
  if (it != side.end() && it->price == price) side.erase(it);
}

bool Book::has(bool bid, double price) const {
  const auto& side = bid ? _bids : _asks;
  auto it = position(side, bid, price);
  return it != side.end() && it->price == price;
}

void Book::snapshot_levels(const std::vector<FeedLevel>& bids, const std::vector<FeedLevel>& asks) {
  _bids.clear();
  _asks.clear();
  _set.clear();
  for (const auto& l : bids)
    if (l.qty > 0) set(true, l);
  for (const auto& l : asks)
    if (l.qty > 0) set(false, l);
  uncross();
  trim();
}

void Book::update_levels(const std::vector<FeedLevel>& bids, const std::vector<FeedLevel>& asks) {
  _set.clear();
  for (const auto& l : bids) {
    if (l.qty == 0)
      erase(true, l.price);
    else
      set(true, l);
  }
  for (const auto& l : asks) {
    if (l.qty == 0)
      erase(false, l.price);
    else
      set(false, l);
  }
  uncross();
  trim();
}

void Book::snapshot(const std::vector<std::pair<double, double>>& bids,
                    const std::vector<std::pair<double, double>>& asks) {
  snapshot_levels(with_texts(bids), with_texts(asks));
}

void Book::update(const std::vector<std::pair<double, double>>& bids,
                  const std::vector<std::pair<double, double>>& asks) {
  update_levels(with_texts(bids), with_texts(asks));
}

// Levels still standing, the last set first: a bid removes the asks at or below it, an ask the
// bids at or above it.
void Book::uncross() {
  for (auto it = _set.rbegin(); it != _set.rend(); ++it) {
    if (_bids.empty() || _asks.empty() || _bids.front().price < _asks.front().price) return;
    const auto& [bid, p] = *it;
    if (!has(bid, p)) continue;
    auto& other = bid ? _asks : _bids;
    auto end = other.begin();
    while (end != other.end() && (bid ? end->price <= p : end->price >= p)) ++end;
    other.erase(other.begin(), end);
  }
}

void Book::trim() {
  if (_bids.size() > DEPTH) _bids.resize(DEPTH);
  if (_asks.size() > DEPTH) _asks.resize(DEPTH);
}

std::uint32_t Book::checksum() const {
  thread_local std::string text;  // one CRC call over the whole text: the call costs more than a level
  text.clear();
  for (size_t i = 0; i < _asks.size() && i < 10; ++i) text += _asks[i].digits;
  for (size_t i = 0; i < _bids.size() && i < 10; ++i) text += _bids[i].digits;
  return crc32(0, text);
}

std::vector<DepthLevel> Book::top_bids(size_t n) const {
  std::vector<DepthLevel> out;
  for (size_t i = 0; i < _bids.size() && i < n; ++i) out.push_back({_bids[i].price, _bids[i].qty, {}});
  return out;
}

std::vector<DepthLevel> Book::top_asks(size_t n) const {
  std::vector<DepthLevel> out;
  for (size_t i = 0; i < _asks.size() && i < n; ++i) out.push_back({_asks[i].price, _asks[i].qty, {}});
  return out;
}

std::vector<std::pair<double, double>> parse_levels(const Json& side) {
  std::vector<std::pair<double, double>> out;
  if (!side.is_array()) return out;
  for (const auto& l : side) {
    std::optional<double> p, q;
    if (l.is_object()) {
      if (l.contains("price")) p = number_of(l["price"]);
      if (l.contains("qty")) q = number_of(l["qty"]);
    } else if (l.is_array() && l.size() >= 2) {
      p = number_of(l[0]);
      q = number_of(l[1]);
    }
    if (p && q && *p > 0 && *q >= 0) out.emplace_back(*p, *q);
  }
  return out;
}

std::optional<TapeTrade> parse_trade(const Json& item, double now) {
  if (!item.is_object()) return std::nullopt;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double price = number_or(item, "price", nan), qty = number_or(item, "qty", nan);
  // A print at no price or of no size ("-0" included) is no trade.
  if (!(price > 0) || !(qty > 0)) return std::nullopt;
  TapeTrade t;
  t.price = price;
  t.qty = qty;
  t.side = platform::to_lower_ascii(platform::str_or(item, "side", "buy")) == "sell" ? Side::sell : Side::buy;
  t.ts = ts_epoch(item.contains("timestamp") ? item["timestamp"] : Json(), now);
  // A time far from the arrival is no time of this print: the arrival stands in for it.
  if (std::fabs(t.ts - now) > MAX_PRINT_SKEW) t.ts = now;
  if (auto id = platform::get_int(item, "trade_id")) t.seq = *id;
  return t;
}

Ticker parse_feed_ticker(const Json& item) {
  Ticker t;
  t.last = number_or(item, "last", 0);
  t.bid = number_or(item, "bid", 0);
  t.ask = number_or(item, "ask", 0);
  t.volume = number_or(item, "volume", 0);
  t.change_pct = platform::round_to(number_or(item, "change_pct", 0), 4);
  t.high = number_or(item, "high", 0);
  t.low = number_or(item, "low", 0);
  return t;
}

bool sound(const Ticker& t) {
  if (t.last < 0 || t.bid < 0 || t.ask < 0) return false;
  return t.bid == 0 || t.ask == 0 || t.bid <= t.ask;
}

Json quote_json(const Ticker& t, const std::string& source) {
  Json q = Json::object();
  q["last"] = num(t.last);
  q["bid"] = num(t.bid);
  q["ask"] = num(t.ask);
  q["volume"] = num(t.volume);
  q["change_pct"] = num(t.change_pct);
  q["high"] = num(t.high);
  q["low"] = num(t.low);
  q["price"] = num(t.last);
  q["spread_pct"] = t.ask > 0 ? num(platform::round_to((t.ask - t.bid) / t.ask * 100.0, 2)) : num(0.0);
  q["source"] = source;
  return q;
}

std::optional<Ticker> parse_rest_ticker(const Json& entry) {
  auto last = list_entry(entry, "c", 0);
  if (!last || !(*last > 0)) return std::nullopt;
  Ticker t;
  t.last = *last;
  const double open = list_entry(entry, "o", 0).value_or(t.last);
  t.bid = list_entry(entry, "b", 0).value_or(0);
  t.ask = list_entry(entry, "a", 0).value_or(0);
  t.volume = list_entry(entry, "v", 1).value_or(0);
  t.high = list_entry(entry, "h", 1).value_or(0);
  t.low = list_entry(entry, "l", 1).value_or(0);
  const double change = open > 0 ? (t.last - open) / open * 100.0 : 0.0;
  if (!std::isfinite(change)) return std::nullopt;  // 1e300 over an open of 1e-300
  t.change_pct = platform::round_to(change, 4);
  return t;
}

Json rest_quote(const Json& answer) {
  if (refused(answer) || !answer.is_object() || !answer.contains("result")) return Json::object();
  const Json& result = answer["result"];
  if (!result.is_object() || result.empty()) return Json::object();
  auto t = parse_rest_ticker(result.begin().value());
  if (!t || !sound(*t)) return Json::object();
  return quote_json(*t, "Kraken_REST");
}

Json rank_movers(const Json& result, const PairTable& table, double min_usd, int limit) {
  struct Row {
    double change;
    Json j;
  };
  std::vector<Row> rows;
  if (result.is_object()) {
    for (const auto& [key, entry] : result.items()) {
      const PairSpec* spec = table.by_restname(key);
      if (!spec) continue;
      auto last = list_entry(entry, "c", 0);
      auto vwap = list_entry(entry, "p", 1);
      auto vol = list_entry(entry, "v", 1);
      auto high = list_entry(entry, "h", 1);
      auto low = list_entry(entry, "l", 1);
      auto open = list_entry(entry, "o", 0);
      if (!last || !vwap || !vol || !high || !low) continue;
      if (*last <= 0 || *vwap <= 0) continue;
      const double notional = *vol * *vwap;
      // A notional past what an integer holds (a volume of 1e300) is unreadable, never wrapped.
      if (!(notional >= min_usd) || !(notional < MAX_NOTIONAL_USD)) continue;
      const double change = (*last - *vwap) / *vwap * 100.0;
      if (!std::isfinite(change)) continue;
      const double o = open.value_or(0);
      Json j = Json::object();
      j["symbol"] = spec->wsname;
      j["ticker"] = spec->base;
      j["last"] = num(*last);
      j["price"] = num(*last);
      j["change_pct"] = num(platform::round_to(change, 2));
      j["change_day_pct"] = o > 0 ? num(platform::round_to((*last - o) / o * 100.0, 2)) : num(0.0);
      const double range = *high - *low;
      j["range_pos_pct"] = range > 0 ? num(platform::round_to((*last - *low) / range * 100.0, 1)) : num(50.0);
      j["vwap24"] = num(*vwap);
      j["volume"] = num(*vol);
      j["volume_usd"] = static_cast<long long>(std::llround(notional));
      rows.push_back({platform::round_to(change, 2), std::move(j)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.change > b.change; });
  Json out = Json::array();
  for (auto& r : rows) {
    if (static_cast<int>(out.size()) >= std::max(0, limit)) break;
    out.push_back(std::move(r.j));
  }
  return out;
}

int ohlc_interval(const std::string& bar_size) {
  static const std::map<std::string, int> t{
      {"1 min", 1},   {"1min", 1},     {"1m", 1},       {"5 mins", 5},   {"5 min", 5},  {"5m", 5},
      {"15 mins", 15}, {"15 min", 15}, {"15m", 15},     {"30 mins", 30}, {"30m", 30},   {"1 hour", 60},
      {"1h", 60},     {"60 mins", 60}, {"4 hours", 240}, {"4h", 240},    {"1 day", 1440}, {"1d", 1440}};
  if (auto it = t.find(platform::to_lower_ascii(platform::trim(bar_size))); it != t.end()) return it->second;
  if (auto it = t.find(platform::trim(bar_size)); it != t.end()) return it->second;
  return 1;
}

long long duration_sec(const std::string& duration) {
  static const std::map<std::string, long long> t{{"1 D", 86400}, {"2 D", 172800}, {"1 W", 604800}, {"1 M", 2592000}};
  auto it = t.find(platform::to_upper_ascii(platform::trim(duration)));
  return it == t.end() ? 86400 : it->second;
}

std::optional<BrokerBar> parse_ohlc_row(const Json& row) {
  if (!row.is_array() || row.size() < 7) return std::nullopt;
  auto time = number_of(row[0]);
  std::optional<double> v[6];
  for (int i = 0; i < 6; ++i) v[i] = number_of(row[static_cast<size_t>(i + 1)]);
  if (!time) return std::nullopt;
  for (const auto& x : v)
    if (!x) return std::nullopt;
  // A time that is no second of this era (1.7e87 would not even fit the integer) and prices no
  // candle can have make no bar.
  if (!(*time >= 0 && *time < MAX_BAR_TIME)) return std::nullopt;
  if (!(*v[0] > 0 && *v[1] > 0 && *v[2] > 0 && *v[3] > 0) || *v[1] < *v[2] || !(*v[4] >= 0) || !(*v[5] >= 0))
    return std::nullopt;
  BrokerBar b;
  b.date = static_cast<long long>(*time);
  b.open = *v[0];
  b.high = *v[1];
  b.low = *v[2];
  b.close = *v[3];
  b.vwap = *v[4];
  b.volume = *v[5];
  b.count = 0;
  if (row.size() > 7) {
    // A count is a whole number of trades; anything else (1.7e87, -3, 2.5) makes the row unreadable.
    auto c = number_of(row[7]);
    if (!c || *c < 0 || *c >= MAX_COUNT || *c != std::trunc(*c)) return std::nullopt;
    b.count = static_cast<long long>(*c);
  }
  return b;
}

std::vector<BrokerBar> ohlc_bars(const Json& rows) {
  std::vector<BrokerBar> bars;
  if (!rows.is_array()) return bars;
  for (const auto& row : rows)
    if (auto b = parse_ohlc_row(row)) bars.push_back(*b);
  return bars;
}

std::vector<Json> history_rows(const Json& answer, const PairSpec& spec) {
  std::vector<Json> rows;
  const Json& result = answer.contains("result") ? answer["result"] : Json::object();
  if (!result.is_object() || !result.contains("trades") || !result["trades"].is_object()) return rows;
  for (const auto& [id, t] : result["trades"].items()) {
    if (!t.is_object() || !pair_matches(spec, platform::str_or(t, "pair", ""))) continue;
    auto price = platform::get_number(t, "price");
    auto vol = platform::get_number(t, "vol");
    auto time = platform::get_number(t, "time");
    // A trade at no price, of no size or at no time of this era is no fill.
    if (!price || !vol || !time || !(*price > 0) || !(*vol > 0) || !(*time >= 0 && *time < MAX_BAR_TIME)) continue;
    Json r = Json::object();
    r["side"] = platform::str_or(t, "type", "") == "buy" ? "BUY" : "SELL";
    r["price"] = *price;
    r["qty"] = *vol;
    r["time"] = *time;
    r["commission"] = platform::get_number(t, "fee").value_or(0.0);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return a["time"].get<double>() < b["time"].get<double>(); });
  return rows;
}

Json ohlc_rows(const Json& result) {
  if (!result.is_object()) return Json::array();
  for (const auto& [k, v] : result.items())
    if (k != "last" && v.is_array()) return v;
  return Json::array();
}

}  // namespace zetrona::brokers::kraken
